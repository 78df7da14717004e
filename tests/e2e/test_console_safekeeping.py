# SPDX-License-Identifier: Apache-2.0
"""The console's SafeKeeping screens (secrets kept in the HSM, split into
M-of-N shares one custodian per screen, matched and recovered) and the
blockchain signing screen, against the simulated HSM; signatures checked
with python3-ecdsa and the public key read through the library."""
import ctypes
import hashlib
import os
import re

import ecdsa
import pytest

from console_support import OPERATION_FAILED
from console_modules_support import choose, leave, open_module
from console_objects_support import PASSWORD, USER, dialog, finish, logged_in, put_key

SKEEP_NEW, SKEEP_SPLIT, SKEEP_MATCH = 150001, 150002, 150004
NAME = "Secret Name (HSM): "
CONTINUE = "Press ENTER key to continue..."
SHARE_RE = re.compile(r"Share (\d+):\s+([0-9A-Za-z]+)\s+Checksum:\s+(\d{4})")


def skeep_log(hsm, code):
    return hsm.control({"cmd": "skeep", "op": "log", "code": code})["requests"]


def new_secret(con, name, level="4", mofn="n", oath="n", x509="n"):
    choose(con, "New")
    steps = [(NAME, name), ("Option: ", level), ("M of N any state (y/[n]):", mofn), ("OATH (y/[n]):", oath)]
    if oath != "y":
        steps.append(("X.509 (y/[n]):", x509))
    dialog(con, steps)
    con.expect("Secret created successfully.")
    finish(con)


def split(con, name, n, m):
    """Runs Split; the shares and checksums, each read from its own screen."""
    choose(con, "Split")
    dialog(con, [(NAME, name), ("Total number of parts (N): ", n), ("Quorum to recover the secret (M): ", m)])
    con.expect("This split procedure will generate N shares of the secret and it's")
    con.expect(CONTINUE)
    con.enter()
    shares = []
    for i in range(1, int(n) + 1):
        con.expect(f"Share {i} successfully split.")
        con.expect(CONTINUE)
        con.enter()
        con.expect("Checksum:")
        con.expect(CONTINUE)
        screen = con.text()
        found = SHARE_RE.findall(screen)
        assert len(found) == 1 and found[0][0] == str(i), screen
        # Each custodian sees only their own share.
        for earlier, _ in shares:
            assert earlier not in screen
        shares.append((found[0][1], found[0][2]))
        con.enter()
    finish(con)
    for share, _ in shares:
        assert share not in con.text()
    return shares


def enter_shares(con, entry, name, shares):
    """Runs Recover or Match with (share, checksum) pairs, one screen each."""
    choose(con, entry)
    dialog(con, [(NAME, name), ("Quorum to recover the secret (M): ", len(shares))])
    con.expect("This import procedure will receive N shares of the secret and")
    con.expect(CONTINUE)
    con.enter()
    for i, (share, cks) in enumerate(shares, 1):
        dialog(con, [(f"Share {i} (base62 characters):", ("pw", share)),
                     ("Optional, press ENTER to skip checksum):", cks)])
        con.expect(f"Share {i} entered ok.")
        con.expect(CONTINUE)
        con.enter()


def recover(con, name, shares):
    enter_shares(con, "Recover", name, shares)
    con.expect("Secret recovered successfully.")
    con.expect("The secret will be shown in the next screen.")
    con.expect(CONTINUE)
    assert not any(s in con.text() for s, _ in shares)
    con.enter()
    con.expect(CONTINUE)
    lines = [line.strip() for line in con.text().splitlines()]
    at = lines.index("HSM - Modules - Safe Keeping - Recover")
    secret = next(line for line in lines[at + 1:] if line)
    con.enter()
    con.expect("Option: ")
    assert secret not in con.text()
    return secret


