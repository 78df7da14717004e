# SPDX-License-Identifier: Apache-2.0
"""The device side of the management interface (--mi), spoken to with
Python's own TLS client."""
import socket
import ssl
import time

import pytest

from hsm_sim.launcher import SimProcess

ADDR = "127.0.0.62"


@pytest.fixture(scope="module")
def mi_sim(pki):
    with SimProcess(ADDR, 4433, pki, extra_args=("--mi",)) as process:
        yield process


@pytest.fixture(autouse=True)
def _reset(mi_sim):
    mi_sim.control({"cmd": "mi", "op": "reset"})
    mi_sim.control({"cmd": "mi", "op": "clear"})
    mi_sim.control({"cmd": "mi", "op": "set", "init_password": "pw", "restart_s": 0.3})
    yield


def connect(addr=ADDR):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + 5
    while True:
        try:
            return ctx.wrap_socket(socket.create_connection((addr, 3344), timeout=5))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def ask(tls, line):
    tls.sendall(line.encode() + b"\n")
    return tls.recv(8192)


def test_reply_form_and_masked_log(mi_sim):
    with connect() as tls:
        reply = ask(tls, "MI_HW_PROFILE")
        assert len(reply) <= 4095 and reply.endswith(b"\r\n")
        assert reply[7:].decode() == "00000000 (RQE) STD 6.10.0.0 SIM0000001 0\r\n"
        assert ask(tls, "MI_MINI_AUTH pw")[7:15] == b"00000000"
        assert ask(tls, "MI_SHADOW ABCD 1 2 3")[7:15] == b"800013B9"
    commands = [c["command"] for c in mi_sim.control({"cmd": "mi", "op": "log"})["commands"]]
    assert commands == ["MI_HW_PROFILE", "MI_MINI_AUTH ********", "MI_SHADOW ******** 1 2 3"]


def test_guarded_commands_need_authentication(mi_sim):
    with connect() as tls:
        assert ask(tls, "MI_REBOOT")[7:15] == b"80001389"
        assert ask(tls, "MI_MINI_AUTH wrong")[7:15] == b"80001389"


def test_service_stop_closes_the_hsm_listener(mi_sim):
    with connect() as tls:
        ask(tls, "MI_MINI_AUTH pw")
        assert ask(tls, "MI_SVC_STOP")[7:15] == b"00000000"
        with pytest.raises(OSError):
            socket.create_connection((ADDR, 4433), timeout=2).close()
        assert ask(tls, "MI_SVC_STATUS")[7:15] == b"00000000"
        assert ask(tls, "MI_SVC_START")[7:15] == b"00000000"
    socket.create_connection((ADDR, 4433), timeout=2).close()


def test_reboot_drops_and_comes_back(mi_sim):
    # Held down until power_on: refused however long the look takes.
    mi_sim.control({"cmd": "mi", "op": "set", "restart_s": None})
    with connect() as tls:
        ask(tls, "MI_MINI_AUTH pw")
        assert ask(tls, "MI_REBOOT")[7:15] == b"00000000"
        assert tls.recv(100) == b""
    with pytest.raises(OSError):
        socket.create_connection((ADDR, 3344), timeout=2).close()
    # A quiet moment where nothing may happen: a timed restart of this
    # length would be back by now, a held one is not.
    time.sleep(1.0)
    with pytest.raises(OSError):
        socket.create_connection((ADDR, 3344), timeout=2).close()
    with pytest.raises(OSError):
        socket.create_connection((ADDR, 4433), timeout=2).close()
    assert mi_sim.control({"cmd": "mi", "op": "get"})["hsm_listening"] is False
    mi_sim.control({"cmd": "mi", "op": "power_on"})
    with connect() as tls:
        assert ask(tls, "MI_HELLO")[7:15] == b"00000000"
        assert ask(tls, "MI_REBOOT")[7:15] == b"80001389"  # a restart ends the authentication
    socket.create_connection((ADDR, 4433), timeout=2).close()


def test_a_timed_restart_comes_back_by_itself(mi_sim):
    with connect() as tls:
        ask(tls, "MI_MINI_AUTH pw")
        assert ask(tls, "MI_REBOOT")[7:15] == b"00000000"
        assert tls.recv(100) == b""
    # Refused from the reply on, so the connection below is made once the
    # device came back (restart_s is 0.3; connect tries for 5 s).
    with connect() as tls:
        assert ask(tls, "MI_HELLO")[7:15] == b"00000000"
        assert ask(tls, "MI_REBOOT")[7:15] == b"80001389"  # the restart ended the authentication


