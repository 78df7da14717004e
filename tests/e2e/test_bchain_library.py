# SPDX-License-Identifier: Apache-2.0
"""Blockchain keys end to end: voraxlib (through ctypes) against the simulated
HSM, every value checked from the published vectors and standards, with
python3-ecdsa, python3-base58, python3-mnemonic, hashlib and the openssl
command line, never with the simulator's own code."""
import base64
import ctypes
import hashlib
import os
import struct
import subprocess

import base58
import ecdsa
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from ecdsa.util import sigdecode_der, sigdecode_string
from mnemonic import Mnemonic

D_SUCCESS = 0
D_MORE_DATA = 1005
D_INVALID_RESPONSE = 1006
D_ERR_INVALID_KEY = 5009
D_ERR_INVALID_SIGNATURE = 5107
EXPORTABLE = 0x1
BLOCKCHAIN_KEY = 0x4000
ENCRYPTED_CONN = 0x01
HARDENED = 0x80000000
USER, PASSWORD = "bc_user", "Bc-Pass-0001"

u8, u32, vp = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_void_p
P32 = ctypes.POINTER(u32)
ARGTYPES = {
    "DBchainCreateXPrv": [vp, u8, u32, ctypes.c_char_p, vp, u32, u32],
    "DBchainCreateBip32Ckd": [vp, u8, u32, u32, ctypes.c_char_p, ctypes.c_char_p, vp, u32],
    "DBchainCreateCkd": [vp, u32, vp, vp, u32],
    "DBchainPkImport": [vp, u8, u32, ctypes.c_char_p, vp, u32, u32],
    "DBchainPkExport": [vp, u8, u8, u8, ctypes.c_char_p, ctypes.POINTER(vp), P32, u32],
    "DBchainEd2X": [vp, ctypes.c_char_p, ctypes.c_char_p, u32, u32],
    "DBchainGetAddress": [vp, u8, u8, ctypes.c_char_p, ctypes.c_char_p, vp, P32, u32],
    "DBchainSignHash": [vp, u8, u8, vp, u32, ctypes.c_char_p, vp, P32, u32],
    "DBchainEdDsaSign": [vp, u8, ctypes.c_char_p, vp, u32, ctypes.c_char_p, vp, P32, u32],
    "DBchainEdDsaVerify": [vp, u8, ctypes.c_char_p, vp, u32, u8, vp, u32, vp, u32, u32],
    "DBchainVerify": [vp, u8, u8, vp, u32, vp, u32, u8, vp, u8, u32],
    "DBchainRecoverPbkFromSignature": [vp, u8, u8, vp, u32, vp, u32, vp, u32],
    "DBchainHashData": [vp, u8, vp, u32, vp, P32, u32],
    "DBchainGetPubKey": [vp, u8, ctypes.c_char_p, vp, P32, u32],
    "DBchainGetKeyInfo": [vp, u32, ctypes.c_char_p, vp, P32],
    "DOpenSession": [ctypes.POINTER(vp), u32, vp, u32, u32],
    "DCloseSession": [ctypes.POINTER(vp), u32],
    "DFree": [vp],
}


class AuthPwd(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("szAddr", ctypes.c_char * 128), ("nPort", ctypes.c_int32), ("szUserId", ctypes.c_char * 16),
                ("szPassword", ctypes.c_char * 16)]


@pytest.fixture(scope="module")
def lib(build_dir, tmp_path_factory):
    path = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    assert os.path.exists(path), path
    # The library reads its known-HSMs file once, at DInitialize: one of the
    # module's own, not the first test's.
    before = os.environ.get("HSM_KNOWN_HSMS")
    os.environ["HSM_KNOWN_HSMS"] = str(tmp_path_factory.mktemp("bchain") / "known_hsms")
    so = ctypes.CDLL(path)
    for name, types in ARGTYPES.items():
        getattr(so, name).argtypes = types
    assert so.DInitialize(0) == D_SUCCESS
    yield so
    so.DFinalize()
    if before is None:
        os.environ.pop("HSM_KNOWN_HSMS", None)
    else:
        os.environ["HSM_KNOWN_HSMS"] = before


