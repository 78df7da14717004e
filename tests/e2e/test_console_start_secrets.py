# SPDX-License-Identifier: Apache-2.0
"""The text console's start: an access token never stays where other local
users read it (the process's arguments, as ps and /proc/PID/cmdline show
them), "-a -" reads it as a secret (unechoed on a terminal, a line from a
pipe), and a connection the HSM drops between a good login and the menus
asks for the password again only on a terminal: from a script the next line
is a menu answer, never a password."""
import base64
import os
import subprocess

import pytest

from console_driver import vkshell_path
from console_support import PROBE_CODE, write_credential
from time_bounds import bound

PASSWORD = "s3cretpw"
TOKEN_KEY = "00112233445566778899aabbccddeeff"
# The access-mask read, and the information read that come between the
# login and the menus (the login itself reads the information once).
ACL_READ = 30
DROPS = {
    "access mask": [{"kind": "close", "for_code": ACL_READ}],
    "information": [{"kind": "pass", "for_code": PROBE_CODE}, {"kind": "close", "for_code": PROBE_CODE}],
}


def token_for(user):
    """Base64 of the user (16 bytes) and the token key."""
    return base64.b64encode(user.encode().ljust(16, b"\0") + bytes.fromhex(TOKEN_KEY)).decode()


def logins(hsm):
    return hsm.control({"cmd": "auth", "op": "log"})["logins"]


def piped(hsm, build_dir, args, lines):
    return subprocess.run([vkshell_path(build_dir), *args], input="".join(line + "\n" for line in lines),
                          env=hsm.env(), cwd=hsm.home, capture_output=True, text=True, timeout=bound(60))


def shown_arguments(pid):
    """The arguments as other users see them: /proc/PID/cmdline and ps."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        cmdline = f.read().decode(errors="replace")
    ps = subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(pid)], capture_output=True, text=True,
                        check=True).stdout
    return cmdline, ps


@pytest.mark.parametrize("form", ["<address> -a <token>", "<address> <user> -p <port> -a <token>",
                                  "<address> -a <token> -a <another>",
                                  "<address> <user> -a <token> -p <port> -a <another>"])
def test_a_token_on_the_command_line_is_blanked_at_the_start(console_hsm, build_dir, form):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, token_key=TOKEN_KEY, acl=0)
    token = token_for("operator")
    # A second "-a" (a script's mistake) is blanked too; the first is used.
    another = token_for("someone")
    args = {"<address> -a <token>": [hsm.addr, "-a", token, "-p", hsm.port],
            "<address> <user> -p <port> -a <token>": [hsm.addr, "operator", "-p", hsm.port, "-a", token],
            "<address> -a <token> -a <another>": [hsm.addr, "-a", token, "-p", hsm.port, "-a", another],
            "<address> <user> -a <token> -p <port> -a <another>": [hsm.addr, "operator", "-a", token, "-p", hsm.port,
                                                                   "-a", another]}[form]
    # The login's answer is held: the console is still starting.
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold_answer": "login"}]})
    with hsm.console(build_dir, args) as con:
        hsm.control({"cmd": "held", "name": "login", "timeout_ms": int(bound(20) * 1000)})
        cmdline, ps = shown_arguments(con.child.pid)
        assert token not in cmdline and token not in ps, (cmdline, ps)
        assert another not in cmdline and another not in ps, (cmdline, ps)
        assert hsm.addr in ps and "-a" in ps
        hsm.control({"cmd": "release", "name": "login"})
        con.expect("Option: ")
        assert "Using access token authentication." in con.transcript()
        cmdline, ps = shown_arguments(con.child.pid)
        assert token not in cmdline and token not in ps
        assert another not in cmdline and another not in ps
        con.answer("0")
        assert con.wait_exit() == 0
    assert [(e["user"], e["kind"], e["ok"]) for e in logins(hsm)] == [("operator", "token", True)]


def test_a_token_read_from_the_terminal_is_not_echoed(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, token_key=TOKEN_KEY, acl=0)
    token = token_for("operator")
    with hsm.console(build_dir, [hsm.addr, "-a", "-", "-p", hsm.port]) as con:
        con.expect("Access Token: ")
        con.password(token)
        con.expect("Option: ")
        assert token not in con.transcript()
        assert "Using access token authentication." in con.transcript()
        con.answer("0")
        assert con.wait_exit() == 0


@pytest.mark.parametrize("lines,status,ok", [
    ([token_for("operator"), "0"], 0, True),
    ([], 1, None),                        # no token given: nothing is sent
    ([token_for("nobody")], 5020 % 256, False),
])
def test_a_token_read_from_a_pipe(console_hsm, build_dir, lines, status, ok):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, token_key=TOKEN_KEY, acl=0)
    run = piped(hsm, build_dir, [hsm.addr, "-a", "-", "-p", hsm.port], lines)
    assert run.returncode == status, run.stdout + run.stderr
    assert [e["ok"] for e in logins(hsm)] == ([] if ok is None else [ok])
    if ok:
        assert "Main Menu" in run.stdout
    if lines:
        assert lines[0] not in run.stdout + run.stderr


@pytest.mark.parametrize("dropped,words", [("access mask", "Error retrieving user acl."),
                                           ("information", "Error recovering HSM info.")])
def test_a_drop_before_the_menus_asks_again_on_a_terminal(console_hsm, build_dir, dropped, words):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    hsm.sim.script(*DROPS[dropped])
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect(words)
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0
    assert [e["ok"] for e in logins(hsm)] == [True, True]


@pytest.mark.parametrize("dropped", DROPS)
def test_a_drop_before_the_menus_ends_a_script_with_the_transport_code(console_hsm, build_dir, dropped):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    hsm.sim.script(*DROPS[dropped])
    # A script's answers: the password, then the menus' "0".
    run = piped(hsm, build_dir, [hsm.addr, "operator"], [PASSWORD, "0"])
    out = run.stdout + run.stderr
    assert run.stdout.count("HSM User Password:") == 1, out
    assert [e["ok"] for e in logins(hsm)] == [True], "the menus' answer reached the HSM as a password"
    assert "Main Menu" not in run.stdout
    error = [line for line in run.stderr.splitlines() if line.startswith("Error ")]
    assert error and error[0].endswith(")"), out
    code = int(error[0].rsplit("(", 1)[1].rstrip(")"))
    assert code < 0, "a transport failure: " + error[0]
    assert run.returncode == code % 256, out


@pytest.mark.parametrize("given,kind", [("argument", "token"), ("-a -", "token"), ("saved credential", "password")])
def test_a_login_that_asks_nothing_logs_in_again_after_a_drop(console_hsm, build_dir, given, kind):
    """Nothing is asked again: the token given once (its argument blanked,
    or its line read) or the saved credential is used again, in a script too."""
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, token_key=TOKEN_KEY, acl=0x40)
    hsm.sim.script(*DROPS["access mask"])
    token = token_for("operator")
    if given == "argument":
        run = piped(hsm, build_dir, [hsm.addr, "-a", token, "-p", hsm.port], ["0"])
    elif given == "-a -":
        run = piped(hsm, build_dir, [hsm.addr, "-a", "-", "-p", hsm.port], [token, "0"])
    else:
        write_credential(hsm, hsm.addr, "operator", PASSWORD)
        run = piped(hsm, build_dir, ["--cm", hsm.addr, "-p", hsm.port], ["0"])
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Error retrieving user acl." in run.stderr and "Main Menu" in run.stdout
    assert [(e["kind"], e["ok"]) for e in logins(hsm)] == [(kind, True)] * 2
