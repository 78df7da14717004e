# SPDX-License-Identifier: Apache-2.0
"""Every velkornh command answers within the host's bound on HSM waits (60 s
per wait, from a session's opening on), with the library's settings left as
a user leaves them (no time-out set, so the library alone would wait for
ever): an HSM that accepts the connection and never answers its opening, and
one that keeps a reply back, and a PIX server that takes the request and
never answers, asked without "timeout_ms" (which the HTTP client would read
as no limit). They run side by side, each against its own simulator, so the
test waits one bound, not three."""
import json
import os
import subprocess
import threading
import time

import pytest

from nh_support import NhHsm, PixSetup, frame, host_env, host_path, run_host

HOST_BOUND_S = 60
# The bound, plus the host's start and one more exchange before the held one.
ANSWER_WITHIN_S = HOST_BOUND_S + 45


@pytest.fixture(scope="module")
def sims(hsm_sim_pki, tmp_path_factory, build_dir):
    assert os.path.exists(host_path(build_dir)), "velkornh is not built"
    tmp = str(tmp_path_factory.mktemp("nh_waits"))
    opening_dir = os.path.join(tmp, "a")
    os.makedirs(opening_dir)
    opening = NhHsm(hsm_sim_pki, opening_dir).start()
    pix_dir = os.path.join(tmp, "b")
    os.makedirs(pix_dir)
    pix_hsm = NhHsm(hsm_sim_pki, pix_dir).start()
    pix = PixSetup(pix_hsm, pix_dir).start()
    yield opening, pix_hsm, pix, tmp
    pix.stop()
    pix_hsm.stop()
    opening.stop()


def timed_ask(build_dir, env, request, out, key):
    start = time.monotonic()
    # Longer than the bound: a host that never answers fails here, bounded.
    try:
        code, replies = run_host(build_dir, frame(request), env, timeout=ANSWER_WITHIN_S + 60)
    except subprocess.TimeoutExpired:
        out[key] = (time.monotonic() - start, "no answer", [])
        return
    out[key] = (time.monotonic() - start, code, [json.loads(r) for r in replies])


def test_each_command_answers_within_the_hosts_bound(sims, build_dir):
    opening, pix_hsm, pix, tmp = sims
    env = host_env(tmp)
    assert not any(k.startswith(("HSM_SEND", "HSM_RECV", "HSM_CONNECT", "MIRVAX_")) for k in env)
    # A: the next connection's opening handshake is read and never answered.
    opening.sim.control({"cmd": "connect_fault", "actions": [{"kind": "stall", "ms": 3_600_000}]})
    # B: the PIX relay's first request to the HSM is kept back until released.
    pix_hsm.sim.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "nh_pix"}]})
    results = {}
    rows = {
        "generateSvmk, opening never answered":
            {"command": "generateSvmk", "ip": opening.addr, "version": 2, "m": 2, "n": 3},
        "pix, reply kept back": pix.request("get", "/payments/1"),
    }
    threads = [threading.Thread(target=timed_ask, args=(build_dir, env, req, results, name))
               for name, req in rows.items()]
    # C: started once B's request is held, so the hold is not taken by C's.
    silent = pix.request("get", "/silent")
    del silent["timeout_ms"]
    later = {"pix, PIX server silent, no timeout_ms": silent}
    for t in threads:
        t.start()
    try:
        assert pix_hsm.sim.control({"cmd": "held", "name": "nh_pix", "timeout_ms": 60_000})["held"]
        for name, req in later.items():
            threads.append(threading.Thread(target=timed_ask, args=(build_dir, env, req, results, name)))
            threads[-1].start()
        for t in threads:
            t.join()
    finally:
        pix_hsm.sim.control({"cmd": "release", "name": "nh_pix"})
    rows.update(later)
    for name in rows:
        elapsed, code, replies = results[name]
        assert code == 0, (name, code, replies)
        assert len(replies) == 1, (name, replies)
        assert replies[0]["status"] == 1 and replies[0].get("rcode", 0) != 0, (name, replies)
        assert elapsed < ANSWER_WITHIN_S, (name, elapsed)