class Hsm:
    """One session on the simulator and the calls the tests make on it."""

    def __init__(self, so, sim):
        self.so, self.sim = so, sim
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        auth = AuthPwd(sim.addr.encode(), sim.port, USER.encode(), PASSWORD.encode())
        self.h = vp()
        assert so.DOpenSession(ctypes.byref(self.h), 2, ctypes.addressof(auth), ctypes.sizeof(auth),
                               ENCRYPTED_CONN) == D_SUCCESS

    def close(self):
        self.so.DCloseSession(ctypes.byref(self.h), 8)

    def create(self, btype, name, data=b"", attrs=EXPORTABLE):
        buf = ctypes.create_string_buffer(data, len(data)) if data else None
        return self.so.DBchainCreateXPrv(self.h, btype, attrs, name.encode(), buf, len(data), 0)

    def ckd(self, ver, index, par, dst, attrs=EXPORTABLE):
        info = ctypes.create_string_buffer(18)
        rv = self.so.DBchainCreateBip32Ckd(self.h, ver, index, attrs, par.encode(), dst.encode(), info, 0)
        return rv, info.raw

    def ckd_opt(self, opt, record):
        info = ctypes.create_string_buffer(18)
        rv = self.so.DBchainCreateCkd(self.h, opt, ctypes.create_string_buffer(record, len(record)), info, 0)
        return rv, info.raw

    def export(self, fmt, ver, name, compressed=0):
        out, length = vp(), u32(0)
        rv = self.so.DBchainPkExport(self.h, fmt, ver, compressed, name.encode(), ctypes.byref(out),
                                     ctypes.byref(length), 0)
        if rv != D_SUCCESS:
            return rv, None
        data = ctypes.string_at(out, length.value)
        self.so.DFree(out)
        return rv, data

    def pubkey(self, ptype, name, size=128):
        buf, length = ctypes.create_string_buffer(size), u32(size)
        rv = self.so.DBchainGetPubKey(self.h, ptype, name.encode(), buf, ctypes.byref(length), 0)
        return rv, (buf.raw[:length.value] if rv == D_SUCCESS else length.value)

    def key_info(self, name, size=18):
        buf, length = ctypes.create_string_buffer(b"\xAA" * size, size), u32(size)
        rv = self.so.DBchainGetKeyInfo(self.h, 0, name.encode(), buf, ctypes.byref(length))
        return rv, buf.raw, length.value

    def address(self, atype, ver, hrp, name, size=128):
        buf, length = ctypes.create_string_buffer(size), u32(size)
        rv = self.so.DBchainGetAddress(self.h, atype, ver, hrp.encode(), name.encode(), buf, ctypes.byref(length), 0)
        return rv, (buf.raw[:length.value] if rv == D_SUCCESS else length.value)

    def sign(self, stype, mode, digest, name, size=128):
        buf, length = ctypes.create_string_buffer(size), u32(size)
        rv = self.so.DBchainSignHash(self.h, stype, mode, ctypes.create_string_buffer(digest, len(digest)),
                                     len(digest), name.encode(), buf, ctypes.byref(length), 0)
        return rv, (buf.raw[:length.value] if rv == D_SUCCESS else length.value)

    def hash(self, mode, data, size=64):
        buf, length = ctypes.create_string_buffer(size), u32(size)
        rv = self.so.DBchainHashData(self.h, mode, ctypes.create_string_buffer(data, len(data)), len(data), buf,
                                     ctypes.byref(length), 0)
        return rv, (buf.raw[:length.value] if rv == D_SUCCESS else length.value)

    def objects(self):
        return {o["name"]: o for o in self.sim.control({"cmd": "keys", "op": "list"})["objects"]}


@pytest.fixture
def hsm(lib, hsm_sim):
    h = Hsm(lib, hsm_sim)
    yield h
    h.close()


def bip32_seed_record(ver, seed):
    return struct.pack("<BI", ver, len(seed)) + seed.ljust(765, b"\0")


def bip39_record(ver, words, pwd):
    return bytes([ver]) + words.encode().ljust(766, b"\0") + pwd.encode().ljust(256, b"\0")


def decode_info(raw):
    storage, dtype = struct.unpack_from("<BI", raw)
    return {"storage": storage, "type": dtype, "ver": raw[5:9].hex(), "depth": raw[9],
            "parent_fp": raw[10:14].hex(), "child": raw[14:18].hex()}


def decode_xkey(text):
    raw = base58.b58decode_check(text)
    return {"ver": raw[:4].hex(), "depth": raw[4], "parent_fp": raw[5:9].hex(), "child": raw[9:13].hex(),
            "chain": raw[13:45], "key": raw[45:]}


