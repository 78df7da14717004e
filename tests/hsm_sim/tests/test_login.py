# SPDX-License-Identifier: Apache-2.0
"""The simulator's login step, checked with a raw client written here."""
import hashlib
import os
import socket
import struct

import pytest

from hsm_sim import users

RFC4493_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")


def test_cmac_matches_rfc4493():
    msg = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
    assert users.cmac(RFC4493_KEY, b"") == bytes.fromhex("bb1d6929e95937287fa37d129b756746")
    assert users.cmac(RFC4493_KEY, msg) == bytes.fromhex("070a16b46b4d4144f79bdd9dd04a287c")


def test_password_digest_formula():
    pwd = users.field16("secret")
    challenge = bytes(range(16))
    inner = hashlib.md5(pwd).digest()
    assert users.password_digest("NRM", pwd, challenge) == hashlib.md5(inner + challenge).digest()
    inner3 = hashlib.sha3_256(pwd).digest()[:16]
    assert users.password_digest("RM3", pwd, challenge, b"123") == \
        hashlib.sha3_256(inner3 + challenge + b"123").digest()[:16]


def _connect(sim, session_type=0):
    s = socket.create_connection((sim.addr, sim.port), timeout=5)
    s.sendall(struct.pack("<II", 0x48454C4F, 0x00010000 | session_type))
    assert len(s.recv(4)) == 4
    return s


def _recv(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        assert chunk, "peer closed"
        buf += chunk
    return buf


def _login(s, name, password, mode):
    s.sendall(struct.pack("<II", 17, 0xFFFFFFF3))
    mode_id, n = struct.unpack("<II", _recv(s, 8))
    assert mode_id == users.MODE_IDS[mode]
    challenge = _recv(s, n)
    digest = users.password_digest(mode, users.field16(password), challenge)
    s.sendall(digest + users.field16(name))
    return struct.unpack("<II", _recv(s, 8))


@pytest.mark.parametrize("mode", sorted(users.MODE_IDS))
def test_login_result_forms(sim, mode):
    sim.control({"cmd": "auth", "op": "reset"})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u1", "password": "pw"})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u2", "password": "pw", "expired": True})
    sim.control({"cmd": "auth", "op": "set", "mode": mode, "cid": 0x1234})
    with _connect(sim) as s:
        assert _login(s, "u1", "pw", mode) == (0xFFFFFFF3, 0x1234)
    with _connect(sim) as s:
        assert _login(s, "u2", "pw", mode) == (0xFFFFFFFF, 0x80000000 | 5178)
        # The session stays usable after an expired password.
        s.sendall(struct.pack("<II", 1, 0))
        assert struct.unpack("<II", _recv(s, 8)) == (0, 0)
    with _connect(sim) as s:
        assert _login(s, "u1", "wrong", mode) == (0xFFFFFFFF, 0x80000000 | 5002)
        assert s.recv(1) == b""  # the device drops the connection
    log = sim.control({"cmd": "auth", "op": "log"})["logins"]
    assert [e["ok"] for e in log] == [True, True, False]


def test_tell_address_and_firmware(sim):
    sim.control({"cmd": "auth", "op": "reset"})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u1", "password": "pw"})
    sim.control({"cmd": "auth", "op": "set", "firmware": "5.12.3.0"})
    with _connect(sim) as s:
        assert _login(s, "u1", "pw", "NRM")[0] == 0xFFFFFFF3
        s.sendall(struct.pack("<II", 1, 0xFFFFF6BD))
        _, n = struct.unpack("<II", _recv(s, 8))
        assert _recv(s, n).startswith(b"Dori Vovuda Davoze 5.12.3.0\0")
        s.sendall(struct.pack("<II", 544, 257) + b"\x01" + bytes([10, 1, 2, 3]) + bytes(252))
        assert struct.unpack("<II", _recv(s, 8)) == (0, 0)
        s.sendall(struct.pack("<II", 544, 257) + b"\x02" + bytes(256))
        assert struct.unpack("<II", _recv(s, 8)) == (0xFFFFFFFF, 0x80000000 | 5021)
    assert sim.control({"cmd": "auth", "op": "log"})["told"] == [{"user": "u1", "addr": "10.1.2.3"}]
    sim.control({"cmd": "auth", "op": "reset"})


