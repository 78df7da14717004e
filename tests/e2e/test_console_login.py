"""The text console vkshell: start-up, command line and login, driven through a pseudo-terminal."""
import pytest

from console_driver import Console

PASSWORD = "s3cretpw"


def test_login_from_the_command_line_reaches_the_main_menu(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD)
    with hsm.console(build_dir, [hsm.addr, "operator", "-p", hsm.port]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        screen = con.text()
        assert "Main Menu" in screen
        assert f"Addr {hsm.addr} e - " in screen
        assert PASSWORD not in con.transcript()
        con.answer("0")
        assert con.wait_exit() == 0
        assert con.terminal_mode_is_normal()
