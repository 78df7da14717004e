# SPDX-License-Identifier: Apache-2.0
"""A loopback HTTPS server standing in for a PIX endpoint in the tests.

It requires and verifies a client certificate issued by --ca, and answers
every request with a JSON echo of what it received: method, path, headers,
body (hex; un-gzipped when the request said "Content-Encoding: gzip"), the
client certificate's common name and the number of TLS connections it has
accepted so far. Special paths: /status/<code> answers with that status,
/redirect answers 302 to /elsewhere, /binary answers bytes that are not
UTF-8 (application/octet-stream), /quotes/<n> answers n quotation marks
(text/plain; each takes two bytes once escaped in JSON), /close answers and
closes the connection (so the client's next request needs a new one),
/slow/<ms> answers after that many milliseconds, /silent reads the request
and never answers (a server that stalls).

    /usr/bin/python3 pix_server.py --addr 0.0.0.0 --cert srv.pem --key srv.key --ca ca.pem [--tls13-only]

prints "READY <port>" once it listens and serves until killed.
"""
import argparse
import gzip
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

_connections = 0
_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go in separate writes

    def log_message(self, fmt, *args):  # quiet: the tests read the echo
        pass

    def setup(self):
        global _connections
        with _lock:
            _connections += 1
        super().setup()

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/silent":
            # Until the client gives up and closes: then the read ends.
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        gunzipped = False
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            body = gzip.decompress(body)
            gunzipped = True
        peer = self.connection.getpeercert() or {}
        cn = ""
        for rdn in peer.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        with _lock:
            connections = _connections
        echo = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
            "gunzipped": gunzipped,
            "client_cn": cn,
            "connections": connections,
        }
        status = 200
        extra = []
        if self.path.startswith("/slow/"):
            time.sleep(int(self.path.split("/")[2]) / 1000)  # a server that takes its time to answer
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        elif self.path == "/redirect":
            status = 302
            extra.append(("Location", "/elsewhere"))
        data = json.dumps(echo).encode()
        content_type = "application/json"
        if self.path == "/binary":
            data, content_type = b"\xff\xfe\x00\x01\x80binary", "application/octet-stream"
        elif self.path.startswith("/quotes/"):
            data, content_type = b'"' * int(self.path.split("/")[2]), "text/plain"
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        if self.path == "/close":
            self.close_connection = True
            self.send_header("Connection", "close")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--tls13-only", action="store_true")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    if args.tls13_only:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    srv = Server((args.addr, args.port), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(f"READY {srv.server_address[1]}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
