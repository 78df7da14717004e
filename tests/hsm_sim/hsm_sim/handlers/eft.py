# SPDX-License-Identifier: Apache-2.0
"""Payment (EFT) functions of the simulated HSM, with real payment
cryptography (python3-cryptography) over the keys of the object store (the
tests put clear test keys there with the "keys" control command).

Text fields are NUL-terminated in fixed widths: key names 33 bytes, the PAN
25 (digits only, at least 13), PIN and offset fields 13; the names of the
record-form requests (30022, 30023, 30028, 32008) 50 bytes. The key names
that the requests copy without a length check (the destination PEK of 30001,
the keys of 30002, 30009, 30010, 30021 and 30019) may fill their 33 bytes
without a terminator. Any other field without its terminator, a payload of
another length, a non-digit where digits belong
or an unknown option gets 5021 (invalid payload). A key of the wrong
algorithm gets 5009, a name that names nothing 5004, a key that may not
leave the HSM 5012, a failed check (CVV, PIN, check value) 5105, a TR-31
block whose MAC does not verify 5107.

Requests (offsets from the start of the payload):
- 30001, PIN block translation: src PEK[33], block type, dst PEK[33], PIN
  block[8], PAN[25] (100 bytes; 75 without the PAN for type 0xFF). The PEKs
  are DES or 3DES keys. Type 0: ISO 9564 format 0 in and out (the block is
  decrypted, checked and encrypted under the destination key: the same clear
  block); 1: format 0 to format 1; 3: format 0 to format 3; 0xFF: a format 1
  block (bound to no PAN) moved to the destination key as it is. Other types
  get 5008. Reply: the 8-byte block.
- 30002, CVV: op (1 generate, 2 verify), CVK[33] (3des-112), PAN[25],
  expiration YYMM[5], service code[4] (68 bytes), then CVV[4] to verify (72).
  The standard card-value method: PAN, date and service code, zero-padded to 32 digits,
  A = DES_KA(B1) xor B2, then EDE under KA,KB; decimalised (digits, then
  letters A-F as 0-5), 3 digits. Reply: the CVV and a NUL (4 bytes), or
  the status.
- 30003, PIN and offset (3624 method): op 1, PGK[33] (DES/3DES), PAN[25], PIN
  field[13]: L characters "0" (the natural PIN), "R" (a random PIN) or the
  customer's PIN digits; L is 4 to 12. Validation data: the rightmost 16
  PAN digits, zero-padded on the left; encrypted under the PGK, decimalised
  with 0123456789012345; the natural PIN is its first L digits; the offset is
  (PIN - natural PIN) digit by digit mod 10. Reply: PIN[13], offset[13].
- 30004, PIN block check: PTK[33], PGK[33], PAN[25], offset[13] (4 to 12
  digits), PIN block[8] (112 bytes). The format 0 block under the PTK must
  hold the PIN that the 3624 method gives for the offset; else 5105.
- 30009, DAC: IMK-DAC[33] (3DES), PAN[25], sequence[2] (60 bytes). The card
  key is derived by EMV option A from the rightmost 16 digits of the PAN and
  the sequence bytes in hexadecimal; the DAC is the first 2 bytes of its ECB
  encryption of a zero block. Reply: 2 bytes.
- 30010, PVV (the standard PVV method): PGK[33] (3des-112), PVKI (0 to 6), PAN[25],
  PIN[13] (4 to 12 digits) (72 bytes). TSP: the 11 PAN digits before the
  check digit, the PVKI and the first 4 PIN digits, one block TDEA-encrypted
  (ECB) and decimalised as for the CVV. Reply: 4 digits.
- 30028, check value: type (1: ECB of a zero block; 2: CMAC of 16 zero
  bytes), name[50] (51 bytes); DES, 3DES or AES keys. Reply: 3 bytes.
- 30006, export under a KEK: mode, KEK[33], key[33] (67 bytes). The key must
  be exportable. Mode 1 (raw) and 4 (JCB): the key ECB-encrypted under the
  KEK (DES or 3DES); mode 2 (VISA 1): CBC with a zero IV; the check value
  (type 1 of the exported key) follows: 3 bytes, 8 in mode 4. Mode 3: the KEK
  field is all zero and the reply is the key under the simulator's own
  storage key, without a check value.
- 30021, import under a KEK: mode (1, 2 or 4, envelopes as for 30006), KEK[33],
  key[33], algorithm u32 (1, 2, 3), attributes u32, check values[4 x 8],
  encrypted key[24] (131 bytes). Slots hold 3 bytes each, the rest zero:
  slots 0 and 3 the whole key's type 1 check value, or (3DES, slot 3 zero)
  slots 0 to 1 (2) or 0 to 2 (3) those of the single-DES components. Bytes
  past the key's length must be zero. The key is stored under its name.
- 30008, DUKPT: the 10-byte key serial number; bits above the low 16 of the
  length word are flags and are recorded. The BDK is the user's object
  "dukpt_bdk" (3des-112); the reply is the initial key (ANSI X9.24-1) in
  upper-case hexadecimal and a NUL: 33 bytes.
- 32008, LMK encryption: LMK[50], variant (0 to 9, as a number or a digit),
  key[50], key scheme ("0", "U", "T", "X", "Y", "Z", or 0) (102 bytes). The
  key is ECB-encrypted under the LMK whose first byte is xor-ed with the
  variant's value; the reply is the scheme letter (none for "0"), the
  cryptogram in upper-case hexadecimal and a NUL.
- 30022, TR-31 import: KBPK[50], key[50], attributes u32, then the key block.
- 30023, TR-31 export: KBPK[50], key[50], eid[50] (all zero), usage[2] (two
  letters or digits), mode of use, exportability ("E", "N", "S") (154
  bytes). The key must be exportable. Usage, mode and exportability all
  zero take the device's defaults: D0, N, E. Reply: the key block.
  Key blocks are TR-31 version "B" under a 3DES KBPK and "D" under an AES
  KBPK: keys derived by CMAC (counter, usage 0000 encryption / 0001 MAC,
  separator, algorithm, length), the 16-byte header (version, length, usage,
  algorithm, mode, version "00", exportability, "00" optional blocks, "00"),
  key data (length in bits, key, random padding to the block size)
  CBC-encrypted under the encryption key with the MAC as IV, the MAC (CMAC
  under the MAC key over header and clear key data; 8 bytes for "B", 16 for
  "D") after it, both in upper-case hexadecimal.

Key parts (the key is the XOR of its three parts):
- 30005, DES/3DES parts: algorithm u32 (1, 2, 3), name[33], then three times
  part[24] (the key-size bytes, the rest zero) and its check value[3], then
  the whole key's check value[3] (121 bytes). Every check value is type 1
  (3DES as K1 K2 K1); a wrong one gets 5105. The key is stored with
  attributes 0.
- 30007, parts out: name[33]; the top bit of the length word asks for 8-byte
  check values (read by the handler itself). The key must be exportable.
  Reply: algorithm u32, three random parts[24] with their check values, the
  key's check value (88 or 108 bytes).
- 30027, AES parts: type u32 (algorithm 7 to 9, top bit: the check value is
  a CMAC one), attributes u32, name[50], parts 3 x [32] (key-size bytes
  used, the rest zero), check value of the key[3] (157 bytes).
- 30029, AES parts out: check value type (1, 2), name[50] (51 bytes). The
  key must be exportable. Reply: three random parts[32] and the check value
  of the key (99 bytes).
- 30030, X9.24 merge: attributes u32, name[50], three part names[50] (the
  third may be empty) (204 bytes). The parts are keys of one algorithm and
  length; the new key is their XOR.

EMV (issuer keys are 3des-112). The card key is EMV option A of the issuer
key: Y = the rightmost 16 digits of the PAN followed by the sequence number
in hexadecimal, key = E(Y) || E(Y xor FF..). A session key is the EMV common
session key of an 8-byte value R: E(R with F0 at byte 2) || E(R with 0F at
byte 2). The EMV MAC is ISO/IEC 9797-1 MAC algorithm 3 (single-DES CBC,
then decipher under K2 and encipher under K1) over the data padded by
method 2; a MAC option of 4 to 8 is its length (0: 8); other options 5021.
- 30020, ARPC: issuer key[33], PAN[25], sequence[2], ARQC[8], ARC[2] (70
  bytes), then nonce[8] and option (79 bytes, option 1 only). ARPC method 1,
  E(ARQC xor ARC || 00..), under the card key, or (79 bytes) under the
  session key of the nonce. Reply: 8 bytes.
- 30014, EMV MAC: option, issuer key[33], PAN[25], sequence[2], nonce[8]
  (69 bytes), then the data. The key is the issuer key, its card key when a
  PAN is given (a sequence number without a PAN gets 5021), and that key's
  session key of the nonce when the nonce is not zero. Reply: the MAC.
- 30015, IDN check: issuer key[33], PAN[25], sequence[2], ATC[2], UN[4],
  IDN[2] (68 bytes). The IDN must be the first 2 bytes of the MAC of ATC ||
  UN under the session key of ATC || 0000 || UN (else 5105).
- 30016, script encryption: option (1 ECB, 2 CBC with a zero IV), key[33],
  nonce[8], MAC option, MAC key[33], MAC nonce[8] (all zero: no MAC; a key
  without its nonce 5021), PAN[25], sequence[2] (111 bytes), then the data.
  The data padded by method 2 is encrypted under the session key of the
  card key; the MAC (under the MAC key's, over the ciphertext) is padded
  with zeros to 8 bytes, or 8 zero bytes. Reply: MAC[8], the ciphertext.
- 30018, PIN change block: option (1 new PIN, 2 also the old), nonce[8],
  transport key[33], issuer master key[33], issuer SMC master key[33],
  PAN[25], sequence[2], old block[8] (zero for option 1), new block[8] (151
  bytes). The blocks are ISO format 0 under the transport key; the PIN's
  ISO format 2 block xor (0000 0000 || bytes 4-7 of the issuer key's card
  key), xor the old PIN's format 2 block for option 2, prefixed by 08,
  padded by method 2 and ECB-encrypted under the session key of the nonce
  of the SMC key's card key. Reply: 16 bytes.
- 30019, key derivation: source key[33], data length u16 (8, 16, 24),
  data[512] (zero after its length), option, attributes u32, new key[33]
  (585 bytes). Option 1: option A of 8 bytes (a 3des-112 key); 2: the data
  ECB-encrypted (a des, 3des-112 or 3des-168 key by its length); 3: the
  session key of 8 bytes under a 3des-112 source. The new key is stored.

Issuer material (issuer keys for signatures are RSA keys; an EMV signature
with message recovery is the RSA private operation on 6A || body || SHA-1 ||
BC, the body padded with BB to the modulus length less 22):
- 30011, signed static data: issuer key[33], DAC[2] (35 bytes), then the
  static data. Body 03 01 DAC and BB padding; the hash covers the body and
  the static data. Reply: the signature.
- 30012, ICC certificate: option (1), issuer key[33], PAN[25] (59 bytes),
  then the certificate data. Body 04 and the data (at most the modulus
  length less 23). Reply: the certificate.
- 30013, ICC master key: option (1), issuer master key[33] (3des-112),
  KEK[33], PAN[25], sequence[2] (94 bytes). Reply: the card key (option A)
  ECB-encrypted under the KEK and its type 1 check value (19 bytes).
- 30017, certificate request: the layout by its first byte: 1 VISA (49
  bytes: op, key[33], tracking number[3], service id[4], issuer id[4],
  expiry[4]), 2 MasterCard and 4 JCB (48: op, key[33], issuer id[4],
  expiry[4], serial[3], key index[3]), 3 ELO (45: op, key[33], BIN[4], key
  id[3], expiry[4]). Reply: op, the fields after the key name, the issuer's
  modulus and exponent[3], the bytes the "csr_extra" control asked for,
  then SHA-1 of all that (SHA-224 for MasterCard).

Control command "eft": "log" (the requests served, optionally of one "code",
with their payload_hex), "clear", "csr_extra" ("extra": a list of byte
counts added to the next certificate requests, one per request, so a test
can make a second request longer than the first).
"""
import hashlib
import logging
import os
import struct
import threading

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from ..errors import (D_ERR_INVALID_KEY, D_ERR_INVALID_OPERATION, D_ERR_INVALID_PAYLOAD,
                      D_ERR_INVALID_SIGNATURE, D_ERR_OBJ_NOT_EXPORTABLE, HsmError)
