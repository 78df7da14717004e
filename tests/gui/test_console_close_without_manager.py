# SPDX-License-Identifier: Apache-2.0
"""The main window's close on a display without a window manager, as a
script sends it (WM_DELETE_WINDOW straight to a window found by its title),
while the certificate list's context menu is open: addressed to the menu's
window, to the bare window the menu takes its grab through, or to the main
window, the exit question comes every time and the menu closes. Without a
manager nothing stands between the script and the menu's windows."""
import pytest

from gui_driver import answer_registry, boxes, wait_for, x_send_delete_window
from test_console_certificates import open_page, start, wait_label
from test_console_close_with_tip import close_each_time_the_menu_is_open, main_wid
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
    close_each_time_the_menu_is_open(run, gui_display.display, wid, to, shots)
    # A last close asks, and OK ends the console with nothing said.
    x_send_delete_window(gui_display.display, wid)
    wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=20)
    run.answer_dialog("Exit", "OK")
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert out == "", out
