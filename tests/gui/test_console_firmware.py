# SPDX-License-Identifier: Apache-2.0
"""The firmware update dialog of the portable model, walked against the
simulated device (--mi) and the fake download service: its texts, the
download, the pack's push through the library, the reboot and the logins
after it. The dialog runs in velkorcon_update_firm_host, which sets itself
up as the console does and prints "RESULT <code>" when the dialog ends."""
import hashlib
import itertools
import os
import re
import struct

import pytest

from gui_driver import wait_for, write_settings
from hsm_sim.certs import address_cert
from hsm_sim.launcher import SimProcess
from time_bounds import bound
from update_service import DownloadService, close_request

_addresses = itertools.cycle(f"127.0.3.{n}" for n in range(20, 250))
USER = "operator"
PASSWORD = "op-pass-1"
INIT_PASSWORD = "init-secret-9"
STABLE = "velkor-fw-t_5.2.0.7-1234"
BETA = "velkor-fw-t_5.3.0.0-77"
OK, CANCEL = 5100, 5101


def firmware_pack(version, description, body):
    """A pack the device accepts: its signature field begins with the SHA-512
    of the header's first 260 bytes and the body."""
    head = struct.pack("<I", version) + description.encode().ljust(256, b"\0")
    signature = hashlib.sha512(head + body).digest().ljust(128, b"\0")
    return head + signature + b"\0" * 128 + body


@pytest.fixture
def device(hsm_sim_pki):
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        # The console checks the device's address against the certificate
        # that chains to its CA file.
        crt, key = address_cert(hsm_sim_pki, process.addr)
        process.control({"cmd": "mi", "op": "set_cert", "cert": crt, "key": key})
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        process.control({"cmd": "mi", "op": "set", "model": "RQE", "firmware": "3.9.0.2", "serial": "TS0000042",
                         "init_password": INIT_PASSWORD, "restart_s": 2.0})
        yield process


@pytest.fixture
def service(tmp_path, hsm_sim_pki):
    run = DownloadService(str(tmp_path / "service"), hsm_sim_pki["dir"])
    pack = firmware_pack(0x05020007, "Tessel firmware 5.2.0.7", bytes(range(256)) * 64)
    run.put("bin/firmware/tessel/ver", f'{{"version": "{STABLE}"}}')
    run.put(f"bin/firmware/tessel/{STABLE}", pack)
    run.put("bin/firmware/.tesselbeta/ver", f'{{"version": "{BETA}"}}')
    run.pack = pack
    yield run
    run.stop()


