# SPDX-License-Identifier: Apache-2.0
"""User administration, access tokens, PKCS#11 maps, listings and the IP filter
of the simulator, called directly."""
import json
import struct
import threading

import pytest

from hsm_sim import framing, handlers, users
from hsm_sim.handlers import keys, user_admin

from handler_calls import Req


class FakeServer:
    def __init__(self):
        self._lock = threading.Lock()
        self._conns = {}
        self.records = type("Records", (), {"annotate": staticmethod(lambda *a, **k: None)})()


class FakeConn:
    def __init__(self, server, user="admin", tls=True, raw=b""):
        self.server = server
        self.session = {"user": user}
        self.tls = tls
        self.closed = False
        self.started = 1700000000
        self.peer = "127.0.0.9:5000"
        self.record = type("Rec", (), {"conn_id": 3})()
        self._raw = raw

    def read_exact(self, n, _what):
        assert n == len(self._raw)
        return self._raw


def field(text, size=17):
    return text.encode().ljust(size, b"\0")


def call(conn, code, payload=b"", length_field=None):
    return handlers.lookup(code).fn(conn, Req(code, payload, length_field))




@pytest.fixture
def server():
    srv = FakeServer()
    book = users.book(srv)
    book.reset()
    book.users["admin"] = users.User("admin", "Admin-Pass-001")
    user_admin._control(srv, {"op": "reset"})
    keys.STORE.clear()
    yield srv
    keys.STORE.clear()


def test_created_user_is_listed_and_can_log_in(server):
    conn = FakeConn(server)
    assert call(conn, 21, field("bob") + field("Bob-Pass-0001") + struct.pack("<I", 0x40)) == framing.message(0)
    assert users.book(server).users["bob"].password == users.field16("Bob-Pass-0001")
    assert call(conn, 21, field("bob") + field("x") + bytes(4)) == framing.error_reply(5013)
    listed = call(conn, 24)
    assert listed == framing.message(0, b"admin\0") + framing.message(0, b"bob\0") + framing.end_of_list()
    assert call(conn, 30, field("bob")) == framing.message(0, struct.pack("<I", 0x40))


@pytest.mark.parametrize("payload,code", [
    (b"x" * 17 + field("pw") + bytes(4), 5021),      # id fills its field without a terminator
    (field("") + field("pw") + bytes(4), 5014),      # empty id
    (field("carl") + field("pw"), 5021),              # short record
])
def test_bad_user_records_are_refused(server, payload, code):
    assert call(FakeConn(server), 21, payload) == framing.error_reply(code)


def test_second_factor_form_rides_in_the_length_word(server):
    book = users.book(server)
    book.users["admin"].cert_der = b"der"
    conn = FakeConn(server, raw=field("admin"))
    assert call(conn, 51, length_field=18) == framing.message(0)
    assert book.users["admin"].cert_der is None
    assert call(FakeConn(server, raw=field("admin")), 51, length_field=19) == framing.error_reply(5021)


def test_tokens_are_issued_over_tls_only_and_open_logins(server):
    clear = FakeConn(server, tls=False)
    assert call(clear, 61, bytes([1]) + bytes(24)) == framing.error_reply(5002)
    reply = call(FakeConn(server), 61, bytes([1]) + bytes(16) + struct.pack("<Q", users.NO_EXPIRY))
    msg_id, length = framing.unpack_header(reply[:8])
    assert (msg_id, length) == (0, 24)
    key = reply[8:24]
    assert key in users.book(server).users["admin"].token_keys(0)
    listed = call(FakeConn(server), 61, bytes([3]) + bytes(24))
    assert listed == framing.message(0, reply[8:]) + framing.end_of_list()
    assert call(FakeConn(server), 521, length_field=0) == framing.message(0, struct.pack("<I", 1))
    assert call(FakeConn(server), 61, bytes([2]) + key + bytes(8)) == framing.message(0)
    assert call(FakeConn(server), 61, bytes([2]) + key + bytes(8)) == framing.error_reply(5004)


