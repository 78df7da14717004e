# SPDX-License-Identifier: Apache-2.0
"""SPB message protection of the simulated HSM: the encode and decode
streams, with real cryptography under a key of the simulator's own.

Encode (40001, 40006 CIP, 45000 verbatim participants, 49000), 107 bytes:
source[50], destination[50] (NUL-terminated; 49 x 0xAA for GEN01), hash
mode (3, or 131 for a V3 header), C03, C04, u32 body length. No reply; the
body follows as notifications (code 0xFFFFFFFC, 1 to 32768 bytes), each
answered by a notification with the protected bytes of that part (AES-256
in counter mode under a key made for the message). The body is padded with
zeros to the next multiple of 8 (a full 8 when it already is one); a V3
body is not padded but followed by a 16-byte tag (HMAC-SHA256 of the
protected body), which comes in a reply of its own when it does not fit
the last part's reply within 32768 bytes. The stream ends with reply code
0 carrying the 588-byte security header (the request's record then gets
the part sizes, "parts", and the header, "header_hex"): C01 588 big-endian, C02 version
(2, or 3 for V3), C03, C04 as sent, C14 the message key and nonce under
the simulator's storage key, C15 an HMAC-SHA256 over header bytes 0 to 331
and the protected body.

Decode (40002, 40007, 45001, 49001), 106 bytes: source[50],
destination[50] (49 x 0xAA for none), accept-expired, auto-update, u32
header plus body length. The security header follows as raw bytes (its
length from C01: 332 or 588, else 5581); then the body as notifications,
each answered with its opened bytes in chunks of at most 4096 (bit 30 on
every chunk but the last). A V3 body's last 16 bytes are its tag: a part
that holds only tag bytes is answered with an empty notification (the
record's "parts" lists the part sizes received). The
final reply (code 0, no payload) comes after the last part, or error 5601
when the signature or the tag does not match. A notification that is not
one, or a body longer than announced, gets 5021 or 5592.

Faults for the next stream of either direction (control command "spb", op
"fault"; each used once): "refuse_part": N with "code": C answers the N-th
part, once read, with the error reply C, and the stream is over (the next
bytes are read as a request, as the device does); "oversize_part": N
answers the N-th part with a 16-byte chunk and then the header of a chunk
of 0x3FFFFFF8 bytes (more to follow) that never comes: the reply adds up
past any bound. The stream is over then too. A refused request (scripted
"error" action for the encode or decode code) leaves the parts that follow
to be read as requests.

Certificates (40005, 40009 for the CIP form, 49003 either form): activate
byte, owner[17], domain[50], then the DER certificate. The participant code
is read from the subject (OU "ISPB-" and 8 characters; CIP: an OU of 8
digits; 5536 when the request's form finds none). The certificate is
stored as "c_ISPB_DOMAIN_time" (x509 object, algorithm 13) beside the
owner's key whose public key it certifies (5004 when there is none), and
its certificate map (algorithm 125: key algorithm, key name[50], 13,
certificate name[50]) is named by the MD5 of CA and serial number (CA "17",
or the digit after "CSPB-" in an issuer OU; the serial in upper-case
hexadecimal, left-padded with "0" to 32). The activate byte writes the
active map "ISPB[_DOMAIN]" as well. Reply: certificate name, "CA@SN", map
name and key name, 50 bytes each.

New search map (40003, 40008 CIP, 49002), 150 bytes: map name[50] (with
"@" before the domain; stored with "_"), key name[50] (may be all zero),
certificate name[50]; replaces an active map of that name. The objects it
names must exist (5004).
"""
import hashlib
import hmac
import logging
import os
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .. import framing
from ..errors import D_ERR_INVALID_PAYLOAD, HsmError
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

from . import ServedLog, handler, keys, record

log = logging.getLogger("hsm_sim.spb")

HEADER_LEN = 588
SHORT_HEADER_LEN = 332
PART_MAX = 32768
TAG_LEN = 16
CHUNK = 4096
ERR_INVALID_SPB_HDR_LEN = 5581
ERR_INVALID_SPB_MSG_LEN = 5592
ERR_INVALID_SPB_SIGNATURE = 5601

ENCODE_CODES = (40001, 40006, 45000, 49000)
DECODE_CODES = (40002, 40007, 45001, 49001)

