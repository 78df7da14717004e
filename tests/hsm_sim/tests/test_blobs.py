# SPDX-License-Identifier: Apache-2.0
"""Blob creation (requests 25 and 40004) of the simulator, called directly."""
import struct

import pytest

from hsm_sim import framing, handlers
from hsm_sim.handlers import blobs, keys  # noqa: F401  (registers the handlers)


class FakeConn:
    """Hands the handler its payload the way the connection does for header-only requests."""

    def __init__(self, payload, user="alice"):
        self.session = {"user": user}
        self._payload = payload

    def read_exact(self, n, _what):
        assert n == len(self._payload)
        return self._payload


class Req:
    def __init__(self, code, length_field):
        self.code = code
        self.length_field = length_field
        self.payload = None


def send(code, name, data, field=None, count=None):
    field = field or (33 if len(name) <= 32 else 50)
    payload = name.encode().ljust(field, b"\0") + struct.pack("<I", len(data) if count is None else count) + data
    length = len(payload) | (0x80000000 if field == 50 else 0)
    return handlers.lookup(code).fn(FakeConn(payload), Req(code, length))


pytestmark = pytest.mark.usefixtures("empty_store")


@pytest.mark.parametrize("code", [25, 40004])
@pytest.mark.parametrize("name", ["c" * 32, "alice/" + "d" * 27, "alice/" + "e" * 32])
def test_blob_is_stored_unchanged(code, name):
    reply = send(code, name, b"\x30\x82\x00\x01data")
    assert reply == framing.message(0, b"")
    short = name.split("/")[-1]
    [obj] = [o for o in keys.STORE.snapshot("alice") if o["name"] == short]
    assert obj["alg"] == blobs.ALG_OBJ_BLOB and obj["data_len"] == 8


@pytest.mark.parametrize("kwargs,code", [
    ({"count": 4}, keys.ERR_INVALID_PAYLOAD),           # count does not match the data
    ({"data": b""}, keys.ERR_INVALID_PAYLOAD),          # nothing to store
    ({"name": "x" * 33, "field": 33}, keys.ERR_INVALID_OBJ_NAME),  # name fills its field
])
def test_bad_records_are_refused(kwargs, code):
    args = {"name": "blob1", "data": b"abc"}
    args.update(kwargs)
    reply = send(25, args.pop("name"), args.pop("data"), **args)
    assert framing.error_code_of(reply) == code


def test_existing_name_is_refused():
    assert send(25, "same", b"1") == framing.message(0, b"")
    assert framing.error_code_of(send(25, "same", b"2")) == keys.ERR_OBJ_ALREADY_EXISTS


def test_received_records_are_logged_for_the_tests():
    blobs._control(None, {"op": "clear"})
    send(25, "logged", b"xyz")
    [entry] = blobs._control(None, {"op": "log"})["requests"]
    assert entry["code"] == 25 and entry["len"] == 33 + 4 + 3
    assert entry["payload_hex"].endswith(b"xyz".hex())
