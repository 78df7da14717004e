# SPDX-License-Identifier: Apache-2.0
"""Blockchain module of the simulated HSM: requests 120501 to 120513, 120521
and 120522 (README.md, "Blockchain module", lists what each one does).

Layouts after the header (little-endian; every name field is 50 bytes and
must hold its terminator):
  120505 create      type u8, attr u32, id[50], data[1152]
  120507 BIP32 CKD   ver u8, index u32, attr u32, par[50], dst[50]
  120513, 120522     ckd_type u8, then as 120507 (Ed25519, P-256)
  120503 import      format u8, attr u32, id[50], then the key bytes
  120504 export      format u8, ver u8, compressed u8, pk[50]
  120521 Ed2X        pk[50], to[50], attr u32
  120502 address     type u8, ver u8, hrp[65], pk[50]
  120508 sign        type u8, hash_mode u8, hash[64], pk[50]
  120509 verify      stype u8, hash_mode u8, hash[64], pbk_type u8, pbk_len u8,
                     pbk[128], sig_len u8, sig[128]
  120510 hash        mode u8, then the data
  120511 EdDSA sign  stype u8, cstr[256], pk[50], then the message
  120512 EdDSA verify stype u8, cstr[256], pbkt u8, pbk[128], sig[128], then the message
  120501 public key  type u8, pk[50]
  120506 key info    pk[50]
Bytes past a length the request gives (hash, key, signature, seed) must be
zero, as the device checks.

Keys are real: secp256k1 and P-256 with python3-cryptography (and the small
curve arithmetic below for public derivation, recovery and taproot), Ed25519
with python3-cryptography; BIP32 for secp256k1, SLIP-0010 for Ed25519 and
P-256; BIP39 seed words to seeds with PBKDF2-HMAC-SHA512.
"""
import hashlib
import hmac
import logging
import os
import struct
import threading
import unicodedata

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.asymmetric.utils import (
    Prehashed, decode_dss_signature, encode_dss_signature)

from . import ServedLog, handler, record
from . import keys

log = logging.getLogger("hsm_sim.bchain")
HsmError = keys.HsmError
ERR_PAYLOAD = keys.ERR_INVALID_PAYLOAD
ERR_OPERATION = keys.ERR_INVALID_OPERATION
ERR_KEY = keys.ERR_INVALID_KEY
ERR_SIGNATURE = 5107
ATTR_BLOCKCHAIN = 0x4000
COMPACT_HEADER = 27  # header byte of a compact signature: 27 + recovery id (+ 4 for a compressed key)

ID = 50
HARDENED = 0x80000000
ALG_SECP256K1 = 29
ALG_ED25519 = 201
ALG_X25519 = 203
# Blockchain key type -> algorithm id of its object.
TYPE_ALG = {1: 1771, 2: 1772, 3: 1773, 4: 1774, 5: 1775, 6: 1776}
XPRV_VERSIONS = {1, 2, 3, 0x80, 0xEF}
# Version code -> (private, public) BIP32 version bytes of secp256k1 keys.
BIP32_VERSIONS = {1: ("0488ade4", "0488b21e"), 0x80: ("0488ade4", "0488b21e"),
                  2: ("04358394", "043587cf"), 0xEF: ("04358394", "043587cf"),
                  3: ("049d7878", "049d7cb2")}
# SLIP-0010 keys have no published serialisation: the device gives them
# version bytes of their own, so that no wallet takes an Ed25519 or P-256
# extended key for a secp256k1 one. Codes 2 and 0xEF are the test network's.
_ED25519_MAIN, _ED25519_TEST = ("04b2430c", "04b24746"), ("04b2400c", "04b24446")
_P256_MAIN, _P256_TEST = ("04b2420c", "04b24646"), ("04b2410c", "04b24546")
CURVE_VERSIONS = {"ed25519": {1: _ED25519_MAIN, 0x80: _ED25519_MAIN, 3: _ED25519_MAIN,
                              2: _ED25519_TEST, 0xEF: _ED25519_TEST},
                  "p256": {1: _P256_MAIN, 0x80: _P256_MAIN, 3: _P256_MAIN, 2: _P256_TEST, 0xEF: _P256_TEST}}
HASH_LEN = {1: 20, 2: 20, 3: 32, 4: 32, 5: 32, 6: 28, 7: 32}
MAX_HASH_DATA = 2 * 1024 * 1024
MAX_EDDSA_DATA = 4 * 1024 * 1024

_served = ServedLog(__name__)
_lock = threading.Lock()
_key_info_len = []  # queued lengths for the next key-information replies


