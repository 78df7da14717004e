# SPDX-License-Identifier: Apache-2.0
"""The HSM page over a load-balance setting naming two list files, as a
person meets it at the window's default size: Apply whole on screen, a
field typed back to its stored value leaving Apply on while a server added
is unapplied, and a row removed leaving only its own file and line."""
import os

from gui_driver import extents, quiet, wait_for, write_credential
from test_console_local import (PASSWORD, USER, apply_button, enabled, env_for, open_local, press_apply, title_of,
                                type_into)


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


def read(path):
    with open(path) as f:
        return f.read()


def test_two_list_files_apply_whole_and_rows_keep_their_file(console, shots, hsm_sim_pki):
    os.makedirs(console.home, exist_ok=True)
    first, second = two_lists(console.config, console.home)
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    wait_for("the list's rows", lambda: len(run.find_all("table cell", None)) >= 5 or None)
    shots.take("hsm-two-lists")
    # At the default size the whole Apply button is inside the window.
    _, frame_y, _, frame_h = extents(run.frame())
    _, y, _, height = extents(apply_button(run))
    assert y >= frame_y and y + height <= frame_y + frame_h, (y, height, frame_y, frame_h)

    # A server added, then the stored password typed again: Apply stays on.
    run.click(run.find("push button", "+"))
    run.type_text(title_of(run), "127.0.0.10")
    run.key(title_of(run), "Return")
    quiet(0.3)
    assert enabled(apply_button(run))
    type_into(run, "Password", PASSWORD)
    assert enabled(apply_button(run)), "retyping the stored password turned Apply off"

    # The first row (127.0.0.7 of the first file) removed: the second file
    # keeps its 127.0.0.7; the added server goes to the first file.
    cells = run.find_all("table cell", None)
    run.click(cells[0])
    run.click(run.find("push button", "-"))
    quiet(0.3)
    press_apply(run)
    assert read(first) == "127.0.0.8 5000\n127.0.0.8 5001\n127.0.0.10 4433\n"
    assert read(second) == "127.0.0.7 4433\n127.0.0.9 4433\n"

    # The second of one address with two ports removed: only its line goes.
    wait_for("the applied list", lambda: len(run.find_all("table cell", None)) >= 5 or None)
    cells = run.find_all("table cell", None)
    assert [c.name for c in cells][:3] == ["127.0.0.8", "127.0.0.8", "127.0.0.10"], [c.name for c in cells]
    run.click(cells[1])
    run.click(run.find("push button", "-"))
    quiet(0.3)
    press_apply(run)
    assert read(first) == "127.0.0.8 5000\n127.0.0.10 4433\n"
    assert read(second) == "127.0.0.7 4433\n127.0.0.9 4433\n"
