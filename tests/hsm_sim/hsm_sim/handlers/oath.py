# SPDX-License-Identifier: Apache-2.0
"""OATH one-time passwords of the simulated HSM.

A blob is a token's state encrypted under a master key of the logged user
(an AES key of the object store). The state (148 bytes): u8 seed length,
seed[128], u64 moving factor, u8 truncation offset (0 to 15 fixed, anything
else dynamic), u16 time step (0: HOTP), u64 T0. Two layouts:
- 160 bytes: the state and the tag "OAT1" three times, AES-CBC, zero IV;
- 180 bytes: the state in AES-GCM (no associated data), then the 16-byte
  IV and the 16-byte tag.
Every updated blob is answered in the second layout.

The moving factor is the next counter (HOTP) or time step (TOTP) the token
accepts: an OTP of counter or step c is taken when moving factor <= c, and
the factor becomes c + 1 (an older c is a replay, 5122). HOTP looks at c in
[mf, mf + window]; TOTP at the steps within `window` of the current one.

Requests (payloads after the 8-byte header; ids and OTPs zero-filled):
- 70001 issue: key[33], u8 seed length (1 to 128), u8 truncation, u16 step,
  u64 T0 (step 0: HOTP, factor 1; else TOTP, factor now - 5 steps). Answers
  a 180-byte blob of a random seed.
- 70002 check: key[33], otp[16], u8 window, then the blob (160 or 180).
- 70005 resync: key[33], otp1[17], otp2[17], then the blob: two consecutive
  OTPs within 100 counters (HOTP) or 100 steps (TOTP); factor after both.
- 70007 next OTP: key[50], u8 length (6 to 8), then the blob. Answers the
  OTP of the moving factor (HOTP) or of the current step (TOTP).
- 70006 PSKC: key[50], u8 PSK length, PSK[255], then an RFC 6030 document
  whose secrets are encrypted with the PSK (AES-CBC, IV first) and, when a
  MACMethod is given, authenticated (HMAC over IV and ciphertext). One reply
  per key: a 160-byte blob and its Id in 256 bytes; then the end of the
  list. An unreadable document or a wrong MAC: 5021.
- 70008 OCRA (RFC 6287): u32 setup, u8 length, key[50] (the secret is the
  named object's bytes), suite[129], counter[8], question[128] (the
  challenge as bytes: RFC's hex form, zeros after it), PIN hash[64],
  session[513] (hex text), timestamp[8] (u64 big-endian). Answers the
  response characters. HOTP-SHA1/256/512, C, QA/QN/QH 04 to 64,
  PSHA1/256/512, Snnn and T (S/M/H) are offered.
- 70003 user token: user[17], then 131 bytes (HOTP: type, seed length,
  seed[128], truncation) or 141 (TOTP: those, u16 step, u64 T0). Sets the
  user's one-time-password bit; request 51 (handlers/user_admin.py) removes
  the token again.
- 70004 user token resync: user[17], otp1[17], otp2[17].

Wrong OTPs answer 5105, a blob that does not decrypt or a malformed request
5021, a key that is not AES (or no such key) 5009 (5004).

Control command "oath": "log" (requests served), "clear", "set" (one-shot
faults: "next_otp_cut": bytes cut from the next 70007 answer,
"pskc_extra": bytes added to the last 70006 reply), "token" ("user": a
user's token state, seed as hex, for the tests).
"""
import base64
import hashlib
import hmac
import logging
import os
import re
import struct
import threading
import time
import xml.etree.ElementTree as ET

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .. import framing, users
from ..errors import (D_ERR_CANNOT_OPEN_OBJ, D_ERR_INVALID_KEY, D_ERR_INVALID_PAYLOAD, D_ERR_USR_NOT_FOUND,
                      HsmError)
from . import ServedLog, handler, keys, record

log = logging.getLogger("hsm_sim.oath")

D_ERR_OPERATION_FAILED = 5105
D_ERR_REPLAY_DETECTED = 5122

INFO = struct.Struct("<B128sQBHQ")  # 148 bytes
TAG_WORD = b"OAT1"
V1_LEN, V2_LEN = 160, 180
SHORT_ID, LONG_ID, OTP_FIELD = 33, 50, 17
PSKC_ENTRY_ID = 256
RESYNC_WINDOW = 100
AES_ALGS = {7, 8, 9}
USER_OTP_BIT = 0x20000000

