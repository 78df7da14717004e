# SPDX-License-Identifier: Apache-2.0
"""Wire frame of every message after the opening handshake.

A message is an 8-byte little-endian header {u32 id, u32 payload length}
followed by the payload. Replies use a few reserved header values that the
client recognises without reading a payload.
"""
import struct

HEADER = struct.Struct("<II")
HEADER_SIZE = HEADER.size

ERROR_REPLY_ID = 0xFFFFFFFF
ERROR_FLAG = 0x80000000
END_OF_LIST_LEN = 0x7FFFFFFF
HEADER_ONLY_ID = 0xFFFFFFF3
NOTIFY_ID = 0xFFFFFFFC
CLOSE_ID = 0xFFFFFFFE
MORE_CHUNKS = 0x40000000
MAX_NOTIFY_DATA = 32768

U32_MASK = 0xFFFFFFFF


def pack_header(msg_id, length):
    return HEADER.pack(msg_id & U32_MASK, length & U32_MASK)


def unpack_header(data):
    return HEADER.unpack(data)


def message(msg_id, payload=b""):
    """An ordinary message: header announcing len(payload), then the payload."""
    return pack_header(msg_id, len(payload)) + bytes(payload)


def error_reply(code):
    """The HSM's error reply: no payload, the code in the length field."""
    return pack_header(ERROR_REPLY_ID, ERROR_FLAG | (code & 0x7FFFFFFF))


def end_of_list(msg_id=0):
    return pack_header(msg_id, END_OF_LIST_LEN)


def notification(data):
    return message(NOTIFY_ID, data)


def streamed(chunks, msg_id=NOTIFY_ID, last_id=None):
    """A streamed reply: each chunk flagged 'more to follow', then an empty closing header."""
    out = bytearray()
    for chunk in chunks:
        out += pack_header(msg_id, MORE_CHUNKS | len(chunk)) + bytes(chunk)
    out += pack_header(msg_id if last_id is None else last_id, 0)
    return bytes(out)


def error_code_of(data):
    """The HSM code when data is exactly an error reply, else None."""
    if len(data) != HEADER_SIZE:
        return None
    msg_id, length = unpack_header(data)
    if msg_id == ERROR_REPLY_ID and length & ERROR_FLAG:
        return length & 0x7FFFFFFF
    return None


def pattern(size):
    """Deterministic filler bytes (i mod 256) so tests can check what arrived."""
    return bytes(i & 0xFF for i in range(size))
