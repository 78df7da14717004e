# SPDX-License-Identifier: Apache-2.0
"""Tokenization of the simulated HSM: a sensitive value becomes a token of the
same length and kind of characters, and a token blob gives it back.

Requests served here:
- 100001, make a token. Payload (311 bytes): mask option (u8, 0 none, 1
  the token, 2 the secret), check-digit rule (u8: 0 none, 1 CPF, 2 CNPJ,
  3 PAN, 4 voter registration), token type (u8, 1), base of the secret and
  of the token (u8 each: 10 digits, 62 letters and digits), the secret
  (256, zero-filled, no terminator needed) and the master key's name (50).
  The master key is an AES key of the user. Answers the 805-byte token
  blob: IV (16), GCM tag (16), the options record (517: the five option
  bytes, token (256), secret (256)) sealed under the master key, and the
  token in clear (256, zero-filled). A secret that breaks its check-digit
  rule is refused; the token keeps the rule (its check digits are made
  anew).
- 100002, open a token blob. Payload: master key name (50), mask (256),
  the blob (the rest; this device needs the whole 805 bytes). Answers the
  blob with its options record in clear. When the blob's mask option
  names a field, every position whose mask byte is not zero shows that
  mask byte instead of the character.

A wrong master key or a damaged blob is refused with 5306. Requests are
logged without secrets for the control command "svault".
"""
import hashlib
import hmac
import logging
import os
import string
import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import KeptLog, crypto, handler, keys

log = logging.getLogger("hsm_sim.svault")

HsmError = keys.HsmError

ERR_INVALID_KEY = 5009
ERR_INVALID_PAYLOAD = 5021
ERR_SVMK_MISMATCH = 5306

TOKEN_REQ = 311
SPEC_LEN = 517
BLOB_LEN = 805
TEXT = 256
MK_FIELD = 50
CHARSETS = {10: string.digits, 62: string.digits + string.ascii_uppercase + string.ascii_lowercase}

# The control command answers every entry, also when asked for one "code".
_requests = KeptLog(2000, by_code=False)


def _record(code, **entry):
    entry["code"] = code
    _requests.add(entry)


# -- check digits --------------------------------------------------------------------------------
def _luhn_digit(body):
    total = 0
    for i, ch in enumerate(reversed(body)):
        d = int(ch)
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return str((10 - total % 10) % 10)


def _mod11_digit(body, weights):
    s = sum(int(c) * w for c, w in zip(body, weights))
    r = s % 11
    return "0" if r < 2 else str(11 - r)


def _cpf_digits(body9):
    d1 = _mod11_digit(body9, range(10, 1, -1))
    d2 = _mod11_digit(body9 + d1, range(11, 1, -1))
    return d1 + d2


def _cnpj_digits(body12):
    w1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
    d1 = _mod11_digit(body12, w1)
    d2 = _mod11_digit(body12 + d1, [6] + w1)
    return d1 + d2


# rule -> (length check, number of check digits, digits for a body)
_RULES = {
    1: (lambda n: n == 11, 2, _cpf_digits),
    2: (lambda n: n == 14, 2, _cnpj_digits),
    3: (lambda n: 12 <= n <= 19, 1, _luhn_digit),
    4: (lambda n: n == 12, 0, None),
}


def _check(secret, cks):
    if cks == 0:
        return
    if not secret.isdigit():
        raise HsmError(ERR_INVALID_PAYLOAD, "check-digit rule on a value that is not decimal")
    length_ok, n, digits = _RULES[cks]
    if not length_ok(len(secret)) or (n and digits(secret[:-n]) != secret[-n:]):
        raise HsmError(ERR_INVALID_PAYLOAD, f"value breaks check-digit rule {cks}")


def _token_for(mk, secret, cks, base):
    charset = CHARSETS[base]
    stream = b""
    counter = 0
    out = []
    while len(out) < len(secret):
        if not stream:
            stream = hmac.new(mk, secret.encode() + struct.pack("<I", counter), hashlib.sha256).digest()
            counter += 1
        b, stream = stream[0], stream[1:]
        if b < 256 - 256 % len(charset):
            out.append(charset[b % len(charset)])
    token = "".join(out)
    if cks and base == 10:
        n, digits = _RULES[cks][1], _RULES[cks][2]
        if n:
            token = token[:-n] + digits(token[:-n])
    return token


