# SPDX-License-Identifier: Apache-2.0
"""The first-boot wizard of the portable model, walked through the console
against the simulated device (--mi): Non Restricted Mode (initialization
password, report, master login and password, cloud page) and the restricted
modes (the two custodians' shadows), and the cancel question."""
import glob
import itertools
import os

import pyatspi
import pytest

from gui_driver import wait_for, write_credential
from hsm_sim.certs import address_cert
from hsm_sim.launcher import SimProcess
from test_console_device import connect_typed, env_for, start, trust_device
from test_user_pages import read_credentials

_addresses = itertools.cycle(f"127.0.4.{n}" for n in range(20, 250, 2))
FACTORY = "58206914"
REPORT_TITLE = "Initialization password file"
SHADOW_A = "A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6A1b2C3d4E5f6"
SHADOW_B = "9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u9z8y7x6w5v4u"
TITLE = "First Boot Wizard"


@pytest.fixture
def device(hsm_sim_pki):
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        # The console checks the device's address against the certificate
        # that chains to its CA file.
        crt, key = address_cert(hsm_sim_pki, process.addr)
        process.control({"cmd": "mi", "op": "set_cert", "cert": crt, "key": key})
        process.control({"cmd": "auth", "op": "add_user", "name": "master", "password": FACTORY})
        process.control({"cmd": "mi", "op": "set", "first_boot_ends_on_auth": True})
        yield process


def mi(sim, **command):
    return sim.control({"cmd": "mi", **command})


def mi_set(sim, **fields):
    return mi(sim, op="set", **fields)


def mi_commands(sim):
    return [c["command"] for c in mi(sim, op="log")["commands"]]


def enabled(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SENSITIVE) or states.contains(pyatspi.STATE_ENABLED)


def wizard_button(run, name):
    return run.find("push button", name, root=run.window(TITLE))


def wait_label(run, start):
    wizard = run.window(TITLE)
    wait_for(f"a label starting {start!r}",
             lambda: any(n.name.startswith(start) for n in run.find_all("label", None, root=wizard)))


def fill(run, node, text):
    """Replaces the text of an entry as a person does: click, select all, type."""
    run.click(node)
    run.key(TITLE, "ctrl+a")
    run.key(TITLE, "BackSpace")
    if text:
        run.type_text(TITLE, text)


def entries(run, role="password text"):
    return run.find_all(role, None, root=run.window(TITLE))


def reports(home):
    return glob.glob(os.path.join(home, "**", "tessel_init_password_*.html"), recursive=True)


def answer_report(run, shots):
    run.window(REPORT_TITLE)
    shots.take("report-saved")
    run.answer_dialog(REPORT_TITLE, "OK")


def open_wizard(console, device, hsm_sim_pki, shots):
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    run.window(TITLE)
    shots.take("wizard")
    return run


def test_non_restricted_mode_walk(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-FB1", firmware="4.1.0.0", mode=0, first_boot=True,
           service_running=False)
    run = open_wizard(console, device, hsm_sim_pki, shots)
    # The console's own login, which the master password change uses (written
    # once the device is chosen, so that the chooser is offered first).
    write_credential(console.config, "velkor_hsmuser", f"master@{device.addr}", FACTORY)
    wait_label(run, "This step by step wizard")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Please enter a password twice.")
    shots.take("password-page")
    nxt = wizard_button(run, "Next >")
    assert not enabled(nxt)
    first, second = entries(run)
    fill(run, first, "Pass-12")
    fill(run, second, "Pass-12")
    assert not enabled(nxt)
    run.click(second)
    run.key(TITLE, "End")
    run.type_text(TITLE, "3")
    run.click(first)
    run.key(TITLE, "End")
    run.type_text(TITLE, "3")
    wait_for("Next enabled at 8 characters", lambda: enabled(nxt))
    shots.take("password-ok")
    run.click(second)
    run.key(TITLE, "End")
    run.key(TITLE, "BackSpace")
    wait_for("Next disabled again", lambda: not enabled(nxt))
    fill(run, second, "pass-123")
    assert not enabled(nxt)
    fill(run, second, "Pass-123")
    wait_for("Next enabled", lambda: enabled(nxt))
    mi(device, op="clear")
    run.click(nxt)
    answer_report(run, shots)
    wait_label(run, "You completed the HSM Tessel initialization.")
    shots.take("change-master-page")
    commands = mi_commands(device)
    assert "MI_MINI_AUTH ********" in commands
    assert "MI_SVC_START" in commands
    assert mi(device)["state"]["init_password"] == "Pass-123"
    assert mi(device)["authenticated"]
    assert not enabled(wizard_button(run, "< Back"))
    found = reports(run.home)
    assert len(found) == 1, found
    assert os.stat(found[0]).st_mode & 0o777 == 0o600
    creds = read_credentials(console.config)
    assert creds["velkor_hsmuserTS-FB1"] == ("master", FACTORY)
    assert creds["velkor_csphsm"] == ("master", FACTORY)

    # A 7-character new password is refused, an 8-character one changes it.
    new, confirm = entries(run)
    fill(run, new, "New-pw7")
    fill(run, confirm, "New-pw7")
    run.click(wizard_button(run, "Change master user password"))
    run.window("Error")
    shots.take("passwords-do-not-match")
    run.answer_dialog("Error", "OK")
    fill(run, new, "New-pw-8")
    fill(run, confirm, "New-pw-8")
    run.click(wizard_button(run, "Change master user password"))
    # A message box captioned "Message" gets the program's name as its title.
    run.find("label", f"Changed master user password successfully on the HSM {device.addr} (serial TS-FB1)")
    shots.take("password-changed")
    run.click(run.find("push button", "OK"))
    creds = read_credentials(console.config)
    assert creds["velkor_hsmuserTS-FB1"] == ("master", "New-pw-8")
    assert creds["velkor_csphsm"] == ("master", "New-pw-8")

    # The cloud page refuses empty fields; Finish ends the wizard.
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Now to create a VELKOR Nimbral account")
    shots.take("cloud-page")
    run.click(wizard_button(run, "Login"))
    run.window("Empty fields")
    shots.take("empty-fields")
    run.answer_dialog("Empty fields", "OK")
    run.click(wizard_button(run, "Finish"))
    wait_for("the wizard to close", lambda: not run.find_all("dialog", TITLE) and not run.find_all("frame", TITLE))
    shots.take("finished")
    assert mi(device)["authenticated"]