@pytest.fixture
def host(console, build_dir, device, service, hsm_sim_pki):
    program = os.path.join(build_dir, "apps", "velkorcon", "views", "velkorcon_update_firm_host")
    if not os.path.exists(program):
        pytest.fail("velkorcon_update_firm_host is not built")
    write_settings(console.config, f"[general]\ndownloadhost={service.host}\nhttp_ca_file={service.ca_cert}\n"
                                   f"[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")

    def start(channel="stable", version=STABLE):
        return console(args=(device.addr, channel, version), program=program,
                       env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"]})
    return start


def result(run):
    out, _ = run.proc.communicate(timeout=30)
    text = out.decode(errors="replace")
    line = [x for x in text.splitlines() if x.startswith("RESULT ")]
    assert line, text
    return int(line[-1].split()[1]), text


def texts(run, root):
    return [n.queryText().getText(0, -1) for n in run.find_all("text", None, root=root)]


def labels(run, root):
    return [n.name for n in run.find_all("label", None, root=root)]


def type_login(run, user, password):
    import pyatspi
    dialog = run.window("Firmware update")
    fields = [n for n in run.find_all("text", None, root=dialog) if n.getState().contains(pyatspi.STATE_EDITABLE)]
    assert len(fields) == 1, [n.name for n in fields]
    run.click(fields[0])
    run.type_text("Firmware update", user)
    run.click(run.find("password text", None, root=dialog))
    run.type_text("Firmware update", password)


def enter_init_password(run, shots, step):
    run.window("Initialization Password")
    shots.take(step)
    run.type_text("Initialization Password", INIT_PASSWORD)
    run.answer_dialog("Initialization Password", "OK")


def pushed(device):
    return device.control({"cmd": "tools", "op": "get"})["upack"]


def test_outdated_firmware_texts_and_the_full_update(host, shots, device, service):
    run = host()
    dialog = run.window("Firmware update")
    shown = texts(run, dialog)
    assert "The Wi-Fi and webconsole will be disabled" in shown
    assert "Your current firmware version is: 3.9.0.2" in shown
    assert "The new version after the update will be: 5.2.0.7" in shown
    assert "Please read carefully the lines bellow." in labels(run, dialog)
    assert any(n.startswith("\nAfter the update all configuration will be done using this console.")
               for n in labels(run, dialog))
    run.find("push button", "Start Update", root=dialog)
    shots.take("outdated")

    type_login(run, USER, PASSWORD)
    run.click(run.find("push button", "Start Update", root=dialog))
    question = run.window("Update Firmware")
    run.find("label", "Warning!!!\n\nDo you really want update your firmware now?", root=question)
    shots.take("push-question")
    assert pushed(device) is None
    run.answer_dialog("Update Firmware", "Yes")
    run.find("label", "Firmware was uploaded successfully.\nYou need to reboot to complete the process, do you want "
             "to reboot it now?")
    shots.take("reboot-question")
    # The device holds exactly the served pack.
    assert pushed(device)["sha256"] == hashlib.sha256(service.pack).hexdigest()
    run.answer_dialog("Update Firmware", "Yes")
    enter_init_password(run, shots, "login-before-reboot")
    rebooted = run.window("HSM is rebooted")
    run.find("label", "HSM has finished rebooting, you need to authenticate again to start operating.", root=rebooted)
    shots.take("rebooted")
    run.answer_dialog("HSM is rebooted", "OK")
    enter_init_password(run, shots, "login-after-reboot")
    code, output = result(run)
    assert code == OK
    assert "Tessel firmware 5.2.0.7" in output  # the pack's header, shown before the push
    commands = [c["command"] for c in device.control({"cmd": "mi", "op": "log"})["commands"]]
    assert any(c.startswith("MI_REBOOT") for c in commands), commands


def test_current_firmware_texts_and_the_beta_channel(host, shots, device):
    device.control({"cmd": "mi", "op": "set", "firmware": "4.0.1.0"})
    run = host("beta", BETA)
    dialog = run.window("Firmware update")
    assert any(n.startswith("Firmware update is a critical process for the correct\nand safe operation of the HSM.")
               for n in labels(run, dialog))
    assert "The Wi-Fi and webconsole will be disabled" not in texts(run, dialog)
    assert "The new version after the update will be: 5.3.0.0" in texts(run, dialog)
    run.find("push button", "Start Update (BETA)", root=dialog)
    shots.take("beta")
    # The beta pack is not on the service: the failed download stops before any push.
    type_login(run, USER, PASSWORD)
    run.click(run.find("push button", "Start Update (BETA)", root=dialog))
    wait_for("the download to end", lambda: run.absent("dialog", "Downloading..."))
    run.window("Firmware update")
    shots.take("after-failed-download")
    assert run.absent(None, "Update Firmware")
    assert pushed(device) is None
    run.click(run.find("push button", "Cancel", root=run.window("Firmware update")))
    run.answer_dialog("Close?", "Yes")
    assert result(run)[0] == CANCEL


def test_a_wrong_password_ends_with_the_librarys_code(host, shots, device):
    run = host()
    type_login(run, USER, "not-the-password")
    run.click(run.find("push button", "Start Update", root=run.window("Firmware update")))
    error = run.window("Error")
    said = f"The firmware update of the HSM {device.addr} failed: "
    message = [n for n in labels(run, error) if n.startswith(said)]
    shots.take("wrong-password")
    # The cause in words with its code, never the code alone.
    assert message and re.fullmatch(re.escape(said) + r"[A-Z][^()]+ \(error (-?\d+)\)\. Please restart the process\.",
                                    message[0]), message
    code = int(re.search(r"\(error (-?\d+)\)", message[0]).group(1))
    assert code not in (0, 2, 8)
    run.answer_dialog("Error", "OK")
    assert result(run)[0] == CANCEL
    assert pushed(device) is None


@pytest.mark.parametrize("no_at", ["push", "reboot"])
def test_no_at_either_question_ends_with_cancel_and_no_message(host, shots, device, no_at):
    run = host()
    type_login(run, USER, PASSWORD)
    run.click(run.find("push button", "Start Update", root=run.window("Firmware update")))
    run.answer_dialog("Update Firmware", "No" if no_at == "push" else "Yes")
    if no_at == "reboot":
        run.find("label", "Firmware was uploaded successfully.\nYou need to reboot to complete the process, do you "
                 "want to reboot it now?")
        run.answer_dialog("Update Firmware", "No")
    code, _ = result(run)
    shots.take(f"no-at-{no_at}")
    assert code == CANCEL
    assert (pushed(device) is None) == (no_at == "push")


def test_cancel_and_the_close_box_ask_first(host, shots):
    run = host()
    wid = run.x_window("Firmware update")
    run.click(run.find("push button", "Cancel", root=run.window("Firmware update")))
    close = run.window("Close?")
    run.find("label", "Do you really want to cancel? You will not be able to use all new features until you update "
             "to v5 or higher.", root=close)
    shots.take("close-question")
    run.answer_dialog("Close?", "No")
    close_request(wid)
    run.window("Close?")
    run.answer_dialog("Close?", "No")
    run.window("Firmware update")
    close_request(wid)
    run.answer_dialog("Close?", "Yes")
    assert result(run)[0] == CANCEL


def test_the_console_offers_the_update_for_outdated_portable_firmware(console, shots, device, service, hsm_sim_pki):
    """The real road: Device Management, the typed address, the outdated
    firmware question, OK; the dialog gets the release channel's version."""
    from test_console_device import choose, open_device_management, type_address
    # (no client check at start: this service publishes no client version)
    write_settings(console.config, f"[general]\naskforupdates=no\ndownloadhost={service.host}\n"
                                   f"http_ca_file={service.ca_cert}\n"
                                   f"[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"})
    open_device_management(run)
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    question = run.window("Update Firmware")
    run.find("label", "Warning!!!\n\nYour firmware version is outdated, do you want to update your firmware now?",
             root=question)
    shots.take("outdated-question")
    run.answer_dialog("Update Firmware", "OK")
    dialog = run.window("Firmware update")
    assert "The new version after the update will be: 5.2.0.7" in texts(run, dialog)
    run.find("push button", "Start Update", root=dialog)
    shots.take("firmware-dialog")
    run.click(run.find("push button", "Cancel", root=dialog))
    run.answer_dialog("Close?", "Yes")
    wait_for("the dialog to close", lambda: run.absent("push button", "Start Update"))
    shots.take("after-cancel")
    assert pushed(device) is None

    # A version file that cannot be had: the console says so and leaves the device.
    run.kill()
    service.stop()
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"})
    open_device_management(run)
    choose(run, f"{device.addr} TS0000042 (RQE)")
    run.answer_dialog("Update Firmware", "OK")
    error = run.window("Error")
    run.find("label", "Could not download version file, please check your internet connection", root=error)
    shots.take("no-version-file")
    run.answer_dialog("Error", "OK")
    run.find("push button", "Device Management")


