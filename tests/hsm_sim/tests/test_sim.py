# SPDX-License-Identifier: Apache-2.0
"""The simulator seen from the wire: handshake, TLS, framing, faults, control."""
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import struct
import threading
import time

import pytest

from hsm_sim import framing
from hsm_sim.handlers import core
from hsm_sim.launcher import ZYGOTE_ENV, SimError, SimProcess

HELO = 0x48454C4F
PROBE = struct.pack("<II", 1, 0)
TIMEOUT_S = 5.0


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"peer closed after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


def open_session(sim, session_type=0, pki=None, client_cert=False):
    sock = socket.create_connection((sim.addr, sim.port), timeout=TIMEOUT_S)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(struct.pack("<II", HELO, 0x00010000 | session_type))
    assert len(recv_exact(sock, 4)) == 4
    if session_type & 1:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(pki["ca_cert"])
        ctx.check_hostname = False
        ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        if client_cert:
            ctx.load_cert_chain(pki["client_cert"], pki["client_key"])
        sock = ctx.wrap_socket(sock, suppress_ragged_eofs=False)
    return sock


def request(sock, code, payload=b"", length=None):
    sock.sendall(struct.pack("<II", code, len(payload) if length is None else length) + payload)


def read_reply(sock):
    msg_id, length = struct.unpack("<II", recv_exact(sock, 8))
    return msg_id, length


def assert_probe_works(sock):
    sock.sendall(PROBE)
    assert recv_exact(sock, 8) == struct.pack("<II", 0, 0)


def assert_peer_closed(sock):
    try:
        assert sock.recv(1) == b""
    except ConnectionResetError:
        pass


# ---- start, stop, handshake ---------------------------------------------------

def test_ready_line_and_clean_stop(tmp_path):
    process = SimProcess("127.0.0.3", 0, log_path=str(tmp_path / "sim.log")).start()
    assert process.addr == "127.0.0.3" and process.port > 0
    assert process.control({"cmd": "ping"}) == {"ok": True, "addr": "127.0.0.3", "port": process.port}
    control = process.control_path
    assert process.stop() == 0
    assert not os.path.exists(control)
    assert "stopped" in (tmp_path / "sim.log").read_text()


def test_a_simulator_forked_by_the_zygote_runs_as_the_caller_asked_and_its_end_is_told(tmp_path, monkeypatch):
    from hsm_sim import rsa_pool
    from hsm_sim.zygote import ZygoteChild
    monkeypatch.setenv(ZYGOTE_ENV, "1")
    monkeypatch.setenv(rsa_pool.POOL_ENV, str(tmp_path / "pool"))  # set after the zygote may have started
    second = SimProcess("127.0.0.4", 0).start()   # the zygote runs from here on at least
    umask = os.umask(0o027)
    try:
        first = SimProcess("127.0.0.3", 0, log_path=str(tmp_path / "sim.log")).start()
    finally:
        os.umask(umask)
    # A forked copy of this process that ends leaves this process's zygote alone.
    from hsm_sim import launcher
    child = os.fork()
    if child == 0:
        launcher._zygote_client.close()
        os._exit(0)
    assert os.waitpid(child, 0)[1] == 0
    try:
        assert SimProcess("127.0.0.5", 0).start().stop() == 0
        assert isinstance(first.proc, ZygoteChild) and first.proc.pid != second.proc.pid
        with open(f"/proc/{first.proc.pid}/status", encoding="ascii") as f:
            assert "Umask:\t0027\n" in f.read()
        assert first.control({"cmd": "ping"})["port"] == first.port
        answer = first.control({"cmd": "keys", "op": "generate", "owner": "alice", "name": "k", "alg": 6})
        assert answer["ok"], answer
        assert (tmp_path / "pool" / "rsa-2048-65537.primes").exists()   # the caller's environment
        os.kill(second.proc.pid, signal.SIGKILL)
        assert second.proc.wait(10) == -signal.SIGKILL
        assert first.stop() == 0
        assert "stopped" in (tmp_path / "sim.log").read_text()         # the caller's standard error
    finally:
        first.stop()
        second.stop()


def wait_for_text(path, text, timeout_s=30):
    deadline = time.monotonic() + timeout_s
    while text not in path.read_text(errors="replace"):
        assert time.monotonic() < deadline, f"{text!r} not in {path}"
        time.sleep(0.02)


