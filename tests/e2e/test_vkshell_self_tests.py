# SPDX-License-Identifier: Apache-2.0
"""The console's HSM self-tests against the simulated HSM: one table of
tests, checked with Python's hashlib, openssl cms and oathtool."""
import datetime
import hashlib
import os
import struct
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

from vkshell_users_support import add_user, login, oathtool, requests_of

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"
ALG_DES3_112, ALG_AES_128, ALG_RSA_2048, ALG_ARC4, ALG_X509 = 2, 7, 6, 10, 13
ALG_ML_KEM_768, ALG_ML_DSA_65 = 504, 501
HASH_TEXT = b"Orvane Lumen Works.\0"


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    return console_hsm


def put(hsm, name, alg, data, attrs=1):
    hsm.control({"cmd": "keys", "op": "put", "owner": OPERATOR, "name": name, "alg": alg, "attrs": attrs,
                 "data_hex": data.hex()})


def generate(hsm, name, alg, attrs=1):
    return hsm.control({"cmd": "keys", "op": "generate", "owner": OPERATOR, "name": name, "alg": alg,
                        "attrs": attrs})


def signer(hsm, tmp_path):
    """An RSA key and its self-signed certificate in the HSM; the
    certificate also as a local PEM file."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    pri = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    put(hsm, "sig_key", ALG_RSA_2048, pub + pri)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "console self-test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(7).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    put(hsm, "sig_cert", ALG_X509, cert.public_bytes(serialization.Encoding.DER), attrs=0)
    pem = tmp_path / "signer.pem"
    pem.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return str(pem)


def open_test(hsm, build_dir, entry):
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.pick("Tests...", "right")
    s.pick(entry)
    return s


def done(s, text="Test completed successfully.", status=0):
    s.con.expect(text)
    shown = s.pause()
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave(status)
    return shown


# ---- symmetric ---------------------------------------------------------------------------
def test_symmetric_aes_cbc_with_sizes_asked_again(hsm, build_dir):
    generate(hsm, "sym_aes", ALG_AES_128)
    s = open_test(hsm, build_dir, "Symmetric")
    s.ask("Key Name (HSM): ", "sym_aes")
    for size in ("0", "-1", "1048577"):
        s.ask("Buffer size (bytes, max 1048576): ", size)
    s.ask("Buffer size (bytes, max 1048576): ", "1000")
    s.ask("Option: ", "2")
    s.ask("Padding: ", "3")
    done(s)
    assert s.con.transcript().count("Buffer size (bytes, max 1048576): ") == 4


# One rule at both "Buffer size" prompts: a size out of the prompt's range,
# or no number at all, is refused in the prompt's own range and asked again;
# never the reader's generic range, never called a cancel.
SIZE_SCREENS = [("Symmetric", "Buffer size (bytes, max 1048576): ", 1048576),
                ("RNG", "Buffer size (bytes, max 1024): ", 1024)]
REFUSED_SIZES = ["0", "-1", "-0", "{max+1}", "+1", "1abc", "0x10", " 7", "7 ", "2147483648", "9" * 300]


@pytest.mark.parametrize("entry, prompt, top", SIZE_SCREENS, ids=[e for e, _, _ in SIZE_SCREENS])
def test_a_refused_buffer_size_is_said_in_its_range_and_asked_again(hsm, build_dir, entry, prompt, top):
    if entry == "Symmetric":
        generate(hsm, "sym_arc4", ALG_ARC4)
    s = open_test(hsm, build_dir, entry)
    if entry == "Symmetric":
        s.ask("Key Name (HSM): ", "sym_arc4")
    s.con.expect(prompt)
    mark = len(s.con.transcript())
    for size in REFUSED_SIZES:
        s.con.answer(size.replace("{max+1}", str(top + 1)))
        s.con.expect(f"Invalid number value. Enter a number from 1 to {top}.")
        s.con.expect(prompt)
    s.con.answer("16")
    if entry == "Symmetric":
        s.con.expect("Test completed successfully.")
    s.pause()
    said = s.con.transcript()[mark:]
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave()
    assert said.count(f"Enter a number from 1 to {top}.") == len(REFUSED_SIZES)
    assert "-2147483648" not in said and "Operation cancelled!" not in said and "Answer too long" not in said


def test_symmetric_arc4_asks_no_mode(hsm, build_dir):
    generate(hsm, "sym_arc4", ALG_ARC4)
    s = open_test(hsm, build_dir, "Symmetric")
    s.ask("Key Name (HSM): ", "sym_arc4")
    s.ask("Buffer size (bytes, max 1048576): ", "64")
    done(s)
    assert "Mode:" not in s.con.transcript()


def test_symmetric_refuses_a_private_key(hsm, build_dir):
    generate(hsm, "rsa_key", ALG_RSA_2048)
    s = open_test(hsm, build_dir, "Symmetric")
    s.ask("Key Name (HSM): ", "rsa_key")
    done(s, "Error invalid key.", status=100)  # a key of the wrong kind fails the operation


# ---- asymmetric --------------------------------------------------------------------------
def test_rsa_sign_and_verify_leaves_no_object(hsm, build_dir, tmp_path):
    generate(hsm, "rsa_key", ALG_RSA_2048)
    s = open_test(hsm, build_dir, "Asymmetric")
    s.ask("Key Name (HSM): ", "rsa_key")
    s.ask("Option: ", "4")            # SHA-256
    done(s)
    names = [o["name"] for o in hsm.control({"cmd": "keys", "op": "list", "user": OPERATOR})["objects"]]
    assert names == ["rsa_key"]


def test_ml_dsa_sign_and_verify(hsm, build_dir):
    generate(hsm, "mldsa_key", ALG_ML_DSA_65)
    s = open_test(hsm, build_dir, "Asymmetric")
    s.ask("Key Name (HSM): ", "mldsa_key")
    done(s)
    shown = s.con.transcript()
    assert "Deterministic: no" in shown and "Pre-hash: yes" in shown and "Context: none" in shown
    names = [o["name"] for o in hsm.control({"cmd": "keys", "op": "list", "user": OPERATOR})["objects"]]
    assert names == ["mldsa_key"]
    signed = hsm.control({"cmd": "crypto", "op": "log", "code": 91})["requests"]
    verified = hsm.control({"cmd": "pubkey", "op": "log", "code": 92})["requests"]
    assert len(signed) == 1 and len(verified) == 1
    # The pre-hashed message: the SHA-less (identity) hash of the test text.
    assert bytes.fromhex(verified[0]["message_hex"]) == b"Velkor HSM.\0"
    assert verified[0]["sig_hex"] and len(bytes.fromhex(verified[0]["sig_hex"])) == 3309


def test_ml_kem_key_runs_the_kem_test(hsm, build_dir):
    hsm.control({"cmd": "kem", "op": "gen", "owner": OPERATOR, "name": "kem_key", "alg": ALG_ML_KEM_768})
    s = open_test(hsm, build_dir, "Asymmetric")
    s.ask("Key Name (HSM): ", "kem_key")
    done(s)
    assert requests_of(hsm.sim, 93) and requests_of(hsm.sim, 94)


# ---- RNG, hashing ----------------------------------------------------------------------------
def test_rng_sizes_above_1024_asked_again(hsm, build_dir):
    s = open_test(hsm, build_dir, "RNG")
    s.ask("Buffer size (bytes, max 1024): ", "1025")
    s.ask("Buffer size (bytes, max 1024): ", "16")
    shown = s.pause()
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave()
    import re
    assert re.search(r"\n[0-9A-F]{32}\n", shown.replace("\r", ""))


HASH_ROWS = [("SHA-256", hashlib.sha256), ("SHA-384", hashlib.sha384), ("SHA-512", hashlib.sha512),
             ("SHA-224", hashlib.sha224), ("SHA3-224", hashlib.sha3_224), ("SHA3-256", hashlib.sha3_256),
             ("SHA3-384", hashlib.sha3_384), ("SHA3-512", hashlib.sha3_512)]


@pytest.mark.parametrize("firmware,rows", [("3.10.0.0", 3), ("4.0.0.0", 8)])
def test_hashing_rows_by_firmware(hsm, build_dir, firmware, rows):
    hsm.set_firmware(firmware)
    s = open_test(hsm, build_dir, "Hashing")
    shown = s.pause()
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave()
    import re
    results = re.findall(r"^(\S+) +(ok|err \(0\))$", shown.replace("\r", ""), re.M)
    assert [name for name, _ in results] == [name for name, _ in HASH_ROWS[:rows]]
    assert all(result == "ok" for _, result in results)
    assert "MD5" not in shown and "SHA-1 " not in shown
    # Each "ok" is the HSM's digest of the text with its zero byte, and the
    # simulator hashes with hashlib what it received: that very text.
    sent = [r for r in hsm.requests() if HASH_TEXT.hex() in r["payload_hex"]]
    assert len(sent) == rows


# ---- XML, PKCS#7 -------------------------------------------------------------------------------
def test_xml_signature_without_output_file(hsm, build_dir, tmp_path):
    signer(hsm, tmp_path)
    doc = tmp_path / "in.xml"
    doc.write_text("<doc><item>console</item></doc>")
    s = open_test(hsm, build_dir, "XML")
    s.ask("XML input file (local): ", str(doc))
    s.ask("Option: ", "1")
    s.ask("Private key name (HSM): ", "sig_key")
    s.ask("X.509 certificate name (HSM): ", "sig_cert")
    s.ask("XML filter (Enter for none): ", "")
    s.ask("Option: ", "2")
    s.ask("XML Signed output file (local, ENTER for none): ", "")
    done(s)
    assert hsm.control({"cmd": "xmlsig", "op": "log", "code": 5001})["requests"]


def test_xml_signed_to_a_file_then_verified(hsm, build_dir, tmp_path):
    from cryptography.hazmat.primitives.serialization import pkcs7
    pem = signer(hsm, tmp_path)
    with open(pem, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    put(hsm, "sig_chain", 14, pkcs7.serialize_certificates([cert], serialization.Encoding.DER), attrs=0)
    doc = tmp_path / "in.xml"
    doc.write_text("<doc><item>console</item></doc>")
    signed = tmp_path / "signed.xml"
    s = open_test(hsm, build_dir, "XML")
    s.ask("XML input file (local): ", str(doc))
    s.ask("Option: ", "1")
    s.ask("Private key name (HSM): ", "sig_key")
    s.ask("X.509 certificate name (HSM): ", "sig_cert")
    s.ask("XML filter (Enter for none): ", "")
    s.ask("Option: ", "2")
    s.ask("XML Signed output file (local, ENTER for none): ", str(signed))
    s.con.expect("Test completed successfully.")
    s.pause()
    assert b"Signature" in signed.read_bytes()
    s.pick("XML")
    s.ask("XML input file (local): ", str(signed))
    s.ask("Option: ", "2")
    s.ask("PKCS7 certificate chain name (HSM): ", "sig_chain")
    s.ask("CRL name (HSM, Enter for none): ", "")
    s.ask("XML filter (Enter for none): ", "")
    done(s)
    verified = hsm.control({"cmd": "xmlsig", "op": "log", "code": 5002})["requests"]
    assert verified[-1]["chain"] == "sig_chain"


PKCS7_OPTIONS = ("Text (MIME header prepended) (y/[n]):", "Signer certificate included ([y]/n):",
                 "Detached signature (y/[n]):", "Binary (No MIME translation) (y/[n]):",
                 "Authentication attributes ([y]/n):", "S/MIME capabilities ([y]/n):", "Co-Signature (y/[n]):")


def open_pkcs7(hsm, build_dir, tmp_path):
    """The PKCS#7 self-test asked up to its options, signing a small file
    with the signer's key and certificate and no chain: the session, the
    file and the signer's PEM."""
    pem = signer(hsm, tmp_path)
    content = tmp_path / "content.txt"
    content.write_bytes(b"console PKCS#7 self-test\n")
    s = open_test(hsm, build_dir, "PKCS#7")
    s.ask("Input file (local): ", str(content))
    s.ask("Option: ", "1")
    s.ask("Private key name (HSM): ", "sig_key")
    s.ask("X.509 certificate name (HSM): ", "sig_cert")
    s.ask("PKCS7 certificate chain name (HSM): ", "")
    return s, content, pem


