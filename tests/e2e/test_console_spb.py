# SPDX-License-Identifier: Apache-2.0
"""The console's SPB screens against the simulated HSM: participant keys,
certificate requests and certificates checked with the openssl command line,
PKCS#12 in and out, and SPB messages encoded, decoded and dumped from local
files."""
import os
import re

import pytest
from console_support import OPERATION_FAILED
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from console_modules_support import choose, leave, open_module
from console_objects_support import dialog, finish, logged_in, objects, openssl, put_key

ENCODE_CODE, DECODE_CODE = 40001, 40002
SRC = "Source (ISPB[@Domain], CA@SN or ENTER for none): "
DST = "Destination (ISPB[@Domain], CA@SN or ENTER for none): "
IN = "SPB Message input file (local): "
OUT = "SPB output file (local): "


def spb_log(hsm, code):
    return hsm.control({"cmd": "spb", "op": "log", "code": code})["requests"]


def encode(con, src, dst, special="0", error_code="0A", v3="n"):
    choose(con, "Encode Message")
    dialog(con, [(SRC, ""), (DST, ""), (IN, src), (OUT, dst), ("Error Code(2, hexa): ", error_code),
                 ("Special Treatment(2, decimal): ", special), ("Encode GEN01 (y/[n]):", "y"),
                 ("Use V3 header (y/[n]):", v3), ("Use CIP(y/[n]):", "n")])
    con.expect("Message encoded successfully.")
    finish(con)


def decode(con, src, dst, remove_padding="y"):
    choose(con, "Decode Message")
    dialog(con, [(SRC, ""), (DST, ""), (IN, src), (OUT, dst), ("Accept Expired Cert (y/[n]): ", "n"),
                 ("Auto Update Cert (y/[n]): ", "n"), ("Remove Padding (y/[n]): ", remove_padding),
                 ("Use CIP(y/[n]):", "n")])
    con.expect("Message decoded successfully.")
    finish(con)


def message(size, seed):
    data = bytearray(os.urandom(size))
    if size:
        data[-1] = seed  # not a zero: padding removal gives the message back whole
    return bytes(data)


# "Special Treatment" is one byte; bits 0x02 and 0x08 of it mark a zipped
# message, whose padding decoding leaves alone (the empty one has none).
@pytest.mark.parametrize("size,parts,special,c4,v3", [
    (100 * 1024, [32768, 32768, 32768, 4096], "0", 0, False),
    (65536, [32768, 32768], "1", 1, False),
    (65536, [32768, 32768], "0", 0, True),
    (0, [], "44", 44, False),
    (0, [], "255", 255, False),
])
def test_encode_then_decode(console_hsm, build_dir, tmp_path, size, parts, special, c4, v3):
    hsm = console_hsm
    hsm.control({"cmd": "spb", "op": "clear"})
    clear, coded, back = tmp_path / "clear.bin", tmp_path / "coded.spb", tmp_path / "back.bin"
    clear.write_bytes(message(size, 0x5A))
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        encode(con, str(clear), str(coded), special=special, v3="y" if v3 else "n")
        decode(con, str(coded), str(back))
        leave(con)
    enc = spb_log(hsm, ENCODE_CODE)[-1]
    # ENTER at source and destination: no identifiers (the library fills
    # the fields of a message without participants).
    none = "aa" * 49 + "00"
    assert enc["src_raw"] == enc["dst_raw"] == none
    assert (enc["c3"], enc["c4"], enc["msg_len"]) == (0x0A, c4, size)
    assert enc["parts"] == parts
    # The file starts with the header the HSM returned, then the body.
    data = coded.read_bytes()
    assert data[:588].hex() == enc["header_hex"]
    assert data[2] == (3 if v3 else 2)
    # A V2 body is padded to whole 8-byte blocks, a V3 body carries a 16-byte tag.
    assert len(data) == 588 + (size + 16 if v3 else size + 8 - size % 8 if size else 0)
    dec = spb_log(hsm, DECODE_CODE)[-1]
    assert (dec["src_raw"], dec["dst_raw"], dec["msg_len"]) == (none, none, len(data))
    assert dec.get("parts", []) == [min(32768, len(data) - 588 - i) for i in range(0, len(data) - 588, 32768)]
    assert back.read_bytes() == clear.read_bytes()
    # Both outputs can be clear payment messages: their owner's alone.
    assert os.stat(coded).st_mode & 0o777 == 0o600 and os.stat(back).st_mode & 0o777 == 0o600


