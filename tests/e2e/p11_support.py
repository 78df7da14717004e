# SPDX-License-Identifier: Apache-2.0
"""The PKCS#11 module against a simulated HSM on port 4433 of a loopback
address of its own (the module's port is fixed), and the environment that
points the module at it."""
import itertools
import os
import socket
import subprocess
import tempfile

from hsm_sim.launcher import SimError, SimProcess

MODULE_PORT = 4433
USER = "operator"
PASSWORD = "s3cret-pin"
# A key of the stored password form (HSM_PWD_CIPHER_KEY) for the tests.
PWD_KEY = bytes(range(16))

# 127.0.26.2-127 (the module's GoogleTest suite takes 128-254), so parallel
# suites do not meet on 4433.
_addresses = itertools.cycle(f"127.0.26.{n}" for n in range(2, 128))


def module_path(build_dir):
    return os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")


def library_path(build_dir):
    return os.path.join(build_dir, "libclient", "libvoraxlib.so")


def _port_free(addr):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((addr, MODULE_PORT))
        except OSError:
            return False
    return True


# The stored password form: RC4 under the key, written here from the
# cipher's definition.
def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def silent_hsm():
    """A listening socket on <a free loopback address>:4433 that nobody
    serves: the kernel takes each connection, and nothing ever answers. The
    socket and its address."""
    for _ in range(40):
        addr = next(_addresses)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((addr, MODULE_PORT))
        except OSError:
            s.close()
            continue
        s.listen(16)
        return s, addr
    raise SimError(f"no free loopback address for port {MODULE_PORT}")


class ModuleHsm:
    """A simulator on <addr>:4433 with one user, and the module's settings for it."""

    def __init__(self, pki, build_dir):
        self.pki = pki
        self.build_dir = build_dir
        self.module = module_path(build_dir)
        self.sim = None
        self.addr = None
        self.tmp = tempfile.TemporaryDirectory(prefix="p11-e2e-")
        self.log_dir = os.path.join(self.tmp.name, "logs")
        os.makedirs(self.log_dir)

    def start(self):
        last = None
        for _ in range(40):
            addr = next(_addresses)
            if not _port_free(addr):
                continue
            sim = SimProcess(addr, MODULE_PORT, self.pki, log_path=os.path.join(self.tmp.name, "sim.log"))
            try:
                sim.start()
            except SimError as exc:  # taken between the check and the start
                last = exc
                continue
            self.sim, self.addr = sim, addr
            self.sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
            return self
        raise SimError(f"no free loopback address for port {MODULE_PORT}: {last}")

    def stop(self):
        if self.sim:
            self.sim.stop()
            self.sim = None
        self.tmp.cleanup()

    def env(self, **extra):
        """A clean environment: only the module's settings given here count."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("HSM_", "MIRVAX_"))}
        env.update(MIRVAX_PKCS11_USER=USER, MIRVAX_PKCS11_IP=self.addr,
                   MIRVAX_PKCS11_LOG_PATH=os.path.join(self.log_dir, "voraxp11.log"),
                   MIRVAX_PKCS11_LOG_LEVEL="3",
                   # No stored credentials of the user running the tests.
                   XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"))
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

    def run(self, args, env=None, timeout=60):
        return subprocess.run(args, env=env or self.env(), capture_output=True, text=True, timeout=timeout)

    def module_logs(self):
        return sorted(os.path.join(self.log_dir, n) for n in os.listdir(self.log_dir) if n.startswith("voraxp11"))

    def requests(self, code=None):
        out = []
        for record in self.sim.records()["records"]:
            out += [r for r in record["requests"] if code is None or r["code"] == code]
        return out
