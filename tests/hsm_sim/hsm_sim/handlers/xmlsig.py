# SPDX-License-Identifier: Apache-2.0
"""XML signatures of the simulated HSM: an enveloped signature made with a
private key and a certificate of the user's store, and its check against a
certificate chain (and optionally a CRL) of the store.

The length word of both requests carries flags, so the handlers read their
own payload. Signing, 5001: bit 31 the long id form (50-byte fields, else
33), bit 30 no one-liner (the signature's elements on lines of their own),
bit 29 no relative namespace; the rest is the payload length. Payload: key
id, certificate id, hash mode (1 MD5, 2 SHA-1, 3 SHA-256, 37 SHA-256), u32
document length, the document, u32 filter length, the filter (the local
name of an element the document must hold). Answers the signed document.

Verification, 5002: bit 31 the long form; payload: chain id, u32 document
length, the document, u32 filter length (bit 31: a CRL id follows), the
filter, then the CRL id field. The chain object holds DER PKCS#7
certificates (or one DER certificate); the CRL object a DER CRL. Answers a
status only.

The digest covers the document without its Signature element, canonical
form (C14N 2.0 of Python's ElementTree); the signature covers the canonical
SignedInfo. Refusals: a document that does not parse 5052, no Signature
5065, no certificate in it 5066, a certificate that does not decode 5067, a
changed document 5031, a bad signature value 5029, a signer not issued by a
chain certificate 5041, a revoked signer 5040, a CRL that does not parse
(or an empty CRL id) 5104, an unknown hash mode 5537, a filter naming no element 5065, a record
whose lengths do not add up 5021.
"""
import base64
import hashlib
import logging
import re
import struct
import xml.etree.ElementTree as ET

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs7

from ..errors import D_ERR_INVALID_HASH, D_ERR_INVALID_PAYLOAD, HsmError
from . import ServedLog, crypto, handler, keys, record

log = logging.getLogger("hsm_sim.xmlsig")

ERR_INVALID_XML_SIGNATURE = 5029
ERR_VERIFY_XML_FAILED = 5031
ERR_CERT_REVOKED = 5040
ERR_CERTIFICATE_ISSUER_FAILED = 5041
ERR_CANNOT_PARSE_XML = 5052
ERR_XML_SIG_NODE_NOT_FOUND = 5065
ERR_XML_CERT_NODE_NOT_FOUND = 5066
ERR_XML_CANNOT_DECODE_CERT_NODE = 5067
ERR_INVALID_CRL = 5104

FQN = 0x80000000
NO_ONE_LINER = 0x40000000
NO_REL_NS = 0x20000000
CRL_FOLLOWS = 0x80000000
DSIG = "http://www.w3.org/2000/09/xmldsig#"

# hash mode -> (hashlib name, cryptography hash, digest URI, RSA signature URI)
HASH_MODES = {
    1: ("md5", hashes.MD5, "http://www.w3.org/2001/04/xmldsig-more#md5",
        "http://www.w3.org/2001/04/xmldsig-more#rsa-md5"),
    2: ("sha1", hashes.SHA1, "http://www.w3.org/2000/09/xmldsig#sha1",
        "http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
    3: ("sha256", hashes.SHA256, "http://www.w3.org/2001/04/xmlenc#sha256",
        "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
    37: ("sha256", hashes.SHA256, "http://www.w3.org/2001/04/xmlenc#sha256",
         "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
}
BY_DIGEST_URI = {v[2]: v for v in HASH_MODES.values()}

_SIGNATURE_RE = re.compile(r"<Signature\b[^>]*>.*?</Signature>", re.S)
_SIGNED_INFO_RE = re.compile(r"<SignedInfo\b[^>]*>.*?</SignedInfo>", re.S)
_served = ServedLog(__name__)


class _Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise HsmError(D_ERR_INVALID_PAYLOAD, "record shorter than its lengths")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def done(self):
        if self.at != len(self.data):
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(self.data) - self.at} bytes past the record")


def _name(raw):
    if 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "id field without terminator")
    return keys.field_text(raw)


def _read(conn, request, mask):
    length = request.length_field & mask
    return bytes(conn.read_exact(length, f"payload of request {request.code}")) if length else b""


def _text(doc):
    try:
        text = doc.decode("utf-8")
        ET.fromstring(text)
    except (UnicodeDecodeError, ET.ParseError) as exc:
        raise HsmError(ERR_CANNOT_PARSE_XML, str(exc)) from exc
    return text


def _canon(text):
    return ET.canonicalize(xml_data=text).encode("utf-8")


def _sign_value(key, hash_cls, data):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hash_cls())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(data, ec.ECDSA(hash_cls()))
    raise HsmError(keys.ERR_INVALID_KEY, "key cannot sign XML")


