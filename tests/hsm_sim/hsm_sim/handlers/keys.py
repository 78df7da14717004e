# SPDX-License-Identifier: Apache-2.0
"""Keys and objects of the simulated HSM.

Every user has an object store: name -> StoredObject (algorithm, attribute
word, version, stored bytes, metadata, blocked flag, usage statistics). The
requests served here are the ones the client's key and object layer sends:
key generation (2), removal (3, and 34 for map objects), object information
(4), object export (20, and 35 for a map object's value), random bytes (15),
map creation (33), renaming (53), the SP 800-57 record (64), object
statistics (83) and blocking (514).

Names: a plain name of 1 to 32 characters addresses an object of the logged
user; "user/name" (user 1 to 16 characters, name 1 to 32) addresses another
user's object and is only granted to its owner. Names are made of letters,
digits and "_-.@". An owner may grant another user read access to its
objects (the read bit 0x2 of the access word it writes for that user,
request 23): reads by name (object information, key handles, the payment
requests that use a key) then reach its objects too.

Key material is generated for real with python3-cryptography (the openssl
command line for the elliptic curves the Python package does not know);
post-quantum keys (500 to 517) are random bytes of their parameter set's
sizes, enough to keep, list and describe them.
"""
import logging
import os
import re
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, x448, x25519

from .. import framing
from ..errors import (  # noqa: F401 (names the other handler modules import from here)
    D_ERR_ACCESS_DENIED as ERR_ACCESS_DENIED,
    D_ERR_CANNOT_OPEN_OBJ as ERR_CANNOT_OPEN_OBJ,
    D_ERR_INVALID_OPERATION as ERR_INVALID_OPERATION,
    D_ERR_INVALID_KEY as ERR_INVALID_KEY,
    D_ERR_OBJ_NOT_EXPORTABLE as ERR_OBJ_NOT_EXPORTABLE,
    D_ERR_INVALID_PAYLOAD as ERR_INVALID_PAYLOAD,
    D_ERR_OBJ_ALREADY_EXISTS as ERR_OBJ_ALREADY_EXISTS,
    D_ERR_INVALID_OBJ_NAME as ERR_INVALID_OBJ_NAME,
    D_ERR_ACCESS_DENIED_OBJ_BLOCKED as ERR_ACCESS_DENIED_OBJ_BLOCKED,
    D_ERR_CANNOT_GEN_RSA_KEY as ERR_CANNOT_GEN_RSA_KEY,
    D_ERR_CANNOT_GEN_ECC_CURVE as ERR_CANNOT_GEN_ECC_CURVE,
)
from ..errors import LONG_ID_FIELD, MAX_CHUNK, SHORT_ID_FIELD, HsmError
from .. import rsa_pool
from ..faults import control as control_socket
from . import handler, on_connection_end

log = logging.getLogger("hsm_sim.keys")

# Result codes the HSM answers with.

ATTR_EXPORTABLE = 0x1
ATTR_TEMPORARY = 0x4
ATTR_RSA_EXP3 = 0x800

RSA_BITS = {4: 512, 5: 1024, 6: 2048, 11: 4096, 121: 1152, 122: 1408, 131: 1536, 130: 1976,
            123: 1984, 124: 8192, 126: 2304, 127: 2560, 128: 2816, 129: 3072}

