# SPDX-License-Identifier: Apache-2.0
"""Users, access tokens, PKCS#11 maps, listings, the IP filter.

Users live in the login book (users.py): a user created here logs in like
one added by the "auth" control command, and an access token issued here
opens sessions. Requests served (payload layouts after the 8-byte header;
user ids and passwords are 17-byte zero-filled fields, 1 to 16 characters):

  16 / 87 / 40  list objects / file objects (blobs, certificates, PKCS#7, CRLs) / PKCS#11 maps: a listing stream,
                one reply {0, n} per name (NUL-terminated), then the
                end-of-list reply {0, 0x7FFFFFFF}
  18   change own password: password char[16] (no terminator when full);
       reply {0, 0}
  21   create user: id, password, u32 access mask (the session user needs
       the access bit 0x10; 5002 without it)
  22   remove user: u8 1, id (the user's objects go with it)
  23   set access mask: id, u32 mask; for another user than the session's,
       its low four bits also become the trust the session user grants that
       user (none when they are 0), as request 36 lists it (0x2 lets it read the
       caller's objects)
  24   list users (listing stream); the session user needs the access bit
       0x40 (5002 without it)
  30   read access mask: id -> u32
  36   list trust relations: u8 1 (trusters) / 2 (trustees), id; items:
       u8 permission, 3 zero bytes, the other user's id NUL-terminated
  37   change another user's password: id, password
  38   create a PKCS#11 map: name char[33] (33 characters fill it), u8
       temporary, then the map data
  39   read a PKCS#11 map: object id field -> the map data
  41   update a PKCS#11 map: name char[33], u32 update mask, new map data
       (506 bytes): the selected fields change
  51   remove a second factor: the length word is the form (17 one-time
       password, 18 certificate), the id follows (17 bytes)
  61   access token: u8 op, key[16], u64 expiry. 1 issue (a new random key,
       only over TLS), 2 revoke, 3 list (stream of key+expiry replies)
  62   add a certificate second factor: id, then a DER certificate
  84   object counts of a user: id -> JSON {"<alg>": count}
  507  block: id, u8 op (0 unblock, 1 block, 2 failed-login count -> u32)
  515  list the sessions: stream of u32 start time + "addr, id: n, tls: y|n, user"
  516  M-of-N partition state: id -> u32 state, u32 mask
  519  IP filter: u8 op, user id, u32 address (network order); entries come
       as replies {1, 21} (user field, address), then the end {0, state}
  521  token cache (header only, the operation in the length word):
       0 -> u32 count, 1 drops expired tokens
  533 / 536  set the session user's M-of-N state: u32 mask (< 32), u8 state
       (1 to 5), then shadows of 27 (533) or 59 (536) bytes: position, M, N,
       material; at least M shadows with distinct positions

M-of-N partitions: a user created with the access bit 0x400 starts in state
2 (Initial) with the read permission 0x2, any other created user in state 1
(no M of N). For a user with the bit, 533/536 run the partition's states
with the secret its shadows recombine to (real Shamir, hsm_sim.shamir):
1 associate (from any state but 1: the set's secret becomes the partition's,
state 3 Associated, the mask as sent), 3 authorize (from 3 or 4, the
partition's set: state 4 Authorized, the mask as sent), 4 session authorize
(from 3 or 4, the partition's set: state 4, the mask kept), 2 reset (the
partition's set: state 2, no set), 5 check (the partition's set, nothing
changes). Another set, or a step its state does not allow, gets 5002. A
user the "auth" control command adds with mofn_partition is such a
partition; for the other users (the others it adds among them) the state
and mask are stored as sent.

Test control command "user_admin": op "trust" (truster, trustee, perm),
"state" (whole state: users with acl, blocked, failed logins, token count,
nsauth; the IP filter), "reset" (trusts, the IP filter).
"""
import json
import logging
import os
import struct
import threading
import time

from cryptography import x509

