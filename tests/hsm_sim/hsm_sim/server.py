# SPDX-License-Identifier: Apache-2.0
"""Threaded TCP server: one thread accepts, one thread serves each connection."""
import logging
import socket
import threading

from . import handlers
from .connection import Connection
from .faults.script import ActionQueue, Holds
from .records import RecordBook

log = logging.getLogger("hsm_sim.server")

JOIN_TIMEOUT_S = 2.0


class SimServer:
    def __init__(self, addr, port, tls, login, state_dir=None):
        self.addr = addr
        self.port = port
        self.tls = tls
        self.login = login
        self.state_dir = state_dir
        self.records = RecordBook()
        self.request_actions = ActionQueue()
        self.connect_actions = ActionQueue()
        self.stop_event = threading.Event()
        self.holds = Holds(self.stop_event)
        self._lock = threading.Lock()
        self._listen_sock = None
        self._accept_thread = None
        self._conns = {}  # Connection -> thread

    @staticmethod
    def handler_for(code):
        return handlers.lookup(code)

    # ---- listening --------------------------------------------------------
    def start(self):
        self.resume_listening()
        return self.addr, self.port

    def resume_listening(self):
        with self._lock:
            if self._listen_sock is not None:
                return
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((self.addr, self.port))
                sock.listen(64)
            except OSError:
                sock.close()
                raise
            self.port = sock.getsockname()[1]
            self._listen_sock = sock
            self._accept_thread = threading.Thread(target=self._accept_loop, args=(sock,),
                                                   name="accept", daemon=True)
            self._accept_thread.start()
        log.info("listening on %s:%d", self.addr, self.port)

    def stop_listening(self):
        """Closes the listening socket, so new connections are refused."""
        with self._lock:
            sock, thread = self._listen_sock, self._accept_thread
            self._listen_sock = self._accept_thread = None
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept() on Linux
        except OSError:
            pass
        sock.close()
        if thread is not None and thread is not threading.current_thread():
            thread.join(JOIN_TIMEOUT_S)
        log.info("stopped listening")

    @property
    def listening(self):
        with self._lock:
            return self._listen_sock is not None

    def _accept_loop(self, sock):
        while True:
            try:
                client, peer = sock.accept()
            except OSError:
                return
            if self.stop_event.is_set():
                client.close()
                return
            conn = Connection(self, client, peer)
            thread = threading.Thread(target=self._serve, args=(conn,),
                                      name=f"conn-{conn.record.conn_id}", daemon=True)
            with self._lock:
                self._conns[conn] = thread
            thread.start()

    def _serve(self, conn):
        try:
            conn.run()
        finally:
            with self._lock:
                self._conns.pop(conn, None)

    def drop_connections(self):
        """Ends every open connection (shut down both ways, no reply): the
        client sees the end at once and each connection's thread, woken from
        its read, finishes on its own. Returns the ids of their records."""
        with self._lock:
            live = list(self._conns)
            # Counted once: a dropped connection whose thread is still on its
            # way out is no longer open.
            for conn in live:
                self._conns.pop(conn, None)
        for conn in live:
            conn.abort()
        return [conn.record.conn_id for conn in live]

    # ---- shut-down --------------------------------------------------------
    def shutdown(self):
        self.stop_event.set()
        self.stop_listening()
        with self._lock:
            live = list(self._conns.items())
        for conn, _ in live:
            conn.abort()
        for _, thread in live:
            thread.join(JOIN_TIMEOUT_S)
        log.info("stopped")
