# SPDX-License-Identifier: Apache-2.0
"""Keys moved in and out of the simulated HSM under a key-encryption key
(KEK) and as password-protected PKCS#8 envelopes.

Requests served here, on the object store of handlers/keys.py:
- 42, KEK wrap and unwrap. Payload (143 bytes, then the data):
    op (u8: 1 wrap, 2 unwrap), mode (u8), padding code (u8), IV (32),
    KEK name (50), object name (50), format or algorithm (i32),
    attribute word (u32), data.
  Wrap puts the object's key material under the KEK and answers the
  wrapped bytes. Unwrap recovers key material with the KEK and stores it
  as a new object named by the request, with the given algorithm and
  attribute word (0x4: it lives as long as the connection).
  Format selectors: 0 the key as the HSM stores it; -33 a PKCS#8
  PrivateKeyInfo (symmetric keys: their bytes); -37 (KMIP, wrap) and -31
  (KMIP, unwrap) are not supported by this device: 5008.
  An unwrap whose algorithm is -33 takes the key's algorithm from the
  PKCS#8 itself.
  RSA KEKs (a key pair, or a public-key object or an X.509 certificate for a
  wrap) take padding
  codes 3 (OAEP, SHA-1), 5 (OAEP, SHA-256) and 4 (PKCS#1 v1.5); mode 0.
  Symmetric KEKs use the mode: 1 ECB, 2 CBC, 8 CFB8, 16 OFB, 32 GCM (tag
  appended), 4 AES key wrap (RFC 3394; with the IV A6 59 59 A6 ... the
  padded form of RFC 5649), 64 AES key wrap with padding; padding codes 0
  none, 1 PKCS#5, 2 zeros. A wrap whose mode has bit 0 set besides an IV
  mode asks for an IV made here: the reply then ends with a 32-byte field
  that starts with that IV.
- 45, PKCS#8 export: key id (33 or 50), password (17, zero-filled; all zero
  for none). Answers the key as DER PKCS#8, encrypted with the password
  when one is given, by the operation mode of the session's login: PBES2
  (PBKDF2, AES-256-CBC) in RM2, PKCS#12 PBE with SHA-1 and three-key
  Triple-DES CBC (1.2.840.113549.1.12.1.3) in NRM, RM1 and RM3. Only
  exportable asymmetric keys.
- 48, PKCS#8 import: length word with bit 31 for the 50-byte id form;
  algorithm id (u32), attribute word (u32), key id (33 or 50), password
  (17), envelope (DER, or PEM). The key must be of the given algorithm.

Every request is logged (without key bytes or passwords) for the control
command "keyxfer" (op "log", optionally of one "code"; op "clear").
"""
import hashlib
import logging
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding as sym_padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa, x448, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import (InvalidUnwrap, aes_key_unwrap,
                                                    aes_key_unwrap_with_padding, aes_key_wrap,
                                                    aes_key_wrap_with_padding)

from . import KeptLog, crypto, handler, keys, pubkey

log = logging.getLogger("hsm_sim.keyxfer")

HsmError = keys.HsmError

ERR_INVALID_OPERATION = 5008
ERR_INVALID_KEY = 5009
ERR_INVALID_PAYLOAD = 5021
ERR_CANNOT_PARSE_DER_PRIV_KEY = 5059
ERR_CANNOT_DEC_SYM_KEY = 5308
ERR_UNKNOWN_PADDING_TYPE = 5554
ERR_DATA_TOO_LARGE_FOR_MODULUS = 5555

LONG_FORM = 0x80000000
WRAP, UNWRAP = 1, 2
FMT_STORED, FMT_KMIP_UNWRAP, FMT_P8, FMT_KMIP_WRAP = 0, -31, -33, -37
KWP_AIV_PREFIX = bytes.fromhex("a65959a6")
KW_DEFAULT_IV = bytes.fromhex("a6a6a6a6a6a6a6a6")
PAD_NONE, PAD_PKCS5, PAD_ZERO, PAD_OAEP, PAD_PKCS1, PAD_OAEP_SHA256 = 0, 1, 2, 3, 4, 5
IV_MODES = {2, 8, 16, 32}
WRAP_RECORD = 143
ALG_X509 = 13  # a certificate wraps under its RSA public key
IV_FIELD = 32
P8_SECRET = 17

MAX_LOGGED = 2000
_requests = KeptLog(MAX_LOGGED)


def _record(code, **entry):
    entry["code"] = code
    _requests.add(entry)


