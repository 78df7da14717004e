# SPDX-License-Identifier: Apache-2.0
"""HSM log, tools and backup handlers of the simulator, called directly."""
import hashlib
import json
import struct

import pytest

from hsm_sim import errors, framing, handlers, users
from hsm_sim.handlers import backup, core, hsmlog, info, keys, tools  # noqa: F401  (registers the handlers)


class FakeConn:
    """Feeds a handler the bytes it reads itself and keeps what it writes."""

    def __init__(self, incoming=b"", user="alice"):
        self.session = {"user": user}
        self._in = bytearray(incoming)
        self.out = bytearray()
        self.ended = None

    def read_exact(self, n, _what="data"):
        assert len(self._in) >= n, f"handler read {n} of {len(self._in)} bytes"
        data, self._in[:n] = bytes(self._in[:n]), b""
        return data

    def write(self, data, *_args, **_kwargs):
        self.out += data

    def end(self, how):
        self.ended = how


class Req:
    def __init__(self, code, length_field=0, payload=b""):
        self.code = code
        self.length_field = length_field
        self.payload = payload


def call(code, conn=None, length=None, payload=b""):
    conn = conn or FakeConn()
    reply = handlers.lookup(code).fn(conn, Req(code, len(payload) if length is None else length, payload))
    return bytes(conn.out) + (reply or b"")


def error_of(reply):
    return framing.error_code_of(reply)


@pytest.fixture(autouse=True)
def clean_state():
    keys.STORE.clear()
    hsmlog._control(None, {"op": "reset"})
    tools._control(None, {"op": "reset"})
    backup._control(None, {"op": "reset"})
    users.set_firmware(users.DEFAULT_FIRMWARE)
    yield
    keys.STORE.clear()
    users.set_firmware(users.DEFAULT_FIRMWARE)


# -- log ---------------------------------------------------------------------------
@pytest.mark.parametrize("start,end,expect", [
    (0, 5, b"01234"), (5, 100, b"56789"), (0, 0, b"0123456789"), (1, 0, b""), (20, 30, b""),
    (1, 0xFFFFFFFF, b"123456789"),
])
def test_log_range(start, end, expect):
    hsmlog._control(None, {"op": "set_log", "text": "0123456789"})
    assert call(hsmlog.RANGE, payload=struct.pack("<II", start, end)) == framing.message(0, expect)


@pytest.mark.parametrize("end,member,content", [
    (0xFFFFFFFF, "vor_appliance.log", b"0123456789"),
    (0xFFFFFFFE, "vor_hardware.log", hsmlog.HARDWARE_LOG),
])
def test_whole_log_zipped(end, member, content):
    import io
    import zipfile
    hsmlog._control(None, {"op": "set_log", "text": "0123456789"})
    reply = call(hsmlog.RANGE, payload=struct.pack("<II", 0, end))
    assert struct.unpack("<II", reply[:8]) == (0, len(reply) - 8)
    with zipfile.ZipFile(io.BytesIO(reply[8:])) as archive:
        assert archive.namelist() == [member]
        assert archive.read(member) == content


def test_log_size_and_truncate():
    hsmlog._control(None, {"op": "set_log", "text": "abc"})
    assert call(hsmlog.SIZE) == framing.message(0, struct.pack("<I", 3))
    assert call(hsmlog.TRUNCATE) == framing.pack_header(0, 0)
    assert call(hsmlog.SIZE) == framing.message(0, struct.pack("<I", 0))


def test_listener_refused_when_full():
    hsmlog._control(None, {"op": "set_max_listeners", "n": 0})
    assert call(hsmlog.LISTEN) == framing.pack_header(1, 0)


# -- tools -------------------------------------------------------------------------
def net_record(tool, target):
    return bytes([tool]) + target.encode().ljust(tools.TARGET_FIELD, b"\0")


@pytest.mark.parametrize("tool,target,ok", [
    (1, "10.0.0.1", True), (2, "host-a_b.c", True), (3, "10.0.0.1", False), (1, "a;b", False), (1, "", False),
])
def test_net_tool(tool, target, ok):
    reply = call(tools.NET_TOOL, payload=net_record(tool, target))
    if ok:
        assert reply.endswith(b"\0") and target.encode() in reply
    else:
        assert error_of(reply) == errors.D_ERR_INVALID_PAYLOAD


def make_pack(version=7, body=b"body", good=True):
    head = struct.pack("<I", version) + b"desc".ljust(256, b"\0")
    signature = hashlib.sha512(head + body).digest() if good else b"\0" * 64
    return head + signature.ljust(128, b"\0") + b"\0" * 128 + body


def test_update_pack_signature():
    assert call(tools.UPACK_PUSH, payload=make_pack()) == framing.pack_header(0, 0)
    assert tools._control(None, {"op": "get"})["upack"]["version"] == 7
    assert error_of(call(tools.UPACK_PUSH, payload=make_pack(good=False))) == errors.D_ERR_UPACK_VERIFY_FAILED
    assert error_of(call(tools.UPACK_PUSH, payload=b"x" * 515)) == errors.D_ERR_INVALID_PAYLOAD


