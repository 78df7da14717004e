# SPDX-License-Identifier: Apache-2.0
"""Blob objects: arbitrary bytes stored under a name (certificates, chains, files).

Request 25 (and 40004, the SPB form, which takes the same record) creates one:
  name field   33 bytes (names of up to 32 characters), or 50 bytes when bit 31
               of the length word is set (fully qualified names of up to 49)
  u32          number of data bytes that follow
  data         the bytes, stored unchanged
The record carries no object type: like the device, the simulator keeps a
DER X.509 certificate as a certificate object (algorithm 13), a DER PKCS#7
as a certificate chain (14), a DER CRL as a CRL (15) and anything else as a
plain blob (12). The reply carries only a result. The stored bytes are read back with the
object export (request 20) of the keys module. Test control command "blobs"
(op "log" or "clear") shows the records received, since the handler reads its
own payload and the connection's record cannot hold it.
"""
import logging
import struct

from cryptography import x509
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives.serialization import pkcs7

from . import KeptLog, handler, keys

log = logging.getLogger("hsm_sim.blobs")

LONG_FORM = 0x80000000
ALG_OBJ_BLOB = 12
ALG_OBJ_X509 = 13
ALG_OBJ_PKCS7 = 14
ALG_OBJ_CRL = 15
MAX_LOGGED = 64

# The control command answers every entry, also when asked for one "code".
_requests = KeptLog(MAX_LOGGED, by_code=False)


def _record(code, length_word, payload):
    _requests.add({"code": code, "len": length_word, "payload_hex": bytes(payload).hex()})


def object_kind(data):
    """The object algorithm id that the bytes make."""
    for alg, load in ((ALG_OBJ_X509, x509.load_der_x509_certificate), (ALG_OBJ_PKCS7, pkcs7.load_der_pkcs7_certificates),
                      (ALG_OBJ_CRL, x509.load_der_x509_crl)):
        try:
            load(bytes(data))
            return alg
        except (ValueError, UnsupportedAlgorithm):
            # a PKCS#7 of another content type holds no certificates
            continue
    return ALG_OBJ_BLOB


def create_blob(conn, request):
    length = request.length_field & 0x7FFFFFFF
    payload = bytes(conn.read_exact(length, f"payload of request {request.code}")) if length else b""
    _record(request.code, request.length_field, payload)
    field = 50 if request.length_field & LONG_FORM else 33
    if len(payload) < field + 4:
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, "blob record")
    raw_name = payload[:field]
    if 0 not in raw_name:
        raise keys.HsmError(keys.ERR_INVALID_OBJ_NAME, "name without terminator")
    name = keys.field_text(raw_name)
    (count,) = struct.unpack_from("<I", payload, field)
    data = payload[field + 4:]
    if count == 0 or count != len(data):
        raise keys.HsmError(keys.ERR_INVALID_PAYLOAD, f"data length {count} for {len(data)} bytes")
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    alg = object_kind(data)
    keys.STORE.add(keys.StoredObject(owner=owner, name=short, alg=alg, attrs=keys.ATTR_EXPORTABLE, data=data))
    log.info("object %s/%s of algorithm %d stored (%d bytes, request %d)", owner, short, alg, len(data), request.code)
    return b""


# The length word carries bit 31 for the 50-byte name field: the handler reads its own payload.
for _code in (25, 40004):
    handler(_code, header_only=True)(keys.serve_refusals(create_blob, log))

_control = _requests.register_command("blobs")
