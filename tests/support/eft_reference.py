# SPDX-License-Identifier: Apache-2.0
"""Payment values computed from the published methods, for the payment tests
to compare the HSM's answers with. Written from the standards with Python's
cryptography package, apart from the simulated HSM (it imports nothing of it).

    python3 eft_reference.py COMMAND ARG...

Keys and data are hexadecimal; the answer is printed on one line. Commands:
    pin-block KEY PIN PAN           ISO 9564 format 0 block of PIN for PAN, encrypted under KEY (TDEA)
    reencrypt SRC DST BLOCK         BLOCK decrypted under SRC and encrypted under DST (TDEA ECB)
    ecb-encrypt KEY DATA / ecb-decrypt KEY DATA
    cvv KEY PAN YYMM SVC            CVV by the standard method (KEY: double-length TDEA)
    pvv KEY PAN PVKI PIN            PVV by the standard method
    offset PGK PAN PIN              3624 offset (validation data: the rightmost 16 PAN digits,
                                    decimalisation table 0123456789012345)
    tr31-open KBPK KIND BLOCK       checks a TR-31 block (KIND "tdea": version B, "aes": D) and
                                    prints "version usage algorithm mode exportability key_hex"
    tr31-wrap KBPK KIND USAGE ALG MODE EXPORT KEY
                                    a TR-31 block of KEY under the KBPK
EMV (EMV Book 2, with the card key of option A and the common session key derivation):
    iso9797-mac TYPE KEY MSG        ISO/IEC 9797-1 padding method 2, MAC algorithm 1 (TYPE 1: single DES
                                    under the first half of KEY) or 3 (TYPE 2: then decipher under the
                                    second half, encipher under the first); MSG "-" is the empty message
    card-key IMK PAN SEQ            option A: Y from the rightmost 16 digits of PAN and SEQ in hexadecimal,
                                    E(Y) || E(Y xor FF..)
    session-key KEY R               common session key: E(R with F0 at byte 2) || E(R with 0F at byte 2)
    arpc1 KEY ARQC ARC              ARPC method 1: E(ARQC xor ARC || 00..)
    script-enc KEY MODE DATA        DATA padded by method 2, TDEA ECB (MODE 1) or CBC with a zero IV (2)
    pin-change KEY_AC SK PIN [OLD]  the PIN-change block: ISO format 2 of PIN xor (0000 0000 || bytes 4-7
                                    of KEY_AC) [xor format 2 of OLD], prefixed by its length 08, padded by
                                    method 2 and TDEA-ECB-encrypted under SK
    rsa-recover SPKI SIG            SIG^e mod n with the public key SPKI (DER): the recovered block
Exit status 1 with "FAIL: why" when a block does not open.
"""
import os
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def fail(why):
    print(f"FAIL: {why}")
    sys.exit(1)


def tdea(key):
    return algorithms.TripleDES(key)


def run(algo, mode, data, decrypt=False):
    ctx = Cipher(algo, mode)
    ctx = ctx.decryptor() if decrypt else ctx.encryptor()
    return ctx.update(data) + ctx.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def iso0_clear(pin, pan):
    pin_part = bytes.fromhex(("0" + format(len(pin), "X") + pin).ljust(16, "F"))
    pan_part = bytes.fromhex("0000" + pan[len(pan) - 13:len(pan) - 1])
    return xor(pin_part, pan_part)


def decimalise(hexdigits, n):
    first = [c for c in hexdigits if c in "0123456789"]
    second = [str("ABCDEF".index(c)) for c in hexdigits if c in "ABCDEF"]
    return "".join((first + second)[:n])


def card_value_method(key, block1, block2):
    left, right = key[:8], key[8:16]
    step = run(tdea(left), modes.ECB(), block1)
    step = xor(step, block2)
    step = run(tdea(left), modes.ECB(), step)
    step = run(tdea(right), modes.ECB(), step, decrypt=True)
    return run(tdea(left), modes.ECB(), step)


