# SPDX-License-Identifier: Apache-2.0
"""What the device reports about itself: its PKCS#11 information document
(57), the information block (503), the system health (509) and the network
configuration (510).

The block holds every item with made-up but consistent values: statistics,
FIPS mode 1, disk, replication (the domain an administrator set with 547),
the current date (the clock an administrator set with 511), hardware
strings, NTP (two servers; their addresses travel as 32-bit IPv4 addresses),
counters, FIPS self-test code 0 and pending work. The network reply has two
interfaces (the second a bonded one, its gateway word the bonding mode 2)
and, for flags 1, the extended record (routes, community, contact, location,
trap targets of which only the first is set).

Tests steer the answers with the control command {"cmd": "info", "op": ...}:
  reset                          defaults below, the clock running
  set_p11 values {...}           members of the PKCS#11 document to replace (a value of null removes it)
  set_date seconds n|null        a fixed current date (seconds since 1970 UTC), null: the real clock
  set_block_len n|null           answer 503 with only the first n bytes of the block
  set_net_len n|null             answer 510 with only the first n payload bytes
  get                            {"p11": {...}, "date": ..., "block_len": ...}
"""
import json
import struct
import threading
import time

from .. import framing
from ..errors import D_ERR_INVALID_PAYLOAD, HsmError
from ..faults import control as control_socket
from . import handler, keys

P11_INFO = 57
STAT_GET_INFO = 503
SYS_HEALTH = 509
NET_INFO = 510

BLOCK_LEN = 10751
DATE_OFFSET = 4199

DEFAULT_P11 = {
    "slotDescription": "Simulated HSM slot",
    "manufacturerID": "Velkor networks",
    "slotFlags": 7,
    "hardwareVersion": "SIM-10\u0002",
    "firmwareVersion": "6.10",
    "label": "SIM HSM",
    "model": "SIM-1",
    "serialNumber": "SIM0000001",
    "tokenFlags": 1101,
    "utcTime": "2026121312000000",
    "MaxSessionCount": 2048, "SessionCount": 0, "MaxRwSessionCount": 2048, "RwSessionCount": 0,
    "MaxPinLen": 16, "MinPinLen": 0,
    "TotalPublicMemory": 0, "FreePublicMemory": 0, "TotalPrivateMemory": 0, "FreePrivateMemory": 0,
    "SVMK_fingerprint": "00" * 16, "tampered_hsm": 0, "hsm_op_mode": 0,
    "vs_bound": 0, "vs_hsm": "", "vs_account": "", "vs_url": "", "dns1": "", "dns2": "",
    "remoot": 0, "ScReader": "", "tpoem": "", "unlsh": 0, "kb_plugged": 0, "sc_reader_on": 0,
    "alias": "sim",
}

_lock = threading.Lock()
_state = {}
_started = time.time()


def _reset():
    with _lock:
        _state.clear()
        _state.update(p11=dict(DEFAULT_P11), date=None, block_len=None, net_len=None, clock_offset=0,
                      domain="")


_reset()


def _now():
    with _lock:
        date = _state["date"]
        offset = _state["clock_offset"]
    return int(time.time()) + offset if date is None else int(date)


def set_clock(seconds):
    """The administrator's clock (request 511): the device's time runs on from it."""
    with _lock:
        _state["clock_offset"] = int(seconds) - int(time.time())
        _state["date"] = None


def set_repl_domain(domain):
    with _lock:
        _state["domain"] = domain


def _refusals(fn):
    return keys.refusing(fn)


def _text(value, size):
    data = value.encode()[:size - 1]
    return data + bytes(size - len(data))


def _ipv4(text):
    return bytes(int(part) for part in text.split("."))


NTP_SERVERS = ("192.168.1.1", "10.1.2.3")


def _block():
    block = bytearray(BLOCK_LEN)
    struct.pack_into("<7I", block, 0, 1, 5, 1, 1024, 512, 0, 0)
    struct.pack_into("<I", block, 28, 1)                      # FIPS mode
    struct.pack_into("<3I", block, 32, 4096, 1000, 500)       # disk
    with _lock:
        domain = _state["domain"]
    block[44:44 + 1025] = _text(domain, 1025)                 # replication
    struct.pack_into("<I", block, 44 + 1053, 2)               # replication state
    struct.pack_into("<Q", block, DATE_OFFSET, _now() & 0xFFFFFFFFFFFFFFFF)
    block[4207:4207 + 256] = _text("SIM0000001", 256)
    block[4463:4463 + 256] = _text("SIM-1 simulated", 256)
    block[4719:4719 + 17] = _text("TPKEY", 17)
    block[4736] = 1                                           # NTP enabled
    for i, addr in enumerate(NTP_SERVERS):
        at = 4737 + 349 * i
        block[at:at + 4] = _ipv4(addr)
        block[at + 4:at + 4 + 257] = _text(f"server {addr} reachable", 257)
        struct.pack_into("<HI", block, at + 261, i + 1, 32)
        block[at + 267:at + 267 + 17] = _text("SHA256", 17)
    struct.pack_into("<5Q", block, 10321, 3, 42, 65536, 7, 1 << 30)   # counters
    struct.pack_into("<I", block, 10361, 0)                   # FIPS self-test
    block[10365] = 1                                          # backup pending
    block[10366:10366 + 256] = _text("update pack 6.10.1", 256)
    block[10622:10622 + 129] = _text("sim", 129)
    return block