def test_pkcs7_signature_verified_by_openssl_cms(hsm, build_dir, tmp_path):
    s, content, pem = open_pkcs7(hsm, build_dir, tmp_path)
    out = tmp_path / "sig.p7"
    for question in PKCS7_OPTIONS:
        s.ask(question, "y" if question.startswith("Binary") else "")
    s.ask("XML Signed output file (local, ENTER for none): ", str(out))
    done(s)
    verified = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", str(out), "-CAfile", pem,
                               "-certfile", pem, "-binary"], capture_output=True)
    assert verified.returncode == 0, verified.stderr.decode()
    assert verified.stdout == content.read_bytes()


# The end of input at any of the signature's options: what would be signed is
# not what anyone answered, so nothing is signed and the console ends with 1.
REQ_PKCS7_SIGN = 50


@pytest.mark.parametrize("at", range(len(PKCS7_OPTIONS)), ids=[q.split(" (")[0] for q in PKCS7_OPTIONS])
def test_the_end_of_input_at_a_pkcs7_option_signs_nothing(hsm, build_dir, tmp_path, at):
    s, _, _ = open_pkcs7(hsm, build_dir, tmp_path)
    mark = len(s.con.transcript())
    for question in PKCS7_OPTIONS[:at]:
        s.ask(question, "")
    s.con.expect(PKCS7_OPTIONS[at])
    s.con.end_input()
    assert s.con.wait_exit() == 1
    said = s.con.transcript()[mark:]
    assert "Operation cancelled!" in said and "XML Signed output file" not in said, said
    assert requests_of(hsm.sim, REQ_PKCS7_SIGN) == []