def test_anonymous_session_may_only_probe(sim):
    sim.control({"cmd": "auth", "op": "reset"})
    with _connect(sim) as s:
        s.sendall(struct.pack("<II", 1, 0))
        assert struct.unpack("<II", _recv(s, 8)) == (0, 0)
        s.sendall(struct.pack("<II", 15, 16))  # 16 random bytes: needs a user
        assert struct.unpack("<II", _recv(s, 8)) == (0xFFFFFFFF, 0x80000000 | 5002)
        assert s.recv(1) == b""  # and the device drops the connection


@pytest.mark.parametrize("extra", [b"\0", bytes(8)])
def test_bytes_after_the_login_record_are_refused(sim, extra):
    sim.control({"cmd": "auth", "op": "reset"})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u1", "password": "pw"})
    with _connect(sim) as s:
        s.sendall(struct.pack("<II", 17, 0xFFFFFFF3))
        _, n = struct.unpack("<II", _recv(s, 8))
        challenge = _recv(s, n)
        digest = users.password_digest("NRM", users.field16("pw"), challenge)
        s.sendall(digest + users.field16("u1") + extra)  # one write, longer than the record
        assert struct.unpack("<II", _recv(s, 8)) == (0xFFFFFFFF, 0x80000000 | 5021)
        try:  # the device drops the connection (a reset, with the extra bytes unread)
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
    assert sim.control({"cmd": "auth", "op": "log"})["logins"][-1]["ok"] is False


def test_changed_expired_password_and_access_mask(sim):
    sim.control({"cmd": "auth", "op": "reset"})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u3", "password": "old", "expired": True, "acl": 0x40})
    with _connect(sim) as s:
        assert _login(s, "u3", "old", "NRM") == (0xFFFFFFFF, 0x80000000 | 5178)
        s.sendall(struct.pack("<II", 18, 16) + users.field16("newpw1"))   # own password
        assert struct.unpack("<II", _recv(s, 8)) == (0, 0)
    with _connect(sim) as s:
        assert _login(s, "u3", "newpw1", "NRM")[0] == 0xFFFFFFF3
        s.sendall(struct.pack("<II", 30, 17) + b"u3".ljust(17, b"\0"))    # access mask
        assert struct.unpack("<III", _recv(s, 12)) == (0, 4, 0x40)



def _login_result(sim, name, password):
    """0 for a login taken, else the device's code (after which it drops the connection)."""
    with _connect(sim) as s:
        code, word = _login(s, name, password, "NRM")
        if code != 0xFFFFFFFF:
            return 0
        assert s.recv(1) == b""
        return word & 0x7FFFFFFF


@pytest.mark.parametrize("firmware, limit, failures_that_block", [
    ("6.10.0.0", 3, 3),     # the password policy's count
    ("6.10.0.0", 1, 1),
    ("6.10.0.0", 0, None),  # 0: never blocked
    ("1.3.0.18", 2, 7),     # no policy on this firmware: seven
])
def test_failed_logins_block_the_user_at_the_policys_count(sim, firmware, limit, failures_that_block):
    sim.control({"cmd": "auth", "op": "reset"})
    sim.control({"cmd": "auth", "op": "set", "firmware": firmware})
    sim.control({"cmd": "admin", "op": "set_policy", "policy": [limit, 90, 5, 8, 1, 1, 1]})
    sim.control({"cmd": "auth", "op": "add_user", "name": "u1", "password": "pw"})
    try:
        n = failures_that_block or 12
        # One short of the count, then a good login: the count starts again.
        assert [_login_result(sim, "u1", "bad") for _ in range(n - 1)] == [5002] * (n - 1)
        assert _login_result(sim, "u1", "pw") == 0
        # The attempt that reaches the count is still a wrong password (5002).
        assert [_login_result(sim, "u1", "bad") for _ in range(n)] == [5002] * n
        if failures_that_block is None:
            assert _login_result(sim, "u1", "pw") == 0
            return
        # Blocked: right or wrong password, 5120, and nothing more is counted.
        assert [_login_result(sim, "u1", pw) for pw in ("pw", "bad")] == [5120, 5120]
        state = sim.control({"cmd": "user_admin", "op": "state"})["users"]["u1"]
        assert (state["blocked"], state["failed_logins"]) == (True, n)
        log = sim.control({"cmd": "auth", "op": "log"})["logins"]
        assert log[-1]["reason"] == "user blocked"
    finally:
        sim.control({"cmd": "admin", "op": "reset"})
        sim.control({"cmd": "auth", "op": "reset"})