def test_split_recover_and_match(console_hsm, build_dir):
    hsm = console_hsm
    hsm.control({"cmd": "skeep", "op": "clear"})
    with logged_in(hsm, build_dir) as con:
        open_module(con, "Safe Keeping")
        new_secret(con, "vault")
        choose(con, "Info")
        dialog(con, [(NAME, "vault")])
        con.expect("Secret info recovered successfully.")
        assert re.search(r"Security level: 128 bits", con.text())
        assert re.search(r"Authentication type: Not limited", con.text())
        finish(con)

        # Numbers of parts outside 2 to 16 are asked again.
        shares_before = len(skeep_log(hsm, SKEEP_SPLIT))
        choose(con, "Split")
        dialog(con, [(NAME, "vault"), ("Total number of parts (N): ", "17"), ("Invalid number value.", None),
                     ("Total number of parts (N): ", "1"), ("Total number of parts (N): ", "3"),
                     ("Quorum to recover the secret (M): ", "")])
        con.expect("Operation cancelled!")
        finish(con)
        # A quorum above the number of parts is refused before anything is sent.
        choose(con, "Split")
        dialog(con, [(NAME, "vault"), ("Total number of parts (N): ", "3"),
                     ("Quorum to recover the secret (M): ", "4"),
                     ("The quorum M (4) cannot be greater than the number of parts N (3).", None),
                     ("Quorum to recover the secret (M): ", "")])
        con.expect("Operation cancelled!")
        finish(con)
        assert "Invalid parameter" not in con.transcript()
        assert len(skeep_log(hsm, SKEEP_SPLIT)) == shares_before

        shares = split(con, "vault", "3", "2")
        assert skeep_log(hsm, SKEEP_SPLIT)[-1]["m"] == 2 and skeep_log(hsm, SKEEP_SPLIT)[-1]["n"] == 3
        first = recover(con, "vault", [shares[0], shares[2]])
        second = recover(con, "vault", [shares[1], shares[2]])
        assert first == second and re.fullmatch(r"[0-9A-Za-z]+", first)

        # An empty checksum is accepted unchecked; a wrong share fails the match.
        enter_shares(con, "Match", "vault", [(shares[0][0], ""), shares[1]])
        con.expect("Secret matched successfully.")
        finish(con)
        wrong = shares[0][0][:-1] + ("1" if shares[0][0][-1] != "1" else "2")
        enter_shares(con, "Match", "vault", [(wrong, ""), shares[1]])
        con.expect("Error match secret.")
        finish(con)

        # Three wrong checksums for one share: nothing is sent. The right
        # checksum with one digit more is refused too, never taken as a skip.
        sent = len(skeep_log(hsm, SKEEP_MATCH))
        choose(con, "Recover")
        dialog(con, [(NAME, "vault"), ("Quorum to recover the secret (M): ", "2")])
        con.expect(CONTINUE)
        con.enter()
        bad = "0000" if shares[0][1] != "0000" else "0001"
        for typed in (bad, shares[0][1] + "5", bad):
            dialog(con, [("Share 1 (base62 characters):", ("pw", shares[0][0])),
                         ("Optional, press ENTER to skip checksum):", typed)])
            con.expect("Secret and Checksum doesn't match. Please try again...")
        con.expect("Share 1 and its checksum did not match 3 times: operation ended, nothing was sent.")
        finish(con)
        assert len(skeep_log(hsm, SKEEP_MATCH)) == sent

        choose(con, "Remove")
        dialog(con, [(NAME, "vault")])
        con.expect(CONTINUE)
        con.enter()
        dialog(con, [("Are you sure you want to remove this secret (y/[n]): ", "y")])
        con.expect("Secret removed successfully.")
        finish(con)
        leave(con, OPERATION_FAILED)  # the match of a wrong share failed
    assert hsm.control({"cmd": "skeep", "op": "list"})["secrets"] == []


def test_authentication_types_and_refused_objects(console_hsm, build_dir):
    hsm = console_hsm
    hsm.control({"cmd": "skeep", "op": "clear"})
    put_key(hsm, "rk", 6, 0x1)
    with logged_in(hsm, build_dir) as con:
        open_module(con, "Safe Keeping")
        new_secret(con, "s_oath", level="1", mofn="y", oath="y")
        assert "X.509 (y/[n]):" not in con.transcript().split("s_oath")[-1]
        new_secret(con, "s_x509", level="5", oath="n", x509="y")
        choose(con, "Info")
        dialog(con, [(NAME, "s_oath")])
        con.expect("Secret info recovered successfully.")
        assert "Authentication type: M of N, OAUTH" in con.text()
        assert "Security level: 64 bits" in con.text()
        finish(con)

        # A name longer than its field is refused, never cut to another name.
        choose(con, "Remove")
        dialog(con, [(NAME, "s_oath" + "x" * 44)])
        con.expect("Invalid string length.")
        finish(con)

        # A key is no secret: nothing more is asked.
        choose(con, "Split")
        dialog(con, [(NAME, "rk")])
        con.expect("Error invalid key.")
        finish(con)
        assert "Total number of parts" not in con.transcript().split("rk")[-1]
        leave(con, OPERATION_FAILED)  # a key named as a secret fails the split
    created = {r["id"]: r["type"] for r in skeep_log(hsm, SKEEP_NEW)}
    assert created == {"s_oath": 3, "s_x509": 4}


# ---- blockchain signing -------------------------------------------------------------

