# SPDX-License-Identifier: Apache-2.0
"""What the console tells about a session as a whole: its exit status when
an operation failed and the operator then left with 0, and no "file" said
to be exported when the bytes only went to the screen."""
import pytest

from console_objects_support import EXPORT, dialog, finish, logged_in, menu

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