from .. import framing, shamir, users
from ..errors import (D_ERR_ACCESS_DENIED, D_ERR_CANNOT_OPEN_OBJ, D_ERR_INVALID_OPERATION,
                      D_ERR_INVALID_PAYLOAD, D_ERR_INVALID_USR_NAME, D_ERR_OBJ_ALREADY_EXISTS,
                      D_ERR_USR_ALREADY_EXISTS, D_ERR_USR_NOT_FOUND, HsmError)
from ..faults import control
from . import handler, keys, record

log = logging.getLogger("hsm_sim.user_admin")

FIELD = 17
# Access-mask rights checked here: create users (21), list users (24); the
# low four bits of another user's mask are the trust the setter grants (23).
ACL_CREATE_USERS = 0x10
ACL_LIST_USERS = 0x40
ACL_OPERATOR = 0x80
ALG_BLOB = 12
ALG_P11_MAP = 120
P11_MAP_SIZE = 506
# (offset, size) of each field of a PKCS#11 map, in update-mask bit order.
P11_MAP_FIELDS = [(0, 50), (50, 50), (100, 4), (104, 129), (233, 129), (362, 129), (491, 1), (492, 1),
                  (493, 1), (494, 4), (498, 4), (502, 4)]
SHADOW_LEN = {533: 27, 536: 59}
GRANT_BITS = 0x0F
GRANT_READ = 0x02
ACL_MOFN = 0x400
NSAUTH_NONE, NSAUTH_INITIAL, NSAUTH_ASSOCIATED, NSAUTH_AUTHORIZED = 1, 2, 3, 4
SET_ASSOCIATE, SET_RESET, SET_AUTHORIZE, SET_SESSION, SET_CHECK = 1, 2, 3, 4, 5
IP_ENTRY_ID = 1

_lock = threading.Lock()
_ip_filter = {"enabled": False, "entries": []}  # entries: [(user, address as network-order u32)]


def _user_text(raw):
    """A 17-byte user field: 1 to 16 characters and terminated."""
    if len(raw) != FIELD or 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "user field without terminator")
    text = keys.field_text(raw)
    if not text:
        raise HsmError(D_ERR_INVALID_USR_NAME, "empty user id")
    return text


def _book(conn):
    return users.book(conn.server)


def _find(conn, name):
    user = _book(conn).users.get(name)
    if user is None:
        raise HsmError(D_ERR_USR_NOT_FOUND, name)
    return user


def _me(conn):
    return _find(conn, keys.user_of(conn))


def _stream(items):
    return b"".join(framing.message(0, item) for item in items) + framing.end_of_list()


def _need(payload, size, what):
    if len(payload) != size:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what}: {len(payload)} bytes, {size} expected")


# ---- users ----------------------------------------------------------------
def _need_right(conn, bit, what):
    """The session user's access mask must carry the right (the operator's
    bit 0x80 carries every right)."""
    me = _me(conn)
    if not me.acl & (bit | ACL_OPERATOR):
        raise HsmError(D_ERR_ACCESS_DENIED, f"{me.name} may not {what} (acl {me.acl:#x})")


def create_user(conn, payload):
    _need(payload, 38, "create user")
    _need_right(conn, ACL_CREATE_USERS, "create users")
    name, password = _user_text(payload[:17]), _user_text(payload[17:34])
    (acl,) = struct.unpack_from("<I", payload, 34)
    book = _book(conn)
    with book._lock:
        if name in book.users:
            raise HsmError(D_ERR_USR_ALREADY_EXISTS, name)
        user = users.User(name, password)
        user.acl = acl
        user.mofn_partition = bool(acl & ACL_MOFN)
        user.nsauth = (NSAUTH_INITIAL, 0x2) if user.mofn_partition else (NSAUTH_NONE, 0)
        book.users[name] = user
    log.info("user %r created (acl %#x)", name, acl)
    return b""


