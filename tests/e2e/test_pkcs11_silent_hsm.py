# SPDX-License-Identifier: Apache-2.0
"""Processes of one user, each with its own HSM: one HSM that takes the
connection and never answers holds up its own process only. And several
processes that present one user's changed password to one HSM together
still cost one refused login."""
import json
import os
import select
import subprocess
import time

from p11_support import PASSWORD, PWD_KEY, USER, rc4, silent_hsm
from time_bounds import bound

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_pykcs11_driver.py")


def configured_password(module_hsm, runtime, **extra):
    """The module's settings with the user's password in the configuration
    (each session logs in as it opens) and the user's runtime folder."""
    return module_hsm.env(XDG_RUNTIME_DIR=str(runtime), HSM_PWD_CIPHER_KEY=PWD_KEY.hex(),
                          MIRVAX_PKCS11_USER_PWD=rc4(PWD_KEY, PASSWORD.encode()).hex().upper(), **extra)


def open_session(module_hsm, env):
    return subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "open"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_silent_hsm_holds_up_its_own_process_only(module_hsm, tmp_path):
    """Process A's HSM accepts the connection of A's session opening and
    never answers; A waits (it has no time-outs). Process B of the same user,
    with its own HSM and time-outs of 2 s, opens its session meanwhile in
    the time its own HSM takes."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    silent, silent_addr = silent_hsm()
    held = None
    try:
        env_a = configured_password(module_hsm, runtime, MIRVAX_PKCS11_IP=silent_addr)
        held = open_session(module_hsm, env_a)
        # A is in its login once its connection arrives.
        ready, _, _ = select.select([silent], [], [], bound(20))
        assert ready, "process A never connected to its HSM"
        conn, _ = silent.accept()
        env_b = configured_password(module_hsm, runtime, HSM_CONNECT_TIMEOUT=2000, HSM_RECV_TIMEOUT=2000)
        healthy = open_session(module_hsm, env_b)
        try:
            out, err = healthy.communicate(timeout=bound(10))
        except subprocess.TimeoutExpired:
            healthy.kill()
            healthy.communicate()
            raise AssertionError("process B waited for process A's silent HSM") from None
        assert healthy.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
        assert result["rv"] == "CKR_OK", result
        # Its own bounds: a connect and a reply of 2 s each.
        assert result["seconds"] < bound(4), result
        assert held.poll() is None, "process A ended: its HSM was not silent"
        conn.close()
    finally:
        if held is not None:
            held.kill()
            held.communicate()
        silent.close()


def module_log_of(module_hsm, pid):
    path = os.path.join(module_hsm.log_dir, f"voraxp11_{pid}.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, seconds, what):
    end = time.monotonic() + bound(seconds)
    while time.monotonic() < end:
        if predicate():
            return
        select.select([], [], [], 0.02)
    raise AssertionError(f"never saw: {what}")


def worker_step_sent(worker, line):
    worker.stdin.write(line + "\n")
    worker.stdin.flush()


def test_a_presentation_in_flight_is_waited_for_by_the_users_other_processes(module_hsm, tmp_path):
    """Two logged-in workers meet the user's password changed on the HSM
    after their connections dropped. The first one's login is held at the
    HSM; the second one, meanwhile, does not present the old password
    beside it, but waits for that answer, sees the refusal and presents
    nothing: one refused login between them, though no file lock is held
    across the first one's login."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = module_hsm.env(XDG_RUNTIME_DIR=str(runtime), MIRVAX_PKCS11_AUTO_RECONNECT="1")
    workers = [subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", PASSWORD], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    released = False
    try:
        for w in workers:
            assert json.loads(w.stdout.readline()) == {"ready": True}
        sim = module_hsm.sim
        sim.control({"cmd": "auth", "op": "reset_log"})
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": "rotated-pin"})
        sim.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": 17, "hold": "login"}]})
        sim.control({"cmd": "drop"})
        worker_step_sent(workers[0], "random")
        assert sim.control({"cmd": "held", "name": "login", "timeout_ms": int(bound(20) * 1000)})["held"]
        worker_step_sent(workers[1], "random")
        wait_for(lambda: "waiting for its answer" in module_log_of(module_hsm, workers[1].pid), 20,
                 "the second worker waiting for the first one's presentation")
        sim.control({"cmd": "release", "name": "login"})
        released = True
        answers = [json.loads(w.stdout.readline())["rv"] for w in workers]
        assert all(a in ("CKR_USER_NOT_LOGGED_IN", "CKR_DEVICE_REMOVED") for a in answers), answers
        log = sim.control({"cmd": "auth", "op": "log"})["logins"]
        assert sum(1 for entry in log if not entry.get("ok")) == 1, log
        state = sim.control({"cmd": "user_admin", "op": "state"})
        assert not state["users"][USER]["blocked"], state["users"][USER]
        # The record of a presentation goes with it: one record of refusals
        # is left, whose total is 1.
        marks = list((runtime / "velkor").iterdir())
        assert [m.name.startswith("p11-refused-") for m in marks] == [True], marks
        assert marks[0].read_text().splitlines()[0] == "1"
    finally:
        if not released:
            module_hsm.sim.control({"cmd": "release", "name": "login"})
        for w in workers:
            w.stdin.close()
            w.wait(timeout=60)
