# SPDX-License-Identifier: Apache-2.0
"""Administration requests and the payment daemon's settings.

Requests served here (payloads after the 8-byte header, little-endian):
- 511 set the clock: day (u16), month from 0 (u8), year from 1900 (u16),
  hour, minute, second (u8 each). A date that does not exist is refused
  (5021); the information block's date runs on from the new time.
- 513 password policy: operation (u8, 1 set, 2 get) and seven policy bytes
  (zero for a get). A get answers the seven bytes.
- 517 replication pulse (header only), 518 node message: operation (u8,
  1 test, 2 down, 3 add, 4 remove) and the node's IPv4 address (4 bytes,
  network order). Testing, downing or removing a node that was never added
  is refused (5004); an unknown operation is 5021.
- 520 log cache, the operation in the length word: 0 answers the state
  (u32, 1 enabled), 1 enables, 2 disables; any other is 5021.
- 63 TLS bundle: key id (50) and certificate id (50), each terminated
  within its field or filling it; an empty id is 5021.
- 527 global object statistics (header only): 40 records of 64 bytes,
  totals first; the totals' usage count is the number of objects stored.
- 534 set the security-policy flags (u32; a bit above bit 2 is 5021),
  535 get them (u32).
- 537 health-monitor counters (six u64).
- 542 zeroization completed, 543 DRBG health test (header only, status).
- 547 replication domain: 33 bytes, at most 32 characters and a NUL
  (otherwise 5021); the information block reports it.
- 32001 payment daemon on or off: user (17, zero) and status (u8, 0 or 1).
- 32002 reset its configuration, 32003 read it (a JSON document, below).
- 32004 message header length, 32005 PIN length, 32006 restrict KCV: one
  byte each.
- 32007 key alias: key (160) and alias (160), each terminated in its field;
  an empty key is 5021, an empty alias removes the key's alias.

The configuration document is {"eftd", "activ", "msg-hdr-len", "pin-len",
"restrict-kcv", "alias": [{key: alias}, ...]} for partition 0.

Control command {"cmd": "admin", "op": ...}:
  reset                 defaults
  get                   the state (clock set, policy, flags, log cache, nodes, domain, bundle, daemon)
  set_nodes nodes [..]  the node list (dotted addresses), as if added with 518
  set_domain domain     the replication domain, as if set with 547 (any text: an HSM keeps what it is sent)
  set_policy            policy: the seven bytes request 513 reads (max invalid logins, expiry,
                        history, minimum length, special, upper, lower)
  set_eftd_doc text|null answer 32003 with this text instead of the document built from the state
"""
import calendar
import json
import logging
import struct
import threading

from .. import framing
from ..errors import D_ERR_CANNOT_OPEN_OBJ, D_ERR_INVALID_PAYLOAD, HsmError
from ..faults import control as control_socket
from . import handler, info, keys

SET_TLS_BUNDLE = 63
SET_DATE_TIME = 511
PWD_SEC_POLICY = 513
REPL_PULSE = 517
REPL_NODE_MSG = 518
LOG_CACHE = 520
GLOBAL_OBJ_STATS = 527
SET_SEC_GFLAGS = 534
GET_SEC_GFLAGS = 535
HMON_INFO = 537
TSSP_ZERO_DONE = 542
DRBG_HEALTH_TEST = 543
SET_REPL_DOMAIN = 547
EFTD_ACTIVATE = 32001
EFTD_RESET_CONF = 32002
EFTD_GET_CONF = 32003
EFTD_SET_HDR_LEN = 32004
EFTD_SET_PIN_LEN = 32005
EFTD_SET_KCV = 32006
EFTD_SET_ALIAS = 32007

log = logging.getLogger("hsm_sim.admin")

OBJ_STATS_TYPES = 39
HMON = (12, 11, 1, 1700000000, 1700000100, 1700000200)
DEFAULT_POLICY = [3, 90, 5, 8, 1, 1, 1]

_lock = threading.Lock()
_state = {}


def _default_eftd():
    return {"eftd": 0, "activ": 0, "msg-hdr-len": 2, "pin-len": 4, "restrict-kcv": 0, "alias": {}}


def _reset():
    info.set_repl_nodes([])
    with _lock:
        _state.clear()
        _state.update(clock=None, policy=list(DEFAULT_POLICY), gflags=0, log_cache=1, nodes=[], pulses=0,
                      domain="", bundle=None, drbg_tests=0, zeroized=0, eftd=_default_eftd(), eftd_doc=None)


_reset()