# A refused value (a special treatment past its byte, an error code that is
# not one hexadecimal byte) is said, ends the encode with nothing sent, and
# counts as a failed operation: it is never taken for the operator's cancel.
REFUSED_ENCODE = ([("0A", special, "Invalid number value. Enter a number from 0 to 255.")
                   for special in ["256", "300", "-1", "4294967297", "1abc", "yes", "9" * 300]]
                  + [(code, None, "Invalid hexadecimal value.") for code in ["ZZ", "A", "-1"]]
                  + [(code, None, "Invalid length.") for code in ["123", "0x1"]])


@pytest.mark.parametrize("error_code, special, words", REFUSED_ENCODE)
def test_a_refused_encode_value_ends_the_encode_counted(console_hsm, build_dir, tmp_path, error_code, special,
                                                        words):
    hsm = console_hsm
    hsm.control({"cmd": "spb", "op": "clear"})
    clear, coded = tmp_path / "clear.bin", tmp_path / "coded.spb"
    clear.write_bytes(message(1024, 0x5A))
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        choose(con, "Encode Message")
        dialog(con, [(SRC, ""), (DST, ""), (IN, str(clear)), (OUT, str(coded))])
        con.expect("Error Code(2, hexa): ")
        mark = len(con.transcript())
        con.answer(error_code)
        if special is not None:
            dialog(con, [("Special Treatment(2, decimal): ", special)])
        finish(con)
        said = con.transcript()[mark:]
        assert words in said and "Operation cancelled!" not in said, said
        assert "Encode GEN01" not in said and (special is not None or "Special Treatment" not in said)
        leave(con, OPERATION_FAILED)  # a refused number that is not asked again ends the operation undone
    assert spb_log(hsm, ENCODE_CODE) == []
    assert not coded.exists()


def test_a_failed_encode_or_decode_leaves_no_output_file_behind(console_hsm, build_dir, tmp_path):
    """A failed message stream leaves its session lost: the console ends
    after saying so, one login per failure."""
    hsm = console_hsm
    hsm.control({"cmd": "spb", "op": "clear"})
    clear, garbage = tmp_path / "clear.bin", tmp_path / "garbage.spb"
    clear.write_bytes(message(100 * 1024, 0x5A))
    garbage.write_bytes(b"\x01" * 700)
    coded, back = tmp_path / "coded.spb", tmp_path / "back.bin"
    back.write_bytes(b"an older file in the way")

    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        # A cancel after the output was created removes it.
        choose(con, "Encode Message")
        dialog(con, [(SRC, ""), (DST, ""), (IN, str(clear)), (OUT, str(coded)), ("Error Code(2, hexa): ", "")])
        con.expect("Operation cancelled!")
        assert not coded.exists()
        # The HSM refuses the message once its output was created.
        finish(con)
        choose(con, "Encode Message")
        dialog(con, [(SRC, ""), (DST, ""), (IN, str(clear)), (OUT, str(coded))])
        hsm.sim.script({"kind": "error", "code": 5004, "for_code": ENCODE_CODE, "read_payload": True})
        dialog(con, [("Error Code(2, hexa): ", "0A"), ("Special Treatment(2, decimal): ", "0"),
                     ("Encode GEN01 (y/[n]):", "y"), ("Use V3 header (y/[n]):", "n"), ("Use CIP(y/[n]):", "n")])
        con.expect("Error encoding SPB message.")
        # the stream's failure left the session out of step: the console ends
        assert con.wait_exit() == 255
        assert "Error session expired." in con.transcript()
        assert not coded.exists()

    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        listing = sorted(os.listdir(tmp_path))
        choose(con, "Decode Message")
        dialog(con, [(SRC, ""), (DST, ""), (IN, str(garbage)), (OUT, str(back)),
                     ("File already exists, overwrite (y/[n]): ", "y"),
                     ("Accept Expired Cert (y/[n]): ", "n"), ("Auto Update Cert (y/[n]): ", "n"),
                     ("Remove Padding (y/[n]): ", "y"), ("Use CIP(y/[n]):", "n")])
        con.expect("Error decoding SPB message.")
        assert con.wait_exit() == 255
        # The older file is replaced only by a whole message.
        assert back.read_bytes() == b"an older file in the way"
        assert sorted(os.listdir(tmp_path)) == listing


