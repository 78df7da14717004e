# SPDX-License-Identifier: Apache-2.0
"""Simulated remote key service: the HTTPS JSON API that the library's service
engine talks to.

Command line: python3 -m hsm_sim.vs_service --addr 127.0.0.x --port 0
  --state DIR --api-key KEY [--control PATH] [--cert-name NAME]

At start it makes a test CA and a server certificate for --addr (or for the
DNS name --cert-name, to test host-name checks), writes DIR/ca.pem, makes
its keys and writes each public key to DIR/<key id>.pub.pem, then prints
"READY <addr> <port>" and serves until killed.

  GET  /api/key/<id>          -> {"code": "<service algorithm name>"}, 404 when unknown
  POST /api/signhashrsa/<id>  {"data": b64 hash, "hash": name, "pad": name} -> {"sign": b64}

Every request must carry "X-Api-Key: <KEY>" (401 otherwise). Each request is
recorded (method, path, headers, body); the control socket (one JSON object
per line, one answer line) reads the records and queues scripted replies:
  {"cmd": "script", "action": {"status": 404, "body": "...", "gzip": true, "headers": {...}}}
  {"cmd": "records"}    {"cmd": "clear"}
"""
import argparse
import base64
import datetime
import gzip
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import NameOID

from . import rsa_pool

HASHES = {
    "md5": hashes.MD5, "sha1": hashes.SHA1, "sha2224": hashes.SHA224, "sha2256": hashes.SHA256,
    "sha2384": hashes.SHA384, "sha2512": hashes.SHA512, "sha3224": hashes.SHA3_224,
    "sha3256": hashes.SHA3_256, "sha3384": hashes.SHA3_384, "sha3512": hashes.SHA3_512,
}


def make_keys():
    """Key id -> (service algorithm name, private key or None)."""
    return {
        "rsa2048key": ("rsa2048", rsa_pool.new_key(65537, 2048)),
        "rsa3072key": ("rsa3072", rsa_pool.new_key(65537, 3072)),
        "eckey": ("secp256r1", ec.generate_private_key(ec.SECP256R1())),
        "bpkey": ("bpp256r1", ec.generate_private_key(ec.BrainpoolP256R1())),
        "aeskey": ("aes256", None),
        "oddkey": ("rsa4096", None),  # a name the library does not know
    }


def make_pki(state, addr, cert_name):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vs test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    san = x509.DNSName(cert_name) if cert_name else x509.IPAddress(ipaddress.ip_address(addr))
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cert_name or addr)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([san]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(state, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(state, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(state, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


class Service:
    def __init__(self, api_key, keys):
        self.api_key = api_key
        self.keys = keys
        self.lock = threading.Lock()
        self.records = []
        self.script = []

    def record(self, entry):
        with self.lock:
            self.records.append(entry)

    def next_action(self):
        with self.lock:
            return self.script.pop(0) if self.script else None

    def control(self, cmd):
        with self.lock:
            if cmd.get("cmd") == "script":
                self.script.append(cmd.get("action", {}))
                return {"ok": True}
            if cmd.get("cmd") == "records":
                return {"ok": True, "records": list(self.records)}
            if cmd.get("cmd") == "clear":
                self.records.clear()
                self.script.clear()
                return {"ok": True}
        return {"ok": False, "error": "unknown command"}

    def sign(self, key_id, req):
        entry = self.keys.get(key_id)
        if entry is None:
            return 404, {"error": "key not found"}
        name, key = entry
        if not isinstance(key, rsa.RSAPrivateKey):
            return 400, {"error": "not an RSA key"}
        try:
            digest = base64.b64decode(req["data"], validate=True)
            hash_cls = HASHES[req["hash"]]
            pad_name = req["pad"]
        except (KeyError, TypeError, ValueError):
            return 400, {"error": "bad request"}
        if pad_name == "pkcs1":
            pad = padding.PKCS1v15()
        elif pad_name in ("pss", "pss_salt_len_md"):
            pad = padding.PSS(mgf=padding.MGF1(hash_cls()), salt_length=hash_cls.digest_size)
        else:
            return 400, {"error": "padding not offered"}
        try:
            sig = key.sign(digest, pad, utils.Prehashed(hash_cls()))
        except ValueError as e:
            return 400, {"error": str(e)}
        return 200, {"sign": base64.b64encode(sig).decode()}


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: tests read records instead
            pass

        def _serve(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            service.record({"method": method, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body": base64.b64encode(body).decode()})
            action = service.next_action()
            if action is not None:
                return self._reply(action.get("status", 200), action.get("body", "").encode(),
                                   action.get("gzip", False), action.get("headers", {}))
            if self.headers.get("X-Api-Key") != service.api_key:
                return self._json(401, {"error": "bad api key"})
            if method == "GET" and self.path.startswith("/api/key/"):
                key_id = unquote(self.path[len("/api/key/"):])
                entry = service.keys.get(key_id)
                if entry is None:
                    return self._json(404, {"error": "key not found"})
                return self._json(200, {"code": entry[0]})
            if method == "POST" and self.path.startswith("/api/signhashrsa/"):
                key_id = unquote(self.path[len("/api/signhashrsa/"):])
                try:
                    req = json.loads(body)
                except ValueError:
                    return self._json(400, {"error": "bad json"})
                status, answer = service.sign(key_id, req)
                return self._json(status, answer)
            return self._json(404, {"error": "no such endpoint"})

        def _json(self, status, obj):
            self._reply(status, json.dumps(obj).encode(), False, {})

        def _reply(self, status, body, use_gzip, headers):
            if use_gzip:
                body = gzip.compress(body)
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            if use_gzip:
                self.send_header("Content-Encoding", "gzip")
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")

    return Handler


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                answer = self.server.service.control(json.loads(line))
            except ValueError:
                answer = {"ok": False, "error": "bad json"}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main(argv=None):
    p = argparse.ArgumentParser(prog="hsm_sim.vs_service")
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--state", required=True, help="folder for ca.pem and the public keys")
    p.add_argument("--api-key", required=True)
    p.add_argument("--control", help="Unix socket for control commands")
    p.add_argument("--cert-name", help="DNS name in the server certificate instead of --addr")
    args = p.parse_args(argv)

    os.makedirs(args.state, mode=0o700, exist_ok=True)
    make_pki(args.state, args.addr, args.cert_name)
    keys = make_keys()
    for key_id, (_, key) in keys.items():
        if key is not None:
            with open(os.path.join(args.state, key_id + ".pub.pem"), "wb") as f:
                f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo))
    service = Service(args.api_key, keys)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.state, "server.pem"), os.path.join(args.state, "server.key"))
    httpd = ThreadingHTTPServer((args.addr, args.port), make_handler(service))
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)

    if args.control:
        control = ControlServer(args.control, ControlHandler)
        control.service = service
        threading.Thread(target=control.serve_forever, daemon=True).start()

    addr, port = httpd.socket.getsockname()[:2]
    print(f"READY {addr} {port}", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