# ---- BIP32 test vector 1 ----------------------------------------------------------------
TV1_SEED = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
TV1 = [  # path, extended public key as published
    ("m", "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"),
    ("m/0H", "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw"),
    ("m/0H/1", "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ"),
    ("m/0H/1/2H", "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5"),
]


def test_bip32_vector_1_master_and_children(hsm):
    assert hsm.create(2, "tv1_m", bip32_seed_record(0x80, TV1_SEED)) == D_SUCCESS
    # m/0H by the BIP32 call, m/0H/1 by the option call, m/0H/1/2H by the BIP32 call again.
    rv, info_0h = hsm.ckd(0x80, HARDENED | 0, "tv1_m", "tv1_0h")
    assert rv == D_SUCCESS
    record = struct.pack("<BII", 0x80, 1, EXPORTABLE) + b"tv1_0h".ljust(50, b"\0") + b"tv1_0h_1".ljust(50, b"\0")
    rv, info_1 = hsm.ckd_opt(1, record)
    assert rv == D_SUCCESS
    rv, info_2h = hsm.ckd(0x80, HARDENED | 2, "tv1_0h_1", "tv1_0h_1_2h")
    assert rv == D_SUCCESS
    infos = {"m/0H": info_0h, "m/0H/1": info_1, "m/0H/1/2H": info_2h}
    for (path, xpub), name in zip(TV1, ["tv1_m", "tv1_0h", "tv1_0h_1", "tv1_0h_1_2h"]):
        published = decode_xkey(xpub)
        rv, exported = hsm.export(4, 0, name)
        assert rv == D_SUCCESS, path
        assert exported.decode() == xpub, path
        rv, raw, length = hsm.key_info(name)
        assert (rv, length) == (D_SUCCESS, 18)
        info = decode_info(raw)
        if path in infos:
            assert infos[path] == raw, path  # what the derivation answered
        assert info["storage"] == 1
        assert info["type"] == (2 if path == "m" else 4), path
        assert info["ver"] == "0488ade4"  # the private version of the published xpub's network
        for field in ("depth", "parent_fp", "child"):
            assert info[field] == published[field], (path, field)
        rv, pub = hsm.pubkey(2, name)
        assert rv == D_SUCCESS and pub == published["key"], path
    # Every key made here carries the blockchain bit besides the caller's.
    objects = hsm.objects()
    for name in ("tv1_m", "tv1_0h", "tv1_0h_1", "tv1_0h_1_2h"):
        assert objects[name]["attrs"] == EXPORTABLE | BLOCKCHAIN_KEY, name


# ---- BIP39 reference vectors (English, passphrase "TREZOR") ----------------------------------
BIP39 = [
    ("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04",
     "xprv9s21ZrQH143K3h3fDYiay8mocZ3afhfULfb5GX8kCBdno77K4HiA15Tg23wpbeF1pLfs1c5SPmYHrEpTuuRhxMwvKDwqdKiGJS9XFKzUsAF"),
    ("legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607",
     "xprv9s21ZrQH143K2gA81bYFHqU68xz1cX2APaSq5tt6MFSLeXnCKV1RVUJt9FWNTbrrryem4ZckN8k4Ls1H6nwdvDTvnV7zEXs2HgPezuVccsq"),
]


@pytest.mark.parametrize("words, seed_hex, xprv", BIP39)
def test_bip39_seed_words_give_the_published_seed_s_key(hsm, words, seed_hex, xprv):
    seed = Mnemonic("english").to_seed(words, "TREZOR")
    assert seed.hex() == seed_hex
    assert hsm.create(3, "words", bip39_record(0x80, words, "TREZOR")) == D_SUCCESS
    assert hsm.create(2, "seed", bip32_seed_record(0x80, seed)) == D_SUCCESS
    rv, from_words = hsm.export(3, 0, "words")
    assert rv == D_SUCCESS and from_words.decode() == xprv
    rv, from_seed = hsm.export(3, 0, "seed")
    assert rv == D_SUCCESS and from_seed == from_words
    rv, raw, _ = hsm.key_info("words")
    assert decode_info(raw)["type"] == 3