from . import ServedLog, crypto, handler, keys, record

log = logging.getLogger("hsm_sim.eft")

D_ERR_OPERATION_FAILED = 5105
KEY_FIELD = 33
PAN_FIELD = 25
PIN_FIELD = 13
NAME_FIELD = 50
DES_ALGS = {1: 8, 2: 16, 3: 24}
AES_ALGS = {7: 16, 8: 24, 9: 32}
LMK_VARIANTS = [0x00, 0xA6, 0x5A, 0x6A, 0xDE, 0x2B, 0x50, 0x74, 0x9C, 0xFA]
KEY_SCHEMES = b"0UTXYZ"
TR31_MODES = b"BCDEGNSTVXY"
TR31_EXPORT = b"ENS"
TR31_DEFAULTS = (b"D0", ord("N"), ord("E"))
_STORAGE_KEY = os.urandom(24)
_served = ServedLog(__name__)


# -- fields --------------------------------------------------------------------
def _text(raw, what, may_fill=False):
    if 0 not in raw and not may_fill:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what} without terminator")
    try:
        return raw[:raw.index(0) if 0 in raw else len(raw)].decode("ascii")
    except UnicodeDecodeError as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what} not ascii") from exc


def _zero_after(raw, used, what):
    if any(raw[used:]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what}: bytes after the text")


