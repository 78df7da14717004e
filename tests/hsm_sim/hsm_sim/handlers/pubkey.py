# SPDX-License-Identifier: Apache-2.0
"""Public keys, key import and signature verification of the simulated HSM.

Requests served here, on the object store of handlers/keys.py:
- 9, the public half of a key: `{9, (33 | 50) OR flags}` and the key id in a
  zero-filled field of 33 or 50 bytes; flag bit 31 asks for the X.509 form,
  bit 30 for the KMIP form, which this device refuses with 5008. RSA keys
  answer a DER PKCS#1 RSAPublicKey (a DER SubjectPublicKeyInfo in the X.509
  form), every other key a DER SubjectPublicKeyInfo; a public-key object
  answers what it stores.
- 19, plain key import: `{19, len}` (bit 31 of len: long form), algorithm
  id (u32), attribute word (u32), the name (33 or 50 bytes), then the key
  bytes. RSA, EC and Edwards private keys in DER, symmetric and HMAC keys as
  raw bytes, public keys (ids 350 to 360, or a public id with bit 31) in DER;
  an attribute word with 0x4 makes the key live as long as the connection.
- 69 (RSA), 70 (ECDSA), 81 (DSA): key id (50), padding code, hash id, hash
  (64, zero-filled), then the signature (the rest of the payload).
- 72 (EdDSA): key id (50), mode (0), signature (256, zero-filled; its length
  is the key's: 64 for Ed25519, 114 for Ed448), then the message.
- 92 (ML-DSA), 96 (SLH-DSA): det, ph, ctx_len, ctx (255), key id (50),
  message length (u32), signature length (u16), then the message and the
  signature. OpenSSL 3.0 has neither algorithm, so only the record and the
  signature size of the key's parameter set are checked; the message is
  kept for the tests to assert.

Verification replies carry only a result: 0, or 5107 for a signature that
does not match. Every request served here is logged for the control command
"pubkey" (op "log", optionally of one "code"; op "clear").
"""
import logging
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa, utils

from .. import framing
from ..errors import (D_ERR_INVALID_HASH as ERR_INVALID_HASH, D_ERR_INVALID_KEY as ERR_INVALID_KEY,
                      D_ERR_INVALID_OPERATION as ERR_INVALID_OPERATION,
                      D_ERR_INVALID_PAYLOAD as ERR_INVALID_PAYLOAD, D_ERR_INVALID_SIGNATURE as ERR_INVALID_SIGNATURE)
from . import ServedLog, crypto, handler, keys, record

log = logging.getLogger("hsm_sim.pubkey")


LONG_FORM = 0x80000000
PUB_FLAG = 0x80000000
# Format flags of request 9 ride in the top bits of the length word: bit 31
# the X.509 form, bit 30 the KMIP form.
X509_FORMAT = 0x80000000
KMIP_FORMAT = 0x40000000
FORMAT_FLAGS = 0xC0000000
PUBKEY_BLOBS = range(350, 361)
WIRE_PAD_NONE, WIRE_PAD_PKCS1, WIRE_PAD_PSS, WIRE_PAD_X931 = 1, 2, 3, 4
PQC_VERIFY_SIZES = {92: crypto.MLDSA_SIG, 96: crypto.SLHDSA_SIG}


# Every refusal is the store's error type, so one reply path serves all modules.
PubKeyError = keys.HsmError


# -- what the tests read back ---------------------------------------------------------
_served = ServedLog(__name__)


def _record(conn, request, payload, **extra):
    record(conn, request, payload, **extra)


# -- helpers --------------------------------------------------------------------------------
_user = keys.user_of
_get_obj = keys.get_object
_name = keys.field_text


def _base_alg(alg):
    return alg & ~PUB_FLAG


def _is_public_object(obj):
    return obj.alg in PUBKEY_BLOBS or bool(obj.alg & PUB_FLAG)


def _spki(pub):
    return pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def _pkcs1(pub):
    return pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)


def public_key_of(obj):
    """The cryptography public key of a stored key pair or public-key object."""
    try:
        if _is_public_object(obj):
            return serialization.load_der_public_key(obj.data)
        if obj.public_der:
            return serialization.load_der_public_key(obj.public_der)
        return crypto.private_key(obj).public_key()
    except (ValueError, crypto.CryptoError) as exc:
        raise PubKeyError(ERR_INVALID_KEY, f"object {obj.name} has no public key") from exc


