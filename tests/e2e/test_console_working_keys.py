# SPDX-License-Identifier: Apache-2.0
"""The console's working-key screens (export and import under a DES/3DES KEK)
and EMV issuer certificate requests against the simulated HSM; the values
are computed here with Python's cryptography, hashlib and openssl."""
import hashlib
import os
import re

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import algorithms, modes

from console_payment_support import (PASSWORD, TDES112, TDES168, back, dialog, generate, go, logged_in, objects,
                                     openssl_kcv, pause, put_key, run, tdes)

EFT = ("Modules...", "EFT...")
KEK = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
KEK_PROMPT = "Key Encryption Key (DES or 3DES) (HSM): "


def eft_log(hsm, code):
    return hsm.control({"cmd": "eft", "op": "log", "code": code})["requests"]


@pytest.mark.parametrize("choice,mode,kcv_len", [("1", 1, 3), ("2", 2, 3), ("3", 4, 8)])
def test_export_modes(console_hsm, build_dir, choice, mode, kcv_len):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "wk", 2, TDES112)
        put_key(hsm, "kek", 2, KEK)
        go(con, *EFT, "Export Key...")
        con.expect("Option: ")
        go(con, "With KEK DES/3DES")
        dialog(con, [("Key name (HSM): ", "wk"), (KEK_PROMPT, "kek"), ("Mode: ", None), ("Option: ", choice)])
        shown = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        back(con, 3)
    block = bytes.fromhex(re.search(r"Out Block: \n\n([0-9A-F]+)\n", shown).group(1))
    kcv = re.search(r"Key Check Value:\n\n([0-9A-F]+)\n", shown).group(1)
    assert len(kcv) == 2 * kcv_len
    assert bytes.fromhex(kcv) == openssl_kcv(TDES112, 2, kcv_len)
    assert eft_log(hsm, 30006)[0]["mode"] == mode
    if mode == 1:
        assert run(tdes(KEK), modes.ECB(), block, decrypt=True) == TDES112
    elif mode == 2:
        assert run(tdes(KEK), modes.CBC(bytes(8)), block, decrypt=True) == TDES112


def des_kcv(part):
    return run(algorithms.TripleDES(part * 3), modes.ECB(), bytes(8))[:3]


def import_start(con, name, type_choice, mode_choice, multiple=None):
    go(con, *EFT, "Import Key...")
    con.expect("Option: ")
    go(con, "With KEK DES/3DES")
    dialog(con, [(KEK_PROMPT, "kek"), ("Imported Key Name (HSM): ", name), ("Key Type: ", None),
                 ("Option: ", type_choice), ("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n"),
                 ("Operation Type:", None), ("Option: ", mode_choice)])
    if multiple is not None:
        dialog(con, [("Multiple keys (y/[n]): ", multiple)])
    con.expect("Press ENTER key to continue...")
    con.enter()


def test_single_block_imports(console_hsm, build_dir):
    hsm = console_hsm
    des_key = bytes.fromhex("0123456789ABCDEF")
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "kek", 2, KEK)
        # 3DES-112 in one block, mode JCB: the summary says "Raw".
        import_start(con, "w3", "2", "3", multiple="n")
        block = run(tdes(KEK), modes.ECB(), TDES112)
        screen = con.expect("Key material Part 1 (32 hexadecimal characters):")
        assert re.search(r"Operation Type: +Raw", screen) and re.search(r"Multiple parts: +no", screen)
        con.answer(block.hex())
        dialog(con, [("Key Check Value (6 hexadecimal characters):", openssl_kcv(TDES112, 2).hex())])
        out = con.expect("Press ENTER key to continue...")
        assert "Key imported successfully." in out
        con.enter()
        con.expect("Option: ")
        back(con, 3)
        # DES never asks for several blocks.
        start = len(con.transcript())
        import_start(con, "w1", "1", "1")
        dialog(con, [("Key material Part 1 (16 hexadecimal characters):",
                      run(tdes(KEK), modes.ECB(), des_key).hex()),
                     ("Key Check Value (6 hexadecimal characters):", des_kcv(des_key).hex())])
        con.expect("Key imported successfully.")
        pause(con)
        back(con, 3)
        assert "Multiple keys" not in con.transcript()[start:]
    sent = eft_log(hsm, 30021)
    assert [e["mode"] for e in sent] == [4, 1]
    assert {"w3", "w1"} <= set(objects(hsm))


