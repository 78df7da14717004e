# SPDX-License-Identifier: Apache-2.0
"""velkornh driven by a real browser: headless Chromium loads a test
extension whose service worker talks to the host through connectNative (one
host process for several messages) and sendNativeMessage (one process per
message) and posts the replies to a loopback HTTP server of this test."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from nh_support import CardState, NhHsm, PixSetup, ask, host_env, host_path
from time_bounds import bound

HOST_NAME = "com.velkor.velkornh"
EXTENSION_SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nh_extension")
PIN = "10000000"


def extension_key():
    """A manifest key and the extension id Chromium derives from it."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])
    return base64.b64encode(der).decode(), ext_id


class Reports(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Reports.received.append(json.loads(body))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def world(hsm_sim_pki, tmp_path, build_dir):
    assert os.path.exists(host_path(build_dir)), "velkornh is not built"
    hsm = NhHsm(hsm_sim_pki, str(tmp_path)).start()
    pix = PixSetup(hsm, str(tmp_path)).start()
    yield hsm, pix
    pix.stop()
    hsm.stop()


def test_extension_drives_the_host(world, tmp_path, build_dir):
    chromium = shutil.which("chromium")
    assert chromium, "chromium is not installed (scripts/install-deps installs it)"
    hsm, pix = world
    tmp = str(tmp_path)
    cards = CardState(os.path.join(tmp, "cards.state"), [PIN])

    # The host as the browser starts it: a wrapper that gives it the card
    # stand-in and the library's settings.
    wrapper = os.path.join(tmp, "velkornh-wrapper")
    env = host_env(tmp, card_state=cards.path, build_dir=build_dir)
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n")
        for k in ("FAKE_USB_STATE", "LD_LIBRARY_PATH", "HSM_LOG_PATH", "HSM_LOG_LEVEL", "XDG_CONFIG_HOME"):
            f.write(f"export {k}='{env[k]}'\n")
        f.write(f"exec '{host_path(build_dir)}' \"$@\"\n")
    os.chmod(wrapper, 0o755)

    key, ext_id = extension_key()
    profile = os.path.join(tmp, "profile")
    os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
    with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w") as f:
        json.dump({"name": HOST_NAME, "description": "test", "path": wrapper, "type": "stdio",
                   "allowed_origins": [f"chrome-extension://{ext_id}/"]}, f)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reports)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    Reports.received = []

    [gen] = ask(build_dir, env, {"command": "generateSvmk", "ip": hsm.addr, "version": 2, "m": 2, "n": 3})
    shadow = gen["shadows"][0]["shadow"]
    port_requests = [
        {"command": "getVersion"},
        {"command": "getScInfo"},
        {"command": "writeSvmk", "pin": PIN, "shadow": shadow, "version": 2},
        {"command": "getShadow", "pin": PIN},
        pix.request("post", "/browser", body="from-the-browser"),
        # Neither a PIN far past its length nor a response past what the
        # browser takes from a host ends the connection.
        {"command": "getShadow", "pin": "7" * 40000},
        pix.request("get", "/quotes/600000"),
        {"command": "getVersion"},
        {"command": "close"},
    ]
    one_shot = [{"command": "getVersion"}, {"command": "getLabel", "pin": PIN}, {"command": "nope"}]

    ext = os.path.join(tmp, "extension")
    shutil.copytree(EXTENSION_SRC, ext)
    with open(os.path.join(ext, "manifest.json"), "w") as f:
        json.dump({"manifest_version": 3, "name": "velkornh test", "version": "1.0", "key": key,
                   "permissions": ["nativeMessaging"], "host_permissions": ["http://127.0.0.1/*"],
                   "background": {"service_worker": "sw.js"}}, f)
    with open(os.path.join(ext, "config.js"), "w") as f:
        config = {"host": HOST_NAME, "report": f"http://127.0.0.1:{server.server_address[1]}/report",
                  "port_requests": port_requests, "one_shot": one_shot}
        f.write("const CONFIG = " + json.dumps(config) + ";\n")

    args = [chromium, "--headless=new", f"--user-data-dir={profile}", f"--load-extension={ext}",
            f"--disable-extensions-except={ext}", "--no-first-run", "--no-default-browser-check",
            "--disable-gpu", "--disable-dev-shm-usage", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "chromium.log"), "w"))
    try:
        deadline = time.time() + bound(90)
        while not Reports.received and time.time() < deadline and browser.poll() is None:
            time.sleep(0.2)
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()
        server.shutdown()
    with open(os.path.join(tmp, "chromium.log")) as f:
        log_tail = f.read()[-3000:]
    assert Reports.received, "the extension reported nothing; chromium said:\n" + log_tail
    result = Reports.received[0]
    assert "extension_error" not in result, result

    port = result["port"]["replies"]
    assert port[0] == {"status": 0, "version": "4.31.0.0"}
    assert port[1]["status"] == 0 and port[1]["IsFormatted"] == 1
    assert port[2] == {"status": 0}
    assert port[3]["status"] == 0 and port[3]["shadow"] == shadow.upper() and port[3]["version"] == 2
    assert (port[4]["status"], port[4]["http_status"]) == (0, 200)
    echo = json.loads(port[4]["response_body"])
    assert (echo["method"], bytes.fromhex(echo["body_hex"])) == ("POST", b"from-the-browser")
    assert port[5] == {"error": "PIN length must be exactly 8 characters", "status": 1}
    assert port[6] == {"error": "PIX response too large", "http_status": 200, "rcode": 0, "status": 1}
    assert port[7] == {"status": 0, "version": "4.31.0.0"}
    assert port[8] == {"message": "closing", "status": 3}

    assert result["one_shot"] == [{"status": 0, "version": "4.31.0.0"}, {"label": "", "status": 0},
                                  {"error": "Unknown command", "status": 2}]
