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


def test_export_wrapped_key_edges(console_hsm, build_dir, tmp_path):
    """One console run over the edge list of the wrapped and TR-31 screens."""
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        generate(hsm, "rsa", 6)
        rsa_pub = bytes.fromhex(generate(hsm, "rsa2", 6)["public_key_der"])
        hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "rsapub", "alg": 0x80000006,
                     "attrs": 0, "data_hex": rsa_pub.hex()})
        put_key(hsm, "ka", 7, AES128)
        put_key(hsm, "k3", 2, TDES112)
        put_key(hsm, "des", 1, bytes.fromhex("0123456789ABCDEF"))
        put_key(hsm, "hm", 94, bytes(range(32)))
        cert_key, cert = certificate()
        hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "cert", "alg": 13, "attrs": 0,
                     "data_hex": cert.hex()})
        # An RSA private key under an RSA public KEK is refused.
        go(con, *EXPORT_ASYM)
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("Key name (HSM): ", "rsa"), ("The following key must be: DES or AES.", None),
                     ("Key Encryption Key (HSM): ", "rsapub")])
        con.expect("Error invalid key.")
        pause(con)
        # An AES key under a certificate asks only the RSA padding list.
        back(con, 1)
        go(con, "Symmetric Keys")
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("Key name (HSM): ", "ka"),
                     ("The following key must be: DES, AES, or RSA public key/certificate.", None),
                     ("Key Encryption Key (HSM): ", "cert"), ("Padding:", None)])
        shown = con.expect("Option: ")
        assert "PKCS#1 v1.5" in shown and "OEAP SHA-256" in shown and "Mode:" not in shown
        con.answer("3")
        dialog(con, [("Output File (local) (ENTER to dump on screen): ", str(tmp_path / "oaep.bin"))])
        con.expect("File exported successfully.")
        pause(con)
        # A DES KEK in CBC asks 16 characters.
        go(con, "With KEK")
        dialog(con, [("Key name (HSM): ", "k3"), ("Key Encryption Key (HSM): ", "des"), ("Option: ", "1"),
                     ("Option: ", "2"), ("IV (16 hexadecimal characters): ", "")])
        con.expect("Operation cancelled!")
        pause(con)
        # TR-31 with a single-DES KBPK is refused before the key name.
        go(con, "TR-31")
        dialog(con, [("KBPK Name (HSM): ", "des")])
        out = con.expect("Error KBPK key algorithm. Must be TDES or AES.")
        assert "Key name (HSM): " not in out
        pause(con)
        # An HMAC key gets the M7 defaults; declined, the symmetric usage list.
        go(con, "TR-31")
        dialog(con, [("KBPK Name (HSM): ", "k3"), ("Key name (HSM): ", "hm")])
        out = con.expect("Use default options ([y]/n): ")
        assert "[M7] HMAC" in out
        con.answer("n")
        shown = con.expect("Option: ")
        assert "[B0] BDK Base Derivation Key" in shown and "[V4] PIN Verification, X9.132 algorithm 2" in shown
        con.answer("14")  # I0
        shown = con.expect("Option: ")
        modes_shown = [line for line in shown.splitlines() if " - [" in line]
        assert len(modes_shown) == 1 and "[N] No special restrictions" in modes_shown[0]
        con.answer("")
        con.expect("Operation cancelled!")
        pause(con)
        back(con, 2)
    # The OAEP export opens with the private half of the certificate's key.
    sha256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    assert cert_key.decrypt((tmp_path / "oaep.bin").read_bytes(), sha256) == AES128


def certificate():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kek")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    return key, cert.public_bytes(serialization.Encoding.DER)


def test_asymmetric_tr31_usage_s2_offers_six_modes(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        generate(hsm, "rsa", 6)
        put_key(hsm, "k3", 2, TDES112)
        go(con, *EXPORT_ASYM)
        con.expect("Option: ")
        go(con, "TR-31")
        dialog(con, [("KBPK Name (HSM): ", "k3"), ("Key name (HSM): ", "rsa")])
        out = con.expect("Use default options ([y]/n): ")
        assert "[D1] Asymmetric Key for Data Encryption" in out
        con.answer("n")
        con.expect("Option: ")
        con.answer("5")  # S2
        shown = con.expect("Option: ")
        rows = [line.split(" - ", 1)[1] for line in shown.splitlines() if " - [" in line]
        assert [r[:3] for r in rows] == ["[S]", "[V]", "[T]", "[B]", "[D]", "[E]"]
        con.answer("")
        con.expect("Operation cancelled!")
        pause(con)
        back(con, 2)


def test_wrapped_result_over_4096_bytes_fails(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "keka", 9, AES256)
        hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": "big", "alg": 12, "attrs": 1,
                     "data_hex": (bytes(5000)).hex()})
        go(con, *EXPORT_SYM)
        con.expect("Option: ")
        go(con, "With KEK")
        dialog(con, [("Key name (HSM): ", "big"), ("Key Encryption Key (HSM): ", "keka"), ("Option: ", "2"),
                     ("Option: ", "1")])
        out = con.expect("Press ENTER key to continue...")
        assert "Error exporting key." in out and "(1005)" in out
        con.enter()
        con.expect("Option: ")
        back(con, 2)


