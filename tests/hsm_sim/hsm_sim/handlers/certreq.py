# SPDX-License-Identifier: Apache-2.0
"""Certificates and requests made with the keys of the simulated HSM.

- 43, the user certificate signature: key id [33], user id [33], user name
  [33], modulus length u16 (64..512), modulus [512], exponent length u8
  (1..8), exponent [8] (622 bytes). The named RSA key signs, in the manner of
  ISO/IEC 9796-2 scheme 1 with SHA-1 and partial recovery, the message
  modulus || exponent || user id || user name: the block 0x6A, the first
  bytes of the message (zero-filled when it is shorter), SHA-1 of the whole
  message, 0xBC, raised to the private exponent. Reply: the signature (the
  modulus' size).
- 44, a PKCS#10 request: key name [33] (2083-byte form) or [50] (2100), then
  the version byte (0 only) and the subject [2049] ("/CN=a/O=b", "\\/" for a
  slash inside a value); the 2101-byte form adds a hash selector (0 the
  default SHA-256, 1 SHA-1, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-512).
  Signed with the named RSA, EC or Edwards key; reply: the DER.
- 50, a PKCS#7 signature: attribute bits u32, key id [33], certificate
  object id [33], chain object id [33] (zeros: none), then the content.
  Signed with SHA-256 by the named RSA or EC key. The attribute bits choose
  the options: 0x1 text (only detached), 0x2 no certificates, 0x40 detached,
  0x80 binary, 0x100 no attributes, 0x200 no S/MIME capabilities; the
  co-signature bit 0x80000000 is refused (5021). A chain object is one or
  more certificates, DER or PEM. Reply: the PKCS#7 in DER.
Every name field must hold a terminated name (5021 otherwise).
"""
import hashlib
import logging
import re
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID

from . import ServedLog, handler, record
from . import crypto, keys

log = logging.getLogger("hsm_sim.certreq")

HsmError = keys.HsmError
_served = ServedLog(__name__)

CSR_HASHES = {0: hashes.SHA256, 1: hashes.SHA1, 2: hashes.SHA224, 3: hashes.SHA256, 4: hashes.SHA384,
              5: hashes.SHA512}
NAME_OIDS = {"CN": NameOID.COMMON_NAME, "O": NameOID.ORGANIZATION_NAME, "OU": NameOID.ORGANIZATIONAL_UNIT_NAME,
             "C": NameOID.COUNTRY_NAME, "ST": NameOID.STATE_OR_PROVINCE_NAME, "L": NameOID.LOCALITY_NAME,
             "emailAddress": NameOID.EMAIL_ADDRESS, "serialNumber": NameOID.SERIAL_NUMBER,
             "DC": NameOID.DOMAIN_COMPONENT, "title": NameOID.TITLE, "UID": NameOID.USER_ID}
P7_OPTIONS = {0x1: pkcs7.PKCS7Options.Text, 0x2: pkcs7.PKCS7Options.NoCerts,
              0x40: pkcs7.PKCS7Options.DetachedSignature, 0x80: pkcs7.PKCS7Options.Binary,
              0x100: pkcs7.PKCS7Options.NoAttributes, 0x200: pkcs7.PKCS7Options.NoCapabilities}
P7_COSIGN = 0x80000000
CERT_ALG = 13


def _name(raw, what):
    if 0 not in raw:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"{what} fills its field without a terminator")
    return keys.field_text(raw)


def _user_text(raw, what):
    if 0 not in raw:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"{what} fills its field without a terminator")
    return bytes(raw[:raw.index(0)])


# -- 43 ---------------------------------------------------------------------------------
def iso9796_block(message, size):
    """The block signed for a message, for a key of size bytes."""
    digest = hashlib.sha1(message).digest()
    room = size - 2 - len(digest)
    return b"\x6a" + message[:room].ljust(room, b"\0") + digest + b"\xbc"


def cns_sign(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 622:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"user certificate request of {len(payload)} bytes")
    key_id = _name(payload[0:33], "key id")
    user_id = _user_text(payload[33:66], "user id")
    user_name = _user_text(payload[66:99], "user name")
    (mod_len,) = struct.unpack_from("<H", payload, 99)
    exp_len = payload[613]
    record(conn, request, payload, key=key_id, user_id=user_id.decode("latin-1"),
           user_name=user_name.decode("latin-1"), modulus_len=mod_len, exponent_len=exp_len)
    if not 64 <= mod_len <= 512 or not 1 <= exp_len <= 8:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"modulus {mod_len} / exponent {exp_len} bytes")
    message = payload[101:101 + mod_len] + payload[614:614 + exp_len] + user_id + user_name
    key = crypto.private_key(keys.get_object(conn, key_id))
    if not isinstance(key, rsa.RSAPrivateKey):
        raise HsmError(keys.ERR_INVALID_KEY, "not an RSA key")
    size = (key.key_size + 7) // 8
    block = iso9796_block(message, size)
    return pow(int.from_bytes(block, "big"), key.private_numbers().d, key.public_key().public_numbers().n).to_bytes(
        size, "big")


