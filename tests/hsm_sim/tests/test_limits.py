# SPDX-License-Identifier: Apache-2.0
"""Size limits the device enforces, checked on the handlers directly."""
import struct

import pytest

from hsm_sim import framing
from hsm_sim.handlers import crypto, keys

from handler_calls import FakeConn, Req


@pytest.fixture(autouse=True)
def aes_key(empty_store):
    create = struct.pack("<II", 7, 0) + b"k".ljust(50, b"\0")  # AES-128 named k
    keys.handler_reply(2, FakeConn(), Req(2, create))


def one_shot(data_len, name_field=b"k".ljust(33, b"\0"), length_flag=0):
    """Request 26, ECB encryption of data_len zero bytes."""
    payload = name_field + bytes([1]) + struct.pack("<H", 0) + struct.pack("<H", data_len) + bytes(data_len)
    req = Req(26, b"", len(payload) | length_flag)
    return crypto._serve(crypto.sym_fast)(FakeConn(payload), req)


@pytest.mark.parametrize("data_len,code", [(16, None), (1184, None), (1200, 5021)])
def test_one_shot_data_at_most_1192_bytes(data_len, code):
    reply = one_shot(data_len)
    if code is None:
        msg_id, length = framing.unpack_header(reply[:8])
        assert (msg_id, length) == (0, data_len)
    else:
        assert framing.error_code_of(reply) == code


def test_one_shot_with_a_short_name_in_the_long_field_is_refused():
    assert framing.error_code_of(one_shot(16, b"k".ljust(50, b"\0"), 0x80000000)) == 5021


@pytest.mark.parametrize("n,code", [(2048, None), (2049, 5021)])
def test_hash_chunks_at_most_2048_bytes(n, code):
    conn = FakeConn()
    start = crypto._serve(crypto.hash_start)(conn, Req(10, bytes([4])))  # SHA-256
    assert framing.unpack_header(start[:8])[0] == 0
    ctx_id = struct.unpack_from("<h", start, 8)[0]
    reply = crypto._serve(crypto.hash_cont)(conn, Req(11, struct.pack("<hH", ctx_id, n) + bytes(n)))
    if code is None:
        assert reply == framing.message(0, b"")
    else:
        assert framing.error_code_of(reply) == code
