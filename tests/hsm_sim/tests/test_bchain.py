# SPDX-License-Identifier: Apache-2.0
"""The blockchain module refuses what the device refuses: malformed fields,
bytes past a given length, address combinations outside its table, keys of
the wrong kind, and signatures that do not verify."""
import struct

import pytest

from handler_calls import payload_or_code, serve
from hsm_sim.handlers import bchain

ERR_PAYLOAD, ERR_OPERATION, ERR_KEY, ERR_SIGNATURE, ERR_OPEN = 5021, 5008, 5009, 5107, 5004


def name(text, width=50):
    return text.encode().ljust(width, b"\0")


def create(btype, key, data=b"", attrs=0x4000):
    return payload_or_code(serve(bchain.create, 120505, struct.pack("<BI", btype, attrs) + name(key) +
                                 data.ljust(1152, b"\0")))


def seed_data(seed, ver=0x80, parts=None):
    n = len(seed)
    parts = parts or bytes([min(n, 255), min(max(n - 255, 0), 255), max(n - 510, 0)])
    return parts + bytes([ver]) + seed


@pytest.mark.usefixtures("empty_store")
def test_creation_refusals():
    assert create(2, "m", seed_data(bytes(range(16)))) == b""
    assert create(2, "m", seed_data(bytes(range(16)))) == 5022  # the name is taken
    rows = [
        ("no terminator", serve(bchain.create, 120505, struct.pack("<BI", 1, 0) + b"n" * 50 + bytes(1152))),
        ("mini key with data", serve(bchain.create, 120505, struct.pack("<BI", 1, 0) + name("a") + b"\1" +
                                     bytes(1151))),
        ("seed parts out of order", serve(bchain.create, 120505, struct.pack("<BI", 2, 0) + name("b") +
                                          seed_data(bytes(20), parts=b"\x0a\x0a\x00").ljust(1152, b"\0"))),
        ("seed of 15 bytes", serve(bchain.create, 120505, struct.pack("<BI", 2, 0) + name("c") +
                                   seed_data(bytes(15)).ljust(1152, b"\0"))),
        ("bytes past the seed", serve(bchain.create, 120505, struct.pack("<BI", 2, 0) + name("d") +
                                      (seed_data(bytes(16)) + b"\1").ljust(1152, b"\0"))),
        ("version 4", serve(bchain.create, 120505, struct.pack("<BI", 4, 0) + name("e") + b"\4" + bytes(1151))),
        ("type 7", serve(bchain.create, 120505, struct.pack("<BI", 7, 0) + name("f") + b"\x80" + bytes(1151))),
        ("short record", serve(bchain.create, 120505, struct.pack("<BI", 1, 0) + name("g"))),
    ]
    for what, reply in rows:
        assert payload_or_code(reply) == ERR_PAYLOAD, what


@pytest.mark.usefixtures("empty_store")
def test_derivation_and_key_kinds():
    assert create(5, "ed", b"\x80") == b""
    assert create(4, "k", b"\x80") == b""
    ckd = struct.pack("<BII", 0x80, 1, 0)
    # Ed25519 keys derive hardened children only; BIP32 does not take an Ed25519 parent.
    assert payload_or_code(serve(bchain.ed25519_ckd, 120513, b"\1" + ckd + name("ed") + name("c"))) == ERR_OPERATION
    info = payload_or_code(serve(bchain.ed25519_ckd, 120513, b"\2" + ckd + name("ed") + name("c")))
    assert len(info) == 18 and info[14:] == bytes.fromhex("80000001")
    assert payload_or_code(serve(bchain.bip32_ckd, 120507, ckd + name("ed") + name("d"))) == ERR_KEY
    assert payload_or_code(serve(bchain.p256_ckd, 120522, b"\2" + ckd + name("k") + name("e"))) == ERR_PAYLOAD
    assert payload_or_code(serve(bchain.bip32_ckd, 120507, ckd + name("nokey") + name("f"))) == ERR_OPEN
    # Signing and addresses need a secp256k1 key, EdDSA an Ed25519 one.
    sign = b"\1\3" + bytes(64)
    assert payload_or_code(serve(bchain.sign, 120508, sign + name("ed"))) == ERR_KEY
    assert payload_or_code(serve(bchain.eddsa_sign, 120511, b"\xf6" + bytes(256) + name("k"))) == ERR_KEY
    assert payload_or_code(serve(bchain.sign, 120508, b"\1\1" + bytes(20) + b"\1" + bytes(43) + name("k"))) == \
        ERR_PAYLOAD  # a byte past the 20-byte hash


@pytest.mark.usefixtures("empty_store")
def test_address_table_and_verification():
    assert create(4, "k", b"\x80") == b""
    for atype, ver, hrp, code in [(1, 0, "bc", ERR_PAYLOAD), (3, 0, "TB", ERR_PAYLOAD), (22, 0, "bc", ERR_PAYLOAD),
                                  (23, 0, "", ERR_PAYLOAD), (5, 0, "", ERR_OPERATION)]:
        reply = serve(bchain.address, 120502, bytes([atype, ver]) + name(hrp, 65) + name("k"))
        assert payload_or_code(reply) == code, (atype, ver, hrp)
    assert payload_or_code(serve(bchain.address, 120502, bytes([22, 1]) + name("tb", 65) + name("k")))[:4] == b"tb1p"
    digest = bytes(range(32))
    sig = payload_or_code(serve(bchain.sign, 120508, b"\2\3" + digest + bytes(32) + name("k")))
    pub = payload_or_code(serve(bchain.get_pbk, 120501, b"\2" + name("k")))
    record = b"\2\3" + digest + bytes(32) + bytes([2, 33]) + pub.ljust(128, b"\0") + bytes([65]) + sig.ljust(128, b"\0")
    assert payload_or_code(serve(bchain.verify, 120509, record))[:35] == b"\2\x21" + pub
    tampered = record[:2] + bytes([digest[0] ^ 1]) + record[3:]
    assert payload_or_code(serve(bchain.verify, 120509, tampered)) == ERR_SIGNATURE
    junk_after_key = record[:68 + 33] + b"\1" + record[68 + 34:]
    assert payload_or_code(serve(bchain.verify, 120509, junk_after_key)) == ERR_PAYLOAD
