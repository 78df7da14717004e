# SPDX-License-Identifier: Apache-2.0
"""Driving velkornh over its standard input and output with the browser's
framing (32-bit little-endian length, then UTF-8 JSON), with the library's
settings and the card stand-in given in the environment."""
import json
import os
import struct
import subprocess


def host_path(build_dir):
    return os.path.join(build_dir, "apps", "velkornh", "velkornh")


def fake_usb_dir(build_dir):
    return os.path.join(build_dir, "tests", "fake_libusb", "fake")


def frame(body):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


def unframe(data):
    """The replies of an output, as the bytes of each body."""
    out = []
    while data:
        assert len(data) >= 4, f"cut length: {data!r}"
        (n,) = struct.unpack("<I", data[:4])
        assert len(data) >= 4 + n, f"cut body: {data!r}"
        out.append(data[4:4 + n])
        data = data[4 + n:]
    return out


def host_env(tmp, card_state=None, build_dir=None, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HSM_", "MIRVAX_", "FAKE_USB_"))}
    env.update(HSM_LOG_PATH=os.path.join(tmp, "voraxlib.log"), HSM_LOG_LEVEL="3",
               XDG_CONFIG_HOME=os.path.join(tmp, "config"))
    if build_dir:
        env["LD_LIBRARY_PATH"] = fake_usb_dir(build_dir)
    if card_state:
        env["FAKE_USB_STATE"] = card_state
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_host(build_dir, data, env, timeout=120):
    """Feeds data (bytes) to one host process; returns (exit code, replies)."""
    p = subprocess.run([host_path(build_dir), "chrome-extension://test/"], input=data, env=env,
                       capture_output=True, timeout=timeout)
    if p.stderr:
        print(p.stderr.decode(errors="replace")[-4000:])
    return p.returncode, unframe(p.stdout)


def ask(build_dir, env, *requests):
    """Sends requests to one host process; returns the parsed replies."""
    code, replies = run_host(build_dir, b"".join(frame(r) for r in requests), env)
    assert code == 0, (code, replies)
    return [json.loads(r) for r in replies]


class CardState:
    """The card stand-in's state file: one reader (device 0) and cards that
    keep what one host process wrote for the next."""

    READER = "device 058F 9540 1 1"
    # Cards keyed with the library's default OEM transport key.
    OEM_KEY = "7A1C93E4B25F086D3E9A41C7D08B652F"

    def __init__(self, path, pins):
        self.path = path
        with open(path, "w") as f:
            f.write(self.READER + "\n")
            for pin in pins:
                f.write(f"newcard {pin} {self.OEM_KEY}\n")
            f.write("insert 0 0\n")

    def text(self):
        with open(self.path) as f:
            return f.read()

    def insert(self, card):
        lines = [l for l in self.text().splitlines() if not l.startswith("insert ")]
        with open(self.path, "w") as f:
            f.write("\n".join(lines + [f"insert 0 {card}"]) + "\n")

    def edit_card(self, card, key, value):
        """Replaces the line starting with key in the saved form of one card."""
        out, index = [], -1
        for line in self.text().splitlines():
            if line == "card":
                index += 1
            elif index == card and line.split(" ")[0] == key:
                line = f"{key} {value}"
            out.append(line)
        with open(self.path, "w") as f:
            f.write("\n".join(out) + "\n")


    def lock_pin(self, card):
        """Gives the card's PIN file (3F03) the access conditions of a locked PIN."""
        out, index = [], -1
        for line in self.text().splitlines():
            if line == "card":
                index += 1
            parts = line.split(" ")
            if index == card and parts[0] == "file" and parts[1] == str(0x3F03):
                parts[8] = "C000C000C000"
                line = " ".join(parts)
            out.append(line)
        with open(self.path, "w") as f:
            f.write("\n".join(out) + "\n")


class NhHsm:
    """A simulator on <127.0.27.x>:4433, the host's fixed port."""

    def __init__(self, pki, tmp):
        import itertools
        self.pki, self.tmp = pki, tmp
        self.sim = self.addr = None

    def start(self):
        import socket
        from hsm_sim.launcher import SimError, SimProcess
        last = None
        for n in range(2, 250):
            addr = f"127.0.27.{n}"
            with socket.socket() as s:
                try:
                    s.bind((addr, 4433))
                except OSError:
                    continue
            sim = SimProcess(addr, 4433, self.pki, log_path=os.path.join(self.tmp, "sim.log"))
            try:
                sim.start()
            except SimError as exc:
                last = exc
                continue
            self.sim, self.addr = sim, addr
            return self
        raise RuntimeError(f"no free loopback address for port 4433: {last}")

    def stop(self):
        if self.sim:
            self.sim.stop()


class PixSetup:
    """The PIX side for the host: a user in the simulator with an RSA key
    made there, a test CA (openssl command line) that issues the key's client
    certificate and a server certificate for one loopback address, the
    certificate and the chain as HSM objects, and pix_server.py."""

    USER, PASSWORD = "pixuser", "Pix-Pass-0001"
    SERVER_IP = "127.0.46.9"

    def __init__(self, hsm, tmp):
        self.hsm, self.tmp = hsm, tmp
        self.server = None

    def _run(self, *args):
        subprocess.run(args, check=True, capture_output=True)

    def start(self):
        t, sim = self.tmp, self.hsm.sim
        sim.control({"cmd": "auth", "op": "add_user", "name": self.USER, "password": self.PASSWORD})
        gen = sim.control({"cmd": "keys", "op": "generate", "owner": self.USER, "name": "pix_key", "alg": 6})
        with open(f"{t}/pix_key.spki", "wb") as f:
            f.write(bytes.fromhex(gen["public_key_der"]))
        self._run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", f"{t}/pix_key.spki", "-out", f"{t}/pix_key.pub")
        self._run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=pix_ca",
                  "-keyout", f"{t}/ca.key", "-out", f"{t}/ca.crt")
        with open(f"{t}/srv.ext", "w") as f:
            f.write(f"subjectAltName=IP:{self.SERVER_IP}\n")
        self._run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pix-server", "-keyout",
                  f"{t}/srv.key", "-out", f"{t}/srv.csr")
        self._run("openssl", "x509", "-req", "-days", "2", "-in", f"{t}/srv.csr", "-CA", f"{t}/ca.crt", "-CAkey",
                  f"{t}/ca.key", "-CAcreateserial", "-extfile", f"{t}/srv.ext", "-out", f"{t}/srv.crt")
        self._run("openssl", "x509", "-new", "-days", "2", "-subj", "/CN=pix-client", "-force_pubkey",
                  f"{t}/pix_key.pub", "-CA", f"{t}/ca.crt", "-CAkey", f"{t}/ca.key", "-outform", "DER",
                  "-out", f"{t}/client.der")
        self._run("openssl", "crl2pkcs7", "-nocrl", "-certfile", f"{t}/ca.crt", "-outform", "DER",
                  "-out", f"{t}/chain.p7b")
        for name, path in (("pix_cert", "client.der"), ("pix_chain", "chain.p7b")):
            with open(f"{t}/{path}", "rb") as f:
                sim.control({"cmd": "keys", "op": "put", "owner": self.USER, "name": name, "alg": 12, "attrs": 1,
                             "data_hex": f.read().hex()})
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support",
                              "pix_server.py")
        self.server = subprocess.Popen(["/usr/bin/python3", script, "--addr", self.SERVER_IP, "--cert",
                                        f"{t}/srv.crt", "--key", f"{t}/srv.key", "--ca", f"{t}/ca.crt"],
                                       stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])
        return self

    def stop(self):
        if self.server:
            self.server.kill()
            self.server.wait()

    def url(self, path):
        return f"https://{self.SERVER_IP}:{self.port}{path}"

    def request(self, operation, path, **extra):
        r = {"command": "pix", "ip": self.hsm.addr, "operation": operation, "key_id": "pix_key",
             "cert_id": "pix_cert", "pix_cert_chain_id": "pix_chain", "url": self.url(path),
             "user_id": self.USER, "password": self.PASSWORD, "timeout_ms": 10000}
        r.update(extra)
        return r