def bind_record(version=1, hsm=b"hsm", account=b"acct", url=b"https://u"):
    return tools.BIND_RECORD.pack(version, hsm, account, bytes(range(16)), url)


@pytest.mark.parametrize("record,ok", [
    (bind_record(), True), (bind_record(version=2), False), (bind_record(hsm=b""), False),
    (bind_record(account=b"a" * 23), False),
])
def test_bind(record, ok):
    reply = call(tools.VS_BIND, FakeConn(record), length=len(record))
    assert (reply == framing.pack_header(0, 0)) == ok
    assert (tools._control(None, {"op": "get"})["binding"] is not None) == ok


def test_unbind_is_the_header_alone():
    call(tools.VS_BIND, FakeConn(bind_record()), length=tools.BIND_RECORD.size)
    assert call(tools.VS_BIND, length=0) == framing.pack_header(0, 0)
    assert tools._control(None, {"op": "get"})["binding"] is None


def test_binding_shows_in_the_information_document():
    def document():
        return json.loads(call(info.P11_INFO)[8:])  # after the 8-byte header
    info._control(None, {"op": "reset"})
    assert document()["vs_bound"] == 0
    call(tools.VS_BIND, FakeConn(bind_record(hsm=b"HSM 1", account=b"acct 2")), length=tools.BIND_RECORD.size)
    bound = document()
    assert (bound["vs_bound"], bound["vs_hsm"], bound["vs_account"], bound["vs_url"]) == (1, "HSM 1", "acct 2",
                                                                                         "https://u")
    call(tools.VS_BIND, length=0)
    assert (document()["vs_bound"], document()["vs_hsm"]) == (0, "")
    info._control(None, {"op": "reset"})


def test_module_list_ends_with_end_of_list():
    tools._control(None, {"op": "set_modules", "names": ["m1"]})
    assert call(tools.LIST_MODULES) == framing.message(0, b"m1") + framing.end_of_list()


# -- backup ------------------------------------------------------------------------
def obj_record(name, pin):
    return name.encode().ljust(50, b"\0") + pin.encode().ljust(33, b"\0")


def test_object_blob_round_trip_and_wrong_pin():
    keys.STORE.add(keys.StoredObject(owner="alice", name="k", alg=9, attrs=1, data=b"K" * 32))
    reply = call(backup.BACKUP_OBJ, payload=obj_record("k", "pin-0001"))
    _, length = framing.unpack_header(reply[:8])
    blob = reply[8:]
    assert length == len(blob) and b"KKKK" not in blob
    bad = call(backup.RESTORE_OBJ, payload=obj_record("k2", "pin-0002") + blob)
    assert error_of(bad) == errors.D_ERR_INVALID_BACKUP_PIN_OR_LEN
    assert call(backup.RESTORE_OBJ, payload=obj_record("k2", "pin-0001") + blob) == framing.pack_header(0, 0)
    assert keys.STORE.get("alice", "k2").data == b"K" * 32


def test_whole_device_stream_restores_through_both_restore_forms():
    keys.STORE.add(keys.StoredObject(owner="alice", name="k", alg=9, attrs=1, data=b"K" * 32))
    pin = b"pin-0001".ljust(32, b"\0")
    reply = call(backup.GET_BACKUP, payload=pin)
    stream = reply[8:]
    assert stream.startswith(backup.STREAM_HEAD)
    ex_record = pin + b"\0" + bytes([1]) + struct.pack("<Q", len(stream))
    conn = FakeConn(ex_record + stream)
    keys.STORE.clear()
    assert call(backup.RESTORE_BACKUP_EX, conn, length=0) == framing.pack_header(0, 0) * 2
    assert keys.STORE.get("alice", "k").data == b"K" * 32
    legacy = pin + struct.pack("<I", len(stream) | backup.NO_NET_BIT)
    keys.STORE.clear()
    assert call(backup.RESTORE_BACKUP, FakeConn(legacy + stream), length=len(stream)) == framing.pack_header(0, 0) * 2
    assert backup._control(None, {"op": "log"})["requests"][-1]["no_net"]


def test_old_firmware_does_not_know_the_extended_requests():
    users.set_firmware("3.9.0.2")
    assert error_of(call(backup.GET_BACKUP_EX, payload=b"pin-0001".ljust(32, b"\0"))) == \
        errors.D_ERR_NOT_IMPLEMENTED
    users.set_firmware("3.9.0.1")
    conn = FakeConn(b"")
    call(backup.RESTORE_BACKUP_EX, conn, length=0)
    assert error_of(bytes(conn.out)) == errors.D_ERR_NOT_IMPLEMENTED and conn.ended == "close"
