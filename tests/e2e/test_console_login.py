# SPDX-License-Identifier: Apache-2.0
"""The text console vkshell: start-up, command line and login, driven through a pseudo-terminal.

Exit codes are read as the system gives them (modulo 256): -1 is 255, the
expired-password code 5178 is 58; a code that is a multiple of 256 (5120)
is 254, never 0.
"""
import base64
import os
import subprocess

import pytest

from console_driver import Console
from console_payment_support import entry_number
from console_support import OPERATION_FAILED, write_credential
from hsm_sim.slp import SlpResponder, hsm_url

PASSWORD = "s3cretpw"
OTP = "918273"
TOKEN_KEY = "00112233445566778899aabbccddeeff"


def token_for(user):
    """An access token as the console takes it: Base64 of the user (16 bytes) and the key."""
    return base64.b64encode(user.encode().ljust(16, b"\0") + bytes.fromhex(TOKEN_KEY)).decode()


def logins(hsm):
    return hsm.control({"cmd": "auth", "op": "log"})["logins"]


def connections(hsm):
    return hsm.sim.records()["records"]


def finish_at_menu(con):
    con.expect("Option: ")
    assert "Main Menu" in con.text()
    con.answer("0")
    return con.wait_exit()


@pytest.fixture
def slp(console_hsm):
    """A responder announcing two HSMs: the simulator and another one."""
    hsm = console_hsm
    other = "127.0.0.251"
    with SlpResponder("127.0.0.252", [hsm_url(hsm.addr, ident="SIM0001"), hsm_url(other, ident="SIM0002")]) as r:
        yield r