def max_invalid_logins():
    """The policy's failed logins before a user is blocked (0: never blocked)."""
    with _lock:
        return _state["policy"][0]


def refusals(fn):
    """An HsmError raised by fn becomes the device's error reply."""
    return keys.refusing(fn, log)


def _need_len(request, size):
    if len(request.payload) != size:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"request {request.code}: {len(request.payload)} bytes, not {size}")


def _field_text(data):
    """A zero-filled text field: terminated within the field or filling it."""
    end = data.find(b"\0")
    text = data if end < 0 else data[:end]
    if end >= 0 and any(data[end:]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "bytes after a text's terminator")
    return text.decode("latin-1")


def _ok():
    return framing.message(0)


@handler(SET_DATE_TIME)
@refusals
def set_date_time(conn, request):
    _need_len(request, 8)
    day, month, year, hour, minute, second = struct.unpack("<HBHBBB", request.payload)
    try:
        if not (0 <= month <= 11 and hour < 24 and minute < 60 and second < 60):
            raise ValueError
        if not 1 <= day <= calendar.monthrange(1900 + year, month + 1)[1]:
            raise ValueError
    except ValueError:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"no such date {day}/{month}/{year} {hour}:{minute}:{second}")
    seconds = calendar.timegm((1900 + year, month + 1, day, hour, minute, second))
    with _lock:
        _state["clock"] = {"day": day, "month": month, "year": year, "hour": hour, "min": minute, "sec": second}
    info.set_clock(seconds)
    return _ok()


@handler(PWD_SEC_POLICY)
@refusals
def pwd_sec_policy(conn, request):
    _need_len(request, 8)
    op, policy = request.payload[0], list(request.payload[1:])
    if op == 1:
        with _lock:
            _state["policy"] = policy
        return _ok()
    if op == 2:
        if any(policy):
            raise HsmError(D_ERR_INVALID_PAYLOAD, "a policy read carries policy bytes")
        with _lock:
            return framing.message(0, bytes(_state["policy"]))
    raise HsmError(D_ERR_INVALID_PAYLOAD, f"password policy operation {op}")


@handler(REPL_PULSE)
@refusals
def repl_pulse(conn, request):
    _need_len(request, 0)
    with _lock:
        _state["pulses"] += 1
    return _ok()


@handler(REPL_NODE_MSG)
@refusals
def repl_node_msg(conn, request):
    _need_len(request, 5)
    op, peer = request.payload[0], ".".join(str(b) for b in request.payload[1:5])
    with _lock:
        nodes = _state["nodes"]
        if op == 3:
            if peer not in nodes:
                nodes.append(peer)
            info.set_repl_nodes(nodes)
            return _ok()
        if op not in (1, 2, 4):
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"node operation {op}")
        if peer not in nodes:
            raise HsmError(D_ERR_CANNOT_OPEN_OBJ, f"no node {peer}")
        if op == 4:
            nodes.remove(peer)
            info.set_repl_nodes(nodes)
    return _ok()


@handler(LOG_CACHE, marker=True)
@refusals
def log_cache(conn, request):
    op = request.length_field
    with _lock:
        if op == 0:
            return framing.message(0, struct.pack("<I", _state["log_cache"]))
        if op in (1, 2):
            _state["log_cache"] = 1 if op == 1 else 0
            return _ok()
    raise HsmError(D_ERR_INVALID_PAYLOAD, f"log cache operation {op}")


@handler(SET_TLS_BUNDLE)
@refusals
def set_tls_bundle(conn, request):
    _need_len(request, 100)
    key, cert = _field_text(request.payload[:50]), _field_text(request.payload[50:])
    if not key or not cert:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "TLS bundle without a key or a certificate")
    with _lock:
        _state["bundle"] = {"key": key, "cert": cert}
    return _ok()


@handler(GLOBAL_OBJ_STATS)
@refusals
def global_obj_stats(conn, request):
    _need_len(request, 0)
    with keys.STORE._lock:  # the store has no public count
        count = len(keys.STORE._objects)
    records = [struct.pack("<4Q4Q", 1700000000, 1700000000, 1700000500, count, 0, 0, 0, count)]
    records += [struct.pack("<4Q4Q", 0, 0, 0, i, 0, 0, 0, i) for i in range(OBJ_STATS_TYPES)]
    return framing.message(0, b"".join(records))


@handler(SET_SEC_GFLAGS)
@refusals
def set_sec_gflags(conn, request):
    _need_len(request, 4)
    (flags,) = struct.unpack("<I", request.payload)
    if flags & ~0x7:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"security policy flags 0x{flags:08x}")
    with _lock:
        _state["gflags"] = flags
    return _ok()