def test_an_input_that_cannot_be_read_is_refused_before_the_stream(console_hsm, build_dir, tmp_path):
    """A folder opens but cannot be read: it is refused when it is named,
    with the path and the reason, and no stream is started."""
    hsm = console_hsm
    folder, coded = tmp_path / "folder", tmp_path / "coded.spb"
    folder.mkdir()
    (folder / "inside.bin").write_bytes(b"x" * 5000)  # a folder of some size
    hsm.control({"cmd": "spb", "op": "clear"})
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        choose(con, "Encode Message")
        dialog(con, [(SRC, ""), (DST, ""), (IN, str(folder))])
        finish(con)
        assert "Is a directory" in con.transcript()
        assert not coded.exists()
        assert hsm.requests(ENCODE_CODE) == []
        assert spb_log(hsm, ENCODE_CODE) == []
        leave(con, OPERATION_FAILED)  # an input refused ends the operation undone


def test_dump_removes_padding_from_the_last_chunk_only(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    spki = bytes.fromhex(put_key(hsm, "receiver", 6, 0)["public_key_der"])
    pub = serialization.load_der_public_key(spki)
    session_key = os.urandom(24)
    data = bytearray(os.urandom(40000))
    data[32760:32768] = bytes(8)  # zeros at the end of the first chunk stay
    data[-4:] = bytes(4)          # with the 8 bytes of padding, 12 zeros end the message
    body = bytes(data) + bytes(8)
    enc = Cipher(algorithms.TripleDES(session_key), modes.CBC(session_key[:8])).encryptor()
    header = bytearray(588)
    header[0:2] = (588).to_bytes(2, "big")
    header[2] = 2
    header[76:332] = pub.encrypt(session_key, padding.PKCS1v15())
    msg = tmp_path / "msg.spb"
    msg.write_bytes(bytes(header) + enc.update(body) + enc.finalize())
    kept, trimmed, v3 = tmp_path / "kept.bin", tmp_path / "trimmed.bin", tmp_path / "v3.spb"
    header[2] = 3
    v3.write_bytes(bytes(header) + bytes(16))
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        key_file = tmp_path / "session.key"
        for out, remove, key_out in ((trimmed, "y", ""), (kept, "n", str(key_file))):
            choose(con, "Dump Message")
            dialog(con, [("Key Name (HSM): ", "receiver"), (IN, str(msg)), (OUT, str(out)),
                         ("Remove Padding (y/[n]): ", remove),
                         ("Session key output file(ENTER for dump on screeen): ", key_out)])
            con.expect("Message decoded successfully.")
            assert (session_key.hex().upper() in con.text()) == (key_out == "")
            finish(con)
        choose(con, "Dump Message")
        dialog(con, [("Key Name (HSM): ", "receiver"), (IN, str(v3)), (OUT, str(tmp_path / "v3.out")),
                     ("Remove Padding (y/[n]): ", "n"),
                     ("Session key output file(ENTER for dump on screeen): ", "")])
        con.expect("V3 message decryption is not supported by dump option. Please, use the decode option.")
        finish(con)
        leave(con)
    # The session key's file is readable by its owner only.
    assert key_file.read_bytes() == session_key and os.stat(key_file).st_mode & 0o077 == 0
    assert trimmed.read_bytes() == bytes(data)
    assert kept.read_bytes() == body


def csr_subject_answers(csr):
    """The PKCS#10 request's subject answers after its environment, and its output file."""
    return [("Certificate Sequencial Number: ", "001"), ("Institution's name: ", "Banco Teste"),
            ("Institution's Sisbacen  Code: ", "12345"), ("Institution's CNPJ Base Number (ISPB): ", "12345678"),
            ("City (optional, ENTER to continue): ", ""), ("State (optional, ENTER to continue): ", ""),
            ("Output File (local) (ENTER to dump on screen): ", str(csr))]


def generate_spb_key(con, hsm):
    """Generates the SPB key of ISPB 12345678 (not exportable, no usage
    profile) from the SPB menu; its name on the HSM."""
    choose(con, "Generate Key")
    dialog(con, [("ISPB: ", "12345678"), ("Domain (optional, ENTER for none): ", ""),
                 ("Exportable (y/[n]):", "n"), ("Define an Usage Profile (y/[n]):", "n")])
    con.expect("Key generated successfully.")
    finish(con)
    return next(n for n in objects(hsm) if n.startswith("k_12345678_"))


def import_pkcs8(con, path, ispb):
    choose(con, "Import PKCS#8")
    dialog(con, [("File (local): ", str(path)), ("Option: ", "1"), ("Option: ", "8"),
                 ("Password (ENTER for clear text import): ", ("pw", "")), ("ISPB: ", ispb),
                 ("Domain (optional, ENTER for none): ", ""), ("Exportable (y/[n]):", "y"),
                 ("Define an Usage Profile (y/[n]):", "n")])
    con.expect("File imported successfully.")
    finish(con)


# The environment of a request is P or T, in either case: any other answer
# (a yes/no one included) asks again, and the letter typed after it is taken.
ENVIRONMENT_ROWS = {
    "x-then-P": (["x", "P"], "P"),
    "x-then-t": (["x", "t"], "T"),
    "y-n-then-p": (["y", "n", "p"], "P"),
    "two-letters-then-T": (["PT", "T"], "T"),
}


@pytest.mark.parametrize("row", list(ENVIRONMENT_ROWS))
def test_a_wrong_environment_answer_is_asked_again(console_hsm, build_dir, tmp_path, row):
    hsm = console_hsm
    answers, env = ENVIRONMENT_ROWS[row]
    csr = tmp_path / "req.pem"
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        key = generate_spb_key(con, hsm)
        choose(con, "Generate PKCS#10 CSR")
        dialog(con, [("Private Key name (HSM): ", key), ("Option: ", "1")])
        for answer in answers[:-1]:
            dialog(con, [("Environment (P/[T]): ", answer), ("Please, answer 'T' or 'P':", None)])
        dialog(con, [("Environment (P/[T]): ", answers[-1])] + csr_subject_answers(csr))
        con.expect("File exported successfully.")
        finish(con)
        leave(con)
    subject = openssl("req", "-in", str(csr), "-noout", "-subject", "-nameopt", "RFC2253").decode()
    assert f"CN=Banco Teste {env}001" in subject, subject


# A text past its field is refused whole with the field's limit in bytes,
# and the operation fails; nothing is asked of the HSM.
def too_long(limit):
    return f"Invalid string length. At most {limit} bytes (an accented letter takes 2, some symbols 3 or 4)."


TOO_LONG_ROWS = {
    "genkey-ispb-9": ("Generate Key", [("ISPB: ", "1" * 9)], too_long(8)),
    "genkey-domain-6": ("Generate Key", [("ISPB: ", "12345678"), ("Domain (optional, ENTER for none): ", "d" * 6)],
                        too_long(5)),
    "csr-key-name-50": ("Generate PKCS#10 CSR", [("Private Key name (HSM): ", "k" * 50)], too_long(49)),
    "csr-key-name-25-2-byte-letters": ("Generate PKCS#10 CSR", [("Private Key name (HSM): ", "\u00e9" * 25)],
                                       too_long(49)),
}


@pytest.mark.parametrize("row", list(TOO_LONG_ROWS))
def test_a_text_past_its_field_is_refused_with_its_limit(console_hsm, build_dir, row):
    hsm = console_hsm
    entry, steps, words = TOO_LONG_ROWS[row]
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        sent = len(hsm.requests())
        choose(con, entry)
        mark = len(con.transcript())
        dialog(con, steps)
        con.expect(words)
        said = con.transcript()[mark:]
        finish(con)
        leave(con, OPERATION_FAILED)
    assert "Operation cancelled!" not in said, said
    assert [r["code"] for r in hsm.requests()[sent:]] in ([], [1]), "at most the menu's keep-alive probe"


def test_keys_requests_and_certificates(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    csr = tmp_path / "req.pem"
    key_pem, key_der = tmp_path / "k.pem", tmp_path / "k.der"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(key_pem))
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", str(key_pem), "-outform", "DER", "-out", str(key_der))
    cert_pem, cert_der = tmp_path / "c.pem", tmp_path / "c.der"
    openssl("req", "-x509", "-key", str(key_pem), "-out", str(cert_pem), "-days", "30", "-set_serial", "0xAB12",
            "-subj", "/OU=ISPB-87654321/OU=CSPB-4/CN=Banco Teste")
    openssl("x509", "-in", str(cert_pem), "-outform", "DER", "-out", str(cert_der))
    copy, p12 = tmp_path / "copy.der", tmp_path / "out.p12"
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        key = generate_spb_key(con, hsm)
        assert objects(hsm)[key]["alg"] == 6

        choose(con, "Generate PKCS#10 CSR")
        dialog(con, [("Private Key name (HSM): ", key), ("Option: ", "1"), ("Environment (P/[T]): ", "")]
               + csr_subject_answers(csr))
        con.expect("File exported successfully.")
        finish(con)

        import_pkcs8(con, key_der, "87654321")
        choose(con, "Import Certificate")
        dialog(con, [("Domain (optional, ENTER for none): ", ""), ("File (local): ", str(cert_der)),
                     ("Activate certificate (y/[n]): ", "n"), ("Use CIP(y/[n]):", "n")])
        con.expect("Certificate imported successfully.")
        con.expect("CA: 04, SN: " + "0" * 28 + "AB12")
        finish(con)

        choose(con, "Activate Certificate")
        dialog(con, [("Option: ", "4"), ("Serial Number: ", "ab12"), ("Domain (optional, ENTER for none): ", ""),
                     ("User name(ENTER for current user): ", ""), ("Use CIP(y/[n]):", "n")])
        con.expect("Certificate activated successfully.")
        con.expect("ISPB: 87654321, Domain: <none>")
        con.expect("Related Private Key: k_87654321_")
        finish(con)

        choose(con, "Get Certificate")
        dialog(con, [("Option: ", "1"), ("ISPB: ", "87654321"), ("User name(ENTER for current user): ", ""),
                     ("Domain (optional, ENTER for none): ", ""), ("Output File (local): ", str(copy))])
        con.expect("Public key:")
        con.expect("-----END PUBLIC KEY-----")
        report = con.text()
        finish(con)

        choose(con, "Get Certificate")
        dialog(con, [("Option: ", "2"), ("Option: ", "4"), ("Serial Number: ", "AB12"),
                     ("User name(ENTER for current user): ", ""),
                     ("Output File (local): ", str(tmp_path / "no-such-dir" / "c.der"))])
        con.expect("Error opening the file.")
        finish(con)
        assert "Error exporting certificate." not in con.transcript().split("no-such-dir")[-1]

        # Cancelled at the source: nothing is asked of the HSM, nothing written.
        files = set(os.listdir(tmp_path))
        choose(con, "Export PKCS#12")
        dialog(con, [("Source (ISPB[@Domain], CA@SN): ", "")])
        con.expect("Operation cancelled!")
        finish(con)
        assert "File exported successfully." not in con.transcript().split("Export PKCS#12")[-1]
        exported_before = len(hsm.requests(66))
        assert set(os.listdir(tmp_path)) == files

        # Ctrl-C at the confirmation is a cancel, never the clear-text export.
        choose(con, "Export PKCS#12")
        dialog(con, [("Source (ISPB[@Domain], CA@SN): ", "87654321"),
                     ("Password (ENTER for clear text export): ", ("pw", "Spb-Pass-02"))])
        con.expect("Confirm password: ")
        con.password("Spb\x03", enter=False)
        con.expect("Operation cancelled!")
        finish(con)
        assert "File exported successfully." not in con.transcript().split("Confirm password: ")[-1]
        assert len(hsm.requests(66)) == exported_before
        assert set(os.listdir(tmp_path)) == files

        # A folder as the output is refused before the HSM is asked.
        choose(con, "Export PKCS#12")
        dialog(con, [("Source (ISPB[@Domain], CA@SN): ", "87654321"),
                     ("Password (ENTER for clear text export): ", ("pw", "Spb-Pass-02")),
                     ("Confirm password: ", ("pw", "Spb-Pass-02")), ("Output File (local): ", str(tmp_path))])
        con.expect(f"{tmp_path}: Is a directory")
        finish(con)
        assert len(hsm.requests(66)) == exported_before
        assert set(os.listdir(tmp_path)) == files

        choose(con, "Export PKCS#12")
        dialog(con, [("Source (ISPB[@Domain], CA@SN): ", "87654321"),
                     ("Password (ENTER for clear text export): ", ("pw", "Spb-Pass-02")),
                     ("Confirm password: ", ("pw", "Spb-Pass-02")), ("Output File (local): ", str(p12))])
        con.expect("File exported successfully.")
        finish(con)
        leave(con, OPERATION_FAILED)  # the certificate whose file could not be made
    assert exported_before == 0

    openssl("req", "-verify", "-noout", "-in", str(csr))
    subject = openssl("req", "-noout", "-subject", "-nameopt", "compat", "-in", str(csr)).decode()
    assert subject.strip() == "subject=/CN=Banco Teste T001/OU=SISBACEN-12345/OU=ISPB-12345678/O=ICP-Brasil/C=BR"
    assert copy.read_bytes() == cert_der.read_bytes()

    lines = report.splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip().startswith("Subject:"))
    assert lines[at] == " " * 20 + "Subject: OU=ISPB-87654321"
    assert lines[at + 1] == " " * 29 + "OU=CSPB-4"
    assert lines[at + 2] == " " * 29 + "CN=Banco Teste"
    assert lines[at + 3].strip().startswith("Valid from:")
    assert re.search(r"^ +Serial Number: AB12$", report, re.M)
    assert re.search(r"^ +Related Private Key: k_87654321_", report, re.M)

    back = openssl("pkcs12", "-in", str(p12), "-passin", "pass:Spb-Pass-02", "-nokeys", "-clcerts")
    assert openssl("x509", "-outform", "DER", data=back) == cert_der.read_bytes()
    assert os.stat(p12).st_mode & 0o077 == 0


