# SPDX-License-Identifier: Apache-2.0
"""Certificate requests, PKCS#7 and user-certificate signatures of the simulator."""
import hashlib
import struct

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs7

from hsm_sim import framing
from hsm_sim.handlers import certreq, crypto, keys

from handler_calls import ok, serve, store_key


pytestmark = pytest.mark.usefixtures("empty_store")


def call(fn, code, payload):
    return serve(fn, code, payload, certreq.log)


def field(text, width):
    return text.encode().ljust(width, b"\0")


def csr_req(key, dn, hash_sel=None, version=0):
    width = 50 if hash_sel is not None or len(key) > 32 else 33
    out = field(key, width) + bytes([version]) + field(dn, 2049)
    return out + bytes([hash_sel]) if hash_sel is not None else out


@pytest.mark.parametrize("alg, hash_sel, want", [(6, None, hashes.SHA256), (30, 4, hashes.SHA384),
                                                 (5, 1, hashes.SHA1), (201, 0, type(None))])
def test_csr_is_signed_by_the_named_key(alg, hash_sel, want):
    obj = store_key("k" * 32, alg)
    der = ok(call(certreq.csr, 44, csr_req("alice/" + "k" * 32, "/CN=host\\/1/O=Org/C=BR", hash_sel)))
    req = x509.load_der_x509_csr(der)
    assert req.is_signature_valid
    assert req.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo) == obj.public_der
    assert req.subject.rfc4514_string() == "C=BR,O=Org,CN=host/1"
    assert type(req.signature_hash_algorithm) is want


def test_csr_with_an_empty_subject_text_has_an_empty_subject():
    store_key("k", 6)
    req = x509.load_der_x509_csr(ok(call(certreq.csr, 44, csr_req("k", ""))))
    assert req.is_signature_valid
    assert len(req.subject) == 0
    # "/" alone still names no attribute.
    assert framing.error_code_of(call(certreq.csr, 44, csr_req("k", "/"))) == keys.ERR_INVALID_PAYLOAD


@pytest.mark.parametrize("payload, err", [
    (csr_req("k", "/CN=x", version=1), keys.ERR_INVALID_PAYLOAD),
    (csr_req("k", "CN=x"), keys.ERR_INVALID_PAYLOAD),
    (csr_req("k", "/XX=x"), keys.ERR_INVALID_PAYLOAD),
    (csr_req("k", "/CN=x", hash_sel=9), keys.ERR_INVALID_PAYLOAD),
    (field("k" * 40, 33)[:33] + b"\0" + field("/CN=x", 2049), keys.ERR_INVALID_PAYLOAD),  # cut name
    (csr_req("none", "/CN=x"), keys.ERR_CANNOT_OPEN_OBJ),
])
def test_csr_refusals(payload, err):
    store_key("k", 30)
    assert framing.error_code_of(call(certreq.csr, 44, payload)) == err


def test_pkcs7_signature_with_chain_and_options():
    obj = store_key("p7key", 30)
    key = crypto.private_key(obj)
    der = ok(call(certreq.csr, 44, csr_req("p7key", "/CN=signer")))
    name = x509.load_der_x509_csr(der).subject
    import datetime
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(7).not_valid_before(datetime.datetime(2020, 1, 1))
            .not_valid_after(datetime.datetime(2040, 1, 1)).sign(key, hashes.SHA256()))
    cert_der = cert.public_bytes(serialization.Encoding.DER)
    keys.STORE.add(keys.StoredObject(owner="alice", name="cert", alg=13, attrs=0, data=cert_der))
    keys.STORE.add(keys.StoredObject(owner="alice", name="chain", alg=13, attrs=0, data=cert_der + cert_der))
    head = lambda attrib, chain: struct.pack("<I", attrib) + field("p7key", 33) + field("cert", 33) + field(chain, 33)
    attached = ok(call(certreq.p7_sign, 50, head(0x80, "chain") + b"content"))
    assert b"content" in attached
    assert len(pkcs7.load_der_pkcs7_certificates(attached)) == 3
    detached = ok(call(certreq.p7_sign, 50, head(0x40 | 0x2, "") + b"content"))
    assert b"content" not in detached
    assert framing.error_code_of(call(certreq.p7_sign, 50, head(0x80000000, "") + b"x")) == keys.ERR_INVALID_PAYLOAD
    assert framing.error_code_of(call(certreq.p7_sign, 50, head(0, "none") + b"x")) == keys.ERR_CANNOT_OPEN_OBJ


def test_user_certificate_signature_recovers_the_block():
    obj = store_key("root", 5)
    modulus, exponent = bytes(range(1, 65)), b"\x01\x00\x01"
    payload = (field("root", 33) + field("uid", 33) + field("User Name", 33) + struct.pack("<H", 64)
               + modulus.ljust(512, b"\0") + bytes([3]) + exponent.ljust(8, b"\0"))
    sig = ok(call(certreq.cns_sign, 43, payload))
    assert len(sig) == 128
    pub = serialization.load_der_public_key(obj.public_der).public_numbers()
    block = pow(int.from_bytes(sig, "big"), pub.e, pub.n).to_bytes(128, "big")
    message = modulus + exponent + b"uid" + b"User Name"
    assert block[0] == 0x6A and block[-1] == 0xBC
    assert block[1:107] == message.ljust(106, b"\0")
    assert block[107:127] == hashlib.sha1(message).digest()
    bad = bytearray(payload)
    bad[99:101] = struct.pack("<H", 63)
    assert framing.error_code_of(call(certreq.cns_sign, 43, bytes(bad))) == keys.ERR_INVALID_PAYLOAD
