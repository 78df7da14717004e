import subprocess, time
import pytest
from gui_driver import answer_registry, boxes, is_tooltip, pause, wait_for, xdotool, center, x_send_delete_window
from test_console_local import open_local
from test_console_close_with_tip import tooltip_shown, window_manager, windows_under_a_manager, main_wid  # noqa

@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)

def test_exp(console, gui_display, window_manager, shots):
    run = console()
    frame = run.frame()
    wid = main_wid(run)
    open_local(run)
    node = run.find("label", "IP/Address:")
    x, y = center(node)
    for i in range(4):
        xdotool("mousemove", x, y)
        pause(2)
        print("tips", tooltip_shown(run))
        x_send_delete_window(gui_display.display, wid)
        pause(2)
        print("boxes", boxes(run))
        shots.take(f"after-close-{i}")
        if "Exit" in boxes(run):
            xdotool("mousemove", 0, 0)
            run.answer_dialog("Exit", "Cancel")
            pause(1)
        xdotool("mousemove", 0, 0)
        pause(1)