def _field(raw, what, empty_ok=False, may_fill=False):
    """may_fill: a name as long as its field fills it without a terminator."""
    text = _text(raw, what, may_fill)
    _zero_after(raw, len(text), what)
    if not text and not empty_ok:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"empty {what}")
    return text


def _digits(text, what, lo, hi):
    if not lo <= len(text) <= hi or not text.isdigit():
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{what} of {len(text)} characters, or not digits")
    return text


def _pan(raw):
    return _digits(_field(raw, "PAN"), "PAN", 13, 24)


def _key(conn, name, allowed):
    obj = keys.get_object(conn, name)
    if obj.alg not in allowed:
        raise HsmError(D_ERR_INVALID_KEY, f"{name}: algorithm {obj.alg}")
    return obj


def _payload(request, *sizes):
    payload = bytes(request.payload)
    if len(payload) not in sizes:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    return payload


# -- block ciphers -----------------------------------------------------------------
def _cipher(alg, key):
    return algorithms.AES(key) if alg in AES_ALGS else algorithms.TripleDES(key)


def ecb(alg, key, data, decrypt=False):
    c = Cipher(_cipher(alg, key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def cbc(alg, key, iv, data, decrypt=False):
    c = Cipher(_cipher(alg, key), modes.CBC(iv))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def cmac_of(alg, key, data):
    c = cmac.CMAC(_cipher(alg, key))
    c.update(data)
    return c.finalize()


def des(key, data, decrypt=False):
    return ecb(1, key, data, decrypt)


def kcv(alg, key, kind=1, length=3):
    if kind == 1:
        return ecb(alg, key, bytes(16 if alg in AES_ALGS else 8))[:length]
    return cmac_of(alg, key, bytes(16))[:length]


def decimalise(hex_text, count):
    digits = [c for c in hex_text if c.isdigit()]
    digits += [str(int(c, 16) - 10) for c in hex_text if not c.isdigit()]
    return "".join(digits[:count])


# -- PIN blocks ------------------------------------------------------------------------
def _pan_field(pan):
    return bytes.fromhex("0000" + pan[-13:-1])


def open_pin_block(clear, pan):
    """The PIN of a clear ISO 9564 block of format 0, 1 or 3 (pan for 0 and 3)."""
    fmt = clear[0] >> 4
    if fmt in (0, 3):
        clear = bytes(a ^ b for a, b in zip(clear, _pan_field(pan)))
    elif fmt != 1:
        raise HsmError(D_ERR_OPERATION_FAILED, f"PIN block format {fmt}")
    nibbles = clear.hex().upper()
    n = int(nibbles[1], 16)
    pin, fill = nibbles[2:2 + n], nibbles[2 + n:]
    if not 4 <= n <= 12 or not pin.isdigit():
        raise HsmError(D_ERR_OPERATION_FAILED, "not a PIN block")
    if fmt == 0 and fill != "F" * len(fill):
        raise HsmError(D_ERR_OPERATION_FAILED, "format 0 fill")
    if fmt == 3 and any(c not in "ABCDEF" for c in fill):
        raise HsmError(D_ERR_OPERATION_FAILED, "format 3 fill")
    return fmt, pin


def make_pin_block(fmt, pin, pan=None):
    fill_len = 14 - len(pin)
    if fmt == 0:
        fill = "F" * fill_len
    elif fmt == 1:
        fill = "".join("0123456789ABCDEF"[b % 16] for b in os.urandom(fill_len))
    else:
        fill = "".join("ABCDEF"[b % 6] for b in os.urandom(fill_len))
    clear = bytes.fromhex(f"{fmt:X}{len(pin):X}{pin}{fill}")
    if fmt in (0, 3):
        clear = bytes(a ^ b for a, b in zip(clear, _pan_field(pan)))
    return clear


def pin_translate(conn, request):
    payload = bytes(request.payload)
    if len(payload) < 34:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    block_type = payload[33]
    _payload(request, 75 if block_type == 0xFF else 100)
    src = _key(conn, _field(payload[0:33], "source PEK"), DES_ALGS)
    dst = _key(conn, _field(payload[34:67], "destination PEK", may_fill=True), DES_ALGS)
    block = payload[67:75]
    pan = None if block_type == 0xFF else _pan(payload[75:100])
    record(conn, request, block_type=block_type, src=src.name, dst=dst.name)
    clear = des_family_decrypt(src, block)
    if block_type == 0xFF:
        fmt, _pin = open_pin_block(clear, None)
        if fmt != 1:
            raise HsmError(D_ERR_OPERATION_FAILED, "a block bound to a PAN needs the PAN")
        return ecb(dst.alg, dst.data, clear)
    if block_type not in (0, 1, 3):
        raise HsmError(D_ERR_INVALID_OPERATION, f"block type {block_type}")
    fmt, pin = open_pin_block(clear, pan)
    if fmt != 0:
        raise HsmError(D_ERR_OPERATION_FAILED, f"format {fmt} in, format 0 expected")
    out = clear if block_type == 0 else make_pin_block(block_type, pin, pan)
    return ecb(dst.alg, dst.data, out)


def des_family_decrypt(obj, block):
    return ecb(obj.alg, obj.data, block, decrypt=True)


# -- card values -------------------------------------------------------------------------
def card_value_ede(key16, b1, b2):
    ka, kb = key16[:8], key16[8:16]
    a = bytes(x ^ y for x, y in zip(des(ka, b1), b2))
    return des(ka, des(kb, des(ka, a), decrypt=True))


def cvv_of(key16, pan, exp, svc):
    data = (pan + exp + svc).ljust(32, "0")
    return decimalise(card_value_ede(key16, bytes.fromhex(data[:16]), bytes.fromhex(data[16:32])).hex().upper(), 3)


def cvv(conn, request):
    payload = bytes(request.payload)
    if not payload or payload[0] not in (1, 2):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "CVV operation")
    op = payload[0]
    _payload(request, 68 if op == 1 else 72)
    key = _key(conn, _field(payload[1:34], "CVK", may_fill=True), {2})
    pan = _pan(payload[34:59])
    exp = _digits(_field(payload[59:64], "expiration date"), "expiration date", 4, 4)
    svc = _digits(_field(payload[64:68], "service code"), "service code", 3, 3)
    record(conn, request, op=op, key=key.name)
    value = cvv_of(key.data, pan, exp, svc)
    if op == 1:
        return value.encode() + b"\0"
    given = _digits(_field(payload[68:72], "CVV"), "CVV", 3, 3)
    if given != value:
        raise HsmError(D_ERR_OPERATION_FAILED, "CVV does not verify")
    return b""


def natural_pin(obj, pan, length):
    validation = bytes.fromhex(pan[-16:].rjust(16, "0"))
    table = "0123456789012345"
    return "".join(table[int(c, 16)] for c in ecb(obj.alg, obj.data, validation).hex())[:length]


def offset_of(pin, natural):
    return "".join(str((int(p) - int(n)) % 10) for p, n in zip(pin, natural))


def pin_from_offset(natural, offset):
    return "".join(str((int(n) + int(o)) % 10) for n, o in zip(natural, offset))


def gen_pin(conn, request):
    payload = _payload(request, 72)
    if payload[0] != 1:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "PIN operation")
    pgk = _key(conn, _field(payload[1:34], "PGK"), DES_ALGS)
    pan = _pan(payload[34:59])
    field = _field(payload[59:72], "PIN field")
    if not 4 <= len(field) <= 12:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"PIN field of {len(field)} characters")
    natural = natural_pin(pgk, pan, len(field))
    if field == "R" * len(field):
        pin = "".join(str(b % 10) for b in os.urandom(len(field)))
    elif field.isdigit():
        pin = natural if field == "0" * len(field) else field
    else:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "PIN field")
    record(conn, request, pgk=pgk.name, pin_len=len(field))
    return pin.encode().ljust(PIN_FIELD, b"\0") + offset_of(pin, natural).encode().ljust(PIN_FIELD, b"\0")


