# SPDX-License-Identifier: Apache-2.0
"""Request handler registry.

Each module of this package handles one family of requests and registers
its functions with @handler(code). A handler is called as fn(conn, request)
and returns the reply bytes (see framing) or None when it wrote everything
itself (multi-step exchanges such as a login read and write on conn with
conn.read_exact(n) and conn.write(data)). conn.end("close" | "reset") drops
the connection; an error reply with 5002, 5019 or 5123 drops it by itself.

header_only=True marks a request whose length word is not a payload length
(a flag or a marker rides in it), so the server reads no payload for it.
marker=True (which implies header_only) marks one that has no payload at all:
its length word is only a marker or an operation (the probe, the login), so a
scripted answer's "read_payload" reads nothing for it either. payload=N
(with header_only) gives the size of the payload such a handler reads
whatever its length word says (a form word with a fixed record behind it):
a scripted answer's "read_payload" reads N bytes for it.

anonymous=True marks a request that a session without a login may make; any
other request on such a session is refused with 5002 (access denied), as the
device does.

Every request is recorded once, when it arrives, in the connection's record;
record(conn, request, payload, **fields) completes that entry with the
payload a handler read itself and what it parsed, and ServedLog(module)
lists the entries of the requests a module's handlers served (for its "log"
control command, which ServedLog.register_command makes); KeptLog keeps the
entries of a module whose handlers read their own payload.
"""
import importlib
import logging
import pkgutil
import threading
from dataclasses import dataclass
from typing import Callable

from ..faults import control as control_socket

log = logging.getLogger("hsm_sim.handlers")


@dataclass(frozen=True)
class Handler:
    code: int
    fn: Callable
    header_only: bool
    name: str
    anonymous: bool = False
    marker: bool = False
    payload: int = None


_registry = {}


def handler(code, *, header_only=False, anonymous=False, marker=False, payload=None):
    def register(fn):
        if code in _registry:
            raise ValueError(f"request code {code} registered twice "
                             f"({_registry[code].name} and {fn.__module__}.{fn.__name__})")
        _registry[code] = Handler(code, fn, header_only or marker, f"{fn.__module__}.{fn.__name__}", anonymous,
                                  marker, payload)
        return fn
    return register


def record(conn, request, payload=None, **fields):
    """Completes the arriving request's entry (see the module's text)."""
    server = getattr(conn, "server", None)
    if server is not None:  # handlers called directly by the simulator's own tests have none
        server.records.annotate(getattr(request, "entry", None), payload, **fields)


class _LogCommand:
    """A module's control command around its request log: op "log" (the
    default; the requests, optionally of one "code"), op "clear" and the
    module's own ops."""

    def register_command(self, name, ops=None, on_clear=None):
        """ops maps an op to fn(server, command) -> answer; on_clear() runs
        after "clear" (a module that forgets its own state then). Answers
        the command's fn(server, command)."""
        ops = dict(ops or {})

        def serve(server, command):
            op = command.get("op", "log")
            if op == "log":
                return {"requests": self.requests(server, command.get("code"))}
            if op == "clear":
                self.clear(server)
                if on_clear is not None:
                    on_clear()
                return {}
            fn = ops.get(op) if isinstance(op, str) else None
            if fn is None:
                raise ValueError(f"{name}: unknown op {op!r}")
            return fn(server, command)

        control_socket.register_command(name, serve)
        return serve


class ServedLog(_LogCommand):
    """The "log"/"clear" view of one module's requests over the records."""

    def __init__(self, module):
        self.module = module
        self._since = {}

    def requests(self, server, code=None):
        return conn_records(server).served(self.module + ".", code, self._since.get(id(server), 0))

    def clear(self, server):
        self._since[id(server)] = conn_records(server).last_seq()


def conn_records(server):
    return server.records


class KeptLog(_LogCommand):
    """Entries a module keeps itself, for requests whose payload its handlers
    read (the connection's record cannot show it): the last `limit` of them,
    for every connection. by_code=False answers "log" with every entry even
    when a "code" is given."""

    def __init__(self, limit, by_code=True):
        self._limit = limit
        self._by_code = by_code
        self._lock = threading.Lock()
        self._entries = []

    def add(self, entry):
        with self._lock:
            self._entries.append(entry)
            del self._entries[:-self._limit]

    def requests(self, _server=None, code=None):
        with self._lock:
            return [e for e in self._entries if code is None or not self._by_code or e["code"] == code]

    def clear(self, _server=None):
        with self._lock:
            self._entries.clear()


# Hooks that handler modules run when a connection ends.
_end_hooks = []


def on_connection_end(fn):
    """Registers fn(conn), called once when a connection ends."""
    _end_hooks.append(fn)
    return fn


def connection_ended(conn):
    for fn in _end_hooks:
        try:
            fn(conn)
        except Exception:  # one module's hook must not stop the others
            log.exception("connection-end hook %s failed", fn.__name__)


def lookup(code):
    return _registry.get(code)


def codes():
    return sorted(_registry)


def load_all():
    """Imports every handler module of this package so their decorators run."""
    for info in pkgutil.iter_modules(__path__):
        importlib.import_module(f"{__name__}.{info.name}")
    log.debug("request handlers: %s", ", ".join(str(c) for c in codes()))