@handler(GET_SEC_GFLAGS)
@refusals
def get_sec_gflags(conn, request):
    _need_len(request, 0)
    with _lock:
        return framing.message(0, struct.pack("<I", _state["gflags"]))


@handler(HMON_INFO)
@refusals
def hmon_info(conn, request):
    _need_len(request, 0)
    return framing.message(0, struct.pack("<6Q", *HMON))


@handler(TSSP_ZERO_DONE)
@refusals
def tssp_zero_done(conn, request):
    _need_len(request, 0)
    with _lock:
        _state["zeroized"] += 1
    return _ok()


@handler(DRBG_HEALTH_TEST)
@refusals
def drbg_health_test(conn, request):
    _need_len(request, 0)
    with _lock:
        _state["drbg_tests"] += 1
    return _ok()


@handler(SET_REPL_DOMAIN)
@refusals
def set_repl_domain(conn, request):
    _need_len(request, 33)
    if request.payload[32] != 0:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "replication domain not terminated")
    domain = _field_text(request.payload)
    with _lock:
        _state["domain"] = domain
    info.set_repl_domain(domain)
    return _ok()


@handler(EFTD_ACTIVATE)
@refusals
def eftd_activate(conn, request):
    _need_len(request, 18)
    if any(request.payload[:17]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "payment daemon user field is not zero")
    status = request.payload[17]
    if status not in (0, 1):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payment daemon status {status}")
    with _lock:
        _state["eftd"]["activ"] = status
    return _ok()


@handler(EFTD_RESET_CONF)
@refusals
def eftd_reset_conf(conn, request):
    _need_len(request, 0)
    with _lock:
        _state["eftd"] = _default_eftd()
    return _ok()


@handler(EFTD_GET_CONF)
@refusals
def eftd_get_conf(conn, request):
    _need_len(request, 0)
    with _lock:
        if _state["eftd_doc"] is not None:
            return framing.message(0, _state["eftd_doc"].encode())
        conf = dict(_state["eftd"])
    conf["alias"] = [{k: v} for k, v in sorted(conf["alias"].items())]
    return framing.message(0, json.dumps(conf, separators=(",", ":")).encode())


def _set_eftd_byte(name):
    def serve(conn, request):
        _need_len(request, 1)
        with _lock:
            _state["eftd"][name] = request.payload[0]
        return _ok()
    return serve


handler(EFTD_SET_HDR_LEN)(refusals(_set_eftd_byte("msg-hdr-len")))
handler(EFTD_SET_PIN_LEN)(refusals(_set_eftd_byte("pin-len")))
handler(EFTD_SET_KCV)(refusals(_set_eftd_byte("restrict-kcv")))


@handler(EFTD_SET_ALIAS)
@refusals
def eftd_set_alias(conn, request):
    _need_len(request, 320)
    key, alias = request.payload[:160], request.payload[160:]
    if key[159] != 0 or alias[159] != 0:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "key or alias not terminated")
    key, alias = _field_text(key), _field_text(alias)
    if not key:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "alias for an empty key name")
    with _lock:
        if alias:
            _state["eftd"]["alias"][key] = alias
        else:
            _state["eftd"]["alias"].pop(key, None)
    return _ok()


def _control(_server, command):
    op = command.get("op")
    if op == "reset":
        _reset()
        return {}
    if op == "get":
        with _lock:
            return json.loads(json.dumps(_state))
    if op == "set_policy":
        policy = command.get("policy")
        if not isinstance(policy, list) or len(policy) != 7 or not all(0 <= int(b) <= 255 for b in policy):
            raise ValueError("admin set_policy: 'policy' must be seven bytes")
        with _lock:
            _state["policy"] = [int(b) for b in policy]
        return {}
    if op == "set_eftd_doc":
        text = command.get("text")
        if text is not None and not isinstance(text, str):
            raise ValueError("admin set_eftd_doc: 'text' must be a string or null")
        with _lock:
            _state["eftd_doc"] = text
        return {}
    if op == "set_nodes":
        nodes = control_socket.string_list(command, "nodes", "admin set_nodes")
        with _lock:
            _state["nodes"] = list(nodes)
        info.set_repl_nodes(nodes)
        return {}
    if op == "set_domain":
        domain = command.get("domain")
        if not isinstance(domain, str):
            raise ValueError("admin set_domain: 'domain' must be a text")
        with _lock:
            _state["domain"] = domain
        info.set_repl_domain(domain)
        return {}
    raise ValueError(f"admin: unknown op {op!r}")


control_socket.register_command("admin", _control)
