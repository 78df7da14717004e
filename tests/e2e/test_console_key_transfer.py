# SPDX-License-Identifier: Apache-2.0
"""The console's protected key transfer against the simulated HSM: keys
wrapped under a KEK, TR-31 key blocks and BYOK outputs, each opened here
with Python's cryptography or the payment reference of the tests."""
import base64
import datetime
import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import modes
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding
from cryptography.x509.oid import NameOID

from console_payment_support import (AES128, AES256, TDES112, aes, all_objects, back, dialog, eft_reference, generate,
                                     go, kcv_ecb, logged_in, objects, pause, put_key, run, tdes)

EXPORT_SYM = ("Export...", "Symmetric Keys")
EXPORT_ASYM = ("Export...", "Asymmetric Keys")
IMPORT_SYM = ("Import...", "Symmetric Keys")
# The two entries of the BYOK menu, named by what they give: the key-transfer
# JSON text and the wrapped key in hexadecimal.
BYOK_JSON, BYOK_HEX = 1, 2
KID = "key identifier (kid): "


def test_export_under_a_symmetric_kek_decrypts_to_the_key(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "k3", 2, TDES112)
        put_key(hsm, "ka", 7, AES128)
        put_key(hsm, "kek3", 2, bytes.fromhex("00112233445566778899AABBCCDDEEFF"))
        put_key(hsm, "keka", 9, AES256)
        cases = [
            # (key, kek, padding option, mode option, IV or None, file)
            ("k3", "kek3", "1", "1", None, "e1.bin"),           # 3DES KEK, zero padding, ECB
            ("ka", "kek3", "2", "2", "0102030405060708", "e2.bin"),  # 3DES KEK, PKCS#5, CBC
            ("k3", "keka", "1", "2", "00" * 15 + "01", "e3.bin"),   # AES KEK, CBC, 32-character IV
            ("ka", "keka", "1", "1", None, "e4.bin"),
        ]
        go(con, *EXPORT_SYM)
        con.expect("Option: ")
        for key, kek, pad, mode, iv, name in cases:
            go(con, "With KEK")
            dialog(con, [("Key name (HSM): ", key), ("Key Encryption Key (HSM): ", kek), ("Padding:", None),
                         ("Option: ", pad), ("Mode:", None), ("Option: ", mode)])
            if iv is not None:
                want = 16 if kek == "kek3" else 32
                dialog(con, [(f"IV ({want} hexadecimal characters): ", iv)])
            dialog(con, [("Output File (local) (ENTER to dump on screen): ", str(tmp_path / name))])
            con.expect("File exported successfully.")
            pause(con)
        back(con, 2)
    keys = {"k3": TDES112, "ka": AES128}
    keks = {"kek3": tdes(bytes.fromhex("00112233445566778899AABBCCDDEEFF")), "keka": aes(AES256)}
    for key, kek, pad, mode, iv, name in cases:
        wrapped = (tmp_path / name).read_bytes()
        algo = keks[kek]
        m = modes.ECB() if mode == "1" else modes.CBC(bytes.fromhex(iv))
        clear = run(algo, m, wrapped, decrypt=True)
        if pad == "2":
            u = sym_padding.PKCS7(algo.block_size).unpadder()
            clear = u.update(clear) + u.finalize()
        assert clear[:len(keys[key])] == keys[key], (key, kek)
        assert not any(clear[len(keys[key]):]), "zero padding only"


def certificate():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kek")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    return key, cert.public_bytes(serialization.Encoding.DER)


def edge_keys(hsm):
    """The objects the edge table uses; the certificate's private key."""
    generate(hsm, "rsa", 6)
    rsa_pub = bytes.fromhex(generate(hsm, "rsa2", 6)["public_key_der"])
    hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "rsapub", "alg": 0x80000006, "attrs": 0,
                 "data_hex": rsa_pub.hex()})
    put_key(hsm, "ka", 7, AES128)
    put_key(hsm, "keka", 9, AES256)
    put_key(hsm, "k3", 2, TDES112)
    put_key(hsm, "des", 1, bytes.fromhex("0123456789ABCDEF"))
    put_key(hsm, "hm", 94, bytes(range(32)))
    hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "big", "alg": 12, "attrs": 1,
                 "data_hex": bytes(5000).hex()})
    cert_key, cert = certificate()
    hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "cert", "alg": 13, "attrs": 0,
                 "data_hex": cert.hex()})
    return cert_key


