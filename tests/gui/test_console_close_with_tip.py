# SPDX-License-Identifier: Apache-2.0
"""The main window's close while a control's tooltip shows: the pointer rests
on a control with a tooltip (a button, a label, a check box), the tip's window
is seen mapped, then a close: the window manager's close message, Alt+F4, a
taskbar's close request, and a close addressed to the tip's own window. The
exit question comes every time, within the bound.

A script finds the console's window by its title (`xdotool search --name`,
which ignores case); the toolkit names a window that has no title of its own
after the program, "velkorcon", and under a window manager the search met the
tip's window before the main window: the close went to the tip, which the
toolkit then destroyed, and the control never showed its tip again. So while
the tip shows the search must find the main window alone."""
import subprocess
import time

import pytest

from gui_driver import (answer_registry, boxes, is_tooltip, wait_for, x_send_close_request, x_send_delete_window,
                        xdotool)
from test_console_held_dialog_pages import top
from test_console_local import open_local


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.fixture(scope="module")
def window_manager(gui_display, tmp_path_factory):
    rc = tmp_path_factory.mktemp("jwm") / "jwmrc"
    rc.write_text('<?xml version="1.0"?>\n<JWM><Key mask="A" key="F4">close</Key></JWM>\n')
    display = gui_display.display
    proc = subprocess.Popen(["jwm", "-display", display, "-f", str(rc)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
        capture_output=True, text=True).stdout, timeout=60)
    yield display
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture(autouse=True)
def windows_under_a_manager(monkeypatch):
    """A box's place under the manager's decorations: found by top()."""
    from gui_driver import Console
    monkeypatch.setattr(Console, "window", lambda self, title, timeout=20: top(self, title, timeout))


def tooltip_shown(run):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                           capture_output=True, text=True).stdout.split()
    return [w for w in found if is_tooltip(w)]


def by_title():
    """The windows a search for the console by its title finds."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^VELKORcon"], capture_output=True,
                          text=True).stdout.split()


def main_wid(run):
    def find():
        out = [w for w in by_title() if not is_tooltip(w)]
        return out[0] if out else None
    return wait_for("the main window", find)


def rest_and_close(run, display, wid, shots, how, node, step):
    from gui_driver import center
    x, y = center(node)
    rested = [time.monotonic(), 0]

    def shown():
        # A tip comes once the pointer rests after a motion inside the
        # control: while none shows, the pointer moves by a pixel every few
        # seconds and rests again.
        found = tooltip_shown(run)
        if not found and time.monotonic() - rested[0] > 3:
            rested[1] += 1
            xdotool("mousemove", x + rested[1] % 3, y)
            rested[0] = time.monotonic()
        return found
    xdotool("mousemove", x, y)
    tips = wait_for("the control's tooltip", shown, timeout=20)
    shots.take(f"tip-{step}")
    assert by_title() == [wid], f"a search by the title finds {by_title()} while the tip shows (main window {wid})"
    if how == "delete":
        x_send_delete_window(display, wid)
    elif how == "taskbar":
        x_send_close_request(display, wid)
    elif how == "to the tip":
        x_send_delete_window(display, tips[0])
    else:
        # The manager's own key: it closes the window it holds active.
        xdotool("key", "alt+F4")
    wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
    shots.take(f"asked-{step}")
    xdotool("mousemove", 0, 0)
    run.answer_dialog("Exit", "Cancel")
    wait_for("the question answered", lambda: "Exit" not in boxes(run), timeout=20)


@pytest.mark.parametrize("how", ["delete", "alt+F4", "taskbar", "to the tip"])
def test_close_with_a_tooltip_shown_asks(console, gui_display, window_manager, shots, how):
    run = console()
    frame = run.frame()
    wid = main_wid(run)
    # Each step rests on the control again and waits for its tip: a tip
    # window the close destroyed never comes back.
    for step in range(3):
        rest_and_close(run, gui_display.display, wid, shots, how,
                       run.find("push button", "Certificates in HSM", root=frame), f"main-{step}")
    open_local(run)
    for step in range(3):
        rest_and_close(run, gui_display.display, wid, shots, how, run.find("label", "IP/Address:"),
                       f"label-{step}")
        rest_and_close(run, gui_display.display, wid, shots, how, run.find("check box", "Load Balance"),
                       f"check-{step}")
    assert run.proc.poll() is None


def popup_menus(run):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                           capture_output=True, text=True).stdout.split()
    return [w for w in found if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in subprocess.run(
        ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout]


def test_a_close_addressed_to_an_open_menus_window_asks_and_the_menu_stays(console, gui_display, window_manager,
                                                                             shots):
    """An open menu's window carried the program's name as the tip's did: a
    search by the title met it first, and the close sent to it destroyed the
    menu's window (the menu gone under the program) without a word."""
    run = console()
    run.frame()
    wid = main_wid(run)
    for step in range(3):
        run.click(run.find("menu", "VELKORcon"))
        menus = wait_for("the open menu's window", lambda: popup_menus(run), timeout=20)
        shots.take(f"menu-{step}")
        assert by_title() == [wid], f"a search by the title finds {by_title()} while a menu is open (main {wid})"
        x_send_delete_window(gui_display.display, menus[0])
        wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
        shots.take(f"asked-{step}")
        run.answer_dialog("Exit", "Cancel")
        wait_for("the question answered", lambda: "Exit" not in boxes(run), timeout=20)
    # The menu still opens and its entries still act.
    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    wait_for("the menu to close", lambda: not popup_menus(run), timeout=20)
    assert run.proc.poll() is None