# Algorithm id -> OpenSSL curve short name.
EC_CURVES = {
    18: "secp112r1", 19: "secp112r2", 20: "secp128r1", 21: "secp128r2", 22: "secp160k1",
    23: "secp160r1", 24: "secp160r2", 25: "secp192k1", 26: "prime192v1", 27: "secp224k1",
    28: "secp224r1", 29: "secp256k1", 30: "prime256v1", 31: "secp384r1", 32: "secp521r1",
    33: "prime192v2", 34: "prime192v3", 35: "prime239v1", 36: "prime239v2", 37: "prime239v3",
    38: "brainpoolP160r1", 39: "brainpoolP160t1", 40: "brainpoolP192r1", 41: "brainpoolP192t1",
    42: "brainpoolP224r1", 43: "brainpoolP224t1", 44: "brainpoolP256r1", 45: "brainpoolP256t1",
    46: "brainpoolP320r1", 47: "brainpoolP320t1", 48: "brainpoolP384r1", 49: "brainpoolP384t1",
    50: "brainpoolP512r1", 51: "brainpoolP512t1",
}
_PY_CURVES = {
    "prime192v1": ec.SECP192R1, "secp224r1": ec.SECP224R1, "prime256v1": ec.SECP256R1,
    "secp384r1": ec.SECP384R1, "secp521r1": ec.SECP521R1, "secp256k1": ec.SECP256K1,
    "brainpoolP256r1": ec.BrainpoolP256R1, "brainpoolP384r1": ec.BrainpoolP384R1,
    "brainpoolP512r1": ec.BrainpoolP512R1,
}
EDX = {201: ed25519.Ed25519PrivateKey, 202: ed448.Ed448PrivateKey,
       203: x25519.X25519PrivateKey, 204: x448.X448PrivateKey}
SYM_LEN = {1: 8, 2: 16, 3: 24, 91: 24, 7: 16, 8: 24, 9: 32, 10: 16, 89: 16}
DES_FAMILY = {1, 2, 3, 91}
HMAC_LEN = {92: 16, 93: 20, 94: 32, 95: 48, 96: 64, 97: 28, 98: 28, 99: 32, 100: 48, 101: 64}
CMAC_LEN = {250: 16, 251: 16}
MAP_ALGS = {90, 125}
# Post-quantum keys (no post-quantum library here): random private bytes of
# the parameter set's private-key size (ML-DSA and ML-KEM in seed form) and a
# random public key of its size; request 2 only has to keep them.
PQC_SIZES = {500: (32, 1312), 501: (32, 1952), 502: (32, 2592),
             503: (64, 800), 504: (64, 1184), 505: (64, 1568)}
PQC_SIZES.update({alg: (64, 32) for alg in (506, 507, 508, 509)})
PQC_SIZES.update({alg: (96, 48) for alg in (510, 511, 512, 513)})
PQC_SIZES.update({alg: (128, 64) for alg in (514, 515, 516, 517)})

_NAME_CHARS = re.compile(r"^[A-Za-z0-9_.@-]+$")


@dataclass
class ObjStat:
    t_first: int = 0
    u_first: int = 0
    u_last: int = 0
    count: int = 0

    def touch(self):
        now_us = int(time.time() * 1_000_000)
        if self.count == 0:
            self.t_first = now_us // 1_000_000
            self.u_first = now_us
        self.u_last = now_us
        self.count += 1

    def pack(self):
        return struct.pack("<QQQQ", self.t_first, self.u_first, self.u_last, self.count)


@dataclass
class StoredObject:
    owner: str
    name: str
    alg: int
    attrs: int
    data: bytes
    version: int = 1
    metadata: dict = field(default_factory=dict)
    blocked: bool = False
    public_der: bytes = b""  # public key of a key pair (SubjectPublicKeyInfo)
    session: object = None  # the session a temporary object belongs to
    local: bool = False  # generated in the HSM (not imported)
    created: int = field(default_factory=lambda: int(time.time()))
    last_change: int = 0
    touch: ObjStat = field(default_factory=ObjStat)
    usage: ObjStat = field(default_factory=ObjStat)

    def describe(self):
        """What the test control query reports (no key bytes)."""
        return {"owner": self.owner, "name": self.name, "alg": self.alg, "attrs": self.attrs,
                "version": self.version, "blocked": self.blocked, "data_len": len(self.data),
                "temporary": bool(self.attrs & ATTR_TEMPORARY), "metadata": dict(self.metadata),
                "public_key_der": self.public_der.hex()}


# Set by the user administration module: whether owner granted reader read
# access to its objects.
def read_granted(owner, reader):
    return READ_GRANT_CHECK is not None and READ_GRANT_CHECK(owner, reader)


READ_GRANT_CHECK = None


