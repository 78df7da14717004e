"""Request handler registry.

Each module of this package handles one family of requests and registers
its functions with @handler(code). A handler is called as fn(conn, request)
and returns the reply bytes (see framing) or None when it wrote everything
itself (multi-step exchanges such as a login read and write on conn with
conn.read_exact(n) and conn.write(data)). conn.end("close" | "reset") drops
the connection; an error reply with 5002, 5019 or 5123 drops it by itself.

header_only=True marks a request whose length word is not a payload length
(a flag or a marker rides in it), so the server reads no payload for it.

anonymous=True marks a request that a session without a login may make; any
other request on such a session is refused with 5002 (access denied), as the
device does.

Every request is recorded once, when it arrives, in the connection's record;
record(conn, request, payload, **fields) completes that entry with the
payload a handler read itself and what it parsed, and served(module) lists
the entries of the requests a module's handlers served (for its "log"
control command).
"""
import importlib
import logging
import pkgutil
from dataclasses import dataclass
from typing import Callable

log = logging.getLogger("hsm_sim.handlers")


@dataclass(frozen=True)
class Handler:
    code: int
    fn: Callable
    header_only: bool
    name: str
    anonymous: bool = False


_registry = {}


def handler(code, *, header_only=False, anonymous=False):
    def register(fn):
        if code in _registry:
            raise ValueError(f"request code {code} registered twice "
                             f"({_registry[code].name} and {fn.__module__}.{fn.__name__})")
        _registry[code] = Handler(code, fn, header_only, f"{fn.__module__}.{fn.__name__}", anonymous)
        return fn
    return register


def record(conn, request, payload=None, **fields):
    """Completes the arriving request's entry (see the module's text)."""
    server = getattr(conn, "server", None)
    if server is not None:  # handlers called directly by the simulator's own tests have none
        server.records.annotate(getattr(request, "entry", None), payload, **fields)


class ServedLog:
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
