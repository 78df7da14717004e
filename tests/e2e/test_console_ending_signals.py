# SPDX-License-Identifier: Apache-2.0
"""Every ending signal, a closed terminal among them, at generated moments
of every operation whose steps each change the HSM with no question between
them (Users Create with a second factor, the PKCS#12 import, a custodian's
key part): the console ends within its bound, with the signal's status, and
what the HSM holds afterwards is what the console said (a whole operation
said done, or the take-back or the "may have" words).

A signal sent from outside waits for the step under way: the HSM's answer is
let go once the signal is at the console, and the console then ends. A
closed terminal has nobody left to answer or to send a second signal: the
console ends at once, with the HSM never answering and no receive time-out,
and its words go to the standard error it was given (a file here, as a
script or a remote session would keep them).

The cases are drawn from a fixed seed (VKSHELL_SIGNAL_SEED to draw others);
a failing case names its seed and its draw."""
import os
import random
import signal
import time

import pytest

from console_support import HELD_NOTICE, HELD_SIGNALS, signal_pending, still_running
from test_console_multistep import OPERATOR, OPERATOR_PWD, PAUSE, TABLE, Walk
from time_bounds import bound
from vkshell_users_support import add_user

SEED = int(os.environ.get("VKSHELL_SIGNAL_SEED", "125"))
OPS = ("create-user-totp", "pkcs12", "custodian")
CLOSED = "closed terminal"
CASES_PER_OP = 16
# What each operation's state is when it changed nothing.
UNTOUCHED = {"create-user-totp": None, "pkcs12": [], "custodian": ([], False)}


def draw():
    rng = random.Random(SEED)
    cases = []
    for op in OPS:
        for i in range(CASES_PER_OP):
            # A closed terminal is a few cases of each operation whatever
            # the draw, held at a step, as the one an HSM never answers.
            sig = CLOSED if i < 4 else rng.choice(HELD_SIGNALS + [CLOSED])
            # held: the step at this place of the steps after the last
            # answer is held at the HSM; after: no step is held, the signal
            # comes this many milliseconds after the last answer
            moment = ("held", rng.random()) if i < 4 or rng.random() < 0.75 else ("after", rng.randrange(0, 60))
            cases.append((op, i, sig, moment))
    return cases


CASES = draw()


class Counted:
    """A console whose answers note how many requests the HSM had received
    before each: the last one is where the operation's steps begin."""

    def __init__(self, con, hsm):
        self._con, self._hsm, self.before_answer = con, hsm, []

    def __getattr__(self, name):
        return getattr(self._con, name)

    def answer(self, text):
        self.before_answer.append(len(self._hsm.requests()))
        self._con.answer(text)

    def password(self, text):
        self.before_answer.append(len(self._hsm.requests()))
        self._con.password(text)