def _digest_len(hash_id):
    if hash_id in crypto.HASHES:
        return crypto.HASHES[hash_id][1]().digest_size
    if hash_id == crypto.MD5_SHA1:
        return 36
    raise PubKeyError(ERR_INVALID_HASH, f"hash id {hash_id}")


def _prehashed(hash_id, digest):
    entry = crypto.HASHES.get(hash_id)
    if entry is None:
        raise PubKeyError(ERR_INVALID_HASH, f"hash id {hash_id}")
    algo = entry[1]()
    return algo, utils.Prehashed(algo)


ML_DSA_ALGS = (500, 501, 502)


def mldsa_spki(alg, raw):
    """SubjectPublicKeyInfo of a raw ML-DSA public key (OIDs 2.16.840.1.101.3.4.3.17 to 19)."""
    oid = bytes.fromhex("0609608648016503040300")[:-1] + bytes([0x11 + ML_DSA_ALGS.index(alg)])
    algid = b"\x30" + bytes([len(oid)]) + oid
    bits = b"\x03\x82" + (len(raw) + 1).to_bytes(2, "big") + b"\x00" + raw
    body = algid + bits
    return b"\x30\x82" + len(body).to_bytes(2, "big") + body


def _ml_dsa_public(alg, data):
    """An ML-DSA SubjectPublicKeyInfo imported as a generic or an ML-DSA
    public key: (the ML-DSA public algorithm, raw key), else None."""
    if alg not in PUBKEY_BLOBS and _base_alg(alg) not in ML_DSA_ALGS:
        return None
    for base in ML_DSA_ALGS:
        raw_len = keys.PQC_SIZES[base][1]
        if len(data) > raw_len and mldsa_spki(base, data[-raw_len:]) == data:
            return PUB_FLAG | base, data[-raw_len:]
    return None


# -- request 9 --------------------------------------------------------------------------------
def export_public(conn, request):
    length = request.length_field & ~FORMAT_FLAGS
    # A length no id field has is not read whole: the flags may have been misplaced.
    payload = conn.read_exact(length, "payload of request 9") if 0 < length <= 4096 else b""
    _record(conn, request, payload, flags=request.length_field & FORMAT_FLAGS)
    if length not in (33, 50):
        raise PubKeyError(ERR_INVALID_PAYLOAD, f"key id field of {length} bytes")
    if request.length_field & KMIP_FORMAT:
        raise PubKeyError(ERR_INVALID_OPERATION, "KMIP public keys are not supported")
    obj = _get_obj(conn, _name(payload))
    if obj.blocked:
        raise PubKeyError(keys.ERR_ACCESS_DENIED_OBJ_BLOCKED, obj.name)
    if _is_public_object(obj):
        return obj.data
    if obj.alg in ML_DSA_ALGS and obj.public_der:
        return mldsa_spki(obj.alg, obj.public_der)   # no post-quantum library here: built by hand
    if obj.alg in keys.PQC_SIZES and obj.public_der:
        return obj.public_der      # ML-KEM keys keep their SubjectPublicKeyInfo
    pub = public_key_of(obj)
    if isinstance(pub, rsa.RSAPublicKey) and not request.length_field & X509_FORMAT:
        return _pkcs1(pub)
    return _spki(pub)