def pin_block_check(conn, request):
    payload = _payload(request, 112)
    ptk = _key(conn, _field(payload[0:33], "PTK"), DES_ALGS)
    pgk = _key(conn, _field(payload[33:66], "PGK"), DES_ALGS)
    pan = _pan(payload[66:91])
    offset = _digits(_field(payload[91:104], "offset"), "offset", 4, 12)
    record(conn, request, ptk=ptk.name, pgk=pgk.name)
    fmt, pin = open_pin_block(des_family_decrypt(ptk, payload[104:112]), pan)
    if fmt != 0:
        raise HsmError(D_ERR_OPERATION_FAILED, f"format {fmt}")
    if pin != pin_from_offset(natural_pin(pgk, pan, len(offset)), offset):
        raise HsmError(D_ERR_OPERATION_FAILED, "PIN does not verify")
    return b""


def dac(conn, request):
    payload = _payload(request, 60)
    imk = _key(conn, _field(payload[0:33], "IMK-DAC", may_fill=True), {2, 3})
    pan = _pan(payload[33:58])
    record(conn, request, key=imk.name)
    y = bytes.fromhex((pan + payload[58:60].hex())[-16:].rjust(16, "0"))
    card_key = ecb(imk.alg, imk.data, y) + ecb(imk.alg, imk.data, bytes(b ^ 0xFF for b in y))
    return ecb(2, card_key, bytes(8))[:2]


def pvv_of(key16, pan, pvki, pin):
    tsp = pan[-12:-1] + str(pvki) + pin[:4]
    return decimalise(ecb(2, key16, bytes.fromhex(tsp)).hex().upper(), 4)


def pvv(conn, request):
    payload = _payload(request, 72)
    pgk = _key(conn, _field(payload[0:33], "PGK", may_fill=True), {2})
    pvki = payload[33]
    if pvki > 6:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"PVKI {pvki}")
    pan = _pan(payload[34:59])
    pin = _digits(_field(payload[59:72], "PIN"), "PIN", 4, 12)
    record(conn, request, pgk=pgk.name, pvki=pvki)
    return pvv_of(pgk.data, pan, pvki, pin).encode()


# -- check values and key exchange ------------------------------------------------------------
def get_kcv(conn, request):
    payload = _payload(request, 51)
    kind = payload[0]
    name = _field(payload[1:51], "key name")
    if kind not in (1, 2):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"check value type {kind}")
    obj = _key(conn, name, {**DES_ALGS, **AES_ALGS})
    record(conn, request, type=kind, key=name)
    return kcv(obj.alg, obj.data, kind)


def _envelope(mode, kek, data, decrypt=False):
    if mode == 2:
        return cbc(kek.alg, kek.data, bytes(8), data, decrypt)
    return ecb(kek.alg, kek.data, data, decrypt)