def test_a_stopped_service_is_started_before_the_dialog(console, shots, device, service, hsm_sim_pki):
    from test_console_device import choose, open_device_management, type_address
    device.control({"cmd": "mi", "op": "set", "service_running": False})
    write_settings(console.config, f"[general]\naskforupdates=no\ndownloadhost={service.host}\n"
                                   f"http_ca_file={service.ca_cert}\n[mi]\nca_file={hsm_sim_pki['ca_cert']}\n")
    env = {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    run = console(env=env)
    open_device_management(run)
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    run.answer_dialog("Update Firmware", "OK")
    stopped = run.window("Service Stopped")
    run.find("label", "The HSM service is not running, you need to start it before updating the firware, do you "
             "want to start it now?", root=stopped)
    shots.take("service-stopped")
    run.answer_dialog("Service Stopped", "Start service")
    enter_init_password(run, shots, "login-to-start")
    run.window("Firmware update")
    shots.take("dialog-after-start")
    commands = [c["command"] for c in device.control({"cmd": "mi", "op": "log"})["commands"]]
    assert "MI_SVC_START" in commands, commands
    run.click(run.find("push button", "Cancel", root=run.window("Firmware update")))
    run.answer_dialog("Close?", "Yes")
    run.kill()

    # "No" leaves the device: back on the main screen.
    device.control({"cmd": "mi", "op": "set", "service_running": False})
    run = console(env=env)
    open_device_management(run)
    choose(run, f"{device.addr} TS0000042 (RQE)")
    run.answer_dialog("Update Firmware", "OK")
    run.answer_dialog("Service Stopped", "No")
    run.find("push button", "Device Management")
    shots.take("left-the-device")


def test_the_close_box_during_the_push_waits_for_the_update(host, shots, device, service):
    """The dialog's close box, pressed while the HSM holds the push: the
    update goes on to its end without a question in between, and the
    dialog ends once, with the update's outcome."""
    run = host()
    wid = run.x_window("Firmware update")
    type_login(run, USER, PASSWORD)
    run.click(run.find("push button", "Start Update", root=run.window("Firmware update")))
    run.window("Update Firmware")
    hold = "push-close"
    device.control({"cmd": "script", "actions": [{"kind": "pass", "hold": hold}]})
    run.answer_dialog("Update Firmware", "Yes")
    assert device.control({"cmd": "held", "name": hold, "timeout_ms": int(bound(20) * 1000)})["held"]
    close_request(wid)
    shots.take("close-while-held")
    device.control({"cmd": "release", "name": hold})
    run.find("label", "Firmware was uploaded successfully.\nYou need to reboot to complete the process, do you want "
             "to reboot it now?")
    shots.take("reboot-question-after-close")
    assert run.absent("dialog", "Close?"), "the close asked inside the update"
    run.answer_dialog("Update Firmware", "Yes")
    enter_init_password(run, shots, "login-before-reboot")
    run.window("HSM is rebooted")
    assert run.absent("dialog", "Close?"), "the close asked inside the update"
    run.answer_dialog("HSM is rebooted", "OK")
    enter_init_password(run, shots, "login-after-reboot")
    code, output = result(run)
    assert code == OK, output
    assert "EndModal" not in output