def remove_user(conn, payload):
    _need(payload, 18, "remove user")
    if payload[0] != 1:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "remove user marker")
    name = _user_text(payload[1:])
    book = _book(conn)
    with book._lock:
        if name not in book.users:
            raise HsmError(D_ERR_USR_NOT_FOUND, name)
        del book.users[name]
    for obj in keys.STORE.snapshot(name):
        try:
            keys.STORE.remove(name, obj["name"])
        except HsmError:
            pass
    return b""


def set_acl(conn, payload):
    _need(payload, 21, "set acl")
    user = _find(conn, _user_text(payload[:17]))
    (user.acl,) = struct.unpack_from("<I", payload, 17)
    me = keys.user_of(conn)
    if me is not None and me != user.name:
        # The low bits are what the caller grants that user on its own
        # partition; bit 0x2 lets it read the caller's objects. None is no
        # trust at all.
        if user.acl & GRANT_BITS:
            _me(conn).trusts[user.name] = user.acl & GRANT_BITS
        else:
            _me(conn).trusts.pop(user.name, None)
    return b""


def _read_granted(owner, reader):
    with users._books_lock:
        books = list(users._books.values())
    for b in books:
        found = b.users.get(owner)
        if found is not None and found.trusts.get(reader, 0) & GRANT_READ:
            return True
    return False


keys.READ_GRANT_CHECK = _read_granted


def get_acl(conn, payload):
    _need(payload, 17, "get acl")
    return struct.pack("<I", _find(conn, _user_text(payload)).acl)


def list_users(conn, payload):
    _need(payload, 0, "list users")
    _need_right(conn, ACL_LIST_USERS, "list users")
    return sorted(name.encode() + b"\0" for name in _book(conn).users)


def change_own_password(conn, payload):
    _need(payload, 16, "change password")
    text = keys.field_text(payload)
    if not text:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "empty password")
    me = _me(conn)
    me.password = users.field16(text)
    me.expired = False  # a changed password is no longer expired
    return b""


def change_user_password(conn, payload):
    _need(payload, 34, "change user password")
    user = _find(conn, _user_text(payload[:17]))
    user.password = users.field16(_user_text(payload[17:]))
    return b""


def list_trusts(conn, payload):
    _need(payload, 18, "list trusts")
    op, name = payload[0], _user_text(payload[1:])
    user = _find(conn, name)
    if op == 2:
        pairs = sorted(user.trusts.items())
    elif op == 1:
        pairs = sorted((other.name, other.trusts[name]) for other in _book(conn).users.values()
                       if name in other.trusts)
    else:
        raise HsmError(D_ERR_INVALID_OPERATION, f"trust listing {op}")
    return [bytes([perm]) + bytes(3) + other.encode() + b"\0" for other, perm in pairs]


def new_auth_sa(conn, payload):
    if len(payload) <= FIELD:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "certificate missing")
    user = _find(conn, _user_text(payload[:FIELD]))
    try:
        x509.load_der_x509_certificate(bytes(payload[FIELD:]))
    except ValueError as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"not a DER certificate: {exc}") from exc
    user.cert_der = bytes(payload[FIELD:])
    user.acl |= 0x10000000
    return b""


def del_auth_sa(conn, request):
    form = request.length_field
    payload = conn.read_exact(FIELD, "payload of request 51")
    record(conn, request, payload, form=form)
    if form not in (17, 18):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"second-factor form {form}")
    user = _find(conn, _user_text(payload))
    if form == 18:
        user.cert_der = None
        user.acl &= ~0x10000000
    else:
        user.otp = None
        user.oath_token = None  # the OATH token of handlers/oath.py
        user.acl &= ~0x20000000
    return b""