def test_multi_block_import_and_cancel(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "kek", 2, KEK)
        import_start(con, "w168", "3", "1", multiple="y")
        con.expect("This import procedure will receive the component(s) of the key and")
        con.expect("Press ENTER key to continue...")
        con.enter()
        for i in range(3):
            piece = TDES168[8 * i:8 * i + 8]
            screen = con.expect(f"Key material Part {i + 1} (16 hexadecimal characters):")
            assert re.search(r"Multiple parts: +yes", screen)
            con.answer(run(tdes(KEK), modes.ECB(), piece).hex())
            dialog(con, [("Key Check Value (6 hexadecimal characters):", des_kcv(piece).hex()),
                         ("Press ENTER key to continue...", "")])
        dialog(con, [("Final Key Check Value (6 hexadecimal characters or ENTER for none):", ""),
                     ("Press ENTER key to continue...", "")])
        con.expect("Key imported successfully.")
        pause(con)
        back(con, 3)
        # ENTER at a component cancels: nothing is sent.
        import_start(con, "w112", "2", "2", multiple="y")
        dialog(con, [("Press ENTER key to continue...", ""), ("Key material Part 1 (16 hexadecimal characters):", "")])
        out = con.expect("Press ENTER key to continue...")
        assert "Operation cancelled!" in out
        con.enter()
        con.expect("Option: ")
        back(con, 3)
    sent = eft_log(hsm, 30021)
    assert len(sent) == 1
    payload = bytes.fromhex(sent[0]["payload_hex"])
    assert payload[75:78] == des_kcv(TDES168[:8]) and payload[99:102] == bytes(3)
    assert "w168" in objects(hsm) and "w112" not in objects(hsm)


def kek_import_answers(multiple):
    """The prompts of a 3DES-112 import under the KEK, with their valid answers."""
    block = run(tdes(KEK), modes.ECB(), TDES112)
    if not multiple:
        return [("Key material Part 1 (32 hexadecimal characters):", block.hex().upper()),
                ("Key Check Value (6 hexadecimal characters):", openssl_kcv(TDES112, 2).hex().upper())]
    steps = [("Press ENTER key to continue...", "")]
    for i in range(2):
        piece = TDES112[8 * i:8 * i + 8]
        steps += [(f"Key material Part {i + 1} (16 hexadecimal characters):", block[8 * i:8 * i + 8].hex().upper()),
                  ("Key Check Value (6 hexadecimal characters):", des_kcv(piece).hex().upper()),
                  ("Press ENTER key to continue...", "")]
    return steps + [("Final Key Check Value (6 hexadecimal characters or ENTER for none):",
                     openssl_kcv(TDES112, 2).hex().upper())]


def replaced(steps, prompt, nth, typed):
    """The steps up to the nth answer at prompt, which gets typed instead."""
    out, seen = [], 0
    for text, answer in steps:
        if prompt in text:
            if seen == nth:
                return out + [(text, typed)]
            seen += 1
        out.append((text, answer))
    raise AssertionError(prompt)


HEX_16 = "Invalid hexadecimal value. Type exactly 16 hexadecimal characters."
HEX_6 = "Invalid hexadecimal value. Type exactly 6 hexadecimal characters."
LENGTH_32 = "Invalid length. Type exactly 32 hexadecimal characters."
LENGTH_16 = "Invalid length. Type exactly 16 hexadecimal characters."
LENGTH_6 = "Invalid length. Type exactly 6 hexadecimal characters."
# Every typed value of the import that is not the hexadecimal it asks for is
# refused in words naming the length, the key is not imported and the
# session counts a failure (100): never "Operation cancelled!", and a final
# check value that cannot be read is never taken as "none".
REFUSED_KEK_IMPORT = {
    "single-part-not-hexadecimal": (False, "Key material Part 1", 0, "Z" * 32, "Invalid hexadecimal value. Type "
                                    "exactly 32 hexadecimal characters."),
    "single-part-too-short": (False, "Key material Part 1", 0, "0123", LENGTH_32),
    "single-part-too-long": (False, "Key material Part 1", 0, "00" * 17, LENGTH_32),
    "single-kcv-not-hexadecimal": (False, "Key Check Value", 0, "ZZZZZZ", HEX_6),
    "single-kcv-too-short": (False, "Key Check Value", 0, "82E1", LENGTH_6),
    "multi-part-2-not-hexadecimal": (True, "Key material Part 2", 0, "Z" * 16, HEX_16),
    "multi-part-2-too-short": (True, "Key material Part 2", 0, "0123", LENGTH_16),
    "multi-kcv-2-not-hexadecimal": (True, "Key Check Value", 1, "ZZZZZZ", HEX_6),
    "multi-final-not-hexadecimal": (True, "Final Key Check Value", 0, "D2B91Z", HEX_6),
    "multi-final-too-short": (True, "Final Key Check Value", 0, "D2B9", LENGTH_6),
    "multi-final-too-long": (True, "Final Key Check Value", 0, "D2B91C00", LENGTH_6),
}


