# SPDX-License-Identifier: Apache-2.0
"""PKCS#12 export and import of the simulated HSM.

- 66, export: `{66, 117}`, the private key id (50 bytes), the certificate
  id (50 bytes) and the password (17 bytes), each zero-filled; a field may
  be full, without a terminator. The HSM answers `{0, n}` and a PKCS#12
  holding the key and the certificate, protected with the password (AES-256
  and PBKDF2/HMAC with SHA-256, 2048 rounds). The key must be exportable
  (5012) and the certificate object must hold a DER certificate (5030).
- 67, import: `{67, 171 + n}`, the attribute word of the new private key
  (u32), the public key id (50 bytes, all zero for none), the private key id
  (50), the certificate id (50), the password (17), then the n bytes of the
  PKCS#12. The HSM stores the private key (RSA, or EC on a curve it knows),
  the public key when an id is given, and the certificate as an x509
  object, and answers `{0, 0}`. A PKCS#12 that does not open with the
  password is refused with 5021, a key it cannot keep with 5009.
"""
import logging
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12

from . import crypto, handler, keys, pubkey

log = logging.getLogger("hsm_sim.pkcs12")

ERR_INVALID_CERTIFICATE = 5030
NAME = 50
SECRET = 17
X509_ALG = 13
PUBKEY_RSA, PUBKEY_ECC = 351, 352

_RSA_ALG_BY_BITS = {bits: alg for alg, bits in keys.RSA_BITS.items()}
_EC_ALG_BY_CURVE = {"secp192r1": 26, "secp224r1": 28, "secp256r1": 30, "secp384r1": 31, "secp521r1": 32,
                    "secp256k1": 29, "brainpoolP256r1": 44, "brainpoolP384r1": 48, "brainpoolP512r1": 50}


def _name(raw):
    return keys.field_text(raw)


def _secret(raw):
    return bytes(raw).split(b"\0", 1)[0]


def export_p12(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 2 * NAME + SECRET:
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, f"p12 export of {len(payload)} bytes")
    key_obj = keys.get_object(conn, _name(payload[:NAME]))
    cert_obj = keys.get_object(conn, _name(payload[NAME:2 * NAME]))
    password = _secret(payload[2 * NAME:])
    if not key_obj.attrs & keys.ATTR_EXPORTABLE:
        raise keys.HsmError(keys.ERR_OBJ_NOT_EXPORTABLE, key_obj.name)
    key = crypto.private_key(key_obj)
    try:
        cert = x509.load_der_x509_certificate(bytes(cert_obj.data))
    except ValueError as exc:
        raise keys.HsmError(ERR_INVALID_CERTIFICATE, cert_obj.name) from exc
    if password:
        protection = (serialization.PrivateFormat.PKCS12.encryption_builder()
                      .kdf_rounds(2048)
                      .key_cert_algorithm(pkcs12.PBES.PBESv2SHA256AndAES256CBC)
                      .hmac_hash(hashes.SHA256())
                      .build(password))
    else:
        protection = serialization.NoEncryption()
    return pkcs12.serialize_key_and_certificates(key_obj.name.encode(), key, cert, None, protection)


def _key_alg(key):
    if isinstance(key, rsa.RSAPrivateKey) and key.key_size in _RSA_ALG_BY_BITS:
        return _RSA_ALG_BY_BITS[key.key_size]
    if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name in _EC_ALG_BY_CURVE:
        return _EC_ALG_BY_CURVE[key.curve.name]
    raise keys.HsmError(keys.ERR_INVALID_KEY, "key the HSM cannot keep")


def import_p12(conn, request):
    payload = bytes(request.payload or b"")
    fixed = 4 + 3 * NAME + SECRET
    if len(payload) <= fixed:
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, f"p12 import of {len(payload)} bytes")
    (attrs,) = struct.unpack_from("<I", payload)
    pub_raw = payload[4:4 + NAME]
    key_name = _name(payload[4 + NAME:4 + 2 * NAME])
    cert_name = _name(payload[4 + 2 * NAME:4 + 3 * NAME])
    password = _secret(payload[4 + 3 * NAME:fixed])
    user = keys.user_of(conn)
    owner, short = keys.ObjectStore.resolve(user, key_name)
    c_owner, c_short = keys.ObjectStore.resolve(user, cert_name)
    pub_name = _name(pub_raw) if pub_raw.strip(b"\0") else ""
    if pub_name:
        p_owner, p_short = keys.ObjectStore.resolve(user, pub_name)
    try:
        key, cert, _others = pkcs12.load_key_and_certificates(payload[fixed:], password or None)
    except ValueError as exc:
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, "PKCS#12 does not open") from exc
    if key is None or cert is None:
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, "PKCS#12 without key or certificate")
    alg = _key_alg(key)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    stored, spki = pubkey._import_material(alg, der)
    new = [keys.StoredObject(owner=owner, name=short, alg=alg, attrs=attrs, data=stored, public_der=spki),
           keys.StoredObject(owner=c_owner, name=c_short, alg=X509_ALG, attrs=0,
                             data=cert.public_bytes(serialization.Encoding.DER))]
    if pub_name:
        blob = PUBKEY_RSA if isinstance(key, rsa.RSAPrivateKey) else PUBKEY_ECC
        new.append(keys.StoredObject(owner=p_owner, name=p_short, alg=blob, attrs=0, data=spki, public_der=spki))
    added = []
    try:
        for obj in new:
            keys.STORE.add(obj)
            added.append(obj)
    except keys.HsmError:
        for obj in added:  # all or nothing
            keys.STORE.remove(obj.owner, obj.name)
        raise
    return b""


handler(66)(keys.serve_refusals(export_p12, log))
handler(67)(keys.serve_refusals(import_p12, log))
