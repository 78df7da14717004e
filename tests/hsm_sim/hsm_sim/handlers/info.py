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
  set_texts texts [...]          the information texts of request 1 (the first names the firmware)
  set_health uptime n, battery n the system-health record (null uptime: the running time)
  set_block fields {...}         block values to replace: sessions, cpu, mem_total, mem_used,
                                 fips_mode, disk_total, disk_free, hw_serial, ntp_enabled,
                                 ntp [{"line", "key"}], users, objects, db_size, backup, upack,
                                 alias, repl {guid, datetime, event, state, peers, acks, nodes,
                                 sp_val, spvv, bound_eth, manager_pulse, recovery_pulse}
  set_interfaces list|null       the interfaces of 510 ({mac, ip, mask, gateway, up, speed, name})
  set_extended {...}|null        the extended record of 510 (routes, community, contact,
                                 location, targets)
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
DEFAULT_TEXTS = ("", "model=SIM-1", "serial=SIM0000001")
_state = {}
_started = time.time()


def _reset():
    with _lock:
        _state.clear()
        _state.update(p11=dict(DEFAULT_P11), date=None, block_len=None, net_len=None, clock_offset=0,
                      domain="", health=None, block={}, interfaces=None, extended=None)
    from . import core
    core.INFO_TEXTS = (core.INFO_TEXTS[0],) + DEFAULT_TEXTS[1:]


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
    with _lock:
        fields = dict(_state["block"])
    _apply_fields(block, fields)
    return block


_DWORDS = {"sessions": 0, "cpu": 4, "mem_total": 12, "mem_used": 16, "fips_mode": 28, "disk_total": 36,
           "disk_free": 40}
_QWORDS = {"users": 10321, "objects": 10329, "db_size": 10337}
_TEXTS = {"hw_serial": (4207, 256), "upack": (10366, 256), "alias": (10622, 129)}
REPL = 44


def _apply_fields(block, fields):
    for name, value in fields.items():
        if name in _DWORDS:
            struct.pack_into("<I", block, _DWORDS[name], value)
        elif name in _QWORDS:
            struct.pack_into("<Q", block, _QWORDS[name], value)
        elif name in _TEXTS:
            at, size = _TEXTS[name]
            block[at:at + size] = _text(value, size)
        elif name == "backup":
            block[10365] = 1 if value else 0
        elif name == "ntp_enabled":
            block[4736] = 1 if value else 0
        elif name == "ntp":
            block[4737:4737 + 349 * 16] = bytes(349 * 16)
            for i, server in enumerate(value[:16]):
                at = 4737 + 349 * i
                block[at + 4:at + 4 + 257] = _text(server["line"], 257)
                struct.pack_into("<H", block, at + 261, server.get("key", 0))
        elif name == "repl":
            _apply_repl(block, value)
        else:
            raise ValueError(f"info set_block: unknown field {name!r}")


def _apply_repl(block, repl):
    """The replication record: DWORD addresses travel in network order."""
    def addresses(at, values):
        for i, text in enumerate(values[:256]):
            block[at + 4 * i:at + 4 * i + 4] = _ipv4(text)
    struct.pack_into("<IQQQI", block, REPL + 1025, repl.get("bound_eth", 0), repl.get("guid", 0),
                     repl.get("datetime", 0), repl.get("event", 0), repl.get("state", 0))
    addresses(REPL + 1057, repl.get("peers", []))
    for i, ack in enumerate(repl.get("acks", [])[:256]):
        struct.pack_into("<I", block, REPL + 2081 + 4 * i, ack)
    struct.pack_into("<QHIII", block, REPL + 3105, repl.get("sp_val", 0), repl.get("spvv", 0), 0,
                     repl.get("manager_pulse", 0), repl.get("recovery_pulse", 0))
    addresses(REPL + 3131, repl.get("nodes", []))