_lock = threading.Lock()
_faults = {"next_otp_cut": 0, "pskc_extra": 0}
_served = ServedLog(__name__)


# -- OTP arithmetic ------------------------------------------------------------------------
def hotp(seed, counter, digits, trunc=16):
    mac = hmac.new(seed, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = trunc if 0 <= trunc < 16 else mac[-1] & 0x0F
    value = struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


class Token:
    def __init__(self, seed, mf, trunc, step, t0):
        self.seed, self.mf, self.trunc, self.step, self.t0 = seed, mf, trunc, step, t0

    @classmethod
    def unpack(cls, raw):
        seed_len, seed, mf, trunc, step, t0 = INFO.unpack(raw)
        if not 1 <= seed_len <= 128:
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"seed length {seed_len}")
        return cls(seed[:seed_len], mf, trunc, step, t0)

    def pack(self):
        return INFO.pack(len(self.seed), self.seed, self.mf, self.trunc, self.step, self.t0)

    def now_step(self):
        now = int(time.time())
        return (now - self.t0) // self.step if now > self.t0 else 0

    def candidates(self, window):
        """Counters or steps an OTP may stand for, nearest first."""
        if not self.step:
            return range(self.mf, self.mf + window + 1)
        t = self.now_step()
        return sorted(range(max(0, t - window), t + window + 1), key=lambda s: abs(s - t))

    def value(self, c, digits):
        return hotp(self.seed, c, digits, self.trunc)

    def check(self, otp, window):
        digits = _digits(otp)
        for c in self.candidates(window):
            if self.value(c, digits) == otp:
                if c < self.mf:
                    raise HsmError(D_ERR_REPLAY_DETECTED, f"OTP of {c}, token at {self.mf}")
                self.mf = c + 1
                return
        raise HsmError(D_ERR_OPERATION_FAILED, "OTP does not match")

    def resync(self, otp1, otp2):
        digits = _digits(otp1)
        if _digits(otp2) != digits:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "OTPs of different lengths")
        if self.step:
            t = self.now_step()
            span = range(max(self.mf, t - RESYNC_WINDOW), t + RESYNC_WINDOW + 1)
        else:
            span = range(self.mf, self.mf + RESYNC_WINDOW + 1)
        for c in span:
            if self.value(c, digits) == otp1 and self.value(c + 1, digits) == otp2:
                self.mf = c + 2
                return
        raise HsmError(D_ERR_OPERATION_FAILED, "no two consecutive OTPs match")


def _digits(otp):
    if not re.fullmatch(r"[0-9]{6,8}", otp):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"OTP of {len(otp)} characters")
    return len(otp)


# -- blobs -----------------------------------------------------------------------------------
def _aes(conn, name):
    obj = keys.get_object(conn, name)
    if obj.alg not in AES_ALGS:
        raise HsmError(D_ERR_INVALID_KEY, f"master key {name} is not AES (alg {obj.alg})")
    return obj.data


def seal(key, token):
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    body = enc.update(token.pack()) + enc.finalize()
    return body + iv + enc.tag


def seal_v1(key, token):
    enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return enc.update(token.pack() + TAG_WORD * 3) + enc.finalize()


def open_blob(key, blob):
    if len(blob) == V1_LEN:
        dec = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
        plain = dec.update(bytes(blob)) + dec.finalize()
        if plain[INFO.size:] != TAG_WORD * 3:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "first-layout blob without its tag")
        return Token.unpack(plain[:INFO.size])
    if len(blob) == V2_LEN:
        body, iv, tag = blob[:INFO.size], blob[INFO.size:INFO.size + 16], blob[INFO.size + 16:]
        try:
            dec = Cipher(algorithms.AES(key), modes.GCM(bytes(iv), bytes(tag))).decryptor()
            plain = dec.update(bytes(body)) + dec.finalize()
        except InvalidTag as exc:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "second-layout blob does not authenticate") from exc
        return Token.unpack(plain)
    raise HsmError(D_ERR_INVALID_PAYLOAD, f"blob of {len(blob)} bytes")


def _text(raw, what):
    raw = bytes(raw)
    if 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what} without terminator")
    return keys.field_text(raw)