_storage_key = os.urandom(32)
_served = ServedLog(__name__)


def _field(raw):
    """A participant field: text up to its terminator, which must be there."""
    end = raw.find(b"\0")
    if end < 0:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "participant field without terminator")
    return raw[:end].decode("latin-1")


def _wrap(data):
    enc = Cipher(algorithms.AES(_storage_key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def _unwrap(data):
    dec = Cipher(algorithms.AES(_storage_key), modes.ECB()).decryptor()
    return dec.update(data) + dec.finalize()


def _mac(*parts):
    m = hmac.new(_storage_key, digestmod=hashlib.sha256)
    for p in parts:
        m.update(p)
    return m.digest()


_faults_lock = threading.Lock()
_faults = {}
BIG_CHUNK = 0x3FFFFFF8  # with the 16 bytes before it, past the bound (and not the end mark)


class _StreamOver(Exception):
    """A scripted fault has answered the part: the stream ends here."""


def _read_part(conn, number):
    code, length = framing.unpack_header(conn.read_exact(framing.HEADER_SIZE, "SPB part header"))
    if code != framing.NOTIFY_ID or not 0 < length <= PART_MAX:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"expected a notification, got {code:#x} length {length}")
    data = conn.read_exact(length, "SPB part")
    with _faults_lock:
        fault = dict(_faults) if number in (_faults.get("refuse_part"), _faults.get("oversize_part")) else {}
        if fault:
            _faults.clear()
    if "refuse_part" in fault:
        raise HsmError(fault["code"], f"scripted refusal of part {number}")
    if "oversize_part" in fault:
        log.warning("part %d: answering a reply past the size bound", number)
        conn.write(framing.pack_header(framing.NOTIFY_ID, framing.MORE_CHUNKS | 16) + bytes(16)
                   + framing.pack_header(framing.NOTIFY_ID, framing.MORE_CHUNKS | BIG_CHUNK))
        raise _StreamOver()
    return data


def _set_fault(_server, command):
    fault = {}
    if "refuse_part" in command:
        if "code" not in command:
            raise ValueError("spb fault: refuse_part needs a code")
        fault = {"refuse_part": int(command["refuse_part"]), "code": int(command["code"])}
    elif "oversize_part" in command:
        fault = {"oversize_part": int(command["oversize_part"])}
    else:
        raise ValueError("spb fault: refuse_part (with code) or oversize_part")
    if min(v for v in fault.values()) <= 0:
        raise ValueError("spb fault: part numbers and codes start at 1")
    with _faults_lock:
        _faults.clear()
        _faults.update(fault)
    return {}


def _clear_faults():
    with _faults_lock:
        _faults.clear()


def _encode(conn, request):
    payload = request.payload
    if len(payload) != 107:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"encode request of {len(payload)} bytes")
    src, dst = _field(payload[:50]), _field(payload[50:100])
    hash_mode, c3, c4 = payload[100], payload[101], payload[102]
    (total,) = struct.unpack_from("<I", payload, 103)
    if hash_mode not in (3, 131):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"hash mode {hash_mode}")
    v3 = hash_mode == 131
    record(conn, request, src=src, dst=dst, src_raw=payload[:50].hex(), dst_raw=payload[50:100].hex(),
           hash_mode=hash_mode, c3=c3, c4=c4, msg_len=total)
    key, nonce = os.urandom(32), os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CTR(nonce)).encryptor()
    body = bytearray()
    done = 0
    sizes = []
    while done < total:
        try:
            part = _read_part(conn, len(sizes) + 1)
        except _StreamOver:
            return None
        sizes.append(len(part))
        done += len(part)
        if done > total:
            raise HsmError(ERR_INVALID_SPB_MSG_LEN, "body longer than announced")
        last = done == total
        if last and not v3:
            part += b"\0" * (8 - total % 8)
        out = enc.update(part)
        body += out
        if last and v3:
            tag = _mac(bytes(body))[:TAG_LEN]
            body += tag
            if len(out) + TAG_LEN > PART_MAX:
                conn.write(framing.notification(out))
                conn.write(framing.notification(tag))
            else:
                conn.write(framing.notification(out + tag))
        else:
            conn.write(framing.notification(out))
    header = bytearray(HEADER_LEN)
    struct.pack_into(">H", header, 0, HEADER_LEN)
    header[2] = 3 if v3 else 2
    header[3], header[4] = c3, c4
    header[6], header[7], header[8], header[9] = 1, 2, 1, 2
    header[10:11] = b"\x17"
    header[11:43] = hashlib.md5(dst.encode("latin-1")).hexdigest().upper().encode()
    header[43:44] = b"\x17"
    header[44:76] = hashlib.md5(src.encode("latin-1")).hexdigest().upper().encode()
    header[76:124] = _wrap(key + nonce)
    header[332:364] = _mac(bytes(header[:SHORT_HEADER_LEN]), bytes(body))
    record(conn, request, parts=sizes, header_hex=bytes(header).hex())
    conn.write(framing.message(0, bytes(header)))
    return None


