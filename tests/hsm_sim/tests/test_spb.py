# SPDX-License-Identifier: Apache-2.0
"""The SPB stream faults of the simulated HSM, driven without a socket: a
refused part, a reply that adds up past the size bound, each used once."""
import struct

import pytest

from handler_calls import FakeConn, Req
from hsm_sim import framing
from hsm_sim.errors import HsmError
from hsm_sim.handlers import spb


class StreamConn(FakeConn):
    """What the client sent after the request, and what the handler wrote back."""

    def __init__(self, data):
        super().__init__(data)
        self.written = b""

    def write(self, data):
        self.written += data


def encode_request(total):
    gen01 = b"\xaa" * 49 + b"\0"
    return gen01 + gen01 + bytes([3, 0, 0]) + struct.pack("<I", total)


def parts(*sizes):
    return b"".join(framing.notification(bytes(n)) for n in sizes)


def replies(data):
    """(id, length word) of every message in data."""
    out = []
    while data:
        msg_id, length = framing.unpack_header(data[:8])
        out.append((msg_id, length))
        data = data[8 + (length & ~framing.MORE_CHUNKS):]
    return out


@pytest.fixture(autouse=True)
def no_faults():
    spb._clear_faults()
    yield
    spb._clear_faults()


def test_refused_part_is_answered_with_the_code_after_the_parts_before():
    spb._set_fault(None, {"refuse_part": 2, "code": 5592})
    conn = StreamConn(parts(8, 8))
    with pytest.raises(HsmError) as refused:
        spb._encode(conn, Req(40001, encode_request(16)))
    assert refused.value.code == 5592
    assert replies(conn.written) == [(framing.NOTIFY_ID, 8)]
    # Used once: the next stream runs whole.
    conn = StreamConn(parts(8, 8))
    spb._encode(conn, Req(40001, encode_request(16)))
    assert [r[0] for r in replies(conn.written)] == [framing.NOTIFY_ID, framing.NOTIFY_ID, 0]


def test_oversized_reply_announces_more_than_the_bound_and_ends_the_stream():
    spb._set_fault(None, {"oversize_part": 1})
    conn = StreamConn(parts(8))
    assert spb._encode(conn, Req(40001, encode_request(16))) is None
    first, second = conn.written[:8], conn.written[24:32]
    assert framing.unpack_header(first) == (framing.NOTIFY_ID, framing.MORE_CHUNKS | 16)
    msg_id, length = framing.unpack_header(second)
    assert msg_id == framing.NOTIFY_ID and length & framing.MORE_CHUNKS
    assert 16 + (length & ~framing.MORE_CHUNKS) > 0x3FFFFFFF
    assert length != 0x7FFFFFFF  # not the end mark
    assert len(conn.written) == 32


@pytest.mark.parametrize("command", [{}, {"refuse_part": 2}, {"refuse_part": 0, "code": 5592},
                                     {"oversize_part": 0}])
def test_bad_fault_commands_are_refused(command):
    with pytest.raises(ValueError):
        spb._set_fault(None, command)