def test_expired_tokens_stop_opening_sessions_and_are_collected(server):
    user = users.book(server).users["admin"]
    user.tokens = {b"k" * 16: 10, b"n" * 16: users.NO_EXPIRY}
    assert user.token_keys(now=100) == [b"n" * 16]
    assert call(FakeConn(server), 521, length_field=1) == framing.message(0)
    assert list(user.tokens) == [b"n" * 16]


def test_ip_filter_entries_then_the_end_reply_with_the_state(server):
    conn = FakeConn(server)
    addr = struct.pack("<I", 0x0302010A)
    assert call(conn, 519, bytes([44]) + field("admin") + addr) == framing.pack_header(0, 0)
    assert call(conn, 519, bytes([44]) + field("admin") + addr) == framing.error_reply(5022)
    assert call(conn, 519, bytes([1]) + bytes(21)) == framing.pack_header(0, 1)
    listed = call(conn, 519, bytes([33]) + bytes(21))
    assert listed == framing.message(1, field("admin") + addr) + framing.pack_header(0, 1)
    assert call(conn, 519, bytes([55]) + field("admin") + addr) == framing.pack_header(0, 1)
    assert call(conn, 519, bytes([44]) + field("admin") + bytes(4)) == framing.error_reply(5021)
    assert call(conn, 519, bytes([9]) + bytes(21)) == framing.error_reply(5008)


def test_map_update_changes_only_the_selected_fields(server):
    conn = FakeConn(server)
    old = bytes(range(256)) * 2
    old = old[:506]
    assert call(conn, 38, field("map1", 33) + b"\0" + old) == framing.message(0)
    new = bytes([0xEE]) * 506
    label_bit, class_bit = 0x20, 0x4
    assert call(conn, 41, field("map1", 33) + struct.pack("<I", label_bit | class_bit) + new) == framing.message(0)
    stored = call(conn, 39, field("map1", 33))[8:]
    assert stored[362:491] == new[362:491] and stored[100:104] == new[100:104]
    assert stored[:100] == old[:100] and stored[104:362] == old[104:362] and stored[491:] == old[491:]
    assert call(conn, 40) == framing.message(0, b"map1\0") + framing.end_of_list()


def shadow(pos, m, n, size=59):
    return bytes([pos, m, n]) + bytes(size - 3)


@pytest.mark.parametrize("code,shadows,acl,state,expected", [
    (536, shadow(1, 2, 3) + shadow(2, 2, 3), 0x1F, 3, 0),
    (533, shadow(1, 1, 2, 27), 0, 1, 0),
    (536, shadow(1, 2, 3), 0, 3, 5002),                     # fewer than M
    (536, shadow(1, 2, 3) + shadow(1, 2, 3), 0, 3, 5002),   # same position twice
    (536, shadow(1, 2, 3) + shadow(2, 2, 4), 0, 3, 5002),   # mixed sets
    (536, shadow(1, 1, 2)[:30], 0, 3, 5021),                # not whole shadows
    (536, shadow(1, 1, 2), 32, 3, 5021),                    # mask too wide
    (536, shadow(1, 1, 2), 0, 6, 5021),                     # no such state
])
def test_partition_state_needs_enough_shadows(server, code, shadows, acl, state, expected):
    conn = FakeConn(server)
    reply = call(conn, code, struct.pack("<IB", acl, state) + shadows)
    if expected:
        assert reply == framing.error_reply(expected)
        return
    assert reply == framing.message(0)
    assert call(conn, 516, field("admin")) == framing.message(0, struct.pack("<II", state, acl))


def test_object_counts_and_sessions(server):
    keys.STORE.add(keys.StoredObject(owner="admin", name="a", alg=7, attrs=0, data=b"x"))
    keys.STORE.add(keys.StoredObject(owner="admin", name="b", alg=7, attrs=0, data=b"x"))
    reply = call(FakeConn(server), 84, field("admin"))
    assert json.loads(reply[8:]) == {"7": 2}
    conn = FakeConn(server)
    server._conns[conn] = None
    reply = call(conn, 515)
    start, = struct.unpack_from("<I", reply, 8)
    assert start == 1700000000
    assert reply[12:].startswith(b"127.0.0.9:5000, id: 3, tls: y, admin\0")


