# SPDX-License-Identifier: Apache-2.0
"""Calling the simulator's handlers directly, without a socket: a stand-in
connection and request, readers of the reply, and keys put in the store."""
import logging

from hsm_sim import framing
from hsm_sim.handlers import keys

TEST_LOG = logging.getLogger("test")


class FakeConn:
    """A connection logged in as `user`; a handler of a header-only request
    reads its payload itself, in as many pieces as it likes."""

    def __init__(self, payload=b"", user="alice"):
        self.session = {"user": user}
        self._data = bytes(payload)

    def read_exact(self, n, _what=""):
        out, self._data = self._data[:n], self._data[n:]
        assert len(out) == n
        return out


class Req:
    """A request as the server hands it over; the length word defaults to the payload's length."""

    def __init__(self, code, payload=b"", length_field=None):
        self.code = code
        self.payload = payload
        self.length_field = len(payload) if length_field is None else length_field


def ok(reply):
    """The payload of a success reply; anything else fails the test with the error code."""
    msg_id, length = framing.unpack_header(reply[:8])
    assert msg_id == 0, framing.error_code_of(reply)
    assert len(reply) == 8 + length
    return reply[8:]


def payload_or_code(reply):
    """The payload of a success reply, or the error code of an error reply."""
    msg_id, length = framing.unpack_header(reply[:8])
    if msg_id != 0:
        return framing.error_code_of(reply)
    return reply[8:8 + length]


def serve(fn, code, payload, log=TEST_LOG):
    """fn answers request `code` of alice, its refusals turned into error replies."""
    return keys.serve_refusals(fn, log)(FakeConn(), Req(code, payload))


def store_key(name, alg, attrs=0, data=None, owner="alice"):
    """Stores a new key of `alg` made as request 2 makes it (or `data` as it stands) and returns its object."""
    stored, pub = keys.generate_key(alg, attrs) if data is None else (data, b"")
    obj = keys.StoredObject(owner=owner, name=name, alg=alg, attrs=attrs, data=stored)
    obj.public_der = pub
    keys.STORE.add(obj)
    return obj