@pytest.mark.parametrize("name", list(REFUSED_KEK_IMPORT))
def test_a_refused_value_imports_nothing_and_fails(console_hsm, build_dir, name):
    hsm = console_hsm
    multiple, prompt, nth, typed, words = REFUSED_KEK_IMPORT[name]
    with logged_in(hsm, build_dir, failed=True) as con:
        put_key(hsm, "kek", 2, KEK)
        import_start(con, "wk2", "2", "1", multiple="y" if multiple else "n")
        mark = len(con.transcript())
        dialog(con, replaced(kek_import_answers(multiple), prompt, nth, typed))
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        con.enter()
        con.expect("Option: ")
        back(con, 3)
    assert words in said and "Key 'wk2' was not imported." in said, said
    assert "Operation cancelled!" not in said and "successfully" not in said, said
    assert eft_log(hsm, 30021) == [] and "wk2" not in objects(hsm)


def test_a_typed_final_check_value_is_sent_and_the_end_of_input_there_sends_nothing(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "kek", 2, KEK)
        import_start(con, "wk2", "2", "1", multiple="y")
        dialog(con, kek_import_answers(True) + [("Press ENTER key to continue...", "")])
        con.expect("Key imported successfully.")
        pause(con)
        back(con, 3)
    assert len(eft_log(hsm, 30021)) == 1 and "wk2" in objects(hsm)
    sent = bytes.fromhex(eft_log(hsm, 30021)[0]["payload_hex"])
    assert openssl_kcv(TDES112, 2) in sent
    # The end of input at the final check value, or at the pause after it,
    # is the operator's cancel: nothing is sent, and the console ends as at
    # any end of input (1).
    steps = kek_import_answers(True)
    for name, answered in (("wk3", steps[:-1] + [(steps[-1][0], None)]),
                           ("wk4", steps + [("Press ENTER key to continue...", None)])):
        with hsm.console(build_dir, [hsm.addr, "alice", "-p", hsm.port]) as con:
            con.expect("HSM User Password:")
            con.password(PASSWORD)
            con.expect("Option: ")
            import_start(con, name, "2", "1", multiple="y")
            dialog(con, answered)
            con.end_input()
            assert con.wait_exit() == 1, name
            said = con.transcript().split("Final Key Check Value")[-1]
        assert "Operation cancelled!" in said and "successfully" not in said, (name, said)
        assert len(eft_log(hsm, 30021)) == 1 and name not in objects(hsm), name


@pytest.mark.parametrize("choice,ext,second", [("1", ".INP", ".hash"), ("2", ".SIP", ".HIP"), ("3", ".CSR", None),
                                               ("4", "", None)])
def test_emv_certificate_requests(console_hsm, build_dir, tmp_path, choice, ext, second):
    hsm = console_hsm
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    base = out_dir / "req"
    with logged_in(hsm, build_dir) as con:
        spki = bytes.fromhex(generate(hsm, "ik", 5)["public_key_der"])
        go(con, *EFT, "EMV CSR")
        dialog(con, [("RSA Key Name (HSM): ", "ik"), ("CSR type:", None), ("Option: ", choice)])
        steps = [("(6): ", "0A0B0C")]
        if choice in ("2", "4"):
            steps.append(("Issuer Public Key File Index(6): ", "000001"))
        elif choice == "1":
            steps.append(("Service ID(8): ", "11223344"))
        steps += [("Issuer ID(BIN)(8): ", "45678901"), ("Cert. Exp. Date(MMYY): ", "1229"),
                  ("File (local): ", str(base))]
        dialog(con, steps)
        con.expect("File exported successfully.")
        pause(con)
        back(con, 2)
    files = sorted(os.listdir(out_dir))
    request = (out_dir / ("req" + ext)).read_bytes()
    pub = serialization.load_der_public_key(spki).public_numbers()
    assert pub.n.to_bytes(128, "big") in request and request[0] == int(choice)
    assert files == sorted(["req" + ext] + (["req" + second] if second else []))
    if second == ".hash":
        text = (out_dir / "req.hash").read_text()
        assert text == "".join("0x%02X " % b for b in hashlib.sha1(request).digest())
        assert len(text.split()) == 20
    elif second == ".HIP":
        assert (out_dir / "req.HIP").read_bytes() == hashlib.sha224(request).digest()