# -- key material -----------------------------------------------------------------------------
def _strip_hsm_rsa(data):
    """An RSA key as the HSM stores it (public part first) to its PKCS#1 private part."""
    try:
        total = crypto._der_total(data)
        serialization.load_der_public_key(data[:total])
    except (ValueError, keys.HsmError, crypto.CryptoError):
        return data
    return data[total:]


def _exportable(obj):
    if obj.blocked:
        raise HsmError(keys.ERR_ACCESS_DENIED_OBJ_BLOCKED, obj.name)
    if not obj.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(keys.ERR_OBJ_NOT_EXPORTABLE, obj.name)


def _is_asym(obj):
    return obj.alg in keys.RSA_BITS or obj.alg in keys.EC_CURVES or obj.alg in keys.EDX


def _pkcs8(obj, encryption=None):
    key = crypto.private_key(obj)
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             encryption or serialization.NoEncryption())


def _material(obj, fmt):
    """The bytes a wrap puts under the KEK."""
    if fmt == FMT_STORED:
        return obj.data
    if fmt == FMT_P8:
        return _pkcs8(obj) if _is_asym(obj) else obj.data
    if fmt == FMT_KMIP_WRAP:
        raise HsmError(ERR_INVALID_OPERATION, "KMIP key blocks are not supported")
    raise HsmError(ERR_INVALID_PAYLOAD, f"format selector {fmt}")


def alg_of_private_key(key):
    """The library algorithm id of a cryptography private key, or None."""
    if isinstance(key, rsa.RSAPrivateKey):
        for alg, bits in keys.RSA_BITS.items():
            if bits == key.key_size:
                return alg
        return None
    if isinstance(key, ec.EllipticCurvePrivateKey):
        names = {"secp192r1": "prime192v1", "secp256r1": "prime256v1"}
        curve = names.get(key.curve.name, key.curve.name)
        for alg, name in keys.EC_CURVES.items():
            if name.lower() == curve.lower():
                return alg
        return None
    for alg, cls in ((201, ed25519.Ed25519PrivateKey), (202, ed448.Ed448PrivateKey),
                     (203, x25519.X25519PrivateKey), (204, x448.X448PrivateKey)):
        if isinstance(key, cls):
            return alg
    return None


def store_private_key(conn, name, alg, attrs, key):
    """Stores a cryptography private key under name; alg must match it."""
    actual = alg_of_private_key(key)
    if actual is None or actual != alg:
        raise HsmError(ERR_INVALID_KEY, f"key of algorithm {actual}, not {alg}")
    if alg in keys.RSA_BITS:
        pub = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        data = pub + key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                       serialization.NoEncryption())
    elif alg in keys.EC_CURVES:
        data = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
    else:
        data = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    _store(conn, name, alg, attrs, data, keys._der_spki(key.public_key()))


def _store(conn, name, alg, attrs, data, public_der):
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    keys.add_key(conn, owner, short, alg, attrs, data, public_der)


def _store_unwrapped(conn, name, alg, attrs, material):
    if alg == FMT_KMIP_UNWRAP:
        raise HsmError(ERR_INVALID_OPERATION, "KMIP key blocks are not supported")
    if alg == FMT_P8 or (alg < 0 and alg in (-32, -34, -35, -36, -38, -39)):
        if alg != FMT_P8:
            raise HsmError(ERR_INVALID_OPERATION, f"format {alg} is not supported")
        try:
            key = serialization.load_der_private_key(material, None)
        except ValueError as exc:
            raise HsmError(ERR_CANNOT_PARSE_DER_PRIV_KEY, "unwrapped PKCS#8 does not decode") from exc
        found = alg_of_private_key(key)
        if found is None:
            raise HsmError(ERR_INVALID_KEY, "unwrapped key of an unknown algorithm")
        store_private_key(conn, name, found, attrs, key)
        return
    if alg < 0:
        raise HsmError(ERR_INVALID_PAYLOAD, f"algorithm {alg}")
    if alg in keys.RSA_BITS:
        material = _strip_hsm_rsa(material)
    stored, public = pubkey._import_material(alg, material)
    _store(conn, name, alg, attrs, stored, public)


# -- ciphers ------------------------------------------------------------------------------------------
def _rsa_padding(code):
    if code == PAD_OAEP:
        return padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    if code == PAD_OAEP_SHA256:
        return padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    if code == PAD_PKCS1:
        return padding.PKCS1v15()
    raise HsmError(ERR_UNKNOWN_PADDING_TYPE, f"padding code {code} for an RSA KEK")


