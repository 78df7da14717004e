# SPDX-License-Identifier: Apache-2.0
"""The console's first screen, its window state, its second instance and its exit."""
import getpass
import os
import re
import signal
import subprocess

import pytest

from gui_driver import (quiet, count_pixels, extents, pixel, read_setting, wait_for, write_settings, SCREEN_W,
                        SCREEN_H)

MAIN_BUTTONS = ("Local environment", "Certificates in HSM", "Device Management", "Exit")
TITLE = re.compile(r"VELKORcon - .+\\.+")


def run_title(run, display):
    """The main window's title on `display`, once it is shown."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                          "VELKORcon - "], capture_output=True, text=True,
                         env=dict(os.environ, DISPLAY=display.display)).stdout.split()
    if not out:
        return None
    return subprocess.run(["xdotool", "getwindowname", out[0]], capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=display.display)).stdout.strip()


def test_first_start_shows_the_main_screen_centred(console, shots):
    run = console()
    frame = run.frame()
    assert TITLE.fullmatch(frame.name), frame.name
    x, y, w, h = extents(frame)
    # 680 high; at least 1200 wide, more when the certificate list's
    # headers need it, never beyond the screen.
    assert h == 680 and 1200 <= w <= SCREEN_W, (w, h)
    assert abs(x - (SCREEN_W - w) // 2) <= 1 and abs(y - (SCREEN_H - h) // 2) <= 1
    for label in MAIN_BUTTONS:
        run.find("push button", label)
    shot = shots.take("main-screen")
    # The version is drawn at the right of the status bar; the rest of the
    # bar is empty without a stored HSM login.
    bar_y = y + h - 22
    dark = lambda rgb: sum(rgb) < 300  # noqa: E731
    assert count_pixels(shot, x + w - 160, bar_y, 140, 18, dark) > 20
    assert count_pixels(shot, x + 300, bar_y, 600, 18, dark) == 0
    # Light theme: the frame is the menu colour, the buttons navy.
    exit_button = run.find("push button", "Exit")
    bx, by, bw, bh = extents(exit_button)
    assert pixel(shot, bx + bw // 2, by + 3) == (19, 33, 60)


def test_maximize_and_restore_are_kept_once_each(console, shots, managed_display):
    """Only a window manager maximizes a window: this runs on the display that has one."""
    run = console(env=managed_display.env())
    ini = f"{console.config}/velkor/velkorcon.ini"
    title = wait_for("the main window", lambda: run_title(run, managed_display))
    assert TITLE.fullmatch(title), title
    run.set_maximized(managed_display.display, title, True)
    shots.take("maximized", managed_display.display)
    wait_for("the window kept maximized", lambda: read_setting(console.config, "general", "maximized") == "yes")
    run.set_maximized(managed_display.display, title, False)
    shots.take("restored", managed_display.display)
    wait_for("the window kept restored", lambda: read_setting(console.config, "general", "maximized") == "no")
    with open(ini) as f:
        before = f.read()
    # Further resizes of a restored window write nothing.
    subprocess.run(["xdotool", "windowsize", run.x_window_on(managed_display.display, title), "1000", "600"],
                   env=dict(os.environ, DISPLAY=managed_display.display), check=True)
    quiet(0.8)
    with open(ini) as f:
        assert f.read() == before


def test_limited_user_hides_device_management_only_for_exactly_yes(console, shots, tmp_path):
    write_settings(console.config, "[general]\nlimiteduser=yes\n")
    run = console()
    run.find("push button", "Exit")
    shots.take("limited-yes")
    assert run.absent("push button", "Device Management")
    run.kill()

    write_settings(console.config, "[general]\nlimiteduser=Yes\n")
    run = console()
    run.find("push button", "Device Management")
    shots.take("limited-capital-yes")


def test_a_second_instance_ends_with_255_no_window_and_words(console, shots):
    first = console()
    first.frame()
    second = console()
    assert second.wait_exit() == 255
    assert not second.has_app()
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    said = second.proc.stdout.read().decode(errors="replace")
    assert "VELKORcon is already running for this user (it holds " + lock + ")" in said, said
    shots.take("one-window")
    assert first.proc.poll() is None


def test_a_lock_a_killed_console_left_keeps_no_start_out(console, shots):
    """The kernel lets the lock go at the console's death: a file left by a killed run, or one naming the
    number of a process that now is another program (here this test's own), blocks nothing."""
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    first = console()
    first.frame()
    first.kill()
    assert first.proc.returncode == -signal.SIGKILL
    assert os.path.exists(lock)
    with open(lock, "w") as f:
        f.write(f"{os.getpid()}\n")
    second = console()
    second.frame()
    shots.take("started-over-a-stale-lock")
    assert second.proc.poll() is None
    # And it holds the lock in its turn.
    third = console()
    assert third.wait_exit() == 255
    second.kill()


def test_a_lock_that_cannot_be_made_starts_the_console_without_it(console, velkorcon_program, tmp_path, shots):
    """A home the user may not write (root's rights dropped, as a plain
    user has none): no lock file is there and none can be made, so there is
    nothing to remove; the console starts, and says it runs without the
    lock. A lock file that is there but can be neither read nor written
    still keeps it out."""
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    os.makedirs(console.config, exist_ok=True)
    wrapper = no_rights(tmp_path, velkorcon_program)
    os.chmod(console.home, 0o555)
    try:
        run = console(program=wrapper)
        run.frame()
        shots.take("started-without-a-lock")
        assert run.proc.poll() is None
        assert not os.path.exists(lock)
        run.kill()
        said = run.proc.stdout.read().decode(errors="replace")
        assert "VELKORcon could not make its one-instance lock " + lock + " (Permission denied): it starts without it" \
            in said, said
        os.chmod(console.home, 0o755)
        with open(lock, "w"):
            pass
        os.chmod(lock, 0o000)
        refused = console(program=wrapper)
        assert refused.wait_exit() == 255
        said = refused.proc.stdout.read().decode(errors="replace")
        assert "could not take its one-instance lock " + lock + ": Permission denied" in said, said
    finally:
        os.chmod(console.home, 0o755)


def no_rights(tmp_path, program):
    """`program` run by root with the rights that pass over file permissions dropped, as a plain user runs."""
    wrapper = tmp_path / "no-rights.sh"
    wrapper.write_text("#!/bin/sh\nexec setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search,-fowner "
                       f'"{program}" "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


def read_only_home(tmp_path, program):
    """`program` in a mount namespace of its own where $HOME is a read-only bind mount of itself."""
    wrapper = tmp_path / "read-only-home.sh"
    wrapper.write_text("#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$HOME\" \"$HOME\" && "
                       "mount -o remount,bind,ro \"$HOME\" && exec \"$0\" \"$@\"' "
                       f'"{program}" "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.mark.parametrize("home", ["read-only mount", "read-only lock file in a read-only folder"])
def test_a_lock_file_that_cannot_be_written_is_held_read_only(console, velkorcon_program, tmp_path, shots, home):
    """An earlier run left its lock file in a home that cannot be written now: a lock needs no write, so the
    console starts and holds the lock through a read-only descriptor (a second console is kept out)."""
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    earlier = console()
    earlier.frame()
    earlier.kill()
    assert os.path.exists(lock)
    if home == "read-only mount":
        program = read_only_home(tmp_path, velkorcon_program)
    else:
        program = no_rights(tmp_path, velkorcon_program)
        os.chmod(lock, 0o444)
        os.chmod(console.home, 0o555)
    try:
        run = console(program=program)
        run.frame()
        shots.take("started-over-a-read-only-lock")
        assert run.proc.poll() is None
        second = console()
        assert second.wait_exit() == 255
        said = second.proc.stdout.read().decode(errors="replace")
        assert "VELKORcon is already running for this user (it holds " + lock + ")" in said, said
        assert run.proc.poll() is None
    finally:
        os.chmod(console.home, 0o755)


@pytest.mark.parametrize("kind", ["fifo", "fifo it may not write", "folder", "link to a file", "dangling link",
                                  "link to /dev/null"])
def test_a_lock_path_that_is_no_regular_file_is_refused_at_once(console, velkorcon_program, tmp_path, kind):
    """Whatever stands at the lock's path instead of a regular file, the console does not wait on it: it ends
    255 with words naming the path, even where only a read-only open could reach it (a FIFO opened for reading
    alone waits for a writer)."""
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    os.makedirs(console.home, exist_ok=True)
    program = velkorcon_program
    if kind.startswith("fifo"):
        os.mkfifo(lock, 0o600)
        if kind == "fifo it may not write":
            os.chmod(lock, 0o444)
            program = no_rights(tmp_path, velkorcon_program)
    elif kind == "folder":
        os.mkdir(lock)
    elif kind == "link to a file":
        (tmp_path / "real-lock").touch()
        os.symlink(tmp_path / "real-lock", lock)
    elif kind == "dangling link":
        os.symlink(tmp_path / "no-such-lock", lock)
    else:
        os.symlink("/dev/null", lock)
    refused = console(program=program)
    assert refused.wait_exit() == 255
    said = refused.proc.stdout.read().decode(errors="replace")
    assert "could not take its one-instance lock " + lock + ": " in said, said
    assert "Nothing was started" in said, said


def test_a_console_started_through_a_link_of_another_name_is_the_same_console(console, velkorcon_program, tmp_path,
                                                                              shots):
    """The lock is the application's, whatever name the program was started under."""
    link = tmp_path / "tessel-console"
    link.symlink_to(velkorcon_program)
    lock = os.path.join(console.home, "velkorcon-" + getpass.getuser())
    first = console()
    first.frame()
    second = console(program=str(link))
    assert second.wait_exit() == 255
    said = second.proc.stdout.read().decode(errors="replace")
    assert "VELKORcon is already running for this user (it holds " + lock + ")" in said, said
    shots.take("one-window")
    first.kill()
    # And the other way round: the console started through the link keeps the program's own name out.
    through_link = console(program=str(link))
    through_link.frame()
    again = console()
    assert again.wait_exit() == 255
    assert through_link.proc.poll() is None


def test_a_file_size_limit_at_start_does_not_end_the_console(console, velkorcon_program, shots):
    """A shell's `ulimit -f 0` leaves SIGXFSZ at its default: the lock writes nothing, so the console runs and
    holds it; a killed run leaves nothing that blocks the next start."""
    limited = console(program="/bin/sh", args=("-c", 'ulimit -f 0 && exec "$0"', velkorcon_program))
    # Running: the first write past the limit is said in the console's own box.
    limited.find("label", re.compile(r"The file .+ could not be written: File too large\."))
    shots.take("started-under-a-file-size-limit")
    assert limited.proc.poll() is None
    limited.kill()
    assert limited.proc.returncode == -signal.SIGKILL
    unlimited = console()
    unlimited.frame()
    assert unlimited.proc.poll() is None


def test_exit_asks_and_only_ok_ends_the_console(console, shots):
    run = console()
    run.click(run.find("push button", "Exit"))
    run.window("Exit")
    shots.take("exit-question")
    run.answer_dialog("Exit", "Cancel")
    shots.take("after-cancel")
    assert run.proc.poll() is None
    run.find("push button", "Exit")

    # Escape in the question is a Cancel too.
    run.click(run.find("push button", "Exit"))
    run.window("Exit")
    run.key("Exit", "Escape")
    wait_for("the question to close", lambda: not run.find_all("push button", "Cancel"))
    assert run.proc.poll() is None

    run.click(run.find("push button", "Exit"))
    run.answer_dialog("Exit", "OK")
    assert run.wait_exit() == 0


def limited(tmp_path, program, blocks):
    """`program` started by a shell under `ulimit -f` (512-byte blocks), with
    SIGXFSZ at its default as such a shell leaves it."""
    path = tmp_path / "limited.sh"
    path.write_text(f'#!/bin/sh\ntrap - XFSZ\nulimit -f {blocks}\nexec "{program}" "$@"\n')
    path.chmod(0o755)
    return str(path)


def other_windows(run):
    """Titles of the program's viewable top-level windows other than the main one."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                         capture_output=True, text=True).stdout.split()
    titles = []
    for wid in out:
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout:
            continue
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
            continue
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        if name and not name.startswith("VELKORcon - "):
            titles.append(name)
    return titles


CSP_LARGE = "[general]\nhost=127.0.0.1\nport=4433\nother_program_pad=" + "x" * 1500 + "\n"


@pytest.mark.parametrize("case", ["settings-folder", "provider-dangling", "provider-past-limit"])
def test_a_file_the_start_cannot_write_is_said_once_and_the_console_goes_on(case, console, velkorcon_program,
                                                                           tmp_path, shots):
    """The start writes the settings file (the theme) and the provider's
    file (the cloud address): one that cannot be written is one box,
    answerable, and the console then works; a file-size limit fails the
    write instead of ending the console."""
    config = console.config
    settings = os.path.join(config, "velkor", "velkorcon.ini")
    csp = os.path.join(config, "VelkorNetworks", "velkor_hsm_csp.ini")
    os.makedirs(os.path.dirname(csp), mode=0o700, exist_ok=True)
    os.makedirs(os.path.dirname(settings), mode=0o700, exist_ok=True)
    program = None
    if case == "settings-folder":
        os.mkdir(settings, 0o700)
        target = settings
    elif case == "provider-dangling":
        os.symlink(os.path.join(config, "VelkorNetworks", "gone", "csp.ini"), csp)
        target = csp
    else:
        with open(csp, "w") as f:
            f.write(CSP_LARGE)
        program = limited(tmp_path, velkorcon_program, 2)
        target = csp
    before = os.readlink(target) if os.path.islink(target) else (
        None if os.path.isdir(target) else open(target, "rb").read())
    run = console(program=program, env={"HSM_SLP_DESTINATION": "127.0.0.1:9"})
    caption = "File not saved"
    box = run.window(caption, timeout=60)
    label = run.find("label", re.compile(r"The file " + re.escape(target) + r" could not be written: .+\.", re.S),
                     root=box).name
    shots.take(f"{case}-box")
    run.answer_dialog(caption, "OK")
    run.frame()
    # The console answers a click, and no second box came first.
    run.click(run.find("push button", "Local environment"))
    run.find("check box", "Load Balance")
    assert run.proc.poll() is None
    assert other_windows(run) == [], other_windows(run)
    if case == "provider-past-limit":
        assert "File too large" in label, label
    after = os.readlink(target) if os.path.islink(target) else (
        None if os.path.isdir(target) else open(target, "rb").read())
    assert after == before


def viewable_boxes(run, display):
    """Titles of the program's viewable windows on `display` other than the main one."""
    env = dict(os.environ, DISPLAY=display.display)
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                         capture_output=True, text=True, env=env).stdout.split()
    titles = []
    for wid in out:
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True,
                                              env=env).stdout:
            continue
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True,
                              env=env).stdout.strip()
        if name and not name.startswith("VELKORcon - "):
            titles.append((name, wid))
    return titles


def test_a_settings_file_past_its_limit_is_said_once_at_start(console, shots, managed_display):
    """The start reads the settings file twice (the store, then the theme's
    write): a file past the reader's limit is one box of the console's own,
    and once it is answered none is left. On the display with a window
    manager, which keeps a box of the start where it can be answered."""
    settings = os.path.join(console.config, "velkor", "velkorcon.ini")
    os.makedirs(os.path.dirname(settings), mode=0o700, exist_ok=True)
    with open(settings, "w") as f:
        f.write("[general]\nlastip=10.0.0.5\n;" + "x" * (2 << 20) + "\n")
    run = console(env=dict(managed_display.env(), HSM_SLP_DESTINATION="127.0.0.1:9"))
    wait_for("the main window", lambda: run_title(run, managed_display))
    boxes = wait_for("the box", lambda: viewable_boxes(run, managed_display))
    shots.take("box", managed_display.display)
    while boxes:
        name, wid = boxes[0]
        assert name == "File not read", boxes
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "Return"],
                       env=dict(os.environ, DISPLAY=managed_display.display), check=True)
        wait_for("the box to close", lambda: (name, wid) not in viewable_boxes(run, managed_display))
        boxes = viewable_boxes(run, managed_display)
    assert run.proc.poll() is None