# -- helpers ----------------------------------------------------------------------------------------------
def _master_key(conn, name):
    obj = keys.get_object(conn, name)
    if obj.alg not in crypto.AES_ALGS:
        raise HsmError(ERR_INVALID_KEY, "master key is not an AES key")
    if obj.blocked:
        raise HsmError(keys.ERR_ACCESS_DENIED_OBJ_BLOCKED, name)
    return obj.data


def _text(raw):
    return raw.split(b"\0", 1)[0]


def _pad(text, width=TEXT):
    return text.ljust(width, b"\0")


# -- request 100001 ---------------------------------------------------------------------------------------
def make_token(conn, request):
    payload = bytes(request.payload)
    if len(payload) != TOKEN_REQ:
        _record(100001, payload_len=len(payload))
        raise HsmError(ERR_INVALID_PAYLOAD, f"token record of {len(payload)} bytes")
    flags, cks, typ, base_from, base_to = payload[:5]
    secret_raw = payload[5:5 + TEXT]
    mk_name = keys.field_text(payload[5 + TEXT:])
    secret_b = _text(secret_raw)
    _record(100001, flags=flags, cks=cks, type=typ, base_from=base_from, base_to=base_to,
            secret_len=len(secret_b), mk=mk_name,
            secret_field_clean=not any(secret_raw[len(secret_b):]))
    if typ != 1 or flags > 2 or cks > 4 or base_from not in CHARSETS or base_to not in CHARSETS:
        raise HsmError(ERR_INVALID_PAYLOAD, "token options")
    if any(secret_raw[len(secret_b):]):
        raise HsmError(ERR_INVALID_PAYLOAD, "bytes behind the secret")
    try:
        secret = secret_b.decode("ascii")
    except UnicodeDecodeError as exc:
        raise HsmError(ERR_INVALID_PAYLOAD, "secret is not ASCII") from exc
    if not 6 <= len(secret) <= TEXT or any(c not in CHARSETS[base_from] for c in secret):
        raise HsmError(ERR_INVALID_PAYLOAD, "secret outside its base")
    _check(secret, cks)
    mk = _master_key(conn, mk_name)
    token = _token_for(mk, secret, cks, base_to).encode()
    spec = bytes([flags, cks, typ, base_from, base_to]) + _pad(token) + _pad(secret_b)
    iv = os.urandom(12)
    sealed = AESGCM(mk).encrypt(iv, spec, _pad(token))
    body, tag = sealed[:-16], sealed[-16:]
    return _pad(iv, 16) + tag + body + _pad(token)


# -- request 100002 ---------------------------------------------------------------------------------------
def open_token(conn, request):
    payload = bytes(request.payload)
    if len(payload) < MK_FIELD + TEXT:
        _record(100002, payload_len=len(payload))
        raise HsmError(ERR_INVALID_PAYLOAD, "token blob record")
    mk_name = keys.field_text(payload[:MK_FIELD])
    mask = payload[MK_FIELD:MK_FIELD + TEXT]
    blob = payload[MK_FIELD + TEXT:]
    _record(100002, mk=mk_name, masked=any(mask), blob_len=len(blob))
    if len(blob) != BLOB_LEN:
        raise HsmError(ERR_INVALID_PAYLOAD, f"token blob of {len(blob)} bytes")
    mk = _master_key(conn, mk_name)
    iv, tag, body, token = blob[:12], blob[16:32], blob[32:32 + SPEC_LEN], blob[32 + SPEC_LEN:]
    try:
        spec = bytearray(AESGCM(mk).decrypt(iv, body + tag, token))
    except InvalidTag as exc:
        raise HsmError(ERR_SVMK_MISMATCH, "token blob does not open under this master key") from exc
    flags = spec[0]
    if flags in (1, 2):
        start = 5 if flags == 1 else 5 + TEXT
        for i in range(TEXT):
            if mask[i] and spec[start + i]:
                spec[start + i] = mask[i]
    return blob[:32] + bytes(spec) + token


# -- registration --------------------------------------------------------------------------------------------
def _serve(fn):
    return keys.serve_refusals(fn, log)


handler(100001)(_serve(make_token))
handler(100002)(_serve(open_token))

_control = _requests.register_command("svault")
