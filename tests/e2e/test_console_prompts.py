# SPDX-License-Identifier: Apache-2.0
"""The console's password reader on a real terminal: unechoed keys, the size
limit that leaves extra keys for the next reader, Backspace and Ctrl-C."""

PASSWORD = "s3cretpw"


def change_password_screen(hsm, build_dir):
    """A console at the expired-password change's "New Password: " prompt."""
    hsm.add_user("operator", PASSWORD, expired=True)
    con = hsm.console(build_dir, [hsm.addr, "operator"]).start()
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    con.expect("([y]/n)?")
    con.answer("y")
    con.expect("New Password: ")
    return con


def test_twenty_keys_at_a_sixteen_character_prompt(console_hsm, build_dir):
    """Size 17: the 17th key ends the input and is dropped; the three after it
    are left for the next reader (the confirmation)."""
    hsm = console_hsm
    with change_password_screen(hsm, build_dir) as con:
        con.wait_no_echo()
        con.type("abcdefghijklmnop" + "Q" + "abc")
        con.expect("Confirm new password: ")
        con.password("defghijklmnop")
        con.expect("Password changed successfully.")
        con.expect("Option: ")
        assert "abcdefghijklmnop" not in con.transcript()
        con.answer("0")
        assert con.wait_exit() == 0
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password("abcdefghijklmnop")
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0


def test_backspace_and_ctrl_c(console_hsm, build_dir):
    hsm = console_hsm
    with change_password_screen(hsm, build_dir) as con:
        con.wait_no_echo()
        con.type("newpassX\x7f\x08" + "wd\r")   # DEL and BS each remove one key: "newpaswd"
        con.expect("Confirm new password: ")
        shown = con.transcript()
        assert "\b \b\b \b" in con.raw.decode(errors="replace")
        con.wait_no_echo()
        con.type("newpaswd\x03")                  # Ctrl-C ends the input like ENTER
        con.expect("Password changed successfully.")
        con.expect("Option: ")
        assert "newpas" not in shown
        con.answer("0")
        assert con.wait_exit() == 0
        assert con.terminal_mode_is_normal()
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password("newpaswd")
        con.expect("Option: ")
        con.answer("0")
        assert con.wait_exit() == 0


def test_short_new_password_is_asked_again_and_a_mismatch_ends_the_login(console_hsm, build_dir):
    hsm = console_hsm
    with change_password_screen(hsm, build_dir) as con:
        con.password("abc")
        con.expect("New Password: ")
        con.password("abcdefg")
        con.expect("Confirm new password: ")
        con.password("abcdefh")
        assert con.wait_exit() == 3
        assert "Password differs from confirmation!" in con.transcript()
        assert con.terminal_mode_is_normal()
