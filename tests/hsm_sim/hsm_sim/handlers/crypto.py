# SPDX-License-Identifier: Apache-2.0
"""Cryptographic operations of the simulated HSM.

Requests served here, with real cryptography on the keys of the object
store (handlers/keys.py):
- symmetric operations: one-shot (26) and contexts opened (5) and fed in
  chunks (6); ECB, CBC, OFB, CFB8, GCM (tag appended), AES key wrap with and
  without padding; HSM-generated IVs;
- hashing in contexts (10, 11, 12): digests, HMAC and CMAC with stored keys;
- raw RSA: private-key blocks (7, one or a batch) and public-key blocks with
  the key in the request (8);
- signatures: RSA by padding code and hash id (68), ECDSA in DER (31), ECDSA
  verification with the key in the request (32), EdDSA (71), DSA (80),
  data signed with a hash id (28); ML-DSA and SLH-DSA (91, 95) are answered
  with random bytes of the signature size of the key's parameter set, and
  the message received is kept for the tests.

Every request served here is logged for the control command "crypto".
"""
import hashlib
import hmac
import logging
import os
import struct
import threading
import weakref

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import cmac, hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import (InvalidUnwrap, aes_key_unwrap,
                                                    aes_key_unwrap_with_padding, aes_key_wrap,
                                                    aes_key_wrap_with_padding)

from .. import framing
from ..errors import (D_ERR_INVALID_CTX as ERR_INVALID_CTX, D_ERR_INVALID_HASH as ERR_INVALID_HASH,
                      D_ERR_INVALID_KEY as ERR_INVALID_KEY, D_ERR_INVALID_PAYLOAD as ERR_INVALID_PAYLOAD,
                      D_ERR_INVALID_SIGNATURE as ERR_INVALID_SIGNATURE,
                      MAX_CHUNK, MAX_ONE_SHOT_DATA)
from . import ServedLog, handler, record
from . import keys

log = logging.getLogger("hsm_sim.crypto")


LONG_FORM = 0x80000000
LAST_CHUNK = 0x8000

AES_ALGS = {7, 8, 9}
TDES_ALGS = {1, 2, 3, 91}
DSA_ALGS = {150: 2048, 151: 3072}
MLDSA_SIG = {500: 2420, 501: 3309, 502: 4627}
SLHDSA_SIG = {506: 7856, 507: 7856, 508: 17088, 509: 17088, 510: 16224, 511: 16224,
              512: 35664, 513: 35664, 514: 29792, 515: 29792, 516: 49856, 517: 49856}

# Library hash id -> (hashlib name, cryptography hash class).
HASHES = {
    1: ("md5", hashes.MD5), 2: ("sha1", hashes.SHA1), 4: ("sha256", hashes.SHA256),
    5: ("sha384", hashes.SHA384), 6: ("sha512", hashes.SHA512), 7: ("sha224", hashes.SHA224),
    8: ("sha3_224", hashes.SHA3_224), 9: ("sha3_256", hashes.SHA3_256),
    10: ("sha3_384", hashes.SHA3_384), 11: ("sha3_512", hashes.SHA3_512),
}
MD5_SHA1 = 3
HMAC_HASH = {92: 1, 93: 2, 94: 4, 95: 5, 96: 6, 97: 7, 98: 8, 99: 9, 100: 10, 101: 11}
CMAC_IDS = {250, 251}

# PKCS#1 v1.5 DigestInfo prefixes by hash id.
DIGEST_INFO = {
    1: bytes.fromhex("3020300c06082a864886f70d020505000410"),
    2: bytes.fromhex("3021300906052b0e03021a05000414"),
    4: bytes.fromhex("3031300d060960864801650304020105000420"),
    5: bytes.fromhex("3041300d060960864801650304020205000430"),
    6: bytes.fromhex("3051300d060960864801650304020305000440"),
    7: bytes.fromhex("302d300d06096086480165030402040500041c"),
    8: bytes.fromhex("302d300d06096086480165030402070500041c"),
    9: bytes.fromhex("3031300d060960864801650304020805000420"),
    10: bytes.fromhex("3041300d060960864801650304020905000430"),
    11: bytes.fromhex("3051300d060960864801650304020a05000440"),
}
# ANSI X9.31 trailer bytes by hash id.
X931_TRAILER = {2: 0x33, 4: 0x34, 5: 0x36, 6: 0x35}