def set_vs_binding(binding):
    """The remote key service's binding (request 522) as the information document shows it."""
    with _lock:
        p11 = _state["p11"]
        p11["vs_bound"] = 1 if binding else 0
        p11["vs_hsm"] = binding["hsm"] if binding else ""
        p11["vs_account"] = binding["account"] if binding else ""
        p11["vs_url"] = binding["url"] if binding else ""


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
    with _lock:
        health = _state["health"]
    if health is None:
        return framing.message(0, struct.pack("<II", int(time.time() - _started), 1))
    uptime = health.get("uptime")
    uptime = int(time.time() - _started) if uptime is None else uptime
    return framing.message(0, struct.pack("<II", uptime, health.get("battery", 1)))


INTERFACES = (
    # mac, ip, mask, gateway (text, or a bonding mode number), up, speed, name
    (bytes.fromhex("020000000001"), "192.168.10.5", "255.255.255.0", "192.168.10.1", 1, 1000, "eth0"),
    (bytes.fromhex("020000000002"), "10.0.0.5", "255.0.0.0", 2, 0, 10000, "bond0"),
)
TRAP_TARGET = "10.0.0.9"


def _interfaces():
    with _lock:
        chosen = _state["interfaces"]
    if chosen is None:
        return INTERFACES
    return tuple((bytes.fromhex(i.get("mac", "020000000000")), i["ip"], i.get("mask", "255.255.255.0"),
                  i.get("gateway", "255.255.255.255"), i.get("up", 1), i.get("speed", 1000), i["name"])
                 for i in chosen)


def _extended_reply():
    with _lock:
        ext = _state["extended"]
    routes = bytearray(48 * 53)
    for i, route in enumerate(ext.get("routes", [])[:48]):
        routes[53 * i:53 * i + 53] = _text(route, 53)
    out = routes + _text(ext.get("community", ""), 65) + _text(ext.get("contact", ""), 256)
    out += _text(ext.get("location", ""), 256)
    targets = list(ext.get("targets", []))[:16]
    out += b"".join(_ipv4(t) if t else bytes(4) for t in targets) + bytes(4) * (16 - len(targets))
    return bytes(out)


def _net_reply(flags):
    interfaces = _interfaces()
    out = bytearray([len(interfaces)])
    for mac, ip, mask, gateway, up, speed, name in interfaces:
        gw = struct.pack("<I", gateway) if isinstance(gateway, int) else _ipv4(gateway)
        out += mac + _ipv4(ip) + _ipv4(mask) + gw + bytes([up]) + struct.pack("<I", speed) + _text(name, 17)
    with _lock:
        has_extended = _state["extended"] is not None
    if flags == 1 and has_extended:
        out += _extended_reply()
    elif flags == 1:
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
    if op == "set_texts":
        texts = command.get("texts")
        if not isinstance(texts, list) or not texts or not all(isinstance(t, str) for t in texts):
            raise ValueError("info set_texts: 'texts' must be a non-empty list of texts")
        from . import core
        core.INFO_TEXTS = tuple(texts)
        return {}
    if op == "set_health":
        with _lock:
            _state["health"] = {"uptime": command.get("uptime"), "battery": int(command.get("battery", 1))}
        return {}
    if op == "set_block":
        fields = command.get("fields")
        if not isinstance(fields, dict):
            raise ValueError("info set_block: 'fields' must be an object")
        _apply_fields(bytearray(BLOCK_LEN), fields)        # refuse unknown fields now
        with _lock:
            _state["block"].update(fields)
        return {}
    if op == "set_interfaces":
        value = command.get("interfaces")
        if value is not None and not isinstance(value, list):
            raise ValueError("info set_interfaces: 'interfaces' must be a list or null")
        with _lock:
            _state["interfaces"] = value
        return {}
    if op == "set_extended":
        value = command.get("extended")
        if value is not None and not isinstance(value, dict):
            raise ValueError("info set_extended: 'extended' must be an object or null")
        with _lock:
            _state["extended"] = value
        return {}
    if op == "get":
        with _lock:
            return {"p11": dict(_state["p11"]), "date": _state["date"], "block_len": _state["block_len"]}
    raise ValueError(f"info: unknown op {op!r}")


control_socket.register_command("info", _control)
