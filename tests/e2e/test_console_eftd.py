# SPDX-License-Identifier: Apache-2.0
"""The console's VAR Udeduv screen (payment daemon configuration and LMK
encryption) against the simulated HSM."""
import json
import re

import pytest
from cryptography.hazmat.primitives.ciphers import modes

from console_payment_support import PASSWORD, TDES112, dialog, entry_number, go, logged_in, put_key, run, tdes

LMK = bytes.fromhex("0123456789ABCDEFFEDCBA9876543210")
LMK_VARIANT_3 = 0x6A  # the third variant's first-byte mask
WORKING = bytes.fromhex("1122334455667788")


def daemon(hsm):
    return hsm.control({"cmd": "admin", "op": "get"})["eftd"]


def eft_log(hsm, code):
    return hsm.control({"cmd": "eft", "op": "log", "code": code})["requests"]


def open_screen(con):
    go(con, "Modules...", "VAR Udeduv")
    return con.expect("Option: ")


def choices(screen):
    return [m.group(1) for m in re.finditer(r"^ ?\d+ - (.+)$", screen, re.M)]


def choose(con, screen, text):
    con.answer(str(entry_number(screen, text)))


def leave(con, screen=None):
    """Exit at the screen's own list, then the pause and back to the main menu."""
    con.answer("0")
    con.expect("Operation cancelled!")
    to_modules(con)


def to_modules(con, paused=False):
    """The pause after the screen ended, then from the Modules menu back to the main menu."""
    if not paused:
        con.expect("Press ENTER key to continue...")
    con.enter()
    con.expect("Option: ")
    con.answer("0")
    con.expect("Option: ")