def _key_name(raw):
    name = _text(raw, "key id")
    if not name:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "empty key id")
    return name


def issue(conn, request):
    p = bytes(request.payload)
    if len(p) != 45:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"issue record of {len(p)} bytes")
    name = _key_name(p[:SHORT_ID])
    seed_len, trunc, step, t0 = struct.unpack_from("<BBHQ", p, SHORT_ID)
    record(conn, request, key=name, seed_len=seed_len, trunc=trunc, step=step, t0=t0)
    if not 1 <= seed_len <= 128:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"seed length {seed_len}")
    token = Token(os.urandom(seed_len), 1, trunc, step, t0)
    if step:
        token.mf = max(token.now_step() - 5, 0)
    return seal(_aes(conn, name), token)


def check(conn, request):
    p = bytes(request.payload)
    name = _key_name(p[:SHORT_ID])
    otp = keys.field_text(p[SHORT_ID:SHORT_ID + 16])
    window = p[SHORT_ID + 16] if len(p) > SHORT_ID + 16 else 0
    blob = p[SHORT_ID + OTP_FIELD:]
    record(conn, request, key=name, window=window, blob_len=len(blob))
    key = _aes(conn, name)
    token = open_blob(key, blob)
    token.check(otp, window)
    return seal(key, token)


def blob_resync(conn, request):
    p = bytes(request.payload)
    name = _key_name(p[:SHORT_ID])
    otp1 = _text(p[SHORT_ID:SHORT_ID + OTP_FIELD], "OTP")
    otp2 = _text(p[SHORT_ID + OTP_FIELD:SHORT_ID + 2 * OTP_FIELD], "OTP")
    blob = p[SHORT_ID + 2 * OTP_FIELD:]
    record(conn, request, key=name, blob_len=len(blob))
    key = _aes(conn, name)
    token = open_blob(key, blob)
    token.resync(otp1, otp2)
    return seal(key, token)


def next_otp(conn, request):
    p = bytes(request.payload)
    if len(p) < LONG_ID + 1:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"next-OTP record of {len(p)} bytes")
    name = _key_name(p[:LONG_ID])
    digits = p[LONG_ID]
    blob = p[LONG_ID + 1:]
    record(conn, request, key=name, otp_len=digits, blob_len=len(blob))
    if not 6 <= digits <= 8:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"OTP length {digits}")
    token = open_blob(_aes(conn, name), blob)
    otp = token.value(token.now_step() if token.step else token.mf, digits).encode()
    with _lock:
        cut, _faults["next_otp_cut"] = _faults["next_otp_cut"], 0
    return otp[:len(otp) - cut] if cut else otp


# -- PSKC (RFC 6030) -----------------------------------------------------------------------------
PSKC_NS = "urn:ietf:params:xml:ns:keyprov:pskc"
XENC_NS = "http://www.w3.org/2001/04/xmlenc#"
CBC_ALGS = {XENC_NS + "aes128-cbc": 16, XENC_NS + "aes192-cbc": 24, XENC_NS + "aes256-cbc": 32}


def _q(tag):
    ns, _, local = tag.partition(":")
    return "{%s}%s" % ({"p": PSKC_NS, "x": XENC_NS}[ns], local)


def _decrypt_value(node, psk):
    method = node.find(_q("x:EncryptionMethod"))
    cipher_value = node.find(_q("x:CipherData") + "/" + _q("x:CipherValue"))
    if method is None or cipher_value is None:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "encrypted value without method or data")
    key_len = CBC_ALGS.get(method.get("Algorithm"))
    if key_len is None or len(psk) != key_len:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"cipher {method.get('Algorithm')} with a {len(psk)}-byte key")
    raw = base64.b64decode("".join(cipher_value.text.split()))
    if len(raw) < 32 or len(raw) % 16:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "cipher value of a wrong length")
    dec = Cipher(algorithms.AES(psk), modes.CBC(raw[:16])).decryptor()
    plain = dec.update(raw[16:]) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "bad padding (wrong pre-shared key?)")
    return plain[:-pad], raw


def _int_value(data, name, default):
    node = data.find(_q("p:" + name) + "/" + _q("p:PlainValue"))
    return int(node.text.strip()) if node is not None else default