def test_pkcs12_import_activates(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    hsm.control({"cmd": "spb", "op": "clear"})
    key, cert, p12 = tmp_path / "k.pem", tmp_path / "c.pem", tmp_path / "in.p12"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "30",
            "-set_serial", "0x77", "-subj", "/OU=ISPB-11223344/OU=CSPB-2/CN=Participante")
    openssl("pkcs12", "-export", "-inkey", str(key), "-in", str(cert), "-out", str(p12), "-passout", "pass:p12pass")
    with logged_in(hsm, build_dir) as con:
        open_module(con, "SPB")
        choose(con, "Import PKCS#12")
        dialog(con, [("File (local): ", str(p12)), ("Private key password: ", ("pw", "p12pass")),
                     ("Exportable (y/[n]):", "n"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Domain (optional, ENTER for none): ", ""), ("Activate certificate (y/[n]): ", "y"),
                     ("User name(ENTER for current user): ", "")])
        con.expect("File loaded successfully.")
        finish(con)
        choose(con, "Get Certificate")
        dialog(con, [("Option: ", "2"), ("Option: ", "2"), ("Serial Number: ", "77"),
                     ("User name(ENTER for current user): ", ""), ("Output File (local): ", "")])
        con.expect("Public key:")
        con.expect("Press ENTER key to continue...")
        assert re.search(r"Serial Number: 77$", con.text(), re.M)
        con.enter()
        con.expect("Option: ")
        leave(con)
    assert spb_log(hsm, 40005)[-1]["activate"] == 1
    assert "11223344" in objects(hsm)


# The end of input at a value whose default would be sent (an optional
# value, a yes/no question) is a cancel: nothing reaches the HSM, no output
# file, no success line, the console ends with 1.
def spb_cert_files(tmp_path):
    key_pem, cert_pem, cert_der = tmp_path / "k.pem", tmp_path / "c.pem", tmp_path / "c.der"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key_pem), "-out", str(cert_pem),
            "-days", "30", "-set_serial", "0xAB12", "-subj", "/OU=ISPB-87654321/OU=CSPB-4/CN=Banco Teste")
    openssl("x509", "-in", str(cert_pem), "-outform", "DER", "-out", str(cert_der))
    return cert_der


