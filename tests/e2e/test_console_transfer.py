# SPDX-License-Identifier: Apache-2.0
"""The console's clear-text, PKCS#8, PKCS#12, certificate, file and PSKC
import and export screens against the simulated HSM, checked with the
openssl command line."""
import base64
import os
import stat

import pytest
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from console_support import leave_menus
from console_objects_support import (ATTRIBUTES, EXPORT, IMPORT, dialog, finish, logged_in, menu, objects,
                                     PASSWORD, USER, openssl, put_key)

# Submenus of "Import..." and "Export...".
SYMMETRIC, ASYMMETRIC, OTHERS = 1, 2, 3
EXPORT_OBJECT = 3
NAME_KEY = "Key Name (HSM): "


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_pkcs8_export_opens_with_openssl(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    pub = bytes.fromhex(put_key(hsm, "rk", 6, 0x1)["public_key_der"])
    out = tmp_path / "rk.p8"
    clear = tmp_path / "rk-clear.p8"
    with logged_in(hsm, build_dir) as con:
        menu(con, EXPORT, ASYMMETRIC, 3)
        dialog(con, [("Asymmetric Key name (HSM): ", "rk"),
                     ("Password (8-16 characters or ENTER for clear text export): ", ("pw", "1234567")),
                     ("Password (8-16 characters or ENTER for clear text export): ", ("pw", "12345678")),
                     ("Confirm password: ", ("pw", "12345678")), ("Output File (local): ", str(out))])
        con.expect("File exported successfully.")
        finish(con)
        menu(con, 3)
        dialog(con, [("Asymmetric Key name (HSM): ", "rk"),
                     ("Password (8-16 characters or ENTER for clear text export): ", ("pw", "12345678")),
                     ("Confirm password: ", ("pw", "87654321"))])
        con.expect("Password differs from confirmation!")
        finish(con)
        menu(con, 3)
        dialog(con, [("Asymmetric Key name (HSM): ", "rk"),
                     ("Password (8-16 characters or ENTER for clear text export): ", ("pw", "")),
                     ("Output File (local): ", str(clear))])
        con.expect("File exported successfully.")
        finish(con)
    pem = openssl("pkcs8", "-inform", "DER", "-in", str(out), "-passin", "pass:12345678")
    modulus = openssl("rsa", "-noout", "-modulus", data=pem)
    assert modulus == openssl("rsa", "-pubin", "-inform", "DER", "-noout", "-modulus", data=pub)
    assert mode_of(clear) == 0o600
    assert openssl("rsa", "-noout", "-modulus", "-inform", "DER", "-in", str(clear)) == modulus


@pytest.fixture
def rsa_p12(tmp_path):
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
            "-subj", "/CN=p12-test", "-days", "30")
    p12 = tmp_path / "in.p12"
    openssl("pkcs12", "-export", "-inkey", str(key), "-in", str(cert), "-out", str(p12), "-passout", "pass:p12pass")
    empty = tmp_path / "empty.p12"
    openssl("pkcs12", "-export", "-inkey", str(key), "-in", str(cert), "-out", str(empty), "-passout", "pass:")
    return p12, empty, cert


def import_p12(con, path, password, key, cert):
    menu(con, IMPORT, ASYMMETRIC, 4)
    dialog(con, [("File (local): ", str(path)), ("Private key password: ", ("pw", password)),
                 ("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n"),
                 ("Private key name: ", key), ("X.509 certificate name (HSM): ", cert),
                 ("Public key name (ENTER for none): ", "")])
    con.expect("File loaded successfully.")
    finish(con)


