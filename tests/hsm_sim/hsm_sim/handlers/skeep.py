# SPDX-License-Identifier: Apache-2.0
"""Secret keeping of the simulated HSM: named secrets kept per user, handed
out as custodian shares (Shamir over GF(2^8), hsm_sim.shamir) and checked or
recovered from them.

Requests served here (spec = type u16, security level u8, id char[50]):
- 150001, create: payload spec (53). The secret is drawn at random with the
  level's size (1: 8 bytes, 2: 12, 3: 14, 4: 16, 5: 20). 5022 when the id is
  taken.
- 150002, split: spec, m, n (55). Answers n shares of 65 bytes: text
  zero-filled. A share is the base62 text (digits, upper, lower case; fixed
  width) of the bytes position, m and the share bytes.
- 150003, probe: id (50). Answers type u16 and level u8 (3 bytes).
- 150004, match (recover byte 0) or recover (1): id (50), recover (1), then
  count x 65 bytes of shares. Shares that do not give the secret back: 5109.
  Recover answers the level (1 byte) and the secret as base62 text in 65
  bytes, zero-filled.
- 150005, remove: spec (53).

A secret is also an object of the user's store (algorithm 193, not
exportable, no content readable), so that it can be opened by name and
its algorithm read (request 4); ids the store cannot name (longer than 32
characters, another user's path) are kept without it. A name that an
object already has gets 5022.

An unknown id gets 5004; a spec whose type or level differs from the
secret's, an invalid type (above 7), level (outside 1..5), id (empty, not
terminated), threshold (2 <= m <= n <= 16), share count (2 to 16, at least
m) or a share that is not base62 of the secret's share size gets 5021.
"""
import logging
import math
import os
import struct
import threading

from .. import shamir
from ..errors import D_ERR_CANNOT_OPEN_OBJ, D_ERR_INVALID_PAYLOAD, D_ERR_OBJ_ALREADY_EXISTS, HsmError
from . import ServedLog, handler, keys, record

log = logging.getLogger("hsm_sim.skeep")

D_ERR_INVALID_SECRET = 5109
ID_FIELD = 50
SHARE_FIELD = 65
LEVEL_BYTES = {1: 8, 2: 12, 3: 14, 4: 16, 5: 20}
SECRET_ALG = 193
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"

_lock = threading.Lock()
_secrets = {}  # (user, id) -> {"type", "level", "secret"}
_served = ServedLog(__name__)


def _width(nbytes):
    return math.ceil(nbytes * 8 / math.log2(62))


def b62_encode(data):
    value = int.from_bytes(data, "big")
    out = []
    for _ in range(_width(len(data))):
        value, r = divmod(value, 62)
        out.append(ALPHABET[r])
    return "".join(reversed(out))


def b62_decode(text, nbytes):
    if len(text) != _width(nbytes) or any(c not in ALPHABET for c in text):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "share is not base62 of the secret's share size")
    value = 0
    for c in text:
        value = value * 62 + ALPHABET.index(c)
    if value >> (8 * nbytes):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "share out of range")
    return value.to_bytes(nbytes, "big")


def _id(raw):
    if 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "id without terminator")
    text = keys.field_text(raw)
    if not text:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "empty id")
    return text


def _spec(payload):
    typ, level = struct.unpack_from("<HB", payload)
    sid = _id(payload[3:3 + ID_FIELD])
    if typ > 7 or level not in LEVEL_BYTES:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"type {typ} level {level}")
    return typ, level, sid


def _get(conn, sid):
    with _lock:
        entry = _secrets.get((keys.user_of(conn), sid))
    if entry is None:
        raise HsmError(D_ERR_CANNOT_OPEN_OBJ, f"no secret {sid}")
    return entry


def _matching(conn, typ, level, sid):
    entry = _get(conn, sid)
    if (entry["type"], entry["level"]) != (typ, level):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"spec of {sid} differs")
    return entry


def _spec_request(conn, request):
    """(type, level, id) of a request that is one spec record, recorded."""
    payload = bytes(request.payload)
    if len(payload) != 53:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"spec of {len(payload)} bytes")
    typ, level, sid = _spec(payload)
    record(conn, request, type=typ, level=level, id=sid)
    return typ, level, sid


def _store_name(user, sid):
    """The object-store name of a secret, or None when the store cannot name it."""
    try:
        owner, name = keys.ObjectStore.resolve(user, sid)
    except HsmError:
        return None
    return owner, name