# ---- addresses -------------------------------------------------------------------------------------
def bech32_reference(hrp, witver, program):
    """BIP173's reference encoder (segwit_addr.py), version 0 only."""
    charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"

    def polymod(values):
        generator = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
        chk = 1
        for value in values:
            top = chk >> 25
            chk = (chk & 0x1ffffff) << 5 ^ value
            for i in range(5):
                chk ^= generator[i] if ((top >> i) & 1) else 0
        return chk

    def convertbits(data, frombits, tobits):
        acc, bits, ret = 0, 0, []
        for value in data:
            acc = (acc << frombits) | value
            bits += frombits
            while bits >= tobits:
                bits -= tobits
                ret.append((acc >> bits) & ((1 << tobits) - 1))
        if bits:
            ret.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
        return ret

    data = [witver] + convertbits(program, 8, 5)
    values = [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp] + data
    mod = polymod(values + [0, 0, 0, 0, 0, 0]) ^ 1
    checksum = [(mod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(charset[d] for d in data + checksum)


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def test_addresses_from_the_key_s_public_key(hsm):
    # The private key 1: its public key is the generator, BIP173's own example.
    assert hsm.so.DBchainPkImport(hsm.h, 2, EXPORTABLE, b"one", (1).to_bytes(32, "big"), 32, 0) == D_SUCCESS
    assert hsm.objects()["one"]["attrs"] == EXPORTABLE | BLOCKCHAIN_KEY
    rv, pub = hsm.pubkey(2, "one")
    assert rv == D_SUCCESS and pub.hex() == "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    rv, segwit = hsm.address(3, 0, "bc", "one")
    assert rv == D_SUCCESS and segwit == b"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"
    assert hsm.create(4, "any", bytes([0x80])) == D_SUCCESS
    for name in ("one", "any"):
        rv, pub = hsm.pubkey(2, name)
        assert rv == D_SUCCESS
        for ver in (0, 111):
            rv, p2pkh = hsm.address(1, ver, "", name)
            assert rv == D_SUCCESS
            assert p2pkh == base58.b58encode_check(bytes([ver]) + hash160(pub)), (name, ver)
        for hrp in ("bc", "tb"):
            rv, segwit = hsm.address(3, 0, hrp, name)
            assert rv == D_SUCCESS and segwit.decode() == bech32_reference(hrp, 0, hash160(pub))
    # A combination outside the table never reaches the HSM.
    before = len(hsm.sim.control({"cmd": "bchain", "op": "log", "code": 120502})["requests"])
    assert hsm.address(1, 0, "bc", "one")[0] == 1001
    assert len(hsm.sim.control({"cmd": "bchain", "op": "log", "code": 120502})["requests"]) == before


# ---- signatures ------------------------------------------------------------------------------------
def openssl_verify(tmp_path, pub_pem, data, sig, rawin=False):
    (tmp_path / "pub.pem").write_bytes(pub_pem)
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "sig").write_bytes(sig)
    cmd = ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(tmp_path / "pub.pem"),
           "-in", str(tmp_path / "data"), "-sigfile", str(tmp_path / "sig")]
    if rawin:
        cmd.append("-rawin")
    return subprocess.run(cmd, capture_output=True, timeout=30)