def test_access_word_written_for_another_user_grants_reading(server):
    book = users.book(server)
    book.users["cust"] = users.User("cust", "Cust-Pass-0001")
    book.users["asm"] = users.User("asm", "Asm-Pass-00001")
    keys.add_key(None, "cust", "part", 2, 0, bytes(16))
    with pytest.raises(keys.HsmError):
        keys.STORE.get("asm", "cust/part")
    # Read bit 0x2 granted by the owner: reads reach it, writes still do not.
    assert framing.unpack_header(call(FakeConn(server, user="cust"), 23,
                                      field("asm") + struct.pack("<I", 0x80 | 0x2))[:8])[0] == 0
    assert book.users["asm"].acl == 0x82 and book.users["cust"].trusts["asm"] == 0x2
    assert keys.STORE.get("asm", "cust/part").name == "part"
    with pytest.raises(keys.HsmError):
        keys.STORE.remove("asm", "cust/part")
    # A word without the read bit takes the grant back.
    call(FakeConn(server, user="cust"), 23, field("asm") + struct.pack("<I", 0x80))
    with pytest.raises(keys.HsmError):
        keys.STORE.get("asm", "cust/part")


def _card_set(m, n, secret=None):
    from hsm_sim import shamir
    import os
    secret = secret or os.urandom(56)
    return b"".join(bytes([x, m, n]) + y for x, y in shamir.split(secret, m, n))


def test_partition_with_the_mofn_flag_runs_its_states(server):
    conn = FakeConn(server)
    assert call(conn, 21, field("part") + field("Part-Pass-01") + struct.pack("<I", 0x400)) == framing.message(0)
    assert call(conn, 21, field("plain") + field("Plain-Pass-1") + struct.pack("<I", 0x40)) == framing.message(0)
    assert call(conn, 516, field("plain")) == framing.message(0, struct.pack("<II", 1, 0))
    me = FakeConn(server, user="part")

    def state():
        return struct.unpack("<II", call(me, 516, field("part"))[8:])

    def step(code, acl, shadows):
        return call(me, 536, struct.pack("<IB", acl, code) + shadows)

    assert state() == (2, 0x2)
    ours, other = _card_set(2, 3), _card_set(2, 3)
    assert step(3, 0x6, ours) == framing.error_reply(5002)       # not associated yet
    assert step(1, 0x6, ours) == framing.message(0) and state() == (3, 0x6)
    assert step(3, 0xE, other) == framing.error_reply(5002)      # another set
    assert step(3, 0xE, ours[:59] + ours[118:]) == framing.message(0) and state() == (4, 0xE)
    assert step(4, 0, ours) == framing.message(0) and state() == (4, 0xE)
    assert step(5, 0, ours) == framing.message(0) and state() == (4, 0xE)
    assert step(2, 0, ours) == framing.message(0) and state() == (2, 0x2)
    assert step(5, 0, ours) == framing.error_reply(5002)         # no set any more


def test_partition_added_by_the_control_command_checks_its_set(server):
    users.book(server).control({"op": "add_user", "name": "part", "password": "Part-Pass-01", "acl": 0x400,
                                "mofn_partition": True})
    me = FakeConn(server, user="part")
    assert call(me, 516, field("part")) == framing.message(0, struct.pack("<II", 2, 0x2))
    ours, other = _card_set(2, 2), _card_set(2, 2)
    assert call(me, 536, struct.pack("<IB", 0x6, 1) + ours) == framing.message(0)
    assert call(me, 536, struct.pack("<IB", 0, 5) + other) == framing.error_reply(5002)   # another set
    assert call(me, 536, struct.pack("<IB", 0, 5) + ours) == framing.message(0)
    assert call(me, 516, field("part")) == framing.message(0, struct.pack("<II", 3, 0x6))
