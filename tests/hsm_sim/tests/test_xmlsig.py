# SPDX-License-Identifier: Apache-2.0
"""XML signature requests of the simulator: real enveloped signatures made
with a stored key and certificate and checked against a stored chain and CRL."""
import datetime
import logging
import struct

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID

from hsm_sim import framing
from hsm_sim.handlers import keys, xmlsig

DOC = b'<?xml version="1.0"?><NFe xmlns="http://example.org/nfe"><infNFe Id="n1"><v>1</v></infNFe></NFe>'


class Conn:
    session = {"user": "alice"}

    def __init__(self, payload):
        self._payload = payload

    def read_exact(self, n, what=""):
        assert n == len(self._payload), what
        return self._payload


class Req:
    def __init__(self, code, word):
        self.code = code
        self.length_field = word


def call(fn, code, payload, flags=0):
    reply = keys.serve_refusals(fn, logging.getLogger("test"))(Conn(payload), Req(code, len(payload) | flags))
    msg_id, length = framing.unpack_header(reply[:8])
    if msg_id != 0:
        return framing.error_code_of(reply)
    return reply[8:8 + length]


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_key, subject, issuer_key, issuer, serial, ca=False):
    now = datetime.datetime.utcnow()
    return (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
            .public_key(subject_key.public_key()).serial_number(serial)
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
            .sign(issuer_key, hashes.SHA256()))


def _der(obj):
    return obj.public_bytes(serialization.Encoding.DER)


@pytest.fixture(scope="module")
def pki():
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert(ca_key, "ca", ca_key, "ca", 1, ca=True)
    signer_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    signer = _cert(signer_key, "signer", ca_key, "ca", 7)
    other_key = ec.generate_private_key(ec.SECP256R1())
    other = _cert(other_key, "other", other_key, "other", 9, ca=True)
    now = datetime.datetime.utcnow()
    crl = (x509.CertificateRevocationListBuilder().issuer_name(_name("ca")).last_update(now)
           .next_update(now + datetime.timedelta(days=1))
           .add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(7).revocation_date(now).build())
           .sign(ca_key, hashes.SHA256()))
    empty_crl = (x509.CertificateRevocationListBuilder().issuer_name(_name("ca")).last_update(now)
                 .next_update(now + datetime.timedelta(days=1)).sign(ca_key, hashes.SHA256()))
    return {"signer_key": signer_key, "signer": signer, "ca": ca, "other": other, "crl": crl,
            "empty_crl": empty_crl}


@pytest.fixture(autouse=True)
def store(pki):
    keys.STORE.clear()
    key_der = pki["signer_key"].private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption())
    pub_der = pki["signer_key"].public_key().public_bytes(serialization.Encoding.DER,
                                                          serialization.PublicFormat.PKCS1)
    objects = {"k": (6, pub_der + key_der), "c": (13, _der(pki["signer"])),
               "chain": (14, pkcs7.serialize_certificates([pki["ca"]], serialization.Encoding.DER)),
               "wrong": (13, _der(pki["other"])), "crl": (15, _der(pki["crl"])),
               "crl0": (15, _der(pki["empty_crl"]))}
    for name, (alg, data) in objects.items():
        keys.STORE.add(keys.StoredObject(owner="alice", name=name, alg=alg, attrs=0, data=data))
    yield
    keys.STORE.clear()


def field(text, width):
    return text.encode().ljust(width, b"\0")


def sign_payload(doc=DOC, key="k", cert="c", mode=3, filt=b"", width=33):
    return field(key, width) + field(cert, width) + bytes([mode]) + struct.pack("<I", len(doc)) + doc + \
        struct.pack("<I", len(filt)) + filt


def verify_payload(doc, chain="chain", crl=None, filt=b"", width=33):
    word = len(filt) | (0x80000000 if crl is not None else 0)
    out = field(chain, width) + struct.pack("<I", len(doc)) + doc + struct.pack("<I", word) + filt
    return out + (field(crl, width) if crl is not None else b"")


@pytest.mark.parametrize("mode", [1, 2, 3, 37])
def test_sign_then_verify(mode):
    signed = call(xmlsig.sign_xml, 5001, sign_payload(mode=mode))
    assert isinstance(signed, bytes) and b"<SignatureValue>" in signed and signed.endswith(b"</NFe>")
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed)) == b""
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed, crl="crl0")) == b""


def test_long_form_flags_and_filter():
    signed = call(xmlsig.sign_xml, 5001, sign_payload(width=50, filt=b"infNFe"), flags=0xC0000000)
    assert b"\n<SignatureValue>" in signed  # not one line
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed, width=50), flags=0x80000000) == b""
    assert call(xmlsig.sign_xml, 5001, sign_payload(filt=b"nothere")) == 5065


def test_verify_refusals():
    signed = call(xmlsig.sign_xml, 5001, sign_payload())
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed.replace(b"<v>1</v>", b"<v>2</v>"))) == 5031
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed, chain="wrong")) == 5041
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed, crl="crl")) == 5040
    assert call(xmlsig.verify_xml, 5002, verify_payload(signed, crl="c")) == 5104
    assert call(xmlsig.verify_xml, 5002, verify_payload(DOC)) == 5065
    value = signed.split(b"<SignatureValue>")[1][:10]
    tampered = signed.replace(value, value[::-1])
    assert call(xmlsig.verify_xml, 5002, verify_payload(tampered)) == 5029


@pytest.mark.parametrize("payload,code", [
    (sign_payload(doc=b"<a><b></a>"), 5052),
    (sign_payload(mode=9), 5537),
    (sign_payload()[:-1], 5021),
    (sign_payload(key="nokey"), 5004),
])
def test_sign_refusals(payload, code):
    assert call(xmlsig.sign_xml, 5001, payload) == code