@pytest.mark.parametrize("btype", [1, 4])
def test_ecdsa_signature_verifies_outside_and_recovers_the_key(hsm, tmp_path, btype):
    assert hsm.create(btype, "signer", b"" if btype == 1 else bytes([0x80])) == D_SUCCESS
    rv, uncompressed = hsm.pubkey(1, "signer")
    assert rv == D_SUCCESS and len(uncompressed) == 65
    vk = ecdsa.VerifyingKey.from_string(uncompressed, curve=ecdsa.SECP256k1)
    digest = hashlib.sha256(b"pay 1 coin to bob").digest()

    rv, der = hsm.sign(1, 3, digest, "signer")
    assert rv == D_SUCCESS
    assert vk.verify_digest(der, digest, sigdecode=sigdecode_der)
    done = openssl_verify(tmp_path, vk.to_pem(), digest, der)
    assert done.returncode == 0 and b"Signature Verified Successfully" in done.stdout, done.stderr

    rv, rec = hsm.sign(3, 3, digest, "signer")
    assert rv == D_SUCCESS and len(rec) == 65
    candidates = ecdsa.VerifyingKey.from_public_key_recovery_with_digest(
        rec[:64], digest, ecdsa.SECP256k1, sigdecode=sigdecode_string)
    pbk = ctypes.create_string_buffer(130)
    assert hsm.so.DBchainRecoverPbkFromSignature(hsm.h, 3, 3, digest, 32, rec, 65, pbk, 0) == D_SUCCESS
    kind, length = pbk.raw[0], pbk.raw[1]
    recovered = pbk.raw[2:2 + length]
    assert (kind, recovered) == (1, uncompressed)
    assert recovered in [c.to_string("uncompressed") for c in candidates]

    # Verification against the given key; another hash fails with the HSM's code.
    rv, compressed = hsm.pubkey(2, "signer")
    assert hsm.so.DBchainVerify(hsm.h, 1, 3, digest, 32, der, len(der), 2, compressed, len(compressed), 0) == 0
    other = hashlib.sha256(b"pay 2 coins to bob").digest()
    assert hsm.so.DBchainVerify(hsm.h, 1, 3, other, 32, der, len(der), 2, compressed, len(compressed),
                                0) == D_ERR_INVALID_SIGNATURE
    # A 20-byte hash mode signs too.
    short = hash160(b"data")
    rv, der20 = hsm.sign(1, 1, short, "signer")
    assert rv == D_SUCCESS and vk.verify_digest(der20, short, sigdecode=sigdecode_der, allow_truncate=True)


ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def test_eddsa_signature_verifies_with_openssl(hsm, tmp_path):
    assert hsm.create(5, "ed", bytes([0x80])) == D_SUCCESS
    rv, pub = hsm.pubkey(4, "ed")
    assert rv == D_SUCCESS and len(pub) == 32
    message = b"a message of any length" * 100
    sig, length = ctypes.create_string_buffer(128), u32(128)
    assert hsm.so.DBchainEdDsaSign(hsm.h, 246, b"", message, len(message), b"ed", sig, ctypes.byref(length),
                                   0) == D_SUCCESS
    signature = sig.raw[:length.value]
    assert len(signature) == 64
    pem = b"-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(ED25519_SPKI_PREFIX + pub) + \
        b"\n-----END PUBLIC KEY-----\n"
    done = openssl_verify(tmp_path, pem, message, signature, rawin=True)
    assert done.returncode == 0 and b"Signature Verified Successfully" in done.stdout, done.stderr
    assert hsm.so.DBchainEdDsaVerify(hsm.h, 246, b"", message, len(message), 4, pub, 32, signature, 64, 0) == 0
    largest = os.urandom(4 * 1024 * 1024)  # the largest message goes whole, in one write
    assert hsm.so.DBchainEdDsaSign(hsm.h, 246, b"", largest, len(largest), b"ed", sig, ctypes.byref(length),
                                   0) == D_SUCCESS
    assert hsm.so.DBchainEdDsaVerify(hsm.h, 246, b"", largest, len(largest), 4, pub, 32, sig.raw[:64], 64, 0) == 0
    assert hsm.so.DBchainEdDsaVerify(hsm.h, 246, b"", message[:-1], len(message) - 1, 4, pub, 32, signature, 64,
                                     0) == D_ERR_INVALID_SIGNATURE


def test_ed25519_to_x25519(hsm):
    assert hsm.create(5, "edk", bytes([0x80])) == D_SUCCESS
    assert hsm.so.DBchainEd2X(hsm.h, b"edk", b"xk", 0, 0) == D_SUCCESS
    rv, seed = hsm.export(2, 0, "edk")
    assert rv == D_SUCCESS and len(seed) == 32
    expected = x25519.X25519PrivateKey.from_private_bytes(hashlib.sha512(seed).digest()[:32]).public_key()
    made = hsm.objects()["xk"]
    assert made["attrs"] == 0  # exactly the attributes asked for
    got = serialization.load_der_public_key(bytes.fromhex(made["public_key_der"]))
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    assert got.public_bytes(*raw) == expected.public_bytes(*raw)


