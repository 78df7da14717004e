# SPDX-License-Identifier: Apache-2.0
"""Public-key export and import and signature verification of the simulator,
called directly with records built from the wire layouts."""
import struct

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils

from hsm_sim import framing
from hsm_sim.handlers import keys, pubkey
from hsm_sim.records import RecordBook

from handler_calls import FakeConn, Req, ok

# What the handlers record about the requests they serve lands here, as it
# lands in a connection's record inside the server.
BOOK = RecordBook()


class BookConn(FakeConn):
    """A connection whose server's records are the module's book."""

    def __init__(self, payload=b"", user="alice"):
        super().__init__(payload, user)
        self.server = self
        self.records = BOOK


def field(name, width):
    return name.encode().ljust(width, b"\0")


def serve(code, payload, length_field=None, header_only=False, user="alice"):
    req = Req(code, b"" if header_only else payload, length_field)
    conn = BookConn(payload if header_only else b"", user)
    fn = {9: pubkey.export_public, 19: pubkey.import_key, 69: pubkey.verify_pki,
          70: pubkey.verify_pki, 81: pubkey.verify_pki, 72: pubkey.verify_eddsa,
          92: pubkey.verify_pqc, 96: pubkey.verify_pqc}[code]
    req.entry = BOOK.add_request(BOOK.new_connection("test"), code, req.length_field, req.payload,
                                 not header_only, f"{pubkey.__name__}.{fn.__name__}")
    return pubkey._serve(fn)(conn, req)


def import_key(name, alg, attrs, data):
    body = struct.pack("<II", alg, attrs) + field(name, 33) + data
    return serve(19, body, len(body), header_only=True)


pytestmark = pytest.mark.usefixtures("empty_store")


def test_export_gives_pkcs1_for_rsa_and_spki_otherwise():
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    der = rsa_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
    assert ok(import_key("r", 5, 0, der)) == b""
    reply = serve(9, field("r", 33), 33, header_only=True)
    assert ok(reply) == rsa_key.public_key().public_bytes(serialization.Encoding.DER,
                                                                  serialization.PublicFormat.PKCS1)
    # The caller's flags ride in the length word; the 50-byte id form.
    reply = serve(9, field("alice/r", 50), 0x80000000 | 50, header_only=True)
    assert ok(reply).startswith(b"\x30")
    ec_key = ec.generate_private_key(ec.SECP256R1())
    ec_der = ec_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption())
    assert ok(import_key("e", 30, 0, ec_der)) == b""
    spki = ec_key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    assert ok(serve(9, field("e", 33), 33, header_only=True)) == spki
    assert framing.error_code_of(serve(9, field("none", 33), 33, header_only=True)) == keys.ERR_CANNOT_OPEN_OBJ


def test_import_forms_and_temporary_keys():
    long_body = struct.pack("<II", 7, 0x5) + field("0123456789abcdef0123456789abcdef", 50) + bytes(16)
    assert ok(serve(19, long_body, 0x80000000 | len(long_body), header_only=True)) == b""
    objs = {o["name"]: o for o in keys.STORE.snapshot()}
    assert objs["0123456789abcdef0123456789abcdef"]["temporary"]
    assert framing.error_code_of(import_key("short", 7, 0, bytes(15))) == pubkey.ERR_INVALID_KEY
    pub = rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key()
    pkcs1 = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    assert ok(import_key("p", 351, 3, pkcs1)) == b""
    assert ok(serve(9, field("p", 33), 33, header_only=True)) == pkcs1
    assert framing.error_code_of(import_key("p", 351, 3, pkcs1)) == keys.ERR_OBJ_ALREADY_EXISTS


def verify_record(name, wire_pad, hash_id, digest, sig):
    return field(name, 50) + bytes([wire_pad, hash_id]) + digest.ljust(64, b"\0") + sig


def test_rsa_and_ecdsa_verification_codes():
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    import_key("r", 5, 0, der)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(b"data")
    h = digest.finalize()
    sig = key.sign(h, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    assert ok(serve(69, verify_record("r", 2, 4, h, sig))) == b""
    bad = bytes([sig[0] ^ 1]) + sig[1:]
    assert framing.error_code_of(serve(69, verify_record("r", 2, 4, h, bad))) == 5107
    pss = key.sign(h, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), utils.Prehashed(hashes.SHA256()))
    assert ok(serve(69, verify_record("r", 3, 4, h, pss))) == b""
    assert framing.error_code_of(serve(69, verify_record("r", 2, 99, h, sig))) == 5537

    ec_key = ec.generate_private_key(ec.SECP256R1())
    import_key("e", 30, 0, ec_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
    esig = ec_key.sign(h, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    assert ok(serve(70, verify_record("e", 1, 4, h, esig))) == b""
    assert framing.error_code_of(serve(70, verify_record("e", 1, 4, bytes(32), esig))) == 5107


def test_eddsa_and_post_quantum_records():
    key = ed25519.Ed25519PrivateKey.generate()
    import_key("d", 201, 0, key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
    sig = key.sign(b"message")
    record = field("d", 50) + b"\0" + sig.ljust(256, b"\0") + b"message"
    assert ok(serve(72, record)) == b""
    assert framing.error_code_of(serve(72, field("d", 50) + b"\0" + bytes(256) + b"message")) == 5107

    keys.STORE.add(keys.StoredObject(owner="alice", name="m", alg=0x80000000 | 500, attrs=0, data=b"\0"))
    head = bytes([0, 0, 0]) + bytes(255) + field("m", 50)
    good = head + struct.pack("<IH", 3, 2420) + b"abc" + bytes(2420)
    assert ok(serve(92, good)) == b""
    short = head + struct.pack("<IH", 3, 2419) + b"abc" + bytes(2419)
    assert framing.error_code_of(serve(92, short)) == 5107
    assert framing.error_code_of(serve(96, good)) == pubkey.ERR_INVALID_KEY
    entry = BOOK.served(pubkey.__name__ + ".", 92)[0]
    assert bytes.fromhex(entry["message_hex"]) == b"abc"