def pskc_entries(doc, psk):
    try:
        root = ET.fromstring(doc)
    except ET.ParseError as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"PSKC document: {exc}") from exc
    if root.tag != _q("p:KeyContainer"):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "not a PSKC key container")
    mac_key = None
    mac_method = root.find(_q("p:MACMethod"))
    if mac_method is not None:
        mac_key_node = mac_method.find(_q("p:MACKey"))
        if mac_key_node is None:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "MAC method without a key")
        mac_key, _ = _decrypt_value(mac_key_node, psk)
    out = []
    for key in root.iter(_q("p:Key")):
        algorithm = key.get("Algorithm", "")
        totp = algorithm.endswith(":totp")
        if not (totp or algorithm.endswith(":hotp")):
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"algorithm {algorithm}")
        data = key.find(_q("p:Data"))
        secret_node = data.find(_q("p:Secret")) if data is not None else None
        if secret_node is None:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "key without a secret")
        enc = secret_node.find(_q("p:EncryptedValue"))
        if enc is not None:
            seed, raw = _decrypt_value(enc, psk)
            mac = secret_node.find(_q("p:ValueMAC"))
            if mac_key is not None:
                want = hmac.new(mac_key, raw, hashlib.sha1).digest()
                if mac is None or not hmac.compare_digest(base64.b64decode("".join(mac.text.split())), want):
                    raise HsmError(D_ERR_INVALID_PAYLOAD, "value MAC does not match")
        else:
            plain = secret_node.find(_q("p:PlainValue"))
            if plain is None:
                raise HsmError(D_ERR_INVALID_PAYLOAD, "secret without a value")
            seed = base64.b64decode("".join(plain.text.split()))
        if not 1 <= len(seed) <= 128:
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"seed of {len(seed)} bytes")
        if totp:
            token = Token(seed, 0, 16, _int_value(data, "TimeInterval", 30), _int_value(data, "Time", 0))
            token.mf = max(token.now_step() - 5, 0)
        else:
            token = Token(seed, _int_value(data, "Counter", 0), 16, 0, 0)
        key_id = key.get("Id", "").encode()
        if len(key_id) >= PSKC_ENTRY_ID:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "key id too long")
        out.append((token, key_id))
    return out


def pskc(conn, request):
    p = bytes(request.payload)
    if len(p) < 306:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"PSKC record of {len(p)} bytes")
    name = _key_name(p[:LONG_ID])
    psk_len = p[LONG_ID]
    psk = p[LONG_ID + 1:LONG_ID + 1 + psk_len]
    doc = p[306:]
    record(conn, request, key=name, psk_len=psk_len, doc_len=len(doc))
    if any(p[LONG_ID + 1 + psk_len:306]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "bytes after the pre-shared key")
    key = _aes(conn, name)
    entries = [seal_v1(key, t) + kid.ljust(PSKC_ENTRY_ID, b"\0") for t, kid in pskc_entries(doc, psk)]
    with _lock:
        extra, _faults["pskc_extra"] = _faults["pskc_extra"], 0
    if extra and entries:
        entries[-1] += bytes(extra)
    return b"".join(framing.message(0, e) for e in entries) + framing.end_of_list()


# -- OCRA (RFC 6287) -----------------------------------------------------------------------------
OCRA_HASH = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}
PIN_LEN = {"SHA1": 20, "SHA256": 32, "SHA512": 64}
OCRA_SUITE = re.compile(
    r"OCRA-1:HOTP-(SHA1|SHA256|SHA512)-(0|[4-9]|10):(C-)?Q([ANH])(0[4-9]|[1-5][0-9]|6[0-4])"
    r"(?:-P(SHA1|SHA256|SHA512))?(?:-S([0-9]{3}))?(?:-T([0-9]{1,2})([SMH]))?")


