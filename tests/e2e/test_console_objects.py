# SPDX-License-Identifier: Apache-2.0
"""The console's object listing, information, metadata, blocking and
removal screens, the object permissions and the single-object backup,
against the simulated HSM."""
import os
import re
import stat

import pytest

from console_objects_support import (ATTRIBUTES, GENERATE, KEY_BACKUP, LIST, P11MAP, PERMISSIONS, REMOVE, dialog,
                                     finish, logged_in, menu, objects, put_key)

ACTIONS = "Option: "


def leave_info_screen(con):
    """Chooses 0 in the actions menu of the information screen."""
    con.expect(ACTIONS)
    con.answer("0")
    finish(con)


def test_listing_of_no_objects(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        con.answer(str(LIST))
        shown = con.expect("Press ENTER key to continue...")
        assert "Name" in shown and "=" * 80 in shown
        assert "Total of objects: 0" in shown
        con.enter()
        con.expect("Option: ")


def test_listing_counts_an_object_that_cannot_be_read(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "a1", 7, 0x1)
    put_key(hsm, "b2", 1, 0)
    with logged_in(hsm, build_dir) as con:
        hsm.control({"cmd": "script", "actions": [{"kind": "error", "code": 5004, "for_code": 4}]})
        con.answer(str(LIST))
        con.expect("Total of objects: 2")
        finish(con)
        rows = [line for line in con.transcript().splitlines() if line.startswith(("a1", "b2"))]
    assert len(rows) == 2
    error_row = [r for r in rows if "error" in r][0]
    assert re.search(r"error \(5004\)\s+x x n/a", error_row)
    good = [r for r in rows if "error" not in r][0]
    assert good.split()[1:4] in (["aes-128", "n", "y"], ["des", "n", "n"])


def test_pkcs11_map_list_cuts_long_labels(console_hsm, build_dir):
    hsm = console_hsm
    with logged_in(hsm, build_dir, "-l") as con:
        menu(con, GENERATE, P11MAP)
        dialog(con, [("MAP Name (HSM): ", "p1"), ("Target Object: ", "t1"), ("Associate(ENTER for none): ", ""),
                     ("CKA_CLASS(hexa/[0x0]): ", ""), ("CKA_APPLICATION(ENTER for none): ", ""),
                     ("CKA_ID(ENTER for none): ", ""), ("CKA_LABEL(ENTER for none): ", "averylonglabel"),
                     ("CKA_TRUSTED([y]/n): ", ""), ("CKA_WRAP_WITH_TRUSTED([y]/n): ", ""),
                     ("CKA_LOCAL([y]/n): ", ""), ("CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ", ""),
                     ("CKA_CERTIFICATE_CATEGORY(n/[0]): ", "")])
        finish(con)
        con.answer("0")
        con.expect("Option: ")
        con.answer("7")  # List(Pkcs11)
        shown = con.expect("Total of objects: 1")
        finish(con)
    row = [line for line in shown.splitlines() if line.startswith("p1")][0]
    assert row.split() == ["p1", "t1", "averyl..."]


def test_information_block_unblock_and_metadata(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "ek", 30, 0x4001)
    with logged_in(hsm, build_dir) as con:
        con.answer(str(ATTRIBUTES))
        dialog(con, [("Name (HSM): ", "ek")])
        actions = con.expect(ACTIONS)
        for line in ["Type: ecc-secp256r1", "Exportable: yes", "Blockchain compatible: yes",
                     "Usage-profile: any usage", "CKA_LABEL: ", " 1 - Block", " 2 - Edit Metadata",
                     " 3 - PKCS#10 CSR"]:
            assert line in actions, line
        con.answer("1")
        dialog(con, [("Confirm blocking object 'ek' (y/[n]): ", "y")])
        con.expect("Object 'ek' successfully blocked.")
        assert objects(hsm)["ek"]["blocked"] is True
        con.expect("Press ENTER key to continue...")
        con.enter()
        actions = con.expect(ACTIONS)
        assert "Name (HSM): ek" in actions and " 1 - Unblock" in actions and "Blocked: yes" in actions
        con.answer("1")
        dialog(con, [("Confirm unblocking object 'ek' (y/[n]): ", "y")])
        con.expect("Object 'ek' successfully unblocked.")
        assert objects(hsm)["ek"]["blocked"] is False
        con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect(ACTIONS)
        con.answer("2")
        # Every question of the editor: the label gets a value, the rest ENTER.
        while True:
            asked = con.expect(r"(\((string|hex|int|y/n)\): )|(Press ENTER key to continue\.\.\.)", regex=True)
            if asked.endswith("continue..."):
                break
            con.answer("my-label" if "CKA_LABEL [" in asked.splitlines()[-1] else "")
        con.enter()
        shown = con.expect(ACTIONS)
        assert "CKA_LABEL: my-label" in shown
        con.answer("0")
        finish(con)
    doc = hsm.control({"cmd": "meta", "op": "get", "user": "alice", "name": "ek"})["doc"]
    assert doc["CKA_LABEL"] == "my-label"


def test_firmware_before_3_9_has_no_metadata(console_hsm, build_dir):
    hsm = console_hsm
    hsm.set_firmware("3.8.0.0")
    put_key(hsm, "rk", 5, 0)
    with logged_in(hsm, build_dir) as con:
        con.answer(str(ATTRIBUTES))
        dialog(con, [("Name (HSM): ", "rk")])
        actions = con.expect(ACTIONS)
        assert "CKA_LABEL" not in actions and "Edit Metadata" not in actions
        assert " 1 - Block" in actions and " 2 - PKCS#10 CSR" in actions
        con.answer("0")
        finish(con)
        con.answer(str(LIST))
        shown = con.expect("Total of objects: 1")
        finish(con)
    row = [line for line in shown.splitlines() if line.startswith("rk")][0]
    assert row.split() == ["rk", "rsa-1024", "n", "n"]  # no label


def test_removal_after_the_framed_warning(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "gone", 7, 0)
    put_key(hsm, "kept", 7, 0)
    with logged_in(hsm, build_dir) as con:
        con.answer(str(REMOVE))
        dialog(con, [("Name (HSM): ", "kept"), ("Continue (y/[n]):", "n")])
        con.expect("Operation cancelled!")
        finish(con)
        con.answer(str(REMOVE))
        dialog(con, [("Name (HSM): ", "gone")])
        warning = con.expect("Continue (y/[n]):")
        assert "*" * 79 in warning and "Removing this key means that any information encrypted" in warning
        con.answer("y")
        con.expect("gone successfully removed.")
        finish(con)
    assert set(objects(hsm)) == {"kept"}


def acl_of(hsm, user):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"][user]["acl"]


# answers to "Create/Read", "Delete/Read", ("Read" when asked), "Update": sentence, bits.
GRANTS = [
    pytest.param(["n", "n", "y", "n"], "Permissions Read on", 0x2, id="read"),
    pytest.param(["y", "n", "n"], "Permissions Create and Read on", 0x6, id="create-read"),
    pytest.param(["n", "y", "y"], "Permissions Delete, Read and Update on", 0xB, id="delete-read-update"),
]


@pytest.mark.parametrize("answers,sentence,bits", GRANTS)
def test_grants(console_hsm, build_dir, answers, sentence, bits):
    hsm = console_hsm
    hsm.add_user("bob", "bobpass12")
    before = acl_of(hsm, "bob")
    with logged_in(hsm, build_dir) as con:
        menu(con, PERMISSIONS, 1)
        dialog(con, [("User name: ", "bob")])
        for answer in answers:
            con.expect("(y/[n]): ")
            con.answer(answer)
        con.expect(sentence + " keys/objects of user 'alice' successfully granted to user 'bob'.")
        finish(con)
    assert acl_of(hsm, "bob") == (before & ~0x40F) | bits


def test_withdrawal_and_a_failing_access_word_read(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("bob", "bobpass12")
    with logged_in(hsm, build_dir) as con:
        menu(con, PERMISSIONS, 1)
        dialog(con, [("User name: ", "bob"), ("Create/Read", "y"), ("Delete/Read", "y"), ("Update", "y")])
        finish(con)
        granted = acl_of(hsm, "bob")
        assert granted & 0xF == 0xF
        menu(con, 2)
        dialog(con, [("User name: ", "bob")])
        con.expect("Permissions to user 'bob' keys/objects of user 'alice' successfully removed.")
        finish(con)
        assert acl_of(hsm, "bob") == granted & ~0x40F
        # A word that cannot be read is never rebuilt from 0.
        menu(con, 1)
        hsm.control({"cmd": "script", "actions": [{"kind": "error", "code": 5004, "for_code": 30}]})
        dialog(con, [("User name: ", "bob")])
        con.expect("Error retrieving user acl.")
        finish(con)
        menu(con, 2)
        hsm.control({"cmd": "script", "actions": [{"kind": "error", "code": 5004, "for_code": 30}]})
        dialog(con, [("User name: ", "bob")])
        con.expect("Error retrieving user acl.")
        finish(con)
    assert acl_of(hsm, "bob") == granted & ~0x40F
    assert len(hsm.requests(23)) == 2


# The user name is the request's 16-byte user field, counted in bytes.
@pytest.mark.parametrize("entry", [1, 2], ids=["add", "remove"])
@pytest.mark.parametrize("user", ["u" * 17, "\u00e9" * 9], ids=["17", "nine-2-byte-letters"])
def test_a_user_name_past_its_field_is_refused_with_its_limit_in_bytes(console_hsm, build_dir, entry, user):
    from console_support import OPERATION_FAILED, leave_menus
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        menu(con, PERMISSIONS, entry)
        mark = len(con.transcript())
        dialog(con, [("User name: ", user)])
        con.expect("Invalid string length. At most 16 bytes (an accented letter takes 2, some symbols 3 or 4).")
        con.expect("Press ENTER key to continue...")
        said = con.transcript()[mark:]
        assert leave_menus(con) == OPERATION_FAILED
    assert "Operation cancelled!" not in said and "successfully" not in said, said
    assert hsm.requests(23) == []


def test_backup_and_restore_of_one_object(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    put_key(hsm, "bk", 9, 0x1)
    out = tmp_path / "bk.bak"
    with logged_in(hsm, build_dir) as con:
        menu(con, KEY_BACKUP, 1)
        dialog(con, [("Name (HSM): ", "bk"), ("Key type is aes-256.", None), ("Password: ", ("pw", "short77")),
                     ("Password: ", ("pw", "longer88")), ("Confirm password: ", ("pw", "longer88")),
                     ("Local file to save backup: ", str(out))])
        con.expect("Backup created successfully.")
        finish(con)
        assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
        saved = out.read_bytes()
        # An existing file is kept when the overwrite is declined.
        menu(con, 1)
        dialog(con, [("Name (HSM): ", "bk"), ("Password: ", ("pw", "another9")),
                     ("Confirm password: ", ("pw", "another9")), ("Local file to save backup: ", str(out)),
                     ("File already exists, overwrite (y/[n]): ", "n")])
        con.expect("Operation cancelled!")
        finish(con)
        assert out.read_bytes() == saved
        menu(con, 1)
        dialog(con, [("Name (HSM): ", "bk"), ("Password: ", ("pw", "longer88")),
                     ("Confirm password: ", ("pw", "longer89"))])
        con.expect("Password differs from confirmation!")
        finish(con)
        con.answer("0")
        con.expect("Option: ")
        con.answer(str(REMOVE))
        dialog(con, [("Name (HSM): ", "bk"), ("Continue (y/[n]):", "y")])
        finish(con)
        assert "bk" not in objects(hsm)
        menu(con, KEY_BACKUP, 2)
        dialog(con, [("Continue backup restoring (y/[n]): ", "y"), ("Local file to read key backup: ", str(out)),
                     ("Password: ", ("pw", "longer88")), ("Restored key id (HSM): ", "bk")])
        con.expect("Backup restored successfully.")
        finish(con)
        assert "Key bk: aes-256, 256 bits, exportable." in con.transcript()
    kept = objects(hsm)["bk"]
    assert (kept["alg"], kept["attrs"]) == (9, 0x1)


def test_expected_screens(console_hsm, build_dir):
    hsm = console_hsm
    put_key(hsm, "aes1", 7, 0x1)
    put_key(hsm, "rsa1", 5, 0)
    with logged_in(hsm, build_dir) as con:
        con.answer(str(GENERATE))
        con.expect("Option: ")
        con.settle()
        top = {"header": con.lines()[0], "conn": con.lines()[2]}
        con.matches_screen("objects_generate_menu", **top)
        menu(con, 1)
        dialog(con, [("Key Name (HSM): ", "d1"), ("Exportable (y/[n]):", "n"),
                     ("Define an Usage Profile (y/[n]):", "y"), ("Option: ", None)])
        con.settle()
        con.matches_screen("objects_des_profiles", **top)
        con.answer("3")
        finish(con)
        con.answer("0")
        con.expect("Option: ")
        con.answer(str(LIST))
        con.expect("Press ENTER key to continue...")
        con.settle()
        con.matches_screen("objects_list", **top)
        con.enter()
        con.expect("Option: ")


def test_trustee_and_truster_lists(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("bob", "bobpass12")
    hsm.add_user("carol", "carolpw12")
    with logged_in(hsm, build_dir) as con:
        hsm.control({"cmd": "user_admin", "op": "trust", "truster": "alice", "trustee": "bob", "perm": 0x6})
        hsm.control({"cmd": "user_admin", "op": "trust", "truster": "carol", "trustee": "alice", "perm": 0x9})
        menu(con, PERMISSIONS, 3)
        shown = con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        menu(con, 4)
        shown += con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
    rows = [line.split() for line in shown.splitlines()]
    assert ["Trustee", "Create", "Delete", "Read", "Update"] in rows
    assert ["bob", "yes", "no", "yes", "no"] in rows
    assert ["Truster", "Create", "Delete", "Read", "Update"] in rows
    assert ["carol", "no", "yes", "no", "yes"] in rows


# Names an HSM keeps as they were sent: a title set, the screen and its
# scrollback cleared and a C1 control introducer (U+009B), each written by the
# list as \xHH.
HOSTILE_NAMES = [
    ("t\x1b]0;owned\x07", "t\\x1B]0;owned\\x07"),
    ("c\x1b[2J\x1b[3J", "c\\x1B[2J\\x1B[3J"),
    ("u\u009b2J", "u\\xC2\\x9B2J"),
]


def test_listing_shows_control_bytes_of_names_escaped(console_hsm, build_dir):
    hsm = console_hsm
    kept = HOSTILE_NAMES
    for name, _ in kept:
        put_key(hsm, name, 7, 0x1)
    assert sorted(objects(hsm)) == sorted(name for name, _ in kept)
    with logged_in(hsm, build_dir) as con:
        mark = len(con.raw)
        con.answer(str(LIST))
        con.expect(f"Total of objects: {len(kept)}")
        finish(con)
        written = bytes(con.raw[mark:])
    for name, shown in kept:
        # The bytes of the name never reach the terminal; its escaped form does.
        assert name.encode() not in written, name
        assert shown.encode() in written, shown
    assert b"\x1b]" not in written and b"\x07" not in written and b"\xc2\x9b" not in written