# -- 44 ---------------------------------------------------------------------------------
def parse_dn(text):
    """x509.Name of a slash-separated subject."""
    parts = [p.replace("\\/", "/") for p in re.split(r"(?<!\\)/", text)]
    if parts[0] != "":
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "subject must start with '/'")
    attrs = []
    try:
        for part in parts[1:]:
            field, sep, value = part.partition("=")
            if not sep or field not in NAME_OIDS or not value:
                raise HsmError(keys.ERR_INVALID_PAYLOAD, f"subject entry {part!r}")
            attrs.append(x509.NameAttribute(NAME_OIDS[field], value))
        if not attrs:
            raise HsmError(keys.ERR_INVALID_PAYLOAD, "empty subject")
        return x509.Name(attrs)
    except ValueError as exc:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, str(exc)) from exc


def csr(conn, request):
    payload = bytes(request.payload or b"")
    forms = {2083: (33, False), 2100: (50, False), 2101: (50, True)}
    if len(payload) not in forms:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"certificate request of {len(payload)} bytes")
    width, with_hash = forms[len(payload)]
    key_name = _name(payload[:width], "key name")
    if not with_hash:
        key_name = keys.id_field_text(payload[:width])  # the width follows the name's length
    version = payload[width]
    dn = _name(payload[width + 1:width + 1 + 2049], "subject")
    hash_sel = payload[-1] if with_hash else 0
    record(conn, request, payload, key=key_name, version=version, dn=dn, hash=hash_sel, form=len(payload))
    if version != 0:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"request version {version}")
    if hash_sel not in CSR_HASHES:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"hash selector {hash_sel}")
    key = crypto.private_key(keys.get_object(conn, key_name))
    algorithm = None if isinstance(key, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey)) else CSR_HASHES[hash_sel]()
    if not isinstance(key, (rsa.RSAPrivateKey, ec.EllipticCurvePrivateKey, ed25519.Ed25519PrivateKey,
                            ed448.Ed448PrivateKey)):
        raise HsmError(keys.ERR_INVALID_KEY, "no certificate request with this key")
    # An empty subject text asks for a request with an empty subject name (the
    # authority that issues from it puts the subject in itself).
    subject = x509.Name([]) if dn == "" else parse_dn(dn)
    built = x509.CertificateSigningRequestBuilder().subject_name(subject).sign(key, algorithm)
    return built.public_bytes(serialization.Encoding.DER)


# -- 50 ---------------------------------------------------------------------------------
def _certs_of(data):
    if data.lstrip().startswith(b"-----BEGIN"):
        return x509.load_pem_x509_certificates(data)
    out = []
    while data:
        size = crypto._der_total(data)  # noqa: SLF001 (shared DER length helper)
        out.append(x509.load_der_x509_certificate(data[:size]))
        data = data[size:]
    return out


def _cert_object(conn, name):
    obj = keys.get_object(conn, name)
    try:
        return _certs_of(obj.data)
    except ValueError as exc:
        raise HsmError(keys.ERR_INVALID_KEY, f"object {name} holds no certificate") from exc


def p7_sign(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 103:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "short PKCS#7 request")
    (attrib,) = struct.unpack_from("<I", payload)
    key_id = _name(payload[4:37], "key id")
    cert_id = _name(payload[37:70], "certificate id")
    chain_id = _name(payload[70:103], "chain id")
    content = payload[103:]
    record(conn, request, payload[:103], key=key_id, cert=cert_id, chain=chain_id, attrib=attrib,
           content_len=len(content))
    if attrib & P7_COSIGN:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "co-signatures are not made here")
    key = crypto.private_key(keys.get_object(conn, key_id))
    if not isinstance(key, (rsa.RSAPrivateKey, ec.EllipticCurvePrivateKey)):
        raise HsmError(keys.ERR_INVALID_KEY, "PKCS#7 signatures need an RSA or EC key")
    signer = _cert_object(conn, cert_id)[0]
    options = [opt for bit, opt in P7_OPTIONS.items() if attrib & bit]
    if pkcs7.PKCS7Options.NoAttributes in options and pkcs7.PKCS7Options.NoCapabilities in options:
        options.remove(pkcs7.PKCS7Options.NoCapabilities)  # no attributes at all covers it
    builder = pkcs7.PKCS7SignatureBuilder().set_data(content).add_signer(signer, key, hashes.SHA256())
    if chain_id:
        for cert in _cert_object(conn, chain_id):
            builder = builder.add_certificate(cert)
    try:
        return builder.sign(serialization.Encoding.DER, options)
    except ValueError as exc:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, str(exc)) from exc


for _code, _fn in ((43, cns_sign), (44, csr), (50, p7_sign)):
    handler(_code)(keys.serve_refusals(_fn, log))


# Command "certreq": op "log" (requests served here, optionally of one "code") or "clear".
_control = _served.register_command("certreq")
