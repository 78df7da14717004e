# SPDX-License-Identifier: Apache-2.0
"""The device side of the management interface ("MI"), started by --mi.

A text protocol over TLS on TCP port 3344 of the simulator's own address.
Each command is one line ending in LF ("MI_HELLO\\n"); each reply is one TLS
record of at most 4095 bytes: a 7-character prefix, the 8-character status,
a blank, the payload and CR LF. MI_SET_NIC is not answered (the device
answers on its new address only), and MI_REPL_LSYNC is followed by progress
messages the device sends by itself.

The device state lives beside the HSM service of the same process: the
service commands close and reopen the 4433 listener, a restart drops every
connection of both, a database reset wipes users and objects.

Control command "mi" (ops):
  get                          the device state (and "connections": how many it accepted)
  set   fields...              any of: model ("RQE" or another code), profile, firmware (may
                               hold blanks), serial, mode, warning (8-character status text),
                               selftest (status text), alias (null: MI_GET_ALIAS is refused),
                               service_running, first_boot, init_password, shadows [a, b],
                               custodian_m, custodian_n, custodian_time_s, nic1, nic2, dns,
                               proxy (payload texts), repl_nodes [..], lsync {progress [..],
                               error (token), interval_ms}, restart_s (null: a restart
                               stays down until power_on), auth_window_s,
                               drbg_material, custodian_shares [hex, ...] (null: any
                               share; else MI_SHADOW takes only these, in any case of letters),
                               halt_status (MI_HALT's status text; the device stays up
                               unless it is 00000000), unblock_status (MI_UNBLOCK_MASTER's),
                               dns_status (MI_SET_DNS's; the servers change only on 00000000),
                               nic_takes (false: MI_SET_NIC is taken as refused, the device
                               keeps its address),
                               drbg_queue [payload, ...] (MI_GET_DRBG_MAT's answers, in turn,
                               before drbg_material), first_boot_takes_password (a pending
                               first boot in mode 0 without init_password takes the first
                               MI_MINI_AUTH password as it), first_boot_ends_on_auth (an
                               accepted MI_MINI_AUTH ends a pending first boot)
  fault kind [for]             the next command (or the next one named "for") gets: "silent"
                               (no reply, connection kept), "short" (only the 7-character
                               prefix), "lower" (the status in small letters), "close" (the
                               device closes the connection), "non_approved" (MI_SHADOW
                               answers 00005123), "late" (the usual reply, "ms"
                               milliseconds late), "hold" (the usual reply, kept back
                               until "release" names the fault's "name")
  held name timeout_ms         waits until a command is held under that name; {"held": bool}
  release name                 lets the reply held under that name (and any later one) go
  set_cert cert key            the certificate of new MI connections (a changed certificate)
  power_on                     brings a halted device, or one held down by a restart, back
  restart                      restarts the device as its panel or another client would: every
                               connection dropped, the login ended, back after restart_s
  drop                         drops every MI connection (the device went away for a moment)
  reset                        the state of start: default fields, first address, own
                               certificate, powered on, not authenticated, no faults
  log                          the commands received, secrets masked: {conn, peer, command,
                               secret_lengths: the length of each masked argument}
  clear                        forgets the log and the queued faults
"""
import logging
import socket
import ssl
import threading
import time

from .. import users
from .. import waits
from ..faults import control as control_socket
from . import keys

log = logging.getLogger("hsm_sim.mi")

MI_PORT = 3344
PREFIX = b"MIRSP: "          # any 7 characters: the client drops them unread
MAX_REPLY = 4095
MAX_LINE = 4096

OK = "00000000"
YES = "00000001"
NEXT_CUSTODIAN = "800013B9"
ENTRY_TIMED_OUT = "8000143A"
NOT_APPROVED = "00005123"
DENIED = "80001389"           # authentication refused or needed
UNKNOWN = "80001390"          # a command the device does not know
BAD_ARGS = "80001391"

# MI_SVC_START needs no authentication: a stopped service may be started by anyone
# who reaches the interface. MI_SET_NIC is never answered, so it is checked apart.
GUARDED = {"MI_SVC_STOP", "MI_REBOOT", "MI_HALT", "MI_RESET_HSM", "MI_SET_MODE",
           "MI_UNBLOCK_MASTER", "MI_REPL_NODES", "MI_REPL_LSYNC", "MI_SET_DNS"}
