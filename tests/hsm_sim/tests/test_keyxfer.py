# SPDX-License-Identifier: Apache-2.0
"""KEK wrap/unwrap and PKCS#8 envelopes of the simulator, called directly with
records built from the wire layouts."""
import struct

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding

from hsm_sim import framing
from hsm_sim.handlers import keys, keyxfer, pubkey

from handler_calls import FakeConn, Req, ok, store_key


pytestmark = pytest.mark.usefixtures("empty_store")

CONN = FakeConn()


def field(name, width):
    return name.encode().ljust(width, b"\0")


def wrap_record(op, mode, pad, kek, obj, fmt=0, attrs=0, iv=b"", data=b""):
    return (bytes([op, mode, pad]) + iv.ljust(32, b"\0") + field(kek, 50) + field(obj, 50)
            + struct.pack("<iI", fmt, attrs) + data)


def call42(*args, **kwargs):
    return keyxfer._serve(keyxfer.kek_wrap)(CONN, Req(42, wrap_record(*args, **kwargs)))


def code(reply):
    return framing.error_code_of(reply)


def put(name, alg, attrs=1, data=None):
    """An exportable key unless attrs say otherwise."""
    return store_key(name, alg, attrs, data)


@pytest.mark.parametrize("mode,pad,iv", [(2, 1, bytes(range(16))), (1, 1, b""), (32, 0, bytes(12)),
                                         (4, 0, bytes.fromhex("a65959a6")), (64, 0, b""), (16, 0, bytes(16))])
def test_symmetric_round_trips(mode, pad, iv):
    put("kek", 9)
    target = put("t", 8)
    blob = ok(call42(1, mode, pad, "kek", "t", iv=iv))
    assert blob != target.data
    assert ok(call42(2, mode, pad, "kek", "copy", fmt=8, attrs=5, iv=iv, data=blob)) == b""
    copy = keys.STORE.get("alice", "copy")
    assert copy.data == target.data and copy.attrs == 5


@pytest.mark.parametrize("mode,iv", [(1, b""), (2, bytes(range(16)))], ids=["ecb", "cbc"])
def test_zero_padding_keeps_a_key_that_ends_in_zero_bytes(mode, iv):
    # The key's own trailing zeros are key bytes: the algorithm fixes its size.
    kek = put("kek", 9)
    key = bytes(range(1, 15)) + b"\0\0"
    cipher = Cipher(algorithms.AES(kek.data), modes.ECB() if mode == 1 else modes.CBC(iv)).encryptor()
    blob = cipher.update(key) + cipher.finalize()
    assert ok(call42(2, mode, 2, "kek", "copy", fmt=7, attrs=1, iv=iv, data=blob)) == b""
    assert keys.STORE.get("alice", "copy").data == key


def test_kwp_with_the_alternative_iv_is_rfc5649():
    kek = put("kek", 7)
    rsa_key = put("r", 5)
    blob = ok(call42(1, 4, 0, "kek", "r", fmt=-33, iv=bytes.fromhex("a65959a6")))
    p8 = aes_key_unwrap_with_padding(kek.data, blob)
    assert serialization.load_der_private_key(p8, None).key_size == 1024
    # The PKCS#8 form comes back in with the algorithm read from it.
    assert ok(call42(2, 4, 0, "kek", "back", fmt=-33, attrs=1, iv=bytes.fromhex("a65959a6"), data=blob)) == b""
    assert keys.STORE.get("alice", "back").alg == 5
    assert keys.STORE.get("alice", "back").data == rsa_key.data


def test_hsm_made_iv_is_appended():
    put("kek", 9)
    target = put("t", 9)
    reply = ok(call42(1, 2 | 1, 1, "kek", "t"))
    blob, iv = reply[:-32], reply[-32:]
    assert len(blob) == 48 and any(iv[:16]) and not any(iv[16:])
    assert ok(call42(2, 2, 1, "kek", "copy", fmt=9, iv=iv[:16], data=blob)) == b""
    assert keys.STORE.get("alice", "copy").data == target.data


@pytest.mark.parametrize("pad,algo", [(3, hashes.SHA1), (5, hashes.SHA256)])
def test_rsa_oaep_wrap_opens_with_the_private_key(pad, algo):
    kek = put("rsa", 6)
    target = put("aes", 9)
    blob = ok(call42(1, 0, pad, "rsa", "aes"))
    from hsm_sim.handlers import crypto
    clear = crypto._rsa_key(kek).decrypt(blob, padding.OAEP(mgf=padding.MGF1(algo()), algorithm=algo(), label=None))
    assert clear == target.data
    assert ok(call42(2, 0, pad, "rsa", "again", fmt=9, data=blob)) == b""
    assert keys.STORE.get("alice", "again").data == target.data