def _decode(conn, request):
    payload = request.payload
    if len(payload) != 106:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"decode request of {len(payload)} bytes")
    src, dst = _field(payload[:50]), _field(payload[50:100])
    (total,) = struct.unpack_from("<I", payload, 102)
    first = conn.read_exact(2, "SPB header length")
    (header_len,) = struct.unpack(">H", first)
    record(conn, request, src=src, dst=dst, src_raw=payload[:50].hex(), dst_raw=payload[50:100].hex(),
           accept_expired=payload[100], auto_update=payload[101], msg_len=total, header_len=header_len)
    if header_len not in (HEADER_LEN, SHORT_HEADER_LEN) or total < header_len:
        # What follows cannot be told apart from the next request.
        log.warning("security header of %d bytes: refusing and closing", header_len)
        conn.write(framing.error_reply(ERR_INVALID_SPB_HDR_LEN))
        conn.end("close")
        return None
    header = first + conn.read_exact(header_len - 2, "SPB header")
    v3 = header[2] == 3
    key_nonce = _unwrap(bytes(header[76:124]))
    dec = Cipher(algorithms.AES(key_nonce[:32]), modes.CTR(key_nonce[32:])).decryptor()
    body_len = total - header_len
    ct_len = body_len - TAG_LEN if v3 else body_len
    body = bytearray()
    sizes = []
    while len(body) < body_len:
        try:
            part = _read_part(conn, len(sizes) + 1)
        except _StreamOver:
            return None
        sizes.append(len(part))
        record(conn, request, parts=list(sizes))
        start = len(body)
        body += part
        if len(body) > body_len:
            raise HsmError(ERR_INVALID_SPB_MSG_LEN, "body longer than announced")
        opened = dec.update(bytes(body[start:max(start, min(len(body), ct_len))]))
        chunks = [opened[i:i + CHUNK] for i in range(0, len(opened), CHUNK)]
        if len(chunks) <= 1:
            conn.write(framing.notification(opened))
        else:
            out = bytearray()
            for c in chunks[:-1]:
                out += framing.pack_header(framing.NOTIFY_ID, framing.MORE_CHUNKS | len(c)) + c
            out += framing.message(framing.NOTIFY_ID, chunks[-1])
            conn.write(bytes(out))
    ct = bytes(body[:ct_len])
    if v3 and not hmac.compare_digest(_mac(ct)[:TAG_LEN], bytes(body[ct_len:])):
        raise HsmError(ERR_INVALID_SPB_SIGNATURE, "tag mismatch")
    if header_len == HEADER_LEN and not hmac.compare_digest(
            _mac(bytes(header[:SHORT_HEADER_LEN]), bytes(body))[:32], bytes(header[332:364])):
        raise HsmError(ERR_INVALID_SPB_SIGNATURE, "signature mismatch")
    conn.write(framing.message(0))
    return None


for _code in ENCODE_CODES:
    handler(_code)(_encode)
for _code in DECODE_CODES:
    handler(_code)(_decode)


# -- certificates and maps ---------------------------------------------------------
ERR_CANNOT_GET_CERT_ISPB = 5536
X509_ALG = 13
EXT_MAP_ALG = 125
IMPORT_CERT_CODES = {40005: ("rsfn",), 40009: ("cip",), 49003: ("rsfn", "cip")}
NEW_MAP_CODES = (40003, 40008, 49002)


def _ous(name):
    return [a.value for a in name.get_attributes_for_oid(NameOID.ORGANIZATIONAL_UNIT_NAME)]