def fresh(hsm, op, folder):
    hsm.control({"cmd": "auth", "op": "reset"})
    hsm.control({"cmd": "user_admin", "op": "reset"})
    hsm.control({"cmd": "keys", "op": "clear"})
    hsm.control({"cmd": "clear"})
    add_user(hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    ctx = folder / "out"
    ctx.mkdir(parents=True)
    if TABLE[op].get("setup"):
        TABLE[op]["setup"](hsm, str(ctx))
    return str(ctx)


def console_with_errors_in(hsm, build_dir, errors):
    """A console at the main menu whose standard error goes to a file."""
    con = hsm.console(build_dir, [hsm.addr, OPERATOR, "-p", hsm.port])
    # the same process (exec), so the terminal's session leader is the console
    con.args = ["-c", 'exec "$0" "$@" 2>"$VK_ERRORS"', con.program, *con.args]
    con.program = "/bin/sh"
    con.env = dict(con.env, VK_ERRORS=str(errors))
    con.start()
    con.expect("HSM User Password:")
    con.password(OPERATOR_PWD)
    con.expect("Option: ")
    return con


MEASURED = {}


def measure(hsm, build_dir, op, folder):
    """(requests before the last answer, requests up to the pause), both
    counted from the main menu."""
    if op not in MEASURED:
        ctx = fresh(hsm, op, folder / "measure")
        con = console_with_errors_in(hsm, build_dir, folder / "measure.err")
        base = len(hsm.requests())
        counted = Counted(con, hsm)
        TABLE[op]["walk"](Walk(counted), ctx)
        con.expect(PAUSE)
        shown = con.transcript()
        assert TABLE[op]["success"] in shown + (folder / "measure.err").read_text(), shown
        assert TABLE[op]["state"](hsm, ctx) == TABLE[op]["whole"]
        MEASURED[op] = counted.before_answer[-1] - base, len(hsm.requests()) - base
        con.close()
    return MEASURED[op]


def ended_status(pid, limit):
    """The exit status of a console whose terminal is gone, once it ended
    within limit seconds; None when it is still running then."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        time.sleep(0.02)
    return None


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_an_ending_signal_at_a_generated_moment(console_hsm, build_dir, tmp_path, case):
    hsm = console_hsm
    op, _, sig, moment = case
    where = f"seed {SEED}, case {case}"
    first, last = measure(hsm, build_dir, op, tmp_path)
    assert last > first, f"{where}: no step after the last answer"
    ctx = fresh(hsm, op, tmp_path / "run")
    errors = tmp_path / "run.err"
    con = console_with_errors_in(hsm, build_dir, errors)
    pid = con.child.pid
    base = len(hsm.requests())
    held = moment[0] == "held"
    if held:
        k = first + int(moment[1] * (last - first))
        hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] * (k - (len(hsm.requests()) - base)) +
                     [{"kind": "pass", "hold_answer": "h"}]})
    number = signal.SIGHUP if sig == CLOSED else getattr(signal, "SIG" + sig)
    ended_at_first = False
    try:
        TABLE[op]["walk"](Walk(con), ctx)
        if held:
            assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": 10000})["held"], where
        else:
            time.sleep(moment[1] / 1000)
        if sig == CLOSED:
            # The HSM has acted on the held step, and never answers while
            # the console runs.
            os.close(con.child.child_fd)
            con.child.child_fd = -1
            status = ended_status(pid, bound(5))
            assert status is not None, f"{where}: the console still runs with its terminal closed"
            con.child = None
        else:
            os.kill(pid, number)
            deadline = time.monotonic() + bound(10)
            while not (signal_pending(pid, number) or HELD_NOTICE in errors.read_text()):
                assert time.monotonic() < deadline, f"{where}: the signal never reached the console"
                con._pump(0.02)
            # A change held at the HSM is waited for: a console that ended
            # at the first signal while the answer was held may only have
            # been reading (the HSM left as it was, checked below).
            ended_at_first = held and not still_running(pid)
            if held:
                hsm.control({"cmd": "release", "name": "h"})
            status = con.wait_exit(timeout=20)
    finally:
        if held:
            hsm.control({"cmd": "release", "name": "h"})
        if con.child is not None and con.child.child_fd == -1:
            os.kill(pid, signal.SIGKILL)   # still running: the case has failed
            os.waitpid(pid, 0)
    shown = con.transcript() + errors.read_text()
    shown = " ".join(shown.split())
    assert status == 128 + number, f"{where}: ended with {status}:\n{shown}"
    state = TABLE[op]["state"](hsm, ctx)
    if sig != CLOSED and ended_at_first:
        assert state == UNTOUCHED[op], \
            f"{where}: the console ended at the first signal, before the HSM answered a change: {state}\n{shown}"
    if TABLE[op]["success"] in shown:
        assert state == TABLE[op]["whole"], f"{where}: success said, the HSM holds {state}:\n{shown}"
    else:
        assert TABLE[op]["words_match"](shown, state), f"{where}: the HSM holds {state}, the console said:\n{shown}"