def block_user(conn, payload):
    _need(payload, 18, "block user")
    user, op = _find(conn, _user_text(payload[:17])), payload[17]
    if op == 2:
        return struct.pack("<I", user.failed_logins)
    if op == 1:
        user.blocked = True
    elif op == 0:
        user.blocked = False
        user.failed_logins = 0
    else:
        raise HsmError(D_ERR_INVALID_OPERATION, f"block operation {op}")
    return b""


def obj_count(conn, payload):
    _need(payload, 17, "object count")
    name = _find(conn, _user_text(payload)).name
    counts = {}
    for obj in keys.STORE.snapshot(name):
        counts[str(obj["alg"])] = counts.get(str(obj["alg"]), 0) + 1
    return json.dumps(counts).encode()


def get_nsauth(conn, payload):
    _need(payload, 17, "M-of-N state")
    state, acl = _find(conn, _user_text(payload)).nsauth
    return struct.pack("<II", state, acl)


def set_nsauth(conn, request):
    payload = request.payload
    if len(payload) < 5:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "M-of-N state record")
    acl, state = struct.unpack_from("<IB", payload)
    size = SHADOW_LEN[request.code]
    shadows = payload[5:]
    if acl >= 32 or not 1 <= state <= 5 or not shadows or len(shadows) % size:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"acl {acl} state {state} shadows {len(shadows)} bytes")
    parts = [shadows[i:i + size] for i in range(0, len(shadows), size)]
    m, n = parts[0][1], parts[0][2]
    positions = {p[0] for p in parts}
    if any((p[1], p[2]) != (m, n) for p in parts) or len(positions) != len(parts) or len(parts) < m \
            or not all(1 <= pos <= n for pos in positions):
        raise HsmError(D_ERR_ACCESS_DENIED, "shadows do not authorise")
    user = _me(conn)
    if not getattr(user, "mofn_partition", False):
        user.nsauth = (state, acl)
        return b""
    secret = shamir.combine([(p[0], bytes(p[3:])) for p in parts])
    with _book(conn)._lock:
        _step_partition(user, state, acl, secret)
    return b""


def _step_partition(user, step, acl, secret):
    current, current_acl = user.nsauth
    known = getattr(user, "nsauth_secret", None)
    if step == SET_ASSOCIATE:
        if current == NSAUTH_NONE:
            raise HsmError(D_ERR_ACCESS_DENIED, "no M-of-N partition")
        user.nsauth_secret = secret
        user.nsauth = (NSAUTH_ASSOCIATED, acl)
        return
    if known is None or known != secret:
        raise HsmError(D_ERR_ACCESS_DENIED, "not the partition's card set")
    if step in (SET_AUTHORIZE, SET_SESSION):
        if current not in (NSAUTH_ASSOCIATED, NSAUTH_AUTHORIZED):
            raise HsmError(D_ERR_ACCESS_DENIED, f"authorize from state {current}")
        user.nsauth = (NSAUTH_AUTHORIZED, acl if step == SET_AUTHORIZE else current_acl)
    elif step == SET_RESET:
        user.nsauth_secret = None
        user.nsauth = (NSAUTH_INITIAL, 0x2)


# ---- access tokens -----------------------------------------------------------
def access_token(conn, payload):
    _need(payload, 25, "access token")
    op, key, expiry = payload[0], bytes(payload[1:17]), struct.unpack_from("<Q", payload, 17)[0]
    user = _me(conn)
    if op == 1:
        if not conn.tls:
            raise HsmError(D_ERR_ACCESS_DENIED, "token issued only over TLS")
        new_key = os.urandom(16)
        user.tokens[new_key] = expiry
        return new_key + struct.pack("<Q", expiry)
    if op == 2:
        if key not in user.tokens:
            raise HsmError(D_ERR_CANNOT_OPEN_OBJ, "no such token")
        del user.tokens[key]
        return b""
    if op == 3:
        return [k + struct.pack("<Q", exp) for k, exp in user.tokens.items()]
    raise HsmError(D_ERR_INVALID_OPERATION, f"token operation {op}")