class ObjectStore:
    def __init__(self):
        self._lock = threading.Lock()
        self._objects = {}  # (owner, name) -> StoredObject

    # -- names ---------------------------------------------------------
    @staticmethod
    def resolve(user, text, read=False):
        """(owner, name) that a request's id addresses for this user; read:
        another owner's object is reachable when that owner granted it."""
        if not text:
            raise HsmError(ERR_INVALID_OBJ_NAME, "empty name")
        if "/" in text:
            owner, _, name = text.partition("/")
            if not owner or len(owner) > 16 or not _NAME_CHARS.match(owner):
                raise HsmError(ERR_INVALID_OBJ_NAME, "bad owner")
        else:
            owner, name = user, text
        if not name or len(name) > 32 or not _NAME_CHARS.match(name):
            raise HsmError(ERR_INVALID_OBJ_NAME, "bad name")
        if owner is None:
            raise HsmError(ERR_ACCESS_DENIED, "no user")
        if owner != user and not (read and read_granted(owner, user)):
            raise HsmError(ERR_ACCESS_DENIED, "object of another user")
        return owner, name

    # -- store -----------------------------------------------------------
    def add(self, obj):
        with self._lock:
            key = (obj.owner, obj.name)
            if key in self._objects:
                raise HsmError(ERR_OBJ_ALREADY_EXISTS, obj.name)
            self._objects[key] = obj

    def get(self, user, text):
        key = self.resolve(user, text, read=True)
        with self._lock:
            obj = self._objects.get(key)
        if obj is None:
            raise HsmError(ERR_CANNOT_OPEN_OBJ, text)
        obj.touch.touch()
        return obj

    def remove(self, user, text, only_maps=False):
        key = self.resolve(user, text)
        with self._lock:
            obj = self._objects.get(key)
            if obj is None:
                raise HsmError(ERR_CANNOT_OPEN_OBJ, text)
            if only_maps and obj.alg not in MAP_ALGS:
                raise HsmError(ERR_INVALID_OPERATION, "not a map object")
            del self._objects[key]

    def rename(self, user, old, new):
        old_key = self.resolve(user, old)
        new_key = self.resolve(user, new)
        with self._lock:
            obj = self._objects.get(old_key)
            if obj is None:
                raise HsmError(ERR_CANNOT_OPEN_OBJ, old)
            if new_key in self._objects:
                raise HsmError(ERR_OBJ_ALREADY_EXISTS, new)
            del self._objects[old_key]
            obj.owner, obj.name = new_key
            obj.version += 1
            obj.last_change = int(time.time())
            self._objects[new_key] = obj

    def drop_session(self, session):
        """Temporary objects live as long as the session that made them."""
        with self._lock:
            for key in [k for k, o in self._objects.items() if o.session is session]:
                del self._objects[key]

    def snapshot(self, user=None):
        with self._lock:
            return [o.describe() for o in self._objects.values() if user is None or o.owner == user]

    def clear(self):
        with self._lock:
            self._objects.clear()


STORE = ObjectStore()