def test_rsa_public_object_wraps_but_cannot_unwrap():
    pair = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    spki = pair.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    put("vault", 351, data=spki)
    put("aes", 7)
    blob = ok(call42(1, 0, 3, "vault", "aes"))
    assert len(blob) == 256
    assert code(call42(2, 0, 3, "vault", "x", fmt=7, data=blob)) == keyxfer.ERR_INVALID_KEY


def test_certificate_wraps_under_its_rsa_key():
    import datetime
    from cryptography import x509
    from cryptography.x509.oid import NameOID
    pair = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kek")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(pair.public_key())
            .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(pair, hashes.SHA256()))
    put("cert", 13, attrs=0, data=cert.public_bytes(serialization.Encoding.DER))
    target = put("aes", 7)
    blob = ok(call42(1, 0, 5, "cert", "aes"))
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    assert pair.decrypt(blob, oaep) == target.data


def test_refusals():
    put("kek", 9)
    put("secret", 9, attrs=0)
    put("t", 9)
    assert code(call42(1, 2, 1, "kek", "secret")) == keys.ERR_OBJ_NOT_EXPORTABLE
    assert code(call42(1, 2, 1, "kek", "t", fmt=-37)) == keyxfer.ERR_INVALID_OPERATION
    assert code(call42(2, 2, 1, "kek", "k", fmt=-31, data=bytes(32))) == keyxfer.ERR_INVALID_OPERATION
    assert code(call42(1, 2, 9, "kek", "t")) == keyxfer.ERR_UNKNOWN_PADDING_TYPE
    assert code(call42(2, 2, 1, "kek", "k", fmt=9, data=bytes(48))) == keyxfer.ERR_CANNOT_DEC_SYM_KEY
    assert code(call42(1, 2, 1, "none", "t")) == keys.ERR_CANNOT_OPEN_OBJ
    assert code(call42(3, 2, 1, "kek", "t")) == keyxfer.ERR_INVALID_PAYLOAD
    blob = ok(call42(1, 2, 1, "kek", "t"))
    assert code(call42(2, 2, 1, "kek", "t", fmt=9, data=blob)) == keys.ERR_OBJ_ALREADY_EXISTS


def p8_export(name, secret=b"", long_form=False, conn=CONN):
    body = field(name, 50 if long_form else 33) + secret.ljust(17, b"\0")
    return keyxfer._serve(keyxfer.p8_export)(conn, Req(45, body))


def p8_import(name, alg, attrs, secret, envelope, long_form=False):
    body = struct.pack("<II", alg, attrs) + field(name, 50 if long_form else 33) + secret.ljust(17, b"\0") + envelope
    length = len(body) | (0x80000000 if long_form else 0)
    return keyxfer._serve(keyxfer.p8_import)(FakeConn(body), Req(48, b"", length))


def test_pkcs8_round_trip_with_and_without_password():
    put("ec", 30)
    enc = ok(p8_export("ec", b"12345678"))
    with pytest.raises(TypeError):
        serialization.load_der_private_key(enc, None)
    key = serialization.load_der_private_key(enc, b"12345678")
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    assert ok(p8_import("alice/" + "a" * 27, 30, 1, b"12345678", enc, long_form=True)) == b""
    plain = ok(p8_export("ec", long_form=True))
    assert serialization.load_der_private_key(plain, None).private_numbers() == key.private_numbers()
    assert code(p8_import("b", 30, 1, b"wrongpass", enc)) == keyxfer.ERR_CANNOT_PARSE_DER_PRIV_KEY
    assert code(p8_import("c", 31, 1, b"12345678", enc)) == keyxfer.ERR_INVALID_KEY
    put("aes", 9)
    assert code(p8_export("aes")) == keyxfer.ERR_INVALID_OPERATION


@pytest.mark.parametrize("mode, oid", [("NRM", "2a864886f70d010c0103"), ("RM1", "2a864886f70d010c0103"),
                                       ("RM2", "2a864886f70d01050d"), ("RM3", "2a864886f70d010c0103")])
def test_pkcs8_cipher_follows_the_operation_mode(mode, oid):
    put("rsa", 5)
    conn = FakeConn()
    conn.session["mode"] = mode
    enc = ok(p8_export("rsa", b"0123456789abcdef", conn=conn))
    # EncryptedPrivateKeyInfo: SEQUENCE { SEQUENCE { OID, params }, OCTET STRING }
    assert enc[0] == 0x30 and enc[4] == 0x30 and enc[6] == 0x06
    assert enc[8:8 + enc[7]].hex() == oid
    key = serialization.load_der_private_key(enc, b"0123456789abcdef")
    assert key.key_size == 1024
