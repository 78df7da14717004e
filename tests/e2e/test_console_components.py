# SPDX-License-Identifier: Apache-2.0
"""The console's key-component ceremonies against the simulated HSM: export as
three custodian components, import in one session, and the distributed
ceremony of custodian partitions and an assembly partition. Check values
are computed here with the openssl command line and Python's cryptography."""
import re

import pytest

from console_payment_support import (AES128, PASSWORD, TDES112, aes, back, dialog, go, kcv_cmac, kcv_ecb, logged_in,
                                     objects, openssl_kcv, pause, put_key, xor)
from console_support import HELD_SIGNALS, signal_at_held_step

EXPORT = ("Modules...", "EFT...", "Export Key...")
IMPORT = ("Modules...", "EFT...", "Import Key...", "Key Components")
DISTRIBUTED = IMPORT + ("Distributed Key Ceremony...",)
CLEAR = "\x1b[3J"


def eft_log(hsm, code):
    return hsm.control({"cmd": "eft", "op": "log", "code": code})["requests"]


def read_parts(con, count_hex):
    """Walks the three custodian screens and the final one; the components
    and check values shown."""
    parts, kcvs = [], []
    con.expect("Press ENTER key to continue...")  # after the HSM's answer
    con.enter()
    for n in (1, 2, 3):
        screen = con.expect("Press ENTER key to continue...")
        found = re.search(rf"Key material Part {n}:\n\n([0-9A-F]+)\n", screen)
        assert found, repr(screen)
        part = found.group(1)
        kcv = re.search(r"Key Check Value:\n\n([0-9A-F]+)\n", screen).group(1)
        assert len(kcv) == count_hex
        parts.append(bytes.fromhex(part))
        kcvs.append(bytes.fromhex(kcv))
        con.enter()
        splash = con.expect("Press ENTER key to continue...")
        assert f"Part {n} exported successfully." in splash and part not in con.text()
        con.enter()
    screen = con.expect("Key exported successfully.")
    final = bytes.fromhex(re.search(r"Final Key Check Value:\n\n([0-9A-F]+)\n", screen).group(1))
    return parts, kcvs, final


@pytest.mark.parametrize("jcb", [False, True])
def test_tdes_export_parts_xor_to_the_key(console_hsm, build_dir, jcb):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "zpk", 2, TDES112)
        go(con, *EXPORT)
        con.expect("Option: ")
        go(con, "Key Components")
        dialog(con, [("Key name (HSM): ", "zpk"), ("Use JCB format (y/[n]): ", "y" if jcb else "n")])
        start = len(con.raw)
        width = 8 if jcb else 3
        parts, kcvs, final = read_parts(con, 2 * width)
        pause(con)
        back(con, 3)
    assert xor(*parts) == TDES112
    for part, kcv in zip(parts, kcvs):
        assert kcv == openssl_kcv(part, 2, width)
    assert final == openssl_kcv(TDES112, 2, width)
    # Each custodian screen starts by clearing the scrollback.
    assert con.raw[start:].decode(errors="replace").count(CLEAR) >= 7


@pytest.mark.parametrize("kind", ["KCV", "CMAC"])
def test_aes_export_part_check_values_are_computed_by_the_console(console_hsm, build_dir, kind):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "ak", 7, AES128)
        go(con, *EXPORT)
        con.expect("Option: ")
        go(con, "Key Components")
        dialog(con, [("Key name (HSM): ", "ak"), ("Check value format:", None),
                     ("Option: ", "1" if kind == "KCV" else "2")])
        parts, kcvs, final = read_parts(con, 6)
        pause(con)
        back(con, 3)
    assert xor(*parts) == AES128
    for part, kcv in zip(parts, kcvs):
        assert kcv == (openssl_kcv(part, 7) if kind == "KCV" else kcv_cmac(part))
    assert final == (openssl_kcv(AES128, 7) if kind == "KCV" else kcv_cmac(AES128))
    assert [r["type"] for r in eft_log(hsm, 30029)] == [1 if kind == "KCV" else 2]


