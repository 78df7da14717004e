# SPDX-License-Identifier: Apache-2.0
"""Device management walked against the simulated device (--mi): the HSM
chooser, the connection checks, the header and the HSM information page."""
import itertools
import os
import re
import subprocess

import pytest

from gui_driver import (quiet, count_pixels, extents, read_setting, role_name, wait_for, walk, write_credential,
                        write_settings)
from hsm_sim.certs import address_cert
from hsm_sim.launcher import SimProcess

_addresses = itertools.cycle(f"127.0.2.{n}" for n in range(20, 250))
USER = "operator"
PASSWORD = "op-pass-1"


@pytest.fixture
def device(hsm_sim_pki):
    """A simulated HSM that also serves the management interface on 3344."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        # The console checks the device's address against the certificate
        # that chains to its CA file.
        crt, key = address_cert(hsm_sim_pki, process.addr)
        process.control({"cmd": "mi", "op": "set_cert", "cert": crt, "key": key})
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        yield process


def mi(sim, **command):
    return sim.control({"cmd": "mi", **command})


def mi_set(sim, **fields):
    return mi(sim, op="set", **fields)


def mi_commands(sim):
    return [c["command"] for c in mi(sim, op="log")["commands"]]


def env_for(pki, **extra):
    env = {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    env.update(extra)
    return env


def trust_device(config, pki, extra=""):
    """The device's certificate is trusted through the run's CA (no question)."""
    write_settings(config, f"[mi]\nca_file={pki['ca_cert']}\n{extra}")


def iplist(config):
    return [e for e in (read_setting(config, "general", "iplist") or "").split(";") if e]


def start(console, env):
    """Starts the console and waits until its main window is on the screen:
    asking the accessibility registry before the program joined it can
    leave the registry's answer behind."""
    run = console(env=env)

    def shown():
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                              "VELKORcon"], capture_output=True, text=True).stdout.split()
        return bool(out)
    wait_for("the main window", shown)
    quiet(0.5)
    return run


def text_of(node):
    return node.queryText().getText(0, -1)


def info_values(run):
    names = ("HSM Address", "Model", "Mode", "Service Status", "Firmware", "Serial Number", "Alias",
             "Warnings", "Hardware Profile")
    return {n: text_of(run.find("entry", n)) for n in names}


def labels(run):
    return [n.name for n in run.find_all("label", None, root=run.frame())]


def open_device_management(run):
    run.click(run.find("push button", "Device Management"))


def choose(run, entry):
    """Picks an entry of the "Select HSM" list and presses OK."""
    dialog = run.window("Select HSM")
    run.click(run.find(None, entry, root=dialog))
    run.answer_dialog("Select HSM", "OK")


def type_address(run, address):
    run.window("Enter IP Address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", address)
    run.answer_dialog("Enter IP Address", "OK")


def test_typed_address_connects_once_trusted_and_is_remembered(console, shots, device, hsm_sim_pki):
    mi_set(device, serial="SN-77001", firmware="6.10.0.0", alias="Lab HSM", mode=0, model="RQA",
           warning="01000000")
    run = start(console, env_for(hsm_sim_pki))
    open_device_management(run)
    dialog = run.window("Select HSM")
    shots.take("chooser")
    assert run.find(None, "No HSMs have been found automatically in your network", root=dialog)
    items = [n.name for n in run.find_all(None, None, root=dialog)
             if n.name and n.name.endswith("IP") or (n.name or "").count(".") == 3]
    assert "Enter your HSM IP" in items
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    shots.take("typed")
    # The first connection asks to trust the device's certificate.
    run.window("Unknown Device Certificate")
    shots.take("trust-question")
    run.answer_dialog("Unknown Device Certificate", "Yes")
    values = wait_for("the information page", lambda: (lambda v: v if v["Serial Number"] else None)(info_values(run)))
    shots.take("information-page")
    assert values == {"HSM Address": device.addr, "Model": "(RQA)", "Mode": "Non Restricted Mode",
                      "Service Status": "Running", "Firmware": "6.10.0.0", "Serial Number": "SN-77001",
                      "Alias": "Lab HSM", "Warnings": "Pending Backup", "Hardware Profile": "STD"}
    header = labels(run)
    for cell in ("Service Running", "(RQA)", "NS SN-77001", "v.6.10.0.0", "Lab HSM", device.addr,
                 "Non Restricted Mode"):
        assert cell in header, (cell, header)
    assert read_setting(console.config, "SN-77001", "IP") == device.addr
    assert iplist(console.config) == [f"{device.addr} SN-77001 (RQA)"]
    # Connecting again leaves one entry.
    run.click(run.find("push button", "Main Screen"))
    open_device_management(run)
    run.window("Select HSM")
    shots.take("chooser-again")
    choose(run, f"{device.addr} SN-77001 (RQA)")
    wait_for("the information page", lambda: text_of(run.find("entry", "Serial Number")) == "SN-77001")
    assert iplist(console.config) == [f"{device.addr} SN-77001 (RQA)"]


