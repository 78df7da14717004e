# SPDX-License-Identifier: Apache-2.0
"""An SLPv2 responder (RFC 2608) on a loopback address, standing in for the
HSMs that announce themselves on a network.

It answers every service request (function 1) with one service reply
(function 2) holding the URLs it was given, unless its own address is on
the request's previous-responder list (the requester resends with that
list). Point the library at it with HSM_SLP_DESTINATION=<addr>:<port>.

    with SlpResponder("127.0.0.40", ["service:hsm.vqnet:aap://127.0.0.41:4433/RQB/SIM0001"]) as slp:
        env["HSM_SLP_DESTINATION"] = slp.destination
"""
import select
import socket
import struct
import threading

SLP_VERSION = 2
SRV_RQST = 1
SRV_RPLY = 2


def hsm_url(addr, port=4433, model="RQB", ident="SIM0001", service="aap"):
    """The URL an HSM announces: service:hsm.vqnet:<service>://addr:port/model/id."""
    return f"service:hsm.vqnet:{service}://{addr}:{port}/{model}/{ident}"


def _string(data, pos):
    if pos + 2 > len(data):
        return None, pos
    (n,) = struct.unpack_from(">H", data, pos)
    pos += 2
    if pos + n > len(data):
        return None, pos
    return data[pos:pos + n].decode(errors="replace"), pos + n


def parse_request(data):
    """(xid, lang, prlist, service type) of a service request, or None."""
    if len(data) < 14 or data[0] != SLP_VERSION or data[1] != SRV_RQST:
        return None
    (xid,) = struct.unpack_from(">H", data, 10)
    lang, pos = _string(data, 12)
    prlist, pos = _string(data, pos)
    srvtype, pos = _string(data, pos)
    if None in (lang, prlist, srvtype):
        return None
    return xid, lang, prlist, srvtype


def build_reply(xid, urls, lang="en"):
    body = struct.pack(">HH", 0, len(urls))
    for url in urls:
        raw = url.encode()
        body += struct.pack(">BHH", 0, 60, len(raw)) + raw + b"\0"
    lang_raw = lang.encode()
    head_len = 14 + len(lang_raw)
    total = head_len + len(body)
    head = bytes([SLP_VERSION, SRV_RPLY]) + total.to_bytes(3, "big") + b"\0\0" + b"\0\0\0"
    head += struct.pack(">HH", xid, len(lang_raw)) + lang_raw
    return head + body


class SlpResponder:
    def __init__(self, addr, urls):
        self.addr = addr
        self.urls = list(urls)
        self.port = None
        self.requests = []          # (service type, previous responders) of each request seen
        self._sock = None
        self._thread = None
        self._stop = threading.Event()

    @property
    def destination(self):
        return f"{self.addr}:{self.port}"

    def start(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((self.addr, 0))
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(2)
        if self._sock:
            self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._sock], [], [], 0.05)[0]:
                continue
            try:
                data, peer = self._sock.recvfrom(65536)
            except OSError:
                return
            request = parse_request(data)
            if request is None:
                continue
            xid, lang, prlist, srvtype = request
            self.requests.append((srvtype, prlist))
            if self.addr in prlist.split(","):
                continue
            self._sock.sendto(build_reply(xid, self.urls, lang or "en"), peer)
