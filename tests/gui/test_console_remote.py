# SPDX-License-Identifier: Apache-2.0
"""The remote management page and the network settings page walked against
the simulated device (--mi): the portable model's command list and its
commands, the other models' authentication page, the network form."""
import itertools
import random
import re
import os

import pyatspi
import pytest

from gui_driver import quiet, wait_for, xdotool
from hsm_sim.launcher import SimProcess
from time_bounds import bound

_addresses = itertools.cycle(f"127.0.3.{n}" for n in range(20, 250, 2))
INIT_PASSWORD = "init-pass-1"


@pytest.fixture
def device(hsm_sim_pki):
    """A simulated HSM serving the management interface; the next address
    up is kept free for a move of its network settings."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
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


def text_of(node):
    return node.queryText().getText(0, -1)


def labels(run):
    return [n.name for n in run.find_all("label", None, root=run.frame())]


def enabled(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SENSITIVE) or states.contains(pyatspi.STATE_ENABLED)


def button(run, name):
    return run.find("push button", name, root=run.frame())


def connect(run, address):
    """Main screen to the HSM information page of the typed address."""
    run.click(run.find("push button", "Device Management"))
    dialog = run.window("Select HSM")
    run.click(run.find(None, "Enter your HSM IP", root=dialog))
    run.answer_dialog("Select HSM", "OK")
    run.window("Enter IP Address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", address)
    run.answer_dialog("Enter IP Address", "OK")
    run.window("Unknown Device Certificate")
    run.answer_dialog("Unknown Device Certificate", "Yes")
    wait_for("the information page", lambda: text_of(run.find("entry", "HSM Address")) == address)


def type_password(run, password=INIT_PASSWORD):
    # It comes after the device's handshake, which a loaded machine may take long over.
    run.window("Initialization Password", timeout=60)
    run.type_text("Initialization Password", password)
    run.answer_dialog("Initialization Password", "OK")


def answer(run, title, reply, shots=None, step=None):
    run.window(title)
    if shots is not None:
        shots.take(step or title)
    run.answer_dialog(title, reply)


def dialog_text(run, title):
    window = run.window(title)
    return [n.name for n in run.find_all("label", None, root=window)]


def service_label(run):
    cells = labels(run)
    for cell in ("Service Running", "Service Stopped"):
        if cell in cells:
            return cell
    return None


def open_portable_commands(run, shots):
    run.click(run.find("push button", "Tessel Management"))
    type_password(run)
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()))
    shots.take("command-list")


def test_portable_model_commands(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQE", serial="SN-P0001", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
           restart_s=2.0)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    # The header gives the firmware in one form, whichever page wrote it last.
    header = labels(run)
    assert "v.6.10.0.0" in header and "6.10.0.0" not in header, header
    for name in ("Reboot", "Shutdown", "Unblock user master", "Update Firmware", "Live sync",
                 "Reset to factory mode", "Change operation mode"):
        assert button(run, name), name
    assert [n.name for n in run.find_all("radio button", None, root=run.frame())] == [
        "Non Restricted Mode", "Restricted Mode 1", "Restricted Mode 2"]
    assert enabled(button(run, "Update Firmware"))
    assert not enabled(button(run, "Reset to factory mode"))
    assert not enabled(button(run, "Change operation mode"))

    # While the service runs, a radio leaves "Change operation mode" disabled.
    run.click(run.find("radio button", "Restricted Mode 1"))
    assert not enabled(button(run, "Change operation mode"))
    # The beta channel's shortcut, twice (the focus is on the page).
    run.key(run.frame().name, "ctrl+F10")
    wait_for("the beta caption", lambda: run.find_all("push button", "Update Firmware (BETA)", root=run.frame()))
    shots.take("beta-channel")
    run.key(run.frame().name, "ctrl+F10")
    wait_for("the release caption", lambda: run.find_all("push button", "Update Firmware", root=run.frame()))
    run.click(run.find("radio button", "Non Restricted Mode"))

    # Stopping the service asks first.
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes", shots, "stop-question")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped")
    shots.take("service-stopped")
    assert button(run, "Start Service")
    assert enabled(button(run, "Reset to factory mode"))
    assert not enabled(button(run, "Unblock user master"))
    assert not enabled(button(run, "Live sync"))
    assert not enabled(button(run, "Update Firmware"))
    assert "MI_SVC_STOP" in mi_commands(device)
    assert mi(device)["state"]["service_running"] is False

    # Reset with the service stopped: the danger question, the password, the wait, the password again.
    # The device stays away until the wait has been seen (the wait's window
    # lasts as long as the device is away, and a slow machine looks late).
    mi(device, op="clear")
    mi_set(device, restart_s=None)
    run.click(button(run, "Reset to factory mode"))
    answer(run, "Reset HSM Database", "OK", shots, "reset-question")
    type_password(run)
    run.window("Reseting HSM database")
    shots.take("reset-wait")
    # A reset device asks for its first boot; this one has been set up again
    # while it was away.
    assert "MI_RESET_HSM" in mi_commands(device)
    mi_set(device, first_boot=False)
    mi(device, op="power_on")
    type_password(run)
    wait_for("the command list again", lambda: run.find_all("push button", "Start Service", root=run.frame()))
    shots.take("after-reset")
    sent = mi_commands(device)
    assert "MI_RESET_HSM" in sent, sent
    assert sent.count("MI_MINI_AUTH ********") == 2, sent

    # Mode change: the radio of another mode enables the button.
    assert not enabled(button(run, "Change operation mode"))
    run.click(run.find("radio button", "Restricted Mode 1"))
    wait_for("the enabled change button", lambda: enabled(button(run, "Change operation mode")))
    run.click(run.find("radio button", "Non Restricted Mode"))
    wait_for("the disabled change button", lambda: not enabled(button(run, "Change operation mode")))
    run.click(run.find("radio button", "Restricted Mode 1"))
    mi_set(device, shadows=["shadow-a", "shadow-b"])
    mi(device, op="clear")
    run.click(button(run, "Change operation mode"))
    answer(run, "Change Mode", "OK", shots, "mode-question")
    type_password(run)
    run.window("Changing to Restricted Mode 1")
    shots.take("mode-wait")
    mi(device, op="power_on")
    for shadow in ("shadow-a", "shadow-b"):
        run.window("Initialization shadow")
        run.type_text("Initialization shadow", shadow)
        run.answer_dialog("Initialization shadow", "OK")
    wait_for("the new mode", lambda: "Restricted Mode 1" in labels(run))
    shots.take("after-mode-change")
    assert "MI_SET_MODE 1" in mi_commands(device)
    assert not enabled(button(run, "Update Firmware"))

    # Shutdown answered with status 4: the header is cleared, the page stays.
    mi_set(device, halt_status="8000138A")  # the status the client reads as 4
    run.click(button(run, "Shutdown"))
    answer(run, "Power off", "OK", shots, "power-off-question")
    for shadow in ("shadow-a", "shadow-b"):
        run.window("Initialization shadow")
        run.type_text("Initialization shadow", shadow)
        run.answer_dialog("Initialization shadow", "OK")
    shots.take("halt-sent")
    wait_for("the cleared header", lambda: device.addr not in labels(run))
    shots.take("halt-status-4")
    assert button(run, "Shutdown")
    # Status 0: back to the main screen.
    mi_set(device, halt_status="00000000")
    run.click(button(run, "Shutdown"))
    answer(run, "Power off", "OK")
    for shadow in ("shadow-a", "shadow-b"):
        run.window("Initialization shadow")
        run.type_text("Initialization shadow", shadow)
        run.answer_dialog("Initialization shadow", "OK")
    run.find("push button", "Device Management")
    shots.take("main-screen-after-halt")
    assert mi(device)["halted"] is True


def field(run, name):
    return run.find(None, name, root=run.frame())


def field_text(run, name):
    return text_of(run.find("entry", name, root=run.frame()))


def set_field(run, name, value):
    node = run.find("entry", name, root=run.frame())
    run.click(node)
    frame = run.frame().name
    run.key(frame, "ctrl+a")
    run.key(frame, "BackSpace")
    if value:
        run.type_text(frame, value)
    # type_text passes on at its bound whatever the field kept.
    assert field_text(run, name) == value, (name, field_text(run, name), value)


def test_network_page_reads_only_on_other_models(console, shots, device, hsm_sim_pki):
    mi_set(device, model="RQA", nic1="127.0.3.77 255.255.0.0 0.0.0.0 00:11:22:33:44:55 1",
           nic2="10.20.30.40 255.0.0.0 10.0.0.1", dns="10.0.0.53 0.0.0.0")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "LAN 1") == "127.0.3.77")
    shots.take("read-only-network")
    values = {name: field_text(run, name) for name in ("LAN 1", "LAN 2", "Network Mask", "Gateway", "DNS",
                                                      "Secondary DNS")}
    assert values == {"LAN 1": "127.0.3.77", "LAN 2": "10.20.30.40", "Network Mask": "255.255.0.0",
                      "Gateway": "", "DNS": "10.0.0.53", "Secondary DNS": ""}
    for name in values:
        node = run.find("entry", name, root=run.frame())
        assert not node.getState().contains(pyatspi.STATE_EDITABLE), name
    assert run.absent("radio button", "Static")
    assert run.absent("radio button", "DHCP")
    assert run.absent("push button", "Apply")


def test_portable_network_settings_apply(console, shots, device, hsm_sim_pki):
    new_address = device.addr.rsplit(".", 1)[0] + "." + str(int(device.addr.rsplit(".", 1)[1]) + 1)
    mi_set(device, model="RQE", serial="SN-P0002", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
           nic1=f"{device.addr} 255.255.255.0 0.0.0.0 a b c d e f 0", dns="10.0.0.53 10.0.0.54", restart_s=1.0)
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == device.addr)
    shots.take("portable-network")
    assert run.find("radio button", "Static").getState().contains(pyatspi.STATE_CHECKED)
    assert field_text(run, "Gateway") == ""
    assert run.absent("entry", "LAN 2")

    # The service runs: refused.
    run.click(button(run, "Apply"))
    run.window("Network Settings")
    assert run.find("label", "Network settings can't be applied with service running. Please stop it first.")
    answer(run, "Network Settings", "OK", shots, "apply-refused")
    assert not any(c.startswith(("MI_SET_NIC", "MI_SET_DNS")) for c in mi_commands(device))

    # Stop the service on the management page, come back.
    run.click(run.find("push button", "Tessel Management"))
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped")
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == device.addr)

    # Generated addresses with a character no address holds (seed printed):
    # each field keeps what was typed, and Apply names the field and the
    # character; nothing is sent.
    seed = int(os.environ.get("VQ_FIELD_NAMES_SEED", "131"))
    print(f"VQ_FIELD_NAMES_SEED={seed}")
    rng = random.Random(seed)
    named = {"IP Address": "IP address", "Network Mask": "Network Mask address", "Gateway": "Gateway address",
             "DNS": "DNS address", "Secondary DNS": "DNS address"}
    mi(device, op="clear")
    for field in rng.sample(sorted(named), 3):
        kept = field_text(run, field)
        char = rng.choice("a-: ,x")
        typed = ".".join(str(rng.randrange(256)) for _ in range(4))
        at = rng.randrange(1, len(typed))
        typed = typed[:at] + char + typed[at:]
        set_field(run, field, typed)
        assert field_text(run, field) == typed, (seed, field)
        run.click(button(run, "Apply"))
        box = run.window("Wrong format")
        words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
        shown = "a blank" if char == " " else f'"{char}"'
        assert words.startswith(f'{named[field]}: "{typed}" holds {shown}, which an IPv4 address cannot hold.'), \
            (seed, words)
        run.answer_dialog("Wrong format", "OK")
        set_field(run, field, kept)
    assert not any(c.startswith(("MI_SET_NIC", "MI_SET_DNS")) for c in mi_commands(device))

    # A static apply to a new address: the wait, the device followed, the password again.
    mi(device, op="clear")
    set_field(run, "IP Address", new_address)
    set_field(run, "DNS", "9.9.9.9")
    shots.take("new-address-typed")
    run.click(button(run, "Apply"))
    answer(run, "Apply Network Settings", "OK", shots, "apply-question")
    type_password(run)
    run.window("Network Settings")
    shots.take("applied")
    assert run.find("label", "All network settings were applied successfully")
    run.answer_dialog("Network Settings", "OK")
    sent = mi_commands(device)
    assert "MI_SET_DNS 9.9.9.9 10.0.0.54" in sent, sent
    assert f"MI_SET_NIC 1 {new_address} 255.255.255.0 0.0.0.0 " in sent, sent
    assert mi(device)["addr"] == new_address
    wait_for("the new address in the form", lambda: field_text(run, "IP Address") == new_address)
    assert field_text(run, "DNS") == "9.9.9.9"

    # A refused name-server command stops the change before the address is
    # sent: the words say what the device holds, and the page goes on.
    mi_set(device, dns_status="80001391")  # refused, not for want of the login
    mi(device, op="clear")
    run.click(button(run, "Apply"))
    answer(run, "Apply Network Settings", "OK")
    run.window("Network Settings")
    shots.take("dns-refused")
    assert run.find("label", f"The HSM {new_address} did not take the new DNS servers: nothing was changed, it keeps "
                    "its address and its DNS servers.")
    run.answer_dialog("Network Settings", "OK")
    sent = mi_commands(device)
    assert sent == ["MI_SET_DNS 9.9.9.9 10.0.0.54"], sent
    assert mi(device)["addr"] == new_address
    run.click(run.find("push button", "Tessel Management"))
    run.click(button(run, "Start Service"))
    wait_for("the running service", lambda: service_label(run) == "Service Running")
    assert "MI_SVC_START" in mi_commands(device)


def test_text_typed_while_the_keep_alive_waits_is_kept_whole(console, shots, device, hsm_sim_pki):
    """The device's keep-alive (a timer's MI_HELLO, every minute) runs while
    a person types into the network form: no key is taken away, and the
    field ends with the whole text in its order. Before, the keep-alive's
    wait dropped the keys typed meanwhile ("7.0.3.25" for "127.0.3.25")."""
    typed = "127.0.3.25"
    mi_set(device, model="RQE", serial="SN-P0003", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
           nic1=f"{device.addr} 255.255.255.0 0.0.0.0 a b c d e f 0", dns="10.0.0.53 10.0.0.54")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)
    run.click(run.find("push button", "Network Settings"))
    wait_for("the network form", lambda: field_text(run, "IP Address") == device.addr)
    set_field(run, "IP Address", "")
    # The next MI_HELLO is the keep-alive's: nothing else on this page sends one.
    mi(device, op="clear")
    mi(device, op="fault", kind="hold", name="keep-alive", **{"for": "MI_HELLO"})
    # Its timer started at the connection, within a minute of now.
    assert mi(device, op="held", name="keep-alive", timeout_ms=int(bound(60) * 1000))["held"]
    # Typed at once, as a person typing on: the driver's own typing first waits for the field to take it.
    xdotool("type", "--delay", "30", "--", typed)
    shots.take("typed-while-held")
    mi(device, op="release", name="keep-alive")
    wait_for("the typed address", lambda: field_text(run, "IP Address") == typed)
    # Nothing more comes later (a key handed over twice).
    quiet(1)
    assert field_text(run, "IP Address") == typed
    assert mi_commands(device)[0] == "MI_HELLO", mi_commands(device)
    shots.take("kept-whole")


# ---- custodians with shares on stand-in smart cards -------------------------

PIN = "11223344"
OEM_KEY = "7A1C93E4B25F086D3E9A41C7D08B652F"  # the library's default transport key
_CARD_WRITER = r'''
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
class Shadow(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("nVersion", ctypes.c_int32), ("pbShadow", ctypes.c_ubyte * 59)]
position = int(sys.argv[2])
shadow = Shadow()
shadow.nVersion = 2
shadow.pbShadow[0], shadow.pbShadow[1], shadow.pbShadow[2] = position, 2, 3
for i in range(56):
    shadow.pbShadow[3 + i] = (0x11 * position + i) & 0xFF
rv = lib.DSCWriteShadow(ctypes.byref(shadow), sys.argv[3].encode(), 1, 0)
sys.exit(rv)
'''


def card_env(build_dir, state):
    return {"LD_LIBRARY_PATH": os.path.join(build_dir, "tests", "fake_libusb", "fake"), "FAKE_USB_STATE": state}


def insert_card(state, card):
    with open(state) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("insert ")]
    with open(state, "w") as f:
        f.write("\n".join(lines + [f"insert 0 {card}"]) + "\n")


def write_cards(build_dir, state):
    """Two cards holding the shares of custodians 1 and 2; the first inserted."""
    import subprocess
    import sys
    with open(state, "w") as f:
        f.write(f"device 058F 9540 1 1\nnewcard {PIN} {OEM_KEY}\nnewcard {PIN} {OEM_KEY}\ninsert 0 0\n")
    library = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    env = dict(os.environ, **card_env(build_dir, state))
    for card in (0, 1):
        insert_card(state, card)
        subprocess.run([sys.executable, "-c", _CARD_WRITER, library, str(card + 1), PIN], env=env, check=True,
                       timeout=60)
    insert_card(state, 0)


def custodian(run, shots=None, step=None):
    run.click(button(run, "Start remote authentication"))
    answer(run, "Insert smart card", "Yes")
    run.window("Smart Card PIN")
    run.type_text("Smart Card PIN", PIN)
    run.answer_dialog("Smart Card PIN", "OK")


def test_custodians_then_commands(console, shots, device, hsm_sim_pki, build_dir, tmp_path):
    state = str(tmp_path / "cards")
    write_cards(build_dir, state)
    mi_set(device, model="RQA", serial="SN-C0001", firmware="6.10.0.0", mode=0, restart_s=1.0,
           custodian_time_s=300, repl_nodes=["10.1.1.1", "10.1.1.2"],
           lsync={"progress": [10, 55, 100], "error": None, "interval_ms": 50})
    run = console(env=env_for(hsm_sim_pki, **card_env(build_dir, state)))
    connect(run, device.addr)
    run.click(run.find("push button", "Remote HSM Management"))
    run.find("push button", "Start remote authentication")
    warning = [n for n in labels(run) if "!!! Warning !!!" in n]
    assert warning and "Only the last custodian will have the full control of the HSM." in warning[0]
    shots.take("authentication-page")

    custodian(run)
    answer(run, "Next Custodian", "OK", shots, "next-custodian")
    # The status bar is not in the accessibility tree: its countdown is read from the screenshot.
    quiet(2.5)
    shots.take("countdown")
    assert not enabled(run.find("push button", "Network Settings"))
    assert not enabled(run.find("push button", "HSM Information"))
    insert_card(state, 1)
    custodian(run)
    answer(run, "Authenticated", "OK")
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()))
    shots.take("authenticated")
    assert enabled(run.find("push button", "Network Settings"))
    assert enabled(run.find("push button", "HSM Information"))
    assert not any(b.name == "Update Firmware" for b in run.find_all("push button", None, root=run.frame()))
    assert mi(device)["authenticated"]

    # Unblock refused by the device.
    mi_set(device, unblock_status="80001391")  # refused, not for want of the login
    run.click(button(run, "Unblock user master"))
    run.window("Error")
    assert run.find("label", "Could not unblock user Master.")
    answer(run, "Error", "OK", shots, "unblock-refused")

    # Live sync from a typed address: prefilled with the device's own, the warning, the progress.
    run.click(button(run, "Live sync"))
    chooser = run.window("Choose HSM")
    names = [n.name for n in run.find_all(None, None, root=chooser) if n.name]
    assert "10.1.1.1" in names and "10.1.1.2" in names and "Enter HSM IP Address" in names
    run.click(run.find(None, "Enter HSM IP Address", root=chooser))
    shots.take("choose-hsm")
    run.answer_dialog("Choose HSM", "OK")
    run.window("Enter IP Address")
    shots.take("enter-address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", "10.9.9.9")
    run.answer_dialog("Enter IP Address", "OK")
    run.window("Live sync warning")
    assert run.find("label", re.compile(r".*All data from this HSM will be replaced with the data from the HSM IP: 10\.9\.9\.9 .*", re.S))
    answer(run, "Live sync warning", "OK")
    run.window("Online syncing")
    run.find("label", "Syncronization completed.")
    shots.take("sync-completed")
    run.answer_dialog("Online syncing", "Close")
    assert "MI_REPL_LSYNC 10.9.9.9" in mi_commands(device)

    # A synchronisation error after 55 %: the device's error token is shown, the progress window closes.
    mi_set(device, lsync={"progress": [10, 55], "error": "00000017", "interval_ms": 50})
    run.click(button(run, "Live sync"))
    chooser = run.window("Choose HSM")
    run.click(run.find(None, "10.1.1.2", root=chooser))
    run.answer_dialog("Choose HSM", "OK")
    answer(run, "Live sync warning", "OK")
    run.window("Error")
    assert run.find("label", re.compile(r"Error Code: 00000017\nError Description: .*", re.S))
    answer(run, "Error", "OK", shots, "sync-error")
    wait_for("the progress window closed", lambda: run.absent("dialog", "Online syncing"))
    assert "MI_REPL_LSYNC 10.1.1.2" in mi_commands(device)

    # Stop the service: the header turns red, reset enabled, unblock and live sync disabled.
    run.click(button(run, "Stop Service"))
    answer(run, "Stop Service", "Yes")
    wait_for("the stopped service", lambda: service_label(run) == "Service Stopped")
    shots.take("service-stopped")
    assert enabled(button(run, "Reset to factory mode"))
    assert not enabled(button(run, "Unblock user master"))
    assert not enabled(button(run, "Live sync"))
    assert mi(device)["hsm_listening"] is False  # the library's sessions are refused

    # Reset: the danger question, the wait, then the information page and a new authentication page.
    # The device stays away until the wait has been seen: the wait's window
    # lasts as long as the device is away, and a slow machine looks late.
    mi(device, op="clear")
    mi_set(device, restart_s=None)
    run.click(button(run, "Reset to factory mode"))
    answer(run, "Reset HSM Database", "OK")
    run.window("Reseting HSM database")
    shots.take("reset-wait")
    mi_set(device, first_boot=False)
    mi(device, op="power_on")
    wait_for("the information page", lambda: run.find_all("entry", "HSM Address", root=run.frame()))
    shots.take("after-reset")
    assert "MI_RESET_HSM" in mi_commands(device)
    run.click(run.find("push button", "Remote HSM Management"))
    run.find("push button", "Start remote authentication")


@pytest.fixture
def downloads(tmp_path, hsm_sim_pki):
    """The fake download service, trusted through the run's test CA."""
    from update_service import DownloadService
    service = DownloadService(str(tmp_path / "downloads"), os.path.dirname(hsm_sim_pki["ca_cert"]))
    yield service
    service.stop()