def connect_typed(run, address):
    """Device Management with no stored HSM: the chooser, then the typed address."""
    open_device_management(run)
    choose(run, "Enter your HSM IP")
    type_address(run, address)


def wait_info(run, serial):
    wait_for("the information page", lambda: text_of(run.find("entry", "Serial Number")) == serial)


def set_identity(sim, serial, alias, model="RQA", firmware="6.10"):
    """The same device seen by the library (information document) and over MI."""
    sim.control({"cmd": "info", "op": "set_p11",
                 "values": {"serialNumber": serial, "alias": alias, "model": model, "firmwareVersion": firmware}})
    mi_set(sim, serial=serial, alias=alias, model=model, firmware=firmware)


def on_main_screen(run):
    return run.find_all("push button", "Device Management") and not run.find_all("push button", "Main Screen")


def test_stored_hsm_is_offered_first(console, shots, device, hsm_sim_pki):
    set_identity(device, "SN-88", "Vault")
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{device.addr}", PASSWORD)
    trust_device(console.config, hsm_sim_pki, f"[general]\niplist={device.addr} SN-88 (RQA);\n")
    run = start(console, env_for(hsm_sim_pki))
    # Cancel leaves the main screen as it was.
    open_device_management(run)
    dialog = run.window("Connect HSM")
    shots.take("connect-hsm")
    run.find("label", f"HSM {device.addr}", root=dialog)
    run.find("label", "NS SN-88  Alias Vault", root=dialog)
    run.answer_dialog("Connect HSM", "Cancel")
    wait_for("the main screen", lambda: on_main_screen(run))
    shots.take("cancelled")
    # "Choose another hsm" lists the remembered HSM.
    open_device_management(run)
    run.window("Connect HSM")
    run.answer_dialog("Connect HSM", "Choose another hsm")
    chooser = run.window("Select HSM")
    run.find(None, f"{device.addr} SN-88 (RQA)", root=chooser)
    shots.take("another")
    run.answer_dialog("Select HSM", "Cancel")
    wait_for("the main screen", lambda: on_main_screen(run))
    # OK connects to the stored HSM.
    open_device_management(run)
    run.window("Connect HSM")
    run.answer_dialog("Connect HSM", "OK")
    wait_info(run, "SN-88")
    shots.take("connected")
    assert text_of(run.find("entry", "HSM Address")) == device.addr
    assert read_setting(console.config, "SN-88", "IP") == device.addr


def test_unreachable_stored_hsm_shows_the_error_then_the_chooser(console, shots, hsm_sim_pki):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@127.0.2.251", PASSWORD)
    run = start(console, env_for(hsm_sim_pki))
    open_device_management(run)
    run.find("label", "Error Code: -20\nError Description: Connection refused.", root=run.window("Error"))
    shots.take("connect-error")
    run.answer_dialog("Error", "OK")
    run.window("Select HSM")
    shots.take("chooser")
    run.answer_dialog("Select HSM", "Cancel")
    wait_for("the main screen", lambda: on_main_screen(run))


def shown_windows(run):
    """Titles of the program's viewable top-level windows other than the main one."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                         capture_output=True, text=True).stdout.split()
    titles = []
    for wid in out:
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout:
            continue
        # The tip of the entry under the resting pointer is no box.
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
            continue
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        if name and not name.startswith("VELKORcon - "):
            titles.append(name)
    return sorted(titles)


def store_refusal(run, folder, shots, step):
    """The refused store's message box: its one text, then OK."""
    box = run.window("Credential store not read")
    text = ("The credential store could not be read.\nCredential store folder " + folder +
            " must be owned by the user with mode 0700 (has 0755); refusing to use it.")
    run.find("label", text, root=box)
    shots.take(step)
    titles = shown_windows(run)
    run.answer_dialog("Credential store not read", "OK")
    return titles


