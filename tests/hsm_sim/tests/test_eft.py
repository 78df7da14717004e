# SPDX-License-Identifier: Apache-2.0
"""Payment requests of the simulator: its strictness about layouts and key
types (the values themselves are checked from the library's side against
the published methods)."""
import struct

import pytest

from hsm_sim.handlers import eft, keys

from handler_calls import FakeConn, Req, payload_or_code, serve, store_key

PAN = b"4123456789012345".ljust(25, b"\0")


def name(text, width=33):
    return text.encode().ljust(width, b"\0")


def call(fn, code, payload):
    return payload_or_code(serve(fn, code, payload))


@pytest.fixture(autouse=True)
def payment_keys(empty_store):
    store_key("k2", 2, keys.ATTR_EXPORTABLE, bytes.fromhex("0123456789abcdeffedcba9876543210"))
    store_key("aes", 7, 0, bytes(16))
    yield


@pytest.mark.parametrize("fn, code, payload, expected", [
    # A name without its terminator, a payload of another length.
    (eft.pin_translate, 30001, b"k" * 33 + b"\0" + name("k2") + bytes(8) + PAN, 5021),
    (eft.pin_translate, 30001, name("k2") + b"\0" + name("k2") + bytes(8) + PAN[:-1], 5021),
    # An unknown translation type; a PEK of another algorithm.
    (eft.pin_translate, 30001, name("k2") + b"\x07" + name("k2") + bytes(8) + PAN, 5008),
    (eft.pin_translate, 30001, name("aes") + b"\0" + name("k2") + bytes(8) + PAN, 5009),
    (eft.cvv, 30002, b"\x01" + name("k2") + PAN + b"87A1\0" + b"101\0", 5021),
    (eft.cvv, 30002, b"\x03" + name("k2") + PAN + b"8701\0" + b"101\0", 5021),
    (eft.gen_pin, 30003, b"\x01" + name("k2") + PAN + b"12R4".ljust(13, b"\0"), 5021),
    (eft.gen_pin, 30003, b"\x01" + name("k2") + PAN + b"123".ljust(13, b"\0"), 5021),
    (eft.pvv, 30010, name("k2") + b"\x07" + PAN + b"1234".ljust(13, b"\0"), 5021),
    (eft.get_kcv, 30028, b"\x03" + name("k2", 50), 5021),
    (eft.get_kcv, 30028, b"\x01" + name("none", 50), 5004),
    (eft.kek_export, 30006, b"\x03" + name("k2") + name("k2"), 5021),
    (eft.kek_export, 30006, b"\x05" + name("k2") + name("k2"), 5008),
    (eft.kek_export, 30006, b"\x01" + name("k2") + name("aes"), 5012),
    (eft.kek_import, 30021, b"\x03" + name("k2") + name("n") + struct.pack("<II", 2, 0) + bytes(56), 5008),
    (eft.kek_import, 30021, b"\x01" + name("k2") + name("n") + struct.pack("<II", 7, 0) + bytes(56), 5021),
    (eft.tr31_export, 30023, name("k2", 50) + name("k2", 50) + bytes(50) + b"B0NQ", 5021),
    (eft.tr31_export, 30023, name("k2", 50) + name("k2", 50) + b"x" + bytes(49) + b"B0NE", 5021),
    (eft.tr31_import, 30022, name("k2", 50) + name("n", 50) + bytes(4), 5021),
    # Key parts: a byte past a DES part, a wrong part check value, an AES
    # key that may not leave, parts of different algorithms.
    (eft.zcmk_import, 30005, struct.pack("<I", 1) + name("n") + (b"\1" * 9 + bytes(18)) * 3 + bytes(3), 5021),
    (eft.zcmk_import, 30005, struct.pack("<I", 1) + name("n") + (bytes(24) + b"abc") * 3 + bytes(3), 5105),
    (eft.aes_export, 30029, b"\x01" + name("aes", 50), 5012),
    (eft.aes_export, 30029, b"\x03" + name("aes", 50), 5021),
    (eft.x9_24_merge, 30030, bytes(4) + name("n", 50) + name("k2", 50) + name("aes", 50) + bytes(50), 5009),
    (eft.x9_24_merge, 30030, bytes(4) + name("n", 50) + name("k2", 50) + name("k2", 50) + b"x" * 50, 5021),
    # EMV: a MAC option outside 4 to 8, a sequence number without a PAN, an
    # ARPC option other than 1, an encryption option other than 1 or 2, a
    # MAC key without its nonce, derivation data longer than it says.
    (eft.emv_mac, 30014, b"\x03" + name("k2") + PAN + bytes(10), 5021),
    (eft.emv_mac, 30014, b"\x08" + name("k2") + bytes(25) + b"\0\1" + bytes(8), 5021),
    (eft.emv_arpc, 30020, name("k2") + PAN + bytes(20) + b"\x02", 5021),
    (eft.emv_arpc, 30020, name("aes") + PAN + bytes(12), 5009),
    (eft.emv_enc, 30016, b"\x03" + name("k2") + bytes(8) + bytes(42) + PAN + bytes(2) + b"data", 5021),
    (eft.emv_enc, 30016, b"\x01" + name("k2") + bytes(8) + b"\x04" + name("k2") + bytes(8) + PAN + bytes(2), 5021),
    (eft.emv_derive_key, 30019, name("k2") + struct.pack("<H", 8) + bytes(8) + b"\1" + bytes(503) + b"\x01"
     + bytes(4) + name("n"), 5021),
    (eft.emv_pin_block, 30018, b"\x02" + bytes(8) + name("k2") * 3 + PAN + bytes(10) + b"\1" * 8, 5021),
    # Issuer material: a symmetric key as the issuer key, an unknown layout,
    # a layout of another length, an unknown ICC key option.
    (eft.emv_sda, 30011, name("k2") + b"\xda\xc0" + b"data", 5009),
    (eft.emv_csr, 30017, b"\x05" + name("k2") + bytes(15), 5021),
    (eft.emv_csr, 30017, b"\x03" + name("k2") + bytes(15), 5021),
    (eft.emv_gen_icc_mk, 30013, b"\x02" + name("k2") + name("k2") + PAN + b"\0\1", 5021),
])
def test_refusals(fn, code, payload, expected):
    assert call(fn, code, payload) == expected