def ocra_value(secret, suite, counter, question, pin_hash, session_hex, timestamp):
    m = OCRA_SUITE.fullmatch(suite)
    if m is None:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"OCRA suite {suite!r} not offered")
    hname, digits, use_c, _qtype, _qlen, pin, slen, _tn, _tu = m.groups()
    msg = suite.encode() + b"\0"
    if use_c:
        msg += counter
    msg += question
    if pin:
        msg += pin_hash[:PIN_LEN[pin]]
    if slen:
        n = int(slen)
        if len(session_hex) > 2 * n or not re.fullmatch(r"[0-9A-Fa-f]*", session_hex):
            raise HsmError(D_ERR_INVALID_PAYLOAD, "session information")
        msg += bytes.fromhex(session_hex.rjust(2 * n, "0"))
    if m.group(8):
        msg += timestamp
    mac = hmac.new(secret, msg, OCRA_HASH[hname]).digest()
    digits = int(digits)
    if digits == 0:
        return mac.hex()
    off = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


def ocra(conn, request):
    p = bytes(request.payload)
    if len(p) != 905:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"OCRA record of {len(p)} bytes")
    setup, otp_len = struct.unpack_from("<IB", p)
    name = _key_name(p[5:55])
    suite = _text(p[55:184], "suite")
    counter, question, pin_hash = p[184:192], p[192:320], p[320:384]
    session_hex = _text(p[384:897], "session")
    timestamp = p[897:905]
    record(conn, request, key=name, suite=suite, setup=setup, otp_len=otp_len)
    if not 6 <= otp_len <= 16:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"response length {otp_len}")
    obj = keys.get_object(conn, name)
    if obj.public_der:
        raise HsmError(D_ERR_INVALID_KEY, "OCRA needs a secret key")
    value = ocra_value(obj.data, suite, counter, question, pin_hash, session_hex, timestamp)
    if len(value) != otp_len:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"suite answers {len(value)} characters, {otp_len} asked")
    return value.encode()


# -- tokens of HSM users ----------------------------------------------------------------------------
def _user(conn, raw):
    name = _text(raw, "user id")
    user = users.book(conn.server).users.get(name)
    if user is None:
        raise HsmError(D_ERR_USR_NOT_FOUND, name)
    return user


def new_auth_sa(conn, request):
    p = bytes(request.payload)
    if len(p) not in (OTP_FIELD + 131, OTP_FIELD + 141):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"token record of {len(p)} bytes")
    user = _user(conn, p[:OTP_FIELD])
    sa = p[OTP_FIELD:]
    _typ, key_len = sa[0], sa[1]
    step, t0 = struct.unpack_from("<HQ", sa, 131) if len(sa) == 141 else (0, 0)
    record(conn, request, user=user.name, key_len=key_len, step=step, t0=t0)
    if not 1 <= key_len <= 128 or (len(sa) == 141 and step == 0):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"seed length {key_len} step {step}")
    token = Token(sa[2:2 + key_len], 0, sa[130], step, t0)
    if step:
        token.mf = max(token.now_step() - 5, 0)
    user.oath_token = token
    user.acl |= USER_OTP_BIT
    return b""


def auth_sa_resync(conn, request):
    p = bytes(request.payload)
    if len(p) != 3 * OTP_FIELD:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"resync record of {len(p)} bytes")
    user = _user(conn, p[:OTP_FIELD])
    otp1 = _text(p[OTP_FIELD:2 * OTP_FIELD], "OTP")
    otp2 = _text(p[2 * OTP_FIELD:], "OTP")
    record(conn, request, user=user.name)
    token = getattr(user, "oath_token", None)
    if token is None:
        raise HsmError(D_ERR_CANNOT_OPEN_OBJ, f"{user.name} has no OATH token")
    token.resync(otp1, otp2)
    return b""


for _code, _fn in ((70001, issue), (70002, check), (70003, new_auth_sa), (70004, auth_sa_resync),
                   (70005, blob_resync), (70007, next_otp), (70008, ocra)):
    handler(_code)(keys.serve_refusals(_fn, log))
handler(70006)(keys.refusing(pskc, log))


def _set(_server, command):
    with _lock:
        for name in _faults:
            if name in command:
                _faults[name] = int(command[name])
    return {}


def _token(server, command):
    user = users.book(server).users.get(command["user"])
    token = getattr(user, "oath_token", None) if user is not None else None
    if token is None:
        return {"token": None}
    return {"token": {"seed_hex": token.seed.hex(), "mf": token.mf, "step": token.step, "t0": token.t0}}


def _on_clear():
    with _lock:
        for name in _faults:
            _faults[name] = 0


_control = _served.register_command("oath", {"set": _set, "token": _token}, on_clear=_on_clear)