def test_a_refused_store_gives_the_same_dialogs_on_every_click(console, shots, hsm_sim_pki):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@127.0.2.252", PASSWORD)
    folder = os.path.join(console.config, "velkor")
    os.chmod(folder, 0o755)  # as "mkdir -p" leaves it under a usual umask
    run = console(env=env_for(hsm_sim_pki))
    # The start says it once, before the main window is there.
    assert store_refusal(run, folder, shots, "start") == ["Credential store not read"]
    run.frame()
    wait_for("the main screen", lambda: on_main_screen(run))
    shots.take("main-screen")
    assert shown_windows(run) == []
    seen = []
    for click in range(3):
        open_device_management(run)
        first = store_refusal(run, folder, shots, f"click-{click + 1}-store")
        run.window("Select HSM")
        # The accessibility tree can show the chooser before the X server
        # has it mapped: wait until the window list has it too.
        wait_for("the chooser mapped", lambda: "Select HSM" in shown_windows(run))
        shots.take(f"click-{click + 1}-chooser")
        seen.append((first, shown_windows(run)))
        run.answer_dialog("Select HSM", "Cancel")
        wait_for("the main screen", lambda: on_main_screen(run) and not shown_windows(run))
    assert seen == [(["Credential store not read"], ["Select HSM"])] * 3, seen


def test_self_test_failure_ends_the_console(console, shots, device, hsm_sim_pki):
    mi_set(device, selftest="80001645", model="RQA")
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    box = run.window("ERROR")
    run.find("label", "AUTOTESTS FAILURE: 80001645", root=box)
    shots.take("autotests-failure")
    run.answer_dialog("ERROR", "OK")
    assert run.wait_exit(20) == 0


def test_missing_profile_cannot_connect(console, shots, device, hsm_sim_pki):
    mi(device, op="fault", kind="short", **{"for": "MI_HW_PROFILE"})
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    box = run.window("ERROR")
    run.find("label", "Could not connect to HSM.", root=box)
    shots.take("no-profile")
    run.answer_dialog("ERROR", "OK")
    wait_for("the main screen", lambda: on_main_screen(run))
    assert read_setting(console.config, "general", "iplist") is None


def count_colour(shot, node, test):
    x, y, w, h = extents(node)
    return count_pixels(shot, x, y, w, h, test)


def focused(run):
    import pyatspi
    names = []
    for node in walk(run.app()):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                names.append((role_name(node), node.name))
        except Exception:
            continue
    return names


def test_header_states_console_entry_and_main_screen(console, shots, device, hsm_sim_pki, tmp_path):
    recorder = tmp_path / "launcher"
    launched = tmp_path / "launched"
    recorder.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{launched}'\n")
    recorder.chmod(0o700)
    mi_set(device, service_running=False, mode=7, serial="SN-5", firmware="4.0.1", model="RQA")
    trust_device(console.config, hsm_sim_pki, f"[general]\nlauncher={recorder}\n")
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_info(run, "SN-5")
    service = run.find("label", "Service Stopped")
    shot = shots.take("service-stopped")
    red = lambda rgb: rgb[0] > 150 and rgb[1] < 90 and rgb[2] < 90  # noqa: E731
    assert count_colour(shot, service, red) > 10
    # An unknown mode keeps the header's starting text; the page shows none.
    assert "Non Restricted Mode" in labels(run)
    assert text_of(run.find("entry", "Mode")) == ""
    # Firmware 4: the console entry; the stopped service refuses it.
    run.click(run.find("push button", "Launch HSM Console"))
    box = run.window("Error")
    run.find("label", "HSM service is not running, please start the service to open the console http.", root=box)
    shots.take("console-refused")
    run.answer_dialog("Error", "OK")
    assert not launched.exists()
    # A missing status reply counts as running (three reads on the way).
    mi_set(device, service_running=True)
    for _ in range(3):
        mi(device, op="fault", kind="short", **{"for": "MI_SVC_STATUS"})
    run.click(run.find("push button", "HSM Information"))
    service = run.find("label", "Service Running")
    shot = shots.take("status-missing")
    green = lambda rgb: rgb[1] > 90 and rgb[0] < 90 and rgb[2] < 90  # noqa: E731
    assert count_colour(shot, service, green) > 10
    run.click(run.find("push button", "Launch HSM Console"))
    wait_for("the launcher", lambda: launched.exists() and launched.read_text())
    assert launched.read_text() == f"https://{device.addr}\n"
    # Tab moves between the page's fields, never into the side menu.
    side = {"Main Screen", "Remote HSM Management", "Network Settings", "HSM Information", "Launch HSM Console",
            "Exit"}
    title = run.frame().name
    for _ in range(12):
        run.key(title, "Tab")
        assert not [n for r, n in focused(run) if r == "push button" and n in side], focused(run)
    # Main Screen drops the connection and shows the main screen again.
    connections = len({c["conn"] for c in mi(device, op="log")["commands"]})
    run.click(run.find("push button", "Main Screen"))
    wait_for("the main screen", lambda: on_main_screen(run))
    shots.take("main-screen")
    assert len({c["conn"] for c in mi(device, op="log")["commands"]}) == connections


