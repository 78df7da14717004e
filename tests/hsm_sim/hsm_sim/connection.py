# SPDX-License-Identifier: Apache-2.0
"""One client connection: opening handshake, optional TLS, login step, framed loop."""
import logging
import socket
import ssl
import struct
import time
from dataclasses import dataclass

from . import errors, framing, handlers, tls_messages
from .faults import script

HELO_MAGIC = 0x48454C4F
HELO_VERSION = 0x0001
HELO_ANSWER = b"\x00\x00\x00\x00"

SESSION_TLS = 0x0001
SESSION_CLIENT_CERT = 0x0002

# Largest request payload read; a longer announcement is refused and the
# connection dropped, since its bytes cannot be skipped sensibly.
MAX_REQUEST_PAYLOAD = 64 * 1024 * 1024
DEFAULT_SPLIT_DELAY_MS = 20
TLS_CLOSE_WAIT_S = 0.5


class _ConnLog(logging.LoggerAdapter):
    def process(self, msg, kwargs):
        return f"[conn {self.extra['conn']}] {msg}", kwargs


class PeerGone(Exception):
    """The client closed or reset the connection, or the socket failed."""


@dataclass
class Request:
    code: int
    length_field: int
    payload: bytes = b""
    payload_read: bool = False
    entry: dict = None  # this request's entry in the connection's record