def token_cache(conn, request):
    op = request.length_field
    book = _book(conn)
    now = int(time.time())
    if op == 0:
        return struct.pack("<I", sum(len(u.tokens) for u in book.users.values()))
    if op == 1:
        for user in book.users.values():
            user.tokens = {k: e for k, e in user.tokens.items() if e == users.NO_EXPIRY or e > now}
        return b""
    raise HsmError(D_ERR_INVALID_OPERATION, f"token cache operation {op}")


# ---- objects, PKCS#11 maps, sessions ------------------------------------------
# File objects: blobs, certificates, PKCS#7 and CRL objects.
FILE_ALGS = (ALG_BLOB, 13, 14, 15)


def _names(conn, algs=None):
    return sorted(o["name"].encode() + b"\0" for o in keys.STORE.snapshot(keys.user_of(conn))
                  if algs is None or o["alg"] in algs)


def list_objs(conn, payload):
    _need(payload, 0, "list objects")
    return _names(conn)


def list_blobs(conn, payload):
    _need(payload, 0, "list blobs")
    return _names(conn, FILE_ALGS)


def list_maps(conn, payload):
    _need(payload, 0, "list maps")
    return _names(conn, (ALG_P11_MAP,))


def create_map(conn, payload):
    if len(payload) <= 34:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "map without data")
    name = keys.field_text(payload[:33])
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    temporary = payload[33] != 0
    keys.STORE.add(keys.StoredObject(owner=owner, name=short, alg=ALG_P11_MAP,
                                     attrs=keys.ATTR_TEMPORARY if temporary else 0, data=bytes(payload[34:]),
                                     session=conn if temporary else None))
    return b""


def read_map(conn, payload):
    text, _ = keys.id_field(payload)
    obj = keys.get_object(conn, text)
    if obj.alg != ALG_P11_MAP:
        raise HsmError(D_ERR_INVALID_OPERATION, "not a PKCS#11 map")
    return obj.data


def update_map(conn, payload):
    if len(payload) != 37 + P11_MAP_SIZE:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"map update of {len(payload)} bytes")
    obj = keys.get_object(conn, keys.field_text(payload[:33]))
    if obj.alg != ALG_P11_MAP or len(obj.data) != P11_MAP_SIZE:
        raise HsmError(D_ERR_INVALID_OPERATION, "not a PKCS#11 map")
    (mask,) = struct.unpack_from("<I", payload, 33)
    new, data = payload[37:], bytearray(obj.data)
    for bit, (offset, size) in enumerate(P11_MAP_FIELDS):
        if mask & (1 << bit):
            data[offset:offset + size] = new[offset:offset + size]
    obj.data = bytes(data)
    obj.version += 1
    return b""


def list_sessions(conn, payload):
    _need(payload, 0, "list sessions")
    with conn.server._lock:
        live = list(conn.server._conns)
    items = []
    for other in live:
        name = other.session.get("user") if isinstance(getattr(other, "session", None), dict) else None
        if not name or other.closed:
            continue
        text = f"{other.peer}, id: {other.record.conn_id}, tls: {'y' if other.tls else 'n'}, {name}"
        items.append(struct.pack("<I", other.started) + text.encode() + b"\0")
    return items