def test_old_firmware_hides_the_console_entry(console, shots, device, hsm_sim_pki):
    mi_set(device, serial="SN-3", firmware="3.9.2", model="RQA")
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_info(run, "SN-3")
    shots.take("firmware-3")
    assert run.absent("push button", "Launch HSM Console")
    assert run.find("push button", "Remote HSM Management")


def mini_auths(sim):
    return [c for c in mi_commands(sim) if c.startswith("MI_MINI_AUTH")]


def type_secret(run, title, text):
    run.window(title)
    run.type_text(title, text)
    run.answer_dialog(title, "OK")


def test_portable_password_login_retried_after_access_denied(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-1", mode=0, init_password="init-pw-1")
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_info(run, "TS-1")
    entry = run.find("push button", "Tessel Management")
    shots.take("tessel")
    mi(device, op="clear")
    run.click(entry)
    dialog = run.window("Initialization Password")
    # The dialog shows its text one line a label.
    for line in (f"HSM IP: {device.addr}", "Serial Number: TS-1", "Please enter Initialization Password:"):
        run.find("label", line, root=dialog)
    shots.take("password")
    type_secret(run, "Initialization Password", "wrong-pw")
    box = run.window("Access Denied")
    shots.take("access-denied")
    run.answer_dialog("Access Denied", "Yes")
    type_secret(run, "Initialization Password", "init-pw-1")
    wait_for("the login", lambda: mi(device, op="get")["authenticated"])
    assert len(mini_auths(device)) == 2
    shots.take("logged-in")
    assert box is not None


def test_portable_restricted_mode_cancelled_second_shadow_sends_nothing(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-2", mode=1, shadows=["AA01", "BB02"])
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_info(run, "TS-2")
    mi(device, op="clear")
    run.click(run.find("push button", "Tessel Management"))
    first = run.window("Initialization shadow")
    run.find("label", re.compile(r".*Please enter first custodian shadow:$", re.S), root=first)
    type_secret(run, "Initialization shadow", "AA01")
    second = run.window("Initialization shadow")
    run.find("label", re.compile(r".*Please enter second custodian shadow:$", re.S), root=second)
    shots.take("second-shadow")
    run.answer_dialog("Initialization shadow", "Cancel")
    wait_for("the information page", lambda: run.absent(None, re.compile(".*custodian shadow.*")))
    shots.take("cancelled")
    assert mini_auths(device) == []
    assert not mi(device, op="get")["authenticated"]


def test_portable_unknown_mode_asks_nothing(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-3", mode=9)
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    wait_info(run, "TS-3")
    mi(device, op="clear")
    run.click(run.find("push button", "Tessel Management"))
    quiet(2)
    shots.take("no-dialog")
    assert run.absent(None, re.compile(".*Initialization.*"))
    assert mini_auths(device) == []
    # The information page stays on screen.
    assert text_of(run.find("entry", "Serial Number")) == "TS-3"


def test_portable_outdated_firmware_question_cancel_goes_on(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="TS-4", firmware="3.9.2")
    trust_device(console.config, hsm_sim_pki)
    run = start(console, env_for(hsm_sim_pki))
    connect_typed(run, device.addr)
    box = run.window("Update Firmware")
    run.find("label", "Warning!!!\n\nYour firmware version is outdated, do you want to update your firmware now?",
             root=box)
    shots.take("outdated")
    run.answer_dialog("Update Firmware", "Cancel")
    wait_info(run, "TS-4")
    shots.take("current")
    assert text_of(run.find("entry", "Firmware")) == "3.9.2"
    assert run.find("push button", "Tessel Management")


def test_certificates_need_provider_credentials(console, shots, hsm_sim_pki):
    run = start(console, env_for(hsm_sim_pki))
    run.click(run.find("push button", "Certificates in HSM"))
    box = run.window("CSP credentials aren't configured")
    run.find("label", "It is necessary to configure MS CAPI to perform this operation.", root=box)
    shots.take("no-credentials")
    run.answer_dialog("CSP credentials aren't configured", "OK")
    wait_for("the main screen", lambda: on_main_screen(run))


def test_certificates_with_an_unreachable_hsm_stay_on_the_main_screen(console, shots, hsm_sim_pki):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@127.0.2.252", PASSWORD)
    run = start(console, env_for(hsm_sim_pki))
    run.click(run.find("push button", "Certificates in HSM"))
    run.find("label", "Error Code: -20\nError Description: Connection refused.", root=run.window("Error"))
    shots.take("connect-error")
    run.answer_dialog("Error", "OK")
    wait_for("the main screen", lambda: on_main_screen(run))
    # The next try asks the HSM again; failing once more, it says the HSM
    # is not accessible.
    run.click(run.find("push button", "Certificates in HSM"))
    run.window("HSM is not accessible. Check connection or service status")
    shots.take("not-accessible")
    run.answer_dialog("HSM is not accessible. Check connection or service status", "OK")
    wait_for("the main screen", lambda: on_main_screen(run))


def test_certificates_after_a_timed_out_identity_read_ask_again(console, shots, device, hsm_sim_pki):
    """A slow HSM times the identity read out once: the next click reads it
    again and opens the page, rather than saying the HSM is not accessible."""
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{device.addr}", PASSWORD)
    run = start(console, env_for(hsm_sim_pki, HSM_RECV_TIMEOUT="1500"))
    device.control({"cmd": "script", "actions": [{"kind": "stall", "ms": 6000}]})
    run.click(run.find("push button", "Certificates in HSM"))
    run.window("Error", timeout=30)
    shots.take("timed-out")
    run.answer_dialog("Error", "OK")
    wait_for("the main screen", lambda: on_main_screen(run))
    run.click(run.find("push button", "Certificates in HSM"))
    run.find("push button", "Certificates", timeout=30)
    shots.take("certificates")


def test_certificates_and_local_headers(console, shots, device, hsm_sim_pki):
    set_identity(device, "SN-C", "Vault C")
    device.control({"cmd": "info", "op": "set_p11", "values": {"remoot": 1}})
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{device.addr}", PASSWORD)
    run = start(console, env_for(hsm_sim_pki))
    run.click(run.find("push button", "Certificates in HSM"))
    run.find("push button", "Certificates")
    wait_for("the certificates header", lambda: "Remote Yes" in labels(run))
    shots.take("certificates")
    header = labels(run)
    for cell in ("(RQA)", "NS SN-C", "v.6.10", "Vault C", "Remote Yes", device.addr, USER):
        assert cell in header, (cell, header)
    assert run.find("push button", "Launch HSM Console")
    run.click(run.find("push button", "Main Screen"))
    wait_for("the main screen", lambda: on_main_screen(run))
    run.click(run.find("push button", "Local environment"))
    run.find("push button", "PKCS#11")
    wait_for("the local header", lambda: "Remote Yes" in labels(run))
    shots.take("local")
    header = labels(run)
    for cell in ("(RQA)", "NS SN-C", "v.6.10", "Vault C", "Remote Yes", device.addr, USER):
        assert cell in header, (cell, header)
    # Never in the local environment.
    assert run.absent("push button", "Launch HSM Console")


def test_local_environment_with_load_balancing_contacts_no_hsm(console, shots, hsm_sim_pki, tmp_path):
    balance = tmp_path / "lb"
    balance.write_text("127.0.2.253 4433\n")
    write_credential(console.config, "velkor_hsmuser", f"{USER}@127.0.2.253", PASSWORD)
    run = start(console, env_for(hsm_sim_pki, HSM_LOAD_BALANCE_LIST=str(balance)))
    run.click(run.find("push button", "Local environment"))
    run.find("push button", "Engine")
    wait_for("the local header", lambda: "Load balancing enabled" in labels(run))
    shots.take("load-balancing")
    header = labels(run)
    assert USER in header and "127.0.2.253" not in header
    assert run.absent("label", re.compile("Error Code.*", re.S))