@pytest.mark.parametrize("zygote", ["", "1"])
def test_a_client_gone_before_a_reply_sent_in_pieces_ends_nothing_but_that_connection(tmp_path, monkeypatch, zygote):
    monkeypatch.setenv(ZYGOTE_ENV, zygote)
    log = tmp_path / "sim.log"
    process = SimProcess("127.0.0.3", 0, log_path=str(log)).start()
    try:
        process.script({"kind": "reply", "payload_size": 4000, "delay_ms": 200, "split_every": 100,
                        "split_delay_ms": 5})
        sock = open_session(process)
        request(sock, 1)
        sock.close()
        wait_for_text(log, "send failed")
        assert process.proc.poll() is None        # a write to a closed peer is an error, not the end
        assert process.control({"cmd": "ping"})["ok"]
    finally:
        assert process.stop() == 0


@pytest.mark.parametrize("zygote", ["", "1"])
def test_an_interrupt_the_moment_a_simulator_starts_ends_it(monkeypatch, zygote):
    monkeypatch.setenv(ZYGOTE_ENV, zygote)
    for _ in range(3):
        process = SimProcess("127.0.0.3", 0, log_path=os.devnull)
        read_line = process._read_line
        monkeypatch.setattr(process, "_read_line",
                            lambda timeout, p=process: (os.kill(p.proc.pid, signal.SIGINT), read_line(timeout))[1])
        try:
            process.start()
        except SimError:
            continue   # ended before its READY line
        try:
            assert process.proc.wait(30) != 0   # or after it: never serving on
        finally:
            process.stop()