def _is_rsa_kek(kek):
    return (kek.alg in keys.RSA_BITS or kek.alg == ALG_X509 or kek.alg in pubkey.PUBKEY_BLOBS
            or kek.alg & pubkey.PUB_FLAG)


def _rsa_wrap(kek, pad, data):
    if kek.alg == ALG_X509:
        try:
            pub = x509.load_der_x509_certificate(kek.data).public_key()
        except ValueError as exc:
            raise HsmError(ERR_INVALID_KEY, "certificate KEK does not decode") from exc
    else:
        pub = pubkey.public_key_of(kek)
    if not isinstance(pub, rsa.RSAPublicKey):
        raise HsmError(ERR_INVALID_KEY, "KEK is not an RSA key")
    try:
        return pub.encrypt(data, _rsa_padding(pad))
    except ValueError as exc:
        raise HsmError(ERR_DATA_TOO_LARGE_FOR_MODULUS, "key does not fit the KEK") from exc


def _rsa_unwrap(kek, pad, data):
    if kek.alg not in keys.RSA_BITS:
        raise HsmError(ERR_INVALID_KEY, "unwrap needs an RSA private key")
    try:
        return crypto._rsa_key(kek).decrypt(data, _rsa_padding(pad))
    except ValueError as exc:
        raise HsmError(ERR_CANNOT_DEC_SYM_KEY, "RSA unwrap failed") from exc


def _sym_cipher(kek):
    try:
        return crypto._sym_algorithm(kek)
    except crypto.CryptoError as exc:
        raise HsmError(exc.code, str(exc)) from exc


def _pad(data, pad, block):
    if pad == PAD_PKCS5:
        p = sym_padding.PKCS7(block * 8).padder()
        return p.update(data) + p.finalize()
    if pad == PAD_ZERO:
        return data + b"\0" * (-len(data) % block)
    if pad == PAD_NONE:
        return data
    raise HsmError(ERR_UNKNOWN_PADDING_TYPE, f"padding code {pad} for a symmetric KEK")


def _unpad(data, pad, block, key_len=None):
    if pad == PAD_PKCS5:
        u = sym_padding.PKCS7(block * 8).unpadder()
        try:
            return u.update(data) + u.finalize()
        except ValueError as exc:
            raise HsmError(ERR_CANNOT_DEC_SYM_KEY, "bad padding") from exc
    if pad == PAD_ZERO:
        # A key of a fixed size may end in zero bytes of its own: only what
        # lies past its size is padding.
        if key_len is not None and len(data) >= key_len and not any(data[key_len:]):
            return data[:key_len]
        return data.rstrip(b"\0")
    if pad == PAD_NONE:
        return data
    raise HsmError(ERR_UNKNOWN_PADDING_TYPE, f"padding code {pad} for a symmetric KEK")


def _key_wrap(kek, mode, iv, data, unwrap):
    if kek.alg not in crypto.AES_ALGS:
        raise HsmError(ERR_INVALID_KEY, "key wrap needs an AES KEK")
    padded = mode == 64 or iv[:4] == KWP_AIV_PREFIX
    if not padded and any(iv[:8]) and iv[:8] != KW_DEFAULT_IV:
        raise HsmError(ERR_INVALID_PAYLOAD, "key wrap with another initial value")
    try:
        if padded:
            return (aes_key_unwrap_with_padding if unwrap else aes_key_wrap_with_padding)(kek.data, data)
        return (aes_key_unwrap if unwrap else aes_key_wrap)(kek.data, data)
    except (InvalidUnwrap, ValueError) as exc:
        raise HsmError(ERR_CANNOT_DEC_SYM_KEY if unwrap else ERR_INVALID_PAYLOAD, type(exc).__name__) from exc


