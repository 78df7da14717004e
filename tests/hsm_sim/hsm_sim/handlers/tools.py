# SPDX-License-Identifier: Apache-2.0
"""Administrative tools of the device: network tools (523), the replication
cross-check (524), update packs (504), the certificate-against-CRL check
(27), the loaded modules (508) and the binding to the remote key service
(522).

An update pack is accepted when its signature field starts with the SHA-512
digest of its version, its description and everything after its 516-byte
header; otherwise 5034.

The CRL check reads the CRL and the certificate as objects of the logged-in
user (DER or PEM, stored for instance as blobs with request 25): 5004 when
one is missing, 5030 when one cannot be read, 5040 when the certificate's
serial is on the CRL, 5045 when a verifying certificate is named and its key
did not sign the CRL.

Tests steer and inspect it with {"cmd": "tools", "op": ...}:
  reset                  no pack, no binding, the default modules
  set_modules names [..] the loaded modules
  get                    {"upack": {...} | null, "binding": {...} | null, "net": [...]}
"""
import hashlib
import logging
import re
import struct
import threading

from cryptography import x509
from cryptography.exceptions import InvalidSignature

from .. import errors, framing
from ..faults import control as control_socket
from . import handler, info, keys

log = logging.getLogger("hsm_sim.tools")

CRL_CHECK = 27
UPACK_PUSH = 504
LIST_MODULES = 508
VS_BIND = 522
NET_TOOL = 523
REPL_CROSS_CHECK = 524

UPACK_HEADER = 516
TARGET_FIELD = 256
NAME_FIELD = 33
BIND_RECORD = struct.Struct("<B23s23s16s256s")
CROSS_CHECK_NODE = struct.Struct("<II16II256s")
_SAFE_TARGET = re.compile(r"^[A-Za-z0-9._-]{1,255}$")
_BIND_ID = re.compile(r"^[0-9a-zA-Z ]{1,22}$")

DEFAULT_MODULES = ("sim-core 6.10", "sim-pkcs11 2.40", "sim-eft 1.2")

_lock = threading.Lock()
_state = {}


def _reset():
    with _lock:
        _state.clear()
        _state.update(upack=None, binding=None, modules=list(DEFAULT_MODULES), net=[])


_reset()


def _text(raw, what):
    end = raw.find(b"\0")
    if end < 0:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"{what} without terminator")
    return raw[:end].decode("ascii", errors="replace")


def _refusing(fn):
    return keys.refusing(fn, log)


@handler(NET_TOOL)
@_refusing
def net_tool(conn, request):
    payload = request.payload
    if len(payload) != 1 + TARGET_FIELD:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"net tool record of {len(payload)} bytes")
    tool = payload[0]
    target = _text(payload[1:], "target")
    if tool not in (1, 2) or not _SAFE_TARGET.match(target):
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"tool {tool} target {target!r}")
    with _lock:
        _state["net"].append({"tool": tool, "target": target})
    if tool == 1:
        text = f"PING {target}: 56 data bytes\n3 packets transmitted, 3 received, 0% packet loss\n"
    else:
        text = f"traceroute to {target}, 30 hops max\n 1  {target}  0.120 ms\n"
    return framing.message(0, text.encode() + b"\0")


@handler(REPL_CROSS_CHECK, header_only=True)
def repl_cross_check(conn, request):
    nodes = b""
    for i, ip in enumerate((0x0A00000A, 0x0A00000B)):
        peers = [0x0A00000A, 0x0A00000B] + [0] * 14
        nodes += CROSS_CHECK_NODE.pack(2, ip, *peers, i, b"6.10.0.0")
    return framing.message(0, nodes)


