# SPDX-License-Identifier: Apache-2.0
"""The waits a test may ask of the simulator, at the largest load factor
tests/support/time_bounds.py allows: a test asks for bound(N) seconds, and
every wait the simulator takes (the control commands wait, sessions and held,
the management interface's held and late faults) takes the longest such
bound; the launcher's control socket waits for its answer as long. Each cap
is asked with that bound and answers at once (what it waits for is there
already), so the rows cost no wait."""
import os
import pathlib
import re
import socket
import ssl
import struct
import time

import pytest

from hsm_sim.launcher import SimProcess
from hsm_sim.waits import time_bounds

ADDR = "127.0.0.64"
TESTS = pathlib.Path(__file__).resolve().parents[2]
# A wait handed to the simulator: timeout_ms=int(bound(N) * 1000), or as a
# JSON field ("timeout_ms": ..., "ms": ...).
SIM_WAIT = re.compile(r"""\b(?:timeout_ms|ms)["']?\s*[=:]\s*int\(\s*bound\(\s*([0-9.]+)\s*\)""")


def quiet_waits():
    """Every quiet-machine wait the tests ask of the simulator: (seconds, where)."""
    out = []
    for path in sorted(TESTS.rglob("*.py")):
        if "hsm_sim" in path.parts:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for m in SIM_WAIT.finditer(line):
                out.append((float(m.group(1)), f"{path.relative_to(TESTS)}:{number}"))
    return out


# The longest wait a test asks of the simulator on a quiet machine.
LONGEST_QUIET_S = max(seconds for seconds, _ in quiet_waits())
HELO = 0x48454C4F


@pytest.fixture(scope="module")
def largest_factor():
    """The factor as a busy machine reaches it, for this process and every
    simulator it starts."""
    before = os.environ.get(time_bounds.SCALE_SETTING)
    os.environ[time_bounds.SCALE_SETTING] = str(time_bounds.MAX_SCALE)
    yield int(time_bounds.bound(LONGEST_QUIET_S) * 1000)
    if before is None:
        del os.environ[time_bounds.SCALE_SETTING]
    else:
        os.environ[time_bounds.SCALE_SETTING] = before


@pytest.fixture(scope="module")
def busy_sim(pki, largest_factor):
    with SimProcess(ADDR, 4433, pki, extra_args=("--mi",)) as process:
        yield process


def held_request(sim, name):
    """A client whose probe the simulator holds under name."""
    assert sim.control({"cmd": "script", "actions": [{"kind": "pass", "hold": name}]})["ok"]
    sock = socket.create_connection((sim.addr, sim.port), timeout=10)
    sock.sendall(struct.pack("<II", HELO, 0x00010000))
    answer = b""
    while len(answer) < 4:
        chunk = sock.recv(4 - len(answer))
        assert chunk, "the simulator closed the opening handshake"
        answer += chunk
    sock.sendall(struct.pack("<II", 1, 0))
    return sock


def mi_connect():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection((ADDR, 3344), timeout=10))


def answered_at_once(sim, command):
    started = time.monotonic()
    answer = sim.control(command)
    assert answer.get("ok"), (command, answer)
    assert time.monotonic() - started < 30, command
    return answer


def test_the_largest_bound_is_what_a_busy_machine_gives(largest_factor):
    # The keep-alive row waits past the console's once-a-minute timer.
    assert any(where.startswith("gui/test_console_device_connection.py") for _, where in quiet_waits())
    assert LONGEST_QUIET_S >= 70
    assert largest_factor == int(LONGEST_QUIET_S * 8 * 1000)


def test_the_control_waits_take_the_largest_bound(busy_sim, largest_factor):
    assert answered_at_once(busy_sim, {"cmd": "wait", "event": "connections", "count": 0,
                                       "timeout_ms": largest_factor})["reached"]
    assert answered_at_once(busy_sim, {"cmd": "sessions", "at_most": 1000, "timeout_ms": largest_factor})["open"] == 0
    with held_request(busy_sim, "h"):
        try:
            assert answered_at_once(busy_sim, {"cmd": "held", "name": "h", "timeout_ms": largest_factor})["held"]
        finally:
            busy_sim.control({"cmd": "release", "name": "h"})


def test_the_management_interfaces_waits_take_the_largest_bound(busy_sim, largest_factor):
    busy_sim.control({"cmd": "mi", "op": "reset"})
    answered_at_once(busy_sim, {"cmd": "mi", "op": "fault", "kind": "late", "ms": largest_factor, "for": "MI_NONE"})
    answered_at_once(busy_sim, {"cmd": "mi", "op": "fault", "kind": "hold", "name": "m", "for": "MI_HELLO"})
    with mi_connect() as tls:
        tls.sendall(b"MI_HELLO\n")
        try:
            assert answered_at_once(busy_sim, {"cmd": "mi", "op": "held", "name": "m",
                                               "timeout_ms": largest_factor})["held"]
        finally:
            busy_sim.control({"cmd": "mi", "op": "release", "name": "m"})
        assert tls.recv(100)[7:15] == b"00000000"
    busy_sim.control({"cmd": "mi", "op": "reset"})


@pytest.mark.parametrize("command", [
    {"cmd": "wait", "event": "connections", "count": 0},
    {"cmd": "sessions"},
    {"cmd": "held", "name": "h"},
    {"cmd": "mi", "op": "held", "name": "m"},
])
def test_a_wait_past_any_bound_is_refused_with_words(busy_sim, command):
    # An hour: no bound of a test comes near it, and the simulator says so
    # at once rather than waiting less than it was asked.
    refused = busy_sim.control({**command, "timeout_ms": 3_600_000})
    assert not refused.get("ok") and "timeout_ms from 0 to" in refused.get("error", ""), refused
