# SPDX-License-Identifier: Apache-2.0
"""A fake of the maker's download service for the console's tests.

    /usr/bin/python3 download_service.py --root DIR --pki DIR [--addr 127.0.0.1]

serves the files under --root over HTTPS with the server certificate of the
test PKI (tests/hsm_sim/hsm_sim/certs.py, made in --pki when missing) and
prints one line when it listens:

    READY <addr> <port> <silent port> <self-signed port>

What it answers (a file that is missing gives a 404 with an HTML body):

    GET  /<path>             the file
    GET  /redirect/<path>    302 to /<path>
    GET  /nolength/<path>    the file without a length, in slow pieces, then the connection closes
    GET  /slow/<path>        the file with its length, in ten slow pieces
    ANY  /echo               200, JSON {method, path, headers, body}
    POST /cookies            sets cookie "first", 302 to /cookies2
    POST /cookies2           sets cookie "second", answers like /echo

The silent port takes connections and never answers; the self-signed port
serves the same content with a self-signed certificate for the same address.
Every request is appended to <root>/../requests.log as one JSON line.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "hsm_sim"))

from hsm_sim.certs import make_test_pki, self_signed  # noqa: E402

NOT_FOUND = b"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_path = None

    def log_message(self, *args):
        pass

    def _record(self, body):
        if self.log_path:
            entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                     "body_len": len(body)}
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/octet-stream", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _echo(self, body, extra=()):
        text = json.dumps({"method": self.command, "path": self.path,
                           "headers": dict(self.headers.items()),
                           "body": body.decode("utf-8", "replace")}).encode()
        self._send(200, text, "application/json", extra)

    def _file(self, path):
        full = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.abspath(self.root)) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _pieces(self, data, with_length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        step = max(1, len(data) // 10)
        try:
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(0.3)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def _dispatch(self):
        body = self._body()
        self._record(body)
        path = self.path.split("?", 1)[0]
        if path == "/echo":
            return self._echo(body)
        if path == "/cookies":
            return self._send(302, b"", extra=(("Location", "/cookies2"),
                                               ("Set-Cookie", "first=one; Path=/")))
        if path == "/cookies2":
            return self._echo(body, extra=(("Set-Cookie", "second=two; Path=/"),))
        if path.startswith("/redirect/"):
            return self._send(302, b"", extra=(("Location", path[len("/redirect"):]),))
        for prefix, with_length in (("/nolength/", False), ("/slow/", True)):
            if path.startswith(prefix):
                data = self._file(path[len(prefix) - 1:])
                if data is None:
                    break
                return self._pieces(data, with_length)
        data = self._file(path)
        if data is None:
            return self._send(404, NOT_FOUND, "text/html")
        return self._send(200, data)

    do_GET = _dispatch
    do_POST = _dispatch
    do_DELETE = _dispatch
    do_PUT = _dispatch


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(addr, root, cert, key, log_path):
    handler = type("BoundHandler", (Handler,), {"root": os.path.abspath(root), "log_path": log_path})
    server = Server((addr, 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def silent(addr):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((addr, 0))
    listener.listen(16)
    held = []

    def accept():
        while True:
            conn, _ = listener.accept()
            held.append(conn)  # kept open, never answered
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--addr", default="127.0.0.1")
    args = parser.parse_args()
    os.makedirs(args.root, exist_ok=True)
    pki_path = os.path.join(args.pki, "server.crt")
    pki = make_test_pki(args.pki) if not os.path.exists(pki_path) else {
        "server_cert": pki_path, "server_key": os.path.join(args.pki, "server.key")}
    log_path = os.path.join(os.path.dirname(os.path.abspath(args.root)), "requests.log")
    port = serve(args.addr, args.root, pki["server_cert"], pki["server_key"], log_path)
    own_cert, own_key = self_signed(os.path.join(args.pki, "self"), args.addr)
    self_port = serve(args.addr, args.root, own_cert, own_key, log_path)
    quiet_port = silent(args.addr)
    print(f"READY {args.addr} {port} {quiet_port} {self_port}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