class AuthPwd(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("szAddr", ctypes.c_char * 128), ("nPort", ctypes.c_int32), ("szUserId", ctypes.c_char * 16),
                ("szPassword", ctypes.c_char * 16)]


def bchain_public_key(build_dir, hsm, user, password, name):
    """The key's uncompressed public key, read with DBchainGetPubKey."""
    # A sanitizer build's library cannot load into this process: such runs
    # name an ordinary build for it.
    so = ctypes.CDLL(os.path.join(os.environ.get("VQ_CTYPES_BINARY_DIR", build_dir), "libclient", "libvoraxlib.so"))
    vp, u32 = ctypes.c_void_p, ctypes.c_uint32
    so.DOpenSession.argtypes = [ctypes.POINTER(vp), u32, vp, u32, u32]
    so.DCloseSession.argtypes = [ctypes.POINTER(vp), u32]
    so.DBchainGetPubKey.argtypes = [vp, ctypes.c_uint8, ctypes.c_char_p, vp, ctypes.POINTER(u32), u32]
    assert so.DInitialize(0) == 0
    auth = AuthPwd(hsm.addr.encode(), int(hsm.port), user.encode(), password.encode())
    h = vp()
    try:
        assert so.DOpenSession(ctypes.byref(h), 2, ctypes.byref(auth), ctypes.sizeof(auth), 0) == 0
        buf = (ctypes.c_uint8 * 128)()
        n = u32(128)
        assert so.DBchainGetPubKey(h, 1, name.encode(), buf, ctypes.byref(n), 0) == 0
        so.DCloseSession(ctypes.byref(h), 0)
        return bytes(buf[:n.value])
    finally:
        so.DFinalize()


def sign(con, key, hash_hex):
    choose(con, "Sign")
    dialog(con, [("Key name (HSM): ", key)])


# A refused hash is said and ends the signing counted as failed: it is
# never taken for the operator's cancel.
@pytest.mark.parametrize("typed, words", [
    ("ab" * 31, "Invalid length. Type 64 hexadecimal characters."),
    ("ab" * 33, "Invalid length. Too many hexadecimal characters."),
    ("zz" * 32, "Invalid hexadecimal value."),
    ("a" * 63, "Invalid hexadecimal value."),
])
def test_a_refused_blockchain_hash_is_said_and_counted(console_hsm, build_dir, typed, words):
    hsm = console_hsm
    put_key(hsm, "btc", 29, 0x4000)
    with logged_in(hsm, build_dir) as con:
        open_module(con, "Blockchain")
        sign(con, "btc", None)
        con.expect("Hash (64 hex chars): ")
        mark = len(con.transcript())
        con.answer(typed)
        finish(con)
        said = con.transcript()[mark:]
        assert words in said and "Operation cancelled!" not in said and "Signature" not in said, said
        leave(con, OPERATION_FAILED)


def test_blockchain_sign(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "btc", 29, 0x4000)
    put_key(hsm, "plain_k1", 29, 0)
    put_key(hsm, "p256", 30, 0x4000)
    digest = hashlib.sha256(b"pay 1 coin").digest()
    with logged_in(hsm, build_dir) as con:
        open_module(con, "Blockchain")
        sign(con, "btc", None)
        dialog(con, [("Hash (64 hex chars): ", digest.hex())])
        con.expect("Operation completed successfully.")
        out = con.transcript().split("Signature (130 chars):")[-1]
        finish(con)
        sign(con, "p256", None)
        con.expect("Error invalid key alg.")
        finish(con)
        sign(con, "plain_k1", None)
        con.expect("Error invalid key attribute.")
        finish(con)
        leave(con)
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    printed = bytes.fromhex(lines[0] + lines[1] + lines[2])
    assert len(printed) == 65
    # Signature type 2 is the compact form: a header byte (27 + 4 for a
    # compressed key + the recovery id), then r and s.
    assert 31 <= printed[0] <= 34
    sig = printed[1:]
    checksum = re.search(r"Checksum: (\d{4})", out).group(1)
    want = int.from_bytes(hashlib.sha256(printed).digest()[:4], "big") % 9973
    assert checksum == "%04d" % want
    hash_cks = re.search(r"Checksum: (\d{4})", con.transcript().split("Hash (64 hex chars): ")[1]).group(1)
    assert hash_cks == "%04d" % (int.from_bytes(hashlib.sha256(digest).digest()[:4], "big") % 9973)
    pub = bchain_public_key(build_dir, hsm, USER, PASSWORD, "btc")
    vk = ecdsa.VerifyingKey.from_string(pub, curve=ecdsa.SECP256k1)
    assert vk.verify_digest(sig, digest, sigdecode=ecdsa.util.sigdecode_string)
