# SPDX-License-Identifier: Apache-2.0
"""The device's own log: live events to listeners (500), its size (501), a
range of it (502) and its truncation (505). A range from 0 to 0 is the whole
log as text, from 0 to 0xFFFFFFFF the whole log zipped (member
vor_appliance.log), from 0 to 0xFFFFFFFE the hardware log zipped.

A listener is a connection that sent 500 and got {0, 0}; from then on the
device writes only events to it, each {0xFFFFFFFD, n} followed by the event
text. At most max_listeners connections listen at once; one more gets the
refusal {1, 0}.

Tests steer it with the control command {"cmd": "hsmlog", "op": ...}:
  reset                        the default log below, no events, one listener allowed
  set_log text                 the stored log (text, kept as UTF-8 bytes)
  push events [..]             texts sent, in order, to the listener (texts pushed while
                               none listens go out in the same send as the next acceptance)
  end how close|bogus|error|lie [code]
                               after the pushed events: close the connection, send
                               a reply that is not an event, an error reply, or an
                               event header announcing 1 GiB with 100 bytes behind it
  set_max_listeners n
  get                          {"log_len", "listeners", "max_listeners", "ranges": [[start, end], ...]}
"""
import io
import logging
import struct
import threading
import zipfile

from .. import errors, framing
from ..faults import control as control_socket
from . import handler

log = logging.getLogger("hsm_sim.hsmlog")

LISTEN = 500
SIZE = 501
RANGE = 502
TRUNCATE = 505
EVENT_ID = 0xFFFFFFFD
BOGUS_ID = 0x00001234
WAIT_S = 0.2

# Raw lines as the device stores them: date and time with a three-digit year
# (year - 1900), an eight-character level, the counter and session id, the text.
DEFAULT_LOG = (
    "1261213120000INFO    |00000001A1B2C3D4|Server started.\n"
    "1261213120105NOTICE  |00000002A1B2C3D4|User sim_user logged in.\n"
    "1261213120210WARNING |00000003A1B2C3D4|Battery check pending.\n"
)

# The whole log at once: a range from 0 that ends at one of these positions
# asks for the log as text, zipped, or the hardware log zipped.
LOG_MEMBER = "vor_appliance.log"
HARDWARE_MEMBER = "vor_hardware.log"
HARDWARE_LOG = b"1261213115900INFO    |00000000A1B2C3D4|Fans 2/2, power supplies 2/2, temperature 41 C.\n"


def _zipped(member, data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(member, data)
    return out.getvalue()


WHOLE_LOG = {
    0: lambda log_bytes: log_bytes,
    0xFFFFFFFF: lambda log_bytes: _zipped(LOG_MEMBER, log_bytes),
    0xFFFFFFFE: lambda _log_bytes: _zipped(HARDWARE_MEMBER, HARDWARE_LOG),
}

_cond = threading.Condition()
_state = {}


def _reset():
    with _cond:
        _state.clear()
        _state.update(log=bytearray(DEFAULT_LOG.encode()), events=[], end=None, listeners=0,
                      max_listeners=1, ranges=[])
        _cond.notify_all()


_reset()


@handler(LISTEN, marker=True)
def listen(conn, request):
    with _cond:
        if _state["listeners"] >= _state["max_listeners"]:
            log.info("listener refused: %d already", _state["listeners"])
            return framing.pack_header(1, 0)
        _state["listeners"] += 1
        # Events already waiting go out in the same send as the acceptance.
        waiting, _state["events"] = _state["events"], []
    try:
        conn.write(framing.pack_header(0, 0) + b"".join(framing.message(EVENT_ID, e) for e in waiting))
        _serve_listener(conn)
    finally:
        with _cond:
            _state["listeners"] -= 1
    return None


def _serve_listener(conn):
    stop = conn.server.stop_event
    while True:
        with _cond:
            while not _state["events"] and _state["end"] is None and not stop.is_set():
                _cond.wait(WAIT_S)
            if stop.is_set():
                conn.end("close")
                return
            event, end = None, None
            if _state["events"]:
                event = _state["events"].pop(0)
            else:
                end, _state["end"] = _state["end"], None
        if event is not None:
            conn.write(framing.message(EVENT_ID, event))
            continue
        how = end["how"]
        log.info("listener ends: %s", how)
        if how == "bogus":
            conn.write(framing.message(BOGUS_ID, b"not an event"))
        elif how == "error":
            conn.write(framing.error_reply(end.get("code", errors.D_ERR_UNKNOWN)))
        elif how == "lie":
            # An event header announcing far more than follows.
            conn.write(framing.pack_header(EVENT_ID, 0x3FFFFFFF) + bytes(100))
        conn.end("close")
        return


@handler(SIZE, marker=True)
def log_size(conn, request):
    with _cond:
        return framing.message(0, struct.pack("<I", len(_state["log"])))


@handler(RANGE)
def log_range(conn, request):
    if len(request.payload) != 8:
        return framing.error_reply(errors.D_ERR_INVALID_PAYLOAD)
    start, end = struct.unpack("<II", request.payload)
    with _cond:
        _state["ranges"].append([start, end])
        log_bytes = bytes(_state["log"])
    if start == 0 and end in WHOLE_LOG:
        data = WHOLE_LOG[end](log_bytes)
    else:
        data = log_bytes[start:end] if start < end else b""
    return framing.message(0, data)


@handler(TRUNCATE, marker=True)
def truncate(conn, request):
    with _cond:
        _state["log"] = bytearray()
    return framing.pack_header(0, 0)


def _control(_server, command):
    op = command.get("op")
    if op == "reset":
        _reset()
        return {}
    if op == "set_log":
        text = command.get("text")
        if not isinstance(text, str):
            raise ValueError("hsmlog set_log: 'text' must be a string")
        with _cond:
            _state["log"] = bytearray(text.encode())
        return {}
    if op == "push":
        events = control_socket.string_list(command, "events", "hsmlog push")
        with _cond:
            _state["events"].extend(e.encode() for e in events)
            _cond.notify_all()
        return {}
    if op == "end":
        how = command.get("how")
        if how not in ("close", "bogus", "error", "lie"):
            raise ValueError("hsmlog end: 'how' must be close, bogus, error or lie")
        with _cond:
            _state["end"] = {"how": how, "code": int(command.get("code", errors.D_ERR_UNKNOWN))}
            _cond.notify_all()
        return {}
    if op == "set_max_listeners":
        with _cond:
            _state["max_listeners"] = int(command["n"])
        return {}
    if op == "get":
        with _cond:
            return {"log_len": len(_state["log"]), "listeners": _state["listeners"],
                    "max_listeners": _state["max_listeners"], "ranges": list(_state["ranges"])}
    raise ValueError(f"hsmlog: unknown op {op!r}")


control_socket.register_command("hsmlog", _control)