# ---- IP filter ------------------------------------------------------------------
def ip_filter(conn, payload):
    _need(payload, 22, "IP filter")
    op, raw_user, address = payload[0], payload[1:18], struct.unpack_from("<I", payload, 18)[0]
    entries = []
    with _lock:
        if op == 1:
            _ip_filter["enabled"] = True
        elif op == 2:
            _ip_filter["enabled"] = False
        elif op == 33:
            entries = list(_ip_filter["entries"])
        elif op in (44, 55):
            # An entry without a user (an empty field) admits every user of the address.
            name = _user_text(raw_user) if any(raw_user) else ""
            if address in (0, 0xFFFFFFFF):
                raise HsmError(D_ERR_INVALID_PAYLOAD, "no address")
            entry = (name, address)
            if op == 44:
                if name:
                    _find(conn, name)
                if entry in _ip_filter["entries"]:
                    raise HsmError(D_ERR_OBJ_ALREADY_EXISTS, "entry exists")
                _ip_filter["entries"].append(entry)
            else:
                if entry not in _ip_filter["entries"]:
                    raise HsmError(D_ERR_CANNOT_OPEN_OBJ, "no such entry")
                _ip_filter["entries"].remove(entry)
        else:
            raise HsmError(D_ERR_INVALID_OPERATION, f"IP filter operation {op}")
        state = 1 if _ip_filter["enabled"] else 0
    out = b"".join(framing.message(IP_ENTRY_ID, name.encode().ljust(FIELD, b"\0") + struct.pack("<I", addr))
                   for name, addr in entries)
    return out + framing.pack_header(0, state)


def ip_filter_reply(conn, request):
    return ip_filter(conn, bytes(request.payload or b""))


# ---- registration -------------------------------------------------------------------

def _serve(fn, raw=False):
    """fn(conn, payload) -> bytes (one reply {0, n}) or a list (a listing stream);
    raw=True: fn(conn, request) -> bytes, a finished reply."""
    def serve(conn, request):
        try:
            out = fn(conn, request) if raw else fn(conn, bytes(request.payload or b""))
        except HsmError as exc:
            log.info("request %d refused with %d: %s", request.code, exc.code, exc)
            return framing.error_reply(exc.code)
        if raw:
            return out
        return _stream(out) if isinstance(out, list) else framing.message(0, out)
    serve.__name__ = fn.__name__
    serve.__module__ = fn.__module__
    return serve


def _raw_reply(fn):
    def run(conn, request):
        return framing.message(0, fn(conn, request))
    run.__name__ = fn.__name__
    run.__module__ = fn.__module__
    return run


for _code, _fn in {16: list_objs, 18: change_own_password, 21: create_user, 22: remove_user, 23: set_acl,
                   24: list_users, 30: get_acl, 36: list_trusts, 37: change_user_password, 38: create_map,
                   39: read_map, 40: list_maps, 41: update_map, 61: access_token, 62: new_auth_sa,
                   84: obj_count, 87: list_blobs, 507: block_user, 515: list_sessions, 516: get_nsauth}.items():
    handler(_code)(_serve(_fn))
handler(519)(_serve(ip_filter_reply, raw=True))
# the length word is the form; the id behind it is one field whatever the form
handler(51, header_only=True, payload=FIELD)(_serve(_raw_reply(del_auth_sa), raw=True))
handler(521, marker=True)(_serve(_raw_reply(token_cache), raw=True))
for _code in SHADOW_LEN:
    handler(_code)(_serve(_raw_reply(set_nsauth), raw=True))


def _control(server, command):
    op = command.get("op", "state")
    book = users.book(server)
    if op == "trust":
        with book._lock:
            book.users[command["truster"]].trusts[command["trustee"]] = int(command.get("perm", 0x2))
        return {}
    if op == "state":
        with book._lock:
            people = {name: {"acl": u.acl, "blocked": u.blocked, "failed_logins": u.failed_logins,
                             "tokens": len(u.tokens), "nsauth": list(u.nsauth), "cert": u.cert_der is not None}
                      for name, u in book.users.items()}
        with _lock:
            filt = {"enabled": _ip_filter["enabled"], "entries": [list(e) for e in _ip_filter["entries"]]}
        return {"users": people, "ip_filter": filt}
    if op == "reset":
        with book._lock:
            for u in book.users.values():
                u.trusts = {}
        with _lock:
            _ip_filter["enabled"] = False
            _ip_filter["entries"] = []
        return {}
    raise ValueError(f"user_admin: unknown op {op!r}")


control.register_command("user_admin", _control)