# -- key material ------------------------------------------------------------
def _der_private(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _der_spki(pub):
    return pub.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def _openssl_ec(curve_name):
    pem = subprocess.run(["openssl", "ecparam", "-name", curve_name, "-genkey", "-noout",
                          "-outform", "DER"], check=True, capture_output=True).stdout
    pub = subprocess.run(["openssl", "ec", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=pem, check=True, capture_output=True).stdout
    return pem, pub


def _odd_parity(data):
    out = bytearray(data)
    for i, b in enumerate(out):
        ones = bin(b >> 1).count("1")
        out[i] = (b & 0xFE) | (0 if ones % 2 else 1)
    return bytes(out)


def generate_key(alg, attrs):
    """(stored bytes, DER public key or b"") for a new key of this algorithm."""
    if alg in RSA_BITS:
        exponent = 3 if attrs & ATTR_RSA_EXP3 else 65537
        try:
            key = rsa_pool.new_key(exponent, RSA_BITS[alg])
        except ValueError as exc:
            raise HsmError(ERR_CANNOT_GEN_RSA_KEY, str(exc)) from exc
        pub_pkcs1 = key.public_key().public_bytes(serialization.Encoding.DER,
                                                  serialization.PublicFormat.PKCS1)
        pri_pkcs1 = key.private_bytes(serialization.Encoding.DER,
                                      serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption())
        # The HSM keeps an RSA key as its public part followed by its private part.
        return pub_pkcs1 + pri_pkcs1, _der_spki(key.public_key())
    if alg in EC_CURVES:
        curve = EC_CURVES[alg]
        if curve in _PY_CURVES:
            key = ec.generate_private_key(_PY_CURVES[curve]())
            sec1 = key.private_bytes(serialization.Encoding.DER,
                                     serialization.PrivateFormat.TraditionalOpenSSL,
                                     serialization.NoEncryption())
            return sec1, _der_spki(key.public_key())
        try:
            return _openssl_ec(curve)
        except (OSError, subprocess.CalledProcessError) as exc:
            raise HsmError(ERR_CANNOT_GEN_ECC_CURVE, curve) from exc
    if alg in EDX:
        key = EDX[alg].generate()
        return _der_private(key), _der_spki(key.public_key())
    if alg in SYM_LEN:
        data = os.urandom(SYM_LEN[alg])
        if alg in DES_FAMILY:
            data = _odd_parity(data)
        return data, b""
    if alg in HMAC_LEN:
        return os.urandom(HMAC_LEN[alg]), b""
    if alg in CMAC_LEN:
        return os.urandom(CMAC_LEN[alg]), b""
    if alg in PQC_SIZES:
        private_len, public_len = PQC_SIZES[alg]
        return os.urandom(private_len), os.urandom(public_len)
    raise HsmError(ERR_INVALID_KEY, f"no key generation for algorithm {alg}")


# -- wire helpers -------------------------------------------------------------
def field_text(raw):
    """The text of a zero-filled name field (all of it when no zero ends it)."""
    end = raw.find(b"\0")
    text = raw if end < 0 else raw[:end]
    try:
        return text.decode("ascii")
    except UnicodeDecodeError as exc:
        raise HsmError(ERR_INVALID_OBJ_NAME, "not ascii") from exc


def id_field_text(raw):
    """The name in an object-id field, which has the form its length asks for:
    33 bytes for names of 1 to 32 characters, 50 bytes for 33 to 49. Any
    other pairing means the client cut or padded a name wrongly."""
    text = field_text(raw)
    if len(raw) == SHORT_ID_FIELD:
        fits = len(text) < SHORT_ID_FIELD
    elif len(raw) == LONG_ID_FIELD:
        fits = SHORT_ID_FIELD <= len(text) < LONG_ID_FIELD
    else:
        fits = False
    if not fits:
        raise HsmError(ERR_INVALID_PAYLOAD, f"a name of {len(text)} characters in a {len(raw)}-byte id field")
    return text


def id_field(payload, extra=0):
    """The object id of an id-form payload: 33 or 50 bytes, then `extra` bytes."""
    if len(payload) == SHORT_ID_FIELD + extra:
        return id_field_text(payload[:SHORT_ID_FIELD]), payload[SHORT_ID_FIELD:]
    if len(payload) == LONG_ID_FIELD + extra:
        return id_field_text(payload[:LONG_ID_FIELD]), payload[LONG_ID_FIELD:]
    raise HsmError(ERR_INVALID_PAYLOAD, f"id payload of {len(payload)} bytes")


# -- requests -------------------------------------------------------------------
# Each takes (user, session, header word 2, payload) and returns the reply
# payload bytes; HsmError becomes the error reply.

def add_key(session, owner, name, alg, attrs, data, public_der=b"", local=False):
    """Stores a key made or brought in by a request: a temporary one dies with
    its session, an HMAC key keeps its length in its metadata."""
    obj = StoredObject(owner=owner, name=name, alg=alg, attrs=attrs, data=data,
                       session=session if attrs & ATTR_TEMPORARY else None)
    obj.public_der = public_der
    obj.local = local
    if alg in HMAC_LEN:
        obj.metadata["HSM_OBJ_LEN"] = len(data)
    STORE.add(obj)
    return obj


def create_key(user, session, _length, payload):
    if len(payload) != 58:
        raise HsmError(ERR_INVALID_PAYLOAD, "create key")
    alg, attrs = struct.unpack_from("<II", payload)
    text = field_text(payload[8:58])
    owner, name = ObjectStore.resolve(user, text)
    data, pub = generate_key(alg, attrs)
    add_key(session, owner, name, alg, attrs, data, pub, local=True)
    return b""


def remove_obj(user, _session, _length, payload, only_maps=False):
    text, _ = id_field(payload)
    STORE.remove(user, text, only_maps)
    return b""


def obj_info(user, _session, _length, payload):
    text, _ = id_field(payload)
    obj = STORE.get(user, text)
    return struct.pack("<III", obj.version, obj.alg, obj.attrs)


def _is_key_material(obj):
    return (obj.alg in RSA_BITS or obj.alg in EC_CURVES or obj.alg in EDX or obj.alg in SYM_LEN
            or obj.alg in HMAC_LEN or obj.alg in CMAC_LEN or obj.alg in PQC_SIZES)


def obj_export(user, _session, _length, payload):
    text, _ = id_field(payload)
    obj = STORE.get(user, text)
    if obj.blocked:
        raise HsmError(ERR_ACCESS_DENIED_OBJ_BLOCKED, text)
    if _is_key_material(obj) and not obj.attrs & ATTR_EXPORTABLE:
        raise HsmError(ERR_OBJ_NOT_EXPORTABLE, text)
    return obj.data


def map_value(user, _session, _length, payload):
    text, _ = id_field(payload)
    obj = STORE.get(user, text)
    if obj.alg not in MAP_ALGS:
        raise HsmError(ERR_INVALID_OPERATION, "not a map object")
    if obj.blocked:
        raise HsmError(ERR_ACCESS_DENIED_OBJ_BLOCKED, text)
    return obj.data


def new_map(user, session, _length, payload):
    if len(payload) != 107:
        raise HsmError(ERR_INVALID_PAYLOAD, "new map")
    text = field_text(payload[:33])
    owner, name = ObjectStore.resolve(user, text)
    STORE.add(StoredObject(owner=owner, name=name, alg=90, attrs=0, data=bytes(payload[33:107])))
    return b""


def rename_obj(user, _session, _length, payload):
    if len(payload) != 100:
        raise HsmError(ERR_INVALID_PAYLOAD, "rename")
    STORE.rename(user, field_text(payload[:50]), field_text(payload[50:100]))
    return b""


def sp80057(user, _session, _length, payload):
    if len(payload) != 50:
        raise HsmError(ERR_INVALID_PAYLOAD, "sp800-57")
    obj = STORE.get(user, field_text(payload))
    last = obj.last_change or obj.created
    # init, active, process start, protect start, deactivation, compromise occurrence,
    # compromised, archived, last change, original creation, mask of the set fields, state.
    fields = [obj.created, obj.created, obj.created, obj.created, 0, 0, 0, 0, last, obj.created]
    mask = sum(1 << i for i, v in enumerate(fields) if v)
    state = 2 if obj.blocked else 1
    return struct.pack("<10QQB", *fields, mask, state)


def obj_stats(user, _session, _length, payload):
    if len(payload) != 50:
        raise HsmError(ERR_INVALID_PAYLOAD, "statistics")
    obj = STORE.get(user, field_text(payload))
    return obj.touch.pack() + obj.usage.pack()


def block_obj(user, _session, _length, payload):
    text, op = id_field(payload, extra=1)
    obj = STORE.get(user, text)
    op = op[0]
    if op == 0xFE:
        return bytes([0xFF if obj.blocked else 0x00])
    if op == 0xFF:
        obj.blocked = True
    elif op == 0x00:
        obj.blocked = False
    else:
        raise HsmError(ERR_INVALID_PAYLOAD, f"block operation {op:#x}")
    obj.last_change = int(time.time())
    return b""


def random_bytes(_user, _session, length, payload):
    if payload or not 1 <= length <= MAX_CHUNK:
        raise HsmError(ERR_INVALID_PAYLOAD, f"random count {length}")
    return os.urandom(length)


# -- registration ----------------------------------------------------------------
def _user(conn):
    session = getattr(conn, "session", None) or {}
    return session.get("user")


user_of = _user


def get_object(conn, text):
    """The logged-in user's object named text (HsmError when absent or not allowed)."""
    return STORE.get(_user(conn), text)


def _named_after(serve, fn):
    serve.__name__ = fn.__name__
    serve.__module__ = fn.__module__  # the registry names the handler after its own module
    return serve


def refusing(fn, logger=None):
    """Wraps a handler fn(conn, request) -> reply: an HsmError becomes the
    error reply, with a log line on logger when one is given."""
    def serve(conn, request):
        try:
            return fn(conn, request)
        except HsmError as exc:
            if logger is not None:
                logger.info("request %d refused with %d: %s", request.code, exc.code, exc)
            return framing.error_reply(exc.code)
    return _named_after(serve, fn)


def serve_refusals(fn, logger):
    """Wraps a handler fn(conn, request) -> payload: the payload is the
    success reply's, an HsmError becomes the error reply."""
    def serve(conn, request):
        return framing.message(0, fn(conn, request))
    return refusing(_named_after(serve, fn), logger)


def _serve(fn, **kwargs):
    def serve(conn, request):
        try:
            payload = fn(_user(conn), conn, request.length_field, bytes(request.payload or b""),
                         **kwargs)
        except HsmError as exc:
            log.info("request refused with %d: %s", exc.code, exc)
            return framing.error_reply(exc.code)
        return framing.message(0, payload)
    return _named_after(serve, fn)


_SERVED = {
    2: _serve(create_key),
    3: _serve(remove_obj),
    4: _serve(obj_info),
    20: _serve(obj_export),
    33: _serve(new_map),
    34: _serve(remove_obj, only_maps=True),
    35: _serve(map_value),
    53: _serve(rename_obj),
    64: _serve(sp80057),
    83: _serve(obj_stats),
    514: _serve(block_obj),
}
for _code, _fn in _SERVED.items():
    handler(_code)(_fn)
# The count of random bytes rides in the length word: no payload follows.
_SERVED[15] = handler(15, marker=True)(_serve(random_bytes))


def handler_reply(code, conn, request):
    """The reply the simulator gives (for the simulator's own tests)."""
    return _SERVED[code](conn, request)


# -- control -------------------------------------------------------------------------
def put_from_command(command, data, public=b""):
    """Stores the object a control command names (owner, name, alg, attrs);
    a refusal of the store refuses the command."""
    obj = StoredObject(owner=command["owner"], name=command["name"], alg=int(command["alg"]),
                       attrs=int(command.get("attrs", 0)), data=data)
    obj.public_der = public
    try:
        STORE.add(obj)
    except HsmError as exc:
        raise ValueError(str(exc)) from exc
    return obj


def control(command):
    """Test control command "keys": op "list" (optionally for one "user"), "clear",
    "put" (an object given whole: owner, name, alg, attrs, data_hex; for
    objects the client cannot create itself, such as public-key blobs) or
    "generate" (owner, name, alg, attrs: a key made here, as request 2 makes
    it, for tests whose client only uses keys) or "remove" (owner, name: an
    object taken away behind the client's back)."""
    op = command.get("op", "list")
    if op == "list":
        return {"objects": STORE.snapshot(command.get("user"))}
    if op == "clear":
        STORE.clear()
        return {}
    if op == "put":
        put_from_command(command, bytes.fromhex(command.get("data_hex", "")))
        return {}
    if op == "generate":
        try:
            data, pub = generate_key(int(command["alg"]), int(command.get("attrs", 0)))
        except HsmError as exc:
            raise ValueError(str(exc)) from exc
        put_from_command(command, data, pub)
        return {"public_key_der": pub.hex()}
    if op == "remove":
        try:
            STORE.remove(command["owner"], command["name"])
        except HsmError as exc:
            raise ValueError(str(exc)) from exc
        return {}
    raise ValueError(f"keys: unknown op {op!r}")


control_socket.register_command("keys", lambda _server, command: control(command))


@on_connection_end
def connection_ended(conn):
    """Temporary objects die with the session that made them."""
    STORE.drop_session(conn)