def test_pkcs12_import_and_export(console_hsm, build_dir, tmp_path, rsa_p12):
    hsm = console_hsm
    p12, empty, cert = rsa_p12
    out = tmp_path / "out.p12"
    with logged_in(hsm, build_dir) as con:
        import_p12(con, p12, "p12pass", "pk", "pc")
        con.answer("0")
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        # An empty password goes to the HSM as an empty text.
        import_p12(con, empty, "", "pk2", "pc2")
        con.answer("0")
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        # A folder as the output is refused before the HSM is asked for the
        # envelope: no request goes after the question.
        menu(con, EXPORT, ASYMMETRIC, 4)
        dialog(con, [("Private key name: ", "pk"), ("X.509 certificate name (HSM): ", "pc"),
                     ("Password (ENTER for clear text export): ", None)])
        asked = len(hsm.requests())
        con.password("outpass1")
        dialog(con, [("Confirm password: ", ("pw", "outpass1")),
                     ("Output File (local): ", str(tmp_path))])
        said = con.expect("Press ENTER key to continue...")
        assert f"{tmp_path}: Is a directory" in said and "exported successfully" not in said
        assert len(hsm.requests()) == asked
        con.enter()
        con.expect("Option: ")
        con.answer("4")
        dialog(con, [("Private key name: ", "pk"), ("X.509 certificate name (HSM): ", "pc"),
                     ("Password (ENTER for clear text export): ", ("pw", "outpass1")),
                     ("Confirm password: ", ("pw", "outpass1")), ("Output File (local): ", str(out))])
        con.expect("File exported successfully.")
        finish(con)
    kept = objects(hsm)
    assert {"pk", "pc", "pk2", "pc2"} <= set(kept)
    assert mode_of(out) == 0o600
    opened = openssl("pkcs12", "-in", str(out), "-passin", "pass:outpass1", "-nodes")
    assert b"PRIVATE KEY" in opened and b"CERTIFICATE" in opened
    assert openssl("x509", "-noout", "-subject", data=opened).strip().endswith(b"p12-test")


def test_pkcs12_export_of_an_ec_key_is_refused(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "ec", 30, 0x1)
    with logged_in(hsm, build_dir) as con:
        menu(con, EXPORT, ASYMMETRIC, 4)
        dialog(con, [("Private key name: ", "ec")])
        con.expect("Error invalid key.")
        finish(con)


def test_certificate_chain_and_file_objects_round_trip(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(key), "-out", str(cert), "-subj", "/CN=round-trip", "-days", "30")
    der = tmp_path / "c.der"
    openssl("x509", "-in", str(cert), "-outform", "DER", "-out", str(der))
    chain = tmp_path / "chain.p7b"
    openssl("crl2pkcs7", "-nocrl", "-certfile", str(cert), "-outform", "DER", "-out", str(chain))
    blob = tmp_path / "data.bin"
    blob.write_bytes(os.urandom(3000))
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with logged_in(hsm, build_dir) as con:
        # A PEM certificate becomes DER on the way in (option 0); option 1
        # (PKCS#7) reads the chain.
        for entry, path, name in [(1, cert, "cert1"), (2, chain, "chain1"), (3, blob, "file1")]:
            menu(con, IMPORT, OTHERS, entry)
            dialog(con, [("File (local): ", str(path)), ("File name (HSM): ", name)])
            con.expect("File loaded successfully.")
            finish(con)
            con.answer("0")
            con.expect("Option: ")
            con.answer("0")
            con.expect("Option: ")
        menu(con, IMPORT, OTHERS, 3)
        dialog(con, [("File (local): ", str(empty)), ("File name (HSM): ", "nothing")])
        con.expect("Error opening the file. " + str(empty))
        finish(con)
        con.answer("0")
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        for name in ("cert1", "chain1", "file1"):
            menu(con, EXPORT, EXPORT_OBJECT)
            dialog(con, [("Name (HSM): ", name),
                         ("Output File (local) (ENTER to dump on screen): ", str(tmp_path / (name + ".out")))])
            con.expect("File exported successfully.")
            finish(con)
            con.answer("0")
            con.expect("Option: ")
    assert (tmp_path / "cert1.out").read_bytes() == der.read_bytes()
    assert (tmp_path / "chain1.out").read_bytes() == chain.read_bytes()
    assert (tmp_path / "file1.out").read_bytes() == blob.read_bytes()
    kept = objects(hsm)
    assert "nothing" not in kept
    # The HSM tells a certificate and a chain from a plain file by their bytes.
    assert (kept["cert1"]["alg"], kept["chain1"]["alg"], kept["file1"]["alg"]) == (13, 14, 12)