def _sym_run(kek, mode, pad, iv, data, unwrap, key_len=None):
    if mode in (4, 64):
        return _key_wrap(kek, mode, iv, data, unwrap)
    algo, block = _sym_cipher(kek)
    if mode == 32:
        nonce = iv[:12] if not any(iv[12:16]) else iv[:16]
        if unwrap:
            if len(data) < 16:
                raise HsmError(ERR_CANNOT_DEC_SYM_KEY, "GCM data without its tag")
            try:
                dec = Cipher(algo, modes.GCM(nonce, data[-16:])).decryptor()
                return dec.update(data[:-16]) + dec.finalize()
            except Exception as exc:  # InvalidTag
                raise HsmError(ERR_CANNOT_DEC_SYM_KEY, "GCM tag") from exc
        enc = Cipher(algo, modes.GCM(nonce)).encryptor()
        return enc.update(data) + enc.finalize() + enc.tag
    mode_obj = {1: lambda: modes.ECB(), 2: lambda: modes.CBC(iv[:block]),
                8: lambda: modes.CFB8(iv[:block]), 16: lambda: modes.OFB(iv[:block])}.get(mode)
    if mode_obj is None:
        raise HsmError(ERR_INVALID_PAYLOAD, f"cipher mode {mode}")
    cipher = Cipher(algo, mode_obj())
    blocky = mode in (1, 2)
    if unwrap:
        if blocky and len(data) % block:
            raise HsmError(ERR_CANNOT_DEC_SYM_KEY, "not a whole number of blocks")
        dec = cipher.decryptor()
        out = dec.update(data) + dec.finalize()
        return _unpad(out, pad, block, key_len) if blocky else out
    if blocky:
        data = _pad(data, pad, block)
        if len(data) % block:
            raise HsmError(ERR_INVALID_PAYLOAD, "key is not a whole number of blocks and no padding")
    enc = cipher.encryptor()
    return enc.update(data) + enc.finalize()


# -- request 42 --------------------------------------------------------------------------------------------
def kek_wrap(conn, request):
    payload = bytes(request.payload)
    if len(payload) < WRAP_RECORD:
        _record(42, payload_len=len(payload))
        raise HsmError(ERR_INVALID_PAYLOAD, "wrap record")
    op, mode, pad = payload[0], payload[1], payload[2]
    iv = payload[3:35]
    kek_name = keys.field_text(payload[35:85])
    obj_name = keys.field_text(payload[85:135])
    fmt, attrs = struct.unpack_from("<iI", payload, 135)
    data = payload[WRAP_RECORD:]
    _record(42, op=op, mode=mode, pad=pad, iv_hex=iv.hex(), kek=kek_name, obj=obj_name, fmt=fmt,
            attrs=attrs, data_len=len(data))
    kek = keys.get_object(conn, kek_name)
    if kek.blocked:
        raise HsmError(keys.ERR_ACCESS_DENIED_OBJ_BLOCKED, kek_name)
    rsa_kek = _is_rsa_kek(kek)
    if op == WRAP:
        if data or attrs:
            raise HsmError(ERR_INVALID_PAYLOAD, "wrap with data or attributes")
        obj = keys.get_object(conn, obj_name)
        _exportable(obj)
        material = _material(obj, fmt)
        if rsa_kek:
            if mode != 0:
                raise HsmError(ERR_INVALID_PAYLOAD, f"mode {mode} with an RSA KEK")
            return _rsa_wrap(kek, pad, material)
        auto_iv = bool(mode & 1) and (mode & ~1) in IV_MODES
        base = mode & ~1 if auto_iv else mode
        if auto_iv:
            iv_len = 12 if base == 32 else _sym_cipher(kek)[1]
            iv = os.urandom(iv_len).ljust(IV_FIELD, b"\0")
        out = _sym_run(kek, base, pad, iv, material, unwrap=False)
        return out + iv if auto_iv else out
    if op == UNWRAP:
        if not data:
            raise HsmError(ERR_INVALID_PAYLOAD, "unwrap without data")
        if fmt == FMT_KMIP_UNWRAP:
            raise HsmError(ERR_INVALID_OPERATION, "KMIP key blocks are not supported")
        if rsa_kek:
            if mode != 0:
                raise HsmError(ERR_INVALID_PAYLOAD, f"mode {mode} with an RSA KEK")
            material = _rsa_unwrap(kek, pad, data)
        else:
            material = _sym_run(kek, mode, pad, iv, data, unwrap=True, key_len=keys.SYM_LEN.get(fmt))
        _store_unwrapped(conn, obj_name, fmt, attrs, material)
        return b""
    raise HsmError(ERR_INVALID_PAYLOAD, f"wrap operation {op}")


# -- requests 45 and 48 ---------------------------------------------------------------------------------------
def _secret(raw):
    if raw[-1] != 0:
        raise HsmError(ERR_INVALID_PAYLOAD, "password field not terminated")
    text = raw.split(b"\0", 1)[0]
    if any(raw[len(text):]):
        raise HsmError(ERR_INVALID_PAYLOAD, "bytes behind the password")
    return text