def _check_value(pub, hash_cls, sig, data):
    if isinstance(pub, rsa.RSAPublicKey):
        pub.verify(sig, data, padding.PKCS1v15(), hash_cls())
    elif isinstance(pub, ec.EllipticCurvePublicKey):
        pub.verify(sig, data, ec.ECDSA(hash_cls()))
    else:
        raise InvalidSignature()


def _has_element(text, local_name):
    # A PIX filter lists names between bars ("|Envelope|"): any of them will do.
    names = {n for n in local_name.split("|") if n}
    root = ET.fromstring(text)
    return any(el.tag.rsplit("}", 1)[-1] in names for el in root.iter())


def sign_xml(conn, request):
    word = request.length_field
    payload = _read(conn, request, 0x1FFFFFFF)
    record(conn, request, payload)
    width = 50 if word & FQN else 33
    cur = _Cursor(payload)
    key_name, cert_name = _name(cur.take(width)), _name(cur.take(width))
    hash_mode = cur.take(1)[0]
    doc = cur.take(cur.u32())
    filt = cur.take(cur.u32())
    record(conn, request, key=key_name, cert=cert_name, hash_mode=hash_mode, fqn=bool(word & FQN),
           no_one_liner=bool(word & NO_ONE_LINER), no_relative_namespace=bool(word & NO_REL_NS),
           xml_len=len(doc), filter=filt.decode("latin-1"))
    cur.done()
    if hash_mode not in HASH_MODES:
        raise HsmError(D_ERR_INVALID_HASH, f"hash mode {hash_mode}")
    hname, hcls, digest_uri, sig_uri = HASH_MODES[hash_mode]
    text = _text(doc)
    if filt and not _has_element(text, filt.decode("utf-8", "replace")):
        raise HsmError(ERR_XML_SIG_NODE_NOT_FOUND, "filter names no element")
    key = crypto.private_key(keys.get_object(conn, key_name))
    cert_obj = keys.get_object(conn, cert_name)
    try:
        cert = x509.load_der_x509_certificate(bytes(cert_obj.data))
    except ValueError as exc:
        raise HsmError(5030, f"{cert_name} is not a certificate") from exc
    close = text.rfind("</")
    if close < 0:
        raise HsmError(5032, "root element without a closing tag")
    digest = base64.b64encode(hashlib.new(hname, _canon(text)).digest()).decode()
    sep = "\n" if word & NO_ONE_LINER else ""
    signed_info = (f'<SignedInfo xmlns="{DSIG}">{sep}'
                   f'<CanonicalizationMethod Algorithm="http://www.w3.org/2010/xml-c14n2"/>{sep}'
                   f'<SignatureMethod Algorithm="{sig_uri}"/>{sep}'
                   f'<Reference URI=""><Transforms><Transform Algorithm="{DSIG}enveloped-signature"/></Transforms>'
                   f'<DigestMethod Algorithm="{digest_uri}"/><DigestValue>{digest}</DigestValue></Reference>{sep}'
                   f'</SignedInfo>')
    value = base64.b64encode(_sign_value(key, hcls, _canon(signed_info))).decode()
    cert_b64 = base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()
    signature = (f'<Signature xmlns="{DSIG}">{sep}{signed_info}{sep}<SignatureValue>{value}</SignatureValue>{sep}'
                 f'<KeyInfo><X509Data><X509Certificate>{cert_b64}</X509Certificate></X509Data></KeyInfo>{sep}'
                 f'</Signature>')
    return (text[:close] + signature + text[close:]).encode("utf-8")


