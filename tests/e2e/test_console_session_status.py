# SPDX-License-Identifier: Apache-2.0
"""What the console tells about a session as a whole: its exit status when
an operation failed and the operator then left with 0, and no "file" said
to be exported when the bytes only went to the screen."""
import os

import pytest

from console_objects_support import EXPORT, dialog, finish, logged_in, menu
from console_support import OPERATION_FAILED, leave_menus

SYMMETRIC = 1
CLEAR_EXPORT = 2
AES_KEY = bytes(range(0x40, 0x60))  # 32 bytes
OUT = "Output File (local) (ENTER to dump on screen): "


def put_aes(hsm, name="k_aes"):
    hsm.control({"cmd": "keys", "op": "put", "owner": "alice", "name": name, "alg": 9, "attrs": 1,
                 "data_hex": AES_KEY.hex()})


def clear_export(con, name, output):
    menu(con, EXPORT, SYMMETRIC, CLEAR_EXPORT)
    dialog(con, [("Name (HSM): ", name), (OUT, output)])


# (what the session does, its status): a failure anywhere in the session
# ends it with 100 even when later operations succeed; a cancel is no
# failure.
SESSIONS = {
    "an export that succeeds": ([("k_aes", "{out}")], 0),
    "an export the HSM refuses": ([("no_such_key", "{out}")], 100),
    "a refused export, then one that succeeds": ([("no_such_key", "{out}"), ("k_aes", "{out2}")], 100),
    "a cancelled export": ([("", None)], 0),
    "an export whose file cannot be made": ([("k_aes", "{missing}")], 100),
}


@pytest.mark.parametrize("name", list(SESSIONS))
def test_a_session_with_a_failed_operation_never_ends_with_0(console_hsm, build_dir, tmp_path, name):
    hsm = console_hsm
    steps, status = SESSIONS[name]
    outputs = {"{out}": str(tmp_path / "k.bin"), "{out2}": str(tmp_path / "k2.bin"),
               "{missing}": str(tmp_path / "no-such-folder" / "k.bin")}
    with logged_in(hsm, build_dir) as con:
        put_aes(hsm)
        for i, (key, output) in enumerate(steps):
            if i > 0:
                con.expect("Option: ")
            if output is None:
                menu(con, EXPORT, SYMMETRIC, CLEAR_EXPORT)
                dialog(con, [("Name (HSM): ", key)])
                con.expect("Operation cancelled!")
            else:
                clear_export(con, key, outputs[output])
            finish(con)
            con.answer("0")  # back to "Export"
            con.expect("Option: ")
            con.answer("0")  # back to the main menu
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == status, con.transcript()[-400:]


def test_a_key_shown_on_the_screen_is_no_exported_file(console_hsm, build_dir, tmp_path):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        put_aes(hsm)
        clear_export(con, "k_aes", "")
        shown = con.expect("Press ENTER key to continue...")
        assert AES_KEY.hex().upper() in shown.replace("\n", "")
        assert "File exported successfully." not in shown
        assert "exported" not in shown.split(AES_KEY.hex().upper()[-8:])[-1]
        con.enter()
        con.expect("Option: ")
        # To a file, the file is said.
        con.answer("2")
        dialog(con, [("Name (HSM): ", "k_aes"), (OUT, str(tmp_path / "k.bin"))])
        shown = con.expect("Press ENTER key to continue...")
        assert "File exported successfully." in shown
    assert (tmp_path / "k.bin").read_bytes() == AES_KEY


ASYMMETRIC = 2
HEX_ROW = r"(?:[0-9A-F]{2} {0,2}){16}"  # 16 key bytes in a row, spaced or not


def reach_symmetric(con, hsm):
    put_aes(hsm)
    clear_export_prompts = [("Name (HSM): ", "k_aes")]
    menu(con, EXPORT, SYMMETRIC, CLEAR_EXPORT)
    dialog(con, clear_export_prompts)


def reach_private(con, hsm):
    hsm.control({"cmd": "keys", "op": "generate", "owner": "alice", "name": "k_rsa", "alg": 6, "attrs": 1})
    menu(con, EXPORT, ASYMMETRIC, CLEAR_EXPORT)
    dialog(con, [("Key name (HSM): ", "k_rsa"), ("Option: ", "1")])


