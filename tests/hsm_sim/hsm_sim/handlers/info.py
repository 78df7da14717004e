"""What the device reports about itself: its PKCS#11 information document
(57), the information block (503) and the system health (509).

Tests steer the answers with the control command {"cmd": "info", "op": ...}:
  reset                          defaults below, the clock running
  set_p11 values {...}           members of the PKCS#11 document to replace (a value of null removes it)
  set_date seconds n|null        a fixed current date (seconds since 1970 UTC), null: the real clock
  set_block_len n|null           answer 503 with only the first n bytes of the block
  get                            {"p11": {...}, "date": ..., "block_len": ...}
"""
import json
import struct
import threading
import time

from .. import framing
from ..faults import control as control_socket
from . import handler

P11_INFO = 57
STAT_GET_INFO = 503
SYS_HEALTH = 509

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
        _state.update(p11=dict(DEFAULT_P11), date=None, block_len=None)


_reset()


def _now():
    with _lock:
        date = _state["date"]
    return int(time.time()) if date is None else int(date)


@handler(P11_INFO, header_only=True, anonymous=True)
def p11_info(conn, request):
    with _lock:
        document = dict(_state["p11"])
    return framing.message(0, json.dumps(document, separators=(",", ":")).encode())


@handler(STAT_GET_INFO, header_only=True)
def stat_get_info(conn, request):
    """The block always starts at item 0; the item asked for only tells how far the client reads."""
    block = bytearray(BLOCK_LEN)
    struct.pack_into("<7I", block, 0, 1, 5, 1, 1024, 512, 0, 0)
    struct.pack_into("<Q", block, DATE_OFFSET, _now() & 0xFFFFFFFFFFFFFFFF)
    with _lock:
        length = _state["block_len"]
    return framing.message(0, bytes(block[:BLOCK_LEN if length is None else length]))


@handler(SYS_HEALTH, header_only=True)
def sys_health(conn, request):
    return framing.message(0, struct.pack("<II", int(time.time() - _started), 1))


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
    if op == "get":
        with _lock:
            return {"p11": dict(_state["p11"]), "date": _state["date"], "block_len": _state["block_len"]}
    raise ValueError(f"info: unknown op {op!r}")


control_socket.register_command("info", _control)
