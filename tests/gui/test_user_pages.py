"""The HSM user dialogs and the current-user page, each opened by the test
host (page_host/) against the simulated HSM."""
import os
import secrets
import zlib

import pytest

from gui_driver import wait_for, write_credential, write_settings, xdotool

USER = "operator"
TABLE = "h7s$a4"          # the directory users' substitution table of these tests
AD_USER = "hsmad"         # a directory user; its derived password:
AD_PASSWORD = "7$mad"
RESERVED = "IntegracaoAD"


@pytest.fixture(scope="session")
def host_program(build_dir):
    path = os.path.join(build_dir, "tests", "gui", "page_host", "velkorcon_page_host")
    if not os.path.exists(path):
        pytest.fail("velkorcon_page_host is not built")
    return path


@pytest.fixture
def trust(hsm_sim_pki):
    return {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"]}


@pytest.fixture
def hsm(hsm_sim):
    """The simulator with the console's user; its password is hsm.password."""
    hsm_sim.password = "Op-" + secrets.token_hex(4)
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": hsm_sim.password})
    return hsm_sim


def read_credentials(config_home):
    """target -> (user, secret) of the user's credential store."""
    path = os.path.join(config_home, "velkor", "credentials")
    if not os.path.exists(path):
        return {}
    out = {}
    with open(path) as f:
        for line in f.read().splitlines()[1:-1]:
            target, user, secret, crc = line.split(" ")
            assert int(crc, 16) == zlib.crc32(f"{target} {user} {secret}".encode()) & 0xffffffff
            out[bytes.fromhex(target).decode()] = (bytes.fromhex(user).decode(), bytes.fromhex(secret).decode())
    return out


def users_state(sim):
    return sim.control({"cmd": "user_admin", "op": "state"})["users"]


def open_host(console, host_program, sim, trust, name, *extra, settings=""):
    write_settings(console.config, f"[general]\nlastip={sim.addr}\n{settings}")
    return console(args=[name, *extra], env=trust, program=host_program)


def hsm_target(config_home):
    """The per-HSM credential's target, when one is stored."""
    targets = [t for t in read_credentials(config_home) if t.startswith("velkor_hsmuser") and t != "velkor_hsmuser"]
    return targets[0] if targets else None


def type_into(run, title, node, text):
    run.click(node)
    run.type_text(title, text)


def result_label(run, code):
    return run.find("label", f"Result: {code}")


def click_ok(run, title):
    run.answer_dialog(title, "OK")


def close_error(run, error):
    """The HSM error dialog: its one button closes it."""
    buttons = run.find_all("push button", root=error)
    assert buttons, "the error dialog has no button"
    run.click(buttons[-1])


def store_console_login(config_home, sim, user=USER, password=None):
    write_credential(config_home, "velkor_hsmuser", f"{user}@{sim.addr}", password or sim.password)


# ---- SecretConfig --------------------------------------------------------------
def test_secret_config(console, host_program, hsm, trust, shots):
    title = "Secret Configuration"
    run = open_host(console, host_program, hsm, trust, "SecretConfig")
    dialog = run.window(title)
    run.find("label", f"IP address: {hsm.addr}", root=dialog)
    shots.take("opened")
    # An empty field ends the dialog as cancelled; nothing is stored.
    type_into(run, title, run.find("entry", "HSM User", root=dialog), USER)
    click_ok(run, title)
    result_label(run, 5101)
    shots.take("empty-password-cancelled")
    assert hsm_target(run.home + "/.config") is None
    # A refused login shows the error dialog; the dialog stays open.
    run.click(run.find("push button", "Open"))
    dialog = run.window(title)
    type_into(run, title, run.find("entry", "HSM User", root=dialog), USER)
    type_into(run, title, run.find("password text", "Password", root=dialog), "wrong-pass")
    click_ok(run, title)
    error = run.window("About Error")
    shots.take("refused-login-error")
    close_error(run, error)
    dialog = run.window(title)
    shots.take("still-open")
    assert hsm_target(run.home + "/.config") is None
    # A working login is stored per HSM, with the CSP's credential, and said so.
    password = run.find("password text", "Password", root=dialog)
    run.click(password)
    run.key(title, "ctrl+a", "BackSpace")
    run.type_text(title, hsm.password)
    click_ok(run, title)
    run.window("Credentials settings")
    run.find("label", f'HSM user "{USER}" set sucessfully.')
    shots.take("stored")
    run.answer_dialog("Credentials settings", "OK")
    result_label(run, 5100)
    creds = read_credentials(run.home + "/.config")
    target = hsm_target(run.home + "/.config")
    assert target is not None and len(target) > len("velkor_hsmuser")
    assert creds[target] == (USER, hsm.password)
    assert creds["velkor_csphsm"] == (USER, hsm.password)