def cvv(key, pan, yymm, svc):
    digits = pan + yymm + svc
    digits += "0" * (32 - len(digits))
    out = card_value_method(key, bytes.fromhex(digits[:16]), bytes.fromhex(digits[16:]))
    return decimalise(out.hex().upper(), 3)


def pvv(key, pan, pvki, pin):
    # One TDEA block of the transformed security parameter: unlike the CVV,
    # no two-block chain.
    tsp = pan[-12:-1] + pvki + pin[:4]
    return decimalise(run(tdea(key), modes.ECB(), bytes.fromhex(tsp)).hex().upper(), 4)


def offset(pgk, pan, pin):
    data = pan[-16:]
    data = "0" * (16 - len(data)) + data
    enc = run(tdea(pgk), modes.ECB(), bytes.fromhex(data)).hex()
    natural = "".join(str(int(c, 16) % 10) for c in enc)[:len(pin)]
    return "".join(str((int(a) - int(b) + 10) % 10) for a, b in zip(pin, natural))


# -- TR-31 (ANSI X9.143: key derivation by CMAC, version B and D blocks) --------
def kbpk_profile(kbpk, aes):
    if aes:
        return algorithms.AES, 16, "D", {16: b"\x00\x02", 24: b"\x00\x03", 32: b"\x00\x04"}[len(kbpk)]
    return tdea, 8, "B", {16: b"\x00\x00", 24: b"\x00\x01"}[len(kbpk)]


def derive(kbpk, aes, usage):
    algo, _, _, alg_code = kbpk_profile(kbpk, aes)
    out = b""
    i = 1
    while len(out) < len(kbpk):
        c = cmac.CMAC(algo(kbpk))
        c.update(bytes([i]) + usage + b"\x00" + alg_code + (len(kbpk) * 8).to_bytes(2, "big"))
        out += c.finalize()
        i += 1
    return out[:len(kbpk)]