def cert_ispb(cert, forms):
    for form in forms:
        for ou in _ous(cert.subject):
            if form == "rsfn" and len(ou) >= 13 and ou.startswith("ISPB-"):
                return ou[5:13]
            if form == "cip" and len(ou) == 8 and ou.isdigit():
                return ou
    return None


def cert_ca(cert):
    for ou in _ous(cert.issuer):
        if len(ou) >= 6 and ou.startswith("CSPB-"):
            return "%02X" % (ord(ou[5]) - ord("0"))
    return "17"


def map_name(ca, sn):
    return hashlib.md5((ca + sn).encode()).hexdigest().upper()


def _ext_map(key_alg, key_name, cert_name):
    return struct.pack("<I50sI50s", key_alg, key_name.encode(), X509_ALG, cert_name.encode())


def _put(owner, name, alg, data, replace=False):
    if replace:
        try:
            keys.STORE.remove(owner, name)
        except HsmError:
            pass
    keys.STORE.add(keys.StoredObject(owner=owner, name=name, alg=alg, attrs=0, data=data))


def _import_cert(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) <= 68:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"certificate import of {len(payload)} bytes")
    activate = payload[0]
    usr = keys.field_text(payload[1:18])
    domain = keys.field_text(payload[18:68])
    user = keys.user_of(conn)
    owner = usr or user
    keys.ObjectStore.resolve(user, f"{owner}/x")  # only the owner may import for itself
    try:
        cert = x509.load_der_x509_certificate(payload[68:])
    except ValueError as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "certificate does not decode") from exc
    ispb = cert_ispb(cert, IMPORT_CERT_CODES[request.code])
    record(conn, request, activate=activate, user=usr, domain=domain, ispb=ispb)
    if ispb is None:
        raise HsmError(ERR_CANNOT_GET_CERT_ISPB, "no participant code in the certificate")
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo).hex()
    key = next((o for o in keys.STORE.snapshot(owner)
                if o["public_key_der"] == spki and o["alg"] in keys.RSA_BITS), None)
    if key is None:
        raise HsmError(keys.ERR_CANNOT_OPEN_OBJ, "no key for the certificate")
    stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime())
    cert_name = f"c_{ispb}_{domain}_{stamp}"
    ca, sn = cert_ca(cert), format(cert.serial_number, "X").rjust(32, "0")
    mname = map_name(ca, sn)
    _put(owner, cert_name, X509_ALG, cert.public_bytes(serialization.Encoding.DER))
    _put(owner, mname, EXT_MAP_ALG, _ext_map(key["alg"], key["name"], cert_name), replace=True)
    if activate:
        active = ispb + (f"_{domain}" if domain else "")
        _put(owner, active, EXT_MAP_ALG, _ext_map(key["alg"], key["name"], cert_name), replace=True)
    names = (cert_name, f"{ca}@{sn}", mname, key["name"])
    return framing.message(0, b"".join(n.encode().ljust(50, b"\0")[:50] for n in names))


def _new_map(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) != 150:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"new search map of {len(payload)} bytes")
    name = _field(payload[:50])
    key_name = _field(payload[50:100])
    cert_name = _field(payload[100:150])
    record(conn, request, map=name, key=key_name, cert=cert_name, key_raw=payload[50:100].hex())
    user = keys.user_of(conn)
    owner, short = keys.ObjectStore.resolve(user, name.replace("@", "_", 1))
    key_alg = keys.STORE.get(user, key_name).alg if key_name else 0
    cert_obj = keys.STORE.get(user, cert_name)
    if cert_obj.alg != X509_ALG:
        raise HsmError(keys.ERR_INVALID_OPERATION, "not a certificate")
    _put(owner, short, EXT_MAP_ALG, _ext_map(key_alg, key_name, cert_name), replace=True)
    return framing.message(0)


for _code in IMPORT_CERT_CODES:
    handler(_code)(_import_cert)
for _code in NEW_MAP_CODES:
    handler(_code)(_new_map)


# Command "spb": op "log" (optionally of one "code"), "clear" (faults too) or
# "fault" (see the module's text).
_control = _served.register_command("spb", {"fault": _set_fault}, on_clear=_clear_faults)
