# SPDX-License-Identifier: Apache-2.0
"""The fake download service (tests/support/download_service.py) for the
GUI walks, the release key that signs its packages, and the recorder that
stands in for the desktop's launcher."""
import os
import stat
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(os.path.dirname(HERE), "support", "download_service.py")


class DownloadService:
    def __init__(self, workdir, pki_dir):
        self.workdir = workdir
        self.root = os.path.join(workdir, "root")
        os.makedirs(self.root, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/bin/python3", "-B", SERVICE, "--root", self.root, "--pki", pki_dir],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 5 or line[0] != "READY":
            self.stop()
            raise AssertionError(f"download service did not start: {line}")
        self.addr, self.port, self.silent_port = line[1], int(line[2]), int(line[3])
        self.host = f"{self.addr}:{self.port}"
        self.ca_cert = os.path.join(pki_dir, "ca.crt")
        self.key = os.path.join(workdir, "release.key")
        self.public_key = os.path.join(workdir, "release.pub")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.public_key], check=True)

    def put(self, path, data):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return full

    def sign(self, path, data=None):
        """<path>.sig: the release key's signature of the served file (or of `data`)."""
        full = os.path.join(self.root, path)
        source = full
        if data is not None:
            source = os.path.join(self.workdir, "other-bytes")
            with open(source, "wb") as f:
                f.write(data)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", source,
                        "-out", full + ".sig"], check=True)

    def requests(self):
        import json
        path = os.path.join(self.workdir, "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def launcher_recorder(folder):
    """A launcher that writes each address it is given as one line of `launched.txt`."""
    script = os.path.join(folder, "launcher.sh")
    record = os.path.join(folder, "launched.txt")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, stat.S_IRWXU)
    return script, record


def launched(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return f.read().splitlines()


def update_settings(service, launcher, extra=""):
    """The [general] settings that point the console at the service."""
    return (f"[general]\ndownloadhost={service.host}\nhttp_ca_file={service.ca_cert}\n"
            f"release_key_file={service.public_key}\nlauncher={launcher}\n{extra}")


def close_request(wid, display=None):
    """What a title bar's close box sends: WM_DELETE_WINDOW to the window
    (there is no window manager on the test display to send it)."""
    import ctypes
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay((display or os.environ["DISPLAY"]).encode())
    if not dpy:
        raise AssertionError("cannot open the display")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = int(wid)
        event.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)