def check_certificate_export(hsm, tmp_path, text, cert_key):
    sha256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    assert cert_key.decrypt((tmp_path / "oaep.bin").read_bytes(), sha256) == AES128
    assert "Mode:" not in text


def check_defaults(hsm, tmp_path, text, _):
    sent = hsm.control({"cmd": "eft", "op": "log", "code": 30023})["requests"]
    assert len(sent) == 1 and bytes.fromhex(sent[0]["payload_hex"])[150:154] == bytes(4)
    rc, opened = eft_reference("tr31-open", TDES112.hex(), "tdea", (tmp_path / "d.tr31").read_text())
    assert rc == 0 and opened.split()[-1] == AES128.hex()


WRAP = ("Key name (HSM): ", "Key Encryption Key (HSM): ")
TR31 = ("KBPK Name (HSM): ", "Key name (HSM): ")
OUT = "Output File (local) (ENTER to dump on screen): "
DEFAULTS = "Use default options ([y]/n): "
# Rows whose operation the library or the HSM refuses (an error line with a
# code): the session then ends with OPERATION_FAILED.
FAILED_EDGES = {"result_over_4096_bytes_fails", "tr31_import_reads_the_file_first", "cbc_iv_not_hexadecimal_refused",
                "cbc_iv_too_short_refused", "cbc_iv_too_long_refused", "padding_choice_out_of_range_refused"}
# (case, submenu, entry, [(prompt, answer)], texts shown, texts never shown, extra check)
EDGES = [
    ("rsa_private_under_rsa_public_kek_refused", EXPORT_ASYM, "With KEK",
     [(WRAP[0], "rsa"), (WRAP[1], "rsapub")],
     ["The following key must be: DES or AES.", "Error invalid key."], ["Padding"], None),
    ("rsa_private_under_3des_112_kek_accepted", EXPORT_ASYM, "With KEK",
     [(WRAP[0], "rsa"), (WRAP[1], "k3"), ("Option: ", "2"), ("Option: ", "1"), (OUT, "{tmp}/rsa.bin")],
     ["File exported successfully."], [], None),
    ("certificate_kek_asks_the_rsa_padding_only", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "cert"), ("Padding:", None), ("Option: ", "3"), (OUT, "{tmp}/oaep.bin")],
     ["The following key must be: DES, AES, or RSA public key/certificate.", "1 - PKCS#1 v1.5",
      "2 - OAEP SHA-1", "3 - OEAP SHA-256", "File exported successfully."], [], check_certificate_export),
    ("aes_kek_in_cbc_asks_32_characters", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "keka"), ("Option: ", "1"), ("Option: ", "2"),
      ("IV (32 hexadecimal characters): ", "")], ["Operation cancelled!"], ["File exported"], None),
    ("des_kek_in_cbc_asks_16_characters", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "des"), ("Option: ", "1"), ("Option: ", "2"),
      ("IV (16 hexadecimal characters): ", "")], ["Operation cancelled!"], ["File exported"], None),
    # A refused IV or choice ends the export with nothing exported, said with
    # what the prompt asks for, and counted: never "Operation cancelled!".
    ("cbc_iv_not_hexadecimal_refused", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "keka"), ("Option: ", "1"), ("Option: ", "2"),
      ("IV (32 hexadecimal characters): ", "Z" * 32)],
     ["Invalid hexadecimal value. Type exactly 32 hexadecimal characters."],
     ["Operation cancelled!", "File exported", OUT], None),
    ("cbc_iv_too_short_refused", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "des"), ("Option: ", "1"), ("Option: ", "2"),
      ("IV (16 hexadecimal characters): ", "0102")],
     ["Invalid length. Type exactly 16 hexadecimal characters."], ["Operation cancelled!", "File exported", OUT],
     None),
    ("cbc_iv_too_long_refused", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "des"), ("Option: ", "1"), ("Option: ", "2"),
      ("IV (16 hexadecimal characters): ", "00" * 9)],
     ["Invalid length. Type exactly 16 hexadecimal characters."], ["Operation cancelled!", "File exported", OUT],
     None),
    ("padding_choice_out_of_range_refused", EXPORT_SYM, "With KEK",
     [(WRAP[0], "ka"), (WRAP[1], "keka"), ("Option: ", "9")],
     ["Invalid option. Choose a number from 1 to 2."], ["Operation cancelled!", "File exported", "Mode:", OUT], None),
    ("result_over_4096_bytes_fails", EXPORT_SYM, "With KEK",
     [(WRAP[0], "big"), (WRAP[1], "keka"), ("Option: ", "2"), ("Option: ", "1")],
     ["Error exporting key.", "(1005)"], [OUT], None),
    ("single_des_kbpk_refused_before_the_key_name", EXPORT_SYM, "TR-31", [(TR31[0], "des")],
     ["Error KBPK key algorithm. Must be TDES or AES."], [TR31[1]], None),
    ("tr31_defaults_send_zeros", EXPORT_SYM, "TR-31",
     [(TR31[0], "k3"), (TR31[1], "ka"), (DEFAULTS, ""), (OUT, "{tmp}/d.tr31")],
     ["Usage:  [D0] Symmetric Key for Data Encryption", "File exported successfully."], ["Usage:\n"],
     check_defaults),
    ("usage_s2_offers_six_modes", EXPORT_ASYM, "TR-31",
     [(TR31[0], "k3"), (TR31[1], "rsa"), (DEFAULTS, "n"), ("Option: ", "5"), ("Mode:", None), ("Option: ", "")],
     ["Usage:  [D1] Asymmetric Key for Data Encryption", "[S2] Asymmetric key pair, nonX9.24 key",
      "1 - [S] Signature Only\n 2 - [V] Verify Only\n 3 - [T] Both Sign & Decrypt \n"
      " 4 - [B] Both Encrypt & Decrypt / Wrap & Unwrap\n 5 - [D] Decrypt / Unwrap Only\n 6 - [E] Encrypt / Wrap Only\n"
      "Option: ", "Operation cancelled!"], [" 7 - ["], None),
    ("usage_i0_offers_n_only", EXPORT_SYM, "TR-31",
     [(TR31[0], "k3"), (TR31[1], "ka"), (DEFAULTS, "n"), ("Option: ", "14"), ("Mode:", None), ("Option: ", "")],
     ["Mode:\n 1 - [N] No special restrictions(other than restrictions implied by the Key Usage)\nOption: "],
     [" 2 - [B]"], None),
    ("hmac_key_gets_m7_and_the_symmetric_usages", EXPORT_SYM, "TR-31",
     [(TR31[0], "k3"), (TR31[1], "hm"), (DEFAULTS, "n"), ("Usage:", None), ("Option: ", "")],
     ["Usage:  [M7] HMAC", "1 - [B0] BDK Base Derivation Key", "32 - [V4] PIN Verification, X9.132 algorithm 2",
      "Operation cancelled!"], ["[D1]"], None),
    ("tr31_import_reads_the_file_first", IMPORT_SYM, "TR-31", [("File (local): ", "{tmp}/missing.tr31")],
     ["Error reading the file."], ["KBPK"], None),
]