def test_restricted_mode_shadows(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-FB2", firmware="4.1.0.0", mode=1, first_boot=True,
           shadows=[SHADOW_A, SHADOW_B], drbg_queue=[SHADOW_A, SHADOW_B])
    run = open_wizard(console, device, hsm_sim_pki, shots)
    assert mi_commands(device).count("MI_GET_DRBG_MAT") == 2
    wait_label(run, "\t             !!! Warning !!!")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "\t             !!! Warning !!!\n\nYou are the first custodian.")
    shots.take("first-custodian")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "This is you shadow")
    shots.take("first-shadow")
    shown = run.find("text", None, root=run.window(TITLE))
    assert shown.queryText().getText(0, -1) == SHADOW_A
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Enter shadow for the first custodian")
    first, second = entries(run)
    fill(run, first, SHADOW_A.lower())
    fill(run, second, SHADOW_A.lower())
    run.click(wizard_button(run, "Next >"))
    run.window("Error")
    shots.take("case-refused")
    run.answer_dialog("Error", "OK")
    run.click(wizard_button(run, "< Back"))
    wait_label(run, "This is you shadow")
    assert run.find("text", None, root=run.window(TITLE)).queryText().getText(0, -1) == SHADOW_A
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Enter shadow for the first custodian")
    first, second = entries(run)
    fill(run, first, SHADOW_A)
    fill(run, second, SHADOW_A)
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "\t             !!! Warning !!!\n\nYou are the second custodian.")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "This is you shadow")
    assert run.find("text", None, root=run.window(TITLE)).queryText().getText(0, -1) == SHADOW_B
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Enter shadow for the second custodian")
    first, second = entries(run)
    fill(run, first, SHADOW_B)
    fill(run, second, SHADOW_B)
    shots.take("second-entries")
    mi(device, op="clear")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "\t           Congratulations!")
    shots.take("congratulations")
    assert mi_commands(device) == ["MI_MINI_AUTH ******** ********"]
    assert mi(device)["authenticated"]
    run.click(wizard_button(run, "Finish"))
    wait_for("the wizard to close", lambda: not run.find_all("dialog", TITLE) and not run.find_all("frame", TITLE))


def test_restricted_mode_refusing_device_keeps_step_four(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-FB3", firmware="4.1.0.0", mode=2, first_boot=True,
           shadows=["other-a", "other-b"], drbg_queue=[SHADOW_A, SHADOW_B])
    run = open_wizard(console, device, hsm_sim_pki, shots)
    for shadow, label in ((SHADOW_A, "Enter shadow for the first custodian"),
                          (SHADOW_B, "Enter shadow for the second custodian")):
        while True:
            wizard = run.window(TITLE)
            if any(n.name.startswith(label) for n in run.find_all("label", None, root=wizard)):
                break
            run.click(wizard_button(run, "Next >"))
        first, second = entries(run)
        fill(run, first, shadow)
        fill(run, second, shadow)
        run.click(wizard_button(run, "Next >"))
    run.window("Error")
    shots.take("refused")
    run.answer_dialog("Error", "OK")
    wait_label(run, "Enter shadow for the second custodian")
    assert not mi(device)["authenticated"]