def new_secret(conn, request):
    typ, level, sid = _spec_request(conn, request)
    user = keys.user_of(conn)
    with _lock:
        key = (user, sid)
        if key in _secrets:
            raise HsmError(D_ERR_OBJ_ALREADY_EXISTS, sid)
        named = _store_name(user, sid)
        if named is not None:
            keys.STORE.add(keys.StoredObject(owner=named[0], name=named[1], alg=SECRET_ALG, attrs=0, data=b""))
        _secrets[key] = {"type": typ, "level": level, "secret": os.urandom(LEVEL_BYTES[level])}
    return b""


def split_secret(conn, request):
    payload = bytes(request.payload)
    if len(payload) != 55:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"split record of {len(payload)} bytes")
    typ, level, sid = _spec(payload)
    m, n = payload[53], payload[54]
    record(conn, request, type=typ, level=level, id=sid, m=m, n=n)
    if not 2 <= m <= n <= 16:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"m={m} n={n}")
    entry = _matching(conn, typ, level, sid)
    out = b""
    for x, y in shamir.split(entry["secret"], m, n):
        out += b62_encode(bytes([x, m]) + y).encode().ljust(SHARE_FIELD, b"\0")
    return out


def probe_secret(conn, request):
    payload = bytes(request.payload)
    if len(payload) != ID_FIELD:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"probe record of {len(payload)} bytes")
    sid = _id(payload)
    record(conn, request, id=sid)
    entry = _get(conn, sid)
    return struct.pack("<HB", entry["type"], entry["level"])


def match_secret(conn, request):
    payload = bytes(request.payload)
    if len(payload) < ID_FIELD + 1 or (len(payload) - ID_FIELD - 1) % SHARE_FIELD:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"match record of {len(payload)} bytes")
    sid = _id(payload[:ID_FIELD])
    recover = payload[ID_FIELD]
    raw = payload[ID_FIELD + 1:]
    count = len(raw) // SHARE_FIELD
    record(conn, request, id=sid, recover=recover, count=count)
    if recover not in (0, 1) or not 2 <= count <= 16:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"recover {recover} count {count}")
    entry = _get(conn, sid)
    nbytes = 2 + len(entry["secret"])
    shares = []
    for i in range(count):
        field = raw[i * SHARE_FIELD:(i + 1) * SHARE_FIELD]
        if 0 not in field:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "share without terminator")
        data = b62_decode(keys.field_text(field), nbytes)
        shares.append(data)
    m = shares[0][1]
    if any(s[1] != m for s in shares) or count < m:
        raise HsmError(D_ERR_INVALID_SECRET, "shares of another split, or too few")
    try:
        secret = shamir.combine([(s[0], s[2:]) for s in shares])
    except ValueError as exc:
        raise HsmError(D_ERR_INVALID_SECRET, str(exc)) from exc
    if secret != entry["secret"]:
        raise HsmError(D_ERR_INVALID_SECRET, "shares do not give the secret")
    if not recover:
        return b""
    return bytes([entry["level"]]) + b62_encode(secret).encode().ljust(SHARE_FIELD, b"\0")


def del_secret(conn, request):
    typ, level, sid = _spec_request(conn, request)
    _matching(conn, typ, level, sid)
    user = keys.user_of(conn)
    with _lock:
        _secrets.pop((user, sid), None)
        if _store_name(user, sid) is not None:
            try:
                keys.STORE.remove(user, sid)
            except HsmError:
                pass
    return b""


for _code, _fn in ((150001, new_secret), (150002, split_secret), (150003, probe_secret), (150004, match_secret),
                   (150005, del_secret)):
    handler(_code)(keys.serve_refusals(_fn, log))


def clear():
    with _lock:
        for user, sid in list(_secrets):
            if _store_name(user, sid) is not None:
                try:
                    keys.STORE.remove(user, sid)
                except HsmError:
                    pass
        _secrets.clear()


def _list(_server, _command):
    with _lock:
        return {"secrets": [{"user": u, "id": i, "type": e["type"], "level": e["level"]}
                            for (u, i), e in _secrets.items()]}


# Command "skeep": op "log" (optionally of one "code"), "clear" (the log
# and every secret), "list" (ids, types and levels; no secrets).
_control = _served.register_command("skeep", {"list": _list}, on_clear=clear)