@pytest.mark.parametrize("kind,kbpk,kbpk_alg", [("tdea", TDES112, 2), ("aes", AES256, 9)])
def test_tr31_export_opens_with_the_reference_and_import_gives_the_key(console_hsm, build_dir, tmp_path, kind, kbpk,
                                                                       kbpk_alg):
    hsm = console_hsm
    block_file = tmp_path / "out.tr31"
    with logged_in(hsm, build_dir) as con:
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
    go(con, entry)
    dialog(con, [("Key name (HSM): ", key), ("Public Key File (local): ", str(pub))] + extra +
           [("Output File (local, use .byok as extension) (ENTER to dump on screen): ", out)])


def test_byok_outputs_unwrap_with_the_vault_key(console_hsm, build_dir, tmp_path, vault):
    hsm = console_hsm
    private, pub = vault
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "ka", 9, AES256)
        go(con, "Export...", "BYOK")
        con.expect("Option: ")
        byok(con, "Azure", "ka", pub, [("Azure key identifier (kid): ", "https://vault/keys/kek/1")],
             str(tmp_path / "azure.byok"))
        con.expect("File exported successfully.")
        pause(con)
        byok(con, "AWS", "ka", pub, [("Option: ", "1")], str(tmp_path / "aws1.byok"))
        con.expect("File exported successfully.")
        pause(con)
        byok(con, "AWS", "ka", pub, [("Option: ", "2")], "")
        out = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        byok(con, "Azure", "ka", pub, [("Azure key identifier (kid): ", "kid-2")], "")
        shown = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        back(con, 2)
    # JSON text: RSA-OAEP SHA-1 of an AES key, the key wrapped with padding behind it.
    doc = json.loads((tmp_path / "azure.byok").read_text())
    assert doc["header"]["kid"] == "https://vault/keys/kek/1"
    text = doc["ciphertext"]
    blob = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    sha1 = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    sha256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    ephemeral = private.decrypt(blob[:256], sha1)
    assert aes_key_unwrap_with_padding(ephemeral, blob[256:]) == AES256
    assert private.decrypt((tmp_path / "aws1.byok").read_bytes(), sha1) == AES256
    # On screen: AWS as one line of hexadecimal, Azure as the JSON text.
    hex_line = [line for line in out.splitlines() if len(line.strip()) == 512][0].strip()
    assert private.decrypt(bytes.fromhex(hex_line), sha256) == AES256
    assert '"kid": "kid-2"' in shown.replace('":"', '": "') or '"kid-2"' in shown
    # The vault's public key never stays in the HSM.
    assert [o for o in all_objects(hsm) if o["alg"] >= 350 and o["alg"] <= 360] == []


def test_failed_byok_export_leaves_no_temporary_key(console_hsm, build_dir, tmp_path, vault):
    hsm = console_hsm
    _, pub = vault
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "ka", 9, AES256, attrs=0)  # not exportable: the export fails
        before = len(all_objects(hsm))
        go(con, "Export...", "BYOK")
        con.expect("Option: ")
        go(con, "AWS")
        dialog(con, [("Key name (HSM): ", "ka"), ("Public Key File (local): ", str(pub)), ("Option: ", "2")])
        con.expect("Error exporting key.")
        pause(con)
        # Cancelled after the public key was made.
        go(con, "Azure")
        dialog(con, [("Key name (HSM): ", "ka"), ("Public Key File (local): ", str(pub)),
                     ("Azure key identifier (kid): ", "")])
        con.expect("Operation cancelled!")
        pause(con)
        assert len(all_objects(hsm)) == before
        back(con, 2)


def test_tr31_default_options_send_zeros(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "kbpk", 2, TDES112)
        put_key(hsm, "ka", 7, AES128)
        go(con, *EXPORT_SYM)
        con.expect("Option: ")
        go(con, "TR-31")
        dialog(con, [("KBPK Name (HSM): ", "kbpk"), ("Key name (HSM): ", "ka")])
        out = con.expect("Use default options ([y]/n): ")
        assert "Usage:  [D0] Symmetric Key for Data Encryption" in out
        con.answer("")
        dialog(con, [("Output File (local) (ENTER to dump on screen): ", str(tmp_path / "d.tr31"))])
        con.expect("File exported successfully.")
        pause(con)
        back(con, 2)
    sent = [e for e in hsm.control({"cmd": "eft", "op": "log", "code": 30023})["requests"]]
    assert len(sent) == 1 and bytes.fromhex(sent[0]["payload_hex"])[150:154] == bytes(4)
    rc, opened = eft_reference("tr31-open", TDES112.hex(), "tdea", (tmp_path / "d.tr31").read_text())
    assert rc == 0 and opened.split()[-1] == AES128.hex()
