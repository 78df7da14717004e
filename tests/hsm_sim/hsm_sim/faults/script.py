# SPDX-License-Identifier: Apache-2.0
"""Scripted actions for the next requests and the next connections.

A request action replaces (or decorates) the normal handling of the next
request that arrives on any connection; a connection action disturbs the
next accepted connection. The tests queue them through the control socket;
README.md lists every kind and option.
"""
import threading

from .. import framing, tls_messages
from . import alter

REQUEST_KINDS = frozenset({
    "pass", "reply", "error", "end_of_list", "header", "chunks", "notify", "raw",
    "close", "reset", "tls_close", "close_mid_header", "stall", "acted", "alter",
})
ENDINGS = frozenset({"close", "reset", "tls_close", "none"})
CONNECT_KINDS = frozenset({"close", "reset", "partial_answer", "stall"})
# Where a connection action acts: right after accept (the client's opening
# handshake stays unread, so a close there may reach it as a reset) or once
# the opening handshake has been read (the default).
CONNECT_POINTS = ("helo", "accept")


class ScriptError(ValueError):
    pass


def _payload(action, hex_key="payload_hex", size_key="payload_size"):
    if hex_key in action:
        return bytes.fromhex(action[hex_key])
    return framing.pattern(int(action.get(size_key, 0)))


def _need_int(action, key, low=0, high=framing.U32_MASK):
    value = action.get(key)
    if not isinstance(value, int) or not low <= value <= high:
        raise ScriptError(f"{action['kind']}: '{key}' must be an integer in [{low}, {high}]")


def validate_request_action(action):
    if not isinstance(action, dict) or action.get("kind") not in REQUEST_KINDS:
        raise ScriptError(f"unknown request action {action!r}; kinds: {sorted(REQUEST_KINDS)}")
    kind = action["kind"]
    if kind == "error":
        _need_int(action, "code", 0, 0x7FFFFFFF)
    elif kind == "header":
        _need_int(action, "id")
        _need_int(action, "len")
    elif kind == "raw":
        bytes.fromhex(action.get("hex", ""))
    elif kind == "close_mid_header":
        _need_int(action, "bytes", 1, framing.HEADER_SIZE - 1)
    elif kind == "stall":
        _need_int(action, "ms", 0, 3_600_000)
    elif kind == "alter":
        alter.validate(action)
    elif kind == "chunks" and not ("chunks_hex" in action or "sizes" in action):
        raise ScriptError("chunks: give 'chunks_hex' or 'sizes'")
    if action.get("then", "none") not in ENDINGS:
        raise ScriptError(f"'then' must be one of {sorted(ENDINGS)}")
    if not isinstance(action.get("read_payload", False), bool):
        raise ScriptError("'read_payload' must be true or false")
    if action.get("when", "request") not in ("request", "header"):
        raise ScriptError("'when' must be 'request' or 'header'")
    for key in ("payload_hex", "hex", "before_hex", "after_hex"):
        if key in action:
            bytes.fromhex(action[key])
    if "times" in action:
        _need_int(action, "times", 1, 16)
    if "times_apart" in action:
        if not isinstance(action["times_apart"], bool):
            raise ScriptError("'times_apart' must be true or false")
        if action["times_apart"] and any(k in action for k in ("before_hex", "after_hex", "split", "split_every")):
            raise ScriptError("'times_apart' writes the copies of 'times' alone: no bytes before or after, no split")
    if "tls_after" in action:
        if action["tls_after"] not in tls_messages.KINDS:
            raise ScriptError(f"'tls_after' must be one of {list(tls_messages.KINDS)}")
        if any(k in action for k in ("times_apart", "split", "split_every")):
            raise ScriptError("'tls_after' writes the answer whole: no times_apart, no split")
    for key in ("hold", "hold_answer"):
        if key in action and not (isinstance(action[key], str) and action[key]):
            raise ScriptError(f"'{key}' must be a non-empty name")
    return action