# -- request 19 ---------------------------------------------------------------------------------
def _import_material(alg, data):
    """(stored bytes, DER SubjectPublicKeyInfo or b"") of an imported key."""
    if alg in PUBKEY_BLOBS or alg & PUB_FLAG:
        try:
            pub = serialization.load_der_public_key(data)  # SubjectPublicKeyInfo or RSAPublicKey
        except ValueError as exc:
            raise PubKeyError(ERR_INVALID_KEY, "public key does not decode") from exc
        return data, _spki(pub)
    if alg in keys.RSA_BITS or alg in keys.EC_CURVES or alg in keys.EDX:
        try:
            key = serialization.load_der_private_key(data, None)
        except ValueError as exc:
            raise PubKeyError(ERR_INVALID_KEY, "private key does not decode") from exc
        if alg in keys.RSA_BITS:
            if not isinstance(key, rsa.RSAPrivateKey) or key.key_size != keys.RSA_BITS[alg]:
                raise PubKeyError(ERR_INVALID_KEY, "RSA key of another size")
            pri = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption())
            return _pkcs1(key.public_key()) + pri, _spki(key.public_key())
        return data, _spki(key.public_key())
    if alg in keys.SYM_LEN:
        if len(data) != keys.SYM_LEN[alg]:
            raise PubKeyError(ERR_INVALID_KEY, f"{len(data)} key bytes for algorithm {alg}")
        return data, b""
    if alg in keys.HMAC_LEN or alg in keys.CMAC_LEN:
        if not data:
            raise PubKeyError(ERR_INVALID_KEY, "empty MAC key")
        return data, b""
    raise PubKeyError(ERR_INVALID_KEY, f"no import for algorithm {alg}")


def import_key(conn, request):
    length = request.length_field & 0x7FFFFFFF
    payload = conn.read_exact(length, "payload of request 19") if length else b""
    long_form = bool(request.length_field & LONG_FORM)
    field = 50 if long_form else 33
    if len(payload) < 8 + field:
        _record(conn, request, b"")
        raise PubKeyError(ERR_INVALID_PAYLOAD, "import record")
    alg, attrs = struct.unpack_from("<II", payload)
    name = _name(payload[8:8 + field])
    data = bytes(payload[8 + field:])
    # Key bytes are kept out of the log; the tests read the store instead.
    _record(conn, request, payload[:8 + field], alg=alg, attrs=attrs, name=name, key_len=len(data))
    owner, short = keys.ObjectStore.resolve(_user(conn), name)
    try:
        stored, public = _import_material(alg, data)
    except PubKeyError:
        pqc = _ml_dsa_public(alg, data)
        if pqc is None:
            raise
        alg, stored, public = pqc[0], pqc[1], pqc[1]
    keys.add_key(conn, owner, short, alg, attrs, stored, public)
    return b""


# -- requests 69, 70, 81 -----------------------------------------------------------------------------
def _verify_rsa(pub, wire_pad, hash_id, digest, sig):
    size = (pub.key_size + 7) // 8
    nums = pub.public_numbers()
    if len(sig) != size:
        raise InvalidSignature()
    block = crypto._i2b(pow(int.from_bytes(sig, "big"), nums.e, nums.n), size)
    if wire_pad == WIRE_PAD_PKCS1:
        t = crypto.DIGEST_INFO.get(hash_id, b"") + digest
        expected = b"\x00\x01" + b"\xff" * (size - len(t) - 3) + b"\x00" + t
        if len(t) + 11 > size or block != expected:
            raise InvalidSignature()
    elif wire_pad == WIRE_PAD_PSS:
        algo, pre = _prehashed(hash_id, digest)
        pub.verify(sig, digest, padding.PSS(mgf=padding.MGF1(algo), salt_length=padding.PSS.AUTO), pre)
    elif wire_pad == WIRE_PAD_X931:
        trailer = crypto.X931_TRAILER.get(hash_id)
        if trailer is None:
            raise PubKeyError(ERR_INVALID_HASH, "no X9.31 trailer for this hash")
        candidates = (block, crypto._i2b(nums.n - int.from_bytes(block, "big"), size))
        pad = size - len(digest) - 2
        head = b"\x6a" if pad == 1 else b"\x6b" + b"\xbb" * (pad - 2) + b"\xba"
        if head + digest + bytes([trailer, 0xCC]) not in candidates:
            raise InvalidSignature()
    elif wire_pad == WIRE_PAD_NONE:
        if block != digest.rjust(size, b"\x00"):
            raise InvalidSignature()
    else:
        raise PubKeyError(ERR_INVALID_PAYLOAD, f"padding code {wire_pad}")