# The clear key's screens, at "ENTER to dump on screen": ENTER typed shows
# the key and says so without claiming a file; the end of input (Ctrl-D, a
# script out of answers) is a cancel that shows nothing.
DUMPS = [pytest.param(reach, how, id=f"{name}-{how}")
         for name, reach in (("symmetric", reach_symmetric), ("private", reach_private))
         for how in ("enter", "end-of-input")]


@pytest.mark.parametrize("reach,how", DUMPS)
def test_only_enter_typed_shows_a_clear_key(console_hsm, build_dir, reach, how):
    import re
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        reach(con, hsm)
        con.expect(OUT)
        if how == "enter":
            con.enter()
            shown = con.expect("Press ENTER key to continue...")
            assert re.search(HEX_ROW, shown), shown
            assert "Key shown on the screen." in shown
            assert "File exported successfully." not in shown
            con.enter()
            for _ in range(3):
                con.expect("Option: ")
                con.answer("0")
            assert con.wait_exit() == 0
        else:
            con.end_input()
            status = con.wait_exit()
            shown = con.transcript().split(OUT)[-1]
            assert "Operation cancelled!" in shown
            assert not re.search(HEX_ROW, shown), shown
            assert AES_KEY.hex().upper() not in shown.replace(" ", "").replace("\n", "")
            assert "exported" not in shown and "shown" not in shown
            # A cancel, then the end of input in the menus: no failure.
            assert status == 1, shown


def pskc_with_a_path_as_key_id(con, hsm, tmp_path):
    from test_console_transfer import pskc_container, translate
    hsm.control({"cmd": "keys", "op": "generate", "owner": "alice", "name": "mk", "alg": 9, "attrs": 0})
    bad = tmp_path / "bad.pskc"
    bad.write_bytes(pskc_container(["../escape1"]))
    inner = tmp_path / "inner"
    inner.mkdir()
    translate(con, bad, str(inner), "16")
    return "Invalid key id. ../escape1", lambda: os.listdir(inner) == [] and not (tmp_path / "escape1").exists()


def backup_of_a_name_too_long(con, hsm, tmp_path):
    menu(con, 8, 1)  # Key Backup - Backup
    dialog(con, [("Name (HSM): ", "k" * 200)])
    return "Invalid string length.", lambda: hsm.requests(59) == []


def clear_key_typed(material, words):
    def walk(con, hsm, tmp_path):
        from console_objects_support import IMPORT
        menu(con, IMPORT, SYMMETRIC, 2)  # Import - Symmetric Keys - Clear Text Key
        dialog(con, [("Option: ", "4"), ("Key Name (HSM): ", "ckey"), ("Option: ", "1"),
                     ("Exportable (y/[n]):", "n"), ("Define an Usage Profile (y/[n]):", "n"),
                     ("Key material (32 hexadecimal characters):", material)])
        return words, lambda: hsm.requests(19) == [] and "ckey" not in {
            o["name"] for o in hsm.control({"cmd": "keys", "op": "list", "user": "alice"})["objects"]}
    return walk


# A typed answer the screen refuses and that ends the operation undone is a
# failure of the session (100), unlike the operator's own cancel.
REFUSED = {"pskc-key-id-is-a-path": pskc_with_a_path_as_key_id, "key-name-too-long": backup_of_a_name_too_long,
           "clear-key-too-short": clear_key_typed("00112233", "Error! the entered key material has 4 bytes"),
           "clear-key-not-hexadecimal": clear_key_typed("ZZ112233445566778899AABBCCDDEEFF",
                                                        "Invalid hexadecimal value."),
           "clear-key-odd-digits": clear_key_typed("0011223", "Invalid hexadecimal value."),
           "clear-key-too-long": clear_key_typed("00" * 17, "Error! the entered key material has 17 bytes")}


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_refused_answer_that_ends_the_operation_is_a_failure(console_hsm, build_dir, tmp_path, name):
    hsm = console_hsm
    with logged_in(hsm, build_dir) as con:
        said, unchanged = REFUSED[name](con, hsm, tmp_path)
        shown = con.expect("Press ENTER key to continue...")
        assert said in shown and "successfully" not in shown
        status = leave_menus(con)
    assert status == OPERATION_FAILED
    assert unchanged()
