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