def test_dukpt_reads_its_own_payload_and_refuses_other_lengths():
    store_key("dukpt_bdk", 2, 0, bytes.fromhex("0123456789abcdeffedcba9876543210"))
    ksn = bytes.fromhex("ffff9876543210e00000")
    reply = keys.serve_refusals(eft.new_dukpt, eft.log)(FakeConn(ksn), Req(30008, b"", 0x0001000A))
    assert payload_or_code(reply) == b"6AC292FAA1315B4D858AB3A3D7D5933A\0"
    reply = keys.serve_refusals(eft.new_dukpt, eft.log)(FakeConn(ksn[:9]), Req(30008, b"", 9))
    assert payload_or_code(reply) == 5021


def test_tr31_block_made_here_opens_here_and_a_changed_one_does_not():
    for kbpk in ("k2", "aes"):
        block = call(eft.tr31_export, 30023, name(kbpk, 50) + name("k2", 50) + bytes(50) + b"D0NE")
        assert block[:1] == (b"B" if kbpk == "k2" else b"D") and int(block[1:5]) == len(block)
        head = name(kbpk, 50) + name("copy_" + kbpk, 50) + struct.pack("<I", 0)
        assert call(eft.tr31_import, 30022, head + block) == b""
        assert keys.get_object(FakeConn(), "copy_" + kbpk).data == bytes.fromhex("0123456789abcdeffedcba9876543210")
        changed = block[:-1] + (b"0" if block[-1:] != b"0" else b"1")
        assert call(eft.tr31_import, 30022, name(kbpk, 50) + name("x", 50) + bytes(4) + changed) == 5107


def test_tr31_export_without_usage_mode_and_exportability_takes_the_defaults():
    block = call(eft.tr31_export, 30023, name("k2", 50) + name("k2", 50) + bytes(50) + bytes(4))
    assert block[5:7] == b"D0" and block[8:9] == b"N" and block[11:12] == b"E"


def test_key_part_export_reads_its_own_payload_and_its_flag():
    reply = keys.serve_refusals(eft.zpk_export, eft.log)(FakeConn(name("k2")), Req(30007, b"", 0x80000021))
    parts = payload_or_code(reply)
    assert len(parts) == 108 and parts[:4] == struct.pack("<I", 2)
    key = bytes(a ^ b ^ c for a, b, c in zip(parts[4:20], parts[36:52], parts[68:84]))
    assert key == bytes.fromhex("0123456789abcdeffedcba9876543210")
    reply = keys.serve_refusals(eft.zpk_export, eft.log)(FakeConn(name("k2")[:32]), Req(30007, b"", 32))
    assert payload_or_code(reply) == 5021