# -- curves --------------------------------------------------------------------
class Curve:
    def __init__(self, name, p, a, b, n, gx, gy, py):
        self.name, self.p, self.a, self.b, self.n, self.g, self.py = name, p, a, b, n, (gx, gy), py

    def add(self, p1, p2):
        if p1 is None:
            return p2
        if p2 is None:
            return p1
        (x1, y1), (x2, y2) = p1, p2
        if x1 == x2 and (y1 + y2) % self.p == 0:
            return None
        if p1 == p2:
            lam = (3 * x1 * x1 + self.a) * pow(2 * y1, -1, self.p) % self.p
        else:
            lam = (y2 - y1) * pow(x2 - x1, -1, self.p) % self.p
        x3 = (lam * lam - x1 - x2) % self.p
        return x3, (lam * (x1 - x3) - y1) % self.p

    def mul(self, k, point=None):
        point = self.g if point is None else point
        out = None
        while k:
            if k & 1:
                out = self.add(out, point)
            point = self.add(point, point)
            k >>= 1
        return out

    def lift_x(self, x, odd):
        y2 = (pow(x, 3, self.p) + self.a * x + self.b) % self.p
        y = pow(y2, (self.p + 1) // 4, self.p)  # both primes are 3 mod 4
        if y * y % self.p != y2:
            return None
        return x, (y if (y & 1) == odd else self.p - y)

    def encode(self, point, compressed=True):
        x, y = point
        if compressed:
            return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
        return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")

    def decode(self, raw):
        if len(raw) == 33 and raw[0] in (2, 3):
            point = self.lift_x(int.from_bytes(raw[1:], "big"), raw[0] & 1)
        elif len(raw) == 65 and raw[0] == 4:
            point = (int.from_bytes(raw[1:33], "big"), int.from_bytes(raw[33:], "big"))
            x, y = point
            if (y * y - pow(x, 3, self.p) - self.a * x - self.b) % self.p:
                point = None
        else:
            point = None
        if point is None:
            raise HsmError(ERR_KEY, "not a point of the curve")
        return point


SECP256K1 = Curve("secp256k1", 2**256 - 2**32 - 977, 0, 7,
                  0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141,
                  0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
                  0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8, ec.SECP256K1)
P256 = Curve("p256", 2**256 - 2**224 + 2**192 + 2**96 - 1, -3,
             0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B,
             0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
             0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
             0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5, ec.SECP256R1)


# -- encodings -------------------------------------------------------------------
_B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58check(data):
    data += hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = _B58[r] + out
    return ("1" * (len(data) - len(data.lstrip(b"\0"))) + out).encode()


def b58check_decode(text):
    n = 0
    for ch in text:
        if ch not in _B58:
            raise HsmError(ERR_PAYLOAD, "not Base58")
        n = n * 58 + _B58.index(ch)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    raw = b"\0" * (len(text) - len(text.lstrip("1"))) + raw
    if len(raw) < 5 or hashlib.sha256(hashlib.sha256(raw[:-4]).digest()).digest()[:4] != raw[-4:]:
        raise HsmError(ERR_PAYLOAD, "bad Base58Check checksum")
    return raw[:-4]


_BECH32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def segwit_address(hrp, witver, program):
    acc, bits, data = 0, 0, [witver]
    for b in program:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    const = 1 if witver == 0 else 0x2BC830A3
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    pm = _polymod(expanded + data + [0] * 6) ^ const
    checksum = [(pm >> 5 * (5 - i)) & 31 for i in range(6)]
    return (hrp + "1" + "".join(_BECH32[d] for d in data + checksum)).encode()


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def tagged_hash(tag, data):
    t = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(t + t + data).digest()


def bchain_hash(mode, data):
    if mode == 1:
        return hash160(data)
    if mode == 2:
        return hashlib.new("ripemd160", data).digest()
    if mode == 3:
        return hashlib.sha256(data).digest()
    if mode == 4:
        return hashlib.sha256(hashlib.sha256(data).digest()).digest()
    if mode == 5:
        return hashlib.sha3_256(data).digest()
    if mode == 6:
        return hashlib.blake2b(data, digest_size=28).digest()
    if mode == 7:
        return hashlib.blake2b(data, digest_size=32).digest()
    raise HsmError(ERR_PAYLOAD, f"hash mode {mode}")


# -- keys --------------------------------------------------------------------------
def versions_of(curve):
    """Version code -> (private, public) version bytes of a curve's extended keys."""
    return BIP32_VERSIONS if curve is SECP256K1 else CURVE_VERSIONS["ed25519" if curve == "ed25519" else "p256"]


class BKey:
    """What the module knows of a key: its curve, private bytes and BIP32 state.
    compressed says which public key its addresses stand on (a key imported
    from an uncompressed WIF keeps its uncompressed one)."""

    def __init__(self, curve, priv, btype=None, chain=None, ver=None, depth=0, parent_fp=b"\0" * 4,
                 child=0, alg=None, compressed=True):
        self.curve, self.priv, self.btype, self.chain = curve, priv, btype, chain
        self.ver, self.depth, self.parent_fp, self.child, self.alg = ver, depth, parent_fp, child, alg
        self.compressed = compressed

    # public key bytes
    def point(self):
        return self.curve.mul(int.from_bytes(self.priv, "big"))

    def ed_public(self):
        return ed25519.Ed25519PrivateKey.from_private_bytes(self.priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def public(self, compressed=True):
        if self.curve == "ed25519":
            return b"\0" + self.ed_public()  # SLIP-0010's serialisation of an Ed25519 public key
        return self.curve.encode(self.point(), compressed)

    def fingerprint(self):
        return hash160(self.public())[:4]

    def info(self):
        if self.btype is None:
            return struct.pack("<BI", 0, self.alg) + bytes(13)
        table = versions_of(self.curve)
        ver = bytes.fromhex(table[self.ver][0]) if self.ver in table else bytes(4)
        return struct.pack("<BI", 1, self.btype) + ver + bytes([self.depth]) + self.parent_fp + \
            self.child.to_bytes(4, "big")

    def serialise(self, public, ver):
        versions = versions_of(self.curve).get(ver if ver else self.ver)
        if self.chain is None or versions is None:
            raise HsmError(ERR_OPERATION, "not an extended key")
        key = self.public() if public else b"\0" + self.priv
        return b58check(bytes.fromhex(versions[1 if public else 0]) + bytes([self.depth]) + self.parent_fp +
                        self.child.to_bytes(4, "big") + self.chain + key)


def _ec_private(bkey):
    return ec.derive_private_key(int.from_bytes(bkey.priv, "big"), bkey.curve.py())


_MASTER_SALT = {SECP256K1: b"Bitcoin seed", "ed25519": b"ed25519 seed", P256: b"Nist256p1 seed"}


def master_key(curve, seed, btype, ver):
    salt = _MASTER_SALT[curve]
    i = hmac.new(salt, seed, hashlib.sha512).digest()
    if curve != "ed25519":
        while not 0 < int.from_bytes(i[:32], "big") < curve.n:
            if curve is SECP256K1:
                raise HsmError(ERR_KEY, "seed gives no valid key")
            i = hmac.new(salt, i, hashlib.sha512).digest()  # SLIP-0010's retry
    return BKey(curve, i[:32], btype, i[32:], ver)


def derive(parent, index, ver, btype):
    curve = parent.curve
    if parent.chain is None:
        raise HsmError(ERR_OPERATION, "parent is not an extended key")
    hardened = index & HARDENED
    if curve == "ed25519" and not hardened:
        raise HsmError(ERR_OPERATION, "Ed25519 keys derive hardened children only")
    data = (b"\0" + parent.priv if hardened else parent.public()) + index.to_bytes(4, "big")
    while True:
        i = hmac.new(parent.chain, data, hashlib.sha512).digest()
        if curve == "ed25519":
            child = i[:32]
            break
        il = int.from_bytes(i[:32], "big")
        k = (il + int.from_bytes(parent.priv, "big")) % curve.n
        if il < curve.n and k != 0:
            child = k.to_bytes(32, "big")
            break
        if curve is SECP256K1:
            raise HsmError(ERR_KEY, "index gives no valid key")  # BIP32: go on to the next index
        data = b"\x01" + i[32:] + index.to_bytes(4, "big")
    return BKey(curve, child, btype, i[32:], ver, min(parent.depth + 1, 255), parent.fingerprint(), index)


# -- wire helpers --------------------------------------------------------------------
def name_field(raw):
    if 0 not in raw:
        raise HsmError(ERR_PAYLOAD, "name field without a terminator")
    return keys.field_text(raw)


def zero_after(raw, n, what):
    if any(raw[n:]):
        raise HsmError(ERR_PAYLOAD, f"{what}: bytes past its length")
    return raw[:n]


def bkey_of(obj):
    bkey = getattr(obj, "bchain", None)
    if bkey is not None:
        return bkey
    if obj.alg == ALG_ED25519:
        raw = serialization.load_der_private_key(obj.data, None).private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        return BKey("ed25519", raw, alg=obj.alg)
    if obj.alg in (ALG_SECP256K1, 30):
        key = serialization.load_der_private_key(obj.data, None)
        curve = SECP256K1 if obj.alg == ALG_SECP256K1 else P256
        return BKey(curve, key.private_numbers().private_value.to_bytes(32, "big"), alg=obj.alg)
    raise HsmError(ERR_KEY, f"algorithm {obj.alg} is no blockchain key")


def get_bkey(conn, name):
    return bkey_of(keys.get_object(conn, name))


def store(conn, name, attrs, bkey):
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    if bkey.btype is not None:
        alg, data = TYPE_ALG[bkey.btype], bkey.priv + (bkey.chain or b"")
    else:
        alg = bkey.alg
        data = _ec_private(bkey).private_bytes(serialization.Encoding.DER,
                                               serialization.PrivateFormat.TraditionalOpenSSL,
                                               serialization.NoEncryption())
    obj = keys.StoredObject(owner=owner, name=short, alg=alg, attrs=attrs, data=data,
                            session=conn if attrs & keys.ATTR_TEMPORARY else None)
    obj.bchain = bkey
    obj.local = True
    keys.STORE.add(obj)
    return obj


def key_info_reply(info):
    with _lock:
        length = _key_info_len.pop(0) if _key_info_len else None
    if length is None:
        return info
    return (info + bytes(max(0, length - len(info))))[:length]


def check_version(ver):
    if ver not in XPRV_VERSIONS:
        raise HsmError(ERR_PAYLOAD, f"version code {ver}")


# -- creation and derivation ---------------------------------------------------------
def _seed_len(parts):
    l1, l2, l3 = parts
    if (l2 and l1 != 255) or (l3 and l2 != 255):
        raise HsmError(ERR_PAYLOAD, "seed length parts not split in order")
    return l1 + l2 + l3


def create(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 1207:
        raise HsmError(ERR_PAYLOAD, f"create payload of {len(payload)} bytes")
    btype, attrs = struct.unpack_from("<BI", payload)
    name = name_field(payload[5:55])
    data = payload[55:]
    record(conn, request, payload, type=btype, attrs=attrs, id=name)
    if btype == 1:
        zero_after(data, 0, "mini key data")
        while True:  # a real 30-character mini private key
            text = "S" + "".join(_B58[b % 58] for b in os.urandom(29))
            if hashlib.sha256((text + "?").encode()).digest()[0] == 0:
                break
        bkey = BKey(SECP256K1, hashlib.sha256(text.encode()).digest(), 1)
    elif btype == 2:
        n = _seed_len(data[:3])
        check_version(data[3])
        seed = zero_after(data[4:769], n, "seed")
        zero_after(data[769:], 0, "seed record")
        if not 16 <= n <= 64:
            raise HsmError(ERR_PAYLOAD, f"BIP32 seed of {n} bytes")
        bkey = master_key(SECP256K1, seed, 2, data[3])
    elif btype == 3:
        n = _seed_len(data[:3])
        check_version(data[3])
        pwd_len = data[4]
        words = zero_after(data[5:770], n, "seed words")
        pwd = zero_after(data[770:1025], pwd_len, "passphrase")
        zero_after(data[1025:], 0, "seed-word record")
        try:
            words_text = unicodedata.normalize("NFKD", words.decode("utf-8"))
            salt = unicodedata.normalize("NFKD", "mnemonic" + pwd.decode("utf-8"))
        except UnicodeDecodeError as exc:
            raise HsmError(ERR_PAYLOAD, "seed words not UTF-8") from exc
        if not words_text.split():
            raise HsmError(ERR_PAYLOAD, "no seed words")
        seed = hashlib.pbkdf2_hmac("sha512", words_text.encode(), salt.encode(), 2048)
        bkey = master_key(SECP256K1, seed, 3, data[3])
    elif btype in (4, 5, 6):
        check_version(data[0])
        zero_after(data[1:], 0, "version data")
        curve = {4: SECP256K1, 5: "ed25519", 6: P256}[btype]
        bkey = master_key(curve, os.urandom(64), btype, data[0])
    else:
        raise HsmError(ERR_PAYLOAD, f"key type {btype}")
    store(conn, name, attrs, bkey)
    return b""


def _ckd(conn, request, payload, ckd_type, curve, btype):
    ver, index, attrs = struct.unpack_from("<BII", payload)
    par, dst = name_field(payload[9:59]), name_field(payload[59:109])
    record(conn, request, payload, ckd_type=ckd_type, ver=ver, index=index, attrs=attrs, par=par, dst=dst)
    check_version(ver)
    parent = get_bkey(conn, par)
    if parent.curve != curve or parent.chain is None:
        raise HsmError(ERR_KEY, f"{par} is not an extended key of this scheme")
    if ckd_type == 2:
        index |= HARDENED
    child = derive(parent, index, ver, btype)
    store(conn, dst, attrs, child)
    return key_info_reply(child.info())


def bip32_ckd(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 109:
        raise HsmError(ERR_PAYLOAD, f"derivation payload of {len(payload)} bytes")
    return _ckd(conn, request, payload, 0, SECP256K1, 4)


def ed25519_ckd(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 110 or payload[0] not in (1, 2):
        raise HsmError(ERR_PAYLOAD, "Ed25519 derivation payload")
    return _ckd(conn, request, payload[1:], payload[0], "ed25519", 5)


def p256_ckd(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 110 or payload[0] != 1:
        raise HsmError(ERR_PAYLOAD, "P-256 derivation payload")
    return _ckd(conn, request, payload[1:], payload[0], P256, 6)


# -- import, export, Ed25519 to X25519 ---------------------------------------------------
def pk_import(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) <= 55:
        raise HsmError(ERR_PAYLOAD, "import without a key")
    fmt, attrs = struct.unpack_from("<BI", payload)
    name = name_field(payload[5:55])
    data = payload[55:]
    record(conn, request, payload[:55], format=fmt, attrs=attrs, id=name, key_len=len(data))
    compressed = True
    if fmt == 1:
        raw = b58check_decode(data.decode("ascii", "replace"))
        if raw[0] not in (0x80, 0xEF, 0xB0) or len(raw) not in (33, 34) or (len(raw) == 34 and raw[33] != 1):
            raise HsmError(ERR_PAYLOAD, "not a WIF key")
        priv = raw[1:33]
        compressed = len(raw) == 34
    elif fmt == 2:
        if len(data) != 32:
            raise HsmError(ERR_PAYLOAD, f"raw key of {len(data)} bytes")
        priv = data
    elif fmt == 3:
        raw = b58check_decode(data.decode("ascii", "replace"))
        if len(raw) != 78 or raw[45] != 0:
            raise HsmError(ERR_PAYLOAD, "not an extended private key")
        found = [(curve, btype, code) for curve, btype in ((SECP256K1, 4), ("ed25519", 5), (P256, 6))
                 for code, v in versions_of(curve).items() if code in (0x80, 0xEF, 3) and v[0] == raw[:4].hex()]
        if not found:
            raise HsmError(ERR_PAYLOAD, "unknown extended key version")
        curve, btype, ver = found[0]
        depth, parent_fp, child = raw[4], raw[5:9], int.from_bytes(raw[9:13], "big")
        # BIP32: a master key has no parent and no child number.
        if depth == 0 and (parent_fp != bytes(4) or child != 0):
            raise HsmError(ERR_KEY, "master key with a parent fingerprint or a child number")
        if curve != "ed25519" and not 0 < int.from_bytes(raw[46:], "big") < curve.n:
            raise HsmError(ERR_KEY, "private key out of range")
        store(conn, name, attrs, BKey(curve, raw[46:], btype, raw[13:45], ver, depth, parent_fp, child))
        return b""
    else:
        raise HsmError(ERR_OPERATION, f"import format {fmt} not served")
    if not 0 < int.from_bytes(priv, "big") < SECP256K1.n:
        raise HsmError(ERR_KEY, "private key out of range")
    store(conn, name, attrs, BKey(SECP256K1, priv, alg=ALG_SECP256K1, compressed=compressed))
    return b""


def pk_export(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 53:
        raise HsmError(ERR_PAYLOAD, f"export payload of {len(payload)} bytes")
    fmt, ver, compressed = payload[:3]
    name = name_field(payload[3:])
    record(conn, request, payload, format=fmt, ver=ver, compressed=compressed, id=name)
    if ver not in (0, 0x80, 0xEF, 0xB0) or compressed > 1 or (ver == 0 and fmt == 1):
        raise HsmError(ERR_PAYLOAD, "export version or compression")
    obj = keys.get_object(conn, name)
    if not obj.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(keys.ERR_OBJ_NOT_EXPORTABLE, name)
    bkey = bkey_of(obj)
    if fmt == 1:
        if bkey.curve == "ed25519":
            raise HsmError(ERR_KEY, "WIF of an Ed25519 key")
        return b58check(bytes([ver]) + bkey.priv + (b"\x01" if compressed else b""))
    if fmt == 2:
        return bkey.priv
    if fmt in (3, 4):
        if ver == 0xB0:
            raise HsmError(ERR_PAYLOAD, "no extended-key version for 0xB0")
        return bkey.serialise(fmt == 4, ver)
    raise HsmError(ERR_OPERATION, f"export format {fmt} not served")


def ed2x(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 104:
        raise HsmError(ERR_PAYLOAD, f"Ed2X payload of {len(payload)} bytes")
    pk, to = name_field(payload[:50]), name_field(payload[50:100])
    (attrs,) = struct.unpack_from("<I", payload, 100)
    record(conn, request, payload, pk=pk, to=to, attrs=attrs)
    bkey = get_bkey(conn, pk)
    if bkey.curve != "ed25519":
        raise HsmError(ERR_KEY, f"{pk} is not an Ed25519 key")
    # RFC 8032's secret scalar of the Ed25519 key is the X25519 private key.
    key = x25519.X25519PrivateKey.from_private_bytes(hashlib.sha512(bkey.priv).digest()[:32])
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), to)
    keys.add_key(conn, owner, short, ALG_X25519, attrs, keys._der_private(key), keys._der_spki(key.public_key()),
                 local=True)
    return b""


# -- addresses -----------------------------------------------------------------------------
_BASE58_VERS = {0, 5, 111, 40, 73, 100, 135}
ADDRESS_TABLE = {1: (_BASE58_VERS, {""}), 2: (_BASE58_VERS, {""}), 3: ({0}, {"bc", "tb"}),
                 4: ({0}, {"bc", "tb"}), 14: ({0, 1}, {""}), 15: ({0, 1}, {""}), 17: ({0, 42}, {""}),
                 19: ({1, 2, 3, 4}, {"bounceable", "non-bounceable"}),
                 20: ({1, 2, 3, 4}, {"bounceable", "non-bounceable"}),
                 22: ({1}, {"bc", "tb", "ltc", "tltc"})}
for _t in (5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 18, 21):
    ADDRESS_TABLE[_t] = ({0}, {""})


def taproot_key(point):
    """BIP341 output key of an internal key with no script tree (x-only)."""
    p = point if point[1] % 2 == 0 else (point[0], SECP256K1.p - point[1])
    t = int.from_bytes(tagged_hash("TapTweak", p[0].to_bytes(32, "big")), "big")
    return SECP256K1.add(p, SECP256K1.mul(t))[0].to_bytes(32, "big")


def address(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 117:
        raise HsmError(ERR_PAYLOAD, f"address payload of {len(payload)} bytes")
    atype, ver = payload[:2]
    hrp, pk = name_field(payload[2:67]), name_field(payload[67:])
    record(conn, request, payload, type=atype, ver=ver, hrp=hrp, pk=pk)
    row = ADDRESS_TABLE.get(atype)
    if row is None or ver not in row[0] or hrp not in row[1]:
        raise HsmError(ERR_PAYLOAD, f"address type {atype} with version {ver} and prefix {hrp!r}")
    bkey = get_bkey(conn, pk)
    if bkey.curve is not SECP256K1:
        raise HsmError(ERR_KEY, f"{pk} is not a secp256k1 key")
    pub = bkey.public(bkey.compressed)
    if atype != 1 and not bkey.compressed:
        raise HsmError(ERR_KEY, f"{pk}: witness programs take compressed keys only")
    if atype == 1:
        return b58check(bytes([ver]) + hash160(pub))
    if atype == 2:
        return b58check(bytes([ver]) + hash160(b"\x00\x14" + hash160(pub)))
    if atype == 3:
        return segwit_address(hrp, 0, hash160(pub))
    if atype == 22:
        return segwit_address(hrp, 1, taproot_key(bkey.point()))
    raise HsmError(ERR_OPERATION, f"address type {atype} not served")


# -- signatures and hashes -----------------------------------------------------------------
def recover(curve, digest, r, s, recid):
    point = curve.lift_x(r + (recid >> 1) * curve.n, recid & 1) if r + (recid >> 1) * curve.n < curve.p else None
    if point is None:
        return None
    e = int.from_bytes(digest, "big") % curve.n  # the hashes here are at most 32 bytes
    rinv = pow(r, -1, curve.n)
    q = curve.add(curve.mul(s * rinv % curve.n, point), curve.mul((-e * rinv) % curve.n))
    return q


def sign(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 116:
        raise HsmError(ERR_PAYLOAD, f"sign payload of {len(payload)} bytes")
    stype, mode = payload[:2]
    pk = name_field(payload[66:])
    record(conn, request, payload, type=stype, hash_mode=mode, pk=pk)
    if mode not in HASH_LEN:
        raise HsmError(ERR_PAYLOAD, f"hash mode {mode}")
    digest = zero_after(payload[2:66], HASH_LEN[mode], "hash")
    bkey = get_bkey(conn, pk)
    if bkey.curve == "ed25519":
        raise HsmError(ERR_KEY, f"{pk} is an Ed25519 key")
    if stype not in (1, 2, 3):
        raise HsmError(ERR_OPERATION, f"signature type {stype} not served")
    curve = bkey.curve
    der = _ec_private(bkey).sign(digest, ec.ECDSA(Prehashed(_Digest(len(digest)))))
    r, s = decode_dss_signature(der)
    if s > curve.n // 2:
        s = curve.n - s  # low S, as blockchains want
    if stype == 1:
        return encode_dss_signature(r, s)
    raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    point = bkey.point()
    for recid in range(4):
        if recover(curve, digest, r, s, recid) == point:
            break
    else:
        raise HsmError(keys.ERR_INVALID_OPERATION, "no recovery id")
    if stype == 2:
        # The compact form of signed messages: a header byte, then r and s.
        return bytes([COMPACT_HEADER + recid + (4 if bkey.compressed else 0)]) + raw
    return raw + bytes([recid])


class _Digest(hashes.HashAlgorithm):
    """A prehashed digest of any length (ECDSA takes the hash as it is)."""
    name = "blockchain-hash"
    block_size = None

    def __init__(self, size):
        self._size = size

    @property
    def digest_size(self):
        return self._size


def _parse_sig(stype, sig):
    """(r, s, recovery id or None) of a signature of type 1 to 3."""
    if stype == 1:
        try:
            return decode_dss_signature(sig) + (None,)
        except ValueError as exc:
            raise HsmError(ERR_SIGNATURE, "not a DER signature") from exc
    if stype == 2 and len(sig) == 65 and COMPACT_HEADER <= sig[0] < COMPACT_HEADER + 8:
        return int.from_bytes(sig[1:33], "big"), int.from_bytes(sig[33:65], "big"), (sig[0] - COMPACT_HEADER) & 3
    if stype == 3 and len(sig) == 65 and sig[64] < 4:
        return int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:64], "big"), sig[64]
    raise HsmError(ERR_SIGNATURE, f"signature of {len(sig)} bytes for type {stype}")


def _points_of(pbk):
    """The curves (secp256k1, P-256) the key is a point of, with the point. An
    uncompressed key names one; a compressed x may lift on both."""
    found = []
    for curve in (SECP256K1, P256):
        try:
            found.append((curve, curve.decode(pbk)))
        except HsmError:
            continue
    if not found:
        raise HsmError(ERR_KEY, "not a point of secp256k1 or P-256")
    return found


def verify(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 325:
        raise HsmError(ERR_PAYLOAD, f"verify payload of {len(payload)} bytes")
    stype, mode = payload[:2]
    pbk_type, pbk_len = payload[66], payload[67]
    sig_len = payload[196]
    record(conn, request, payload, type=stype, hash_mode=mode, pbk_type=pbk_type, pbk_len=pbk_len,
           sig_len=sig_len)
    if mode not in HASH_LEN or pbk_len > 128 or not 1 <= sig_len <= 128:
        raise HsmError(ERR_PAYLOAD, "verify lengths")
    digest = zero_after(payload[2:66], HASH_LEN[mode], "hash")
    pbk = zero_after(payload[68:196], pbk_len, "public key")
    sig = zero_after(payload[197:325], sig_len, "signature")
    if stype not in (1, 2, 3):
        raise HsmError(ERR_OPERATION, f"signature type {stype} not served")
    r, s, recid = _parse_sig(stype, sig)
    if pbk_type == 255:
        curve = SECP256K1
        if pbk_len or recid is None:
            raise HsmError(ERR_PAYLOAD, "recovery needs a type 2 or 3 signature and no key")
        if not (0 < r < curve.n and 0 < s < curve.n):
            raise HsmError(ERR_SIGNATURE, "signature out of range")
        point = recover(curve, digest, r, s, recid)
        if point is None:
            raise HsmError(ERR_SIGNATURE, "no key recovers from this signature")
        key = curve.encode(point, False)
        return bytes([1, len(key)]) + key.ljust(128, b"\0")
    if pbk_type not in (1, 2):
        raise HsmError(ERR_OPERATION, f"public-key type {pbk_type} not served")
    for curve, point in _points_of(pbk):
        if not (0 < r < curve.n and 0 < s < curve.n):
            continue
        pub = ec.EllipticCurvePublicNumbers(point[0], point[1], curve.py()).public_key()
        try:
            pub.verify(encode_dss_signature(r, s), digest, ec.ECDSA(Prehashed(_Digest(len(digest)))))
            break
        except InvalidSignature:
            continue
    else:
        raise HsmError(ERR_SIGNATURE, "signature does not verify")
    return bytes([pbk_type, pbk_len]) + pbk.ljust(128, b"\0")


def hash_data(conn, request):
    payload = bytes(request.payload or b"")
    if not 2 <= len(payload) <= 1 + MAX_HASH_DATA:
        raise HsmError(ERR_PAYLOAD, f"hash payload of {len(payload)} bytes")
    record(conn, request, payload[:1], mode=payload[0], data_len=len(payload) - 1)
    return bchain_hash(payload[0], payload[1:])


def _cstr(raw):
    text = name_field(raw)
    return text


def eddsa_sign(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 307 or len(payload) > 307 + MAX_EDDSA_DATA:
        raise HsmError(ERR_PAYLOAD, f"EdDSA sign payload of {len(payload)} bytes")
    stype = payload[0]
    cstr, pk = _cstr(payload[1:257]), name_field(payload[257:307])
    record(conn, request, payload[:307], type=stype, cstr=cstr, pk=pk, data_len=len(payload) - 307)
    if not 246 <= stype <= 254:
        raise HsmError(ERR_PAYLOAD, f"EdDSA signature type {stype}")
    if stype != 246 or cstr:
        raise HsmError(ERR_OPERATION, f"EdDSA signature type {stype} with a context not served")
    bkey = get_bkey(conn, pk)
    if bkey.curve != "ed25519":
        raise HsmError(ERR_KEY, f"{pk} is not an Ed25519 key")
    return ed25519.Ed25519PrivateKey.from_private_bytes(bkey.priv).sign(payload[307:])


def eddsa_verify(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 514 or len(payload) > 514 + MAX_EDDSA_DATA:
        raise HsmError(ERR_PAYLOAD, f"EdDSA verify payload of {len(payload)} bytes")
    stype = payload[0]
    cstr, pbkt = _cstr(payload[1:257]), payload[257]
    record(conn, request, payload[:514], type=stype, cstr=cstr, pbk_type=pbkt, data_len=len(payload) - 514)
    if not 246 <= stype <= 254 or pbkt not in (4, 5, 7, 8, 9, 10, 11):
        raise HsmError(ERR_PAYLOAD, f"EdDSA type {stype} with public-key type {pbkt}")
    if stype != 246 or cstr or pbkt != 4:
        raise HsmError(ERR_OPERATION, f"EdDSA type {stype}, public-key type {pbkt} not served")
    pbk = zero_after(payload[258:386], 32, "public key")
    sig = zero_after(payload[386:514], 64, "signature")
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pbk).verify(sig, payload[514:])
    except (InvalidSignature, ValueError) as exc:
        raise HsmError(ERR_SIGNATURE, "EdDSA signature does not verify") from exc
    return b""


def get_pbk(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 51:
        raise HsmError(ERR_PAYLOAD, f"public-key payload of {len(payload)} bytes")
    ptype, pk = payload[0], name_field(payload[1:])
    record(conn, request, payload, type=ptype, pk=pk)
    if not 1 <= ptype <= 12:
        raise HsmError(ERR_PAYLOAD, f"public-key type {ptype}")
    bkey = get_bkey(conn, pk)
    if ptype == 4:
        if bkey.curve != "ed25519":
            raise HsmError(ERR_KEY, f"{pk} is not an Ed25519 key")
        return bkey.ed_public()
    if ptype in (1, 2, 3):
        if bkey.curve == "ed25519":
            raise HsmError(ERR_KEY, f"{pk} is an Ed25519 key")
        if ptype == 3:
            return bkey.point()[0].to_bytes(32, "big")
        return bkey.public(ptype == 2)
    raise HsmError(ERR_OPERATION, f"public-key type {ptype} not served")


def key_info(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != ID:
        raise HsmError(ERR_PAYLOAD, f"key-information payload of {len(payload)} bytes")
    pk = name_field(payload)
    record(conn, request, payload, pk=pk)
    obj = keys.get_object(conn, pk)
    bkey = getattr(obj, "bchain", None)
    if bkey is None:
        return key_info_reply(struct.pack("<BI", 0, obj.alg) + bytes(13))
    return key_info_reply(bkey.info())


for _code, _fn in {120501: get_pbk, 120502: address, 120503: pk_import, 120504: pk_export, 120505: create,
                   120506: key_info, 120507: bip32_ckd, 120508: sign, 120509: verify, 120510: hash_data,
                   120511: eddsa_sign, 120512: eddsa_verify, 120513: ed25519_ckd, 120521: ed2x,
                   120522: p256_ckd}.items():
    handler(_code)(keys.serve_refusals(_fn, log))


def _key_info_length(_server, command):
    length = int(command["len"])
    if not 0 <= length <= 4096:
        raise ValueError("bchain key_info_len: len must be 0 to 4096")
    with _lock:
        _key_info_len.append(length)
    return {}


def _forget():
    with _lock:
        _key_info_len.clear()


# Command "bchain": op "log" (requests served here, optionally of one "code"), "clear",
# "key_info_len" (len: the next key-information reply, of a derivation or of
# request 120506, is cut or zero-padded to that many bytes; repeatable).
_control = _served.register_command("bchain", {"key_info_len": _key_info_length}, on_clear=_forget)