def ended(pid):
    """Gone, or a zombie waiting to be reaped by whoever inherited it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped before or during the read
        return True


def test_the_simulators_of_a_zygote_that_is_killed_end_with_it(monkeypatch):
    from hsm_sim import launcher
    monkeypatch.setenv(ZYGOTE_ENV, "1")
    process = SimProcess("127.0.0.3", 0, log_path=os.devnull).start()
    try:
        pid = process.proc.pid
        os.kill(launcher._zygote_client.proc.pid, signal.SIGKILL)
        assert process.proc.wait(30) == -signal.SIGKILL
        assert ended(pid)
    finally:
        process.stop()
    again = SimProcess("127.0.0.3", 0).start()   # a new zygote serves the next start
    assert again.stop() == 0


def test_stop_with_a_client_still_connected():
    process = SimProcess("127.0.0.3", 0).start()
    sock = open_session(process)
    started = time.monotonic()
    assert process.stop() == 0
    assert time.monotonic() - started < 3
    sock.close()


def test_state_folder_is_made(tmp_path):
    state = tmp_path / "state"
    with SimProcess("127.0.0.3", 0, extra_args=["--state", str(state)]):
        assert state.is_dir() and state.stat().st_mode & 0o777 == 0o700


def test_service_state_folder_is_made(tmp_path):
    import subprocess
    import sys
    state = tmp_path / "new" / "state"
    proc = subprocess.Popen([sys.executable, "-m", "hsm_sim.vs_service", "--addr", "127.0.0.3", "--port", "0",
                             "--state", str(state), "--api-key", "k"],
                            cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("READY 127.0.0.3 "), proc.stderr.read() if proc.poll() is not None else line
        assert state.is_dir() and state.stat().st_mode & 0o777 == 0o700
        assert (state / "ca.pem").is_file()
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_a_code_is_registered_once():
    from hsm_sim import handlers
    handlers.load_all()
    with pytest.raises(ValueError):
        handlers.handler(core.PROBE)(lambda conn, request: None)


def test_bad_start_is_reported():
    with pytest.raises(SimError):
        SimProcess("127.0.0.3", 0, extra_args=["--tls-cert", "/nonexistent", "--tls-key", "/nonexistent"]).start()


@pytest.mark.parametrize("session_type", [0x0000, 0x4000, 0x8000])
def test_helo_is_recorded(sim, session_type):
    with open_session(sim, session_type):
        pass
    assert sim.wait("ended", 1)
    rec = sim.records()["records"][0]
    assert rec["helo_hex"] == "4f4c4548" + struct.pack("<I", 0x00010000 | session_type)[:4].hex()
    assert rec["session_type"] == session_type and rec["tls"] is False


def test_bad_helo_closes(sim):
    with socket.create_connection((sim.addr, sim.port), timeout=TIMEOUT_S) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n")
        assert_peer_closed(sock)
    assert sim.wait("ended", 1)
    assert sim.records()["records"][0]["end_reason"] == "bad opening handshake"


# ---- requests -----------------------------------------------------------------

def test_probe_and_information_text(sim):
    with open_session(sim) as sock:
        assert_probe_works(sock)
        request(sock, 1, length=0xFFFFF6BD)
        msg_id, length = read_reply(sock)
        text = recv_exact(sock, length)
        assert msg_id == 0
        assert text.startswith(b"Dori Vovuda Davoze " + core.FIRMWARE_VERSION.encode() + b"\0")
        assert text.endswith(b"\0\0")


def test_unknown_request_gets_error_reply_and_a_log_line(pki, tmp_path):
    log = tmp_path / "sim.log"
    with SimProcess("127.0.0.3", 0, pki, log_path=str(log)) as process:
        with open_session(process) as sock:
            request(sock, 424242, b"abc")
            assert read_reply(sock) == (0xFFFFFFFF, 0x80000000 | 5019)
            assert_peer_closed(sock)  # the device drops the connection after this code
        assert process.wait("ended", 1)
        rec = process.records()["records"][0]
        assert rec["requests"] == [{"code": 424242, "len": 3, "payload_len": 3, "payload_hex": "616263",
                                    "payload_read": True}]
    assert "unknown request code 424242" in log.read_text()


def test_oversized_request_is_refused(sim):
    with open_session(sim) as sock:
        request(sock, 4242, length=0x7FFFFFF0)
        assert read_reply(sock) == (0xFFFFFFFF, 0x80000000 | 5021)
        assert_peer_closed(sock)


def test_close_message_and_records(sim):
    with open_session(sim) as sock:
        assert_probe_works(sock)
        sock.sendall(struct.pack("<II", 0xFFFFFFFE, 0))
    assert sim.wait("close_seen", 1)
    assert sim.wait("ended", 1)
    snap = sim.records()
    assert snap["connections"] == 1
    rec = snap["records"][0]
    assert [r["code"] for r in rec["requests"]] == [1]
    assert rec["close_seen"] and rec["ended"]


def test_wait_times_out(sim):
    assert sim.wait("close_seen", 1, timeout_ms=50) is False


def test_sessions_counts_open_connections(sim):
    assert sim.control({"cmd": "sessions"})["open"] == 0
    with open_session(sim) as sock:
        assert_probe_works(sock)
        assert sim.control({"cmd": "sessions"})["open"] == 1
        assert sim.control({"cmd": "sessions", "at_most": 0, "timeout_ms": 50})["open"] == 1
    assert sim.control({"cmd": "sessions", "at_most": 0, "timeout_ms": 5000})["open"] == 0


# ---- TLS ------------------------------------------------------------------------

def test_tls_session(sim, pki):
    with open_session(sim, 0x0001, pki) as sock:
        assert_probe_works(sock)
        version = sock.version()
    rec = sim.records()["records"][0]
    assert rec["tls"] and rec["tls_version"] == version and rec["cipher"]
    assert rec["client_cert_subject"] is None


@pytest.mark.parametrize("kind", ["key_update", "ticket"])
def test_tls_message_right_behind_an_answer(sim, pki, kind):
    sim.script({"kind": "pass", "tls_after": kind})
    with open_session(sim, 0x0001, pki) as sock:
        assert sock.version() == "TLSv1.3"
        assert_probe_works(sock)  # the answer, then the message taken in by the next read
        assert_probe_works(sock)  # read under the updated keys
        if kind == "ticket":
            assert sock.session is not None and sock.session.has_ticket


def test_tls_message_refused_with_answer_in_pieces(sim):
    answer = sim.control({"cmd": "script", "actions": [{"kind": "pass", "tls_after": "ticket", "split": [3]}]})
    assert not answer["ok"]


def test_tls_max_version(sim, pki):
    sim.set(tls_max="1.2")
    with open_session(sim, 0x0001, pki) as sock:
        assert sock.version() == "TLSv1.2"
        assert_probe_works(sock)


def test_client_certificate_session(sim, pki):
    with open_session(sim, 0x0003, pki, client_cert=True) as sock:
        assert_probe_works(sock)
    assert sim.records()["records"][0]["client_cert_subject"] == "commonName=hsm-sim client"


def test_client_certificate_missing_is_refused(sim, pki):
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        with open_session(sim, 0x0003, pki) as sock:
            assert_probe_works(sock)
    assert sim.wait("ended", 1)
    assert "TLS handshake failed" in sim.records()["records"][0]["end_reason"]


def test_tls_asked_without_server_certificate():
    with SimProcess("127.0.0.3", 0) as process:
        sock = socket.create_connection((process.addr, process.port), timeout=TIMEOUT_S)
        sock.sendall(struct.pack("<II", HELO, 0x00010001))
        recv_exact(sock, 4)
        assert_peer_closed(sock)
        sock.close()


@pytest.mark.parametrize("kind, raised", [
    ("tls_close", None),
    ("close", (ssl.SSLError, ConnectionResetError)),  # EOF without close_notify
])
def test_tls_endings(sim, pki, kind, raised):
    sim.script({"kind": kind})
    with open_session(sim, 0x0001, pki) as sock:
        sock.sendall(PROBE)
        if raised is None:
            assert sock.recv(1) == b""
        else:
            with pytest.raises(raised):
                sock.recv(1)


def test_tls_reset(sim, pki):
    # Python's TLS layer reports a reset as a bare EOF, so look at the TCP socket below it.
    sim.script({"kind": "reset"})
    with open_session(sim, 0x0001, pki) as sock:
        with socket.socket(fileno=os.dup(sock.fileno())) as tcp:
            tcp.settimeout(TIMEOUT_S)
            sock.sendall(PROBE)
            with pytest.raises(ConnectionResetError):
                tcp.recv(1)


# ---- scripted replies -------------------------------------------------------------

def _stream(*chunks, last_id=0xFFFFFFFC):
    out = b"".join(struct.pack("<II", 0xFFFFFFFC, 0x40000000 | len(c)) + c for c in chunks)
    return out + struct.pack("<II", last_id, 0)


SCRIPTED = [
    ({"kind": "error", "code": 5002}, struct.pack("<II", 0xFFFFFFFF, 0x80000000 | 5002)),
    ({"kind": "end_of_list"}, struct.pack("<II", 7, 0x7FFFFFFF)),
    ({"kind": "header", "id": 0xFFFFFFF3, "len": 50}, struct.pack("<II", 0xFFFFFFF3, 50)),
    ({"kind": "header", "id": 0, "len": 100}, struct.pack("<II", 0, 100)),
    ({"kind": "reply", "payload_hex": "0102"}, struct.pack("<II", 7, 2) + b"\x01\x02"),
    ({"kind": "reply", "id": 0, "payload_size": 20}, struct.pack("<II", 0, 20) + framing.pattern(20)),
    ({"kind": "chunks", "sizes": [100, 50]}, _stream(framing.pattern(100), framing.pattern(50))),
    ({"kind": "chunks", "chunks_hex": ["aa"], "last_id": 5}, _stream(b"\xaa", last_id=5)),
    ({"kind": "notify", "payload_size": 32768}, struct.pack("<II", 0xFFFFFFFC, 32768) + framing.pattern(32768)),
    ({"kind": "notify", "payload_size": 32769}, struct.pack("<II", 0xFFFFFFFC, 32769) + framing.pattern(32769)),
    ({"kind": "raw", "hex": "deadbeef"}, b"\xde\xad\xbe\xef"),
    ({"kind": "pass", "split": [3, 2]}, struct.pack("<II", 0, 0)),
    ({"kind": "reply", "payload_size": 8, "delay_ms": 100}, struct.pack("<II", 7, 8) + framing.pattern(8)),
    ({"kind": "reply", "payload_hex": "01", "times": 2}, (struct.pack("<II", 7, 1) + b"\x01") * 2),
    ({"kind": "reply", "payload_hex": "01", "times": 3, "times_apart": True}, (struct.pack("<II", 7, 1) + b"\x01") * 3),
    ({"kind": "reply", "payload_hex": "01", "before_hex": "fcffffff00000000", "after_hex": "ee"},
     struct.pack("<II", 0xFFFFFFFC, 0) + struct.pack("<II", 7, 1) + b"\x01\xee"),
]


@pytest.mark.parametrize("action, expected", SCRIPTED, ids=[a["kind"] for a, _ in SCRIPTED])
def test_scripted_reply(sim, action, expected):
    sim.script(action)
    code = 1 if action["kind"] == "pass" else 7
    with open_session(sim) as sock:
        request(sock, code, length=0 if code == 7 else None)
        assert recv_exact(sock, len(expected)) == expected
        assert_probe_works(sock)  # nothing extra was sent and the connection stays up


def test_split_reply_arrives_in_pieces(sim):
    sim.script({"kind": "reply", "payload_size": 4, "split": [3], "split_delay_ms": 150})
    with open_session(sim) as sock:
        request(sock, 7)
        assert len(sock.recv(64)) == 3
        assert recv_exact(sock, 9) == struct.pack("<II", 7, 4)[3:] + framing.pattern(4)


def test_split_every(sim):
    sim.script({"kind": "reply", "payload_size": 4, "split_every": 1, "split_delay_ms": 1})
    with open_session(sim) as sock:
        request(sock, 7)
        assert recv_exact(sock, 12) == struct.pack("<II", 7, 4) + framing.pattern(4)


def test_held_answer_waits_for_its_release(sim):
    sim.script({"kind": "reply", "payload_hex": "01", "hold": "h"})
    assert sim.control({"cmd": "held", "name": "h", "timeout_ms": 0}) == {"ok": True, "held": False}
    with open_session(sim) as sock:
        request(sock, 7)
        assert sim.control({"cmd": "held", "name": "h", "timeout_ms": 30000}) == {"ok": True, "held": True}
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(1)  # nothing may come before the release
        sock.settimeout(TIMEOUT_S)
        assert sim.control({"cmd": "release", "name": "h"})["ok"]
        assert recv_exact(sock, 9) == struct.pack("<II", 7, 1) + b"\x01"
        assert_probe_works(sock)
    assert sim.control({"cmd": "release", "name": ""})["ok"] is False
    with pytest.raises(SimError):
        sim.script({"kind": "pass", "hold": 5})


def test_scripted_reply_reads_a_self_read_payload_when_asked(sim):
    # Request 68 reads its own payload (its length word may carry bit 31).
    sim.script({"kind": "reply", "payload_size": 12, "read_payload": True, "for_code": 68})
    with open_session(sim) as sock:
        request(sock, 68, b"\x00" * 116, length=0x80000000 | 116)
        assert recv_exact(sock, 20) == struct.pack("<II", 68, 12) + framing.pattern(12)
        assert_probe_works(sock)  # the 116 bytes were consumed, not read as a header


@pytest.mark.parametrize("form", [17, 18])
def test_scripted_error_reads_the_id_behind_a_second_factors_form(sim, form):
    # Request 51's length word is the form (17 a one-time password, 18 a
    # certificate); the user's id of 17 bytes follows either way: an error
    # with "read_payload" consumes the id, never the form's count of bytes.
    sim.script({"kind": "error", "code": 5009, "read_payload": True, "for_code": 51})
    with open_session(sim) as sock:
        request(sock, 51, b"someone".ljust(17, b"\0"), length=form)
        assert recv_exact(sock, 8) == framing.error_reply(5009)
        assert_probe_works(sock)


def test_scripted_error_reads_no_payload_behind_a_marker(sim):
    # The probe's length word is the information marker, not a length: an
    # error with "read_payload" answers it at once and the next request is
    # read as sent.
    sim.script({"kind": "error", "code": 5004, "read_payload": True, "for_code": 1})
    with open_session(sim) as sock:
        request(sock, 1, length=core.INFO_MARKER)
        assert recv_exact(sock, 8) == framing.error_reply(5004)
        assert_probe_works(sock)


def test_scripted_error_reads_no_payload_behind_a_random_count(sim):
    # Request 15 carries the count of random bytes in its length word, with
    # no payload behind it: "read_payload" reads nothing for it either, so
    # neither side waits for bytes the other never sends.
    sim.script({"kind": "error", "code": 5004, "read_payload": True, "for_code": 15})
    with open_session(sim) as sock:
        request(sock, 15, length=32)
        assert recv_exact(sock, 8) == framing.error_reply(5004)
        assert_probe_works(sock)


def test_actions_wait_for_their_code(sim):
    sim.script({"kind": "error", "code": 5013, "for_code": 9})
    with open_session(sim) as sock:
        assert_probe_works(sock)  # not taken by the probe
        request(sock, 9)
        assert read_reply(sock) == (0xFFFFFFFF, 0x80000000 | 5013)


def test_actions_are_used_in_order(sim):
    sim.script({"kind": "error", "code": 5013}, {"kind": "end_of_list"})
    with open_session(sim) as sock:
        request(sock, 3)
        assert read_reply(sock) == (0xFFFFFFFF, 0x80000000 | 5013)
        request(sock, 3)
        assert read_reply(sock) == (3, 0x7FFFFFFF)
        assert_probe_works(sock)


# ---- faults on requests -------------------------------------------------------------

def test_close_in_the_middle_of_a_header(sim):
    sim.script({"kind": "close_mid_header", "bytes": 3})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        assert recv_exact(sock, 3) == struct.pack("<II", 1, 0)[:3]
        assert_peer_closed(sock)


def test_close_without_reply(sim):
    sim.script({"kind": "close"})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        assert sock.recv(8) == b""


def test_reset(sim):
    sim.script({"kind": "reset"})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        with pytest.raises(ConnectionResetError):
            sock.recv(8)


def test_reset_before_the_payload_is_read(sim):
    sim.script({"kind": "reset", "when": "header"})
    with open_session(sim) as sock:
        with pytest.raises((ConnectionResetError, BrokenPipeError)):
            request(sock, 4000, b"x" * (4 * 1024 * 1024))  # a code no handler reads itself
            sock.recv(8)
    assert sim.wait("ended", 1)
    assert sim.records()["records"][0]["requests"][0]["payload_read"] is False


def test_stall_past_the_receive_time_out(sim):
    sim.script({"kind": "stall", "ms": 400})
    with open_session(sim) as sock:
        sock.settimeout(0.1)
        sock.sendall(PROBE)
        with pytest.raises(socket.timeout):
            sock.recv(8)
        sock.settimeout(TIMEOUT_S)
        assert_peer_closed(sock)


def test_acted_sends_nothing_then_closes(sim):
    sim.script({"kind": "acted"})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        assert_peer_closed(sock)  # handled, but not one byte of the reply


def test_acted_keeps_the_connection_when_told(sim):
    sim.script({"kind": "acted", "then": "none"}, {"kind": "pass"})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        assert_probe_works(sock)  # the first reply was never sent; the second is


def test_stall_then_answer_late(sim):
    sim.script({"kind": "stall", "ms": 200, "then": "none"}, {"kind": "pass", "delay_ms": 0})
    with open_session(sim) as sock:
        sock.sendall(PROBE)
        assert_probe_works(sock)  # the stalled request got no answer; the next one does


# ---- faults on connections ------------------------------------------------------------

def test_connection_refused_and_back(sim):
    port = sim.port
    assert sim.listen(False)["listening"] is False
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((sim.addr, port), timeout=TIMEOUT_S)
    assert sim.listen(True) == {"ok": True, "listening": True, "port": port}
    with open_session(sim) as sock:
        assert_probe_works(sock)


def test_drop_ends_open_connections_at_once(sim):
    with open_session(sim) as first, open_session(sim) as second:
        assert_probe_works(first)
        ids = sorted(r["id"] for r in sim.control({"cmd": "records"})["records"] if not r["ended"])
        answer = sim.control({"cmd": "drop"})
        assert (answer["dropped"], sorted(answer["ids"])) == (2, ids)
        for sock in (first, second):
            sock.settimeout(TIMEOUT_S)
            assert_peer_closed(sock)
    assert sim.control({"cmd": "drop"}) == {"ok": True, "dropped": 0, "ids": []}
    with open_session(sim) as sock:  # still listening: new connections are served
        assert_probe_works(sock)


def test_a_drop_in_a_tls_login_reads_nothing_more(pki):
    """A drop that falls after the client's answer to the login's challenge
    arrived over TLS and before the simulator read it: the answer is never
    read (as clear bytes it would be a refused login, counted towards
    the user's block). Served in this process, so the drop falls exactly
    there."""
    from hsm_sim import auth, handlers, server as server_module, users
    from hsm_sim.tls import TlsConfig

    handlers.load_all()
    server = server_module.SimServer("127.0.0.3", 0, TlsConfig(pki["server_cert"], pki["server_key"]), auth.make_login(None))
    book = users.book(server)
    # A book of an earlier server of this process may come back under the same id.
    book.control({"op": "reset"})
    book.control({"op": "add_user", "name": "u1", "password": "pw"})
    answered = threading.Event()
    # The class the server serves with (a module loaded again by another
    # test would hold another one).
    served_by = server_module.Connection
    plain_write = served_by.write

    challenged = threading.Event()

    def write_then_drop(conn, data, *args, **kwargs):
        # The challenge is told by what is written, before it is written:
        # the client may answer before this thread runs again.
        challenge = (conn.tls and not challenged.is_set()
                     and data[:4] == struct.pack("<I", users.MODE_IDS[book.mode]))
        if challenge:
            challenged.set()
        plain_write(conn, data, *args, **kwargs)
        if challenge:
            # The answer is here, unread, when the drop comes.
            assert answered.wait(TIMEOUT_S), "the client never answered the challenge"
            assert select.select([conn.sock.fileno()], [], [], TIMEOUT_S)[0], "the answer never arrived"
            server.drop_connections()

    served_by.write = write_then_drop
    server.start()
    try:
        with open_session(server, 1, pki) as sock:
            request(sock, 17, length=0xFFFFFFF3)
            mode_id, n = read_reply(sock)
            challenge = recv_exact(sock, n)
            digest = users.password_digest(book.mode, users.field16("pw"), challenge)
            sock.sendall(digest + users.field16("u1"))
            answered.set()
            ended = server.records.wait("ended", None, TIMEOUT_S)
        assert book.control({"op": "log"})["logins"] == [], "a login read after the drop"
        records = server.records.snapshot()["records"]
        assert ended and [r["ended"] for r in records] == [True], records
        assert "dropped" in records[0]["end_reason"], records[0]["end_reason"]
    finally:
        served_by.write = plain_write
        server.shutdown()


@pytest.mark.parametrize("action, received", [
    ({"kind": "close"}, b""),
    ({"kind": "partial_answer", "bytes": 2}, b"\0\0"),
])
def test_connection_faults(sim, action, received):
    sim.connect_fault(action)
    with socket.create_connection((sim.addr, sim.port), timeout=TIMEOUT_S) as sock:
        sock.sendall(struct.pack("<II", HELO, 0x00010000))
        data = b""
        while True:
            chunk = sock.recv(4)
            if not chunk:
                break
            data += chunk
        assert data == received


@pytest.mark.parametrize("at", ["helo", "accept"])
def test_connection_reset(sim, at):
    sim.connect_fault({"kind": "reset", "at": at})
    # A reset right after accept races the client: on a busy machine it can
    # reach connect() itself. Either side of that race is the reset.
    with pytest.raises((ConnectionResetError, BrokenPipeError)):
        with socket.create_connection((sim.addr, sim.port), timeout=TIMEOUT_S) as sock:
            if at == "accept":
                assert sim.wait("ended", 1)
            sock.sendall(struct.pack("<II", HELO, 0x00010000))
            sock.recv(4)
    assert sim.wait("ended", 1)


def test_handshake_stall(sim):
    sim.connect_fault({"kind": "stall", "ms": 300, "at": "helo"})
    with socket.create_connection((sim.addr, sim.port), timeout=TIMEOUT_S) as sock:
        sock.sendall(struct.pack("<II", HELO, 0x00010000))
        sock.settimeout(0.1)
        with pytest.raises(socket.timeout):
            sock.recv(4)
        sock.settimeout(TIMEOUT_S)
        assert recv_exact(sock, 4) == b"\0\0\0\0"
        assert_probe_works(sock)


# ---- control interface ------------------------------------------------------------------

@pytest.mark.parametrize("command", [
    {"cmd": "nope"},
    {"cmd": "script", "actions": [{"kind": "nope"}]},
    {"cmd": "script", "actions": [{"kind": "error"}]},
    {"cmd": "script", "actions": [{"kind": "raw", "hex": "zz"}]},
    {"cmd": "script", "actions": [{"kind": "close_mid_header", "bytes": 8}]},
    {"cmd": "connect_fault", "actions": [{"kind": "partial_answer", "bytes": 4}]},
    {"cmd": "wait", "event": "nope"},
    {"cmd": "set", "tls_max": "1.1"},
    {"cmd": "listen"},
])
def test_bad_control_commands_are_refused(sim, command):
    answer = sim.control(command)
    assert answer["ok"] is False and answer["error"]
    assert sim.control({"cmd": "ping"})["ok"]


def test_modules_add_control_commands():
    from hsm_sim.faults import control
    control.register_command("test_echo", lambda server, command: {"echo": command.get("value")})
    with pytest.raises(ValueError):
        control.register_command("test_echo", lambda server, command: None)
    ctl = control.ControlServer(server=None, path="unused")
    assert ctl.execute_line(b'{"cmd": "test_echo", "value": 5}') == {"ok": True, "echo": 5}
    assert ctl.execute_line(b'{"cmd": ["x"]}')["ok"] is False


def test_state_tells_a_change_and_changes_nothing(sim):
    """Two reads of an unchanged simulator are equal; an object stored, a
    user added and the log set each show in their own part."""
    first, second = sim.control({"cmd": "state"}), sim.control({"cmd": "state"})
    assert first["ok"] and first == second
    sim.control({"cmd": "keys", "op": "put", "owner": "u1", "name": "k1", "alg": 7, "data_hex": "00" * 16})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u1", "password": "Pass-01"})
    sim.control({"cmd": "hsmlog", "op": "set_log", "text": "a line\n"})
    after = sim.control({"cmd": "state"})["state"]
    changed = sorted(k for k in after if after[k] != first["state"][k])
    assert changed == ["log", "objects", "users"]
    assert after["objects"]["u1/k1"]["data_sha256"] == hashlib.sha256(bytes(16)).hexdigest()
    assert after["users"]["u1"]["password_sha256"] and "Pass-01" not in json.dumps(after)


def test_a_handler_error_is_answered_with_its_code():
    """A device error a handler raises reaches the client as that code; any
    other failure of a handler as the unknown error."""
    import logging
    from types import SimpleNamespace

    from hsm_sim import connection, errors

    def refused(conn, request):
        raise errors.HsmError(errors.D_ERR_INVALID_PAYLOAD, "bad payload")

    def broken(conn, request):
        raise KeyError("a fault of the handler itself")

    conn = connection.Connection.__new__(connection.Connection)
    conn.log = logging.getLogger("hsm_sim.test")
    conn.login = SimpleNamespace(check_request=lambda c, code: 0)
    for fn, expected in ((refused, errors.D_ERR_INVALID_PAYLOAD), (broken, errors.D_ERR_UNKNOWN)):
        conn.server = SimpleNamespace(handler_for=lambda code, fn=fn: SimpleNamespace(fn=fn, name=fn.__name__))
        assert conn.dispatch(SimpleNamespace(code=77, length_field=0)) == framing.error_reply(expected)


def test_slp_responder_answers_a_service_request():
    import socket as _socket
    from hsm_sim import slp
    urls = [slp.hsm_url("127.0.0.41"), slp.hsm_url("127.0.0.42", ident="SIM0002")]
    with slp.SlpResponder("127.0.0.40", urls) as responder:
        with _socket.socket(_socket.AF_INET, _socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            lang, prlist, srvtype, scopes = b"en", b"", b"hsm.vqnet:aap", b"DEFAULT"
            body = b"".join(len(x).to_bytes(2, "big") + x for x in (lang, prlist, srvtype, scopes, b"", b""))
            head = bytes([2, 1]) + (12 + len(body)).to_bytes(3, "big") + b"\x20\0" + b"\0\0\0" + b"\x12\x34"
            s.sendto(head + body, (responder.addr, responder.port))
            reply, _ = s.recvfrom(65536)
    assert reply[:2] == bytes([2, 2]) and int.from_bytes(reply[2:5], "big") == len(reply)
    assert reply[10:12] == b"\x12\x34"
    for url in urls:
        assert url.encode() in reply
    assert responder.requests == [("hsm.vqnet:aap", "")]