def test_owner_choices_activation_and_edit(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    with logged_in(hsm, build_dir, user="eftd2", acl=0) as con:
        screen = open_screen(con)
        assert choices(screen)[:4] == ["Authorize Host Commands", "Edit", "Reset", "Encrypt under LMK"]
        choose(con, screen, "Authorize Host Commands")
        dialog(con, [("Do you want enable partition eftd2 (y/[n])? ", "y")])
        con.expect("Partition eftd2 is now authorized.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        screen = con.expect("Option: ")
        assert choices(screen)[:4] == ["Deauthorize Host Commands", "Edit", "Reset", "Encrypt under LMK"]
        # ENTER skips both lengths; only "Restrict KCV" is sent, and an alias is set.
        choose(con, screen, "Edit")
        dialog(con, [("Message header length (int 1-255) [2]: ", ""), ("PIN length (int 5-13) [4]: ", ""),
                     ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", "k1"),
                     ("Alias (press ENTER to delete mapping): ", "a1")])
        con.expect("EFTd key alias completed successfully.")
        con.expect("EFTd configuration completed successfully.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        screen = con.expect("Option: ")
        state = daemon(hsm)
        assert (state["msg-hdr-len"], state["pin-len"], state["restrict-kcv"]) == (2, 4, 1)
        assert state["alias"] == {"k1": "a1"}
        # An empty alias deletes the mapping; a valid length is sent.
        choose(con, screen, "Edit")
        dialog(con, [("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", ""),
                     ("Restrict KCV ([y]/n): ", ""), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", "k1"),
                     ("Alias (press ENTER to delete mapping): ", "")])
        con.expect("EFTd configuration completed successfully.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        screen = con.expect("Option: ")
        assert daemon(hsm)["alias"] == {} and daemon(hsm)["msg-hdr-len"] == 8
        leave(con, screen)
    sent = [r["code"] for r in hsm.requests() if 32001 <= r["code"] <= 32007]
    assert sent.count(32005) == 0 and sent.count(32004) == 1 and sent.count(32006) == 2


# Every answer is checked before the first change: a refused one (a length
# out of its range, also after a valid one, or an alias past its field)
# ends the edit with the configuration as it was, counted as failed.
LONG = "k" * 300
REFUSED_EDITS = [
    ([("Message header length (int 1-255) [2]: ", "0")], "Enter a number from 1 to 255."),
    ([("Message header length (int 1-255) [2]: ", "256")], "Enter a number from 1 to 255."),
    ([("Message header length (int 1-255) [2]: ", "9" * 300)], "Enter a number from 1 to 255."),
    ([("Message header length (int 1-255) [2]: ", ""), ("PIN length (int 5-13) [4]: ", "4")],
     "Enter a number from 5 to 13."),
    ([("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", "14")],
     "Enter a number from 5 to 13."),
    ([("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", "6"),
      ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", LONG)],
     "Invalid string length. At most 159 bytes (an accented letter takes 2, some symbols 3 or 4)."),
    # Refused as soon as it is typed: the alias is not asked for a name that cannot be sent.
    ([("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", "6"),
      ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", "\u00e9" * 80)],
     "Invalid string length. At most 159 bytes (an accented letter takes 2, some symbols 3 or 4)."),
    ([("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", ""),
      ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", "k1"),
      ("Alias (press ENTER to delete mapping): ", LONG)],
     "Invalid string length. At most 159 bytes (an accented letter takes 2, some symbols 3 or 4)."),
]


@pytest.mark.parametrize("answers,words", REFUSED_EDITS, ids=range(len(REFUSED_EDITS)))
def test_a_refused_answer_ends_the_edit_with_nothing_changed(console_hsm, build_dir, answers, words):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    before = daemon(hsm)
    with logged_in(hsm, build_dir, user="eftd2", acl=0, failed=True) as con:
        screen = open_screen(con)
        choose(con, screen, "Edit")
        mark = len(con.transcript())
        con.expect(answers[0][0])
        asked = len(hsm.requests())
        con.answer(answers[0][1])
        dialog(con, answers[1:])
        con.expect("The EFTd configuration was not changed.")
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        # a refused answer sends nothing: no request, and no probe either
        sent = hsm.requests()[asked:]
        to_modules(con, paused=True)
    assert sent == [], sent
    assert words in said
    assert "completed successfully" not in said and "Operation cancelled!" not in said
    assert "Answer too long" not in said
    assert not any(32004 <= r["code"] <= 32007 for r in hsm.requests())
    assert daemon(hsm) == before


def test_several_partitions_offer_no_owner_choices(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    doc = {"prt": [{"eftd": 1, "activ": 1, "msg-hdr-len": 2, "pin-len": 4, "restrict-kcv": 0, "alias": []},
                   {"eftd": 2, "activ": 0, "msg-hdr-len": 2, "pin-len": 4, "restrict-kcv": 0, "alias": []}]}
    hsm.control({"cmd": "admin", "op": "set_eftd_doc", "text": json.dumps(doc)})
    with logged_in(hsm, build_dir, user="eftd2", acl=0) as con:
        screen = open_screen(con)
        assert "Partition eftd1" in screen and "Partition eftd2" in screen
        assert choices(screen)[0] == "Encrypt under LMK"
        assert "Authorize" not in screen and "Reset" not in screen
        leave(con, screen)
    with logged_in(hsm, build_dir, user="admin", acl=0x80) as con:
        screen = open_screen(con)
        assert choices(screen)[:2] == ["Reset", "Encrypt under LMK"]
        choose(con, screen, "Reset")
        dialog(con, [("Reset the configuration of ALL EFTd partitions (y/[n])? ", "")])
        con.expect("Operation cancelled!")
        to_modules(con)
    assert not any(r["code"] == 32002 for r in hsm.requests())


def lmk_run(con, partition, pair, key, variant, scheme=""):
    screen = open_screen(con)
    choose(con, screen, "Encrypt under LMK")
    screen = con.expect("LMK Partition [eftd0]: ")
    assert "HSM - Modules - VAR Udeduv - Encrypt under LMK" in con.text()
    con.answer(partition)
    dialog(con, [("LMK Pair Number (00..19): ", pair), ("Key Name (HSM): ", key), ("Variant ([0]..9): ", variant),
                 ("Key Scheme (U/Z/T/Y/X/[0]): ", scheme)])
    out = con.expect("Press ENTER key to continue...")
    con.enter()
    con.expect("Option: ")
    if "successfully" in out:  # the screen comes again after a success: leave it
        leave(con)
    else:
        con.answer("0")
        con.expect("Option: ")
    return out


def test_lmk_encryption(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    hsm.add_user("eftd2", PASSWORD, acl=0)
    hsm.add_user("eftd0", PASSWORD, acl=0)
    with logged_in(hsm, build_dir, user="admin", acl=0x80, failed=True) as con:
        for owner in ("eftd2", "eftd0"):
            put_key(hsm, "LMK07" if owner == "eftd2" else "LMK05", 2, LMK, owner=owner)
            hsm.control({"cmd": "user_admin", "op": "trust", "truster": owner, "trustee": "admin", "perm": 2})
        put_key(hsm, "wk", 1, WORKING, owner="admin")
        out = lmk_run(con, "eftd2", "7", "wk", "3", "U")
        lmk = bytes([LMK[0] ^ LMK_VARIANT_3]) + LMK[1:]
        expected = "U" + run(tdes(lmk), modes.ECB(), WORKING).hex().upper()
        assert "Encrypt under LMK07 successfully." in out and expected in out
        # ENTER at the partition: a user that is not a daemon user gets eftd0.
        out = lmk_run(con, "", "5", "wk", "")
        assert "Encrypt under LMK05 successfully." in out
        assert run(tdes(LMK), modes.ECB(), WORKING).hex().upper() in out
        # The highest variant the prompt offers goes out as typed.
        out = lmk_run(con, "eftd2", "7", "wk", "9")
        assert "Encrypt under LMK07 successfully." in out
        # The HSM's refusal is said and counted.
        out = lmk_run(con, "eftd2", "8", "wk", "")
        assert "Encrypt under LMK error." in out
    sent = lmk_requests(hsm)
    names = [p[:50].rstrip(b"\0").decode() for p in sent]
    assert names == ["eftd2/LMK07", "eftd0/LMK05", "eftd2/LMK07", "eftd2/LMK08"]
    assert [p[50] for p in sent] == [3, 0, 9, 0]
    assert [p[101] for p in sent] == [ord("U"), ord("0"), ord("0"), ord("0")]


def lmk_requests(hsm):
    return [bytes.fromhex(r["payload_hex"]) for r in hsm.requests(32008) if "payload_hex" in r] or \
        [bytes.fromhex(r["payload_hex"]) for r in eft_log(hsm, 32008)]


# Every answer of Encrypt under LMK that its reader refuses ends the screen
# with nothing encrypted, said with the prompt's own limit or range, and
# counted (100): never replaced by the default an empty answer takes, never
# "Operation cancelled!", and never sent for the HSM to refuse.
LMK_ANSWERS = ["LMK Partition [eftd0]: ", "LMK Pair Number (00..19): ", "Key Name (HSM): ", "Variant ([0]..9): ",
               "Key Scheme (U/Z/T/Y/X/[0]): "]
LMK_VALID = ["eftd2", "7", "wk", "3", "U"]
AT_MOST_16 = "Answer too long! At most 16 bytes may be typed (an accented letter takes 2, some symbols 3 or 4)."
REFUSED_LMK = {
    "partition-17": (0, "p" * 17, AT_MOST_16),
    "partition-300": (0, "p" * 300, AT_MOST_16),
    "pair-20": (1, "20", "Enter a number from 0 to 19."),
    "pair-text": (1, "1abc", "Enter a number from 0 to 19."),
    "pair-300-digits": (1, "9" * 300, "Enter a number from 0 to 19."),
    "key-name-300": (2, "k" * 300, "Invalid string length. At most 49 bytes (an accented letter takes 2, some symbols 3 or 4)."),
    "variant-10": (3, "10", "Enter a number from 0 to 9."),
    "variant-255": (3, "255", "Enter a number from 0 to 9."),
    "variant-negative": (3, "-1", "Enter a number from 0 to 9."),
    "variant-text": (3, "1abc", "Enter a number from 0 to 9."),
    "variant-300-digits": (3, "9" * 300, "Enter a number from 0 to 9."),
    "scheme-two": (4, "ZZ", "Answer too long! At most 1 byte may be typed (an accented letter takes 2, some symbols 3 or 4)."),
    "scheme-300": (4, "Z" * 300, "Answer too long! At most 1 byte may be typed (an accented letter takes 2, some symbols 3 or 4)."),
    "scheme-2-byte-letter": (4, "\u00e9", "Answer too long! At most 1 byte may be typed (an accented letter takes 2, some symbols 3 or 4)."),
    # Only the schemes the prompt lists are sent.
    **{f"scheme-{letter}": (4, letter, "Invalid key scheme. Type one of U, Z, T, Y, X or 0.")
       for letter in ("Q", "u", "1", "#")},
}


@pytest.mark.parametrize("name", list(REFUSED_LMK))
def test_a_refused_lmk_answer_encrypts_nothing(console_hsm, build_dir, name):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    hsm.add_user("eftd2", PASSWORD, acl=0)
    at, typed, words = REFUSED_LMK[name]
    with logged_in(hsm, build_dir, user="admin", acl=0x80, failed=True) as con:
        put_key(hsm, "LMK07", 2, LMK, owner="eftd2")
        hsm.control({"cmd": "user_admin", "op": "trust", "truster": "eftd2", "trustee": "admin", "perm": 2})
        put_key(hsm, "wk", 1, WORKING, owner="admin")
        screen = open_screen(con)
        choose(con, screen, "Encrypt under LMK")
        mark = len(con.transcript())
        dialog(con, list(zip(LMK_ANSWERS[:at], LMK_VALID[:at])) + [(LMK_ANSWERS[at], typed)])
        out = con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        con.enter()
        con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
    assert words in said, said
    assert "Nothing was encrypted." in said or at == 2, said
    assert "successfully" not in said and "Operation cancelled!" not in said, said
    for later in LMK_ANSWERS[at + 1:]:
        assert later not in said
    assert lmk_requests(hsm) == []


def test_a_refused_step_names_the_settings_already_changed(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    # The HSM refuses the PIN length after it took the header length.
    hsm.control({"cmd": "script", "actions": [{"kind": "error", "code": 0x3000, "for_code": 32005,
                                               "read_payload": True}]})
    with logged_in(hsm, build_dir, user="eftd2", acl=0, failed=True) as con:
        screen = open_screen(con)
        choose(con, screen, "Edit")
        mark = len(con.transcript())
        dialog(con, [("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", "6"),
                     ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "n")])
        con.expect("EFTd settings changed before the failure: message header length 8.")
        said = con.transcript()[mark:]
        to_modules(con)
    assert "Error defining EFTd configuration." in said and "completed successfully" not in said
    state = daemon(hsm)
    assert (state["msg-hdr-len"], state["pin-len"], state["restrict-kcv"]) == (8, 4, 0)
