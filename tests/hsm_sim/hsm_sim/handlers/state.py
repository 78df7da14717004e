# SPDX-License-Identifier: Apache-2.0
"""What the simulated HSM keeps that a client's request can change, for the
control command {"cmd": "state"}: a test reads it before and after an
operation and compares the two (the changes counted from the HSM's side,
whatever the requests were). It reads only; secrets and key bytes appear as
SHA-256 digests. A safe-keeping secret is an object of the store (its
share table goes with it), so it is read once, as an object. Counters a read moves (failed logins, the log's readers,
the pulses of a status read) are left out: they are no change an operator
made. Nor is a request log, or what a test set for its next request (the
backup module keeps nothing else: a backup changes nothing on the HSM, and a
restore changes the objects)."""
import hashlib
import json

from .. import users
from ..faults import control
from . import admin, hsmlog, info, keys, tools, user_admin


def _digest(data):
    return hashlib.sha256(bytes(data)).hexdigest() if data is not None else None


def _plain(value):
    """A JSON copy of a module's state (bytes as digests)."""
    return json.loads(json.dumps(value, default=lambda v: _digest(v) if isinstance(v, (bytes, bytearray)) else
                                 repr(v), sort_keys=True))


def _objects(_server):
    with keys.STORE._lock:
        objects = list(keys.STORE._objects.values())
        return {f"{o.owner}/{o.name}": dict(o.describe(), data_sha256=_digest(o.data)) for o in objects}


def _users(server):
    book = users.book(server)
    with book._lock:
        out = {}
        for name, u in book.users.items():
            token = getattr(u, "oath_token", None)
            out[name] = {"password_sha256": _digest(u.password), "acl": u.acl, "blocked": u.blocked,
                         "expired": u.expired, "access_tokens": sorted(_digest(k) for k in u.tokens),
                         "cert_sha256": _digest(u.cert_der), "nsauth": list(u.nsauth), "trusts": dict(u.trusts),
                         "oath": None if token is None else _plain(vars(token))}
        return out


def _ip_filter(_server):
    with user_admin._lock:
        return _plain(user_admin._ip_filter)


def _log(_server):
    with hsmlog._cond:
        return f"{len(hsmlog._state['log'])} bytes, sha256 {_digest(hsmlog._state['log'])}"


def _admin(_server):
    with admin._lock:
        kept = {k: v for k, v in admin._state.items() if k not in ("pulses", "drbg_tests", "clock")}
        return _plain(kept)


def _module_state(module, mirrors=()):
    def read(_server):
        with module._lock:
            return _plain({k: v for k, v in module._state.items() if k not in mirrors})
    return read


for _name, _fn in {"objects": _objects, "users": _users, "ip_filter": _ip_filter, "log": _log, "admin": _admin,
                   # the information read shows the administration's domain and nodes
                   "info": _module_state(info, ("domain", "nodes")),
                   # the network tools' runs are a log
                   "tools": _module_state(tools, ("net",))}.items():
    control.register_state(_name, _fn)
