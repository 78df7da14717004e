# SPDX-License-Identifier: Apache-2.0
"""Key agreement requests of the simulator (46 ECDH, 82 DH), built from the wire layout."""
import struct

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

from hsm_sim import framing
from hsm_sim.handlers import agree, keys

from handler_calls import FakeConn, Req, ok, store_key


pytestmark = pytest.mark.usefixtures("empty_store")


def req(code, op, priv, pub, kdf=b"", target=b"", alg=0, attrs=0):
    return Req(code, struct.pack("<B50s50sIIII", op, priv, target, alg, attrs, len(pub), len(kdf)) + pub + kdf)


def call(request):
    return keys.serve_refusals(agree.gen_key, agree.log)(FakeConn(), request)


def spki(pub):
    return pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def hsm_key(alg, name):
    return serialization.load_der_public_key(store_key(name, alg).public_der)


def test_ecdh_secret_matches_the_peer_for_every_public_key_form():
    hsm_pub = hsm_key(30, "ec")
    peer = ec.generate_private_key(ec.SECP256R1())
    want = peer.exchange(ec.ECDH(), hsm_pub)
    point = peer.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    for form in (spki(peer.public_key()), point, bytes([4, len(point)]) + point):
        assert ok(call(req(46, 1, b"ec", form))) == want


def test_x25519_and_kdf_into_returned_bytes_and_new_key():
    hsm_pub = hsm_key(203, "x")
    peer = x25519.X25519PrivateKey.generate()
    z = peer.exchange(hsm_pub)
    raw = peer.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    want = X963KDF(algorithm=hashes.SHA256(), length=32, sharedinfo=b"info").derive(z)
    assert ok(call(req(46, 2, b"x", raw, kdf=b"info", alg=9))) == want
    assert ok(call(req(46, 2, b"x", raw, kdf=b"info", target=b"derived", alg=9, attrs=1))) == b""
    stored = keys.STORE.get("alice", "derived")
    assert (stored.alg, stored.attrs, stored.data) == (9, 1, want)


def test_dh_on_rfc7919_group_pads_to_the_prime():
    der, pub_der = agree.make_dh_key(153)
    keys.STORE.add(keys.StoredObject(owner="alice", name="dh", alg=153, attrs=0, data=der))
    params = serialization.load_der_public_key(pub_der).parameters()
    peer = params.generate_private_key()
    want = peer.exchange(serialization.load_der_public_key(pub_der)).rjust(256, b"\0")
    assert ok(call(req(82, 1, b"dh", spki(peer.public_key())))) == want
    raw_y = peer.public_key().public_numbers().y.to_bytes(256, "big")
    assert ok(call(req(82, 1, b"dh", raw_y))) == want


@pytest.mark.parametrize("code, op, priv, pub, extra, err", [
    (46, 1, b"ec", b"\x04" + b"\x01" * 64, b"", keys.ERR_INVALID_KEY),          # not on the curve
    (46, 3, b"ec", b"x", b"", keys.ERR_INVALID_PAYLOAD),                        # operation
    (46, 1, b"a" * 50, b"x", b"", keys.ERR_INVALID_PAYLOAD),                    # name without terminator
    (46, 1, b"none", b"x", b"", keys.ERR_CANNOT_OPEN_OBJ),
    (46, 1, b"ec", b"x" * 1025, b"", keys.ERR_INVALID_PAYLOAD),                 # above the room
    (46, 1, b"ec", b"x", b"trailing", keys.ERR_INVALID_PAYLOAD),                # lengths disagree
    (82, 1, b"ec", b"x", b"", keys.ERR_INVALID_KEY),                            # EC key in a DH request
])
def test_refusals(code, op, priv, pub, extra, err):
    hsm_key(30, "ec")
    request = req(code, op, priv, pub)
    request.payload += extra
    assert framing.error_code_of(call(request)) == err