WIRE_PAD_NONE, WIRE_PAD_PKCS1, WIRE_PAD_PSS, WIRE_PAD_X931 = 1, 2, 3, 4


# Every refusal is the store's error type, so one reply path serves all modules.
CryptoError = keys.HsmError


# -- what the tests read back ------------------------------------------------------
_served = ServedLog(__name__)


def _record(conn, request, payload, **extra):
    record(conn, request, payload, **extra)


# -- per-connection contexts ---------------------------------------------------------
class _ConnState:
    def __init__(self):
        self.next_id = 1
        self.sym = {}
        self.hash = {}

    def new_id(self):
        ctx_id = self.next_id
        self.next_id = self.next_id + 1 if self.next_id < 0x7FFF else 1
        return ctx_id


_states = weakref.WeakKeyDictionary()
_states_lock = threading.Lock()


def _state(conn):
    with _states_lock:
        found = _states.get(conn)
        if found is None:
            found = _states[conn] = _ConnState()
        return found


_user = keys.user_of
_get_obj = keys.get_object
_name = keys.field_text


# -- key material -----------------------------------------------------------------------
def _der_total(data):
    """Length of the DER element at the start of data."""
    if len(data) < 2:
        raise CryptoError(ERR_INVALID_KEY, "short DER")
    first = data[1]
    if first < 0x80:
        return 2 + first
    n = first & 0x7F
    return 2 + n + int.from_bytes(data[2:2 + n], "big")


def private_key(obj):
    """The cryptography private key of a stored asymmetric key, parsed once
    and kept with the object (the stored bytes never change in place)."""
    cached = getattr(obj, "_parsed_key", None)
    if cached is not None and cached[0] is obj.data:
        return cached[1]
    key = _parse_private_key(obj)
    obj._parsed_key = (obj.data, key)
    return key


def _parse_private_key(obj):
    data = obj.data
    if obj.alg in keys.RSA_BITS:
        data = data[_der_total(data):]  # the HSM keeps the public part first
    try:
        return serialization.load_der_private_key(data, None)
    except ValueError as exc:
        raise CryptoError(ERR_INVALID_KEY, f"object {obj.name} is not a usable private key") from exc


def _rsa_key(obj):
    key = private_key(obj)
    if not isinstance(key, rsa.RSAPrivateKey):
        raise CryptoError(ERR_INVALID_KEY, "not an RSA key")
    return key


def _i2b(value, size):
    return value.to_bytes(size, "big")


def _pkcs1_signature_block(key, block):
    """The signature of a PKCS#1 v1.5 type-1 block over a DigestInfo, made by
    OpenSSL (the same bytes as the raw operation, as the padding is
    deterministic, and many times faster); None for any other block."""
    if block[:2] != b"\x00\x01":
        return None
    sep = block.find(b"\x00", 2)
    if sep < 10 or block[2:sep].strip(b"\xff"):
        return None
    t = block[sep + 1:]
    for hash_id, prefix in DIGEST_INFO.items():
        if t.startswith(prefix) and hash_id in HASHES:
            algo = HASHES[hash_id][1]()
            if len(t) - len(prefix) == algo.digest_size:
                return key.sign(t[len(prefix):], padding.PKCS1v15(), utils.Prehashed(algo))
    return None