def test_cancel_asks_first(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-FB4", firmware="4.1.0.0", mode=0, first_boot=True)
    run = open_wizard(console, device, hsm_sim_pki, shots)
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Please enter a password twice.")
    first, second = entries(run)
    fill(run, first, "Keep-it-1")
    run.click(wizard_button(run, "Cancel"))
    run.window("Cancel?")
    shots.take("cancel-question")
    run.answer_dialog("Cancel?", "No")
    wait_label(run, "Please enter a password twice.")
    first, second = entries(run)
    assert first.queryText().characterCount == len("Keep-it-1")
    run.click(wizard_button(run, "Cancel"))
    run.answer_dialog("Cancel?", "Yes")
    wait_for("the main screen", lambda: run.find_all("push button", "Device Management"))
    shots.take("cancelled")
    assert mi(device)["state"]["first_boot"]


def finish_password_chain(run, password, shots):
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Please enter a password twice.")
    first, second = entries(run)
    fill(run, first, password)
    fill(run, second, password)
    nxt = wizard_button(run, "Next >")
    wait_for("Next enabled", lambda: enabled(nxt))
    run.click(nxt)
    # The password's report is written first; then the service runs, the
    # page's service toggle asks whether to stop it, and the click's one box
    # says where the report went.
    run.window("Stop Service")
    shots.take("stop-service-question")
    run.answer_dialog("Stop Service", "No")
    run.window(REPORT_TITLE)
    run.answer_dialog(REPORT_TITLE, "OK")
    wait_label(run, "You completed the HSM Tessel initialization.")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Now to create a VELKOR Nimbral account")
    run.click(wizard_button(run, "Finish"))


def test_portable_login_runs_the_wizard(console, shots, device, hsm_sim_pki):
    """A device that asks for its first boot when the password login starts
    (Tessel Management): cancelled, the login fails; finished, the factory
    master login is stored under the serial of the HSM at "lastip"."""
    device.control({"cmd": "info", "op": "set_p11", "values": {"serialNumber": "TS-LIB5"}})
    mi_set(device, model="RQE", serial="TS-FB5", firmware="4.1.0.0", mode=0, first_boot=False,
           init_password="old-init-1")
    trust_device(console.config, hsm_sim_pki, f"[general]\nlastip={device.addr}\n")
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_for("the information page", lambda: run.find_all("push button", "Tessel Management"))
    mi_set(device, first_boot=True, init_password=None)
    run.click(run.find("push button", "Tessel Management"))
    run.window(TITLE)
    shots.take("wizard-from-login")
    run.click(wizard_button(run, "Cancel"))
    run.answer_dialog("Cancel?", "Yes")
    # The login failed: the device entry falls back to the information page.
    wait_for("the information page", lambda: run.find_all("entry", "Serial Number"))
    shots.take("login-cancelled")
    assert not mi(device)["authenticated"]
    assert mi(device)["state"]["first_boot"]

    run.click(run.find("push button", "Tessel Management"))
    run.window(TITLE)
    finish_password_chain(run, "Init-pw-55", shots)
    wait_for("the stored master login",
             lambda: read_credentials(console.config).get("velkor_hsmuserTS-LIB5") == ("master", FACTORY))
    shots.take("logged-in")
    assert mi(device)["authenticated"]


@pytest.fixture
def download_service(tmp_path, hsm_sim_pki):
    from test_console_firmware import STABLE, firmware_pack
    from update_service import DownloadService
    run = DownloadService(str(tmp_path / "service"), hsm_sim_pki["dir"])
    pack = firmware_pack(0x05020007, "Tessel firmware 5.2.0.7", bytes(range(256)) * 64)
    run.put("bin/firmware/tessel/ver", f'{{"version": "{STABLE}"}}')
    run.put(f"bin/firmware/tessel/{STABLE}", pack)
    run.pack = pack
    yield run
    run.stop()


def test_old_firmware_is_updated_inside_the_wizard(console, shots, device, hsm_sim_pki, download_service):
    import hashlib
    mi_set(device, model="RQE", serial="TS-FB6", firmware="3.9.1", mode=0, first_boot=True,
           service_running=False, restart_s=2.0)
    trust_device(console.config, hsm_sim_pki,
                 f"[general]\naskforupdates=no\ndownloadhost={download_service.host}\nhttp_ca_file={download_service.ca_cert}\n")
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    run.window(TITLE)
    wait_label(run, "This step by step wizard")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Please enter a password twice.")
    first, second = entries(run)
    fill(run, first, "Init-pw-66")
    fill(run, second, "Init-pw-66")
    run.click(wizard_button(run, "Next >"))
    answer_report(run, shots)
    wait_label(run, "Now that you authenticated you can update the firmware.")
    shots.take("firmware-page")
    assert not enabled(wizard_button(run, "Next >"))
    assert not enabled(wizard_button(run, "< Back"))
    assert device.control({"cmd": "tools", "op": "get"})["upack"] is None

    run.click(wizard_button(run, "Start Update"))
    run.window("Update Firmware")
    shots.take("push-question")
    run.answer_dialog("Update Firmware", "Yes")
    run.find("label", "Firmware was uploaded successfully.\nYou need to reboot to complete the process, do you want "
             "to reboot it now?")
    assert device.control({"cmd": "tools", "op": "get"})["upack"]["sha256"] == \
        hashlib.sha256(download_service.pack).hexdigest()
    run.answer_dialog("Update Firmware", "Yes")
    rebooted = run.window("HSM Tessel is rebooted", timeout=60)
    run.find("label", "HSM Tessel has finished rebooting, you need to authenticate again to start operating.",
             root=rebooted)
    shots.take("rebooted")
    mi(device, op="clear")
    run.answer_dialog("HSM Tessel is rebooted", "OK")
    run.window("Initialization Password")
    run.type_text("Initialization Password", "Init-pw-66")
    run.answer_dialog("Initialization Password", "OK")
    # The service came back running with the device: the toggle asks to stop it.
    run.window("Stop Service")
    shots.take("stop-question-after-update")
    run.answer_dialog("Stop Service", "No")
    run.window(TITLE)
    wait_for("Next enabled after the update", lambda: enabled(wizard_button(run, "Next >")))
    shots.take("updated")
    assert not enabled(wizard_button(run, "Start Update"))
    assert "MI_MINI_AUTH ********" in mi_commands(device)
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "You completed the HSM Tessel initialization.")


