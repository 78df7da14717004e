# SPDX-License-Identifier: Apache-2.0
"""Control socket: JSON lines over a Unix-domain socket.

Each line sent is one command object {"cmd": NAME, ...}; each gets one line
back, {"ok": true, ...} or {"ok": false, "error": TEXT}. README.md lists the
commands. A module that keeps state of its own (users, keys) adds its
commands with register_command(name, fn): fn(server, command) returns a dict
for the answer and raises ValueError to refuse the command.
"""
import json
import logging
import os
import socket
import threading

from . import script
from .. import waits

log = logging.getLogger("hsm_sim.control")

MAX_LINE = 16 * 1024 * 1024

_extra_commands = {}
_state_readers = {}


def register_state(name, fn):
    """fn(server) -> a JSON value: what the module keeps that a client's
    request can change, for the "state" command (a read: it changes
    nothing). Secrets and key bytes are given as digests only."""
    if name in _state_readers:
        raise ValueError(f"state {name!r} registered twice")
    _state_readers[name] = fn


def register_command(name, fn):
    if name in _extra_commands:
        raise ValueError(f"control command {name!r} registered twice")
    _extra_commands[name] = fn


def string_list(command, key, where):
    """command[key] when it is a list of strings; anything else refuses the command."""
    value = command.get(key)
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise ValueError(f"{where}: '{key}' must be a list of strings")
    return value


class ControlServer:
    def __init__(self, server, path):
        self.server = server
        self.path = path
        self._sock = None

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.path)
        os.chmod(self.path, 0o600)
        sock.listen(16)
        self._sock = sock
        threading.Thread(target=self._accept_loop, name="control", daemon=True).start()
        log.info("control socket %s", self.path)

    def stop(self):
        if self._sock is None:
            return
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._sock = None
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def _accept_loop(self):
        sock = self._sock
        while True:
            try:
                client, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(client,), name="control-client",
                             daemon=True).start()

    def _client(self, client):
        with client, client.makefile("rwb") as stream:
            while True:
                line = stream.readline(MAX_LINE)
                if not line:
                    return
                if not line.strip():
                    continue
                answer = self.execute_line(line)
                stream.write(json.dumps(answer).encode() + b"\n")
                stream.flush()

    def execute_line(self, line):
        try:
            command = json.loads(line)
            if not isinstance(command, dict):
                raise ValueError("a command is a JSON object")
            name = command.get("cmd")
            method = getattr(self, f"cmd_{name}", None) if isinstance(name, str) else None
            if method is None and name in _extra_commands:
                result = _extra_commands[name](self.server, command) or {}
            elif method is None:
                raise ValueError(f"unknown command {name!r}")
            else:
                result = method(command) or {}
            return {"ok": True, **result}
        except (ValueError, TypeError, KeyError, OSError) as exc:
            log.warning("control command refused: %s", exc)
            return {"ok": False, "error": str(exc)}

    # ---- commands ---------------------------------------------------------
    def cmd_ping(self, command):
        return {"addr": self.server.addr, "port": self.server.port}

    def cmd_script(self, command):
        actions = command.get("actions")
        if not isinstance(actions, list):
            raise ValueError("script: 'actions' must be a list")
        queued = self.server.request_actions.extend(
            [script.validate_request_action(a) for a in actions])
        return {"queued": queued}

    def cmd_connect_fault(self, command):
        actions = command.get("actions")
        if not isinstance(actions, list):
            raise ValueError("connect_fault: 'actions' must be a list")
        queued = self.server.connect_actions.extend(
            [script.validate_connect_action(a) for a in actions])
        return {"queued": queued}

    def cmd_listen(self, command):
        enabled = command.get("enabled")
        if not isinstance(enabled, bool):
            raise ValueError("listen: 'enabled' must be true or false")
        if enabled:
            self.server.resume_listening()
        else:
            self.server.stop_listening()
        return {"listening": self.server.listening, "port": self.server.port}

    def cmd_drop(self, command):
        """Closes every open connection at once, as a device that restarts
        does; with listen false beside it the device is gone."""
        ids = self.server.drop_connections()
        return {"dropped": len(ids), "ids": ids}

    def cmd_state(self, command):
        """Everything a request can change (objects, users, logs, settings),
        each module's part under its name; the same state gives the same
        answer, so two answers compare whole."""
        return {"state": {name: fn(self.server) for name, fn in sorted(_state_readers.items())}}

    def cmd_records(self, command):
        return self.server.records.snapshot()

    def cmd_wait(self, command):
        event = command.get("event")
        count = command.get("count")
        if count is not None and not isinstance(count, int):
            raise ValueError("wait: 'count' must be an integer or null")
        timeout_ms = waits.wait_ms(command, "timeout_ms", 5000, "wait")
        reached = self.server.records.wait(event, count, timeout_ms / 1000.0)
        return {"reached": reached}

    def cmd_sessions(self, command):
        """Connections still open (sessions the clients have not closed);
        with "at_most": N it first waits (timeout_ms) until at most N are."""
        at_most = command.get("at_most")
        if at_most is not None and not isinstance(at_most, int):
            raise ValueError("sessions: 'at_most' must be an integer or null")
        timeout_ms = waits.wait_ms(command, "timeout_ms", 5000, "sessions")
        limit = at_most if at_most is not None else 1 << 30
        open_now = self.server.records.wait_open_at_most(limit, timeout_ms / 1000.0)
        return {"open": open_now}

    def cmd_held(self, command):
        """Waits (timeout_ms) until a request is held under the name."""
        name = command.get("name")
        if not isinstance(name, str) or not name:
            raise ValueError("held: 'name' must be a non-empty string")
        timeout_ms = waits.wait_ms(command, "timeout_ms", 5000, "held")
        return {"held": self.server.holds.wait_held(name, timeout_ms / 1000.0)}

    def cmd_release(self, command):
        name = command.get("name")
        if not isinstance(name, str) or not name:
            raise ValueError("release: 'name' must be a non-empty string")
        self.server.holds.release(name)
        return {}

    def cmd_clear(self, command):
        self.server.records.clear()
        self.server.holds.clear()
        self.server.request_actions.clear()
        self.server.connect_actions.clear()
        return {}

    def cmd_auth(self, command):
        """Users, login mode and result form, firmware version (users.py)."""
        from .. import users
        return users.book(self.server).control(command)

    def cmd_set(self, command):
        if "tls_max" in command:
            self.server.tls.set_max_version(command["tls_max"])
        return {"tls_max": self.server.tls.max_version}