# A Visa request writes two files: the hash, then the request. When the
# folder's sync after either rename fails (the file-fault shim fails it),
# that file is in place and said to be possibly missing after a crash, the
# other still takes its name, and the operation counts as failed.
@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("call", ["open", "fsync"])
def test_emv_request_whose_folder_cannot_be_synced_is_said(console_hsm, build_dir, tmp_path, which, call):
    from console_support import OPERATION_FAILED
    from test_file_faults import read_log, shim_env
    hsm = console_hsm
    hsm.add_user("alice", PASSWORD, acl=0x80)
    generate(hsm, "ik", 5)

    def request(out_dir, log, at=None):
        out_dir.mkdir()
        env = shim_env(build_dir, hsm.env(), out_dir, log, at, "EIO" if at is not None else None)
        with hsm.console(build_dir, [hsm.addr, "alice", "-p", hsm.port], env=env) as con:
            con.expect("HSM User Password:")
            con.password(PASSWORD)
            con.expect("Option: ")
            mark = len(con.transcript())
            go(con, *EFT, "EMV CSR")
            dialog(con, [("RSA Key Name (HSM): ", "ik"), ("CSR type:", None), ("Option: ", "1"), ("(6): ", "0A0B0C"),
                         ("Service ID(8): ", "11223344"), ("Issuer ID(BIN)(8): ", "45678901"),
                         ("Cert. Exp. Date(MMYY): ", "1229"), ("File (local): ", str(out_dir / "req"))])
            pause(con)
            said = con.transcript()[mark:]
            back(con, 2)
            con.answer("0")
            return said, con.wait_exit()

    measured = tmp_path / "measured"
    said, status = request(measured, tmp_path / "measured.log")
    assert "File exported successfully." in said and status == 0, said
    calls = read_log(tmp_path / "measured.log")
    renames = [i for i, c in enumerate(calls) if c.name == "rename"]
    assert [calls[i].path for i in renames] == [str(measured / "req.hash"), str(measured / "req.INP")], calls
    sync = next(c for c in calls[renames[which] + 1:] if c.path == str(measured) and
                c.name.replace("openat", "open") == call)

    out_dir = tmp_path / "out"
    said, status = request(out_dir, tmp_path / "row.log", sync.index)
    failed = [c for c in read_log(tmp_path / "row.log") if c.failed]
    assert [(c.name, c.path) for c in failed] == [(sync.name, str(out_dir))], failed
    named = out_dir / ("req.hash", "req.INP")[which]
    assert ("File written, but its folder could not be synced, so it may be missing after a crash. "
            f"{named}: Input/output error") in said
    assert "File exported successfully." not in said and "Error" not in said
    assert status == OPERATION_FAILED
    assert sorted(os.listdir(out_dir)) == ["req.INP", "req.hash"]
    for name in ("req.INP", "req.hash"):
        assert (out_dir / name).read_bytes() == (measured / name).read_bytes()


def test_emv_request_to_an_unwritable_path(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    with logged_in(hsm, build_dir, failed=True) as con:
        generate(hsm, "ik", 5)
        go(con, *EFT, "EMV CSR")
        dialog(con, [("RSA Key Name (HSM): ", "ik"), ("CSR type:", None), ("Option: ", "3"), ("Key ID(6): ", "010203"),
                     ("Issuer ID(BIN)(8): ", "45678901"), ("Cert. Exp. Date(MMYY): ", "1229"),
                     ("File (local): ", str(tmp_path / "missing" / "req"))])
        con.expect("Error opening the file.")
        pause(con)
        back(con, 2)