class Connection:
    def __init__(self, server, sock, peer):
        self.server = server
        self.sock = sock
        self.tls = False
        self.session = {}  # per-connection login state, owned by the login step and its handlers
        self.record = server.records.new_connection(f"{peer[0]}:{peer[1]}")
        self.log = _ConnLog(logging.getLogger("hsm_sim.conn"), {"conn": self.record.conn_id})
        self._closed = False
        self._dropped = False
        self.started = int(time.time())
        self.peer = f"{peer[0]}:{peer[1]}"
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # ---- life cycle -------------------------------------------------------
    def run(self):
        reason = "done"
        try:
            reason = self._serve() or reason
        except PeerGone as exc:
            reason = str(exc)
            self.log.info("connection ended: %s", reason)
        except Exception:  # a bug in the simulator must not take the server down
            self.log.exception("internal error")
            reason = "internal error"
        finally:
            handlers.connection_ended(self)
            self.end("close")
            self.server.records.update(self.record, ended=True, end_reason=reason)

    def abort(self):
        """Ends the connection from another thread (a drop, the server's
        shut-down) and wakes the thread blocked on it. Nothing more is read:
        a TLS socket's own shutdown() would forget its TLS state, and a read
        after it would take the client's encrypted records for requests."""
        self._dropped = True
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass

    def end(self, how):
        """Ends the connection: close, reset (RST), tls_close (close_notify first) or none."""
        if how == "none" or self._closed:
            return
        self._closed = True
        try:
            if how == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif how == "tls_close" and self.tls:
                self.sock.settimeout(TLS_CLOSE_WAIT_S)
                try:
                    self.sock.unwrap()
                except (OSError, ssl.SSLError, ValueError):
                    pass
        except OSError:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    @property
    def closed(self):
        return self._closed

    # ---- byte I/O used by the steps and by handlers -----------------------
    def read_exact(self, n, what="data"):
        buf = bytearray()
        while len(buf) < n:
            if self._dropped:
                raise PeerGone(f"connection dropped in {what} after {len(buf)} of {n} bytes")
            try:
                chunk = self.sock.recv(n - len(buf))
            except (OSError, ssl.SSLError) as exc:
                raise PeerGone(f"receive failed in {what} after {len(buf)} of {n} bytes: {exc}") from exc
            if not chunk:
                raise PeerGone(f"peer closed in {what} after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def has_unread_input(self):
        """True when the client has sent bytes that nobody asked for yet
        (checked where the client must be waiting for an answer)."""
        if self._dropped:
            return False
        try:
            if self.tls:
                return self.sock.pending() > 0
            return bool(self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except (BlockingIOError, InterruptedError):
            return False
        except (OSError, ssl.SSLError):
            return False

    def write(self, data, split=None, split_every=None, split_delay_ms=DEFAULT_SPLIT_DELAY_MS):
        """Sends data, optionally as several writes (sizes in split, or pieces of split_every)."""
        pieces = _pieces(data, split, split_every)
        try:
            for i, piece in enumerate(pieces):
                if i:
                    self.pause(split_delay_ms)
                self.sock.sendall(piece)
        except (OSError, ssl.SSLError) as exc:
            raise PeerGone(f"send failed: {exc}") from exc

    def write_apart(self, data, copies):
        """Sends the copies of an answer one write each (on TLS one record
        each), held back by the socket until the last so that they leave
        together, in one segment where they fit."""
        size = len(data) // copies
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            for i in range(copies):
                self.sock.sendall(data[i * size:(i + 1) * size])
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        except (OSError, ssl.SSLError) as exc:
            raise PeerGone(f"send failed: {exc}") from exc

    def write_then_tls_message(self, data, kind):
        """Sends the answer and right behind it, in the same TCP send (the
        socket corked until both are written), a TLS 1.3 key update or new
        session ticket (tls_messages.py). A clear session gets the answer
        alone, and a log line."""
        if not self.tls:
            self.log.warning("tls_after %s on a clear session: answer sent alone", kind)
            self.write(data)
            return
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            self.sock.sendall(data)
            tls_messages.send(self.sock, kind)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        except tls_messages.TlsMessageError as exc:
            self.log.error("tls_after %s: %s", kind, exc)
            raise PeerGone(f"tls_after {kind}: {exc}") from exc
        except (OSError, ssl.SSLError) as exc:
            raise PeerGone(f"send failed: {exc}") from exc

    def pause(self, ms):
        """Sleeps, but wakes at once when the server stops."""
        self.server.stop_event.wait(ms / 1000.0)

    # ---- steps ------------------------------------------------------------
    def _serve(self):
        action = self.server.connect_actions.pop_for()
        if action and action.get("at", "helo") == "accept":
            ended = self._connect_fault(action)
            if ended:
                return ended
            action = None
        helo = self.read_exact(framing.HEADER_SIZE, "opening handshake")
        magic, word = struct.unpack("<II", helo)
        session_type = word & 0xFFFF
        self.server.records.update(self.record, helo=helo, session_type=session_type)
        if magic != HELO_MAGIC or word >> 16 != HELO_VERSION:
            self.log.warning("bad opening handshake %s: closing", helo.hex())
            return "bad opening handshake"
        self.log.info("opening handshake, session type 0x%04x", session_type)
        if action:
            ended = self._connect_fault(action)
            if ended:
                return ended
        self.write(HELO_ANSWER)
        if session_type & SESSION_TLS:
            failure = self._start_tls(session_type)
            if failure:
                return failure
        self.login = self.server.login
        self.login.set_up(self)
        return self._request_loop()

    def _connect_fault(self, action):
        kind = action["kind"]
        self.log.info("connection fault %s", action)
        if kind in ("close", "reset"):
            self.end(kind)
            return f"fault: {kind} at {action.get('at', 'helo')}"
        if kind == "partial_answer":
            self.write(HELO_ANSWER[:action["bytes"]])
            self.end("close")
            return "fault: partial handshake answer"
        self.pause(action["ms"])  # stall, then carry on
        return None

    def _start_tls(self, session_type):
        tls = self.server.tls
        want_cert = bool(session_type & SESSION_CLIENT_CERT)
        if not tls.available:
            self.log.error("session type 0x%04x asks for TLS, but no --tls-cert/--tls-key given", session_type)
            return "TLS not configured"
        if want_cert and not tls.client_ca:
            self.log.error("session type 0x%04x asks for a client certificate, but no --client-ca given",
                           session_type)
            return "client CA not configured"
        try:
            self.sock = tls.context(want_cert).wrap_socket(self.sock, server_side=True)
        except (OSError, ssl.SSLError) as exc:
            self.log.warning("TLS handshake failed: %s", exc)
            return f"TLS handshake failed: {exc}"
        self.tls = True
        cert = self.sock.getpeercert() if want_cert else None
        subject = None
        if cert:
            subject = ",".join(f"{k}={v}" for rdn in cert.get("subject", ()) for k, v in rdn)
        self.server.records.update(self.record, tls=True, tls_version=self.sock.version(),
                                   cipher=self.sock.cipher()[0], client_cert_subject=subject)
        self.log.info("TLS up: %s %s%s", self.sock.version(), self.sock.cipher()[0],
                      f", client {subject}" if subject else "")
        return None

    def _request_loop(self):
        while not self._closed:
            if self._dropped:
                return "dropped"
            try:
                first = self.sock.recv(framing.HEADER_SIZE)
            except (OSError, ssl.SSLError) as exc:
                return f"receive failed between requests: {exc}"
            if not first:
                self.log.info("peer closed the connection")
                return "peer closed"
            header = first + self.read_exact(framing.HEADER_SIZE - len(first), "request header")
            code, length = framing.unpack_header(header)
            if code == framing.CLOSE_ID:
                self.log.info("close message received")
                self.server.records.update(self.record, close_seen=True)
                continue
            ended = self._serve_request(code, length)
            if ended:
                return ended
        return "closed"

    def _serve_request(self, code, length):
        action = self.server.request_actions.pop_for(code)
        entry = self.server.handler_for(code)
        request = Request(code, length)
        read_payload = not (entry and entry.header_only) and length > 0
        size = length
        if action and action.get("when") == "header":
            read_payload = False
        if action and action.get("read_payload") and entry and entry.header_only and not entry.marker:
            # A request whose handler reads its own payload: a scripted answer
            # must still consume it, or its bytes would be taken for the next header.
            size = entry.payload if entry.payload is not None else length & 0x7FFFFFFF
            read_payload = size > 0
        if read_payload and size > MAX_REQUEST_PAYLOAD:
            self.server.records.add_request(self.record, code, length, b"", False)
            self.log.error("request %d announces %d payload bytes: refusing and closing", code, length)
            self.write(framing.error_reply(errors.D_ERR_INVALID_PAYLOAD))
            self.end("close")
            return "oversized request"
        if read_payload:
            request.payload = self.read_exact(size, f"payload of request {code}")
        request.payload_read = read_payload or length == 0 or bool(entry and entry.header_only)
        request.entry = self.server.records.add_request(self.record, code, length, request.payload,
                                                        request.payload_read, entry.name if entry else None)

        if action is None:
            out = self.dispatch(request)
            how = _closing(out)
            if out:
                self.write(out)
        else:
            self.log.info("request %d answered by script: %s", code, _brief(action))
            if action["kind"] == "stall":
                self.pause(action["ms"])
            if action.get("delay_ms"):
                self.pause(action["delay_ms"])
            if action.get("hold"):
                self.server.holds.hold(action["hold"])
            out = script.render(action, request, self.dispatch, self)
            if action.get("hold_answer"):
                # Made now, sent once let go: the answer tells the state of
                # this moment, whatever another session changes meanwhile.
                self.server.holds.hold(action["hold_answer"])
            how = script.ending(action) if "then" in action or action["kind"] not in ("pass", "alter") else _closing(out)
            if out and action.get("tls_after"):
                self.write_then_tls_message(out, action["tls_after"])
            elif out and action.get("times_apart"):
                self.write_apart(out, int(action.get("times", 1)))
            elif out:
                self.write(out, action.get("split"), action.get("split_every"),
                           action.get("split_delay_ms", DEFAULT_SPLIT_DELAY_MS))
        if how != "none":
            self.end(how)
            return f"ended after request {code} ({how})"
        return None

    def dispatch(self, request):
        """The normal answer to a request: its handler's, or an error reply."""
        entry = self.server.handler_for(request.code)
        if entry is None:
            self.log.warning("unknown request code %d (0x%08X), length word %d: answering error %d",
                             request.code, request.code, request.length_field, errors.D_ERR_NOT_IMPLEMENTED)
            return framing.error_reply(errors.D_ERR_NOT_IMPLEMENTED)
        refused = self.login.check_request(self, request.code)
        if refused:
            self.log.warning("request %d refused with %d", request.code, refused)
            return framing.error_reply(refused)
        try:
            return entry.fn(self, request)
        except PeerGone:
            raise
        except errors.HsmError as exc:
            self.log.warning("request %d answered with %d: %s", request.code, exc.code, exc)
            return framing.error_reply(exc.code)
        except Exception:
            self.log.exception("handler %s failed", entry.name)
            return framing.error_reply(errors.D_ERR_UNKNOWN)


def _closing(out):
    """The device drops the connection after answering with some error codes."""
    return "close" if framing.error_code_of(out or b"") in errors.CLOSING_ERRORS else "none"


def _pieces(data, split, split_every):
    if split_every:
        return [data[i:i + split_every] for i in range(0, len(data), split_every)] or [data]
    if not split:
        return [data]
    pieces, pos = [], 0
    for size in split:
        if pos >= len(data):
            break
        pieces.append(data[pos:pos + size])
        pos += size
    if pos < len(data):
        pieces.append(data[pos:])
    return pieces


def _brief(action):
    text = str({k: v for k, v in action.items() if k not in ("payload_hex", "hex", "chunks_hex")})
    return text if len(text) < 200 else text[:200] + "..."
