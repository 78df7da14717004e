# SPDX-License-Identifier: Apache-2.0
"""The local environment walked as a person does: the HSM connection page
(with its load-balance list, discovery and connection test), the Session,
Log, PKCS#11 and Engine pages; after every Apply the environment file, the
console's own environment (what its pages read back when shown again) and
the credential store are checked."""
import itertools
import os
import re
import subprocess
import sys

import pyatspi
import pytest

from gui_driver import boxes as open_boxes
from gui_driver import quiet, read_setting, registry_let_go, wait_for, write_credential, write_settings  # noqa: F401
from hsm_sim.launcher import SimProcess
from hsm_sim.slp import hsm_url

_addresses = itertools.cycle(f"127.0.3.{n}" for n in range(20, 250, 2))
USER = "operator"
PASSWORD = "op-pass-1"
PAGES = ("HSM", "Session", "Log", "MS CAPI", "PKCS#11", "Engine")


# ---- what the console stored ----

def env_file(config):
    """The user's persistent environment as the console wrote it."""
    path = os.path.join(config, "environment.d", "60-velkor.conf")
    values = {}
    if not os.path.exists(path):
        return values
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or "=" not in line:
                continue
            name, text = line.split("=", 1)
            out, i = [], 0
            while i < len(text):
                if text[i] == "\\" and i + 1 < len(text):
                    out.append(text[i + 1])
                    i += 2
                elif text.startswith("$$", i):
                    out.append("$")
                    i += 2
                else:
                    out.append(text[i])
                    i += 1
            values[name] = "".join(out)
    return values


def credentials(config):
    """target -> (user, secret) of the console's credential store."""
    path = os.path.join(config, "velkor", "credentials")
    found = {}
    if not os.path.exists(path):
        return found
    with open(path) as f:
        lines = [line.rstrip("\n").split(" ") for line in f if line.strip()][1:-1]
    for fields in lines:
        target, user, secret = (bytes.fromhex(v).decode(errors="replace") for v in fields[:3])
        found[target] = (user, secret)
    return found


# ---- driving the pages ----

def text_of(node):
    return node.queryText().getText(0, -1)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def title_of(run):
    return run.frame().name


def open_local(run):
    try:
        button = run.find("push button", "Local environment")
    except AssertionError:
        if run.proc.poll() is not None:
            raise AssertionError(f"velkorcon ended ({run.proc.returncode}): {run.proc.stdout.read().decode()}")
        raise
    run.click(button)
    run.find("check box", "Load Balance")


# A control only the page shows: a page is on screen, its values read from
# the files, once its own control shows and every other page's is gone.
PAGE_SIGNS = {
    "HSM": ("check box", "Load Balance"),
    "Session": ("check box", "Cache Session"),
    "Log": ("check box", "Send logs to standard output"),
    "PKCS#11": ("check box", "Special PIN"),
    "Engine": ("check box", "Encrypted Connection"),
    "MS CAPI": ("check box", "Thread Safe"),
}
# The PKCS#11 page has its own "Encrypted Connection" too.
ALSO_SHOWN = {"PKCS#11": {"Encrypted Connection"}}


def show(run, page):
    run.click(run.find("push button", page))
    role, name = PAGE_SIGNS[page]
    others = [sign for other, sign in PAGE_SIGNS.items()
              if other != page and sign[1] not in ALSO_SHOWN.get(page, set())]
    wait_for(f"the {page} page", lambda: run.find_all(role, name) and not any(run.find_all(*s) for s in others))


def field(run, name, showing=True):
    for role in ("entry", "text", "password text"):
        nodes = run.find_all(role, name, showing=showing)
        if nodes:
            return nodes[0]
    return run.find("entry", name)


def type_into(run, name, text):
    node = field(run, name)
    run.click(node)
    run.key(title_of(run), "ctrl+a", "BackSpace")
    if text:
        run.type_text(title_of(run), text)
    quiet(0.3)
    return node


def add_list_row(run, address):
    """A server typed into a new row of the load-balance list and the edit
    ended with Return, as a person does in the window they work in.

    "+" opens the new row's cell for typing with the keyboard focus in it.
    A desktop's window manager gives a window the focus at the latest with
    the click; without one the driver gives it only when keys are sent,
    and a window that held the focus by the pointer alone then loses it
    and gets it back: the toolkit ends a cell's edit when its window loses
    the focus, from its idle time. A program slowed by the load had by then
    taken the first characters into the cell, and those after it began a
    new edit of the cell, which replaced them ("127.0" then ".0.10"). So the
    window gets the focus before the click, as under a window manager, and
    the typing's own wait sees the cell hold the address."""
    title = title_of(run)
    run.focus_window(title)
    run.click(run.find("push button", "+"))
    run.type_text(title, address)
    run.key(title, "Return")
    # Return ends the edit: the cell's text control goes and the grid,
    # which is no text, has the focus.
    wait_for("the new row's edit to end", lambda: run.focused_field() is None)


def apply_button(run):
    return run.find("push button", "Apply")