@pytest.fixture
def cloud_service(tmp_path):
    import subprocess
    folder = tmp_path / "cloud"
    folder.mkdir()
    script = os.path.join(os.path.dirname(__file__), "..", "support", "cloud_service.py")
    proc = subprocess.Popen(["/usr/bin/python3", script, "--dir", str(folder), "--addr", "127.0.0.1"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "READY", line
    proc.host = f"{line[1]}:{line[2]}"
    proc.ca = str(folder / "pki" / "ca.crt")
    proc.folder = folder
    yield proc
    proc.kill()
    proc.wait()


def test_cloud_page_logs_in(console, shots, device, hsm_sim_pki, cloud_service):
    mi_set(device, model="RQE", serial="TS-FB7", firmware="4.1.0.0", mode=0, first_boot=True,
           service_running=False)
    trust_device(console.config, hsm_sim_pki,
                 f"[general]\ncloud_account_host={cloud_service.host}\ncloud_keyapi_host={cloud_service.host}\n"
                 f"http_ca_file={cloud_service.ca}\ncloud_join_host=cloud.example.test\n")
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    run.window(TITLE)
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Please enter a password twice.")
    first, second = entries(run)
    fill(run, first, "Init-pw-77")
    fill(run, second, "Init-pw-77")
    run.click(wizard_button(run, "Next >"))
    answer_report(run, shots)
    wait_label(run, "You completed the HSM Tessel initialization.")
    run.click(wizard_button(run, "Next >"))
    wait_label(run, "Now to create a VELKOR Nimbral account")
    run.find(None, "https://cloud.example.test", root=run.window(TITLE))
    email = run.find("entry", "E-mail:", root=run.window(TITLE))
    password = run.find("password text", "Password:", root=run.window(TITLE))
    fill(run, email, "owner@example.test")
    fill(run, password, "Cloud-pw-1")
    shots.take("cloud-filled")
    run.click(wizard_button(run, "Login"))
    run.window("Login successful")
    shots.take("logged-in")
    run.answer_dialog("Login successful", "OK")
    with open(cloud_service.folder / "requests.log") as f:
        assert any('"/account/login"' in line for line in f)
    creds = read_credentials(console.config)
    assert any(t.startswith("velkor_cloud_password_") and v == ("owner@example.test", "Cloud-pw-1")
               for t, v in creds.items()), creds
    run.click(wizard_button(run, "Finish"))
    wait_for("the wizard to close", lambda: not run.find_all("dialog", TITLE) and not run.find_all("frame", TITLE))