def validate_connect_action(action):
    if not isinstance(action, dict) or action.get("kind") not in CONNECT_KINDS:
        raise ScriptError(f"unknown connection action {action!r}; kinds: {sorted(CONNECT_KINDS)}")
    if action["kind"] == "partial_answer":
        _need_int(action, "bytes", 0, 3)
    if action["kind"] == "stall":
        _need_int(action, "ms", 0, 3_600_000)
    if action.get("at", "helo") not in CONNECT_POINTS:
        raise ScriptError("'at' must be 'helo' or 'accept'")
    if action["kind"] == "partial_answer" and action.get("at", "helo") != "helo":
        raise ScriptError("partial_answer acts on the opening handshake ('at': 'helo')")
    return action


class ActionQueue:
    """FIFO of actions; an action with 'for_code' waits for a request of that code."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def extend(self, actions):
        with self._lock:
            self._items.extend(actions)
            return len(self._items)

    def pop_for(self, code=None):
        with self._lock:
            for i, action in enumerate(self._items):
                if code is None or action.get("for_code") in (None, code):
                    return self._items.pop(i)
            return None

    def clear(self):
        with self._lock:
            self._items = []

    def __len__(self):
        with self._lock:
            return len(self._items)


def render(action, request, dispatch, conn=None):
    """The bytes a request action answers with (None: nothing is written).

    Stale-reply options wrap any answer: "times" writes it that many times,
    "before_hex" and "after_hex" put bytes before and behind it, all in one
    write (a notification first, a reply twice, trailing bytes)."""
    out = _render_one(action, request, dispatch)
    if action["kind"] == "alter":
        out = alter.rewrite(conn, action, out)
    if out is None or not any(k in action for k in ("times", "before_hex", "after_hex")):
        return out
    out = bytes(out) * int(action.get("times", 1))
    return bytes.fromhex(action.get("before_hex", "")) + out + bytes.fromhex(action.get("after_hex", ""))


def _render_one(action, request, dispatch):
    kind = action["kind"]
    if kind in ("pass", "alter"):
        return dispatch(request)
    if kind == "acted":
        # The HSM does the work; its reply never reaches the client.
        dispatch(request)
        return None
    if kind == "reply":
        return framing.message(action.get("id", request.code), _payload(action))
    if kind == "error":
        return framing.error_reply(action["code"])
    if kind == "end_of_list":
        return framing.end_of_list(action.get("id", request.code))
    if kind == "header":
        return framing.pack_header(action["id"], action["len"])
    if kind == "notify":
        return framing.notification(_payload(action))
    if kind == "raw":
        return bytes.fromhex(action.get("hex", ""))
    if kind == "chunks":
        if "chunks_hex" in action:
            chunks = [bytes.fromhex(c) for c in action["chunks_hex"]]
        else:
            chunks = [framing.pattern(int(n)) for n in action["sizes"]]
        return framing.streamed(chunks, action.get("id", framing.NOTIFY_ID), action.get("last_id"))
    if kind == "close_mid_header":
        header = framing.pack_header(action.get("id", request.code), action.get("len", 0))
        return header[:action["bytes"]]
    return None  # close, reset, tls_close, stall: nothing to write


def ending(action):
    """How the connection ends after the action: close, reset, tls_close or none."""
    kind = action["kind"]
    if kind in ("close", "reset", "tls_close"):
        return kind
    if kind in ("close_mid_header", "stall", "acted"):
        return action.get("then", "close")
    return action.get("then", "none")


class Holds:
    """Answers kept back until the test releases them by name: the client is
    then certainly still waiting, whatever the machine's speed."""

    def __init__(self, stop_event):
        self._stop = stop_event
        self._cond = threading.Condition()
        self._gates = {}  # name -> Event, set on release
        self._held = set()

    def _gate(self, name):
        return self._gates.setdefault(name, threading.Event())

    def hold(self, name):
        with self._cond:
            gate = self._gate(name)
            self._held.add(name)
            self._cond.notify_all()
        # The stop event is not tied to the gate: look at both now and then.
        while not gate.wait(0.1) and not self._stop.is_set():
            pass

    def wait_held(self, name, timeout_s):
        with self._cond:
            return self._cond.wait_for(lambda: name in self._held, timeout_s)

    def release(self, name):
        with self._cond:
            self._gate(name).set()

    def clear(self):
        with self._cond:
            for gate in self._gates.values():
                gate.set()
            self._gates.clear()
            self._held.clear()