def _chain(conn, name):
    data = bytes(keys.get_object(conn, name).data)
    try:
        return pkcs7.load_der_pkcs7_certificates(data)
    except ValueError:
        pass
    try:
        return [x509.load_der_x509_certificate(data)]
    except ValueError as exc:
        raise HsmError(5064, f"{name} holds no certificates") from exc


def _issued_by(cert, issuer):
    if cert.issuer != issuer.subject:
        return False
    try:
        _check_value(issuer.public_key(), type(cert.signature_hash_algorithm), cert.signature,
                     cert.tbs_certificate_bytes)
        return True
    except (InvalidSignature, TypeError):
        return False


def verify_xml(conn, request):
    word = request.length_field
    payload = _read(conn, request, 0x7FFFFFFF)
    record(conn, request, payload)
    width = 50 if word & FQN else 33
    cur = _Cursor(payload)
    chain_name = _name(cur.take(width))
    doc = cur.take(cur.u32())
    filt_word = cur.u32()
    filt = cur.take(filt_word & 0x7FFFFFFF)
    crl_name = _name(cur.take(width)) if filt_word & CRL_FOLLOWS else None
    record(conn, request, chain=chain_name, fqn=bool(word & FQN), xml_len=len(doc),
           filter=filt.decode("latin-1"), crl=crl_name)
    cur.done()
    text = _text(doc)
    match = _SIGNATURE_RE.search(text)
    if not match:
        raise HsmError(ERR_XML_SIG_NODE_NOT_FOUND, "no Signature element")
    sig_text = match.group(0)
    cert_m = re.search(r"<X509Certificate>(.*?)</X509Certificate>", sig_text, re.S)
    if not cert_m:
        raise HsmError(ERR_XML_CERT_NODE_NOT_FOUND, "no X509Certificate")
    try:
        cert = x509.load_der_x509_certificate(base64.b64decode(cert_m.group(1), validate=True))
    except ValueError as exc:
        raise HsmError(ERR_XML_CANNOT_DECODE_CERT_NODE, str(exc)) from exc
    info_m = _SIGNED_INFO_RE.search(sig_text)
    digest_m = re.search(r'<DigestMethod Algorithm="([^"]*)"/><DigestValue>([^<]*)</DigestValue>', sig_text)
    value_m = re.search(r"<SignatureValue>([^<]*)</SignatureValue>", sig_text)
    if not (info_m and digest_m and value_m) or digest_m.group(1) not in BY_DIGEST_URI:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "Signature element incomplete")
    hname, hcls = BY_DIGEST_URI[digest_m.group(1)][:2]
    unsigned = text[:match.start()] + text[match.end():]
    if base64.b64encode(hashlib.new(hname, _canon(unsigned)).digest()).decode() != digest_m.group(2):
        raise HsmError(ERR_VERIFY_XML_FAILED, "document changed after signing")
    try:
        _check_value(cert.public_key(), hcls, base64.b64decode(value_m.group(1)), _canon(info_m.group(0)))
    except (InvalidSignature, ValueError) as exc:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "signature value does not hold") from exc
    chain = _chain(conn, chain_name)
    if cert not in chain and not any(_issued_by(cert, c) for c in chain):
        raise HsmError(ERR_CERTIFICATE_ISSUER_FAILED, "signer not in or under the chain")
    if crl_name is not None:
        if not crl_name:
            raise HsmError(ERR_INVALID_CRL, "empty CRL id")
        try:
            crl = x509.load_der_x509_crl(bytes(keys.get_object(conn, crl_name).data))
        except ValueError as exc:
            raise HsmError(ERR_INVALID_CRL, f"{crl_name} is not a CRL") from exc
        if crl.get_revoked_certificate_by_serial_number(cert.serial_number) is not None:
            raise HsmError(ERR_CERT_REVOKED, "signer revoked")
    return b""


handler(5001, header_only=True)(keys.serve_refusals(sign_xml, log))
handler(5002, header_only=True)(keys.serve_refusals(verify_xml, log))


# Command "xmlsig": op "log" (optionally of one "code") or "clear".
_control = _served.register_command("xmlsig")
