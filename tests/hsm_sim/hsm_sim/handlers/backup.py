# SPDX-License-Identifier: Apache-2.0
"""Backups: one object as a PIN-protected blob (59) and back (60); the whole
device streamed out (65, or 13 on older firmware) and back in (58, or 14 on
older firmware).

Blobs and backup streams are sealed with AES-256-GCM under a key derived
from the PIN (PBKDF2-HMAC-SHA256); a wrong PIN gives 5028. A whole-device
backup is the 8-byte header b"VKBK" + u32 1, then salt, nonce and the sealed
list of every object, then the filler bytes asked for with set_pad (so
tests can make it span many blocks). A restore replaces every object.

Requests 65 and 58 are known from firmware 3.10.0.1 and 3.9.0.2 on (the
firmware version the auth control command sets); older firmware answers
5019, as a device that does not know them.

Tests steer and inspect it with {"cmd": "backup", "op": ...}:
  reset              no filler, empty log
  set_pad n          filler bytes appended to each backup stream
  cut n              the next backup stream breaks off after n bytes (connection closed)
  dump path          writes the last backup stream sent to path
  log                {"requests": [{"code", "pin_len", "blen", "no_net", ...}], "last_len": n}
"""
import base64
import json
import logging
import os
import struct
import threading

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from .. import errors, framing, users
from ..errors import HsmError
from ..faults import control as control_socket
from . import core, handler, keys

log = logging.getLogger("hsm_sim.backup")

BACKUP_OBJ = 59
RESTORE_OBJ = 60
GET_BACKUP = 13
RESTORE_BACKUP = 14
RESTORE_BACKUP_EX = 58
GET_BACKUP_EX = 65

OBJ_RECORD = 83          # id field 50, PIN field 33
PIN_FIELD = 32
RESTORE_EX_RECORD = 42   # PIN 33, mode 1, length 8
RESTORE_RECORD = 36      # PIN 32, length word 4
NO_NET_BIT = 0x80000000
STREAM_HEAD = b"VKBK" + struct.pack("<I", 1)
KDF_ROUNDS = 10000
MIN_BACKUP_EX = (3, 10, 0, 1)
MIN_RESTORE_EX = (3, 9, 0, 2)

_lock = threading.Lock()
_state = {}


def _reset():
    with _lock:
        _state.clear()
        _state.update(pad=0, cut=None, last=b"", requests=[])


_reset()


def _note(**fields):
    with _lock:
        _state["requests"].append(fields)


def _firmware():
    word = core.INFO_TEXTS[0].split()[-1]
    return tuple(int(p) for p in word.split("-")[0].split("."))


def _field(raw, what):
    end = raw.find(b"\0")
    text = raw if end < 0 else raw[:end]
    if not text:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, f"empty {what}")
    return text


def _pin_ok(pin):
    if not 8 <= len(pin) <= 32:
        raise HsmError(errors.D_ERR_INVALID_BACKUP_PIN_OR_LEN, f"PIN of {len(pin)} bytes")
    return pin


def _key(pin, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=KDF_ROUNDS).derive(pin)


def _seal(pin, plain):
    salt, nonce = os.urandom(16), os.urandom(12)
    return salt + nonce + AESGCM(_key(pin, salt)).encrypt(nonce, plain, None)


def _open(pin, sealed):
    if len(sealed) < 28 + 16:
        raise HsmError(errors.D_ERR_CANNOT_RESTORE_BACKUP_BLOB, "sealed data too short")
    try:
        return AESGCM(_key(pin, sealed[:16])).decrypt(sealed[16:28], sealed[28:], None)
    except InvalidTag as exc:
        raise HsmError(errors.D_ERR_INVALID_BACKUP_PIN_OR_LEN, "wrong PIN or damaged data") from exc


def _obj_to_dict(obj):
    return {"owner": obj.owner, "name": obj.name, "alg": obj.alg, "attrs": obj.attrs,
            "data": base64.b64encode(obj.data).decode(), "pub": base64.b64encode(obj.public_der).decode()}


def _obj_from_dict(d, owner=None, name=None):
    obj = keys.StoredObject(owner=owner or d["owner"], name=name or d["name"], alg=d["alg"], attrs=d["attrs"],
                            data=base64.b64decode(d["data"]))
    obj.public_der = base64.b64decode(d["pub"])
    return obj


def _refusing(fn, close_on_error=False):
    def serve(conn, request):
        try:
            return fn(conn, request)
        except HsmError as exc:
            log.info("request %d refused with %d: %s", request.code, exc.code, exc)
            if close_on_error:
                # A stream cut short leaves its bytes unread: nothing after it is in step.
                conn.write(framing.error_reply(exc.code))
                conn.end("close")
                return None
            return framing.error_reply(exc.code)
    serve.__name__ = fn.__name__
    serve.__module__ = fn.__module__
    return serve


# -- one object ------------------------------------------------------------------
def _obj_record(payload):
    if len(payload) < OBJ_RECORD:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, f"record of {len(payload)} bytes")
    if 0 not in payload[:50] or 0 not in payload[50:83]:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, "field without terminator")
    name = _field(payload[:50], "id").decode("ascii", errors="replace")
    pin = _pin_ok(_field(payload[50:83], "PIN"))
    return name, pin, payload[OBJ_RECORD:]


def backup_obj(conn, request):
    name, pin, rest = _obj_record(request.payload)
    if rest:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, "bytes after the record")
    obj = keys.get_object(conn, name)
    _note(code=BACKUP_OBJ, name=name, pin_len=len(pin))
    return framing.message(0, _seal(pin, json.dumps(_obj_to_dict(obj)).encode()))