# -- PKCS#12 password-based encryption (RFC 7292, appendix B and C) ----------------------------
OID_PBE_SHA1_3DES = bytes.fromhex("2a864886f70d010c0103")
PBE_ITERATIONS = 2048


def _der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + body


def _pkcs12_kdf(password, salt, ident, iterations, size):
    """RFC 7292 B.2 with SHA-1 (u = 20, v = 64); the password as a BMPString with its terminator."""
    v = 64
    bmp = password.decode("latin-1").encode("utf-16-be") + b"\0\0" if password else b""
    d = bytes([ident]) * v

    def fill(data):
        if not data:
            return b""
        n = v * ((len(data) + v - 1) // v)
        return (data * (n // len(data) + 1))[:n]

    i = bytearray(fill(salt) + fill(bmp))
    out = b""
    while len(out) < size:
        a = d + bytes(i)
        for _ in range(iterations):
            a = hashlib.sha1(a).digest()
        out += a
        b = int.from_bytes(fill(a), "big") + 1
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + b) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:size]


def _pbe_sha1_3des(plain, password):
    """EncryptedPrivateKeyInfo of a PrivateKeyInfo under pbeWithSHAAnd3-KeyTripleDES-CBC."""
    salt = os.urandom(8)
    key = _pkcs12_kdf(password, salt, 1, PBE_ITERATIONS, 24)
    iv = _pkcs12_kdf(password, salt, 2, PBE_ITERATIONS, 8)
    padder = sym_padding.PKCS7(64).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.TripleDES(key), modes.CBC(iv)).encryptor()
    cipher_text = enc.update(data) + enc.finalize()
    params = _der(0x30, _der(0x04, salt) + _der(0x02, PBE_ITERATIONS.to_bytes(2, "big")))
    alg = _der(0x30, _der(0x06, OID_PBE_SHA1_3DES) + params)
    return _der(0x30, alg + _der(0x04, cipher_text))


def p8_export(conn, request):
    payload = bytes(request.payload)
    if len(payload) not in (33 + P8_SECRET, 50 + P8_SECRET):
        _record(45, payload_len=len(payload))
        raise HsmError(ERR_INVALID_PAYLOAD, f"PKCS#8 export record of {len(payload)} bytes")
    field = len(payload) - P8_SECRET
    name = keys.field_text(payload[:field])
    secret = _secret(payload[field:])
    _record(45, name=name, id_field=field, secret=bool(secret))
    obj = keys.get_object(conn, name)
    _exportable(obj)
    if not _is_asym(obj):
        raise HsmError(ERR_INVALID_OPERATION, "PKCS#8 holds private keys only")
    if not secret:
        return _pkcs8(obj)
    # The device's cipher follows its operation mode, as the session saw it at login.
    if conn.session.get("mode", "NRM") == "RM2":
        return _pkcs8(obj, serialization.BestAvailableEncryption(secret))
    return _pbe_sha1_3des(_pkcs8(obj), secret)


def p8_import(conn, request):
    length = request.length_field & ~LONG_FORM
    payload = conn.read_exact(length, "payload of request 48") if length else b""
    field = 50 if request.length_field & LONG_FORM else 33
    head = 8 + field + P8_SECRET
    if len(payload) <= head:
        _record(48, len_word=request.length_field, payload_len=len(payload))
        raise HsmError(ERR_INVALID_PAYLOAD, "PKCS#8 import record")
    alg, attrs = struct.unpack_from("<II", payload)
    name = keys.field_text(payload[8:8 + field])
    secret = _secret(payload[8 + field:head])
    envelope = payload[head:]
    _record(48, len_word=request.length_field, alg=alg, attrs=attrs, name=name, id_field=field,
            secret=bool(secret), envelope_len=len(envelope))
    loader = serialization.load_pem_private_key if envelope.startswith(b"-----") else \
        serialization.load_der_private_key
    try:
        key = loader(envelope, secret or None)
    except (ValueError, TypeError) as exc:
        raise HsmError(ERR_CANNOT_PARSE_DER_PRIV_KEY, "envelope does not open") from exc
    store_private_key(conn, name, alg, attrs, key)
    return b""


# -- registration ------------------------------------------------------------------------------------------------
def _serve(fn):
    return keys.serve_refusals(fn, log)


handler(42)(_serve(kek_wrap))
handler(45)(_serve(p8_export))
# Bit 31 of the length word marks the long id form: the handler reads its payload.
handler(48, header_only=True)(_serve(p8_import))

_control = _requests.register_command("keyxfer")