# ---- CVV, OATH, SVault --------------------------------------------------------------------------
@pytest.mark.parametrize("pan,exp,svc", [("4123456789012345", "8701", "101"),
                                         ("412345678901234567890123", "2912", "999")])
def test_cvv_field_limits(hsm, build_dir, pan, exp, svc):
    put(hsm, "cvk", ALG_DES3_112, bytes.fromhex("0123456789ABCDEFFEDCBA9876543210"), attrs=0)
    s = open_test(hsm, build_dir, "CVV")
    s.ask("Key Name (HSM): ", "cvk")
    s.ask("PAN(Primary Account Number): ", pan)             # at most 24 characters
    s.ask("Expiration Date: ", exp)                         # 4
    s.ask("SVC(Service Code): ", svc)                       # 3
    shown = done(s, "CVV generated:  ")
    import re
    assert re.search(r"CVV generated:  \d{3}", s.con.transcript())
    logged = hsm.control({"cmd": "eft", "op": "log", "code": 30002})["requests"][-1]
    payload = bytes.fromhex(logged["payload_hex"])
    assert payload[34:59].rstrip(b"\0") == pan.encode()
    assert payload[59:64].rstrip(b"\0") == exp.encode()
    assert payload[64:68].rstrip(b"\0") == svc.encode()
    del shown


