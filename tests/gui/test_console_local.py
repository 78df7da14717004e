"""The local environment walked as a person does: the HSM connection page
(with its load-balance list, discovery and connection test), the Session,
Log, PKCS#11 and Engine pages; after every Apply the environment file, the
console's own environment (what its pages read back when shown again) and
the credential store are checked."""
import itertools
import os
import time

import pyatspi
import pytest

from gui_driver import read_setting, wait_for, write_credential, write_settings  # noqa: F401
from hsm_sim.launcher import SimProcess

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
        lines = [line.split() for line in f if line.strip()][1:-1]
    for fields in lines:
        target, user, secret = (bytes.fromhex(v).decode() for v in fields[:3])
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
    run.click(run.find("push button", "Local environment"))
    run.find("check box", "Load Balance")


def show(run, page):
    run.click(run.find("push button", page))
    time.sleep(0.4)


def field(run, name):
    for role in ("entry", "text", "password text"):
        nodes = run.find_all(role, name)
        if nodes:
            return nodes[0]
    return run.find("entry", name)


def type_into(run, name, text):
    node = field(run, name)
    run.click(node)
    run.key(title_of(run), "ctrl+a", "BackSpace")
    if text:
        run.type_text(title_of(run), text)
    time.sleep(0.3)
    return node


def apply_button(run):
    return run.find("push button", "Apply")


def press_apply(run, expect="Success"):
    run.click(apply_button(run))
    if expect:
        run.window(expect)
        run.answer_dialog(expect, "OK")
        time.sleep(0.3)


def env_for(pki, **extra):
    env = {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    env.update(extra)
    return env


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
    # Letters and a minus sign cannot be typed.
    type_into(run, "Connection retries", "a-5b")
    assert text_of(field(run, "Connection retries")) == "5"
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
    assert env["HSM_RECV_TIMEOUT"] == "" and env["HSM_CONNECT_TIMEOUT"] == ""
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
