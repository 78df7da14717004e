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
