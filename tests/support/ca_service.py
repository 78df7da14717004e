# SPDX-License-Identifier: Apache-2.0
"""A fake of the outside certificate authority's registration web service
for the console's tests.

    /usr/bin/python3 ca_service.py --workdir DIR --pki DIR --secret TEXT --label TEXT [--addr 127.0.0.1]

serves HTTPS with the server certificate of the test PKI
(tests/hsm_sim/hsm_sim/certs.py) and prints one line when it listens:

    READY <addr> <port> <dead port>

The dead port refuses nothing and answers nothing: it closes every
connection at once. What the service does is set by <workdir>/script.json,
read at every request (missing: the defaults below):

    stages       list of validation stages answered in turn, the last one
                 repeated; after an issue the stage is 2        (["0"])
    term         the validation carries a digital-term hash     (true)
    urls         the registration servers of the pool            ([this one])
    pool_status  "ok" or "error"                                  ("ok")
    errors       {"<path>": [code, text]} answered once each, in place of
                 the normal answer of that path                   ({})
    fetch_erro   the retrieval answers status "erro" with this text
    delay        {"<path>": seconds} waited before each answer of that path
    hold         {"<path>": n} the n-th request of that path (from 1,
                 counted over the service's life) is read and then held:
                 the service writes <workdir>/held (the path) and answers
                 once <workdir>/release exists

Paths: /pool/busca-urls, /webservice/valida-dados-emissao,
/webservice/emitir-certificado (session without a cookie, issue with
"PHPSESSID"), /webservice/recuperar-certificado (first "Emitindo
certificado", then the PEM). Every request is appended to
<workdir>/requests.log as one JSON line with the service's verdicts:
hmac_ok, token_ok, signature_ok.
"""
import argparse
import datetime
import hashlib
import http.server
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "hsm_sim"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from hsm_sim.certs import make_test_pki  # noqa: E402

TERM_HASH = hashlib.sha256(b"digital term").hexdigest()
CA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
CA_NAME = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake Registration CA")])


def h(text):
    return hashlib.sha256(text.encode()).hexdigest()