def test_export_refusals(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_key(hsm, "ak", 7, AES128)
        put_key(hsm, "locked", 2, TDES112, attrs=0)
        put_key(hsm, "hm", 94, bytes(32))
        go(con, *EXPORT)
        con.expect("Option: ")
        go(con, "Key Components")
        dialog(con, [("Key name (HSM): ", "ak"), ("Check value format:", None), ("Option: ", "0")])
        con.expect("Operation cancelled!")
        pause(con)
        go(con, "Key Components")
        dialog(con, [("Key name (HSM): ", "locked"), ("Use JCB format (y/[n]): ", "")])
        con.expect("Key is not exportable!")
        pause(con)
        go(con, "Key Components")
        dialog(con, [("Key name (HSM): ", "hm")])
        con.expect("Error invalid key.")
        pause(con)
        back(con, 3)
    assert eft_log(hsm, 30029) == [] and eft_log(hsm, 30007) == []


def type_part(con, n, part, kcv):
    con.expect("Press ENTER key to continue...")
    con.enter()
    dialog(con, [(f"Key material Part {n} ({2 * len(part)} hexadecimal characters):", part.hex().upper()),
                 ("Key Check Value (6 hexadecimal characters):", kcv.hex().upper())])
    con.expect(f"Key material Part {n} entered ok.")


def test_single_session_tdes_import_with_two_parts_sends_a_zero_third(console_hsm, build_dir):
    hsm = console_hsm
    p1 = bytes.fromhex("1111111111111111FEDCBA9876543210")
    p2 = xor(p1, TDES112)
    with logged_in(hsm, build_dir) as con:
        go(con, *IMPORT)
        con.expect("Option: ")
        go(con, "Single-Session Key Ceremony")
        dialog(con, [("Option: ", "2"), ("Use 2 parts (y/[n]):", "y"), ("Key Name (HSM): ", "tk"),
                     ("Size (bits): ", None), ("Option: ", "1")])
        type_part(con, 1, p1, openssl_kcv(p1, 2))
        type_part(con, 2, p2, openssl_kcv(p2, 2))
        con.expect("Press ENTER key to continue...")
        con.enter()
        dialog(con, [("Final Key Check Value (6 hexadecimal characters):", openssl_kcv(TDES112, 2).hex())])
        con.expect("Key imported successfully.")
        pause(con)
        back(con, 4)
    sent = bytes.fromhex(eft_log(hsm, 30005)[0]["payload_hex"])
    assert sent[91:115] == bytes(24) and sent[115:118] == bytes.fromhex("8CA64D")
    assert sent[115:118] == openssl_kcv(bytes(8), 1)
    assert objects(hsm)["tk"]["alg"] == 2


def test_three_mismatches_end_the_import(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        go(con, *IMPORT)
        con.expect("Option: ")
        go(con, "Single-Session Key Ceremony")
        dialog(con, [("Option: ", "1"), ("Use 2 parts (y/[n]):", ""), ("Key Name (HSM): ", "dk"),
                     ("Press ENTER key to continue...", "")])
        for attempt in range(3):
            dialog(con, [("Key material Part 1 (16 hexadecimal characters):", "0123456789ABCDEF"),
                         ("Key Check Value (6 hexadecimal characters):", "000000")])
            if attempt < 2:
                con.expect("Key and Check Value doesn't match. Please try again...")
        con.expect("Key and Check Value doesn't match.")
        pause(con)
        back(con, 4)
    assert eft_log(hsm, 30005) == [] and "dk" not in objects(hsm)


def test_single_session_aes_import(console_hsm, build_dir):
    hsm = console_hsm
    parts = [bytes(range(16)), bytes(range(16, 32)), bytes(range(32, 48))]
    key = xor(*parts)
    with logged_in(hsm, build_dir) as con:
        go(con, *IMPORT)
        con.expect("Option: ")
        go(con, "Single-Session Key Ceremony")
        dialog(con, [("Option: ", "3"), ("Key Name (HSM): ", "aesk"), ("Size (bits):", None), ("Option: ", "1"),
                     ("Exportable (y/[n]):", "y"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Check value format:", None), ("Option: ", "2")])
        for n, part in enumerate(parts, 1):
            type_part(con, n, part, kcv_cmac(part))
        con.expect("Press ENTER key to continue...")
        con.enter()
        dialog(con, [("Final Key Check Value (6 hexadecimal characters):", kcv_cmac(key).hex())])
        con.expect("Key imported successfully.")
        pause(con)
        back(con, 4)
    entry = eft_log(hsm, 30027)[0]
    assert entry["cmac"] is True and entry["attrs"] == 1
    assert objects(hsm)["aesk"]["alg"] == 7


HEX_6 = "Invalid hexadecimal value. Type exactly 6 hexadecimal characters."
LENGTH_6 = "Invalid length. Type exactly 6 hexadecimal characters."
# A typed component or check value of the single-session ceremony that is
# not the hexadecimal its prompt asks for is refused in words naming the
# length, ends the import with nothing sent, and counts (100): never
# "Operation cancelled!".
REFUSED_CEREMONY = {
    "part-not-hexadecimal": (0, "part", "Z" * 32, "Invalid hexadecimal value. Type exactly 32 hexadecimal characters."),
    "part-too-short": (0, "part", "0123", "Invalid length. Type exactly 32 hexadecimal characters."),
    "kcv-not-hexadecimal": (0, "kcv", "ZZZZZZ", HEX_6),
    "kcv-too-short": (1, "kcv", "82E1", LENGTH_6),
    "final-not-hexadecimal": (2, "final", "D2B91Z", HEX_6),
    "final-too-long": (2, "final", "D2B91C00", LENGTH_6),
}


@pytest.mark.parametrize("name", list(REFUSED_CEREMONY))
def test_a_refused_typed_value_ends_the_ceremony_counted(console_hsm, build_dir, name):
    hsm = console_hsm
    at, field, typed, words = REFUSED_CEREMONY[name]
    p1 = bytes.fromhex("1111111111111111FEDCBA9876543210")
    parts = [p1, xor(p1, TDES112)]
    with logged_in(hsm, build_dir, failed=True) as con:
        go(con, *IMPORT)
        con.expect("Option: ")
        go(con, "Single-Session Key Ceremony")
        dialog(con, [("Option: ", "2"), ("Use 2 parts (y/[n]):", "y"), ("Key Name (HSM): ", "tk"),
                     ("Size (bits): ", None), ("Option: ", "1")])
        mark = len(con.transcript())
        for n in range(at):
            type_part(con, n + 1, parts[n], openssl_kcv(parts[n], 2))
        con.expect("Press ENTER key to continue...")
        con.enter()
        if field == "final":
            dialog(con, [("Final Key Check Value (6 hexadecimal characters):", typed)])
        else:
            dialog(con, [(f"Key material Part {at + 1} (32 hexadecimal characters):",
                          typed if field == "part" else parts[at].hex())])
            if field == "kcv":
                dialog(con, [("Key Check Value (6 hexadecimal characters):", typed)])
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        con.enter()
        con.expect("Option: ")
        back(con, 4)
    assert words in said, said
    assert "Operation cancelled!" not in said and "successfully" not in said, said
    assert eft_log(hsm, 30005) == [] and "tk" not in objects(hsm)


# A size outside its numbered list ends the ceremony with no request at
# all: not even the keep-alive probe that follows an HSM's refusal.
@pytest.mark.parametrize("typed", ["3", "0", "1abc", "4294967297"])
def test_a_refused_size_sends_nothing(console_hsm, build_dir, typed):
    hsm = console_hsm
    with logged_in(hsm, build_dir, failed=True) as con:
        go(con, *IMPORT)
        con.expect("Option: ")
        go(con, "Single-Session Key Ceremony")
        dialog(con, [("Option: ", "2"), ("Use 2 parts (y/[n]):", "y"), ("Key Name (HSM): ", "tk"),
                     ("Size (bits): ", None)])
        con.expect("Option: ")
        before = len(hsm.requests())
        con.answer(typed)
        con.expect("Press ENTER key to continue...")
        said, sent = con.transcript(), hsm.requests()[before:]
        con.enter()
        con.expect("Option: ")
        back(con, 4)
    assert "Invalid option. Choose a number from 1 to 2." in said.split("Size (bits)")[-1], said
    assert sent == [], sent


def test_a_refused_assembly_answer_sends_nothing(console_hsm, build_dir):
    hsm = console_hsm
    for user, acl in (("cust1", 0), ("cust2", 0), ("assembler", 0x80 | 0x20 | 0x1)):
        hsm.add_user(user, PASSWORD, acl=acl)
    parts = [bytes.fromhex("00112233445566778899AABBCCDDEEFF"), bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0")]
    for i, part in enumerate(parts, 1):
        custodian(hsm, build_dir, f"cust{i}", f"p{i}", part)
    said = []
    with logged_in(hsm, build_dir, user="assembler", add=False, failed=True) as con:
        # A number of parts out of "(2/[3])" is refused, never taken as the
        # default three; an expected check value that is not six hexadecimal
        # characters is refused, never sent.
        for count, kcv in (("4", None), ("1abc", None), ("2", "ZZZZZZ"), ("2", "82E1")):
            go(con, *DISTRIBUTED)
            con.expect("Option: ")
            go(con, "Assembly key")
            mark = len(con.transcript())
            dialog(con, [("Key Name (HSM): ", "merged"), ("Number of parts (2/[3]):", count)])
            if kcv is not None:
                for i in (1, 2):
                    dialog(con, [(f"Custodian {i}: ", f"cust{i}"), (f"Part {i} Id: ", f"p{i}")])
                dialog(con, [("Expected KCV (6 hexadecimal characters):", kcv)])
            con.expect("Press ENTER key to continue...")
            said.append(con.transcript()[mark:])
            con.enter()
            con.expect("Option: ")
            back(con, 5)
    assert "Invalid option. Choose a number from 2 to 3." in said[0] and "Custodian 1" not in said[0]
    assert "Invalid option. Choose a number from 2 to 3." in said[1] and "Custodian 1" not in said[1]
    assert HEX_6 in said[2] and LENGTH_6 in said[3]
    assert not any("Operation cancelled!" in t or "successfully" in t for t in said), said
    assert eft_log(hsm, 30030) == [] and "merged" not in objects(hsm, "assembler")


def custodian(hsm, build_dir, user, part_name, part, assembly="assembler", fault=None):
    with logged_in(hsm, build_dir, user=user, add=False, failed=fault is not None) as con:
        if fault is not None:  # after the login's own reads
            hsm.control({"cmd": "script", "actions": [fault]})
        go(con, *DISTRIBUTED)
        con.expect("Option: ")
        go(con, "Import part as a custodian")
        dialog(con, [("Key Assembly Partition: ", assembly), ("Part Name (HSM): ", part_name), ("Option: ", "2"),
                     ("Size (bits):", None), ("Option: ", "1"),
                     ("Key material Part (32 hexadecimal characters):", part.hex()),
                     ("Key Check Value (6 hexadecimal characters):", openssl_kcv(part, 2).hex())])
        out = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        back(con, 5)
        return out


def test_distributed_ceremony(console_hsm, build_dir):
    hsm = console_hsm
    for user, acl in (("cust1", 0), ("cust2", 0), ("cust3", 0), ("assembler", 0x80 | 0x20 | 0x1)):
        hsm.add_user(user, PASSWORD, acl=acl)
    parts = [bytes.fromhex("00112233445566778899AABBCCDDEEFF"), bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"),
             bytes.fromhex("FEDCBA98765432100123456789ABCDEF")]
    for i, part in enumerate(parts, 1):
        out = custodian(hsm, build_dir, f"cust{i}", f"p{i}", part)
        assert "Key part imported successfully as X9.24 custodian component." in out
        assert "Partition assembler has been granted read access to the objects in your partition." in out
    state = hsm.control({"cmd": "user_admin", "op": "state"})["users"]
    assert state["assembler"]["acl"] == (0x80 | 0x20 | 0x1) & ~0x40F | 0x2
    assert objects(hsm, "cust1")["p1"]["attrs"] == 0x1a000000
    key = xor(*parts)
    with logged_in(hsm, build_dir, user="assembler", add=False) as con:
        go(con, *DISTRIBUTED)
        con.expect("Option: ")
        go(con, "Assembly key")
        dialog(con, [("Key Name (HSM): ", "merged"), ("Number of parts (2/[3]):", "")])
        for i in (1, 2, 3):
            dialog(con, [(f"Custodian {i}: ", f"cust{i}"), (f"Part {i} Id: ", f"p{i}")])
        dialog(con, [("Expected KCV (6 hexadecimal characters):", openssl_kcv(key, 2).hex())])
        con.expect("Key assembled successfully from X9.24 parts.")
        pause(con)
        back(con, 5)
    merged = eft_log(hsm, 30030)
    assert merged[-1]["parts"] == ["cust1/p1", "cust2/p2", "cust3/p3"]
    assert objects(hsm, "assembler")["merged"]["alg"] == 2


def test_assembly_of_parts_of_different_algorithms_sends_nothing(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("assembler", PASSWORD, acl=0)
    hsm.add_user("c1", PASSWORD, acl=0)
    hsm.control({"cmd": "user_admin", "op": "trust", "truster": "c1", "trustee": "assembler", "perm": 2})
    put_key(hsm, "a", 2, TDES112, owner="c1")
    put_key(hsm, "b", 7, AES128, owner="c1")
    with logged_in(hsm, build_dir, user="assembler", add=False, failed=True) as con:
        go(con, *DISTRIBUTED)
        con.expect("Option: ")
        go(con, "Assembly key")
        dialog(con, [("Key Name (HSM): ", "m"), ("Number of parts (2/[3]):", "2"), ("Custodian 1: ", "c1"),
                     ("Part 1 Id: ", "a"), ("Custodian 2: ", "c1"), ("Part 2 Id: ", "b")])
        out = con.expect("Press ENTER key to continue...")
        assert "Error: key parts have different algorithms:" in out
        assert "Part 1 (c1/a): 3des-112" in out and "Part 2 (c1/b): aes-128" in out
        con.enter()
        con.expect("Option: ")
        back(con, 5)
    assert eft_log(hsm, 30030) == []


def test_failed_acl_read_leaves_the_partition_word(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("cust1", PASSWORD, acl=0)
    hsm.add_user("assembler", PASSWORD, acl=0x80 | 0x400)
    part = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    out = custodian(hsm, build_dir, "cust1", "p1", part, fault={"kind": "error", "code": 5004, "for_code": 30})
    assert "Error retrieving user acl." in out and "(5004)" in out
    state = hsm.control({"cmd": "user_admin", "op": "state"})["users"]
    assert state["assembler"]["acl"] == 0x80 | 0x400
    assert not any(r["code"] == 23 for r in hsm.requests())


CUSTODIAN_SIGNAL_STEPS = {
    # the signal while the part is imported: the grant is not asked, the
    # part taken back
    19: "Key part 'p1' was removed again: nothing was imported.",
    # the signal while the grant is at the HSM: the part stays, granted
    23: "Partition assembler has been granted read access to the objects in your partition.",
}


def custodian_part_sent_with_a_held_step(hsm, con, held_at):
    """Distributed Key Ceremony, Import part as a custodian of an AES-128
    part p1 for partition assembler, the HSM holding step held_at ("h")."""
    hsm.add_user("cust1", PASSWORD, acl=0)
    hsm.add_user("assembler", PASSWORD, acl=0x80 | 0x400)
    part = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    con.expect("Option: ")
    go(con, *DISTRIBUTED)
    con.expect("Option: ")
    go(con, "Import part as a custodian")
    dialog(con, [("Key Assembly Partition: ", "assembler"), ("Part Name (HSM): ", "p1"), ("Option: ", "2"),
                 ("Size (bits):", None), ("Option: ", "1"),
                 ("Key material Part (32 hexadecimal characters):", part.hex()),
                 ("Key Check Value (6 hexadecimal characters):", None)])
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "h", "for_code": held_at}]})
    con.answer(openssl_kcv(part, 2).hex())


@pytest.mark.parametrize("sig, held_at, said", [
    (sig, held_at, said) for held_at, said in CUSTODIAN_SIGNAL_STEPS.items() for sig in HELD_SIGNALS])
def test_an_ending_signal_waits_for_the_custodian_step_at_the_hsm(console_hsm, build_dir, sig, held_at, said):
    import signal
    hsm = console_hsm
    number = getattr(signal, "SIG" + sig)
    with hsm.console(build_dir, [hsm.addr, "cust1", "-p", hsm.port]) as con:
        custodian_part_sent_with_a_held_step(hsm, con, held_at)
        signal_at_held_step(con, hsm, number)
        assert con.wait_exit() == 128 + number   # the console ends as the signal ends it
        shown = con.transcript().split("Key Check Value")[-1]
    assert said in shown, shown
    granted = hsm.control({"cmd": "user_admin", "op": "state"})["users"]["assembler"]["acl"]
    if held_at == 19:
        assert "The console was interrupted before the read access was granted." in shown
        assert "imported successfully" not in shown
        assert "p1" not in objects(hsm, "cust1") and granted == 0x80 | 0x400
        assert not any(r["code"] == 23 for r in hsm.requests())
    else:
        assert "Key part imported successfully as X9.24 custodian component." in shown
        assert "p1" in objects(hsm, "cust1") and granted == (0x80 | 0x400) & ~0x40F | 0x2