@pytest.mark.parametrize("case,submenu,entry,steps,shown,hidden,check", EDGES, ids=[e[0] for e in EDGES])
def test_transfer_edges(console_hsm, build_dir, tmp_path, case, submenu, entry, steps, shown, hidden, check):
    hsm = console_hsm
    with logged_in(hsm, build_dir, failed=case in FAILED_EDGES) as con:
        cert_key = edge_keys(hsm)
        go(con, *submenu)
        con.expect("Option: ")
        start = len(con.transcript())
        go(con, entry)
        dialog(con, [(prompt, None if answer is None else answer.replace("{tmp}", str(tmp_path)))
                     for prompt, answer in steps])
        con.expect("Press ENTER key to continue...")
        text = con.transcript()[start:]
        con.enter()
        con.expect("Option: ")
        back(con, 2)
    for want in shown:
        assert want in text, (want, text)
    for never in hidden:
        assert never not in text, (never, text)
    if check is not None:
        check(hsm, tmp_path, text, cert_key)


@pytest.mark.parametrize("kind,kbpk,kbpk_alg", [("tdea", TDES112, 2), ("aes", AES256, 9)])
def test_tr31_export_opens_with_the_reference_and_import_gives_the_key(console_hsm, build_dir, tmp_path, kind, kbpk,
                                                                       kbpk_alg):
    hsm = console_hsm
    block_file = tmp_path / "out.tr31"
    # The missing file at the end is a failed operation: the session ends with its status.
    with logged_in(hsm, build_dir, failed=True) as con:
        put_key(hsm, "kbpk", kbpk_alg, kbpk)
        put_key(hsm, "ka", 7, AES128)
        go(con, *EXPORT_SYM)
        con.expect("Option: ")
        go(con, "TR-31")
        dialog(con, [("KBPK Name (HSM): ", "kbpk"), ("Key name (HSM): ", "ka"),
                     ("Use default options ([y]/n): ", "n"), ("Option: ", "15"), ("Option: ", "1"),
                     ("Option: ", "1"), ("Output File (local) (ENTER to dump on screen): ", str(block_file))])
        con.expect("File exported successfully.")
        pause(con)
        back(con, 2)
        # A block the test builds imports; its key has the known check value.
        rc, built = eft_reference("tr31-wrap", kbpk.hex(), kind, "K0", "T", "B", "E", TDES112.hex())
        assert rc == 0, built
        (tmp_path / "in.tr31").write_text(built)
        go(con, *IMPORT_SYM)
        con.expect("Option: ")
        go(con, "TR-31")
        dialog(con, [("File (local): ", str(tmp_path / "in.tr31")), ("KBPK Name (HSM): ", "kbpk"),
                     ("Key name (HSM): ", "fromblock"), ("Exportable (y/[n]):", "y"),
                     ("Define an Usage Profile (y/[n]):", "n")])
        con.expect("File imported successfully.")
        pause(con)
        # A missing file ends the import before the KBPK is asked.
        go(con, "TR-31")
        dialog(con, [("File (local): ", str(tmp_path / "none.tr31"))])
        out = con.expect("Press ENTER key to continue...")
        assert "KBPK" not in out
        con.enter()
        con.expect("Option: ")
        back(con, 2)
        # The imported key's check value, shown by the working-key export.
        put_key(hsm, "wkek", 2, bytes(range(16)))
        go(con, "Modules...", "EFT...", "Export Key...")
        con.expect("Option: ")
        go(con, "With KEK DES/3DES")
        dialog(con, [("Key name (HSM): ", "fromblock"), ("Key Encryption Key (DES or 3DES) (HSM): ", "wkek"),
                     ("Option: ", "3")])
        shown = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        back(con, 3)
    assert kcv_ecb(tdes(TDES112), 8).hex().upper() in shown
    rc, opened = eft_reference("tr31-open", kbpk.hex(), kind, block_file.read_text())
    assert rc == 0, opened
    version, usage, alg, mode, exp, key_hex = opened.split()
    assert (usage, mode, exp) == ("K0", "B", "E")
    assert bytes.fromhex(key_hex) == AES128
    assert objects(hsm)["fromblock"]["alg"] == 2