@handler(UPACK_PUSH)
@_refusing
def upack_push(conn, request):
    pack = request.payload
    if len(pack) < UPACK_HEADER:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"pack of {len(pack)} bytes")
    (version,) = struct.unpack_from("<I", pack)
    description = pack[4:260]
    signature = pack[260:388]
    digest = hashlib.sha512(pack[:260] + pack[UPACK_HEADER:]).digest()
    if signature[:len(digest)] != digest:
        raise keys.HsmError(errors.D_ERR_UPACK_VERIFY_FAILED, "pack signature")
    with _lock:
        _state["upack"] = {"version": version, "description": _text(description + b"\0", "description"),
                           "size": len(pack), "sha256": hashlib.sha256(pack).hexdigest()}
    log.info("update pack %d accepted (%d bytes)", version, len(pack))
    return framing.pack_header(0, 0)


def _load_pem_or_der(data, load_pem, load_der, what):
    try:
        return load_pem(data) if data.lstrip().startswith(b"-----") else load_der(data)
    except ValueError as exc:
        raise keys.HsmError(errors.D_ERR_INVALID_CERTIFICATE, what) from exc


def _load_cert(data):
    return _load_pem_or_der(data, x509.load_pem_x509_certificate, x509.load_der_x509_certificate, "certificate")


def _load_crl(data):
    return _load_pem_or_der(data, x509.load_pem_x509_crl, x509.load_der_x509_crl, "CRL")


@handler(CRL_CHECK)
@_refusing
def crl_check(conn, request):
    payload = request.payload
    if len(payload) != 3 * NAME_FIELD:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"CRL check record of {len(payload)} bytes")
    crl_name, cert_name, verify_name = (_text(payload[i * NAME_FIELD:(i + 1) * NAME_FIELD], "name")
                                        for i in range(3))
    crl = _load_crl(keys.get_object(conn, crl_name).data)
    cert = _load_cert(keys.get_object(conn, cert_name).data)
    if verify_name:
        issuer = _load_cert(keys.get_object(conn, verify_name).data)
        if not crl.is_signature_valid(issuer.public_key()):
            raise keys.HsmError(errors.D_ERR_INVALID_CRL_SIGN, "CRL not signed by the verifying certificate")
    if crl.get_revoked_certificate_by_serial_number(cert.serial_number) is not None:
        raise keys.HsmError(errors.D_ERR_CERT_REVOKED, f"serial {cert.serial_number:x} revoked")
    return framing.pack_header(0, 0)


@handler(LIST_MODULES, header_only=True)
def list_modules(conn, request):
    with _lock:
        names = list(_state["modules"])
    for name in names:
        conn.write(framing.message(0, name.encode()))
    conn.write(framing.end_of_list())
    return None


@handler(VS_BIND, header_only=True)
@_refusing
def vs_bind(conn, request):
    length = request.length_field
    if length == 0:
        with _lock:
            _state["binding"] = None
        info.set_vs_binding(None)
        return framing.pack_header(0, 0)
    if length != BIND_RECORD.size:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, f"bind record of {length} bytes")
    record = conn.read_exact(length, "bind record")
    version, hsm, account, psk, url = BIND_RECORD.unpack(record)
    hsm, account, url = _text(hsm, "hsm"), _text(account, "account"), _text(url, "url")
    if version != 1 or not _BIND_ID.match(hsm) or not _BIND_ID.match(account) or not url:
        raise keys.HsmError(errors.D_ERR_INVALID_PAYLOAD, "bind record fields")
    with _lock:
        _state["binding"] = {"hsm": hsm, "account": account, "psk_sha256": hashlib.sha256(psk).hexdigest(),
                             "url": url}
    info.set_vs_binding(_state["binding"])
    return framing.pack_header(0, 0)


def _control(_server, command):
    op = command.get("op")
    if op == "reset":
        _reset()
        return {}
    if op == "set_modules":
        names = control_socket.string_list(command, "names", "tools set_modules")
        with _lock:
            _state["modules"] = list(names)
        return {}
    if op == "get":
        with _lock:
            return {"upack": _state["upack"], "binding": _state["binding"], "net": list(_state["net"])}
    raise ValueError(f"tools: unknown op {op!r}")


control_socket.register_command("tools", _control)