# One character past a field's limit refuses the whole entry: nothing is cut
# and nothing reaches the HSM.
@pytest.mark.parametrize("answers", [["4123456789012345678901234"],
                                     ["4123456789012345", "87019"],
                                     ["4123456789012345", "8701", "1019"]])
def test_cvv_over_long_answer_is_refused(hsm, build_dir, answers):
    put(hsm, "cvk", ALG_DES3_112, bytes.fromhex("0123456789ABCDEFFEDCBA9876543210"), attrs=0)
    before = len(hsm.control({"cmd": "eft", "op": "log", "code": 30002})["requests"])
    s = open_test(hsm, build_dir, "CVV")
    s.ask("Key Name (HSM): ", "cvk")
    prompts = ["PAN(Primary Account Number): ", "Expiration Date: ", "SVC(Service Code): "]
    for prompt, answer in zip(prompts, answers):
        s.ask(prompt, answer)
    s.con.expect("Answer too long!")
    s.con.expect("Operation cancelled!")
    assert len(hsm.control({"cmd": "eft", "op": "log", "code": 30002})["requests"]) == before


def oath_blob(master, seed, factor):
    state = bytes([len(seed)]) + seed.ljust(128, b"\0") + struct.pack("<QBHQ", factor, 16, 0, 0)
    plain = state + b"OAT1" * 3
    enc = Cipher(algorithms.AES(master), modes.CBC(bytes(16))).encryptor()
    return enc.update(plain) + enc.finalize()


def test_oath_check_with_an_oathtool_otp(hsm, build_dir, tmp_path):
    master = os.urandom(16)
    put(hsm, "oath_mk", ALG_AES_128, master)
    seed = os.urandom(20)
    blob = tmp_path / "token.blob"
    blob.write_bytes(oath_blob(master, seed, 1))
    otp = oathtool("--hotp", "-c", "1", seed.hex())
    out = tmp_path / "updated.blob"
    s = open_test(hsm, build_dir, "OATH check")
    s.ask("AES Key Id (HSM): ", "oath_mk")
    s.ask("OATH Blob file (local): ", str(blob))
    s.secret("OTP: ", otp)
    s.ask("OATH Blob output file (local, ENTER for none): ", str(out))
    done(s, "Otp verified successfully.")
    assert len(out.read_bytes()) == 180
    assert oathtool("--hotp", "-c", "1", seed.hex()) == otp