def kek_export(conn, request):
    payload = _payload(request, 67)
    mode = payload[0]
    if mode not in (1, 2, 3, 4):
        raise HsmError(D_ERR_INVALID_OPERATION, f"export mode {mode}")
    if mode == 3:
        if any(payload[1:34]):
            raise HsmError(D_ERR_INVALID_PAYLOAD, "a KEK name in mode 3")
        kek = None
    else:
        kek = _key(conn, _field(payload[1:34], "KEK"), DES_ALGS)
    key = _key(conn, _field(payload[34:67], "key"), {**DES_ALGS, **AES_ALGS})
    record(conn, request, mode=mode, kek=kek.name if kek else None, key=key.name)
    if not key.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(D_ERR_OBJ_NOT_EXPORTABLE, key.name)
    if kek is None:
        return ecb(3, _STORAGE_KEY, key.data)
    return _envelope(mode, kek, key.data) + kcv(key.alg, key.data, 1, 8 if mode == 4 else 3)


def kek_import(conn, request):
    payload = _payload(request, 131)
    mode = payload[0]
    if mode not in (1, 2, 4):
        raise HsmError(D_ERR_INVALID_OPERATION, f"import mode {mode}")
    kek = _key(conn, _field(payload[1:34], "KEK", may_fill=True), DES_ALGS)
    name = _field(payload[34:67], "key", may_fill=True)
    alg, attrs = struct.unpack_from("<II", payload, 67)
    if alg not in DES_ALGS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"algorithm {alg}")
    slots = [payload[75 + 8 * i:83 + 8 * i] for i in range(4)]
    n = DES_ALGS[alg]
    if any(payload[107 + n:131]) or any(any(s[3:]) for s in slots):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "bytes past the key or a check value")
    record(conn, request, mode=mode, kek=kek.name, key=name, alg=alg, attrs=attrs)
    key = _envelope(mode, kek, payload[107:107 + n], decrypt=True)
    if any(slots[3]):
        if slots[0] != slots[3] or any(slots[1]) or any(slots[2]) or slots[0][:3] != kcv(alg, key):
            raise HsmError(D_ERR_OPERATION_FAILED, "check value of the key")
    else:
        if alg == 1:
            raise HsmError(D_ERR_INVALID_PAYLOAD, "no check value")
        parts = n // 8
        for i in range(3):
            want = kcv(1, key[8 * i:8 * i + 8]) if i < parts else bytes(3)
            if slots[i][:3] != want:
                raise HsmError(D_ERR_OPERATION_FAILED, f"check value of component {i + 1}")
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    keys.add_key(conn, owner, short, alg, attrs, key)
    return b""


def ipek(bdk, ksn):
    reg = bytearray(ksn[:8])
    reg[7] &= 0xE0
    mask = bytes.fromhex("C0C0C0C000000000C0C0C0C000000000")
    left = ecb(2, bdk, bytes(reg))
    right = ecb(2, bytes(a ^ b for a, b in zip(bdk, mask)), bytes(reg))
    return left + right


def new_dukpt(conn, request):
    count = request.length_field & 0xFFFF
    flags = request.length_field & 0xFFFF0000
    payload = conn.read_exact(count, "DUKPT request")
    record(conn, request, payload, flags=flags)
    if count != 10:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"key serial number of {count} bytes")
    bdk = _key(conn, "dukpt_bdk", {2})
    return ipek(bdk.data, payload).hex().upper().encode() + b"\0"


def lmk_encrypt(conn, request):
    payload = _payload(request, 102)
    lmk = _key(conn, _field(payload[0:50], "LMK"), {2, 3})
    variant = payload[50] - 0x30 if payload[50] >= 0x30 else payload[50]
    key = _key(conn, _field(payload[51:101], "key"), DES_ALGS)
    scheme = payload[101]
    if not 0 <= variant <= 9 or (scheme not in KEY_SCHEMES and scheme != 0):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"variant {payload[50]} scheme {scheme}")
    record(conn, request, lmk=lmk.name, variant=variant, key=key.name, scheme=scheme)
    lmk_key = bytes([lmk.data[0] ^ LMK_VARIANTS[variant]]) + lmk.data[1:]
    prefix = b"" if scheme in (0, 0x30) else bytes([scheme])
    return prefix + ecb(lmk.alg, lmk_key, key.data).hex().upper().encode() + b"\0"


# -- TR-31 -------------------------------------------------------------------------------------
def tr31_keys(kbpk):
    """(encryption key, MAC key, version, block size) of a KBPK."""
    if kbpk.alg in (2, 3):
        version, size, bits = "B", 8, len(kbpk.data) * 8
        alg_code = {16: 0, 24: 1}[len(kbpk.data)]
    else:
        version, size, bits = "D", 16, len(kbpk.data) * 8
        alg_code = {16: 2, 24: 3, 32: 4}[len(kbpk.data)]
    out = []
    for usage in (0, 1):
        derived = b""
        counter = 1
        while len(derived) < len(kbpk.data):
            data = struct.pack(">BHBHH", counter, usage, 0, alg_code, bits)
            derived += cmac_of(kbpk.alg, kbpk.data, data)
            counter += 1
        out.append(derived[:len(kbpk.data)])
    return out[0], out[1], version, size


TR31_KEY_ALG = {1: "D", 2: "T", 3: "T", 7: "A", 8: "A", 9: "A"}


def tr31_export(conn, request):
    payload = _payload(request, 154)
    kbpk = _key(conn, _field(payload[0:50], "KBPK"), {2, 3, *AES_ALGS})
    key = _key(conn, _field(payload[50:100], "key"), {**DES_ALGS, **AES_ALGS})
    if any(payload[100:150]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "eid not zero")
    usage, mode, export = payload[150:152], payload[152], payload[153]
    if usage == b"\0\0" and mode == 0 and export == 0:
        usage, mode, export = TR31_DEFAULTS  # the device's own choice when none is given
    if not usage.isalnum() or not usage.isascii() or mode not in TR31_MODES or export not in TR31_EXPORT:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"usage {usage!r} mode {mode} exportability {export}")
    record(conn, request, kbpk=kbpk.name, key=key.name, usage=usage.decode(), mode=chr(mode), export=chr(export))
    if not key.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(D_ERR_OBJ_NOT_EXPORTABLE, key.name)
    enc_key, mac_key, version, size = tr31_keys(kbpk)
    clear = struct.pack(">H", len(key.data) * 8) + key.data
    clear += os.urandom(-len(clear) % size)
    mac_len = 8 if version == "B" else 16
    length = 16 + 2 * len(clear) + 2 * mac_len
    header = (f"{version}{length:04d}{usage.decode()}{TR31_KEY_ALG[key.alg]}{chr(mode)}00{chr(export)}0000").encode()
    mac = cmac_of(kbpk.alg, mac_key, header + clear)[:mac_len]
    enc = cbc(kbpk.alg, enc_key, mac, clear)
    return header + enc.hex().upper().encode() + mac.hex().upper().encode()