def tr31_open(kbpk, aes, block):
    algo, size, version, _ = kbpk_profile(kbpk, aes)
    text = block.decode("ascii")
    header = text[:16]
    if header[0] != version:
        fail(f"version {header[0]}")
    if int(header[1:5]) != len(text):
        fail(f"length field {header[1:5]} for {len(text)} characters")
    if header[9:11] != "00" or header[12:14] != "00":
        fail("key version or optional blocks")
    mac_len = 8 if version == "B" else 16
    raw = bytes.fromhex(text[16:])
    enc, mac = raw[:-mac_len], raw[-mac_len:]
    kbek = derive(kbpk, aes, b"\x00\x00")
    kbak = derive(kbpk, aes, b"\x00\x01")
    clear = run(algo(kbek), modes.CBC(mac), enc, decrypt=True)
    c = cmac.CMAC(algo(kbak))
    c.update(header.encode() + clear)
    if c.finalize()[:mac_len] != mac:
        fail("MAC")
    bits = int.from_bytes(clear[:2], "big")
    key = clear[2:2 + bits // 8]
    return f"{header[0]} {header[5:7]} {header[7]} {header[8]} {header[11]} {key.hex()}"


def tr31_wrap(kbpk, aes, usage, alg, mode, export, key):
    algo, size, version, _ = kbpk_profile(kbpk, aes)
    mac_len = 8 if version == "B" else 16
    payload = (len(key) * 8).to_bytes(2, "big") + key
    payload += os.urandom((size - len(payload) % size) % size)
    total = 16 + 2 * len(payload) + 2 * mac_len
    header = (version + "%04d" % total + usage + alg + mode + "00" + export + "00" + "00").encode()
    c = cmac.CMAC(algo(derive(kbpk, aes, b"\x00\x01")))
    c.update(header + payload)
    mac = c.finalize()[:mac_len]
    enc = run(algo(derive(kbpk, aes, b"\x00\x00")), modes.CBC(mac), payload)
    return (header.decode() + (enc + mac).hex().upper())


# -- EMV ------------------------------------------------------------------------
def single_des(key8, block, decrypt=False):
    return run(tdea(key8 * 3), modes.ECB(), block, decrypt)


def iso_pad2(msg):
    out = msg + b"\x80"
    while len(out) % 8:
        out += b"\x00"
    return out


def iso9797_mac(kind, key, msg):
    chain = bytes(8)
    data = iso_pad2(msg)
    for i in range(0, len(data), 8):
        chain = single_des(key[:8], xor(chain, data[i:i + 8]))
    if kind == 2:
        chain = single_des(key[:8], single_des(key[8:16], chain, decrypt=True))
    return chain


def card_key(imk, pan, seq_hex):
    digits = (pan + seq_hex)[-16:]
    y = bytes.fromhex("0" * (16 - len(digits)) + digits)
    return run(tdea(imk), modes.ECB(), y) + run(tdea(imk), modes.ECB(), xor(y, b"\xff" * 8))


def session_key(key, r):
    left = bytearray(r)
    right = bytearray(r)
    left[2], right[2] = 0xF0, 0x0F
    return run(tdea(key), modes.ECB(), bytes(left)) + run(tdea(key), modes.ECB(), bytes(right))


def format2(pin):
    return bytes.fromhex(("2" + format(len(pin), "X") + pin + "F" * 14)[:16])


def pin_change(key_ac, sk, pin, old=None):
    block = xor(format2(pin), bytes(4) + key_ac[4:8])
    if old:
        block = xor(block, format2(old))
    return run(tdea(sk), modes.ECB(), iso_pad2(b"\x08" + block))


def main(argv):
    cmd, args = argv[1], argv[2:]
    h = bytes.fromhex
    if cmd == "pin-block":
        print(run(tdea(h(args[0])), modes.ECB(), iso0_clear(args[1], args[2])).hex())
    elif cmd == "reencrypt":
        clear = run(tdea(h(args[0])), modes.ECB(), h(args[2]), decrypt=True)
        print(run(tdea(h(args[1])), modes.ECB(), clear).hex())
    elif cmd in ("ecb-encrypt", "ecb-decrypt"):
        print(run(tdea(h(args[0])), modes.ECB(), h(args[1]), decrypt=cmd == "ecb-decrypt").hex())
    elif cmd == "cvv":
        print(cvv(h(args[0]), args[1], args[2], args[3]))
    elif cmd == "pvv":
        print(pvv(h(args[0]), args[1], args[2], args[3]))
    elif cmd == "offset":
        print(offset(h(args[0]), args[1], args[2]))
    elif cmd == "tr31-open":
        print(tr31_open(h(args[0]), args[1] == "aes", args[2].encode()))
    elif cmd == "tr31-wrap":
        print(tr31_wrap(h(args[0]), args[1] == "aes", *args[2:6], h(args[6])))
    elif cmd == "iso9797-mac":
        print(iso9797_mac(int(args[0]), h(args[1]), b"" if args[2] == "-" else h(args[2])).hex())
    elif cmd == "rsa-recover":
        from cryptography.hazmat.primitives import serialization
        nums = serialization.load_der_public_key(h(args[0])).public_numbers()
        size = (nums.n.bit_length() + 7) // 8
        print(pow(int.from_bytes(h(args[1]), "big"), nums.e, nums.n).to_bytes(size, "big").hex())
    elif cmd == "card-key":
        print(card_key(h(args[0]), args[1], args[2]).hex())
    elif cmd == "session-key":
        print(session_key(h(args[0]), h(args[1])).hex())
    elif cmd == "arpc1":
        print(run(tdea(h(args[0])), modes.ECB(), xor(h(args[1]), h(args[2]) + bytes(6))).hex())
    elif cmd == "script-enc":
        mode = modes.ECB() if args[1] == "1" else modes.CBC(bytes(8))
        print(run(tdea(h(args[0])), mode, iso_pad2(h(args[2]))).hex())
    elif cmd == "pin-change":
        print(pin_change(h(args[0]), h(args[1]), args[2], args[3] if len(args) > 3 else None).hex())
    else:
        fail(f"unknown command {cmd}")


if __name__ == "__main__":
    main(sys.argv)
