# SPDX-License-Identifier: Apache-2.0
"""A terminal closed while the HSM holds a step of Users Create ends the
console at once, whichever of its standard streams the terminal is: the
answers may come from a pipe or a file (a script) while the screens show on
the terminal, or only the errors go there. The HSM has made the user and
never answers while the console runs; the console ends with the hang-up's
status and says the user may have been created."""
import fcntl
import os
import pty
import signal
import subprocess
import termios

import pytest

from console_driver import vkshell_path
from test_console_ending_signals import ended_status
from time_bounds import bound
from vkshell_users_support import add_user, user_state

ADMIN, ADMIN_PWD, NEW_USER = "admin", "s3cret", "newuser"
# Main menu "18 - Create", an operator, its id and password twice, and "n"
# at M of N, the second factor and the change at next logon.
ANSWERS = [ADMIN_PWD, "18", "2", NEW_USER, "passw0rd", "passw0rd", "n", "n", "n", "", "0"]
MAY_HAVE = f"User '{NEW_USER}' may have been created"

# (what the answers come from, where the screens go, where the errors go):
# "tty" is the terminal that is closed, "file" a file of the test's.
FORMS = [("pipe", "tty", "file"), ("file", "tty", "file"), ("file", "file", "tty")]


@pytest.mark.parametrize("form", FORMS, ids=["-".join(f) for f in FORMS])
def test_a_closed_terminal_ends_a_held_create(console_hsm, build_dir, tmp_path, form):
    hsm = console_hsm
    add_user(hsm.sim, ADMIN, ADMIN_PWD, 0xFFFFFFF)
    # The HSM makes the user, and its answer never comes while the console runs.
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": 21, "hold_answer": "h"}]})
    source, screens, errors = form
    answers = tmp_path / "answers"
    answers.write_text("\n".join(ANSWERS) + "\n")
    shown, said = tmp_path / "shown", tmp_path / "said"
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for number in range(1, signal.NSIG):
            try:
                signal.signal(number, signal.SIG_DFL)
            except (OSError, ValueError):
                pass

    with open(answers, "rb") as answers_in, open(shown, "wb") as shown_out, open(said, "wb") as said_out:
        child = subprocess.Popen(
            [vkshell_path(build_dir), hsm.addr, ADMIN, "-p", hsm.port],
            stdin=subprocess.PIPE if source == "pipe" else answers_in,
            stdout=slave if screens == "tty" else shown_out,
            stderr=slave if errors == "tty" else said_out,
            env=hsm.env(), cwd=hsm.home, preexec_fn=own_terminal, pass_fds=(slave,))
    os.close(slave)
    try:
        if source == "pipe":
            child.stdin.write(answers.read_bytes())
            child.stdin.flush()
        # The terminal's screen is read meanwhile, so a full one never holds the console.
        reader = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
        # Closed: the reader's copy too.
        reader.kill()
        reader.wait()
        os.close(master)
        master = -1
        status = ended_status(child.pid, bound(5))
        assert status is not None, f"{form}: the console still runs with its terminal closed"
        child.returncode = status
    finally:
        hsm.control({"cmd": "release", "name": "h"})
        if master >= 0:
            os.close(master)
        if child.returncode is None:
            child.kill()
            child.wait()
    assert status == 128 + signal.SIGHUP, f"{form}: ended with {status}"
    assert user_state(hsm.sim, NEW_USER) is not None
    if errors == "file":
        assert MAY_HAVE in " ".join(said.read_text().split()), said.read_text()


def test_a_closed_terminal_leaves_a_console_that_ignores_hang_ups_to_finish(console_hsm, build_dir):
    """Started to outlive its terminal (the hang-up ignored, as nohup does):
    the closed terminal ends nothing at once. The step gets its answer, the
    user is made, and the console then ends at the end of its input."""
    from console_driver import default_signals
    hsm = console_hsm
    add_user(hsm.sim, ADMIN, ADMIN_PWD, 0xFFFFFFF)
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": 21, "hold_answer": "h"}]})

    def hang_ups_ignored():
        default_signals()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    con = hsm.console(build_dir, [hsm.addr, ADMIN, "-p", hsm.port]).start(preexec_fn=hang_ups_ignored)
    pid = con.child.pid
    status = None
    try:
        con.expect("HSM User Password:")
        con.password(ADMIN_PWD)
        for prompt, answer in zip(["Option: ", "Option: ", "User ID: "], ANSWERS[1:4]):
            con.expect(prompt)
            con.answer(answer)
        for prompt in ("Password: ", "Confirm password: "):
            con.expect(prompt)
            con.password("passw0rd")
        for _ in range(3):
            con.expect("(y/[n]): ")
            con.answer("n")
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
        os.close(con.child.child_fd)
        con.child.child_fd = -1
        # Still at the step: nothing but the HSM's answer ends it.
        status = ended_status(pid, 1)
        assert status is None, f"the console ignoring hang-ups ended with its terminal: {status}"
        hsm.control({"cmd": "release", "name": "h"})
        status = ended_status(pid, bound(10))
    finally:
        hsm.control({"cmd": "release", "name": "h"})
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        con.child = None
    # the end of input at the pause after the screen
    assert status == 1, f"ended with {status}"
    assert user_state(hsm.sim, NEW_USER) is not None