def tr31_import(conn, request):
    payload = bytes(request.payload)
    if len(payload) <= 104:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "no key block")
    kbpk = _key(conn, _field(payload[0:50], "KBPK"), {2, 3, *AES_ALGS})
    name = _field(payload[50:100], "key")
    (attrs,) = struct.unpack_from("<I", payload, 100)
    block = payload[104:]
    record(conn, request, kbpk=kbpk.name, key=name, attrs=attrs, block_len=len(block))
    try:
        header = block[:16].decode("ascii")
        body = bytes.fromhex(block[16:].decode("ascii"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "not a key block") from exc
    enc_key, mac_key, version, size = tr31_keys(kbpk)
    mac_len = 8 if version == "B" else 16
    if (len(header) != 16 or header[0] != version or header[1:5] != f"{len(block):04d}"
            or header[12:14] != "00" or header[14:16] != "00" or len(body) <= mac_len
            or (len(body) - mac_len) % size):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"key block header {header!r}")
    enc, mac = body[:-mac_len], body[-mac_len:]
    clear = cbc(kbpk.alg, enc_key, mac, enc, decrypt=True)
    if cmac_of(kbpk.alg, mac_key, block[:16] + clear)[:mac_len] != mac:
        raise HsmError(D_ERR_INVALID_SIGNATURE, "key block MAC")
    bits = struct.unpack(">H", clear[:2])[0]
    key = clear[2:2 + bits // 8]
    algs = {("D", 8): 1, ("T", 16): 2, ("T", 24): 3, ("A", 16): 7, ("A", 24): 8, ("A", 32): 9}
    alg = algs.get((header[7], len(key)))
    if bits % 8 or alg is None:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"key of {bits} bits, algorithm {header[7]}")
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    keys.add_key(conn, owner, short, alg, attrs, key)
    return b""


# -- key parts -------------------------------------------------------------------------
def _xor(*blocks):
    out = bytes(len(blocks[0]))
    for b in blocks:
        out = bytes(x ^ y for x, y in zip(out, b))
    return out


def _new_key(conn, name, alg, attrs, data):
    owner, short = keys.ObjectStore.resolve(keys.user_of(conn), name)
    keys.add_key(conn, owner, short, alg, attrs, data)


def zcmk_import(conn, request):
    payload = _payload(request, 121)
    (alg,) = struct.unpack_from("<I", payload, 0)
    if alg not in DES_ALGS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"algorithm {alg}")
    name = _field(payload[4:37], "key name")
    n = DES_ALGS[alg]
    parts = []
    for i, at in enumerate((37, 64, 91)):
        part, check = payload[at:at + n], payload[at + 24:at + 27]
        if any(payload[at + n:at + 24]):
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"part {i + 1}: bytes past the key")
        if kcv(alg, part) != check:
            raise HsmError(D_ERR_OPERATION_FAILED, f"check value of part {i + 1}")
        parts.append(part)
    key = _xor(*parts)
    record(conn, request, key=name, alg=alg)
    if payload[118:121] != kcv(alg, key):
        raise HsmError(D_ERR_OPERATION_FAILED, "check value of the key")
    _new_key(conn, name, alg, 0, key)
    return b""


def _random_parts(key):
    one, two = os.urandom(len(key)), os.urandom(len(key))
    return [one, two, _xor(key, one, two)]


def zpk_export(conn, request):
    flags = request.length_field & 0x80000000
    count = request.length_field & 0x7FFFFFFF
    if count > 0x10000:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {count} bytes")
    payload = conn.read_exact(count, "key part export")
    record(conn, request, payload, full_cks=bool(flags))
    if count != 33:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {count} bytes")
    key = _key(conn, _field(payload, "key name"), DES_ALGS)
    if not key.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(D_ERR_OBJ_NOT_EXPORTABLE, key.name)
    width = 8 if flags else 3
    out = struct.pack("<I", key.alg)
    for part in _random_parts(key.data):
        out += part.ljust(24, b"\0") + kcv(key.alg, part, 1, width)
    return out + kcv(key.alg, key.data, 1, width)


def aes_import(conn, request):
    payload = _payload(request, 157)
    kind, attrs = struct.unpack_from("<II", payload, 0)
    alg, cmac_kcv = kind & 0x7FFFFFFF, bool(kind & 0x80000000)
    if alg not in AES_ALGS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"algorithm {alg}")
    name = _field(payload[8:58], "key name")
    n = AES_ALGS[alg]
    parts = [payload[58 + 32 * i:58 + 32 * i + n] for i in range(3)]
    if any(any(payload[58 + 32 * i + n:90 + 32 * i]) for i in range(3)):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "bytes past a part")
    key = _xor(*parts)
    record(conn, request, key=name, alg=alg, attrs=attrs, cmac=cmac_kcv)
    if payload[154:157] != kcv(alg, key, 2 if cmac_kcv else 1):
        raise HsmError(D_ERR_OPERATION_FAILED, "check value of the key")
    _new_key(conn, name, alg, attrs, key)
    return b""


def aes_export(conn, request):
    payload = _payload(request, 51)
    kind = payload[0]
    if kind not in (1, 2):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"check value type {kind}")
    key = _key(conn, _field(payload[1:51], "key name"), AES_ALGS)
    record(conn, request, type=kind, key=key.name)
    if not key.attrs & keys.ATTR_EXPORTABLE:
        raise HsmError(D_ERR_OBJ_NOT_EXPORTABLE, key.name)
    return b"".join(p.ljust(32, b"\0") for p in _random_parts(key.data)) + kcv(key.alg, key.data, kind)


