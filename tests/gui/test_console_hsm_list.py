# SPDX-License-Identifier: Apache-2.0
"""The HSM page over a load-balance setting naming two list files, as a
person meets it at the window's default size: Apply whole on screen, a
field typed back to its stored value leaving Apply on while a server added
is unapplied, and a row removed leaving only its own file and line."""
import os
import re

from gui_driver import extents, quiet, settle_enabled, write_credential
from test_console_local import (PASSWORD, USER, add_list_row, apply_button, enabled, env_for, open_local, press_apply,
                                title_of, type_into)


def two_lists(config, home):
    """Two list files, one address in both and one address twice with two
    ports in the first, named by the user's environment file."""
    first = os.path.join(home, "first.lst")
    second = os.path.join(home, "second.lst")
    os.makedirs(os.path.join(config, "environment.d"), exist_ok=True)
    with open(first, "w") as f:
        f.write("127.0.0.7 4433\n127.0.0.8 5000\n127.0.0.8 5001\n")
    with open(second, "w") as f:
        f.write("127.0.0.7 4433\n127.0.0.9 4433\n")
    with open(os.path.join(config, "environment.d", "60-velkor.conf"), "w") as f:
        f.write(f"HSM_LOAD_BALANCE_LIST={first};{second}\n")
    write_credential(config, "velkor_hsmuser", f"{USER}@127.0.0.7", PASSWORD)
    return first, second


def grid_of(run):
    """The list's grid: below the "-" button, in the fields' column."""
    _, minus_y, _, minus_h = extents(run.find("push button", "-"))
    for node in run.find_all("panel", None):
        x, y, w, h = extents(node)
        if minus_y + minus_h < y < minus_y + minus_h + 40 and h > 60 and w < 400:
            return node
    raise AssertionError("no grid under the list's buttons")


def select_row(run, row):
    """Puts the grid's cursor on `row` as a person does: a click into the
    grid (which may be scrolled), Ctrl+Home to its first row, then the
    arrow keys. Keys sent while the page's controls are off (an HSM work
    after the last Apply) would not be taken: a person waits for the grid,
    and so does this."""
    grid = grid_of(run)
    settle_enabled(grid)
    x, y, _, _ = extents(grid)
    run.click_at(x + 20, y + 8)
    quiet(0.3)
    settle_enabled(grid)
    run.key(title_of(run), "ctrl+Home")
    for _ in range(row):
        run.key(title_of(run), "Down")
    quiet(0.3)


def read(path):
    with open(path) as f:
        return f.read()


def test_two_list_files_apply_whole_and_rows_keep_their_file(console, shots, hsm_sim_pki):
    os.makedirs(console.home, exist_ok=True)
    first, second = two_lists(console.config, console.home)
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    run.find("push button", "+")
    shots.take("hsm-two-lists")
    # At the default size the whole Apply button is inside the window and
    # inside every part of it that holds it (the page's scrolling holder
    # shows less than the page).
    button = apply_button(run)
    _, y, _, height = extents(button)
    holder = button.parent
    while holder is not None and holder.getRoleName() != "frame":
        _, holder_y, _, holder_h = extents(holder)
        if holder_h > 0:
            assert holder_y <= y and y + height <= holder_y + holder_h, (holder.getRoleName(), y, height,
                                                                         holder_y, holder_h)
        holder = holder.parent
    _, frame_y, _, frame_h = extents(run.frame())
    assert frame_y <= y and y + height <= frame_y + frame_h

    # A server added, then the stored password typed again: Apply stays on.
    add_list_row(run, "127.0.0.10")
    assert enabled(apply_button(run))
    type_into(run, "Password", PASSWORD)
    assert enabled(apply_button(run)), "retyping the stored password turned Apply off"

    # The first row (127.0.0.7 of the first file) removed: the second file
    # keeps its 127.0.0.7; the added server goes to the first file.
    select_row(run, 0)
    run.click(run.find("push button", "-"))
    quiet(0.3)
    press_apply(run)
    assert read(first) == "127.0.0.8 5000\n127.0.0.8 5001\n127.0.0.10 4433\n"
    assert read(second) == "127.0.0.7 4433\n127.0.0.9 4433\n"

    # The second of one address with two ports removed: only its line goes.
    select_row(run, 1)
    run.click(run.find("push button", "-"))
    quiet(0.3)
    press_apply(run)
    assert read(first) == "127.0.0.8 5000\n127.0.0.10 4433\n"
    assert read(second) == "127.0.0.7 4433\n127.0.0.9 4433\n"


def test_an_address_that_is_no_text_shows_by_its_bytes_and_is_never_dropped(console, shots, hsm_sim_pki):
    """A list server whose address is not UTF-8 shows by its bytes, not as
    an empty row; an Apply with load balancing on refuses the list, which
    the library would not use, with the file and line, and writes nothing:
    the server is never removed without a word."""
    os.makedirs(console.home, exist_ok=True)
    first, second = two_lists(console.config, console.home)
    with open(second, "wb") as f:
        f.write(b"127.0.0.7 4433\nhsm\xe9.example 4433\n")
    before = open(second, "rb").read()
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    run.find("push button", "+")
    shots.take("hsm-list-not-text")
    # A server added: Apply turns on, and is refused with the file and line.
    add_list_row(run, "127.0.0.10")
    press_apply(run, expect=None)
    box = run.window("File not saved")
    run.find("label", re.compile(re.escape(second) + r", line 2 .*not UTF-8 text.*", re.S), root=box)
    run.answer_dialog("File not saved", "OK")
    quiet(0.3)
    assert open(second, "rb").read() == before
    assert read(first) == "127.0.0.7 4433\n127.0.0.8 5000\n127.0.0.8 5001\n"