def verify_pki(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) <= 116:
        raise PubKeyError(ERR_INVALID_PAYLOAD, "verification record")
    obj = _get_obj(conn, _name(payload[:50]))
    wire_pad, hash_id = payload[50], payload[51]
    digest = bytes(payload[52:52 + _digest_len(hash_id)])
    if any(payload[52 + len(digest):116]):
        raise PubKeyError(ERR_INVALID_PAYLOAD, "bytes behind the hash")
    sig = bytes(payload[116:])
    pub = public_key_of(obj)
    try:
        if request.code == 69:
            if not isinstance(pub, rsa.RSAPublicKey):
                raise PubKeyError(ERR_INVALID_KEY, "not an RSA key")
            _verify_rsa(pub, wire_pad, hash_id, digest, sig)
        elif request.code == 70:
            if not isinstance(pub, ec.EllipticCurvePublicKey):
                raise PubKeyError(ERR_INVALID_KEY, "not an EC key")
            pub.verify(sig, digest, ec.ECDSA(_prehashed(hash_id, digest)[1]))
        else:
            if not isinstance(pub, dsa.DSAPublicKey):
                raise PubKeyError(ERR_INVALID_KEY, "not a DSA key")
            pub.verify(sig, digest, _prehashed(hash_id, digest)[1])
    except InvalidSignature as exc:
        raise PubKeyError(ERR_INVALID_SIGNATURE, "signature does not match") from exc
    return b""


# -- request 72 -----------------------------------------------------------------------------------------
def verify_eddsa(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) <= 307 or payload[50] != 0:
        raise PubKeyError(ERR_INVALID_PAYLOAD, "EdDSA verification record")
    obj = _get_obj(conn, _name(payload[:50]))
    pub = public_key_of(obj)
    if isinstance(pub, ed25519.Ed25519PublicKey):
        n = 64
    elif isinstance(pub, ed448.Ed448PublicKey):
        n = 114
    else:
        raise PubKeyError(ERR_INVALID_KEY, "not an EdDSA key")
    sig = bytes(payload[51:51 + n])
    message = bytes(payload[307:])
    try:
        pub.verify(sig, message)
    except InvalidSignature as exc:
        raise PubKeyError(ERR_INVALID_SIGNATURE, "signature does not match") from exc
    return b""


# -- requests 92, 96 ----------------------------------------------------------------------------------------
def verify_pqc(conn, request):
    payload = request.payload
    if len(payload) < 314:
        _record(conn, request, payload)
        raise PubKeyError(ERR_INVALID_PAYLOAD, "post-quantum verification record")
    det, ph, ctx_len = payload[0], payload[1], payload[2]
    name = _name(payload[258:308])
    data_len, sig_len = struct.unpack_from("<IH", payload, 308)
    message = bytes(payload[314:314 + data_len])
    sig = bytes(payload[314 + data_len:])
    _record(conn, request, payload[:314], det=det, ph=ph, ctx_len=ctx_len,
            ctx_hex=bytes(payload[3:3 + ctx_len]).hex(), key=name, data_len=data_len, sig_len=sig_len,
            message_hex=message.hex(), sig_hex=sig.hex())
    if len(message) != data_len or len(sig) != sig_len:
        raise PubKeyError(ERR_INVALID_PAYLOAD, "lengths do not match the record")
    obj = _get_obj(conn, name)
    sizes = PQC_VERIFY_SIZES[request.code]
    if _base_alg(obj.alg) not in sizes:
        raise PubKeyError(ERR_INVALID_KEY, f"algorithm {obj.alg} for request {request.code}")
    if sig_len != sizes[_base_alg(obj.alg)]:
        raise PubKeyError(ERR_INVALID_SIGNATURE, "signature size of another parameter set")
    return b""


# -- registration ------------------------------------------------------------------------------------------
def _serve(fn):
    return keys.serve_refusals(fn, log)


# The length words of 9 (caller's flags) and 19 (long form) may carry bit 31.
handler(9, header_only=True)(_serve(export_public))
handler(19, header_only=True)(_serve(import_key))
for _code, _fn in ((69, verify_pki), (70, verify_pki), (81, verify_pki), (72, verify_eddsa),
                   (92, verify_pqc), (96, verify_pqc)):
    handler(_code)(_serve(_fn))


# Command "pubkey": op "log" (optionally of one "code") or "clear".
_control = _served.register_command("pubkey")