def x9_24_merge(conn, request):
    payload = _payload(request, 204)
    (attrs,) = struct.unpack_from("<I", payload, 0)
    name = _field(payload[4:54], "key name")
    names = [_field(payload[54:104], "part 1"), _field(payload[104:154], "part 2"),
             _field(payload[154:204], "part 3", empty_ok=True)]
    parts = [_key(conn, n, {**DES_ALGS, **AES_ALGS}) for n in names if n]
    if len({(p.alg, len(p.data)) for p in parts}) != 1:
        raise HsmError(D_ERR_INVALID_KEY, "parts of different algorithms")
    record(conn, request, key=name, attrs=attrs, parts=[n for n in names if n])
    _new_key(conn, name, parts[0].alg, attrs, _xor(*(p.data for p in parts)))
    return b""


# -- EMV: card keys, session keys, MACs ---------------------------------------------------
def _card_key(imk, pan, seq):
    """EMV option A: the card's master key from the issuer's, the PAN and
    the sequence number (as 4 hexadecimal digits after the PAN)."""
    y = bytes.fromhex((pan + seq.hex())[-16:].rjust(16, "0"))
    return ecb(imk.alg, imk.data, y) + ecb(imk.alg, imk.data, bytes(b ^ 0xFF for b in y))


def _session_key(key16, r):
    """EMV common session key derivation from the 8-byte value r."""
    left = ecb(2, key16, r[:2] + b"\xf0" + r[3:8])
    right = ecb(2, key16, r[:2] + b"\x0f" + r[3:8])
    return left + right


def pad_method_2(data):
    data = data + b"\x80"
    return data + bytes(-len(data) % 8)


def retail_mac(key16, data):
    """ISO/IEC 9797-1 MAC algorithm 3 (single DES, then K2 and K1) over
    data padded by method 2."""
    last = cbc(1, key16[:8], bytes(8), pad_method_2(data))[-8:]
    return des(key16[:8], des(key16[8:16], last, decrypt=True))


def _mac_len(op):
    length = 8 if op == 0 else op
    if not 4 <= length <= 8:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"MAC option {op}")
    return length


def _emv_key(conn, name, pan_raw, seq, nonce):
    """The key an EMV request works with: the issuer key itself, its card
    key when a PAN is given, and that key's session key when a nonce is."""
    ik = _key(conn, name, {2})
    if any(pan_raw):
        key = _card_key(ik, _pan(pan_raw), seq)
    elif any(seq):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "a sequence number without a PAN")
    else:
        key = ik.data
    return _session_key(key, nonce) if any(nonce) else key


def emv_mac(conn, request):
    payload = bytes(request.payload)
    if len(payload) < 69:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    length = _mac_len(payload[0])
    name = _field(payload[1:34], "issuer key")
    record(conn, request, op=payload[0], key=name, data_len=len(payload) - 69)
    key = _emv_key(conn, name, payload[34:59], payload[59:61], payload[61:69])
    return retail_mac(key, payload[69:])[:length]


def emv_arpc(conn, request):
    payload = _payload(request, 70, 79)
    imk = _key(conn, _field(payload[0:33], "issuer key"), {2})
    pan = _pan(payload[33:58])
    arqc, arc = payload[60:68], payload[68:70]
    record(conn, request, key=imk.name, method_len=len(payload))
    key = _card_key(imk, pan, payload[58:60])
    if len(payload) == 79:
        if payload[78] != 1:
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"ARPC option {payload[78]}")
        key = _session_key(key, payload[70:78])
    return ecb(2, key, _xor(arqc, arc + bytes(6)))


def emv_check_idn(conn, request):
    payload = _payload(request, 68)
    ik = _key(conn, _field(payload[0:33], "issuer key"), {2})
    pan = _pan(payload[33:58])
    atc, un, idn = payload[60:62], payload[62:66], payload[66:68]
    record(conn, request, key=ik.name)
    session = _session_key(_card_key(ik, pan, payload[58:60]), atc + bytes(2) + un)
    if retail_mac(session, atc + un)[:2] != idn:
        raise HsmError(D_ERR_OPERATION_FAILED, "IDN does not verify")
    return b""


def emv_enc(conn, request):
    payload = bytes(request.payload)
    if len(payload) < 111:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    enc_op, mac_op = payload[0], payload[42]
    if enc_op not in (1, 2):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"encryption option {enc_op}")
    pan_raw, seq = payload[84:109], payload[109:111]
    _pan(pan_raw)
    enc_name = _field(payload[1:34], "encryption key")
    with_mac = any(payload[42:84])
    mac_name = _field(payload[43:76], "MAC key") if with_mac else None
    if with_mac and not any(payload[76:84]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "a MAC key without its nonce")
    record(conn, request, enc_op=enc_op, key=enc_name, mac_key=mac_name, data_len=len(payload) - 111)
    key = _emv_key(conn, enc_name, pan_raw, seq, payload[34:42])
    clear = pad_method_2(payload[111:])
    out = ecb(2, key, clear) if enc_op == 1 else cbc(2, key, bytes(8), clear)
    mac = bytes(8)
    if with_mac:
        length = _mac_len(mac_op)
        mac_key = _emv_key(conn, mac_name, pan_raw, seq, payload[76:84])
        mac = retail_mac(mac_key, out)[:length].ljust(8, b"\0")
    return mac + out


def _format2(pin):
    return bytes.fromhex(f"2{len(pin):X}{pin}".ljust(16, "F"))


def emv_pin_block(conn, request):
    payload = _payload(request, 151)
    op, nonce = payload[0], payload[1:9]
    if op not in (1, 2):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"PIN change option {op}")
    tpk = _key(conn, _field(payload[9:42], "transport key"), DES_ALGS)
    imk = _key(conn, _field(payload[42:75], "issuer master key"), {2})
    smc = _key(conn, _field(payload[75:108], "issuer SMC master key"), {2})
    pan = _pan(payload[108:133])
    seq, old_pb, new_pb = payload[133:135], payload[135:143], payload[143:151]
    if not any(new_pb) or (op == 2) != any(old_pb):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "PIN blocks for the option")
    record(conn, request, op=op, tpk=tpk.name, imk=imk.name, smc=smc.name)

    def pin_of(block):
        fmt, pin = open_pin_block(des_family_decrypt(tpk, block), pan)
        if fmt != 0:
            raise HsmError(D_ERR_OPERATION_FAILED, f"format {fmt}")
        return pin

    block = _xor(_format2(pin_of(new_pb)), bytes(4) + _card_key(imk, pan, seq)[4:8])
    if op == 2:
        block = _xor(block, _format2(pin_of(old_pb)))
    session = _session_key(_card_key(smc, pan, seq), nonce)
    return ecb(2, session, pad_method_2(b"\x08" + block))