def test_faults(mi_sim):
    with connect() as tls:
        mi_sim.control({"cmd": "mi", "op": "fault", "kind": "short"})
        assert ask(tls, "MI_HELLO") == b"MIRSP: "
        mi_sim.control({"cmd": "mi", "op": "set", "warning": "800013B9"})
        mi_sim.control({"cmd": "mi", "op": "fault", "kind": "lower", "for": "MI_GET_WARNING"})
        assert ask(tls, "MI_HELLO")[7:15] == b"00000000"
        assert ask(tls, "MI_GET_WARNING")[7:15] == b"800013b9"
        mi_sim.control({"cmd": "mi", "op": "fault", "kind": "close"})
        tls.sendall(b"MI_HELLO\n")
        assert tls.recv(100) == b""


def test_a_held_reply_comes_once_released(mi_sim):
    with connect() as tls:
        mi_sim.control({"cmd": "mi", "op": "fault", "kind": "hold", "name": "h1", "for": "MI_GET_WARNING"})
        assert ask(tls, "MI_HELLO")[7:15] == b"00000000"
        assert not mi_sim.control({"cmd": "mi", "op": "held", "name": "h1", "timeout_ms": 0})["held"]
        tls.sendall(b"MI_GET_WARNING\n")
        assert mi_sim.control({"cmd": "mi", "op": "held", "name": "h1", "timeout_ms": 5000})["held"]
        tls.settimeout(0.3)
        with pytest.raises(socket.timeout):
            tls.recv(100)
        tls.settimeout(5)
        mi_sim.control({"cmd": "mi", "op": "release", "name": "h1"})
        assert tls.recv(100)[7:15] == b"00000000"
    refused = mi_sim.control({"cmd": "mi", "op": "fault", "kind": "hold"})
    assert not refused.get("ok") and "hold needs a 'name'" in refused.get("error", ""), refused


def test_live_sync_streams_progress(mi_sim):
    mi_sim.control({"cmd": "mi", "op": "set",
                    "lsync": {"progress": [50, 100], "error": None, "interval_ms": 10}})
    with connect() as tls:
        ask(tls, "MI_MINI_AUTH pw")
        tls.sendall(b"MI_REPL_LSYNC 10.0.0.2\n")
        seen = b""
        while not seen.endswith(b"RESS 100\r\n"):
            seen += tls.recv(1024)
        assert seen == b"MIRSP: RESS 0\r\nMIRSP: RESS 50\r\nMIRSP: RESS 100\r\n"


def test_first_boot_takes_its_password_or_shadows(mi_sim):
    def mi(**fields):
        return mi_sim.control({"cmd": "mi", **fields})

    # Mode 0: the first password becomes the initialization password.
    mi(op="set", first_boot=True, init_password=None, first_boot_ends_on_auth=True)
    with connect() as tls:
        assert ask(tls, "MI_FIRST_BOOT")[7:15] == b"00000001"
        assert ask(tls, "MI_MINI_AUTH first-pw")[7:15] == b"00000000"
        assert ask(tls, "MI_FIRST_BOOT")[7:15] == b"00000000"
    assert mi()["state"]["init_password"] == "first-pw"
    # A device that refuses: its own password set, a different one typed.
    mi(op="set", first_boot=True, init_password="other")
    with connect() as tls:
        assert ask(tls, "MI_MINI_AUTH first-pw")[7:15] == b"80001389"
        assert ask(tls, "MI_FIRST_BOOT")[7:15] == b"00000001"
    # Restricted mode: the shadows handed out in turn, taken back together.
    mi(op="set", mode=1, first_boot=True, shadows=["S1", "S2"], drbg_queue=["S1", "S2"], drbg_material="X")
    with connect() as tls:
        assert ask(tls, "MI_GET_DRBG_MAT")[7:] == b"00000000 S1\r\n"
        assert ask(tls, "MI_GET_DRBG_MAT")[7:] == b"00000000 S2\r\n"
        assert ask(tls, "MI_GET_DRBG_MAT")[7:] == b"00000000 X\r\n"
        assert ask(tls, "MI_MINI_AUTH S1 S2")[7:15] == b"00000000"
        assert ask(tls, "MI_FIRST_BOOT")[7:15] == b"00000000"
