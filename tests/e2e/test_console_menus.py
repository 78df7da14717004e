# SPDX-License-Identifier: Apache-2.0
"""The console's menus: filtering by access mask, command-line flags and firmware,
the menu loop's answers, the keep-alive probe before every choice, and the end
of the console (end of input, a failed probe, a failed access-mask read)."""
import pytest

from console_support import login, probes, sessions_closed

PASSWORD = "s3cretpw"


def centre_column(screen):
    """The entries of the Users column, in order."""
    out = []
    for line in screen.splitlines():
        part = line[26:55].strip()
        if " - " in part and part[:2].strip().isdigit():
            out.append(part.split(" - ", 1)[1])
    return out


def entry_number(screen, text):
    for line in screen.splitlines():
        for cell in (line[0:26], line[26:55], line[55:]):
            cell = cell.strip()
            if cell.endswith(" - " + text) or cell.split(" - ", 1)[-1] == text:
                return int(cell.split(" - ", 1)[0])
    return None


def end(con):
    con.answer("0")
    assert con.wait_exit() == 0


@pytest.mark.parametrize("acl,screen", [(0, "main_menu_mask_0"), (0x80, "main_menu_mask_80")])
def test_main_menu_of_a_mask(console_hsm, build_dir, acl, screen):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=acl)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        con.matches_screen(screen, addr=hsm.addr, hsm_version="6.10.0.0")
        end(con)


@pytest.mark.parametrize("acl,args,entries", [
    (0x400, [], ["Attributes", "My Password", "My Auth M of N"]),
    (0x40, [], ["List", "Attributes", "Password Policy", "My Password"]),
    (0, ["-ea"], ["Attributes", "My Password", "Access Tokens..."]),
])
def test_users_column(console_hsm, build_dir, acl, args, entries):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=acl)
    with login(hsm, build_dir, "operator", PASSWORD, args) as con:
        assert centre_column(con.text()) == entries
        end(con)


@pytest.mark.parametrize("args,number", [([], 7), (["-l"], 8)])
def test_legacy_option_moves_permissions(console_hsm, build_dir, args, number):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0)
    with login(hsm, build_dir, "operator", PASSWORD, args) as con:
        assert entry_number(con.text(), "Permissions...") == number
        assert ("List(Pkcs11)" in con.text()) == bool(args)
        end(con)


@pytest.mark.parametrize("firmware,backup", [("3.9.0.1", False), ("3.9.0.2", True)])
def test_key_backup_needs_firmware_3_9_0_2(console_hsm, build_dir, firmware, backup):
    hsm = console_hsm
    hsm.set_firmware(firmware)
    hsm.add_user("operator", PASSWORD, acl=0x80)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        assert ("Key Backup..." in con.text()) == backup
        assert f"Dori Vovuda Davoze {firmware}" in con.text()
        assert ("Tools..." in con.text()) is False
        end(con)


@pytest.mark.parametrize("user,shown", [("eftd7", True), ("eftd", False), ("eftdx", False)])
def test_var_udeduv_for_eftd_users(console_hsm, build_dir, user, shown):
    hsm = console_hsm
    hsm.set_firmware("6.13.0.0")
    hsm.add_user(user, PASSWORD, acl=0)
    with login(hsm, build_dir, user, PASSWORD) as con:
        con.answer(str(entry_number(con.text(), "Modules...")))
        con.expect("Option: ")
        assert "HSM - Modules" in con.text()
        assert ("VAR Udeduv" in con.text()) == shown
        if shown:
            con.answer(str(entry_number(con.text(), "VAR Udeduv")))
            con.expect("Option: ")  # the screen's own choices: leave them
            assert "HSM - Modules - VAR Udeduv" in con.text()
            con.answer("0")
            con.expect("Press ENTER key to continue...")
            con.enter()
            con.expect("Option: ")
        con.answer("0")
        con.expect("Option: ")
        end(con)


def test_header_shows_the_engine_words_and_the_mode_is_read_for_operators(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x20)
    hsm.control({"cmd": "info", "op": "set_texts",
                 "texts": ["Dori Vovuda Davoze 6.10.0.0 |Engine 2.7.1 RQB SN0042 (build 9) more", "model=SIM-1"]})
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        header = f"Addr {hsm.addr} e - Dori Vovuda Davoze 6.10.0.0  - Engine 2.7.1 RQB SN0042 - ID operator"
        assert header in con.transcript()
        end(con)
    assert any(r["code"] == 503 for r in hsm.requests()), "the operation mode is read with bit 0x20"