@pytest.fixture
def vault(tmp_path):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = tmp_path / "vault.pub"
    pub.write_bytes(key.public_key().public_bytes(serialization.Encoding.DER,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
    return key, pub


def byok(con, entry, key, pub, extra, out):
    con.answer(str(entry))
    dialog(con, [("Key name (HSM): ", key), ("Public Key File (local): ", str(pub))] + extra +
           [("Output File (local, use .byok as extension) (ENTER to dump on screen): ", out)])


def test_byok_outputs_unwrap_with_the_vault_key(console_hsm, build_dir, tmp_path, vault):
    hsm = console_hsm
    private, pub = vault
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "ka", 9, AES256)
        go(con, "Export...", "BYOK")
        con.expect("Option: ")
        byok(con, BYOK_JSON, "ka", pub, [(KID, "https://vault/keys/kek/1")], str(tmp_path / "doc.byok"))
        con.expect("File exported successfully.")
        pause(con)
        byok(con, BYOK_HEX, "ka", pub, [("Option: ", "1")], str(tmp_path / "sha1.byok"))
        con.expect("File exported successfully.")
        pause(con)
        byok(con, BYOK_HEX, "ka", pub, [("Option: ", "2")], "")
        out = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        byok(con, BYOK_JSON, "ka", pub, [(KID, "kid-2")], "")
        shown = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        back(con, 2)
    # JSON text: RSA-OAEP SHA-1 of an AES key, the key wrapped with padding behind it.
    doc = json.loads((tmp_path / "doc.byok").read_text())
    assert doc["header"]["kid"] == "https://vault/keys/kek/1"
    text = doc["ciphertext"]
    blob = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    sha1 = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    sha256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    ephemeral = private.decrypt(blob[:256], sha1)
    assert aes_key_unwrap_with_padding(ephemeral, blob[256:]) == AES256
    assert private.decrypt((tmp_path / "sha1.byok").read_bytes(), sha1) == AES256
    # On screen: one line of hexadecimal, and the JSON text as it is.
    hex_line = [line for line in out.splitlines() if len(line.strip()) == 512][0].strip()
    assert private.decrypt(bytes.fromhex(hex_line), sha256) == AES256
    shown_doc = json.loads(shown[shown.index("{"):shown.rindex("}") + 1])
    assert shown_doc["header"]["kid"] == "kid-2"
    # The vault's public key never stays in the HSM.
    assert [o for o in all_objects(hsm) if o["alg"] >= 350 and o["alg"] <= 360] == []


def test_failed_byok_export_leaves_no_temporary_key(console_hsm, build_dir, tmp_path, vault):
    hsm = console_hsm
    _, pub = vault
    with logged_in(hsm, build_dir, failed=True) as con:
        put_key(hsm, "ka", 9, AES256, attrs=0)  # not exportable: the export fails
        before = len(all_objects(hsm))
        go(con, "Export...", "BYOK")
        con.expect("Option: ")
        con.answer(str(BYOK_HEX))
        dialog(con, [("Key name (HSM): ", "ka"), ("Public Key File (local): ", str(pub)), ("Option: ", "2")])
        con.expect("Error exporting key.")
        pause(con)
        # Cancelled after the public key was made.
        con.answer(str(BYOK_JSON))
        dialog(con, [("Key name (HSM): ", "ka"), ("Public Key File (local): ", str(pub)), (KID, "")])
        con.expect("Operation cancelled!")
        pause(con)
        assert len(all_objects(hsm)) == before
        back(con, 2)


def test_import_under_a_kek_round_trips(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    kek = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    iv = bytes.fromhex("0102030405060708")
    p = sym_padding.PKCS7(64).padder()
    wrapped = run(tdes(kek), modes.CBC(iv), p.update(AES128) + p.finalize())
    (tmp_path / "in.bin").write_bytes(wrapped)
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "kek3", 2, kek)
        go(con, *IMPORT_SYM)
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("File (local): ", str(tmp_path / "in.bin")), ("Key name (HSM): ", "back"),
                     ("Symmetric keys:", None), ("Option: ", "4"), ("Size (bits):", None), ("Option: ", "1"),
                     ("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Key Encryption Key (HSM): ", "kek3"), ("Padding:", None), ("Option: ", "2"), ("Mode:", None),
                     ("Option: ", "2"), ("IV (16 hexadecimal characters): ", iv.hex())])
        con.expect("File imported successfully.")
        pause(con)
        back(con, 2)
        go(con, *EXPORT_SYM)
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("Key name (HSM): ", "back"), ("Key Encryption Key (HSM): ", "kek3"), ("Option: ", "1"),
                     ("Option: ", "1"), ("Output File (local) (ENTER to dump on screen): ", str(tmp_path / "out.bin"))])
        con.expect("File exported successfully.")
        pause(con)
        back(con, 2)
    assert objects(hsm)["back"]["alg"] == 7 and objects(hsm)["back"]["attrs"] & 1
    assert run(tdes(kek), modes.ECB(), (tmp_path / "out.bin").read_bytes(), decrypt=True) == AES128


def test_asymmetric_import_under_an_aes_kek(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    pair = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    der = pair.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())
    iv = bytes(range(16))
    p = sym_padding.PKCS7(128).padder()
    (tmp_path / "rsa.bin").write_bytes(run(aes(AES256), modes.CBC(iv), p.update(der) + p.finalize()))
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "keka", 9, AES256)
        go(con, "Import...", "Asymmetric Keys")
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("File (local): ", str(tmp_path / "rsa.bin")), ("Key name (HSM): ", "rk"),
                     ("Asymmetric keys:", None), ("Option: ", "1"), ("RSA key size (bits):", None), ("Option: ", "2"),
                     ("Exportable (y/[n]):", "n"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Key Encryption Key (HSM): ", "keka"), ("Padding:", None), ("Option: ", "2"), ("Mode:", None),
                     ("Option: ", "2"), ("IV (32 hexadecimal characters): ", iv.hex())])
        con.expect("File imported successfully.")
        pause(con)
        back(con, 2)
    stored = objects(hsm)["rk"]
    assert stored["alg"] == 5 and stored["attrs"] == 0
    spki = pair.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert bytes.fromhex(stored["public_key_der"]) == spki
