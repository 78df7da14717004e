# SPDX-License-Identifier: Apache-2.0
"""Starting and steering the simulator from a test (pytest fixtures, run_example.py)."""
import atexit
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from . import waits

PYTHON = "/usr/bin/python3"
SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A simulator that dies ends its output at once, so only a live but slow one
# waits this long: a loaded machine can take well over 15 s to start Python.
READY_TIMEOUT_S = 120.0
STOP_TIMEOUT_S = 5.0
# What the answer to a control command may take beyond the longest wait the
# command may ask for (waits.py).
CONTROL_MARGIN_S = 10


class SimError(RuntimeError):
    pass


def read_line(fd, timeout_s):
    """The first line a process writes to fd (stripped), or what came of it
    before its end or the timeout."""
    deadline = time.monotonic() + timeout_s
    buf = b""
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 256)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace").strip()


# With HSM_SIM_ZYGOTE=1 (the test runs set it) simulators are forked from one
# process of this test process that has loaded them once (hsm_sim/zygote.py):
# the start then costs a fork instead of Python's start and the simulator's
# imports.
ZYGOTE_ENV = "HSM_SIM_ZYGOTE"
_zygote_client = None
_zygote_lock = threading.Lock()


def _zygote(python_args):
    """This process's zygote, started at its first simulator (again after the
    zygote was lost; a forked copy of a test process gets its own)."""
    global _zygote_client
    if os.environ.get(ZYGOTE_ENV) != "1":
        return None
    with _zygote_lock:
        client = _zygote_client
        if client is None or client.owner != os.getpid() or not client.alive():
            from .zygote import ZygoteClient
            if client is not None:
                client.close()
            client = _zygote_client = ZygoteClient(PYTHON, python_args, SIM_DIR)
            atexit.register(client.close)
        return client


class SimProcess:
    """One simulator process on a loopback address, with its control socket.

    pki is the dict of make_test_pki(); with it TLS is available, and
    client_ca=True also lets sessions ask for a client certificate. The
    simulator's log goes to log_path when given, else to our stderr.
    """

    def __init__(self, addr="127.0.0.1", port=0, pki=None, client_ca=True, extra_args=(), log_path=None):
        self.addr = addr
        self.log_path = log_path
        self.requested_port = port
        self.pki = pki
        self.client_ca = client_ca
        self.extra_args = list(extra_args)
        self.port = None
        self.proc = None
        self._tmp = None

    @property
    def control_path(self):
        return os.path.join(self._tmp, "control.sock")

    def start(self):
        self._tmp = tempfile.mkdtemp(prefix="hsm-sim-")
        # Under CTest the bytecode goes to the build tree's folder (the
        # environment names it): the first start compiles the modules, the
        # later ones load them. Elsewhere nothing is written.
        cache = ["-B"] if not os.environ.get("PYTHONPYCACHEPREFIX") else []
        cmd = [PYTHON, *cache, "-m", "hsm_sim", "--addr", self.addr, "--port", str(self.requested_port),
               "--control", self.control_path]
        if self.pki:
            cmd += ["--tls-cert", self.pki["server_cert"], "--tls-key", self.pki["server_key"]]
            if self.client_ca:
                cmd += ["--client-ca", self.pki["ca_cert"]]
        cmd += self.extra_args
        log = open(self.log_path, "ab") if self.log_path else None
        try:
            zygote = _zygote(cache)
            if zygote is not None:
                self.proc = zygote.start(cmd[cmd.index("hsm_sim") + 1:], SIM_DIR,
                                         log.fileno() if log else 2)
            else:
                self.proc = subprocess.Popen(cmd, cwd=SIM_DIR, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                             stderr=log)
        finally:
            if log:
                log.close()
        line = self._read_line(READY_TIMEOUT_S)
        parts = line.split()
        if len(parts) != 3 or parts[0] != "READY":
            self.stop()
            raise SimError(f"simulator did not get ready: {line!r}")
        self.addr, self.port = parts[1], int(parts[2])
        return self

    def _read_line(self, timeout_s):
        return read_line(self.proc.stdout.fileno(), timeout_s)

    def stop(self):
        """SIGTERM, then SIGKILL if it lingers; returns the exit status."""
        code = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(STOP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            code = self.proc.returncode
            self.proc.stdout.close()
            self.proc = None
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- control ----------------------------------------------------------
    def control(self, command):
        """Sends one command (a dict) and returns the answer (a dict)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(waits.max_wait_ms() / 1000.0 + CONTROL_MARGIN_S)
            s.connect(self.control_path)
            s.sendall(json.dumps(command).encode() + b"\n")
            with s.makefile("rb") as f:
                line = f.readline()
        if not line:
            raise SimError(f"no answer to {command!r}")
        return json.loads(line)

    def _checked(self, command):
        answer = self.control(command)
        if not answer.get("ok"):
            raise SimError(f"{command.get('cmd')}: {answer.get('error')}")
        return answer

    def script(self, *actions):
        return self._checked({"cmd": "script", "actions": list(actions)})

    def connect_fault(self, *actions):
        return self._checked({"cmd": "connect_fault", "actions": list(actions)})

    def listen(self, enabled):
        return self._checked({"cmd": "listen", "enabled": enabled})

    def records(self):
        return self._checked({"cmd": "records"})

    def wait(self, event, count=None, timeout_ms=5000):
        return self._checked({"cmd": "wait", "event": event, "count": count,
                              "timeout_ms": timeout_ms})["reached"]

    def clear(self):
        return self._checked({"cmd": "clear"})

    def set(self, **options):
        return self._checked({"cmd": "set", **options})
