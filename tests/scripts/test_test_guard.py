# SPDX-License-Identifier: Apache-2.0
"""tests/support/test_guard.py, which tests/isolated runs every pytest file
under: its time limit grows with the load as the drivers' waits do, and a
test it ends (its limit spent, or CTest or a person ending it) leaves no
process behind, also one in a session of its own (as the GUI driver starts
Xvfb); a command a signal ends (a crash, the out-of-memory killer) is a
failure, never a pass."""
import os
import signal
import subprocess
import sys
import time
import uuid

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUARD = os.path.join(SRC, "tests", "support", "test_guard.py")


def leaker(mark, then):
    """A shell command that starts a process in a session of its own (its
    command line carries `mark`), says so, then runs `then`."""
    return ["/bin/bash", "-c", f"setsid /bin/bash -c 'exec -a {mark} sleep 600' & echo started; {then}"]


def alive(mark):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == mark.encode():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def guard(command, env, unset=(), **kwargs):
    full = dict(os.environ)
    for name in ("VQ_TEST_TIME_SCALE",) + tuple(unset):
        full.pop(name, None)
    full.update(env)
    return subprocess.Popen([sys.executable, GUARD] + command, env=full, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def test_a_limit_spent_ends_the_test_and_all_it_started():
    # When, too: not before the limit (timed from before the guard starts,
    # so the guard's own start only adds), and well before twice the limit
    # (timed from the command's first line, which comes after the guard's
    # start): half the limit is left to a loaded machine's delays, and a
    # guard that spent the limit at half the rate still ends past it.
    limit = 4
    mark = f"vq-guard-{uuid.uuid4().hex[:8]}"
    before_guard = time.monotonic()
    p = guard(leaker(mark, "sleep 600"), {"VQ_TEST_TIMEOUT": str(limit), "VQ_TEST_TIME_SCALE": "1"})
    assert p.stdout.readline().strip() == "started"
    command_running = time.monotonic()
    assert wait_until(lambda: alive(mark) != [])
    out, err = p.communicate(timeout=120)
    ended = time.monotonic()
    assert p.returncode == 124, out + err
    assert "ran past its time-out" in err
    assert alive(mark) == []
    assert ended - before_guard >= limit, f"ended {ended - before_guard:.2f} s after the start, limit {limit} s"
    assert ended - command_running < 1.5 * limit, \
        f"ended {ended - command_running:.2f} s after the command started, limit {limit} s"


def test_the_limit_grows_with_the_load():
    # 3 s of wall time at the largest factor spends 0.375 s of a 2 s limit,
    # which the wall's 3 s would spend. The limit lasts 16 s of wall time: the
    # guard's and its init's own start on a loaded machine fit in it (at a
    # factor of 4 and a 1 s limit, a load of 5 per core spent it).
    p = guard(["/bin/sh", "-c", "sleep 3; echo finished"], {"VQ_TEST_TIMEOUT": "2", "VQ_TEST_TIME_SCALE": "8"})
    out, err = p.communicate(timeout=120)
    assert (p.returncode, out.strip()) == (0, "finished"), err


def test_the_commands_status_is_kept_and_what_it_left_is_ended():
    # With its own PID namespace and without one (where the kernel refuses
    # it, the guard alone ends what the command left).
    for start in (guard, guard_without_pid_namespace):
        mark = f"vq-guard-{uuid.uuid4().hex[:8]}"
        p = start(leaker(mark, f"until grep -qs {mark} /proc/[0-9]*/cmdline; do sleep 0.05; done; exit 3"),
                  {"VQ_TEST_TIMEOUT": "0"})
        p.wait(timeout=120)  # what is left would hold its output open
        left = alive(mark)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 3, (start.__name__, out + err)
        assert left == [], start.__name__


def test_sigterm_ends_the_test_and_all_it_started():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        mark = f"vq-guard-{uuid.uuid4().hex[:8]}"
        p = guard(leaker(mark, "sleep 600"), {"VQ_TEST_TIMEOUT": "0"})
        assert p.stdout.readline().strip() == "started"
        assert wait_until(lambda: alive(mark) != [])
        p.send_signal(sig)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 128 + sig, err
        assert alive(mark) == [], sig


def test_the_guard_killed_outright_leaves_nothing_behind():
    # SIGKILL gives the guard no moment to end anything: what the test
    # started (in a session of its own, or orphaned) must end with it.
    mark = f"vq-guard-{uuid.uuid4().hex[:8]}"
    orphan = f"vq-guard-{uuid.uuid4().hex[:8]}"
    p = guard(leaker(mark, f"(exec -a {orphan} sleep 600 &); sleep 600"), {"VQ_TEST_TIMEOUT": "0"})
    assert p.stdout.readline().strip() == "started"
    assert wait_until(lambda: alive(mark) != [] and alive(orphan) != [])
    p.kill()
    p.wait(timeout=120)  # what is left may hold its output open
    assert wait_until(lambda: alive(mark) == [] and alive(orphan) == []), (alive(mark), alive(orphan))


def guard_without_pid_namespace(command, env, unset=()):
    """The guard as it runs where it may not make a PID namespace (no
    privilege): the command is its own child, with no init between them."""
    support = os.path.dirname(GUARD)
    run = ("import sys; sys.path.insert(0, sys.argv[1]); import test_guard;"
           " test_guard._own_pid_namespace = lambda libc: False; sys.exit(test_guard.main(sys.argv[2:]))")
    full = dict(os.environ)
    for name in unset:
        full.pop(name, None)
    full.update(env)
    return subprocess.Popen([sys.executable, "-c", run, support] + command, env=full, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_a_command_ended_by_a_signal_is_never_counted_as_passed():
    # A test file whose process crashed (the library faulting inside ctypes)
    # or was ended by the out-of-memory killer (SIGKILL) failed, whatever it
    # printed before: the guard reports the signal as a shell does.
    for sig in (signal.SIGSEGV, signal.SIGKILL):
        die = ["/bin/bash", "-c", f"ulimit -c 0; echo started; kill -{int(sig)} $$"]
        for start in (guard, guard_without_pid_namespace):
            p = start(die, {"VQ_TEST_TIMEOUT": "0"})
            out, err = p.communicate(timeout=120)
            assert out.strip() == "started", (sig, start.__name__, out, err)
            assert p.returncode == 128 + sig, (sig, start.__name__, p.returncode, err)


def test_no_limit_of_its_own_when_unset_or_zero():
    # VQ_TEST_TIMEOUT unset or 0: the command runs as long as it runs (a
    # person's run by hand); only CTest's own limit ends it.
    for env in ({"VQ_TEST_TIMEOUT": "0"}, {}):
        for start in (guard, guard_without_pid_namespace):
            p = start(["/bin/sh", "-c", "sleep 3; echo finished"], env, unset=("VQ_TEST_TIMEOUT",))
            out, err = p.communicate(timeout=120)
            assert (p.returncode, out.strip()) == (0, "finished"), (env, start.__name__, err)


def test_what_the_test_left_that_ignores_sigterm_is_killed_after_the_grace():
    # A process that ignores SIGTERM (or was stopped) still ends: SIGKILL
    # follows the grace, with the PID namespace's init and without one.
    for start in (guard, guard_without_pid_namespace):
        mark = f"vq-guard-{uuid.uuid4().hex[:8]}"
        command = ["/bin/bash", "-c", f"setsid /bin/bash -c \"trap '' TERM; exec -a {mark} sleep 600\" & "
                   f"until grep -qs {mark} /proc/[0-9]*/cmdline; do sleep 0.05; done; exit 3"]
        p = start(command, {"VQ_TEST_TIMEOUT": "0"})
        p.wait(timeout=120)
        left = alive(mark)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 3, (start.__name__, out + err)
        assert left == [], start.__name__