SPB_END_OF_INPUT = {
    "generate-key-domain": ("Generate Key", [("ISPB: ", "12345678")], "Domain (optional, ENTER for none): ",
                            "Key generated successfully."),
    "import-certificate-activate": ("Import Certificate", [("Domain (optional, ENTER for none): ", ""),
                                                           ("File (local): ", "{cert}")],
                                    "Activate certificate (y/[n]): ", "Certificate imported successfully."),
    "import-certificate-cip": ("Import Certificate", [("Domain (optional, ENTER for none): ", ""),
                                                      ("File (local): ", "{cert}"),
                                                      ("Activate certificate (y/[n]): ", "y")],
                               "Use CIP(y/[n]):", "Certificate imported successfully."),
    "encode-cip": ("Encode Message", [(SRC, ""), (DST, ""), (IN, "{message}"), (OUT, "{out}"),
                                      ("Error Code(2, hexa): ", "0A"), ("Special Treatment(2, decimal): ", "0"),
                                      ("Encode GEN01 (y/[n]):", "y"), ("Use V3 header (y/[n]):", "n")],
                   "Use CIP(y/[n]):", "Message encoded successfully."),
    "decode-cip": ("Decode Message", [(SRC, ""), (DST, ""), (IN, "{message}"), (OUT, "{out}"),
                                      ("Accept Expired Cert (y/[n]): ", "n"), ("Auto Update Cert (y/[n]): ", "n"),
                                      ("Remove Padding (y/[n]): ", "y")],
                   "Use CIP(y/[n]):", "Message decoded successfully."),
}


@pytest.mark.parametrize("row", list(SPB_END_OF_INPUT))
def test_end_of_input_at_a_value_sends_nothing(console_hsm, build_dir, tmp_path, row):
    hsm = console_hsm
    entry, answers, at, success = SPB_END_OF_INPUT[row]
    files = {"cert": str(spb_cert_files(tmp_path)), "message": str(tmp_path / "in.bin"),
             "out": str(tmp_path / "out.bin")}
    (tmp_path / "in.bin").write_bytes(message(1000, 7))
    with logged_in(hsm, build_dir) as con:
        before = objects(hsm)
        open_module(con, "SPB")
        choose(con, entry)
        mark = len(con.transcript())
        dialog(con, [(p, a.format(**files)) for p, a in answers])
        con.expect(at)
        con.end_input()
        status = con.wait_exit()
        shown = con.transcript()[mark:]
    assert "Operation cancelled!" in shown, shown
    assert success not in shown, shown
    assert status == 1, shown
    assert objects(hsm) == before, shown
    assert spb_log(hsm, ENCODE_CODE) == [] and spb_log(hsm, DECODE_CODE) == []
    assert not os.path.exists(files["out"])