def press_apply(run, expect="Success"):
    run.click(apply_button(run))
    if expect:
        run.window(expect)
        run.answer_dialog(expect, "OK")
        wait_for(f"the {expect!r} box gone", lambda: expect not in open_boxes(run))


def env_for(pki, **extra):
    env = {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    env.update(extra)
    return env


@pytest.fixture(autouse=True)
def settle_after_console():
    """Set up before the console fixture, so it ends after the console was
    killed: the accessibility registry lets go of the killed program before
    the next test looks for its own."""
    yield
    registry_let_go()


@pytest.fixture
def hsms(hsm_sim_pki):
    """Two simulated HSMs on port 4433, each on its own address, with the test's user."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki) as first, \
            SimProcess(next(_addresses), 4433, hsm_sim_pki) as second:
        for sim, serial in ((first, "SN-66001"), (second, "SN-66002")):
            sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
            sim.control({"cmd": "info", "op": "set_p11", "values": {
                "model": "RQB", "serialNumber": serial, "firmwareVersion": "6.12", "alias": "Lab " + serial,
                "remoot": 1}})
        yield first, second


def session_values(run):
    return {n: text_of(field(run, n)) for n in ("Connection retries", "Connection timeout (ms)",
                                                  "Send Timeout (ms)", "Receive Timeout (ms)")}


def test_session_page_with_no_variables(console, shots, hsm_sim_pki):
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    show(run, "Session")
    shots.take("session-defaults")
    assert session_values(run) == {"Connection retries": "0", "Connection timeout (ms)": "",
                                   "Send Timeout (ms)": "", "Receive Timeout (ms)": ""}
    assert checked(run.find("check box", "Cache Session"))
    assert not enabled(apply_button(run))


def test_session_page_edges(console, shots, hsm_sim_pki):
    run = console(env=env_for(hsm_sim_pki, MIRVAX_SEND_TIMEOUT="3000", HSM_DISABLE_SESSION_CACHE="2"))
    open_local(run)
    show(run, "Session")
    shots.take("session-legacy")
    values = session_values(run)
    assert values["Send Timeout (ms)"] == "3000"
    assert values["Connection retries"] == "0"
    assert not checked(run.find("check box", "Cache Session"))
    assert not enabled(apply_button(run))
    # What is typed stays as typed, letters and signs included; Apply
    # refuses it (the table below).
    type_into(run, "Connection retries", "a-5b")
    assert text_of(field(run, "Connection retries")) == "a-5b"
    assert enabled(apply_button(run))
    # The most recent change decides: the send field back at its stored value.
    type_into(run, "Send Timeout (ms)", "30001")
    assert enabled(apply_button(run))
    type_into(run, "Send Timeout (ms)", "3000")
    assert not enabled(apply_button(run))
    shots.take("session-recent-change")
    type_into(run, "Connection retries", "4")
    press_apply(run)
    shots.take("session-applied")
    env = env_file(console.config)
    assert env["HSM_SEND_TIMEOUT"] == "3000"
    assert "MIRVAX_SEND_TIMEOUT" not in env
    assert env["HSM_DISABLE_SESSION_CACHE"] == "1"
    assert env["HSM_MAX_CONNECT_RETRIES"] == "4"
    # Time-outs left empty stay unset (the library's default): an empty
    # value would be no number to it.
    assert "HSM_RECV_TIMEOUT" not in env and "HSM_CONNECT_TIMEOUT" not in env
    assert not enabled(apply_button(run))
    # An unapplied connect time-out survives a page change; the others show
    # their stored values again (read from the console's own environment).
    type_into(run, "Connection timeout (ms)", "700")
    type_into(run, "Receive Timeout (ms)", "900")
    show(run, "Log")
    show(run, "Session")
    shots.take("session-shown-again")
    values = session_values(run)
    assert values == {"Connection retries": "4", "Connection timeout (ms)": "700", "Send Timeout (ms)": "3000",
                      "Receive Timeout (ms)": ""}, values
    assert not checked(run.find("check box", "Cache Session"))


RETRIES = "Connection retries: enter a whole number from 0 to 16."
CONNECT = "Connection timeout (ms): enter a whole number from 0 to 2147483647."
SEND = "Send Timeout (ms): enter a whole number from 0 to 2147483647."
RECEIVE = "Receive Timeout (ms): enter a whole number from 0 to 2147483647."


@pytest.mark.parametrize("name, variable, text, shown", [
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "17", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "-1", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "+1", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "0x10", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "1e3", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "1abc", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "7 ", RETRIES),
    ("Connection retries", "HSM_MAX_CONNECT_RETRIES", "", RETRIES),
    ("Connection timeout (ms)", "HSM_CONNECT_TIMEOUT", "2147483648", CONNECT),
    ("Send Timeout (ms)", "HSM_SEND_TIMEOUT", "4294967297", SEND),
    ("Receive Timeout (ms)", "HSM_RECV_TIMEOUT", "18446744073709551616", RECEIVE),
    ("Receive Timeout (ms)", "HSM_RECV_TIMEOUT", "9" * 300, RECEIVE),
], ids=lambda value: repr(value[:24]))
def test_typed_text_stays_whole_and_apply_refuses_it_with_the_fields_range(console, hsm_sim_pki, name, variable,
                                                                          text, shown):
    """No keystroke is dropped (17 never becomes 1): the text stays as typed
    when the focus leaves, and Apply names the field and its range, writing
    nothing."""
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    show(run, "Session")
    type_into(run, name, text)
    other = "Send Timeout (ms)" if name != "Send Timeout (ms)" else "Receive Timeout (ms)"
    run.click(field(run, other))
    quiet(0.3)
    assert text_of(field(run, name)) == text
    run.click(apply_button(run))
    assert shown in [n.name for n in run.find_all("label", None, root=run.window("Error"))]
    run.answer_dialog("Error", "OK")
    assert text_of(field(run, name)) == text
    env = env_file(console.config)
    assert variable not in env and "HSM_DISABLE_SESSION_CACHE" not in env, env


@pytest.mark.parametrize("variable, value, shown", [
    ("HSM_MAX_CONNECT_RETRIES", "99", "Connection retries: enter a whole number from 0 to 16."),
    ("HSM_CONNECT_TIMEOUT", "4294967295", "Connection timeout (ms): enter a whole number from 0 to 2147483647."),
    ("HSM_RECV_TIMEOUT", "2147483648", "Receive Timeout (ms): enter a whole number from 0 to 2147483647."),
])
def test_a_stored_number_past_the_librarys_range_is_not_applied(console, hsm_sim_pki, variable, value, shown):
    """A value the library would replace by its default is never written back
    as "applied": the page names the field and its range."""
    run = console(env=env_for(hsm_sim_pki, **{variable: value}))
    open_local(run)
    show(run, "Session")
    type_into(run, "Send Timeout (ms)", "5000")
    run.click(apply_button(run))
    assert shown in [n.name for n in run.find_all("label", None, root=run.window("Error"))]
    run.answer_dialog("Error", "OK")
    env = env_file(console.config)
    assert "HSM_SEND_TIMEOUT" not in env and variable not in env


def radio(run, name):
    return run.find("radio button", name)


def selected_level(run):
    return [n for n in ("Disabled", "Just errors", "Complete") if checked(radio(run, n))]


def test_log_page_edges(console, shots, hsm_sim_pki, tmp_path):
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    show(run, "Log")
    shots.take("log-nothing-set")
    assert selected_level(run) == ["Disabled"]
    box = run.find("check box", "Send logs to standard output")
    assert not enabled(box)
    assert not enabled(field(run, "Log Folder"))
    assert not enabled(apply_button(run))
    # Re-selecting the stored level disables Apply again.
    run.click(radio(run, "Complete"))
    assert enabled(apply_button(run)) and enabled(box)
    run.click(radio(run, "Disabled"))
    assert not enabled(apply_button(run))
    # Standard output at the complete level.
    run.click(radio(run, "Complete"))
    run.click(run.find("check box", "Send logs to standard output"))
    assert not enabled(field(run, "Log Folder"))
    shots.take("log-stdout-ticked")
    press_apply(run)
    env = env_file(console.config)
    assert env["HSM_LOG_DIR"] == "stdout" and env["HSM_LOG_LEVEL"] == "3"
    show(run, "Session")
    show(run, "Log")
    shots.take("log-stdout-shown-again")
    assert checked(run.find("check box", "Send logs to standard output"))
    assert selected_level(run) == ["Complete"]
    assert not enabled(field(run, "Log Folder"))
    # A folder: the box cleared, the folder typed into the picker.
    logs = tmp_path / "logs"
    logs.mkdir()
    run.click(run.find("check box", "Send logs to standard output"))
    assert enabled(field(run, "Log Folder"))
    type_into(run, "Log Folder", str(logs))
    run.click(radio(run, "Just errors"))
    shots.take("log-folder-typed")
    press_apply(run)
    env = env_file(console.config)
    assert env["HSM_LOG_DIR"] == str(logs) and env["HSM_LOG_LEVEL"] == "0"
    show(run, "Session")
    show(run, "Log")
    assert selected_level(run) == ["Just errors"]
    assert text_of(field(run, "Log Folder")) == str(logs)
    assert not checked(run.find("check box", "Send logs to standard output"))


def test_log_level_set_outside_and_legacy(console, shots, hsm_sim_pki, tmp_path, monkeypatch):
    # A level without a folder would make the library log into the working
    # folder: the page refuses it and writes nothing.
    monkeypatch.chdir(tmp_path)
    run = console(env=env_for(hsm_sim_pki, HSM_LOG_LEVEL="4"))
    open_local(run)
    show(run, "Log")
    shots.take("log-level-4")
    # No button matches 4: the first showing keeps "Just errors".
    assert selected_level(run) == ["Just errors"]
    run.click(radio(run, "Complete"))
    run.click(radio(run, "Just errors"))
    assert enabled(apply_button(run))
    press_apply(run, expect="Error")
    assert "HSM_LOG_LEVEL" not in env_file(console.config)
    run.kill()

    legacy = console(env=env_for(hsm_sim_pki, MIRVAX_LOG_LEVEL="3"))
    open_local(legacy)
    show(legacy, "Log")
    shots.take("log-legacy")
    assert selected_level(legacy) == ["Complete"]
    legacy.click(radio(legacy, "Disabled"))
    press_apply(legacy)
    env = env_file(console.config)
    assert env["HSM_LOG_LEVEL"] == "1000"
    assert "MIRVAX_LOG_LEVEL" not in env


def boxes(run, names):
    return {n: checked(run.find("check box", n)) for n in names}


P11_BOXES = ("Special PIN", "Encrypted Connection", "Auto Reconnected", "Find Large List", "Password for application")


def test_engine_page_edges(console, shots, hsm_sim_pki):
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    show(run, "Engine")
    shots.take("engine-unset")
    box = run.find("check box", "Encrypted Connection")
    # Unset: the engine connects encrypted, and the box says so.
    assert checked(box)
    assert not enabled(apply_button(run))
    run.click(box)
    assert enabled(apply_button(run))
    run.click(box)
    assert not enabled(apply_button(run))
    # An unapplied click is lost when the page is shown again.
    run.click(box)
    show(run, "Log")
    show(run, "Engine")
    assert checked(run.find("check box", "Encrypted Connection"))
    run.click(run.find("check box", "Encrypted Connection"))
    press_apply(run)
    shots.take("engine-applied-off")
    assert env_file(console.config)["HSM_OSSL_ENGINE_ENCRYPTED"] == "0"
    show(run, "Log")
    show(run, "Engine")
    assert not checked(run.find("check box", "Encrypted Connection"))
    run.kill()

    # The environment file's value is the one in force: without it, the
    # value the console was started with is.
    os.remove(os.path.join(console.config, "environment.d", "60-velkor.conf"))
    five = console(env=env_for(hsm_sim_pki, HSM_OSSL_ENGINE_ENCRYPTED="5"))
    open_local(five)
    show(five, "Engine")
    assert checked(five.find("check box", "Encrypted Connection"))
    five.kill()
    empty = console(env=env_for(hsm_sim_pki, HSM_OSSL_ENGINE_ENCRYPTED="abc"))
    open_local(empty)
    show(empty, "Engine")
    shots.take("engine-not-a-number")
    # Text that is not a number keeps the engine on TLS, and the box says so.
    assert checked(empty.find("check box", "Encrypted Connection"))


def test_pkcs11_page_edges(console, shots, hsm_sim_pki, hsm_sim):
    # Entering the local environment gives the CryptoAPI provider the
    # console's login when it has none.
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm_sim.addr}", PASSWORD)
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    show(run, "PKCS#11")
    shots.take("pkcs11-nothing-set")
    assert boxes(run, P11_BOXES) == {"Special PIN": False, "Encrypted Connection": True, "Auto Reconnected": True,
                                     "Find Large List": False, "Password for application": False}
    assert not enabled(apply_button(run))
    # "Special PIN" alone: only that switch is written; encryption and
    # reconnection stay unset, the module's own default (on).
    run.click(run.find("check box", "Special PIN"))
    assert enabled(apply_button(run))
    press_apply(run)
    env = env_file(console.config)
    assert {k: env.get(k) for k in ("MIRVAX_PKCS11_SPECIAL_PWD", "MIRVAX_PKCS11_ENCRYPTED",
                                    "MIRVAX_PKCS11_AUTO_RECONNECT", "MIRVAX_PKCS11_LARGE_FIND_LIST")} == {
        "MIRVAX_PKCS11_SPECIAL_PWD": "1", "MIRVAX_PKCS11_ENCRYPTED": None, "MIRVAX_PKCS11_AUTO_RECONNECT": None,
        "MIRVAX_PKCS11_LARGE_FIND_LIST": None}
    assert credentials(console.config)["velkor_p11hsm"] == (USER, "")
    # The application password comes from the CryptoAPI provider's login.
    run.click(run.find("check box", "Password for application"))
    press_apply(run)
    shots.take("pkcs11-password-applied")
    assert credentials(console.config)["velkor_p11hsm"] == (USER, PASSWORD)
    show(run, "Log")
    show(run, "PKCS#11")
    assert boxes(run, P11_BOXES) == {"Special PIN": True, "Encrypted Connection": True, "Auto Reconnected": True,
                                     "Find Large List": False, "Password for application": True}
    run.click(run.find("check box", "Password for application"))
    press_apply(run)
    assert credentials(console.config)["velkor_p11hsm"] == (USER, "")
    run.kill()

    only_reconnect = console(env=env_for(hsm_sim_pki, MIRVAX_PKCS11_AUTO_RECONNECT="1",
                                         MIRVAX_PKCS11_ENCRYPTED="0"))
    open_local(only_reconnect)
    show(only_reconnect, "PKCS#11")
    shots.take("pkcs11-reconnect-only")
    got = boxes(only_reconnect, P11_BOXES)
    assert got["Auto Reconnected"] and not got["Encrypted Connection"]


def header_labels(run):
    return [n.name for n in run.find_all("label", None, root=run.frame())]


def close_error(run):
    run.window("Error")
    shots_name = run.find_all(None, None, root=run.window("Error"))
    del shots_name
    for name in ("OK", "Close"):
        if run.find_all("push button", name, root=run.window("Error")):
            run.answer_dialog("Error", name)
            return
    raise AssertionError("the error dialog has no button to close it")


def list_path(config):
    return os.path.join(config, "velkor", "loadBalanceList")


def test_hsm_page_stored_user_without_at(console, shots, hsm_sim_pki):
    write_credential(console.config, "velkor_hsmuser", "operator", PASSWORD)
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    shots.take("hsm-user-without-at")
    assert text_of(field(run, "IP/Address")) == ""
    assert text_of(field(run, "User")) == ""
    assert enabled(apply_button(run))
    assert not enabled(run.find("push button", "Test Connection"))
    # Hidden while load balancing is off.
    assert text_of(field(run, "Suspension time (segs)", showing=False)) == "120"
    assert not checked(run.find("check box", "Load Balance"))
    assert not run.find_all("push button", "+")


def test_hsm_page_apply_list_and_discovery(console, shots, hsm_sim_pki, hsms):
    first, second = hsms
    run = console(env=env_for(hsm_sim_pki))
    # The page with its list is taller than the first window: made larger,
    # as a person would.
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    shots.take("hsm-empty")
    assert not enabled(run.find("push button", "Test Connection"))
    type_into(run, "IP/Address", first.addr)
    type_into(run, "User", USER)
    type_into(run, "Password", PASSWORD)
    press_apply(run)
    header = wait_for("the header", lambda: (lambda h: h if "NS SN-66001" in h else None)(header_labels(run)))
    shots.take("hsm-applied")
    for cell in ("(RQB)", "NS SN-66001", "v.6.12", "Lab SN-66001", "Remote Yes", first.addr, USER):
        assert cell in header, (cell, header)
    env = env_file(console.config)
    assert env["MIRVAX_PKCS11_IP"] == first.addr and env["HSM_OSSL_ENGINE_IP"] == first.addr
    assert env["HSM_OSSL_ENGINE_USER"] == USER and env["HSM_BALANCE_SUSPEND_TIME"] == "120"
    assert env["HSM_LOAD_BALANCE_LIST_DISABLED"] == list_path(console.config)
    assert "HSM_LOAD_BALANCE_LIST" not in env or env["HSM_LOAD_BALANCE_LIST"] == ""
    creds = credentials(console.config)
    assert creds["velkor_hsmuser"] == (f"{USER}@{first.addr}", PASSWORD)
    assert creds["velkor_p11hsm"] == (USER, PASSWORD)
    assert creds["velkor_csphsm"][0] == USER
    assert not enabled(apply_button(run))
    assert enabled(run.find("push button", "Test Connection"))

    # Typing the stored value back disables Apply again.
    type_into(run, "IP/Address", first.addr + "9")
    assert enabled(apply_button(run))
    type_into(run, "IP/Address", first.addr)
    assert not enabled(apply_button(run))
    type_into(run, "User", "operator2")
    assert enabled(apply_button(run))
    type_into(run, "User", USER)
    assert not enabled(apply_button(run))

    # The connection test runs in a second process.
    run.click(run.find("push button", "Test Connection"))
    run.window("OK", timeout=40)
    shots.take("hsm-test-connection")
    assert run.find(None, "Connection OK!", root=run.window("OK"))
    run.answer_dialog("OK", "OK")

    # Discovery: nothing found, nothing remembered; a typed address.
    run.click(run.find("push button", "Search HSM ..."))
    dialog = run.window("Select HSM", timeout=40)
    shots.take("hsm-search")
    assert run.find(None, "No HSMs have been found automatically in your network", root=dialog)
    # Only the entry line is offered.
    assert not run.find_all(None, re.compile(r"^\d+\.\d+\.\d+\.\d+ "), root=dialog)
    run.click(run.find(None, "Enter your HSM IP", root=dialog))
    run.answer_dialog("Select HSM", "OK")
    run.window("Enter IP Address")
    shots.take("hsm-enter-address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", second.addr)
    run.answer_dialog("Enter IP Address", "OK")
    wait_for("the typed address", lambda: text_of(field(run, "IP/Address")) == second.addr)
    # Remembered under the serial number read last.
    assert read_setting(console.config, "SN-66001", "IP") == second.addr
    assert enabled(apply_button(run))
    type_into(run, "IP/Address", first.addr)

    # Load balancing on with an empty grid stops at "Missing IP".
    run.click(run.find("check box", "Load Balance"))
    assert enabled(apply_button(run))
    run.click(run.find("push button", "-"))
    run.window("ERROR")
    shots.take("hsm-remove-without-row")
    assert run.find(None, "Please select an ip.", root=run.window("ERROR"))
    run.answer_dialog("ERROR", "OK")
    run.click(apply_button(run))
    run.window("Missing IP")
    shots.take("hsm-missing-ip")
    run.answer_dialog("Missing IP", "OK")
    assert "HSM_LOAD_BALANCE_LIST" not in env_file(console.config) or \
        env_file(console.config)["HSM_LOAD_BALANCE_LIST"] == ""
    # Two entries; a row with a comma and a blank keeps what was typed and is
    # refused by name on Apply, nothing written.
    for entry in (first.addr, second.addr, "bad, name"):
        run.click(run.find("push button", "+"))
        run.type_text(title_of(run), entry)
        run.key(title_of(run), "Return")
    quiet(1)
    assert "Wrong format" not in open_boxes(run)
    shots.take("hsm-three-rows")
    with open(list_path(console.config), "rb") as f:
        list_before = f.read()
    run.click(apply_button(run))
    run.window("Wrong format")
    assert run.find("label", re.compile(r'Load Balance, row 3: "bad, name" holds ",", which the address of a '
                                        r'load-balance server does not take.*Nothing was written\.', re.S),
                    root=run.window("Wrong format"))
    run.answer_dialog("Wrong format", "OK")
    assert "HSM_LOAD_BALANCE_LIST" not in env_file(console.config) or \
        env_file(console.config)["HSM_LOAD_BALANCE_LIST"] == ""
    with open(list_path(console.config), "rb") as f:
        assert f.read() == list_before
    # "-" removes the refused row, which the refusal made the current one.
    run.click(run.find("push button", "-"))
    shots.take("hsm-two-rows")
    press_apply(run)
    wait_for("the balance header", lambda: "Load balancing enabled" in header_labels(run))
    shots.take("hsm-balance-applied")
    with open(list_path(console.config), "rb") as f:
        assert f.read() == f"{first.addr} 4433\r\n{second.addr} 4433\r\n".encode()
    env = env_file(console.config)
    assert env["HSM_LOAD_BALANCE_LIST"] == list_path(console.config)
    # Cleared: no line, as the session manager takes no "NAME=" line.
    assert "HSM_LOAD_BALANCE_LIST_DISABLED" not in env
    assert credentials(console.config)["velkor_hsmuser"] == (f"{USER}@{first.addr}", PASSWORD)
    assert env["MIRVAX_PKCS11_IP"] == first.addr
    address = field(run, "IP/Address")
    assert text_of(address) == "Load Balance Enabled" and not enabled(address)
    # Off: the path moves back and the field gets the provider's host.
    run.click(run.find("check box", "Load Balance"))
    press_apply(run)
    shots.take("hsm-balance-off")
    env = env_file(console.config)
    assert env["HSM_LOAD_BALANCE_LIST_DISABLED"] == list_path(console.config)
    assert "HSM_LOAD_BALANCE_LIST" not in env
    assert text_of(field(run, "IP/Address")) == first.addr
    # Shown again: the list comes back from the file.
    show(run, "Session")
    show(run, "HSM")
    run.click(run.find("check box", "Load Balance"))
    press_apply(run)
    env = env_file(console.config)
    assert env["HSM_LOAD_BALANCE_LIST"] == list_path(console.config)
    # Cleared: no line, as the session manager takes no "NAME=" line.
    assert "HSM_LOAD_BALANCE_LIST_DISABLED" not in env
    with open(list_path(console.config), "rb") as f:
        assert f.read() == f"{first.addr} 4433\r\n{second.addr} 4433\r\n".encode()
    run.click(run.find("check box", "Load Balance"))
    press_apply(run)

    # An address where nothing answers: everything stored, then the error,
    # and no "applied" after it (the header's refresh is the last step).
    nowhere = "127.0.3.251"
    type_into(run, "IP/Address", nowhere)
    press_apply(run, expect=None)
    close_error(run)
    wait_for("the header", lambda: nowhere in header_labels(run))
    assert run.absent(None, "New Settings have been applied.")
    shots.take("hsm-unreachable")
    # Nothing of the HSM read before stands beside the new address.
    assert not {"NS SN-66001", "(RQB)", "v.6.12", "Remote Yes"} & set(header_labels(run))
    env = env_file(console.config)
    assert env["MIRVAX_PKCS11_IP"] == nowhere and env["HSM_OSSL_ENGINE_IP"] == nowhere
    assert credentials(console.config)["velkor_hsmuser"] == (f"{USER}@{nowhere}", PASSWORD)


def deliverable_env(config, pki, **extra):
    """A program started afterwards: the user's environment file and the
    console's credential store, nothing of the test's own environment."""
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.dirname(config), "XDG_CONFIG_HOME": config,
           "HSM_TLS_TRUST": "ca:" + pki["ca_cert"]}
    env.update(env_file(config))
    env.update(extra)
    return env


def logins(sim):
    return [entry for entry in sim.control({"cmd": "auth", "op": "log"})["logins"]
            if entry.get("user") == USER and entry.get("ok")]


def test_other_deliverables_follow_the_pages(console, shots, hsm_sim_pki, hsms, build_dir, tmp_path):
    first, second = hsms
    run = console(env=env_for(hsm_sim_pki))
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    type_into(run, "IP/Address", first.addr)
    type_into(run, "User", USER)
    type_into(run, "Password", PASSWORD)
    press_apply(run)
    wait_for("the header", lambda: "NS SN-66001" in header_labels(run))
    logs = tmp_path / "library-logs"
    logs.mkdir()
    show(run, "Log")
    run.click(radio(run, "Complete"))
    type_into(run, "Log Folder", str(logs))
    press_apply(run)
    shots.take("deliverables-log-applied")

    # The PKCS#11 module finds the token of the HSM the page applied.
    module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
    env = deliverable_env(console.config, hsm_sim_pki)
    assert env["MIRVAX_PKCS11_IP"] == first.addr
    r = subprocess.run(["pkcs11-tool", "--module", module, "-L"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SN-66001" in r.stdout, r.stdout

    # The engine reaches it as the page's user (its password through the
    # engine's own control command).
    engine_so = os.path.join(build_dir, "engines", "engine_openssl", "velkor.so")
    first.control({"cmd": "keys", "op": "generate", "owner": USER, "name": "rsa1", "alg": 6, "attrs": 0})
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = openssl_init\n\n[openssl_init]\nengines = engine_section\n\n"
                    "[engine_section]\nvelkor = velkor_section\n\n[velkor_section]\nengine_id = velkor\n"
                    f"dynamic_path = {engine_so}\nUSR_PWD = {PASSWORD}\ninit = 1\n")
    engine_env = deliverable_env(console.config, hsm_sim_pki, OPENSSL_CONF=str(conf))
    assert engine_env["HSM_OSSL_ENGINE_IP"] == first.addr and engine_env["HSM_OSSL_ENGINE_USER"] == USER
    r = subprocess.run(["openssl", "engine", "-t", "velkor"], env=engine_env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and "[ available ]" in r.stdout, r.stdout + r.stderr
    r = subprocess.run(["openssl", "pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa1", "-pubout"],
                       env=engine_env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "BEGIN PUBLIC KEY" in r.stdout, r.stdout + r.stderr

    # Load balancing over both: two runs of the quickstart reach both HSMs.
    show(run, "HSM")
    run.click(run.find("check box", "Load Balance"))
    for entry in (first.addr, second.addr):
        run.click(run.find("push button", "+"))
        run.type_text(title_of(run), entry)
        run.key(title_of(run), "Return")
    press_apply(run)
    wait_for("the balance header", lambda: "Load balancing enabled" in header_labels(run))
    shots.take("deliverables-balance-applied")
    for sim in hsms:
        sim.control({"cmd": "auth", "op": "reset_log"})
    quickstart = os.path.join(build_dir, "examples", "quickstart")

    def quickstart_run():
        r = subprocess.run([quickstart], env=deliverable_env(
            console.config, hsm_sim_pki, HSM_TEST_ADDR=first.addr, HSM_TEST_PORT="4433", HSM_TEST_USER=USER,
            HSM_TEST_PASSWORD=PASSWORD), capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr

    # Each new process starts its round robin at the list's second entry;
    # with that HSM gone, the next run is served by the first.
    quickstart_run()
    assert logins(second) and not logins(first)
    second.stop()
    quickstart_run()
    assert logins(first)
    assert any(name.startswith("voraxlib_") for name in os.listdir(logs)), os.listdir(logs)


def test_hsm_page_apply_with_a_user_the_hsm_does_not_know(console, shots, hsm_sim_pki, hsms):
    """The header's login with what was applied is the Apply's last step: a
    user the HSM does not know is said in the HSM's error box, and no
    "applied" box comes before or after it. The settings stay stored."""
    first, _ = hsms
    run = console(env=env_for(hsm_sim_pki))
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    type_into(run, "IP/Address", first.addr)
    type_into(run, "User", "nobody")
    type_into(run, "Password", PASSWORD)
    run.click(apply_button(run))
    # A success box shown first would hold the error box back.
    error = run.window("Error")
    run.find("label", re.compile(r"Error Code: 5020\b.*", re.S), root=error)
    shots.take("hsm-unknown-user")
    assert run.absent(None, "New Settings have been applied.")
    close_error(run)
    # Another page shows only once the Apply's handler is done: no box after it.
    show(run, "Log")
    run.find("check box", "Send logs to standard output")
    assert run.absent(None, "New Settings have been applied.")
    assert run.absent(None, "Success")
    env = env_file(console.config)
    assert env["HSM_OSSL_ENGINE_USER"] == "nobody" and env["HSM_OSSL_ENGINE_IP"] == first.addr
    assert credentials(console.config)["velkor_hsmuser"] == (f"nobody@{first.addr}", PASSWORD)


# The responder answers on a thread of its own, so it runs in a process of
# its own: the accessibility library is never called beside another thread.
RESPONDER = ("import sys\nfrom hsm_sim.slp import SlpResponder\n"
             "r = SlpResponder(sys.argv[1], sys.argv[2:]).start()\n"
             "print(r.destination, flush=True)\nsys.stdin.read()\nr.stop()\n")


def test_discovery_offers_found_and_remembered_hsms(console, shots, hsm_sim_pki, hsm_sim):
    responder = subprocess.Popen(["/usr/bin/python3", "-c", RESPONDER, "127.0.0.1",
                                  hsm_url(hsm_sim.addr, model="RQB", ident="ID-77")],
                                 env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        destination = responder.stdout.readline().strip()
        assert destination, "the SLP responder did not start"
        write_settings(console.config, "[general]\niplist=10.9.9.9 SN-REM (RQA)\n")
        run = console(env=env_for(hsm_sim_pki, HSM_SLP_DESTINATION=destination))
        open_local(run)

        def search():
            run.click(run.find("push button", "Search HSM ..."))
            return run.window("Select HSM", timeout=40)

        dialog = search()
        shots.take("discovery-found")
        assert run.find(None, "Please choose one HSM to connect", root=dialog)
        found = f"{hsm_sim.addr} ID-77 (RQB)"
        for line in (found, "10.9.9.9 SN-REM (RQA)", "Enter your HSM IP"):
            assert run.find(None, line, root=dialog), line
        # A discovered HSM: its identifier names the group its address is kept in.
        run.click(run.find(None, found, root=dialog))
        run.answer_dialog("Select HSM", "OK")
        wait_for("the chosen address", lambda: text_of(field(run, "IP/Address")) == hsm_sim.addr)
        assert read_setting(console.config, "ID-77", "IP") == hsm_sim.addr
        # A remembered one: the same group written again with its address.
        dialog = search()
        run.click(run.find(None, "10.9.9.9 SN-REM (RQA)", root=dialog))
        run.answer_dialog("Select HSM", "OK")
        wait_for("the remembered address", lambda: text_of(field(run, "IP/Address")) == "10.9.9.9")
        assert read_setting(console.config, "SN-REM", "IP") == "10.9.9.9"
        # Cancel changes nothing.
        search()
        run.answer_dialog("Select HSM", "Cancel")
        quiet(0.5)
        assert text_of(field(run, "IP/Address")) == "10.9.9.9"
        # An empty typed address is taken.
        dialog = search()
        run.click(run.find(None, "Enter your HSM IP", root=dialog))
        run.answer_dialog("Select HSM", "OK")
        run.window("Enter IP Address")
        run.key("Enter IP Address", "ctrl+a", "BackSpace")
        run.answer_dialog("Enter IP Address", "OK")
        wait_for("the empty address", lambda: text_of(field(run, "IP/Address")) == "")
        shots.take("discovery-empty-typed")
    finally:
        responder.stdin.close()
        responder.wait(timeout=30)


def test_hsm_page_in_the_dark_theme(console, shots, hsm_sim_pki):
    run = console(env=env_for(hsm_sim_pki))
    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    subprocess.run(["xdotool", "windowsize", run.x_window(title_of(run)), "1380", "780"], check=True)
    open_local(run)
    run.click(run.find("check box", "Load Balance"))
    run.click(run.find("push button", "+"))
    run.type_text(title_of(run), "10.0.0.1")
    run.key(title_of(run), "Return")
    shots.take("hsm-dark")
    for page in ("Session", "Log", "PKCS#11", "Engine"):
        show(run, page)
        shots.take(f"{page.lower().replace('#', '')}-dark")


def page_surface(run, shot):
    """The page's colour 100 pixels left of its Apply button."""
    from gui_driver import extents, pixel
    x, y, w, h = extents(run.find_all("push button", "Apply")[-1])
    return pixel(shot, x - 100, y + h // 2)


def test_every_page_follows_a_theme_switch(console, shots, hsm_sim_pki):
    """Each page draws on the theme's surface, and a switch while the pages
    exist repaints every one of them."""
    run = console(env=env_for(hsm_sim_pki))
    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    open_local(run)
    for page in PAGES:
        show(run, page)
        name = page.lower().replace('#', '').replace(' ', '-')
        assert page_surface(run, shots.take(f"{name}-dark")) == (25, 25, 25), page
    run.choose_menu("VELKORcon", "Appearance", "Light Mode")
    for page in PAGES:
        show(run, page)
        name = page.lower().replace('#', '').replace(' ', '-')
        surface = page_surface(run, shots.take(f"{name}-light"))
        assert max(surface) > 150, (page, surface)


@pytest.mark.parametrize("theme", ["light", "dark"])
def test_every_page_is_whole_at_the_default_size(console, shots, hsm_sim_pki, theme):
    """At the window's default size (680 high) no control is cut: Apply
    keeps its 30 pixels on every page, and a page taller than its room
    scrolls to it."""
    from gui_driver import extents
    run = console(env=env_for(hsm_sim_pki))
    if theme == "dark":
        run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    open_local(run)
    _, frame_y, _, frame_h = extents(run.frame())
    for page in PAGES:
        show(run, page)
        shots.take(f"{page.lower().replace('#', '').replace(' ', '-')}-{theme}")
        for button in run.find_all("push button", "Apply"):
            _, y, width, height = extents(button)
            assert (width, height) == (180, 30), (page, width, height)
            if y + height > frame_y + frame_h:
                assert run.find_all("scroll bar", None), f"{page}: Apply below the window and no scroll bar"
