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
of its own, a daemon) stays its descendant. Where it may (root, or the
user namespace tests/isolated makes), the command runs in a PID namespace
of its own under a small init (this script with --init, with its own
/proc), which dies with the guard: the guard killed outright (SIGKILL, an
out-of-memory kill) takes every process of the test with it, which no
subreaper can do. When the command ends, when the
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
CLONE_NEWNS = 0x00020000
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 0x4000, 1 << 18
GRACE_S = 5.0
INIT_FLAG = "--init"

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


def _own_pid_namespace(libc):
    """The guard's next child is the first process of a new PID namespace;
    False where the kernel refuses it (no privilege)."""
    return libc.unshare(CLONE_NEWPID) == 0


def run_as_init(argv):
    """The first process of the test's PID namespace: mounts the
    namespace's /proc (in a mount namespace of its own, so the pids the
    test's tools read there are its own), runs the command, passes it the
    ending signals, reaps what is orphaned, and when the command ends, ends
    the rest (SIGTERM, then its own exit kills whatever is left)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0
            or libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None) != 0):
        print(f"test_guard: cannot mount the test's /proc: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 2
    command = None

    def forward(signum, _frame):
        if command is not None and command.returncode is None:
            try:
                os.kill(command.pid, signum)
            except ProcessLookupError:
                pass

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)
    command = subprocess.Popen(argv)
    while True:
        pid, status = os.wait()
        if pid == command.pid:
            command.returncode = os.waitstatus_to_exitcode(status)
            break
    try:
        os.kill(-1, signal.SIGTERM)  # from the namespace's init: every other process of it
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + GRACE_S
    while time.monotonic() < deadline:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                time.sleep(0.05)
        except ChildProcessError:
            break  # nothing left
    status = command.returncode
    return 128 - status if status < 0 else status


def main(argv):
    if argv[:1] == [INIT_FLAG]:
        return run_as_init(argv[1:])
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
    if _own_pid_namespace(libc):
        argv = [sys.executable, os.path.abspath(__file__), INIT_FLAG] + argv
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
