# SPDX-License-Identifier: Apache-2.0
"""DGetHSMTLSCert returns the certificate the HSM presents, as openssl s_client sees it.

The HSM speaks TLS only after its opening handshake, so s_client reaches the
simulator through a small relay that makes that handshake first and then
passes the TLS bytes through unchanged.
"""
import ctypes
import os
import re
import socket
import struct
import subprocess
import threading

import pytest

HELO = struct.pack("<II", 0x48454C4F, 0x00010001)  # magic, version 1 with the TLS session type


class HandshakeRelay:
    """Accepts one client, opens the HSM connection with the opening handshake, then relays."""

    def __init__(self, addr, hsm_port):
        self.hsm = (addr, hsm_port)
        self.listener = socket.create_server((addr, 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        client, _ = self.listener.accept()
        upstream = socket.create_connection(self.hsm, timeout=10)
        upstream.sendall(HELO)
        answer = b""
        while len(answer) < 4:
            chunk = upstream.recv(4 - len(answer))
            if not chunk:
                return
            answer += chunk
        pumps = [threading.Thread(target=self._pump, args=(a, b), daemon=True)
                 for a, b in ((client, upstream), (upstream, client))]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join(15)
        client.close()
        upstream.close()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


def s_client_certificate(addr, port):
    result = subprocess.run(["openssl", "s_client", "-connect", f"{addr}:{port}", "-showcerts"],
                            input=b"", capture_output=True, timeout=30)
    text = result.stdout.decode(errors="replace")
    found = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", text, re.S)
    assert found, text + result.stderr.decode(errors="replace")
    return found.group(0)


def library(build_dir):
    path = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    if not os.path.exists(path):
        pytest.fail("voraxlib not built")
    lib = ctypes.CDLL(path)
    lib.DGetHSMTLSCert.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint32,
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
                                   ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32]
    lib.DFree.argtypes = [ctypes.c_void_p]
    return lib


def fetch(lib, addr, port, fmt):
    out = ctypes.POINTER(ctypes.c_ubyte)()
    length = ctypes.c_uint32(0)
    rv = lib.DGetHSMTLSCert(addr.encode(), port, fmt, ctypes.byref(out), ctypes.byref(length), 0)
    assert rv == 0, rv
    data = ctypes.string_at(out, length.value)
    lib.DFree(out)
    return data


def test_fetched_certificate_is_what_s_client_shows(hsm_sim, build_dir):
    lib = library(build_dir)
    assert lib.DInitialize(0) == 0
    try:
        relay = HandshakeRelay(hsm_sim.addr, hsm_sim.port)
        try:
            shown = s_client_certificate(hsm_sim.addr, relay.port)
        finally:
            relay.close()
        pem = fetch(lib, hsm_sim.addr, hsm_sim.port, 2).decode()
        der = fetch(lib, hsm_sim.addr, hsm_sim.port, 1)
    finally:
        lib.DFinalize()
    assert pem == shown
    shown_der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=shown.encode(),
                               capture_output=True, check=True, timeout=30).stdout
    assert der == shown_der