# ---- derivations on Ed25519 and P-256 ----------------------------------------------------------------------
def test_curve_derivations(hsm):
    assert hsm.create(5, "edm", bytes([0x80])) == D_SUCCESS
    assert hsm.create(6, "pm", bytes([0x80])) == D_SUCCESS
    base = struct.pack("<BII", 0x80, HARDENED | 7, 0) + b"edm".ljust(50, b"\0") + b"edc".ljust(50, b"\0")
    rv, info = hsm.ckd_opt(2, bytes([1]) + base)
    assert rv == D_SUCCESS
    rv, xprv = hsm.export(3, 0, "edm")  # the child, made with the same version code, may not leave
    assert rv == D_SUCCESS
    assert decode_info(info) == {"storage": 1, "type": 5, "ver": decode_xkey(xprv.decode())["ver"], "depth": 1,
                                 "parent_fp": decode_info(info)["parent_fp"], "child": "80000007"}
    base = struct.pack("<BII", 0x80, 5, 0) + b"pm".ljust(50, b"\0") + b"pc".ljust(50, b"\0")
    rv, info = hsm.ckd_opt(3, bytes([1]) + base)
    assert rv == D_SUCCESS and decode_info(info)["child"] == "00000005" and decode_info(info)["type"] == 6
    assert hsm.objects()["pc"]["attrs"] == BLOCKCHAIN_KEY


# ---- what the keys carry: curves, compression, extended-key rules --------------------------------------------
SECP256K1_VERSIONS = {"0488ade4", "0488b21e", "04358394", "043587cf", "049d7878", "049d7cb2"}  # BIP32, SLIP-0132
SECP256K1_N = ecdsa.SECP256k1.order


def xprv_text(key, depth=0, parent_fp=bytes(4), child=0, chain=bytes(range(32)), ver="0488ade4"):
    return base58.b58encode_check(bytes.fromhex(ver) + bytes([depth]) + parent_fp + child.to_bytes(4, "big") +
                                  chain + b"\0" + key.to_bytes(32, "big"))


def import_key(hsm, fmt, name, data):
    return hsm.so.DBchainPkImport(hsm.h, fmt, EXPORTABLE, name.encode(), data, len(data), 0)


def test_extended_key_import_refuses_what_bip32_calls_invalid(hsm):
    refused = {
        "key 0": xprv_text(0),
        "key equal to the order": xprv_text(SECP256K1_N),
        "key above the order": xprv_text(SECP256K1_N + 1),
        "master with a parent fingerprint": xprv_text(5, parent_fp=b"\1\2\3\4"),
        "master with a child number": xprv_text(5, child=1),
    }
    for what, text in refused.items():
        assert import_key(hsm, 3, "bad", text) == D_ERR_INVALID_KEY, what
    assert "bad" not in hsm.objects()
    # The same fields are fine below the master, and the key keeps them.
    assert import_key(hsm, 3, "child", xprv_text(5, depth=1, parent_fp=b"\1\2\3\4", child=HARDENED | 1)) == 0
    rv, raw, _ = hsm.key_info("child")
    assert rv == D_SUCCESS and decode_info(raw)["parent_fp"] == "01020304" and decode_info(raw)["child"] == "80000001"
    assert import_key(hsm, 3, "last", xprv_text(SECP256K1_N - 1)) == D_SUCCESS


def test_wif_compression_decides_the_address(hsm):
    secret = int.from_bytes(hashlib.sha256(b"wif key").digest(), "big") % SECP256K1_N
    vk = ecdsa.SigningKey.from_secret_exponent(secret, curve=ecdsa.SECP256k1).get_verifying_key()
    raw = b"\x80" + secret.to_bytes(32, "big")
    assert import_key(hsm, 1, "unc", base58.b58encode_check(raw)) == D_SUCCESS
    assert import_key(hsm, 1, "cmp", base58.b58encode_check(raw + b"\x01")) == D_SUCCESS
    for name, pub in (("unc", vk.to_string("uncompressed")), ("cmp", vk.to_string("compressed"))):
        rv, p2pkh = hsm.address(1, 0, "", name)
        assert rv == D_SUCCESS and p2pkh == base58.b58encode_check(b"\0" + hash160(pub)), name
        rv, wif = hsm.export(1, 0x80, name, compressed=int(name == "cmp"))
        assert rv == D_SUCCESS and base58.b58decode_check(wif)[1:33] == secret.to_bytes(32, "big")
    # A witness program of an uncompressed key could never be spent.
    assert hsm.address(3, 0, "bc", "unc")[0] == D_ERR_INVALID_KEY
    rv, segwit = hsm.address(3, 0, "bc", "cmp")
    assert rv == D_SUCCESS and segwit.decode() == bech32_reference("bc", 0, hash160(vk.to_string("compressed")))