def test_certificate_imported_alone_serves_a_pkcs12_export(console_hsm, build_dir, tmp_path, rsa_p12):
    hsm = console_hsm
    p12, _empty, cert = rsa_p12
    out = tmp_path / "again.p12"
    with logged_in(hsm, build_dir) as con:
        import_p12(con, p12, "p12pass", "pk", "pc")
        con.answer("0")
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        menu(con, IMPORT, OTHERS, 1)
        dialog(con, [("File (local): ", str(cert)), ("File name (HSM): ", "alone")])
        con.expect("File loaded successfully.")
        finish(con)
        con.answer("0")
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        menu(con, EXPORT, ASYMMETRIC, 4)
        dialog(con, [("Private key name: ", "pk"), ("X.509 certificate name (HSM): ", "alone"),
                     ("Password (ENTER for clear text export): ", ("pw", "outpass1")),
                     ("Confirm password: ", ("pw", "outpass1")), ("Output File (local): ", str(out))])
        con.expect("File exported successfully.")
        finish(con)
    opened = openssl("pkcs12", "-in", str(out), "-passin", "pass:outpass1", "-nodes", "-nokeys")
    assert openssl("x509", "-outform", "DER", data=opened) == openssl("x509", "-in", str(cert), "-outform", "DER")


def test_certificate_request_for_a_key_of_a_named_partition(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    put_key(hsm, "k1", 6, 0)
    csr = tmp_path / "req.pem"
    with logged_in(hsm, build_dir) as con:
        con.answer(str(ATTRIBUTES))
        dialog(con, [("Name (HSM): ", "alice/k1")])
        actions = con.expect("Option: ")
        assert "PKCS#10 CSR" in actions
        row = [line for line in actions.splitlines() if "PKCS#10 CSR" in line][0].split("-")[0].strip()
        con.answer(row)
        dialog(con, [("DN (ENTER for default, /CN=<user_id>_<key_id>): ", ""), ("Option: ", "4"),
                     ("Output File (local) (ENTER to dump on screen): ", str(csr))])
        con.expect("File exported successfully.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        con.answer("0")
        finish(con)
    verified = subprocess_text("openssl", "req", "-in", str(csr), "-verify", "-noout", "-subject")
    assert "CN = alice_k1" in verified or "CN=alice_k1" in verified


def subprocess_text(*args):
    import subprocess
    done = subprocess.run(list(args), capture_output=True, text=True, check=True)
    return done.stdout + done.stderr


def test_clear_text_private_key_imports_under_the_recognised_algorithm(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    der = tmp_path / "ec.der"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-outform", "DER",
            "-out", str(der))
    with logged_in(hsm, build_dir) as con:
        menu(con, IMPORT, ASYMMETRIC, 2)
        dialog(con, [("File (local): ", str(der)), ("Algorithm: ecc-secp384r1", None),
                     ("Is the algorithm correct ([y]/n): ", ""), ("Exportable (y/[n]):", "n"),
                     ("Mark as blockchain compatible (y/[n]):", "n"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Private key name: ", "imported")])
        con.expect("File loaded successfully.")
        finish(con)
    assert objects(hsm)["imported"]["alg"] == 31


def test_clear_text_export_blob_types(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    put_key(hsm, "r2048", 6, 0x1)
    put_key(hsm, "aes", 7, 0x1)
    out = tmp_path / "priv.bin"
    with logged_in(hsm, build_dir) as con:
        menu(con, EXPORT, ASYMMETRIC, 2)
        dialog(con, [("Key name (HSM): ", "r2048"), ("Option: ", "1"),
                     ("Output File (local) (ENTER to dump on screen): ", str(out))])
        con.expect("File exported successfully.")
        finish(con)
        menu(con, 2)
        dialog(con, [("Key name (HSM): ", "aes")])
        con.expect("Error invalid key.")
        finish(con)
    assert mode_of(out) == 0o600
    # A PKCS#1 RSAPrivateKey (the strict blob of an RSA key other than 8192 bits).
    openssl("rsa", "-inform", "DER", "-in", str(out), "-noout", "-check")


def test_clear_text_symmetric_export_is_for_the_owner_only(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    put_key(hsm, "aes", 9, 0x1)
    out = tmp_path / "aes.key"
    with logged_in(hsm, build_dir) as con:
        menu(con, EXPORT, SYMMETRIC, 2)
        dialog(con, [("Name (HSM): ", "aes"), ("Output File (local) (ENTER to dump on screen): ", str(out))])
        con.expect("File exported successfully.")
        finish(con)
        key = hsm.control({"cmd": "crypto", "op": "pubkey", "owner": "alice", "name": "aes"})["key_hex"]
        assert out.read_bytes() == bytes.fromhex(key)
        assert mode_of(out) == 0o600
        # A failed read leaves the file it would have replaced as it was.
        menu(con, 2)
        dialog(con, [("Name (HSM): ", "nokey"), ("Output File (local) (ENTER to dump on screen): ", str(out)),
                     ("File already exists, overwrite (y/[n]): ", "y")])
        con.expect("Error exporting key.")
        finish(con)
    assert out.read_bytes() == bytes.fromhex(key)
    assert mode_of(out) == 0o600


# Clear-text symmetric import: option, size answer, typed key, expected algorithm or error text.
SYM_IMPORTS = [
    pytest.param(2, [("Option: ", "2")], "00112233445566778899AABBCCDDEEFF0011223344556677", 3, None,
                 id="3des-answer-2-is-168"),
    pytest.param(4, [("Option: ", "3")], "00" * 32, 9, None, id="aes-answer-3-is-256"),
    pytest.param(7, [("Option: ", "4"), ("Key size (bytes) [8-256]: ", "16")], "AB" * 15, None,
                 "Error! the entered key material has 15 bytes (30 hexadecimal characters), 16 bytes "
                 "(32 hexadecimal characters) are expected.", id="hmac-15-of-16-bytes"),
    pytest.param(7, [("Option: ", "4"), ("Key size (bytes) [8-256]: ", "7")], None, None,
                 "Invalid number value.", id="hmac-size-7"),
    pytest.param(7, [("Option: ", "4"), ("Key size (bytes) [8-256]: ", "8")], "01" * 8, 94, None,
                 id="hmac-size-8"),
]


@pytest.mark.parametrize("option,size,material,alg,error", SYM_IMPORTS)
def test_clear_text_symmetric_import(console_hsm, build_dir, option, size, material, alg, error):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        menu(con, IMPORT, SYMMETRIC, 2)
        dialog(con, [("Option: ", option)])
        if option == 7:
            dialog(con, size[:1] + [(NAME_KEY, "sk")])
        else:
            dialog(con, [(NAME_KEY, "sk")] + size)
        dialog(con, [("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n")])
        if option == 7:
            dialog(con, size[1:])
        if material is not None:
            dialog(con, [("hexadecimal characters):", material)])
        if error is not None:
            con.expect(error)
        else:
            con.expect("Key imported successfully.")
        finish(con)
    kept = objects(hsm)
    if alg is None:
        assert "sk" not in kept
    else:
        assert kept["sk"]["alg"] == alg and kept["sk"]["attrs"] == 0x1


# RFC 6030's pre-shared-key container, with a transport key that can be typed.
PSK = b"0123456789abcdef"


def _encrypt(value, key):
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(value) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(data) + enc.finalize()


def pskc_container(ids):
    mac_key = bytes.fromhex("1122334455667788990011223344556677889900")
    packages = []
    for key_id in ids:
        secret = _encrypt(b"12345678901234567890", PSK)
        h = hmac.HMAC(mac_key, hashes.SHA1())
        h.update(secret)
        packages.append(f"""
    <KeyPackage>
        <DeviceInfo><Manufacturer>Manufacturer</Manufacturer><SerialNo>987654321</SerialNo></DeviceInfo>
        <CryptoModuleInfo><Id>CM_ID_001</Id></CryptoModuleInfo>
        <Key Id="{key_id}" Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:hotp">
            <Issuer>Issuer</Issuer>
            <AlgorithmParameters><ResponseFormat Length="8" Encoding="DECIMAL"/></AlgorithmParameters>
            <Data>
                <Secret>
                    <EncryptedValue>
                        <xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
                        <xenc:CipherData><xenc:CipherValue>{base64.b64encode(secret).decode()}</xenc:CipherValue>
                        </xenc:CipherData>
                    </EncryptedValue>
                    <ValueMAC>{base64.b64encode(h.finalize()).decode()}</ValueMAC>
                </Secret>
                <Counter><PlainValue>0</PlainValue></Counter>
            </Data>
        </Key>
    </KeyPackage>""")
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<KeyContainer xmlns="urn:ietf:params:xml:ns:keyprov:pskc" xmlns:ds="http://www.w3.org/2000/09/xmldsig#"
  xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" Version="1.0">
    <EncryptionKey><ds:KeyName>Pre-shared-key</ds:KeyName></EncryptionKey>
    <MACMethod Algorithm="http://www.w3.org/2000/09/xmldsig#hmac-sha1">
        <MACKey>
            <xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
            <xenc:CipherData><xenc:CipherValue>{base64.b64encode(_encrypt(mac_key, PSK)).decode()}</xenc:CipherValue>
            </xenc:CipherData>
        </MACKey>
    </MACMethod>{"".join(packages)}
</KeyContainer>
""".encode()


def translate(con, pskc, out_dir, psk_len="16", psk=PSK.decode()):
    menu(con, IMPORT, OTHERS, 4)
    dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", psk_len)])
    if psk is not None:
        dialog(con, [("Transport Key Value: ", ("pw", psk))])
    if pskc is not None:
        dialog(con, [("PSKC file (local): ", str(pskc)), ("Output OATH Blobs directory (local): ", str(out_dir))])


def test_pskc_translation_writes_one_blob_per_token(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["12345678", "token-2"]))
    out = tmp_path / "blobs"
    out.mkdir()
    bad = tmp_path / "bad.pskc"
    bad.write_bytes(pskc_container(["../x", "a/b", ""]))
    inner = tmp_path / "inner"
    inner.mkdir()
    with logged_in(hsm, build_dir) as con:
        translate(con, pskc, str(out) + "/", "16")
        con.expect("File translated successfully.")
        finish(con)
        menu(con, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", "256")])
        con.expect("Invalid number value. Enter a number from 1 to 255.")
        finish(con)
        menu(con, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", "-1")])
        con.expect("Invalid number value. Enter a number from 1 to 255.")
        finish(con)
        menu(con, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", "16"),
                     ("Transport Key Value: ", ("pw", PSK.decode()[:15]))])
        con.expect("Error invalid shared key len.")
        finish(con)
        menu(con, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", "16"),
                     ("Transport Key Value: ", ("pw", PSK.decode())), ("PSKC file (local): ", str(bad)),
                     ("Output OATH Blobs directory (local): ", str(inner))])
        con.expect("Invalid key id.")
        finish(con)
    assert sorted(os.listdir(out)) == ["12345678", "token-2"]
    assert all(len((out / name).read_bytes()) == 160 for name in os.listdir(out))
    assert os.listdir(inner) == []
    assert not (tmp_path / "x").exists() and not (inner / "a").exists()


@pytest.mark.parametrize("answer, shown", [
    ("0", "Invalid number value. Enter a number from 1 to 255."),
    ("abc", "Invalid number value. Enter a number from 1 to 255."),
    ("256", "Invalid number value. Enter a number from 1 to 255."),
    ("-1", "Invalid number value. Enter a number from 1 to 255."),
    ("9" * 300, "Invalid number value. Enter a number from 1 to 255."),
    ("", "Operation cancelled!"),
], ids=["0", "abc", "256", "-1", "300-digits", "empty"])
def test_pskc_transport_key_length_is_its_own_range(console_hsm, build_dir, answer, shown):
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    with logged_in(hsm, build_dir) as con:
        menu(con, IMPORT, OTHERS, 4)
        dialog(con, [("AES Key Id (HSM): ", "mk"), ("Transport Key length (1-255): ", answer)])
        said = con.expect("Press ENTER key to continue...")
        assert shown in said and "Transport Key Value" not in said
        assert "-2147483648" not in said and "Answer too long" not in said
        # One refusal, in the range's words; no second one of its own.
        assert "Error invalid shared key len." not in said
        con.enter()
    assert hsm.requests(70006) == []


@pytest.mark.parametrize("kind", ["missing", "a-file", "under-a-file", "trial-file-stays"])
def test_pskc_output_folder_is_checked_before_the_hsm(console_hsm, build_dir, tmp_path, kind):
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["12345678"]))
    target = tmp_path / "blobs"
    env = None
    if kind == "a-file":
        target.write_bytes(b"x")
    elif kind == "under-a-file":
        # A folder under a regular file cannot take a file, for root too.
        (tmp_path / "plain").write_bytes(b"x")
        target = tmp_path / "plain" / "blobs"
    elif kind == "trial-file-stays":
        # The folder takes the trial file but will not let it go: the file
        # left is named, and the HSM is not asked.
        target.mkdir()
        shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
        if not os.path.exists(shim):
            pytest.fail(f"the file-fault shim is not built: {shim}")
        log = tmp_path / "calls.log"
        env = dict(hsm.env(), LD_PRELOAD=shim, VQ_FILE_FAULT_DIR=str(target), VQ_FILE_FAULT_LOG=str(log),
                   VQ_FILE_FAULT_CALL="unlink", VQ_FILE_FAULT_ERRNO="EACCES")
    hsm.add_user(USER, PASSWORD)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port], env=env) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        translate(con, pskc, str(target), "16")
        said = con.expect("Press ENTER key to continue...")
        assert str(target) in said and "translated successfully" not in said
        if kind == "trial-file-stays":
            left = os.listdir(target)
            assert len(left) == 1 and left[0] in said and "Error removing the working file." in said, (left, said)
        con.enter()
        con.expect("Option: ")
    assert hsm.requests(70006) == []


# Three blobs; the third's name holds a file, so the screen stops at its
# question with the first two made ready and not yet in place. A name taken
# meanwhile is met when the blobs take their names one by one: the screen
# says which blobs are written and which not. "n" at the third's question
# cancels before any blob is in place.
@pytest.mark.parametrize("taken, third", [("file", "y"), ("link", "y"), ("link-to-folder", "y"), (None, "n")])
def test_pskc_blobs_written_and_not_are_named(console_hsm, build_dir, tmp_path, taken, third):
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["tok-1", "tok-2", "tok-3"]))
    out = tmp_path / "blobs"
    out.mkdir()
    b1, b2, b3 = (out / n for n in ("tok-1", "tok-2", "tok-3"))
    b3.write_bytes(b"old third\n")
    hsm.add_user(USER, PASSWORD)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        translate(con, pskc, str(out), "16")
        # The names come from the document: the question names the file.
        con.expect(f"File {b3} already exists, overwrite (y/[n]): ")
        mark = len(con.transcript())
        if taken == "file":
            b2.write_bytes(b"planted\n")
        elif taken == "link":
            (tmp_path / "victim").write_bytes(b"planted\n")
            b2.symlink_to(tmp_path / "victim")
        elif taken == "link-to-folder":
            (tmp_path / "victim").mkdir()
            b2.symlink_to(tmp_path / "victim")
        con.answer(third)
        if taken == "file":
            dialog(con, [(f"File {b2} already exists, overwrite (y/[n]): ", "n")])
        said = con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        status = leave_menus(con)
    assert "translated successfully" not in said
    if taken is None:
        assert "No OATH blob was written." in said
        assert status == 0   # the operator's own cancel
        assert sorted(os.listdir(out)) == ["tok-3"] and b3.read_bytes() == b"old third\n"
        return
    if taken == "file":
        assert f"File not written. {b2}: File exists; the existing file is kept" in said
        assert b2.read_bytes() == b"planted\n"
    else:
        # The name was free when the blobs were made ready: nothing was
        # there to differ from, and no blob goes through a link.
        assert f"{b2}: is a link, and this file is not written through a link" in said
        assert "the file that was there" not in said
        assert said.count("overwrite") == 0
        assert os.readlink(b2) == str(tmp_path / "victim")
        if taken == "link":
            assert (tmp_path / "victim").read_bytes() == b"planted\n"
        else:
            assert os.listdir(tmp_path / "victim") == []
    assert f"OATH blobs written: {b1}\n" in said.replace("\r\n", "\n")
    assert f"OATH blobs not written: {b2}, {b3}" in said
    assert status == 100
    assert len(b1.read_bytes()) == 160 and b3.read_bytes() == b"old third\n"
    assert sorted(os.listdir(out)) == ["tok-1", "tok-2", "tok-3"]   # nothing waiting left


# Three blobs; the folder's sync after one blob's rename fails (the file-fault
# shim fails that call). The blob is in place: the screen says it may be
# missing after a crash, the other blobs still take their names, all three are
# listed as written, and the operation counts as failed.
@pytest.mark.parametrize("which", [0, 1, 2])
@pytest.mark.parametrize("call", ["open", "fsync"])
def test_pskc_blob_whose_folder_cannot_be_synced_is_said(console_hsm, build_dir, tmp_path, which, call):
    from test_file_faults import read_log, shim_env
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["tok-1", "tok-2", "tok-3"]))
    hsm.add_user(USER, PASSWORD)

    def run(out, log, at=None):
        out.mkdir()
        env = shim_env(build_dir, hsm.env(), out, log, at, "EIO" if at is not None else None)
        with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port], env=env) as con:
            con.expect("HSM User Password:")
            con.password(PASSWORD)
            con.expect("Option: ")
            mark = len(con.transcript())
            translate(con, pskc, str(out), "16")
            con.expect("Press ENTER key to continue...")
            said = con.transcript()[mark:].replace("\r\n", "\n")
            return said, leave_menus(con)

    measured = tmp_path / "measured"
    said, status = run(measured, tmp_path / "measured.log")
    assert "File translated successfully." in said and status == 0, said
    calls = read_log(tmp_path / "measured.log")
    renames = [i for i, c in enumerate(calls) if c.name == "rename"]
    assert len(renames) == 3, calls
    # The folder's own call right after the blob's rename.
    sync = next(c for c in calls[renames[which] + 1:] if c.path == str(measured) and
                c.name.replace("openat", "open") == call)

    out = tmp_path / "blobs"
    said, status = run(out, tmp_path / "row.log", sync.index)
    failed = [c for c in read_log(tmp_path / "row.log") if c.failed]
    assert [(c.name, c.path) for c in failed] == [(sync.name, str(out))], failed
    blobs = [out / n for n in ("tok-1", "tok-2", "tok-3")]
    assert ("File written, but its folder could not be synced, so it may be missing after a crash. "
            f"{blobs[which]}: Input/output error") in said
    assert f"OATH blobs written: {blobs[0]}, {blobs[1]}, {blobs[2]}\n" in said
    assert "not written" not in said and "translated successfully" not in said
    assert status == 100
    assert sorted(os.listdir(out)) == ["tok-1", "tok-2", "tok-3"]
    for blob in blobs:
        assert blob.read_bytes() == (measured / blob.name).read_bytes()


# A link at a blob's name, there before the translation (to a file outside
# the folder, to a folder, dangling) or put there while the HSM translated:
# the name came from the document, so the link is refused and named, never
# written through, whatever the operator would answer.
@pytest.mark.parametrize("kind, when", [("file", "before"), ("folder", "before"), ("dangling", "before"),
                                        ("file", "during")])
def test_pskc_blob_name_that_is_a_link_is_refused(console_hsm, build_dir, tmp_path, kind, when):
    hsm = console_hsm
    put_key(hsm, "mk", 9, 0)
    pskc = tmp_path / "tokens.pskc"
    pskc.write_bytes(pskc_container(["tok-1", "tok-2"]))
    out = tmp_path / "blobs"
    out.mkdir()
    b1, b2 = out / "tok-1", out / "tok-2"
    victim = tmp_path / "victim"

    def plant():
        if kind == "file":
            victim.write_bytes(b"precious\n")
        elif kind == "folder":
            victim.mkdir()
        b2.symlink_to(victim)

    if when == "before":
        plant()
    else:
        hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "h", "for_code": 70006}]})
    hsm.add_user(USER, PASSWORD)
    with hsm.console(build_dir, [hsm.addr, USER, "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        mark = len(con.transcript())
        translate(con, pskc, str(out), "16")
        if when == "during":
            hsm.control({"cmd": "held", "name": "h", "timeout_ms": 20000})
            plant()
            hsm.control({"cmd": "release", "name": "h"})
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        status = leave_menus(con)
    assert f"{b2}: is a link, and this file is not written through a link" in said, said
    assert "overwrite" not in said and "translated successfully" not in said
    assert "No OATH blob was written." in said
    assert status == 100
    assert os.readlink(b2) == str(victim) and not b1.exists()
    if kind == "file":
        assert victim.read_bytes() == b"precious\n"
    elif kind == "folder":
        assert os.listdir(victim) == []
    else:
        assert not victim.exists()
    assert sorted(os.listdir(out)) == ["tok-2"]


def test_pkcs8_and_public_key_imports(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    p8 = tmp_path / "in.p8"
    p8.write_bytes(openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:p8password", "-outform", "DER",
                           data=pem))
    spki = tmp_path / "pub.der"
    spki.write_bytes(openssl("pkey", "-pubout", "-outform", "DER", data=pem))
    with logged_in(hsm, build_dir) as con:
        menu(con, IMPORT, ASYMMETRIC, 3)
        dialog(con, [("File (local): ", str(p8)), ("Option: ", "1"), ("Option: ", "8"),
                     ("Password (ENTER for clear text import): ", ("pw", "p8password")),
                     ("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Key Name (HSM): ", "p8key")])
        con.expect("File imported successfully.")
        finish(con)
        menu(con, 5)
        dialog(con, [("File (local): ", str(spki)), ("Exportable (y/[n]):", "n"),
                     ("Define an Usage Profile (y/[n]):", "n"), ("Public key name: ", "pubkey")])
        con.expect("File loaded successfully.")
        finish(con)
    kept = objects(hsm)
    assert (kept["p8key"]["alg"], kept["p8key"]["attrs"]) == (6, 0x1)
    assert bytes.fromhex(kept["p8key"]["public_key_der"]) == spki.read_bytes()
    assert "pubkey" in kept
