# SPDX-License-Identifier: Apache-2.0
"""Key encapsulation of the simulated HSM: 93 (encapsulate) and 94 (decapsulate).

Layouts after the header (little-endian):
  information record (315 bytes): op u8 (1 the secret comes back, 2 and 3 it
  becomes a new object), destination id [50], context length u8, context
  [255], destination algorithm u32, destination attributes u32; for
  operation 1 everything but op must be zero, for operations 2 and 3 the
  destination id is zero-filled after its terminator (else 5021).
  93: the information record, then the encapsulation key: an ML-KEM
      SubjectPublicKeyInfo (822, 1206 or 1590 bytes) or the raw key (800,
      1184 or 1568). Reply: the 64-byte secret field (the 32-byte secret and
      zeros; all zero for operations 2 and 3), then the ciphertext (768, 1088
      or 1568 bytes).
  94: the private key's name [50], the information record, the ciphertext
      of the key's parameter set. Reply: the 64-byte secret field
      (operation 1), or nothing (operations 2 and 3).
Operations 2 and 3 store SHAKE-256(secret || context), as long as the
destination algorithm's key, as a new object.

python3-cryptography has no ML-KEM, so the simulator stands in with a
scheme of the same sizes in which encapsulation and decapsulation agree on
a 32-byte secret: the ciphertext is m || SHAKE-256("ct" || ek || m) for a
random m, the secret SHA-256("K" || ek || m); a ciphertext that does not
belong to the key decapsulates to SHA-256("reject" || seed || c), as ML-KEM
rejects implicitly. It protects nothing; it only behaves like the device.

ML-KEM keys (503, 504, 505) are made with the control command
{"cmd": "kem", "op": "gen", "owner", "name", "alg"}, which answers the
public key (spki_hex).
"""
import hashlib
import logging
import os
import struct

from . import ServedLog, handler, record
from . import keys

log = logging.getLogger("hsm_sim.kem")

HsmError = keys.HsmError
_served = ServedLog(__name__)

INFO = struct.Struct("<B50sB255sII")
PARAMS = {503: (800, 768, 1), 504: (1184, 1088, 2), 505: (1568, 1568, 3)}  # raw ek, ciphertext, OID arc
CSP_ALG = 193


def _der_len(n):
    return bytes([n]) if n < 0x80 else b"\x82" + n.to_bytes(2, "big")


def spki(alg, ek):
    oid = bytes.fromhex("0609608648016503040401")[:-1] + bytes([PARAMS[alg][2]])
    algid = b"\x30" + _der_len(len(oid)) + oid
    bits = b"\x03" + _der_len(len(ek) + 1) + b"\x00" + ek
    body = algid + bits
    return b"\x30" + _der_len(len(body)) + body


def _ek_of(data):
    """(alg, raw encapsulation key) of an SPKI or raw key of a known size."""
    for alg, (ek_len, _ct, _arc) in PARAMS.items():
        if len(data) == ek_len:
            return alg, data
        if len(data) == ek_len + 22 and spki(alg, data[22:]) == data:
            return alg, data[22:]
    raise HsmError(keys.ERR_INVALID_KEY, f"not an ML-KEM public key ({len(data)} bytes)")


def _encaps(ek, ct_len):
    m = os.urandom(32)
    ct = m + hashlib.shake_256(b"ct" + ek + m).digest(ct_len - 32)
    return hashlib.sha256(b"K" + ek + m).digest(), ct


def _decaps(seed, ek, ct):
    m = ct[:32]
    if ct[32:] == hashlib.shake_256(b"ct" + ek + m).digest(len(ct) - 32):
        return hashlib.sha256(b"K" + ek + m).digest()
    return hashlib.sha256(b"reject" + seed + ct).digest()


def _info(raw):
    op, dst, ctx_len, ctx, alg, attrs = INFO.unpack(raw)
    if op == 1:
        if any(raw[1:]):
            raise HsmError(keys.ERR_INVALID_PAYLOAD, "operation 1 with more than its operation")
        return op, None, b"", 0, 0
    if op not in (2, 3):
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"KEM operation {op}")
    if 0 not in dst:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "destination id without a terminator")
    if any(dst[dst.index(0):]):
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "bytes after the destination id's terminator")
    length = (keys.SYM_LEN.get(alg) or keys.HMAC_LEN.get(alg) or keys.CMAC_LEN.get(alg)
              or (32 if alg == CSP_ALG else None))
    if length is None:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"destination algorithm {alg}")
    return op, keys.field_text(dst), ctx[:ctx_len], alg, attrs


def _new_key(conn, dst, alg, attrs, secret, ctx):
    length = keys.SYM_LEN.get(alg) or keys.HMAC_LEN.get(alg) or keys.CMAC_LEN.get(alg) or 32
    owner, name = keys.ObjectStore.resolve(keys.user_of(conn), dst)
    keys.STORE.add(keys.StoredObject(owner=owner, name=name, alg=alg, attrs=attrs,
                                     data=hashlib.shake_256(secret + ctx).digest(length),
                                     session=conn if attrs & keys.ATTR_TEMPORARY else None))


def encaps(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) <= INFO.size:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "encapsulation without a key")
    op, dst, ctx, alg, attrs = _info(payload[:INFO.size])
    key_alg, ek = _ek_of(payload[INFO.size:])
    record(conn, request, payload, op=op, dst=dst or "", ctx_hex=ctx.hex(), alg=alg, attrs=attrs,
           key_len=len(payload) - INFO.size)
    secret, ct = _encaps(ek, PARAMS[key_alg][1])
    if op == 1:
        return secret.ljust(64, b"\0") + ct
    _new_key(conn, dst, alg, attrs, secret, ctx)
    return bytes(64) + ct


def decaps(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) <= 50 + INFO.size:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "decapsulation without a ciphertext")
    if 0 not in payload[:50]:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "key name without a terminator")
    key_name = keys.field_text(payload[:50])
    op, dst, ctx, alg, attrs = _info(payload[50:50 + INFO.size])
    ct = payload[50 + INFO.size:]
    record(conn, request, payload, op=op, key=key_name, dst=dst or "", ctx_hex=ctx.hex(), alg=alg, attrs=attrs,
           ct_len=len(ct))
    obj = keys.get_object(conn, key_name)
    if obj.alg not in PARAMS:
        raise HsmError(keys.ERR_INVALID_KEY, "not an ML-KEM private key")
    if len(ct) != PARAMS[obj.alg][1]:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"ciphertext of {len(ct)} bytes for algorithm {obj.alg}")
    secret = _decaps(obj.data[:64], obj.data[64:], ct)
    if op == 1:
        return secret.ljust(64, b"\0")
    _new_key(conn, dst, alg, attrs, secret, ctx)
    return b""


handler(93)(keys.serve_refusals(encaps, log))
handler(94)(keys.serve_refusals(decaps, log))


def make_key(alg):
    """(stored bytes: a 64-byte seed and the raw key, SPKI) of a new key."""
    if alg not in PARAMS:
        raise ValueError(f"kem gen: alg must be one of {sorted(PARAMS)}")
    ek = os.urandom(PARAMS[alg][0])
    return os.urandom(64) + ek, spki(alg, ek)


def _gen(_server, command):
    data, pub = make_key(int(command["alg"]))
    keys.put_from_command(command, data, pub)
    return {"spki_hex": pub.hex()}


# Command "kem": op "log" (requests served here, optionally of one "code"), "clear",
# "gen" (owner, name, alg 503/504/505: answers spki_hex).
_control = _served.register_command("kem", {"gen": _gen})
