# SPDX-License-Identifier: Apache-2.0
"""A fake of the maker's cloud service (account service and key API) for the
console's tests.

    /usr/bin/python3 cloud_service.py --dir DIR [--addr 127.0.0.1]

serves HTTPS with the server certificate of the test PKI (made in DIR/pki)
and prints one line when it listens:

    READY <addr> <port>

Both services answer on the one port. Each request is appended to
DIR/requests.log as one JSON line {method, path, headers, body}. A reply can
be scripted before a request: DIR/script.json maps "METHOD /path" to a list
of replies {"status": code, "body": JSON value or "raw": text}, used one per
request, first first; with none left the built-in answer below is given.
{"close": true} takes the request and closes the connection without a
reply, as a reply lost after the service acted.

    POST   /account/login          {"token", "id", "label"}
    POST   /account/sign_up        {}
    POST   /account/resend_link    {}
    GET    /account/get_user_info  {"email", "haveMasterKey": false}
    POST   /account/master_key     {"token"}
    POST   /account/api_key        {"token"}
    POST   /hsm                    {"id", "bs"}; remembers the binding
    GET    /hsm                    [{"id"}] of the bindings
    GET    /hsm/<id>               {"bs", "hsms": [{"descriptor": {"sn"}}]} (sn from the script's "serial")
    DELETE /hsm/<id>               {}
    GET    /api/key                [{"id"}] of DIR/keys.json (else "key-1", "key-2")
    POST   /api/checkmd            one {"md" (Base64), "type", "id", "label"} per element sent;
                                   "type" from DIR/checkmd_type (else 3)
    POST   /api/certificate/import {}
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "hsm_sim"))

from hsm_sim.certs import make_test_pki  # noqa: E402

LOCK = threading.Lock()


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, *args):
        pass

    def _send(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _scripted(self, key):
        path = os.path.join(self.folder, "script.json")
        script = read_json(path, {})
        queue = script.get(key) or []
        if not queue:
            return None
        reply = queue.pop(0)
        script[key] = queue
        with open(path, "w") as f:
            json.dump(script, f)
        return reply

    def _builtin(self, method, path, body):
        state_path = os.path.join(self.folder, "state.json")
        state = read_json(state_path, {"bindings": []})
        answer = None
        if method == "POST" and path == "/account/login":
            answer = {"token": "tok-1", "id": "abc", "label": "Lab"}
        elif method == "POST" and path in ("/account/sign_up", "/account/resend_link", "/api/certificate/import"):
            answer = {}
        elif method == "GET" and path == "/account/get_user_info":
            answer = {"email": "user@example.com", "haveMasterKey": False}
        elif method == "POST" and path == "/account/master_key":
            answer = {"token": "master-1"}
        elif method == "POST" and path == "/account/api_key":
            answer = {"token": "apikey-1"}
        elif method == "POST" and path == "/hsm":
            ident = "bind-%d" % (len(state["bindings"]) + 1)
            state["bindings"].append(ident)
            answer = {"id": ident, "bs": "bs-" + ident}
        elif method == "GET" and path == "/hsm":
            answer = [{"id": ident} for ident in state["bindings"]]
        elif method == "GET" and path.startswith("/hsm/"):
            ident = path[len("/hsm/"):]
            serial = read_json(os.path.join(self.folder, "serial.json"), "")
            answer = {"bs": "bs-" + ident, "hsms": [{"descriptor": {"sn": serial}}]}
        elif method == "DELETE" and path.startswith("/hsm/"):
            ident = path[len("/hsm/"):]
            state["bindings"] = [b for b in state["bindings"] if b != ident]
            answer = {}
        elif method == "GET" and path == "/api/key":
            answer = [{"id": k} for k in read_json(os.path.join(self.folder, "keys.json"), ["key-1", "key-2"])]
        elif method == "POST" and path == "/api/checkmd":
            kind = read_json(os.path.join(self.folder, "checkmd_type"), 3)
            answer = [{"md": base64.b64encode(bytes(e["md"])).decode(), "type": kind,
                       "id": "cloud-key-%d" % i, "label": "cloud-label-%d" % i}
                      for i, e in enumerate(json.loads(body or b"[]"))]
        with open(state_path, "w") as f:
            json.dump(state, f)
        if answer is None:
            return 404, json.dumps({"status": 404, "detail": "not found"}).encode()
        return 200, json.dumps(answer).encode()

    def _dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with LOCK:
            with open(os.path.join(self.folder, "requests.log"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": path, "headers": dict(self.headers.items()),
                                    "body": body.decode("utf-8", "replace")}) + "\n")
            reply = self._scripted(self.command + " " + path)
            if reply is None:
                status, data = self._builtin(self.command, path, body)
            elif reply.get("close"):
                status, data = None, None
            else:
                status = reply.get("status", 200)
                data = reply["raw"].encode() if "raw" in reply else json.dumps(reply.get("body", {})).encode()
        if status is None:
            # The request was taken (and logged), its reply lost.
            self.close_connection = True
            return
        self._send(status, data)

    do_GET = _dispatch
    do_POST = _dispatch
    do_DELETE = _dispatch


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--addr", default="127.0.0.1")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    pki = make_test_pki(os.path.join(args.dir, "pki"))
    handler = type("BoundHandler", (Handler,), {"folder": os.path.abspath(args.dir)})
    server = Server((args.addr, 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["server_cert"], pki["server_key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"READY {args.addr} {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