# A firmware text an HSM sends with control bytes (a title set, the screen
# cleared, a C1 control introducer): every screen's header shows it with \xHH.
HOSTILE_FIRMWARE = [
    ("Dori \x1b]0;owned\x07 6.10.0.0", "Dori \\x1B]0;owned\\x07 6.10.0.0"),
    ("Dori \x1b[2J\x1b[3J 6.10.0.0", "Dori \\x1B[2J\\x1B[3J 6.10.0.0"),
    ("Dori \u009b2J 6.10.0.0", "Dori \\xC2\\x9B2J 6.10.0.0"),
]


@pytest.mark.parametrize("firmware,shown", HOSTILE_FIRMWARE)
def test_header_shows_the_firmware_text_escaped(console_hsm, build_dir, firmware, shown):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    hsm.control({"cmd": "info", "op": "set_texts", "texts": [firmware, "model=SIM-1"]})
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        end(con)
        written = bytes(con.raw)
    assert f"Addr {hsm.addr} e - {shown}".encode() in written, written[-1500:]
    assert firmware.encode() not in written
    assert b"\x1b]" not in written and b"\x07" not in written and b"\xc2\x9b" not in written


def test_operation_mode_not_read_without_bit_0x20_or_0x80(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        end(con)
    assert not any(r["code"] == 503 for r in hsm.requests())


def test_menu_answers_and_the_probe_before_every_choice(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        count = probes(hsm)
        # 7x in the main menu: invalid, no probe.
        con.answer("7x")
        con.expect("Invalid option.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        # 52: invalid, with the pause, no probe.
        con.answer("52")
        con.expect("Invalid option.")
        con.expect("Press ENTER key to continue...")
        assert probes(hsm) == count
        con.enter()
        con.expect("Option: ")
        # An empty slot: probed, then invalid.
        con.answer("16")
        con.expect("Invalid option.")
        con.expect("Press ENTER key to continue...")
        assert probes(hsm) == count + 1
        con.enter()
        con.expect("Option: ")
        # A submenu returns without the pause; 7x there leaves it.
        con.answer("1")
        con.expect("Option: ")
        assert "Keys/Objects - Generate" in con.text()
        assert probes(hsm) == count + 2
        con.answer("7x")
        shown = con.expect("Option: ")
        assert "Press ENTER" not in shown and "Main Menu" in con.text()
        # An operation pauses.
        con.answer("2")
        con.expect("Name (HSM): ")
        con.enter()
        con.expect("Press ENTER key to continue...")
        assert "Keys/Objects - Remove" in con.text()
        assert "Operation cancelled!" in con.text()
        assert probes(hsm) == count + 3
        con.enter()
        con.expect("Option: ")
        # -1 is not a number: invalid in the main menu.
        con.answer("-1")
        con.expect("Invalid option.")
        con.expect("Press ENTER key to continue...")
        con.enter()
        con.expect("Option: ")
        assert probes(hsm) == count + 3
        end(con)


def test_a_failing_probe_ends_the_console(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        hsm.sim.script({"kind": "close", "for_code": 1})
        con.answer("2")
        assert con.wait_exit() == 255
        assert "Error session expired." in con.transcript()
        assert con.terminal_mode_is_normal()


def test_failed_access_mask_read_logs_in_again_and_uses_the_users_mask(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    hsm.sim.script({"kind": "error", "code": 5004, "for_code": 30})
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Error retrieving user acl.")
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        assert centre_column(con.text()) == ["List", "Attributes", "Password Policy", "My Password"]
        end(con)


def test_a_second_failed_access_mask_read_ends_the_console(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0x40)
    hsm.sim.script({"kind": "error", "code": 5004, "for_code": 30}, {"kind": "error", "code": 5004, "for_code": 30})
    with hsm.console(build_dir, [hsm.addr, "operator"]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        assert con.wait_exit() == 5004 % 256
        assert "Main Menu" not in con.transcript()


def test_end_of_input_at_the_menu_closes_the_session(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        con.end_input()
        assert con.wait_exit() == 1
    hsm.sim.wait("close_seen", 1)
    assert sessions_closed(hsm) == 1


def test_end_of_input_at_a_prompt_is_a_cancel(console_hsm, build_dir):
    hsm = console_hsm
    hsm.add_user("operator", PASSWORD, acl=0)
    with login(hsm, build_dir, "operator", PASSWORD) as con:
        con.answer("2")
        con.expect("Name (HSM): ")
        con.end_input()
        assert con.wait_exit() == 1
    hsm.sim.wait("close_seen", 1)
    assert sessions_closed(hsm) == 1
    with hsm.console(build_dir, []) as con:
        con.expect("HSM Velkor IP: ")
        con.end_input()
        assert con.wait_exit() == 1
        assert "Operation cancelled!" in con.transcript()
        assert con.terminal_mode_is_normal()