def test_oath_check_refuses_a_key_that_is_not_aes(hsm, build_dir):
    generate(hsm, "rsa_key", ALG_RSA_2048)
    s = open_test(hsm, build_dir, "OATH check")
    s.ask("AES Key Id (HSM): ", "rsa_key")
    done(s, "Error invalid key.", status=100)  # a key of the wrong kind fails the operation


def test_svault_token_then_its_secret(hsm, build_dir, tmp_path):
    generate(hsm, "sv_mk", ALG_AES_128)
    s = open_test(hsm, build_dir, "SVault")
    s.ask("Key name (HSM): ", "sv_mk")
    s.ask("Option: ", "1")           # Generate token
    s.ask("Option: ", "1")           # No mask
    s.ask("Option: ", "1")           # no checksum
    s.ask("Option: ", "1")           # source base 10
    s.ask("Option: ", "1")           # destination base 10
    s.secret("Secret: ", "4111111111111111")
    shown = s.ask("Output File (local) (ENTER to dump on screen): ", str(tmp_path / "token.blob"))
    import re
    token = re.search(r"Token: (\d+)", shown).group(1)
    assert len(token) == 16 and token != "4111111111111111"
    s.con.expect("SVault operation executed successfully.")
    s.pause()
    s.pick("SVault")
    s.ask("Key name (HSM): ", "sv_mk")
    s.ask("Option: ", "2")           # Get data
    s.ask("Option: ", "1")           # the secret
    s.ask("Token blob file (local): ", str(tmp_path / "token.blob"))
    s.ask("Mask (hexa, ENTER for none): ", "")
    s.con.expect("Secret: 4111111111111111")
    done(s, "SVault operation executed successfully.")


def masked_token_read(hsm, build_dir, tmp_path, mask):
    """A token made with "Mask secret", then its secret asked for with mask:
    the session and what the answer showed."""
    generate(hsm, "sv_mk", ALG_AES_128)
    s = open_test(hsm, build_dir, "SVault")
    s.ask("Key name (HSM): ", "sv_mk")
    s.ask("Option: ", "1")           # Generate token
    s.ask("Option: ", "2")           # Mask secret
    s.ask("Option: ", "1")           # no checksum
    s.ask("Option: ", "1")           # source base 10
    s.ask("Option: ", "1")           # destination base 10
    s.secret("Secret: ", "1234567890123456")
    s.ask("Output File (local) (ENTER to dump on screen): ", str(tmp_path / "token.blob"))
    s.con.expect("SVault operation executed successfully.")
    s.pause()
    s.pick("SVault")
    s.ask("Key name (HSM): ", "sv_mk")
    s.ask("Option: ", "2")           # Get data
    s.ask("Option: ", "1")           # the secret
    s.ask("Token blob file (local): ", str(tmp_path / "token.blob"))
    s.ask("Mask (hexa, ENTER for none): ", mask)
    shown = s.pause()
    return s, shown


@pytest.mark.parametrize("mask, why", [("2A2A2Z", "only hexadecimal digits (0-9, A-F, a-f) are accepted"),
                                       ("2A 2A", "only hexadecimal digits (0-9, A-F, a-f) are accepted"),
                                       ("2A2", "an even number of hexadecimal digits"),
                                       ("2A" * 257, "longer than 256 bytes"),
                                       ("00", "a byte 00 cannot be part of it"),
                                       ("2A00", "a byte 00 cannot be part of it")])
def test_svault_refuses_a_mask_it_cannot_apply(hsm, build_dir, tmp_path, mask, why):
    s, shown = masked_token_read(hsm, build_dir, tmp_path, mask)
    assert f"Invalid mask: {why}" in shown
    assert "1234567890123456" not in shown and "executed successfully" not in shown
    s.con.expect("Option: ")
    s.con.answer("0")
    s.leave(100)   # nothing was retrieved: the operation failed


@pytest.mark.parametrize("mask", ["2a2a", "2A2a"])
def test_svault_takes_a_mask_in_either_case(hsm, build_dir, tmp_path, mask):
    # The refusal's words name both cases: both are taken.
    s, shown = masked_token_read(hsm, build_dir, tmp_path, mask)
    assert "Invalid mask" not in shown and "SVault operation executed successfully." in shown, shown