def _rsa_private_raw(key, block):
    signed = _pkcs1_signature_block(key, block)
    if signed is not None:
        return signed
    nums = key.private_numbers()
    n = nums.public_numbers.n
    m = int.from_bytes(block, "big")
    if m >= n:
        raise CryptoError(ERR_INVALID_PAYLOAD, "block not below the modulus")
    # Chinese remainder form: the same result as m^d mod n, several times faster.
    m1 = pow(m, nums.dmp1, nums.p)
    m2 = pow(m, nums.dmq1, nums.q)
    h = (nums.iqmp * (m1 - m2)) % nums.p
    return _i2b(m2 + h * nums.q, (n.bit_length() + 7) // 8)


# -- symmetric operations -------------------------------------------------------------------
ARC4_ALG = 10

def _sym_algorithm(obj):
    if obj.alg in AES_ALGS:
        return algorithms.AES(obj.data), 16
    if obj.alg in TDES_ALGS:
        return algorithms.TripleDES(obj.data[:24]), 8
    if obj.alg == ARC4_ALG:
        return algorithms.ARC4(obj.data), 1
    raise CryptoError(ERR_INVALID_KEY, f"algorithm {obj.alg} has no cipher here")


class SymOp:
    """One encryption or decryption in progress."""

    def __init__(self, obj, mode, decrypt, iv):
        self.obj = obj
        self.mode = mode
        self.decrypt = decrypt
        self.iv = iv
        self.buffer = bytearray()
        self.stream = None
        algo, self.block = _sym_algorithm(obj)
        if obj.alg == ARC4_ALG:     # a stream cipher: no mode, no padding
            cipher = Cipher(algo, None)
            self.stream = cipher.decryptor() if decrypt else cipher.encryptor()
            return
        if mode in (4, 64):
            if obj.alg not in AES_ALGS:
                raise CryptoError(ERR_INVALID_KEY, "key wrap needs an AES key")
            return
        if mode == 32:
            if decrypt:
                return  # the tag ends the data: decrypted at the last chunk
            self.stream = Cipher(algo, modes.GCM(iv)).encryptor()
            return
        mode_obj = {1: lambda: modes.ECB(), 2: lambda: modes.CBC(iv[:self.block]),
                    8: lambda: modes.CFB8(iv[:self.block]), 16: lambda: modes.OFB(iv[:self.block])}.get(mode)
        if mode_obj is None:
            raise CryptoError(ERR_INVALID_PAYLOAD, f"cipher mode {mode}")
        cipher = Cipher(algo, mode_obj())
        self.stream = cipher.decryptor() if decrypt else cipher.encryptor()

    def feed(self, data, last):
        if self.stream is None:
            self.buffer += data
            return self._finish_buffered() if last else b""
        out = self.stream.update(bytes(data))
        if last:
            try:
                out += self.stream.finalize()
            except ValueError as exc:
                raise CryptoError(ERR_INVALID_PAYLOAD, str(exc)) from exc
            if self.mode == 32:
                out += self.stream.tag
        return out

    def _finish_buffered(self):
        data = bytes(self.buffer)
        key = self.obj.data
        try:
            if self.mode == 4:
                return aes_key_unwrap(key, data) if self.decrypt else aes_key_wrap(key, data)
            if self.mode == 64:
                return (aes_key_unwrap_with_padding(key, data) if self.decrypt
                        else aes_key_wrap_with_padding(key, data))
            if len(data) < 16:
                raise CryptoError(ERR_INVALID_PAYLOAD, "GCM data without its tag")
            algo, _ = _sym_algorithm(self.obj)
            dec = Cipher(algo, modes.GCM(self.iv, data[-16:])).decryptor()
            return dec.update(data[:-16]) + dec.finalize()
        except (InvalidUnwrap, InvalidTag, ValueError) as exc:
            raise CryptoError(ERR_INVALID_PAYLOAD, f"{type(exc).__name__}") from exc


def _parse_sym_head(payload, length_word):
    k = 50 if length_word & LONG_FORM else 33
    if len(payload) < k + 3:
        raise CryptoError(ERR_INVALID_PAYLOAD, "short symmetric request")
    name = keys.id_field_text(payload[:k])
    mode_byte = payload[k]
    iv_len = struct.unpack_from("<H", payload, k + 1)[0]
    iv = payload[k + 3:k + 3 + iv_len]
    if len(iv) != iv_len:
        raise CryptoError(ERR_INVALID_PAYLOAD, "short IV")
    decrypt = bool(mode_byte & 0x80)
    base = mode_byte & 0x7F
    hsm_iv = False
    if base != 1 and base & 1:
        hsm_iv = True
        base &= 0x7E
    return name, base, decrypt, hsm_iv, bytes(iv), payload[k + 3 + iv_len:]


def _start_sym(conn, payload, length_word):
    name, mode, decrypt, hsm_iv, iv, rest = _parse_sym_head(payload, length_word)
    obj = _get_obj(conn, name)
    if hsm_iv:
        if decrypt:
            raise CryptoError(ERR_INVALID_PAYLOAD, "HSM IV asked for a decryption")
        iv = os.urandom(12 if mode == 32 else _sym_algorithm(obj)[1])
    op = SymOp(obj, mode, decrypt, iv)
    return op, (iv if hsm_iv else b""), rest


def _read_long(conn, request):
    """Payload of a request whose length word may carry bit 31."""
    length = request.length_field & 0x7FFFFFFF
    payload = conn.read_exact(length, f"payload of request {request.code}") if length else b""
    _record(conn, request, payload)
    return payload


def sym_open(conn, request):
    payload = _read_long(conn, request)
    op, new_iv, _ = _start_sym(conn, payload, request.length_field)
    state = _state(conn)
    ctx_id = state.new_id()
    state.sym[ctx_id] = op
    return struct.pack("<h", ctx_id) + new_iv


def sym_fast(conn, request):
    payload = _read_long(conn, request)
    op, new_iv, rest = _start_sym(conn, payload, request.length_field)
    if len(rest) < 2:
        raise CryptoError(ERR_INVALID_PAYLOAD, "no data length")
    n = struct.unpack_from("<H", rest)[0]
    if len(rest) != 2 + n:
        raise CryptoError(ERR_INVALID_PAYLOAD, "data length does not match")
    if n > MAX_ONE_SHOT_DATA:
        raise CryptoError(ERR_INVALID_PAYLOAD, f"one-shot data of {n} bytes (at most {MAX_ONE_SHOT_DATA})")
    return op.feed(rest[2:], True) + new_iv


def sym_cont(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) < 4:
        raise CryptoError(ERR_INVALID_PAYLOAD, "short chunk request")
    ctx_id, n = struct.unpack_from("<hH", payload)
    last = bool(n & LAST_CHUNK)
    n &= 0x7FFF
    if len(payload) != 4 + n:
        raise CryptoError(ERR_INVALID_PAYLOAD, "chunk length does not match")
    state = _state(conn)
    op = state.sym.get(ctx_id)
    if op is None:
        raise CryptoError(ERR_INVALID_CTX, f"no context {ctx_id}")
    try:
        out = op.feed(payload[4:], last)
    finally:
        if last:
            state.sym.pop(ctx_id, None)
    return out


# -- hashing -------------------------------------------------------------------------------
class _Md5Sha1:
    digest_size = 36

    def __init__(self):
        self.md5 = hashlib.md5()
        self.sha1 = hashlib.sha1()

    def update(self, data):
        self.md5.update(data)
        self.sha1.update(data)

    def digest(self):
        return self.md5.digest() + self.sha1.digest()


class _Cmac:
    def __init__(self, obj):
        algo, _ = _sym_algorithm(obj)
        self.mac = cmac.CMAC(algo)

    def update(self, data):
        self.mac.update(bytes(data))

    def digest(self):
        return self.mac.finalize()


def hash_start(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) not in (1, 34):
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash start")
    alg = payload[0]
    if alg in HASHES:
        ctx = hashlib.new(HASHES[alg][0])
    elif alg == MD5_SHA1:
        ctx = _Md5Sha1()
    elif alg in HMAC_HASH or alg in CMAC_IDS:
        if len(payload) != 34:
            raise CryptoError(ERR_INVALID_PAYLOAD, "MAC without a key")
        obj = _get_obj(conn, _name(payload[1:34]))
        if alg in HMAC_HASH:
            if obj.alg != alg:
                raise CryptoError(ERR_INVALID_KEY, "HMAC key of another algorithm")
            ctx = hmac.new(obj.data, digestmod=HASHES[HMAC_HASH[alg]][0])
        else:
            ctx = _Cmac(obj)
    else:
        raise CryptoError(ERR_INVALID_HASH, f"hash id {alg}")
    state = _state(conn)
    ctx_id = state.new_id()
    state.hash[ctx_id] = ctx
    return struct.pack("<h", ctx_id)


def hash_cont(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) < 4:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash chunk")
    ctx_id, n = struct.unpack_from("<hH", payload)
    if len(payload) != 4 + n or not 1 <= n <= MAX_CHUNK:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash chunk length")
    ctx = _state(conn).hash.get(ctx_id)
    if ctx is None:
        raise CryptoError(ERR_INVALID_CTX, f"no hash context {ctx_id}")
    ctx.update(payload[4:])
    return b""


def hash_end(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) != 2:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash end")
    ctx_id = struct.unpack_from("<h", payload)[0]
    ctx = _state(conn).hash.pop(ctx_id, None)
    if ctx is None:
        raise CryptoError(ERR_INVALID_CTX, f"no hash context {ctx_id}")
    return ctx.digest()


# -- raw RSA ---------------------------------------------------------------------------------
def asym_enc(conn, request):
    payload = _read_long(conn, request)
    k = 50 if request.length_field & LONG_FORM else 33
    if len(payload) <= k:
        raise CryptoError(ERR_INVALID_PAYLOAD, "no blocks")
    key = _rsa_key(_get_obj(conn, _name(payload[:k])))
    size = key.key_size // 8
    blocks = payload[k:]
    if len(blocks) % size:
        raise CryptoError(ERR_INVALID_PAYLOAD, "blocks not a multiple of the key size")
    return b"".join(_rsa_private_raw(key, blocks[i:i + size]) for i in range(0, len(blocks), size))


def rsa_public(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    try:
        n = struct.unpack_from("<H", payload)[0]
        block = payload[2:2 + n]
        k = struct.unpack_from("<H", payload, 2 + n)[0]
        der = payload[4 + n:4 + n + k]
    except struct.error as exc:
        raise CryptoError(ERR_INVALID_PAYLOAD, "short public-key request") from exc
    if len(block) != n or len(der) != k or len(payload) != 4 + n + k:
        raise CryptoError(ERR_INVALID_PAYLOAD, "public-key request lengths")
    try:
        pub = serialization.load_der_public_key(der)  # RSAPublicKey or SubjectPublicKeyInfo
    except ValueError as exc:
        raise CryptoError(ERR_INVALID_KEY, "public key") from exc
    if not isinstance(pub, rsa.RSAPublicKey):
        raise CryptoError(ERR_INVALID_KEY, "not an RSA public key")
    nums = pub.public_numbers()
    m = int.from_bytes(block, "big")
    if m >= nums.n:
        raise CryptoError(ERR_INVALID_PAYLOAD, "block not below the modulus")
    return _i2b(pow(m, nums.e, nums.n), n)


# -- signatures --------------------------------------------------------------------------------
def _prehashed(hash_id, digest):
    entry = HASHES.get(hash_id)
    if entry is None:
        raise CryptoError(ERR_INVALID_HASH, f"hash id {hash_id}")
    algo = entry[1]()
    if len(digest) != algo.digest_size:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash length does not match its id")
    return algo, utils.Prehashed(algo)


def _pkcs1_sign(key, hash_id, digest):
    size = key.key_size // 8
    t = DIGEST_INFO.get(hash_id, b"") + digest  # id 3 (MD5 and SHA-1) has no DigestInfo
    if len(t) + 11 > size:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash too long for the key")
    block = b"\x00\x01" + b"\xff" * (size - len(t) - 3) + b"\x00" + t
    return _rsa_private_raw(key, block)


def _x931_sign(key, hash_id, digest):
    trailer = X931_TRAILER.get(hash_id)
    if trailer is None:
        raise CryptoError(ERR_INVALID_HASH, "no X9.31 trailer for this hash")
    size = key.key_size // 8
    pad = size - len(digest) - 2
    if pad < 1:
        raise CryptoError(ERR_INVALID_PAYLOAD, "hash too long for the key")
    head = b"\x6a" if pad == 1 else b"\x6b" + b"\xbb" * (pad - 2) + b"\xba"
    block = head + digest + bytes([trailer, 0xCC])
    nums = key.private_numbers()
    n = nums.public_numbers.n
    s = pow(int.from_bytes(block, "big"), nums.d, n)
    return _i2b(min(s, n - s), size)


def _rsa_sign(key, wire_pad, pss_digest_salt, hash_id, digest):
    if wire_pad == WIRE_PAD_PKCS1:
        return _pkcs1_sign(key, hash_id, digest)
    if wire_pad == WIRE_PAD_PSS:
        algo, pre = _prehashed(hash_id, digest)
        salt = padding.PSS.DIGEST_LENGTH if pss_digest_salt else padding.PSS.MAX_LENGTH
        return key.sign(digest, padding.PSS(mgf=padding.MGF1(algo), salt_length=salt), pre)
    if wire_pad == WIRE_PAD_X931:
        return _x931_sign(key, hash_id, digest)
    if wire_pad == WIRE_PAD_NONE:
        size = key.key_size // 8
        return _rsa_private_raw(key, digest.rjust(size, b"\x00"))
    raise CryptoError(ERR_INVALID_PAYLOAD, f"padding code {wire_pad}")


def _ec_sign(key, hash_id, digest):
    _, pre = _prehashed(hash_id, digest)
    return key.sign(digest, ec.ECDSA(pre))


def pki_sign(conn, request):
    """Requests 68 (RSA) and 80 (DSA): key id, padding code, hash id, hash."""
    payload = _read_long(conn, request)
    if len(payload) != 116:
        raise CryptoError(ERR_INVALID_PAYLOAD, "signing record")
    obj = _get_obj(conn, _name(payload[:50]))
    wire_pad, hash_id = payload[50], payload[51]
    digest_len = HASHES[hash_id][1]().digest_size if hash_id in HASHES else 36 if hash_id == MD5_SHA1 else 0
    if not digest_len:
        raise CryptoError(ERR_INVALID_HASH, f"hash id {hash_id}")
    digest = bytes(payload[52:52 + digest_len])
    key = private_key(obj)
    if request.code == 80:
        if not isinstance(key, dsa.DSAPrivateKey):
            raise CryptoError(ERR_INVALID_KEY, "not a DSA key")
        _, pre = _prehashed(hash_id, digest)
        return key.sign(digest, pre)
    if not isinstance(key, rsa.RSAPrivateKey):
        raise CryptoError(ERR_INVALID_KEY, "not an RSA key")
    return _rsa_sign(key, wire_pad, bool(request.length_field & LONG_FORM), hash_id, digest)


def ecc_sign(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) < 34:
        raise CryptoError(ERR_INVALID_PAYLOAD, "ECDSA record")
    key = private_key(_get_obj(conn, _name(payload[:33])))
    if not isinstance(key, ec.EllipticCurvePrivateKey):
        raise CryptoError(ERR_INVALID_KEY, "not an EC key")
    return _ec_sign(key, payload[33], bytes(payload[34:]))


def ecc_verify(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    try:
        s = struct.unpack_from("<H", payload)[0]
        sig = payload[2:2 + s]
        k = struct.unpack_from("<H", payload, 2 + s)[0]
        der = payload[4 + s:4 + s + k]
        hash_id = payload[4 + s + k]
        digest = bytes(payload[5 + s + k:])
    except (struct.error, IndexError) as exc:
        raise CryptoError(ERR_INVALID_PAYLOAD, "verification record") from exc
    try:
        pub = serialization.load_der_public_key(der)
    except ValueError as exc:
        raise CryptoError(ERR_INVALID_KEY, "public key") from exc
    _, pre = _prehashed(hash_id, digest)
    try:
        pub.verify(bytes(sig), digest, ec.ECDSA(pre))
    except InvalidSignature as exc:
        raise CryptoError(ERR_INVALID_SIGNATURE, "ECDSA signature") from exc
    return b""


def eddsa_sign(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) < 51 or payload[50] != 0:
        raise CryptoError(ERR_INVALID_PAYLOAD, "EdDSA record")
    key = private_key(_get_obj(conn, _name(payload[:50])))
    if not isinstance(key, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey)):
        raise CryptoError(ERR_INVALID_KEY, "not an EdDSA key")
    return key.sign(bytes(payload[51:]))


def pqc_sign(conn, request):
    payload = request.payload
    if len(payload) < 308:
        _record(conn, request, payload)
        raise CryptoError(ERR_INVALID_PAYLOAD, "post-quantum record")
    det, ph, ctx_len = payload[0], payload[1], payload[2]
    name = _name(payload[258:308])
    message = bytes(payload[308:])
    _record(conn, request, payload, det=det, ph=ph, ctx_len=ctx_len,
            ctx_hex=bytes(payload[3:3 + ctx_len]).hex(), key=name, message_hex=message.hex())
    obj = _get_obj(conn, name)
    sizes = MLDSA_SIG if request.code == 91 else SLHDSA_SIG
    if obj.alg not in sizes:
        raise CryptoError(ERR_INVALID_KEY, f"algorithm {obj.alg} for request {request.code}")
    # No post-quantum signer here: bytes of the parameter set's size.
    return os.urandom(sizes[obj.alg])


def power_sign(conn, request):
    payload = request.payload
    _record(conn, request, payload)
    if len(payload) < 38:
        raise CryptoError(ERR_INVALID_PAYLOAD, "power-sign record")
    name = _name(payload[:33])
    hash_id = payload[33]
    n = struct.unpack_from("<I", payload, 34)[0]
    data = bytes(payload[38:])
    if n != len(data):
        raise CryptoError(ERR_INVALID_PAYLOAD, "data length does not match")
    if hash_id not in HASHES:
        raise CryptoError(ERR_INVALID_HASH, f"hash id {hash_id}")
    digest = hashlib.new(HASHES[hash_id][0], data).digest()
    key = private_key(_get_obj(conn, name))
    if isinstance(key, rsa.RSAPrivateKey):
        return _pkcs1_sign(key, hash_id, digest)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return _ec_sign(key, hash_id, digest)
    raise CryptoError(ERR_INVALID_KEY, "no signature for this key")


# -- registration --------------------------------------------------------------------------------
def _serve(fn):
    return keys.serve_refusals(fn, log)


# Requests whose length word may carry bit 31 read their own payload.
for _code, _fn in ((5, sym_open), (26, sym_fast), (7, asym_enc), (68, pki_sign), (80, pki_sign)):
    handler(_code, header_only=True)(_serve(_fn))
for _code, _fn in ((6, sym_cont), (10, hash_start), (11, hash_cont), (12, hash_end), (8, rsa_public),
                   (31, ecc_sign), (32, ecc_verify), (71, eddsa_sign), (91, pqc_sign), (95, pqc_sign),
                   (28, power_sign)):
    handler(_code)(_serve(_fn))


# -- control ---------------------------------------------------------------------------------------
def _public_forms(obj):
    out = {"alg": obj.alg, "spki_hex": obj.public_der.hex()}
    if obj.alg in keys.RSA_BITS:
        out["pkcs1_hex"] = obj.data[:_der_total(obj.data)].hex()
    elif not obj.public_der:
        out["key_hex"] = obj.data.hex()  # secret keys: for the tests' reference computations
    return out


def _pubkey(_server, command):
    try:
        obj = keys.STORE.get(command["owner"], command["name"])
    except keys.HsmError as exc:
        raise ValueError(str(exc)) from exc
    return _public_forms(obj)


def _put(_server, command):
    keys.put_from_command(command, bytes.fromhex(command.get("data_hex", "")))
    return {"spki_hex": ""}


def _gen_dsa(_server, command):
    alg = int(command["alg"])
    if alg not in DSA_ALGS:
        raise ValueError("gen_dsa: alg must be 150 or 151")
    key = dsa.generate_private_key(DSA_ALGS[alg])
    data = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    keys.put_from_command(command, data, public)
    return {"spki_hex": public.hex()}


# Command "crypto": op "log" (requests served here, optionally of one "code"),
# "clear", "pubkey" (owner, name: the public key in DER, or a secret key's bytes), "put" (owner, name,
# alg, attrs, data_hex: an object the client cannot generate, such as a
# post-quantum key) or "gen_dsa" (owner, name, alg 150 or 151).
_control = _served.register_command("crypto", {"pubkey": _pubkey, "put": _put, "gen_dsa": _gen_dsa})