def test_slip10_extended_keys_carry_version_bytes_of_their_own(hsm):
    assert hsm.create(4, "k1", bytes([0x80])) == D_SUCCESS
    for btype, name in ((5, "ed"), (6, "p256")):
        versions = set()
        for ver in (0x80, 0xEF):
            assert hsm.create(btype, f"{name}{ver}", bytes([ver])) == D_SUCCESS
            rv, xprv = hsm.export(3, 0, f"{name}{ver}")
            assert rv == D_SUCCESS
            rv, xpub = hsm.export(4, 0, f"{name}{ver}")
            assert rv == D_SUCCESS
            priv_ver, pub_ver = decode_xkey(xprv.decode())["ver"], decode_xkey(xpub.decode())["ver"]
            rv, raw, _ = hsm.key_info(f"{name}{ver}")
            assert decode_info(raw)["ver"] == priv_ver
            versions |= {priv_ver, pub_ver}
        assert len(versions) == 4, name  # private and public, main and test network
        assert not versions & SECP256K1_VERSIONS, name
    # The P-256 key read back from its xprv is a P-256 key, and comes back in as one.
    rv, xprv = hsm.export(3, 0, "p256128")
    key = decode_xkey(xprv.decode())["key"]
    vk = ecdsa.SigningKey.from_string(key[1:], curve=ecdsa.NIST256p).get_verifying_key()
    rv, pub = hsm.pubkey(2, "p256128")
    assert rv == D_SUCCESS and pub == vk.to_string("compressed")
    assert import_key(hsm, 3, "p256back", xprv) == D_SUCCESS
    rv, raw, _ = hsm.key_info("p256back")
    assert decode_info(raw)["type"] == 6 and hsm.pubkey(2, "p256back") == (D_SUCCESS, pub)


def test_p256_signatures_verify_both_ways(hsm):
    assert hsm.create(6, "p", bytes([0x80])) == D_SUCCESS
    digest = hashlib.sha256(b"p-256 message").digest()
    rv, der = hsm.sign(1, 3, digest, "p")
    assert rv == D_SUCCESS
    rv, uncompressed = hsm.pubkey(1, "p")
    vk = ecdsa.VerifyingKey.from_string(uncompressed, curve=ecdsa.NIST256p)
    assert vk.verify_digest(der, digest, sigdecode=sigdecode_der)
    for pub in (uncompressed, vk.to_string("compressed")):
        assert hsm.so.DBchainVerify(hsm.h, 1, 3, digest, 32, der, len(der), 1 if len(pub) == 65 else 2, pub,
                                    len(pub), 0) == D_SUCCESS
    other = hashlib.sha256(b"another").digest()
    assert hsm.so.DBchainVerify(hsm.h, 1, 3, other, 32, der, len(der), 1, uncompressed, 65,
                                0) == D_ERR_INVALID_SIGNATURE
    # Signatures made elsewhere, by keys whose compressed x may also lie on secp256k1.
    for n in range(8):
        sk = ecdsa.SigningKey.generate(curve=ecdsa.NIST256p)
        sig = sk.sign_digest(digest, sigencode=ecdsa.util.sigencode_der)
        pub = sk.get_verifying_key().to_string("compressed")
        assert hsm.so.DBchainVerify(hsm.h, 1, 3, digest, 32, sig, len(sig), 2, pub, 33, 0) == D_SUCCESS, n