# Each case: arguments, then (prompt, what is typed) pairs, then the exit code
# and texts the output must hold. "{addr}", "{user}", "{token}" are filled in;
# a typed value "pwd:..." is a password (typed once echo is off).
CASES = {
    "program alone": (
        [], [("HSM Velkor IP: ", "{addr}"), ("HSM User ID: ", "{user}"), ("HSM User Password:", "pwd:" + PASSWORD),
             ("OTP [optional, ENTER for none]: ", "")],
        0, ["Connecting..."]),
    "single other argument": (["{addr}"], [], 255, ["Usage: vkshell [<hsm_ip_address> <id_user>"]),
    "-h": (["-h"], [], 255, ["-h                     display this help and exit", "Example:"]),
    "-o passes -c over": (
        ["{addr}", "{user}", "-o", "-c"], [("HSM User Password:", "pwd:" + PASSWORD),
                                          ("OTP [optional, ENTER for none]: ", "pwd:" + OTP)],
        0, [" e - "]),
    "access token over a clear connection": (
        ["{addr}", "-a", "{token}", "-c"], [], 0, ["Using access token authentication.", " c - ", "AT {user}"]),
    "-pri and -pri_cer without -hsm_cer": (
        ["{addr}", "{user}", "-pri", "{client_key}", "-pri_cer", "{client_cert}"], [], 255, ["Usage: vkshell"]),
    "option missing its argument": (["{addr}", "{user}", "-p"], [], 255, ["Usage: vkshell"]),
    "user id after the address replaced by -ea": (["{addr}", "-ea", "x"], [], 255, ["Usage: vkshell"]),
    "wrong password": (
        ["{addr}", "{user}"], [("HSM User Password:", "pwd:wrongpw1")], 5002 % 256,
        ["Error opening session. Security subsystem access-denied. (5002)"]),
    "cancelled user id": (
        [], [("HSM Velkor IP: ", "{addr}"), ("HSM User ID: ", "")], 1, ["Operation cancelled!"]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_command_lines(console_hsm, build_dir, name):
    hsm = console_hsm
    user = "operator"
    hsm.add_user(user, PASSWORD, token_key=TOKEN_KEY, otp=OTP)
    args, steps, code, shown = CASES[name]
    values = {"addr": hsm.addr, "user": user, "token": token_for(user),
              "client_key": hsm.pki["client_key"], "client_cert": hsm.pki["client_cert"]}

    def fill(text):
        for k, v in values.items():
            text = text.replace("{" + k + "}", v)
        return text

    with hsm.console(build_dir, [fill(a) for a in args]) as con:
        for prompt, typed in steps:
            con.expect(prompt)
            if typed.startswith("pwd:"):
                con.password(typed[4:])
            else:
                con.answer(fill(typed))
        if code == 0:
            assert finish_at_menu(con) == 0
        else:
            assert con.wait_exit() == code
        out = con.transcript()
        for text in shown:
            assert fill(text) in out, fill(text)
        assert PASSWORD not in out and "wrongpw1" not in out
        assert con.terminal_mode_is_normal()
    if name == "-o passes -c over":
        assert connections(hsm)[0]["tls"]
        assert [(e["kind"], e["ok"]) for e in logins(hsm)] == [("otp", True)]
    if name == "access token over a clear connection":
        assert not connections(hsm)[0]["tls"]
        assert [(e["user"], e["kind"], e["ok"]) for e in logins(hsm)] == [(user, "token", True)]
        assert "HSM User Password" not in out


def test_password_and_otp_are_wiped_from_the_screen_and_history(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, otp=OTP)
    with hsm.console(build_dir, []) as con:
        con.expect("HSM Velkor IP: ")
        con.answer(hsm.addr)
        con.expect("HSM User ID: ")
        con.answer("operator")
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("OTP [optional, ENTER for none]: ")
        con.password(OTP)
        con.expect("Option: ")
        # The menu screen cleared the screen and its scrollback.
        assert b"\x1b[3J" in con.raw
        assert PASSWORD not in con.transcript() and OTP not in con.transcript()
        assert "********" in con.transcript()
        con.answer("0")
        assert con.wait_exit() == 0


@pytest.mark.parametrize("args,prompt_first", [([], True), (["-sip"], False), (["{addr}", "operator", "-sip"], False)])
def test_discovery_lists_the_announced_hsms(console_hsm, build_dir, slp, args, prompt_first):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    env = hsm.env(HSM_SLP_DESTINATION=slp.destination)
    with hsm.console(build_dir, [a.replace("{addr}", "127.0.0.250") for a in args], env=env) as con:
        if prompt_first:
            con.expect("HSM Velkor IP: ")
            con.enter()
        else:
            con.expect("HSM Velkor IP: \n")
        shown = con.expect("Select a HSM to connect: ")
        assert f" 1 - {hsm.addr}\n 2 - 127.0.0.251\n" in shown
        con.answer("1")
        con.expect("HSM User ID: ")
        con.answer("operator")
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("OTP [optional, ENTER for none]: ")
        con.enter()
        assert finish_at_menu(con) == 0
    assert slp.requests and slp.requests[0][0] == "hsm.vqnet:aap"


def test_discovery_with_an_invalid_choice_cancels(console_hsm, build_dir, slp):
    hsm = console_hsm
    env = hsm.env(HSM_SLP_DESTINATION=slp.destination)
    with hsm.console(build_dir, ["-sip"], env=env) as con:
        con.expect("Select a HSM to connect: ")
        con.answer("3")
        assert con.wait_exit() == 1
        assert "Operation cancelled!" in con.transcript()


def test_mutual_tls_with_all_three_files(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    key = str(tmp_path / "client_enc.key")
    subprocess.run(["openssl", "pkey", "-in", hsm.pki["client_key"], "-aes256", "-passout", "pass:keypass9",
                    "-out", key], check=True)
    args = [hsm.addr, "operator", "-pri", key, "-pri_cer", hsm.pki["client_cert"], "-hsm_cer", hsm.pki["server_cert"]]
    with hsm.console(build_dir, args) as con:
        con.expect("Private key password:")
        con.password("keypass9")
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        assert finish_at_menu(con) == 0
        assert "keypass9" not in con.transcript()
    record = connections(hsm)[0]
    assert record["tls"] and "hsm-sim client" in (record["client_cert_subject"] or "")


def test_mutual_tls_with_a_missing_file(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    missing = str(tmp_path / "none.key")
    args = [hsm.addr, "operator", "-pri", missing, "-pri_cer", hsm.pki["client_cert"], "-hsm_cer",
            hsm.pki["server_cert"]]
    with hsm.console(build_dir, args) as con:
        assert con.wait_exit() == 1
        assert f"Error opening the file. {missing}" in con.transcript()


# A login file is a key or a certificate of a few KiB: one past the limit is
# refused by its size, naming the limit, before a byte of it is read and
# before the key's password is asked; one at the limit is read.
@pytest.mark.parametrize("size,refused", [(64 * 1024 + 1, True), (1 << 30, True), (64 * 1024, False)],
                         ids=["one-past", "1GiB", "at-the-limit"])
def test_a_login_file_past_its_limit_is_refused_naming_it(console_hsm, build_dir, tmp_path, size, refused):
    hsm = console_hsm
    big = tmp_path / "big.key"
    with open(big, "wb") as f:
        f.truncate(size)  # sparse: its size is what is refused
    args = [hsm.addr, "operator", "-pri", str(big), "-pri_cer", hsm.pki["client_cert"], "-hsm_cer",
            hsm.pki["server_cert"]]
    with hsm.console(build_dir, args) as con:
        if refused:
            assert con.wait_exit() == 1
            assert (f"Error opening the file. {big}: larger than 64 KiB, the most a login key or certificate "
                    "file holds") in con.transcript()
            assert "Private key password:" not in con.transcript()
        else:
            con.expect("Private key password:")


def test_credential_store_login_and_missing_credential(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
        assert con.wait_exit() == 1
        assert "Error reading windows credential." in con.transcript()
    write_credential(hsm, hsm.addr, "operator", PASSWORD)
    with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
        con.expect("Using windows credential authentication.")
        assert "HSM User Password" not in con.transcript()
        con.expect("Option: ")
        assert f"Addr {hsm.addr} e - " in con.text() and " - ID operator" in con.text()
        con.answer("0")
        assert con.wait_exit() == 0
    assert [(e["user"], e["ok"]) for e in logins(hsm)] == [("operator", True)]


@pytest.mark.parametrize("part, mode, reason", [
    ("credentials", 0o644, "must be owned by the user with mode 0600 (has 0644)"),
    ("", 0o755, "must be owned by the user with mode 0700 (has 0755)"),
], ids=["file-0644", "folder-0755"])
def test_credential_store_refused_is_named_with_its_reason(console_hsm, build_dir, part, mode, reason):
    # The credential was saved: a store that others may read is refused, and
    # the user hears why rather than only that nothing could be read.
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    write_credential(hsm, hsm.addr, "operator", PASSWORD)
    os.chmod(os.path.join(hsm.home, "config", "velkor", part), mode)
    with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
        assert con.wait_exit() == 1
        text = con.transcript()
    assert "Error reading windows credential." in text
    assert "Credential store not read:" in text and reason in text, text
    assert PASSWORD not in text
    assert logins(hsm) == []


def test_expired_password_changed_at_login_then_used(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, expired=True)
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Do you want to change your password now ([y]/n)?")
        con.answer("y")
        con.expect("New Password: ")
        con.password("newpass77")
        con.expect("Confirm new password: ")
        con.password("newpass77")
        con.expect("Password changed successfully.")
        assert finish_at_menu(con) == 0
        assert "newpass77" not in con.transcript()
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password("newpass77")
        assert finish_at_menu(con) == 0


def leave_from_anywhere(con):
    """ENTER at each pause and 0 at each menu until the console ends; its
    exit status."""
    from test_console_change_walk import leave
    return leave(con)


@pytest.mark.parametrize("where", ["at login", "My Password"])
@pytest.mark.parametrize("store", ["kept", "refused-meanwhile"])
def test_own_password_changed_at_a_saved_login_follows_to_the_store(console_hsm, build_dir, store, where):
    """A --cm login whose user changes the password (an expired one at the
    login, or at Users, My Password): the change is saved for the next --cm
    login, or the console says plainly the saved one is stale (here the
    store was opened to others while the new password was typed, and is
    refused)."""
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, expired=where == "at login")
    write_credential(hsm, hsm.addr, "operator", PASSWORD)
    store_file = os.path.join(hsm.home, "config", "velkor", "credentials")
    with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
        if where == "at login":
            con.expect("Do you want to change your password now ([y]/n)?")
            con.answer("y")
        else:
            con.expect("Option: ")
            con.answer(str(entry_number(con.text(), "My Password")))
            con.expect("Old Password: ")
            con.password(PASSWORD)
        con.expect("New Password: ")
        if store == "refused-meanwhile":
            os.chmod(store_file, 0o644)
        con.password("newpass77")
        con.expect("Confirm new password: ")
        con.password("newpass77")
        con.expect("Password changed successfully.")
        # A saved credential the HSM no longer takes is a failure the next
        # --cm login meets: a script must not read success.
        assert leave_from_anywhere(con) == (OPERATION_FAILED if store == "refused-meanwhile" else 0)
        shown = " ".join(con.transcript().split())
    assert "newpass77" not in shown
    if store == "refused-meanwhile":
        assert (f"The credential saved for '{hsm.addr}' could not be updated: it still holds the old password"
                in shown), shown
        os.chmod(store_file, 0o600)
        with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
            # the old password, refused, as the words said
            assert con.wait_exit() != 0 and "Error opening session." in con.transcript()
        return
    assert f"The credential saved for '{hsm.addr}' now holds the new password." in shown, shown
    with hsm.console(build_dir, ["--cm", hsm.addr]) as con:
        assert finish_at_menu(con) == 0
    assert [(e["user"], e["ok"]) for e in logins(hsm)][-1] == ("operator", True)


def test_declined_password_change_ends_with_the_expired_code(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, expired=True)
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Do you want to change your password now ([y]/n)?")
        con.answer("n")
        assert con.wait_exit() == 5178 % 256
        assert "Error opening session. Password expired. (5178)" in con.transcript()
        assert con.terminal_mode_is_normal()


def test_certificate_export_equals_what_tls_clients_receive(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    out = tmp_path / "hsm.pem"
    with hsm.console(build_dir, [hsm.addr, "-g", str(out), "-p", "5000"]) as con:
        assert con.wait_exit() == 0
        assert "Certificate exported successfully." in con.transcript()
    from test_hsm_tls_cert import HandshakeRelay, s_client_certificate
    relay = HandshakeRelay(hsm.addr, 4433)
    try:
        shown = s_client_certificate(hsm.addr, relay.port)
    finally:
        relay.close()
    assert out.read_text() == shown


def test_a_blocked_user_never_ends_with_zero(console_hsm, build_dir):
    """5120 is a multiple of 256: cut to 8 bits it would read as success."""
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    hsm.control({"cmd": "admin", "op": "set_policy", "policy": [2, 90, 5, 8, 1, 1, 1]})
    for _ in range(2):
        with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
            con.expect("HSM User Password:")
            con.password("wrongpw1")
            assert con.wait_exit() == 5002 % 256
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        assert con.wait_exit() == 254
        assert "Error opening session. Security subsystem access-denied and user blocked. (5120)" in con.transcript()
    # Through a pipe, as a script runs it: the step after && never runs.
    from console_driver import vkshell_path
    run = subprocess.run(["bash", "-c", '"$0" "$@" && echo NEXT-STEP', vkshell_path(build_dir), hsm.addr, "operator"],
                         input=PASSWORD + "\n", env=hsm.env(), cwd=hsm.home, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 254, run.stdout + run.stderr
    assert "NEXT-STEP" not in run.stdout and "(5120)" in run.stderr
    assert [e["reason"] for e in logins(hsm)] == ["wrong password"] * 2 + ["user blocked"] * 2


def tofu_env(hsm):
    """The library's default trust: the first certificate an HSM shows is recorded."""
    env = hsm.env()
    del env["HSM_TLS_TRUST"]
    return env


def openssl_fingerprint(cert_path):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def test_tls_trust_on_first_use_is_shown_on_the_screen(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    env = tofu_env(hsm)
    known = env.get("HSM_KNOWN_HSMS") or os.path.join(hsm.home, "config", "velkor", "known_hsms")
    seen = openssl_fingerprint(hsm.pki["server_cert"])
    peer = f"{hsm.addr}:4433"

    def run(expect_code):
        with hsm.console(build_dir, [hsm.addr, "operator"], env=env) as con:
            con.expect("HSM User Password:")
            con.password(PASSWORD)
            if expect_code == 0:
                con.expect("Option: ")
                # Still on the screen under the menu's header, not erased
                # with the scrollback by the menu's clear.
                shown = con.text()
                unwrapped = shown.replace("\n", "")  # the fingerprint line is wider than the screen
                if "First connection" in con.transcript():
                    assert "First connection to this HSM: its TLS certificate was recorded as known." in shown
                    assert f"SHA-256 fingerprint: {seen}" in unwrapped and "Main Menu" in shown
                con.answer("0")
                assert con.wait_exit() == 0
            else:
                assert con.wait_exit() == expect_code
            return con.transcript()

    first = run(0)
    assert "First connection to this HSM: its TLS certificate was recorded as known." in first
    assert f"Address: {peer}" in first and f"SHA-256 fingerprint: {seen}" in first and f"Recorded in: {known}" in first
    assert "First connection" not in run(0)

    # Another certificate recorded for this address: refused before the login.
    other = openssl_fingerprint(hsm.pki["ca_cert"])
    with open(known, encoding="utf-8") as f:
        text = f.read()
    with open(known, "w", encoding="utf-8") as f:
        f.write("# HSMs of the lab\n" + text.replace(seen, other))
    refused = run(1098 % 256)
    assert "Error opening session." in refused and "(1098)" in refused
    assert f"Recorded in {known}, line 2:\n{peer} {other}\n" in refused
    assert "If the change is expected, remove that line and connect again." in refused
    assert len(logins(hsm)) == 2


def test_tls_trust_off_is_shown_on_the_screen(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    env = hsm.env()
    env["HSM_TLS_TRUST"] = "off"
    with hsm.console(build_dir, [hsm.addr, "operator"], env=env) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        assert "Warning: HSM_TLS_TRUST=off, the HSM's TLS certificate was not checked." in con.text()
        assert "Main Menu" in con.text()
        con.answer("0")
        assert con.wait_exit() == 0
    # A clear session has no certificate to check: no warning.
    with hsm.console(build_dir, [hsm.addr, "operator", "-c"], env=env) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        assert finish_at_menu(con) == 0
        assert "HSM_TLS_TRUST=off" not in con.transcript()