SECRET_ARGS = {"MI_MINI_AUTH": None, "MI_SHADOW": 1}  # None: every argument is secret

_MODE_NAMES = {0: "NRM", 1: "RM1", 2: "RM2"}


def _default_state():
    return {
        "model": "RQE", "profile": "STD", "firmware": "6.10.0.0", "serial": "SIM0000001",
        "mode": 0, "warning": OK, "selftest": OK, "alias": "Sim HSM", "service_running": True,
        "first_boot": False, "init_password": None, "shadows": None,
        "custodian_m": 2, "custodian_n": 3, "custodian_time_s": 60,
        "nic1": "127.0.0.1 255.0.0.0 0.0.0.0 00:11:22:33:44:55 1", "nic2": "",
        "dns": "10.0.0.53 10.0.0.54", "proxy": "0 none 0", "repl_nodes": [],
        "lsync": {"progress": [25, 50, 100], "error": None, "interval_ms": 50},
        "restart_s": 3.0, "auth_window_s": 300, "drbg_material": "",
        "custodian_shares": None, "halt_status": OK, "unblock_status": OK,
        "dns_status": OK, "nic_takes": True,
        # First boot: the shadows MI_GET_DRBG_MAT hands out, in turn, before
        # drbg_material; and whether a pending first boot in mode 0 takes the
        # first password it is given as its initialization password.
        "drbg_queue": [], "first_boot_takes_password": True, "first_boot_ends_on_auth": False,
    }