def menu_grab_windows(run):
    """The bare window an open context menu takes its grab through: shown,
    placed by the program itself, of no kind, and it takes a close."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                           capture_output=True, text=True).stdout.split()
    out = []
    for w in found:
        props = subprocess.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE", "WM_PROTOCOLS"], capture_output=True,
                               text=True).stdout
        info = subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True).stdout
        if ("Override Redirect State: yes" in info and "_NET_WM_WINDOW_TYPE:  not found" in props
                and "WM_DELETE_WINDOW" in props):
            out.append(w)
    return out


def close_each_time_the_menu_is_open(run, display, wid, to, shots):
    """Three times: the certificate list's context menu opened on a row, a
    search by the console's title finds only the main window, a close sent
    to `to` (the menu's window, its grab window or the main window) brings
    the exit question, Cancel goes back and the menu is gone."""
    from test_console_certificates import cell_box, center_of
    for step in range(3):
        run.click_at(*center_of(cell_box(run, "orphan_cert", "name")))
        run.click_at(*center_of(cell_box(run, "orphan_cert", "name")), button=3)
        run.find("menu item", "Open")
        menus = wait_for("the context menu's window", lambda: popup_menus(run), timeout=20)
        shots.take(f"menu-{step}")
        assert by_title() == [wid], f"a search by the title finds {by_title()} while the menu is open (main {wid})"
        if to == "the menu":
            target = menus[0]
        elif to == "the menu's grab window":
            target = wait_for("the menu's grab window", lambda: menu_grab_windows(run), timeout=20)[0]
        else:
            target = wid
        x_send_delete_window(display, target)
        wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
        shots.take(f"asked-{step}")
        run.answer_dialog("Exit", "Cancel")
        wait_for("the question answered", lambda: "Exit" not in boxes(run), timeout=20)
        wait_for("the menu closed", lambda: not popup_menus(run), timeout=20)


@pytest.fixture
def two_certificates(hsm_sim_pki):
    from test_console_certificates import Partition, simulated_hsm
    process = simulated_hsm(hsm_sim_pki, "5.1")
    part = Partition(process)
    part.cert("orphan_cert", "Orphan")
    part.cert("b_cert", "Bee")
    yield process
    process.stop()


@pytest.mark.parametrize("to", ["the menu", "the menu's grab window", "the main window"])
def test_a_close_while_the_certificate_lists_context_menu_is_open_asks(console, gui_display, window_manager, shots,
                                                                        two_certificates, hsm_sim_pki, to):
    """The list's context menu opens from no menu bar: its window was made
    before it was told it is a menu's, and it takes its grab through a bare
    window of its own, both called "velkorcon". A search by the title met
    them before the main window; a close sent to the menu's window took the
    menu away without a word, one sent to the grab window did nothing."""
    from test_console_certificates import cell_box, center_of, open_page, start, wait_label
    run = start(console, two_certificates, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1-2 of 2\*?")
    wid = main_wid(run)
    close_each_time_the_menu_is_open(run, gui_display.display, wid, to, shots)
    # The menu still opens and does its work.
    run.click_at(*center_of(cell_box(run, "orphan_cert", "name")), button=3)
    run.click(run.find("menu item", "Open"))
    run.answer_dialog("Certificado", "Close")
    assert run.proc.poll() is None