class State:
    def __init__(self, workdir, secret, label):
        self.workdir = workdir
        self.secret = secret
        self.label = label
        self.lock = threading.Lock()
        self.validations = 0
        self.issued = None
        self.fetches = 0
        self.nonce2 = None
        self.cookie = None
        self.errors_used = set()
        self.seen = {}

    def hold(self, path):
        """Until the test lets the answer go (a bound ends a test that never does)."""
        import time
        with open(os.path.join(self.workdir, "held"), "w") as f:
            f.write(path)
        release = os.path.join(self.workdir, "release")
        deadline = time.monotonic() + 3600
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)

    def script(self):
        path = os.path.join(self.workdir, "script.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)

    def record(self, entry):
        with open(os.path.join(self.workdir, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def unpad_pkcs1(block):
    """The payload of an RSA signature block of type 1, or None."""
    if len(block) < 11 or block[0] != 0 or block[1] != 1:
        return None
    end = block.find(b"\x00", 2)
    if end < 10 or any(b != 0xFF for b in block[2:end]):
        return None
    return block[end + 1:]


def verify_term(csr, armoured):
    """The term signature: PKCS#1 v1.5 block over the bare term hash."""
    begin, end = "-----BEGIN PKCS1-----\n", "\n-----END PKCS1-----"
    if not armoured.startswith(begin) or not armoured.endswith(end):
        return False
    import base64
    sig = base64.b64decode(armoured[len(begin):-len(end)])
    numbers = csr.public_key().public_numbers()
    size = (numbers.n.bit_length() + 7) // 8
    block = pow(int.from_bytes(sig, "big"), numbers.e, numbers.n).to_bytes(size, "big")
    return unpad_pkcs1(block) == bytes.fromhex(TERM_HASH)


def issue(csr):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ANA MARIA:00000000123")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(CA_NAME).public_key(csr.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365)).sign(CA_KEY, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    base = ""

    def log_message(self, *args):
        pass

    def reply(self, obj, cookie=None):
        # Compact, as the service writes it: an error object starts {"mensagem":{"erro".
        body = (obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False, separators=(",", ":"))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if cookie:
            self.send_header("Set-Cookie", f"PHPSESSID={cookie}; path=/")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode()
        fields = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        st = self.state
        with st.lock:
            st.seen[self.path] = st.seen.get(self.path, 0) + 1
            held = st.script().get("hold", {}).get(self.path) == st.seen[self.path]
        if held:
            st.hold(self.path)
        delay = st.script().get("delay", {}).get(self.path)
        if delay:
            import time
            time.sleep(delay)
        with st.lock:
            script = st.script()
            entry = {"path": self.path, "fields": fields, "cookie": self.headers.get("Cookie", ""),
                     "headers": dict(self.headers.items())}
            answer = self.answer(st, script, fields, entry)
            st.record(entry)
        if answer is None:
            self.close_connection = True
            return
        self.reply(*answer) if isinstance(answer, tuple) else self.reply(answer)

    def answer(self, st, script, fields, entry):
        path = self.path
        error = script.get("errors", {}).get(path)
        if error and path not in st.errors_used:
            st.errors_used.add(path)
            return {"mensagem": {"erro": {"codigo": error[0], "mensagem": error[1]}}}
        if path == "/pool/busca-urls":
            if script.get("pool_status", "ok") == "error":
                return {"status": "error"}
            return {"status": "ok", "data": {"urls": script.get("urls", [self.base])}}
        message = fields.get("mensagem", "")
        cookie = entry["cookie"]
        issuing = path == "/webservice/emitir-certificado" and cookie.startswith("PHPSESSID=")
        password = script.get("password", "")
        inner = fields.get("nonce1", "") + password + ("1" + (st.nonce2 or "") if issuing else "")
        entry["hmac_ok"] = fields.get("hmac") == h(h(inner) + message)
        if path == "/webservice/valida-dados-emissao":
            stages = script.get("stages", ["0"])
            stage = "2" if st.issued else stages[min(st.validations, len(stages) - 1)]
            st.validations += 1
            emissao = {"status": stage}
            if script.get("term", True):
                emissao["digitalterm_hash"] = TERM_HASH
            return {"mensagem": {"emissao": emissao, "certificado": {
                "cnpj": "123", "email": "ana@example.org", "validade": "31/12/2027",
                "CN": "ANA MARIA:00000000123", "nome": "Ana Maria", "categoria": "AC Teste A1"}}}
        if path == "/webservice/emitir-certificado" and not issuing:
            entry["label_ok"] = json.loads(message or "{}").get("session") == st.label
            st.nonce2 = secrets.token_hex(8)
            st.cookie = secrets.token_hex(12)
            st.session_nonce1 = fields.get("nonce1")
            return ({"nonce2": st.nonce2}, st.cookie)
        if issuing:
            entry["cookie_ok"] = cookie == f"PHPSESSID={st.cookie};"
            body = json.loads(message)
            csr_pem = body["csr"]
            csr = x509.load_pem_x509_csr(csr_pem.encode())
            app = body["app"]
            token = h(app["appid"] + h(st.secret) + h(csr_pem) + fields.get("nonce1", ""))
            entry["token_ok"] = app["token"] == token and app["nonce"] == st.session_nonce1 == fields.get("nonce1")
            entry["signature_ok"] = csr.is_signature_valid and verify_term(csr, body.get("digitalterm_signature", ""))
            entry["members"] = sorted(body)
            if not (entry["hmac_ok"] and entry["token_ok"] and entry["cookie_ok"]):
                return {"mensagem": {"erro": {"codigo": 21, "mensagem": "Autenticação recusada"}}}
            st.issued = issue(csr)
            return {"mensagem": {"contador": 2}}
        if path == "/webservice/recuperar-certificado":
            if script.get("fetch_erro"):
                return {"mensagem": {"status": "erro", "erro": {"mensagem": script["fetch_erro"]}}}
            st.fetches += 1
            if st.fetches == 1 or not st.issued:
                return {"mensagem": {"status": "ok", "data": "Emitindo certificado"}}
            return {"mensagem": {"status": "ok", "data": st.issued}}
        return None


def dead_listener(addr):
    """A port that takes a connection and closes it at once."""
    listener = socket.socket()
    listener.bind((addr, 0))
    listener.listen(16)

    def run():
        while True:
            conn, _ = listener.accept()
            conn.close()
    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--label", required=True)
    parser.add_argument("--addr", default="127.0.0.1")
    args = parser.parse_args()
    pki_path = os.path.join(args.pki, "server.crt")
    pki = make_test_pki(args.pki) if not os.path.exists(pki_path) else {
        "server_cert": pki_path, "server_key": os.path.join(args.pki, "server.key")}
    Handler.state = State(args.workdir, args.secret, args.label)
    server = http.server.ThreadingHTTPServer((args.addr, 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["server_cert"], pki["server_key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    Handler.base = f"https://{args.addr}:{port}"
    dead = dead_listener(args.addr)
    print(f"READY {args.addr} {port} {dead}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
