# SPDX-License-Identifier: Apache-2.0
"""The main window's close asked while a modal dialog of a changing
operation is up: the firmware update dialog of the portable model, its
pack's push held by the simulated device, and the close sent to the main
window through the window manager, as a taskbar's close does. The toolkit
drops a close of a window under a modal dialog: the console must still ask,
with the operation's words, and OK must wait for the HSM and say the
outcome."""
import itertools
import re
import subprocess

import pytest

from gui_driver import answer_registry, quiet, wait_for, write_settings, x_send_close_request
from test_console_device import choose, open_device_management, type_address
from hsm_sim.certs import address_cert
from hsm_sim.launcher import SimProcess
from test_console_held_dialog_pages import top
from test_console_firmware import PASSWORD, USER, pushed, service, type_login  # noqa: F401
from test_console_quit_during_work import main_wid
from time_bounds import bound

_addresses = itertools.cycle(f"127.0.27.{n}" for n in range(20, 250))


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.fixture(scope="module")
def window_manager(gui_display, tmp_path_factory):
    """jwm on the accessible display: the close comes from the manager."""
    rc = tmp_path_factory.mktemp("jwm") / "jwmrc"
    rc.write_text('<?xml version="1.0"?>\n<JWM></JWM>\n')
    display = gui_display.display
    proc = subprocess.Popen(["jwm", "-display", display, "-f", str(rc)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
        capture_output=True, text=True).stdout, timeout=60)
    yield display
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def device(hsm_sim_pki):
    """A portable device whose firmware the console calls outdated."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        crt, key = address_cert(hsm_sim_pki, process.addr)
        process.control({"cmd": "mi", "op": "set_cert", "cert": crt, "key": key})
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        process.control({"cmd": "mi", "op": "set", "model": "RQE", "firmware": "3.9.0.2", "serial": "TS0000042"})
        yield process


@pytest.fixture(autouse=True)
def windows_under_a_manager(monkeypatch):
    """A box's place under the manager's decorations: found by top()."""
    from gui_driver import Console
    monkeypatch.setattr(Console, "window", lambda self, title, timeout=20: top(self, title, timeout))


def shown_exit_questions(run):
    # --all: both the process and the title (xdotool's default is either).
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                           "^Exit$"], capture_output=True, text=True).stdout.split()


def exit_words(run):
    box = run.window("Exit")
    return " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))


def test_the_main_windows_close_during_a_held_firmware_push_asks_and_waits(console, window_manager, shots, device,
                                                                            service, hsm_sim_pki):
    write_settings(console.config, f"[general]\naskforupdates=no\ndownloadhost={service.host}\n"
                                   f"http_ca_file={service.ca_cert}\n[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9",
                       "HSM_RECV_TIMEOUT": str(int(bound(120) * 1000))})
    main = main_wid(run)
    open_device_management(run)
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    run.answer_dialog("Update Firmware", "OK")
    run.window("Firmware update")
    type_login(run, USER, PASSWORD)
    run.click(run.find("push button", "Start Update", root=run.window("Firmware update")))
    run.window("Update Firmware")
    hold = "push-main-close"
    device.control({"cmd": "script", "actions": [{"kind": "pass", "hold": hold}]})
    run.answer_dialog("Update Firmware", "Yes")
    assert device.control({"cmd": "held", "name": hold, "timeout_ms": int(bound(20) * 1000)})["held"]

    x_send_close_request(window_manager, main)
    words = exit_words(run)
    shots.take("asked-over-the-dialog")
    assert f"The firmware update of the HSM {device.addr}" in words, words
    assert "the device may have the new firmware pack" in words, words
    assert "OK waits for the HSM's answer" in words, words
    assert pushed(device) is None
    run.answer_dialog("Exit", "OK")
    quiet(1)
    assert run.proc.poll() is None, "the console ended under the held push"
    device.control({"cmd": "release", "name": hold})
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert f"velkorcon: The HSM {device.addr} took the firmware pack." in out, out
    assert pushed(device) is not None


def test_the_main_windows_close_while_the_dialog_waits_for_the_person_asks_over_it(console, window_manager, shots,
                                                                                  device, service, hsm_sim_pki):
    write_settings(console.config, f"[general]\naskforupdates=no\ndownloadhost={service.host}\n"
                                   f"http_ca_file={service.ca_cert}\n[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"})
    main = main_wid(run)
    open_device_management(run)
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    run.answer_dialog("Update Firmware", "OK")
    run.window("Firmware update")

    x_send_close_request(window_manager, main)
    words = exit_words(run)
    shots.take("plain-question-over-the-dialog")
    assert "Do you really want to exit?" in words, words
    # A close while the question is up is answered by that question: no
    # second question over it.
    asked = shown_exit_questions(run)
    x_send_close_request(window_manager, main)
    quiet(1)
    assert shown_exit_questions(run) == asked
    # Cancel goes back to the dialog, which still answers.
    run.answer_dialog("Exit", "Cancel")
    run.click(run.find("push button", "Cancel", root=run.window("Firmware update")))
    run.answer_dialog("Close?", "Yes")
    wait_for("the dialog to close", lambda: run.absent("push button", "Start Update"))
    assert run.proc.poll() is None
    # A close once the dialog is gone asks as always; OK ends the console.
    x_send_close_request(window_manager, main)
    exit_words(run)
    run.answer_dialog("Exit", "OK")
    assert run.wait_exit() == 0
    assert pushed(device) is None