def recover_secp256k1(digest, r, s, recid):
    """SEC 1 section 4.1.6 public-key recovery, written out here."""
    curve, g, n = ecdsa.SECP256k1.curve, ecdsa.SECP256k1.generator, SECP256K1_N
    x = r + (recid >> 1) * n
    y = pow((x ** 3 + 7) % curve.p(), (curve.p() + 1) // 4, curve.p())
    if y % 2 != recid & 1:
        y = curve.p() - y
    big_r = ecdsa.ellipticcurve.Point(curve, x, y, n)
    e = int.from_bytes(digest, "big")
    q = pow(r, -1, n) * (s * big_r + (-e % n) * g)
    return q.x().to_bytes(32, "big") + q.y().to_bytes(32, "big")


def test_type_2_signature_is_the_65_byte_compact_form(hsm):
    assert hsm.create(4, "c", bytes([0x80])) == D_SUCCESS
    rv, uncompressed = hsm.pubkey(1, "c")
    assert rv == D_SUCCESS
    for n in range(4):
        digest = hashlib.sha256(b"compact %d" % n).digest()
        rv, sig = hsm.sign(2, 3, digest, "c")
        assert rv == D_SUCCESS and len(sig) == 65
        header, r, s = sig[0], int.from_bytes(sig[1:33], "big"), int.from_bytes(sig[33:], "big")
        assert 31 <= header <= 34  # 27 + 4 for a compressed key + the recovery id
        assert recover_secp256k1(digest, r, s, header - 31) == uncompressed[1:]
        vk = ecdsa.VerifyingKey.from_string(uncompressed, curve=ecdsa.SECP256k1)
        assert vk.verify_digest(sig[1:], digest, sigdecode=sigdecode_string)
        assert hsm.so.DBchainVerify(hsm.h, 2, 3, digest, 32, sig, 65, 1, uncompressed, 65, 0) == D_SUCCESS
        pbk = ctypes.create_string_buffer(130)
        assert hsm.so.DBchainRecoverPbkFromSignature(hsm.h, 2, 3, digest, 32, sig, 65, pbk, 0) == D_SUCCESS
        assert pbk.raw[2:2 + pbk.raw[1]] == uncompressed


# ---- hashes ----------------------------------------------------------------------------------------------------
HASHES = {
    1: lambda d: hash160(d),
    2: lambda d: hashlib.new("ripemd160", d).digest(),
    3: lambda d: hashlib.sha256(d).digest(),
    4: lambda d: hashlib.sha256(hashlib.sha256(d).digest()).digest(),
    5: lambda d: hashlib.sha3_256(d).digest(),
    6: lambda d: hashlib.blake2b(d, digest_size=28).digest(),
    7: lambda d: hashlib.blake2b(d, digest_size=32).digest(),
}


def test_hash_modes(hsm):
    data = os.urandom(3000)
    for mode, fn in HASHES.items():
        size = u32(0)
        assert hsm.so.DBchainHashData(hsm.h, mode, data, len(data), None, ctypes.byref(size), 0) == D_SUCCESS
        rv, digest = hsm.hash(mode, data)
        assert rv == D_SUCCESS and digest == fn(data) and len(digest) == size.value, mode
    largest = os.urandom(2 * 1024 * 1024)  # the largest input is hashed whole
    assert hsm.hash(4, largest) == (D_SUCCESS, HASHES[4](largest))


# ---- short buffers, wrong replies, and the session stays in step ----------------------------------------------
def test_short_buffers_and_key_information_replies(hsm):
    assert hsm.create(4, "k", bytes([0x80])) == D_SUCCESS
    digest = hashlib.sha256(b"x").digest()
    rv, needed = hsm.sign(2, 3, digest, "k", size=16)
    assert (rv, needed) == (D_MORE_DATA, 65)
    rv, raw, length = hsm.key_info("k", size=10)
    assert (rv, length) == (D_MORE_DATA, 18)
    rv, addr = hsm.address(1, 0, "", "k", size=16)
    assert rv == D_MORE_DATA and addr in (33, 34)
    rv, needed = hsm.pubkey(1, "k", size=33)
    assert (rv, needed) == (D_MORE_DATA, 65)
    # Each next request on the session still works.
    rv, raw, length = hsm.key_info("k")
    assert (rv, length) == (D_SUCCESS, 18) and decode_info(raw)["type"] == 4

    # Key-information replies of a wrong length: the record is left as it was.
    for reply_len, expected in ((17, D_INVALID_RESPONSE), (19, D_MORE_DATA)):
        hsm.sim.control({"cmd": "bchain", "op": "key_info_len", "len": reply_len})
        rv, raw, length = hsm.key_info("k")
        assert rv == expected and raw == b"\xAA" * 18, reply_len
        if expected == D_MORE_DATA:
            assert length == reply_len
    hsm.sim.control({"cmd": "bchain", "op": "key_info_len", "len": 19})
    rv, raw, length = hsm.key_info("k", size=64)
    assert rv == D_INVALID_RESPONSE and raw == b"\xAA" * 64
    for reply_len, expected in ((10, D_INVALID_RESPONSE), (30, D_MORE_DATA)):
        hsm.sim.control({"cmd": "bchain", "op": "key_info_len", "len": reply_len})
        rv, info = hsm.ckd(0x80, reply_len, "k", f"child{reply_len}")
        assert rv == expected and info == b"\0" * 18, reply_len
    rv, info = hsm.ckd(0x80, 1, "k", "child1")
    assert rv == D_SUCCESS and decode_info(info)["depth"] == 1