def restore_obj(conn, request):
    name, pin, blob = _obj_record(request.payload)
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    plain = _open(pin, blob)
    keys.STORE.add(_obj_from_dict(json.loads(plain), owner, short))
    _note(code=RESTORE_OBJ, name=name, pin_len=len(pin), blob_len=len(blob))
    return framing.pack_header(0, 0)


handler(BACKUP_OBJ)(_refusing(backup_obj))
handler(RESTORE_OBJ)(_refusing(restore_obj))


# -- the whole device --------------------------------------------------------------
def _stream(pin):
    with keys.STORE._lock:
        objects = [_obj_to_dict(o) for o in keys.STORE._objects.values() if not o.attrs & keys.ATTR_TEMPORARY]
    with _lock:
        pad = _state["pad"]
    sealed = _seal(pin, json.dumps(objects).encode())
    stream = STREAM_HEAD + struct.pack("<I", len(sealed)) + sealed + os.urandom(pad)
    with _lock:
        _state["last"] = stream
    return stream


def _restore(conn, pin, blen, code, mode):
    head = conn.read_exact(len(STREAM_HEAD), "backup header")
    if blen < len(STREAM_HEAD) + 4 or head != STREAM_HEAD:
        raise HsmError(errors.D_ERR_CANNOT_RESTORE_BACKUP_BLOB, "not a backup stream")
    conn.write(framing.pack_header(0, 0))
    body = conn.read_exact(blen - len(STREAM_HEAD), "backup body")
    (sealed_len,) = struct.unpack_from("<I", body)
    plain = _open(pin, body[4:4 + sealed_len])
    restored = [_obj_from_dict(d) for d in json.loads(plain)]
    keys.STORE.clear()
    for obj in restored:
        keys.STORE.add(obj)
    _note(code=code, pin_len=len(pin), blen=blen, no_net=bool(mode), objects=len(restored))
    log.info("restored %d objects from a %d-byte backup", len(restored), blen)
    return framing.pack_header(0, 0)


def get_backup_ex(conn, request):
    if _firmware() < MIN_BACKUP_EX:
        raise HsmError(errors.D_ERR_NOT_IMPLEMENTED, "request unknown to this firmware")
    if len(request.payload) != PIN_FIELD:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, "backup record")
    pin = _pin_ok(_field(request.payload, "PIN"))
    stream = _stream(pin)
    _note(code=GET_BACKUP_EX, pin_len=len(pin), blen=len(stream))
    with _lock:
        cut, _state["cut"] = _state["cut"], None
    # The length reply and the backup go out in one send, as a device across
    # a network often delivers them: the client reads both in one go.
    conn.write(framing.message(0, struct.pack("<Q", len(stream))) + (stream if cut is None else stream[:cut]))
    if cut is not None:
        conn.end("close")
    return None


def get_backup(conn, request):
    if len(request.payload) != PIN_FIELD:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, "backup record")
    pin = _pin_ok(_field(request.payload, "PIN"))
    stream = _stream(pin)
    _note(code=GET_BACKUP, pin_len=len(pin), blen=len(stream))
    return framing.message(0, stream)


def restore_backup_ex(conn, request):
    if _firmware() < MIN_RESTORE_EX:
        raise HsmError(errors.D_ERR_NOT_IMPLEMENTED, "request unknown to this firmware")
    if request.length_field != 0:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, f"length word {request.length_field}")
    record = conn.read_exact(RESTORE_EX_RECORD, "restore record")
    if 0 not in record[:33]:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, "PIN without terminator")
    pin = _pin_ok(_field(record[:33], "PIN"))
    mode = record[33]
    (blen,) = struct.unpack_from("<Q", record, 34)
    return _restore(conn, pin, blen, RESTORE_BACKUP_EX, mode)


def restore_backup(conn, request):
    record = conn.read_exact(RESTORE_RECORD, "restore record")
    pin = _pin_ok(_field(record[:PIN_FIELD], "PIN"))
    (word,) = struct.unpack_from("<I", record, PIN_FIELD)
    blen = word & ~NO_NET_BIT
    if blen != request.length_field:
        raise HsmError(errors.D_ERR_INVALID_PAYLOAD, f"length word {request.length_field} for {blen} bytes")
    return _restore(conn, pin, blen, RESTORE_BACKUP, word & NO_NET_BIT)


handler(GET_BACKUP_EX)(_refusing(get_backup_ex))
handler(GET_BACKUP)(_refusing(get_backup))
# The length word of 58 is 0 and that of 14 the file size: each reads its own record.
handler(RESTORE_BACKUP_EX, header_only=True)(_refusing(restore_backup_ex, close_on_error=True))
handler(RESTORE_BACKUP, header_only=True)(_refusing(restore_backup, close_on_error=True))


def _control(_server, command):
    op = command.get("op")
    if op == "reset":
        _reset()
        return {}
    if op == "set_pad":
        n = int(command["n"])
        if not 0 <= n <= 64 * 1024 * 1024:
            raise ValueError("backup set_pad: 'n' out of range")
        with _lock:
            _state["pad"] = n
        return {}
    if op == "cut":
        with _lock:
            _state["cut"] = int(command["n"])
        return {}
    if op == "dump":
        with _lock:
            data = _state["last"]
        with open(command["path"], "wb") as out:
            out.write(data)
        return {"len": len(data)}
    if op == "log":
        with _lock:
            return {"requests": list(_state["requests"]), "last_len": len(_state["last"])}
    raise ValueError(f"backup: unknown op {op!r}")


control_socket.register_command("backup", _control)