def emv_derive_key(conn, request):
    payload = _payload(request, 585)
    src = _key(conn, _field(payload[0:33], "source key", may_fill=True), DES_ALGS)
    (length,) = struct.unpack_from("<H", payload, 33)
    if length not in (8, 16, 24) or any(payload[35 + length:547]):
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"derivation data of {length} bytes")
    data = payload[35:35 + length]
    op = payload[547]
    (attrs,) = struct.unpack_from("<I", payload, 548)
    name = _field(payload[552:585], "new key", may_fill=True)
    record(conn, request, src=src.name, op=op, data_len=length, attrs=attrs, key=name)
    if op == 1 and length == 8:
        alg, key = 2, ecb(src.alg, src.data, data) + ecb(src.alg, src.data, bytes(b ^ 0xFF for b in data))
    elif op == 2:
        alg, key = {8: 1, 16: 2, 24: 3}[length], ecb(src.alg, src.data, data)
    elif op == 3 and length == 8 and src.alg == 2:
        alg, key = 2, _session_key(src.data, data)
    else:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"derivation option {op} for {length} bytes")
    _new_key(conn, name, alg, attrs, key)
    return b""


# -- EMV issuer material --------------------------------------------------------------------
def _rsa_issuer_key(conn, name):
    obj = _key(conn, name, keys.RSA_BITS)
    nums = crypto.private_key(obj).private_numbers()
    return nums.public_numbers.n, nums.public_numbers.e, nums.d


def _recover_sign(n, d, body):
    """EMV signature with message recovery: 6A || body || SHA-1 || BC, the
    body padded with BB to the modulus length less 22."""
    size = (n.bit_length() + 7) // 8
    if len(body) > size - 22:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(body)} bytes to sign for a {size}-byte key")
    body = body.ljust(size - 22, b"\xbb")
    block = b"\x6a" + body + hashlib.sha1(body).digest() + b"\xbc"
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(size, "big")


def emv_sda(conn, request):
    payload = bytes(request.payload)
    if len(payload) < 35:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    name = _field(payload[0:33], "issuer key")
    record(conn, request, key=name, data_len=len(payload) - 35)
    n, _e, d = _rsa_issuer_key(conn, name)
    size = (n.bit_length() + 7) // 8
    # Format 03, hash SHA-1, the DAC, BB padding; the hash also covers the
    # static data, which the card keeps apart.
    head = b"\x03\x01" + payload[33:35]
    head = head.ljust(size - 22, b"\xbb")
    block = b"\x6a" + head + hashlib.sha1(head + payload[35:]).digest() + b"\xbc"
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(size, "big")


def emv_dda_cert(conn, request):
    payload = bytes(request.payload)
    if len(payload) < 59:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"payload of {len(payload)} bytes")
    if payload[0] != 1:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"certificate option {payload[0]}")
    name = _field(payload[1:34], "issuer key")
    _pan(payload[34:59])
    record(conn, request, op=payload[0], key=name, data_len=len(payload) - 59)
    n, _e, d = _rsa_issuer_key(conn, name)
    return _recover_sign(n, d, b"\x04" + payload[59:])


def emv_gen_icc_mk(conn, request):
    payload = _payload(request, 94)
    if payload[0] != 1:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"ICC key option {payload[0]}")
    imk = _key(conn, _field(payload[1:34], "issuer master key"), {2})
    kek = _key(conn, _field(payload[34:67], "KEK"), DES_ALGS)
    pan = _pan(payload[67:92])
    record(conn, request, key=imk.name, kek=kek.name)
    card = _card_key(imk, pan, payload[92:94])
    return ecb(kek.alg, kek.data, card) + kcv(2, card)


CSR_LAYOUTS = {1: (49, "VISA"), 2: (48, "MASTER"), 3: (45, "ELO"), 4: (48, "MASTER")}
_csr_extra = []
_csr_lock = threading.Lock()


def emv_csr(conn, request):
    payload = bytes(request.payload)
    op = payload[0] if payload else 0
    if op not in CSR_LAYOUTS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"certificate request option {op}")
    _payload(request, CSR_LAYOUTS[op][0])
    name = _field(payload[1:34], "issuer key")
    record(conn, request, op=op, key=name)
    n, e, _d = _rsa_issuer_key(conn, name)
    size = (n.bit_length() + 7) // 8
    with _csr_lock:
        extra = _csr_extra.pop(0) if _csr_extra else 0
    # The scheme's fields as they came, the issuer's public key, and any
    # bytes a test asked for.
    body = bytes([op]) + payload[34:] + n.to_bytes(size, "big") + e.to_bytes(3, "big") + bytes(extra)
    if op == 1:
        return body + hashlib.sha1(body).digest()
    if op == 2:
        return body + hashlib.sha224(body).digest()
    return body + hashlib.sha1(body).digest()


def _set_csr_extra(_server, command):
    """Extra bytes in the next certificate requests, one count per request."""
    with _csr_lock:
        _csr_extra[:] = [int(x) for x in command.get("extra", [])]
    return {}


for _code, _fn in ((30001, pin_translate), (30002, cvv), (30003, gen_pin), (30004, pin_block_check),
                   (30006, kek_export), (30009, dac), (30010, pvv), (30021, kek_import), (30022, tr31_import),
                   (30023, tr31_export), (30028, get_kcv), (32008, lmk_encrypt), (30005, zcmk_import),
                   (30027, aes_import), (30029, aes_export), (30030, x9_24_merge), (30014, emv_mac),
                   (30015, emv_check_idn), (30016, emv_enc), (30018, emv_pin_block), (30019, emv_derive_key),
                   (30020, emv_arpc), (30011, emv_sda), (30012, emv_dda_cert), (30013, emv_gen_icc_mk),
                   (30017, emv_csr)):
    handler(_code)(keys.serve_refusals(_fn, log))
handler(30008, header_only=True)(keys.serve_refusals(new_dukpt, log))
handler(30007, header_only=True)(keys.serve_refusals(zpk_export, log))

_control = _served.register_command("eft", ops={"csr_extra": _set_csr_extra},
                                   on_clear=lambda: _csr_extra.clear())
