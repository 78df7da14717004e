# SPDX-License-Identifier: Apache-2.0
"""Key encapsulation requests of the simulator (93, 94)."""

import pytest

from hsm_sim import framing
from hsm_sim.handlers import keys, kem

from handler_calls import ok, serve


pytestmark = pytest.mark.usefixtures("empty_store")


def info(op, dst="", ctx=b"", alg=0, attrs=0):
    return kem.INFO.pack(op, dst.encode(), len(ctx), ctx, alg, attrs)


def call(fn, code, payload):
    return serve(fn, code, payload, kem.log)


def new_key(alg, name="kem"):
    data, pub = kem.make_key(alg)
    keys.STORE.add(keys.StoredObject(owner="alice", name=name, alg=alg, attrs=0, data=data))
    return pub


@pytest.mark.parametrize("alg, der_len, ct_len", [(503, 822, 768), (504, 1206, 1088), (505, 1590, 1568)])
def test_sizes_and_agreeing_secret(alg, der_len, ct_len):
    pub = new_key(alg)
    assert len(pub) == der_len
    reply = ok(call(kem.encaps, 93, info(1) + pub))
    assert len(reply) == 64 + ct_len
    secret, ct = reply[:32], reply[64:]
    assert reply[32:64] == bytes(32)
    back = ok(call(kem.decaps, 94, b"kem".ljust(50, b"\0") + info(1) + ct))
    assert back == secret.ljust(64, b"\0")
    # A ciphertext that is not the key's decapsulates to something else (implicit rejection).
    forged = bytes([ct[0] ^ 1]) + ct[1:]
    assert ok(call(kem.decaps, 94, b"kem".ljust(50, b"\0") + info(1) + forged))[:32] != secret


def test_raw_key_and_new_key_operations_agree():
    pub = new_key(504)
    reply = ok(call(kem.encaps, 93, info(2, "enc_key", b"ctx", 9, 1) + pub[22:]))
    assert reply[:64] == bytes(64) and len(reply) == 64 + 1088
    assert ok(call(kem.decaps, 94, b"kem".ljust(50, b"\0") + info(3, "dec_key", b"ctx", 9, 1) + reply[64:])) == b""
    assert keys.STORE.get("alice", "enc_key").data == keys.STORE.get("alice", "dec_key").data
    assert len(keys.STORE.get("alice", "dec_key").data) == 32


@pytest.mark.parametrize("fn, code, payload, err", [
    (kem.encaps, 93, info(1) + b"x" * 821, keys.ERR_INVALID_KEY),
    (kem.encaps, 93, info(1, "leak") + b"x" * 800, keys.ERR_INVALID_PAYLOAD),
    (kem.encaps, 93, info(2, "k", alg=4) + b"x" * 800, keys.ERR_INVALID_PAYLOAD),
    (kem.encaps, 93, info(4) + b"x" * 800, keys.ERR_INVALID_PAYLOAD),
    (kem.decaps, 94, b"kem".ljust(50, b"\0") + info(1) + b"c" * 767, keys.ERR_INVALID_PAYLOAD),
    (kem.decaps, 94, b"none".ljust(50, b"\0") + info(1) + b"c" * 768, keys.ERR_CANNOT_OPEN_OBJ),
    (kem.decaps, 94, b"k" * 50 + info(1) + b"c" * 768, keys.ERR_INVALID_PAYLOAD),
])
def test_refusals(fn, code, payload, err):
    new_key(503)
    assert framing.error_code_of(call(fn, code, payload)) == err