def put_firmware_version(downloads, version):
    downloads.put("bin/firmware/tessel/ver", '{"version": "%s"}' % version)


def test_portable_firmware_and_abandoned_wait(console, shots, device, hsm_sim_pki, downloads):
    from gui_driver import write_settings
    mi_set(device, model="RQE", serial="SN-P0003", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD)
    write_settings(console.config, f"[general]\naskforupdates=no\ndownloadhost={downloads.host}\n"
                                   f"http_ca_file={downloads.ca_cert}\n")
    run = console(env=env_for(hsm_sim_pki))
    connect(run, device.addr)
    open_portable_commands(run, shots)

    put_firmware_version(downloads, "velkor-fw-t_6.10.0.0")  # the same version, no build number
    run.click(button(run, "Update Firmware"))
    run.window("Up to date")
    assert run.find("label", "Your firmware version is already up to date.")
    answer(run, "Up to date", "OK", shots, "up-to-date")
    assert run.absent("dialog", "Firmware update")

    put_firmware_version(downloads, "velkor-fw-t_7.0.0.0-1")
    run.click(button(run, "Update Firmware"))
    run.window("Firmware update")
    shots.take("firmware-dialog")
    run.answer_dialog("Firmware update", "Cancel")
    answer(run, "Close?", "Yes")

    # Ctrl+F4 during the wait for a reboot: back to the main screen.
    mi_set(device, restart_s=60.0)
    run.click(button(run, "Reboot"))
    answer(run, "Reboot HSM", "Yes")
    run.window("Rebooting...")
    shots.take("reboot-wait")
    run.key("Rebooting...", "ctrl+F4")
    run.find("push button", "Device Management")
    shots.take("main-screen-after-abort")
    assert "MI_REBOOT" in mi_commands(device)
