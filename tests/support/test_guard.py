# SPDX-License-Identifier: Apache-2.0
"""Runs one test command (tests/isolated starts it in its network namespace)
with a time limit that grows with the machine's load, and leaves no process
of it behind.

    test_guard.py COMMAND [ARGS...]

VQ_TEST_TIMEOUT (seconds, on a quiet machine; unset or 0: no limit of its
own) is spent at the rate the drivers' waits grow (time_bounds.scale(),
read every second): a second of wall time at a load of 4 per core costs a
quarter of a second of the limit, so a file that passes on a quiet machine
passes on a busy one, only later, while a file that hangs still ends. CTest's
own TIMEOUT of such a test is the limit at the largest factor, a last resort
this guard always comes before.

The guard is the child subreaper of everything the command starts: a
process that leaves its parent or its session (Xvfb started in a session
of its own, a daemon) stays its descendant. When the command ends, when the
limit is spent, and on SIGTERM, SIGINT or SIGHUP (CTest ending the test, a
person's Ctrl-C), every descendant still there gets SIGTERM, then SIGKILL
after a grace, and is reaped. Exits with the command's status (124 after the
limit, 128 + the signal after a signal).
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import time_bounds  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
GRACE_S = 5.0

_ended_by = []


def _on_signal(signum, _frame):
    _ended_by.append(signum)


def _die_with_guard():
    # The command dies with the guard even if the guard is killed outright.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def descendants(root):
    """Pids of every process below root, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold blanks and parentheses: the fields after it count.
        fields = stat[stat.rfind(b")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all(me):
    """SIGTERM to every descendant, SIGKILL to what is left after the grace."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = descendants(me)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + GRACE_S
        while pids and time.monotonic() < deadline:
            _reap()
            pids = descendants(me)
            if pids:
                time.sleep(0.05)
        if not pids:
            return


def main(argv):
    if not argv:
        print("usage: test_guard.py COMMAND [ARGS...]", file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"test_guard: cannot become the subreaper: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 2
    limit = float(os.environ.get("VQ_TEST_TIMEOUT", "0") or 0)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    me = os.getpid()
    command = subprocess.Popen(argv, preexec_fn=_die_with_guard)
    spent = 0.0
    started = last = time.monotonic()
    status = None
    while status is None:
        try:
            status = command.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            pass
        _reap()
        now = time.monotonic()
        spent += (now - last) / time_bounds.scale()
        last = now
        if status is not None:
            break
        if _ended_by:
            print(f"test_guard: ended by signal {_ended_by[0]}; ending the test's processes", file=sys.stderr)
            status = 128 + _ended_by[0]
        elif limit > 0 and spent >= limit:
            print(f"test_guard: {' '.join(argv)} ran past its time-out ({limit:.0f} s on a quiet machine,"
                  f" {now - started:.0f} s at this load); ending the test's processes", file=sys.stderr)
            status = 124
    if status < 0:
        status = 128 - status
    end_all(me)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
