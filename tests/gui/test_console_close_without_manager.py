# SPDX-License-Identifier: Apache-2.0
"""The main window's close on a display without a window manager, as a
script sends it (WM_DELETE_WINDOW straight to a window found by its title),
while the certificate list's context menu is open: addressed to the menu's
window, to the bare window the menu takes its grab through, or to the main
window, the exit question comes every time and the menu closes. Without a
manager nothing stands between the script and the menu's windows."""
import pytest

from gui_driver import answer_registry, boxes, wait_for, x_send_delete_window
from test_console_certificates import cell_box, center_of, open_page, start, wait_label
from test_console_close_with_tip import by_title, main_wid, menu_grab_windows, popup_menus
from test_console_close_with_tip import two_certificates  # noqa: F401


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.mark.parametrize("to", ["the menu", "the menu's grab window", "the main window"])
def test_a_close_while_the_context_menu_is_open_asks_without_a_manager(console, gui_display, shots, two_certificates,
                                                                       hsm_sim_pki, to):
    run = start(console, two_certificates, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1-2 of 2\*?")
    wid = main_wid(run)
    for step in range(3):
        run.click_at(*center_of(cell_box(run, "orphan_cert", "name")))
        run.click_at(*center_of(cell_box(run, "orphan_cert", "name")), button=3)
        run.find("menu item", "Open")
        menus = wait_for("the context menu's window", lambda: popup_menus(run), timeout=20)
        assert by_title() == [wid], f"a search by the title finds {by_title()} while the menu is open (main {wid})"
        if to == "the menu":
            target = menus[0]
        elif to == "the menu's grab window":
            target = wait_for("the menu's grab window", lambda: menu_grab_windows(run), timeout=20)[0]
        else:
            target = wid
        x_send_delete_window(gui_display.display, target)
        wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
        shots.take(f"asked-{step}")
        run.answer_dialog("Exit", "Cancel")
        wait_for("the question answered", lambda: "Exit" not in boxes(run), timeout=20)
        wait_for("the menu closed", lambda: not popup_menus(run), timeout=20)
    # A last close asks, and OK ends the console with nothing said.
    x_send_delete_window(gui_display.display, wid)
    wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
    run.answer_dialog("Exit", "OK")
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert out == "", out