class MiDevice:
    """The MI server of one simulator process."""

    def __init__(self, server):
        self.server = server
        self._lock = threading.Lock()
        self.state = _default_state()
        self.cert = server.tls.cert
        self.key = server.tls.key
        self._first_addr = server.addr
        self._listen = None
        self._conns = set()
        self._faults = []
        # Holds by name: set once a command is held, and once it is let go.
        self._holds = {}
        self._log = []
        self._next_conn = 0
        self._auth_until = 0.0
        self._custodians = None   # (first seen at, {positions})
        self._halted = False
        self._held_restart = None  # set by power_on: a held restart comes back
        self._down_timer = None

    # ---- listening --------------------------------------------------------
    def start(self):
        self._open_listener()
        log.info("management interface on %s:%d", self.server.addr, MI_PORT)

    def _open_listener(self):
        with self._lock:
            if self._listen is not None:
                return
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.server.addr, MI_PORT))
            sock.listen(16)
            self._listen = sock
        threading.Thread(target=self._accept_loop, args=(sock,), name="mi-accept", daemon=True).start()

    def _close_listener(self):
        with self._lock:
            sock, self._listen = self._listen, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _accept_loop(self, sock):
        while True:
            try:
                client, peer = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client, peer), name="mi-conn",
                             daemon=True).start()

    def _context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("DEFAULT")
        ctx.num_tickets = 0
        with self._lock:
            ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def drop_connections(self):
        with self._lock:
            live = list(self._conns)
        for conn in live:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- one connection ---------------------------------------------------
    def _serve(self, raw, peer):
        with self._lock:
            self._next_conn += 1
            conn_id = self._next_conn
        try:
            tls = self._context().wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            log.info("MI handshake with %s failed: %s", peer, exc)
            raw.close()
            return
        with self._lock:
            self._conns.add(tls)
        buffered = b""
        try:
            while True:
                while b"\n" not in buffered:
                    data = tls.recv(MAX_LINE)
                    if not data:
                        return
                    buffered += data
                    if len(buffered) > MAX_LINE:
                        log.warning("MI line too long from %s", peer)
                        return
                line, buffered = buffered.split(b"\n", 1)
                if not self._command(tls, conn_id, peer, line.decode("latin-1")):
                    return
        except (ssl.SSLError, OSError):
            return
        finally:
            with self._lock:
                self._conns.discard(tls)
            try:
                tls.close()
            except OSError:
                pass

    def _reply(self, tls, status, payload="", fault=None):
        if fault == "lower":
            status = status.lower()
        body = PREFIX + status.encode() + b" " + payload.encode("latin-1") + b"\r\n"
        if fault == "short":
            body = PREFIX
        if len(body) > MAX_REPLY:
            raise ValueError("MI reply over 4095 bytes")
        tls.sendall(body)

    def _hold(self, name):
        with self._lock:
            return self._holds.setdefault(name, (threading.Event(), threading.Event()))

    def _take_fault(self, word):
        taken = None
        with self._lock:
            for i, fault in enumerate(self._faults):
                if fault.get("for") in (None, word):
                    taken = self._faults.pop(i)
                    break
        if taken is None:
            return None
        if taken["kind"] == "late":  # the reply as usual, once the time has passed
            time.sleep(taken["ms"] / 1000.0)
            return None
        if taken["kind"] == "hold":  # the reply as usual, once the test lets it go
            held, released = self._hold(taken["name"])
            held.set()
            released.wait()
            return None
        return taken["kind"]

    def _record(self, conn_id, peer, words):
        shown = list(words)
        lengths = []
        secret_from = SECRET_ARGS.get(words[0], -1) if words else -1
        if words and words[0] in SECRET_ARGS:
            first = 1 if secret_from is None else secret_from
            last = len(shown) if secret_from is None else first + 1
            for i in range(first, min(last, len(shown))):
                lengths.append(len(shown[i]))
                shown[i] = "*" * 8
        with self._lock:
            self._log.append({"conn": conn_id, "peer": f"{peer[0]}:{peer[1]}",
                              "command": " ".join(shown), "secret_lengths": lengths})

    def _authenticated(self):
        return time.monotonic() < self._auth_until

    def _command(self, tls, conn_id, peer, line):
        """Serves one command line; False ends the connection."""
        words = line.split(" ")
        word = words[0]
        self._record(conn_id, peer, words)
        fault = self._take_fault(word)
        if fault == "silent":
            return True
        if fault == "close":
            return False
        reply = lambda status, payload="": self._reply(tls, status, payload, fault)  # noqa: E731
        s = self.state
        if word in GUARDED and not self._authenticated():
            reply(DENIED)
            return True
        if word == "MI_HELLO":
            reply(OK)
        elif word == "MI_MINI_AUTH":
            secrets = words[1:]
            if (s["first_boot"] and s["mode"] == 0 and len(secrets) == 1
                    and s["init_password"] is None and s["first_boot_takes_password"]):
                s["init_password"] = secrets[0]
            ok = ((len(secrets) == 1 and s["init_password"] is not None
                   and secrets[0] == s["init_password"])
                  or (len(secrets) == 2 and s["shadows"] is not None and secrets == list(s["shadows"])))
            if ok:
                self._auth_until = time.monotonic() + s["auth_window_s"]
                if s["first_boot_ends_on_auth"]:
                    s["first_boot"] = False  # the device now holds its password or shadows
            reply(OK if ok else DENIED)
        elif word == "MI_SHADOW":
            reply(self._shadow(words, fault))
        elif word == "MI_SVC_STATUS":
            reply(YES if s["service_running"] else OK)
        elif word == "MI_SVC_START":
            self.server.resume_listening()
            s["service_running"] = True
            reply(OK)
        elif word == "MI_SVC_STOP":
            self._stop_service()
            reply(OK)
        elif word in ("MI_REBOOT", "MI_RESET_HSM", "MI_SET_MODE"):
            if word == "MI_SET_MODE":
                if len(words) != 2 or not words[1].lstrip("-").isdigit():
                    reply(BAD_ARGS)
                    return True
                s["mode"] = int(words[1])
                mode_name = _MODE_NAMES.get(s["mode"])
                if mode_name:
                    users.book(self.server).control({"op": "set", "mode": mode_name})
            if word == "MI_RESET_HSM":
                self._wipe()
            # Refused from the reply on: a client that probes at once must not
            # reach the device before it goes down.
            self._close_listener()
            self.server.stop_listening()
            reply(OK)
            self._restart(s["restart_s"])
            return False
        elif word == "MI_HALT":
            reply(s["halt_status"])
            if s["halt_status"] != OK:
                return True
            self._halt()
            return False
        elif word == "MI_UNBLOCK_MASTER":
            reply(s["unblock_status"])
        elif word == "MI_REPL_NODES":
            reply(OK, " ".join(s["repl_nodes"]))
        elif word == "MI_REPL_LSYNC":
            self._live_sync(tls, fault)
        elif word == "MI_FIRST_BOOT":
            reply(YES if s["first_boot"] else OK)
        elif word == "MI_GET_WARNING":
            reply(s["warning"])
        elif word == "MI_HSM_AT_RCODE":
            reply(s["selftest"])
        elif word == "MI_HW_PROFILE":
            reply(OK, " ".join(["(" + s["model"] + ")", s["profile"], s["firmware"], s["serial"],
                                str(s["mode"])]))
        elif word == "MI_GET_ALIAS":
            if s["alias"] is None:
                reply(DENIED)
            else:
                reply(OK, "\x1f" + s["alias"] + "\x1f")
        elif word == "MI_GET_DRBG_MAT":
            reply(OK, s["drbg_queue"].pop(0) if s["drbg_queue"] else s["drbg_material"])
        elif word == "MI_GET_NIC":
            key = {"1": "nic1", "2": "nic2"}.get(words[1] if len(words) > 1 else "")
            if key is None:
                reply(BAD_ARGS)
            else:
                reply(OK, s[key])
        elif word == "MI_GET_DNS":
            reply(OK, s["dns"])
        elif word == "MI_GET_PROXY":
            reply(OK, s["proxy"])
        elif word == "MI_SET_DNS":
            if len(words) != 3:
                reply(BAD_ARGS)
            elif s["dns_status"] != OK:
                reply(s["dns_status"])
            else:
                s["dns"] = " ".join(words[1:])
                reply(OK)
        elif word == "MI_SET_NIC":
            if len(words) < 3 or words[1] != "1" or not self._authenticated() or not s["nic_takes"]:
                return True  # never answered; a refused command changes nothing
            s["nic1"] = " ".join(words[2:])
            threading.Thread(target=self._move, args=(words[2],), daemon=True).start()
            return False
        else:
            log.warning("MI command not known: %s", word)
            reply(UNKNOWN)
        return True

    # ---- effects ----------------------------------------------------------
    def _shadow(self, words, fault):
        s = self.state
        if fault == "non_approved":
            return NOT_APPROVED
        if len(words) != 5 or not all(w.isdigit() for w in words[2:]):
            return BAD_ARGS
        try:
            bytes.fromhex(words[1])
        except ValueError:
            return BAD_ARGS
        shares = s.get("custodian_shares")
        if shares is not None and words[1].upper() not in [share.upper() for share in shares]:
            return DENIED
        position = int(words[2])
        now = time.monotonic()
        with self._lock:
            if self._custodians is not None and now - self._custodians[0] > s["custodian_time_s"]:
                self._custodians = None
                return ENTRY_TIMED_OUT
            if self._custodians is None:
                self._custodians = (now, set())
            self._custodians[1].add(position)
            if len(self._custodians[1]) < s["custodian_m"]:
                return NEXT_CUSTODIAN
            self._custodians = None
        self._auth_until = now + s["auth_window_s"]
        return OK

    def _stop_service(self):
        self.state["service_running"] = False
        self.server.stop_listening()
        self._drop_hsm_sessions()

    def _drop_hsm_sessions(self):
        with self.server._lock:
            live = list(self.server._conns)
        for conn in live:
            conn.abort()

    def _wipe(self):
        book = users.book(self.server)
        with book._lock:
            book.users = {}
        keys.STORE.clear()
        self.state["first_boot"] = True

    def _go_down(self):
        self._auth_until = 0.0
        self._custodians = None
        self._close_listener()
        self.server.stop_listening()
        self._drop_hsm_sessions()
        self.drop_connections()

    def _come_back(self):
        with self._lock:
            if self._halted:
                return
        self._open_listener()
        if self.state["service_running"]:
            self.server.resume_listening()
        log.info("MI device back on %s", self.server.addr)

    def _restart(self, seconds):
        # A restart held down (restart_s null) comes back at power_on only, so
        # a test can look at what a client shows while the device is away
        # however slowly the machine lets it look.
        held = threading.Event() if seconds is None else None
        with self._lock:
            self._held_restart = held

        def later():
            time.sleep(0.05)  # the reply leaves before the connections drop
            self._go_down()
            if held is not None:
                held.wait()
            else:
                time.sleep(max(0.0, seconds))
            self._come_back()
        threading.Thread(target=later, daemon=True).start()

    def _release_held_restart(self):
        """True when a held restart was waiting: its own thread comes back,
        after its drop, so a power_on that comes early loses nothing."""
        with self._lock:
            held, self._held_restart = self._held_restart, None
        if held is None:
            return False
        held.set()
        return True

    def _halt(self):
        with self._lock:
            self._halted = True

        def later():
            time.sleep(0.05)
            self._go_down()
        threading.Thread(target=later, daemon=True).start()

    def power_on(self):
        with self._lock:
            self._halted = False
        if not self._release_held_restart():
            self._come_back()

    def _move(self, new_addr):
        time.sleep(0.05)
        self._go_down()
        self.server.addr = new_addr
        self._come_back()

    def _live_sync(self, tls, fault):
        spec = self.state["lsync"]
        error = spec.get("error")
        if error is not None and not spec.get("progress"):
            tls.sendall(PREFIX + str(error).encode() + b"\r\n")
            return
        tls.sendall(PREFIX + b"RESS 0\r\n")
        for value in spec.get("progress") or []:
            time.sleep(spec.get("interval_ms", 50) / 1000.0)
            tls.sendall(PREFIX + b"RESS " + str(value).encode() + b"\r\n")
        if error is not None:
            time.sleep(spec.get("interval_ms", 50) / 1000.0)
            tls.sendall(PREFIX + str(error).encode() + b"\r\n")

    # ---- control ----------------------------------------------------------
    def control(self, command):
        op = command.get("op", "get")
        if op == "get":
            with self._lock:
                return {"state": dict(self.state), "authenticated": self._authenticated(),
                        "halted": self._halted, "addr": self.server.addr, "connections": self._next_conn,
                        "hsm_listening": self.server.listening}
        if op == "set":
            fields = {k: v for k, v in command.items() if k not in ("cmd", "op")}
            unknown = set(fields) - set(self.state)
            if unknown:
                raise ValueError(f"mi set: unknown fields {sorted(unknown)}")
            self.state.update(fields)
            if "service_running" in fields:
                if fields["service_running"]:
                    self.server.resume_listening()
                else:
                    self.server.stop_listening()
            return {}
        if op == "fault":
            kind = command.get("kind")
            if kind not in ("silent", "short", "lower", "close", "non_approved", "late", "hold"):
                raise ValueError(f"mi fault: unknown kind {kind!r}")
            if kind == "hold" and not command.get("name"):
                raise ValueError("mi fault: hold needs a 'name'")
            ms = waits.wait_ms(command, "ms", 0, "mi fault: late") if kind == "late" else command.get("ms", 0)
            with self._lock:
                self._faults.append({"kind": kind, "for": command.get("for"), "ms": ms, "name": command.get("name")})
            return {}
        if op == "held":
            ms = waits.wait_ms(command, "timeout_ms", 0, "mi held")
            return {"held": self._hold(command["name"])[0].wait(ms / 1000.0)}
        if op == "release":
            self._hold(command["name"])[1].set()
            return {}
        if op == "set_cert":
            with self._lock:
                self.cert, self.key = command["cert"], command["key"]
            return {}
        if op == "power_on":
            self.power_on()
            return {}
        if op == "restart":
            self._restart(self.state["restart_s"])
            return {}
        if op == "drop":
            self.drop_connections()
            return {}
        if op == "reset":
            self._release_held_restart()
            self._go_down()
            with self._lock:
                self.state = _default_state()
                self.cert, self.key = self.server.tls.cert, self.server.tls.key
                self._faults = []
                self._halted = False
            self.server.addr = self._first_addr
            self._come_back()
            return {}
        if op == "log":
            with self._lock:
                return {"commands": list(self._log)}
        if op == "clear":
            with self._lock:
                self._log = []
                self._faults = []
            return {}
        raise ValueError(f"mi: unknown op {op!r}")


_devices = {}


def start(server):
    device = MiDevice(server)
    _devices[id(server)] = device
    device.start()
    return device


def _control(server, command):
    device = _devices.get(id(server))
    if device is None:
        raise ValueError("mi: the simulator runs without --mi")
    return device.control(command)


control_socket.register_command("mi", _control)