@handler(P11_INFO, header_only=True, anonymous=True)
def p11_info(conn, request):
    with _lock:
        document = dict(_state["p11"])
    return framing.message(0, json.dumps(document, separators=(",", ":")).encode())


@handler(STAT_GET_INFO, header_only=True)
@_refusals
def stat_get_info(conn, request):
    """The block always starts at item 0; the item asked for only tells how far the client reads."""
    if request.length_field > 9:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"unknown information item {request.length_field}")
    block = _block()
    with _lock:
        length = _state["block_len"]
    return framing.message(0, bytes(block[:BLOCK_LEN if length is None else length]))


@handler(SYS_HEALTH, header_only=True)
def sys_health(conn, request):
    return framing.message(0, struct.pack("<II", int(time.time() - _started), 1))


INTERFACES = (
    # mac, ip, mask, gateway (text, or a bonding mode number), up, speed, name
    (bytes.fromhex("020000000001"), "192.168.10.5", "255.255.255.0", "192.168.10.1", 1, 1000, "eth0"),
    (bytes.fromhex("020000000002"), "10.0.0.5", "255.0.0.0", 2, 0, 10000, "bond0"),
)
TRAP_TARGET = "10.0.0.9"


def _net_reply(flags):
    out = bytearray([len(INTERFACES)])
    for mac, ip, mask, gateway, up, speed, name in INTERFACES:
        gw = struct.pack("<I", gateway) if isinstance(gateway, int) else _ipv4(gateway)
        out += mac + _ipv4(ip) + _ipv4(mask) + gw + bytes([up]) + struct.pack("<I", speed) + _text(name, 17)
    if flags == 1:
        routes = bytearray(48 * 53)
        routes[0:53] = _text("10.9.0.0/16 via 10.0.0.1", 53)
        out += routes + _text("public", 65) + _text("ops@example.test", 256) + _text("rack 7", 256)
        targets = [_ipv4(TRAP_TARGET), bytes(4), b"\xff\xff\xff\xff"] + [bytes(4)] * 13
        out += b"".join(targets)
    return bytes(out)


@handler(NET_INFO, header_only=True)
@_refusals
def net_info(conn, request):
    """Flags 0: the interfaces; 1: the interfaces and the extended record."""
    if request.length_field not in (0, 1):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"network information flags {request.length_field}")
    reply = _net_reply(request.length_field)
    with _lock:
        length = _state["net_len"]
    return framing.message(0, reply if length is None else reply[:length])


def _control(_server, command):
    op = command.get("op")
    if op == "reset":
        _reset()
        return {}
    if op == "set_p11":
        values = command.get("values")
        if not isinstance(values, dict):
            raise ValueError("info set_p11: 'values' must be an object")
        with _lock:
            for key, value in values.items():
                if value is None:
                    _state["p11"].pop(key, None)
                else:
                    _state["p11"][key] = value
        return {}
    if op == "set_date":
        seconds = command.get("seconds")
        if seconds is not None and (not isinstance(seconds, int) or seconds < 0 or seconds >= 1 << 64):
            raise ValueError("info set_date: 'seconds' must be an unsigned 64-bit number or null")
        with _lock:
            _state["date"] = seconds
        return {}
    if op == "set_block_len":
        length = command.get("length")
        if length is not None and (not isinstance(length, int) or not 0 <= length <= BLOCK_LEN):
            raise ValueError(f"info set_block_len: 'length' must be 0..{BLOCK_LEN} or null")
        with _lock:
            _state["block_len"] = length
        return {}
    if op == "set_net_len":
        length = command.get("length")
        if length is not None and (not isinstance(length, int) or length < 0):
            raise ValueError("info set_net_len: 'length' must be a non-negative number or null")
        with _lock:
            _state["net_len"] = length
        return {}
    if op == "get":
        with _lock:
            return {"p11": dict(_state["p11"]), "date": _state["date"], "block_len": _state["block_len"]}
    raise ValueError(f"info: unknown op {op!r}")


control_socket.register_command("info", _control)
