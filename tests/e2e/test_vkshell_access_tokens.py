# SPDX-License-Identifier: Apache-2.0
"""The console's access-token screens against the simulated HSM: issue,
log in with the token, revoke, details, list, count and garbage collection."""
import re

import pytest

from console_support import OPERATION_FAILED
from vkshell_users_support import add_user, login, token_with_owner, user_state

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    return console_hsm


def tokens_menu(hsm, build_dir, user=OPERATOR, password=OPERATOR_PWD):
    s = login(hsm, build_dir, user, password, "-ea")
    s.pick("Access Tokens...", "centre")
    return s


def issue(s, date=""):
    s.pick("Issue")
    shown = s.ask("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): ", date)
    assert "Please note: the HSM operator may revoke Access Tokens at any time!" in shown
    shown = s.pause()
    assert "Access Token issued successfully." in shown
    token = re.search(r"\n([A-Za-z0-9+/]{43}=)\n", shown).group(1)
    expiration = re.search(r"Expiration date: (.*)\n", shown).group(1).strip()
    return token, expiration


def token_login(hsm, build_dir, token):
    con = hsm.console(build_dir, [hsm.addr, "-a", token, "-p", hsm.port]).start()
    return con


def details(s, token):
    s.pick("Details")
    s.secret("Access Token: ", token)
    return s.pause()


def test_issue_login_revoke_and_details(hsm, build_dir):
    s = tokens_menu(hsm, build_dir)
    token, expiration = issue(s)
    assert expiration == "none"
    shown = details(s, token_with_owner(token, "someone"))
    assert re.search(r"Expiration date: none\n", shown) and re.search(r" +Owner: someone\n", shown)

    con = token_login(hsm, build_dir, token)
    shown = con.expect("Option: ")
    assert "Using access token authentication." in shown and "AT boss" in shown
    assert "HSM User Password" not in shown
    con.answer("0")
    assert con.wait_exit() == 0

    s.pick("Revoke")
    s.secret("Access Token: ", token)
    assert "Access Token revoked successfully." in s.pause()
    shown = details(s, token)
    assert "Error retrieving details of Access Token. Not Found!" in shown
    s.ask("Option: ", "0")
    s.leave()

    con = token_login(hsm, build_dir, token)
    con.expect("Error opening session.")
    assert con.wait_exit() != 0


def test_list_info_and_gc(hsm, build_dir):
    add_user(hsm.sim, "lonely", "Lonely-Pass-1", 0x20)
    s = tokens_menu(hsm, build_dir, "lonely", "Lonely-Pass-1")
    s.pick("List")
    shown = s.pause()
    assert "Total of Access Tokens: 0" in shown and "Expiration Date" not in shown
    s.ask("Option: ", "0")
    s.leave()

    s = tokens_menu(hsm, build_dir)
    first, _ = issue(s)
    second, expiration = issue(s, "20991231")
    assert expiration == "2099/12/31 00:00:00"
    s.pick("List")
    shown = s.pause()
    assert "Total of Access Tokens: 2" in shown and "Expiration Date" in shown
    assert re.search(r"none +" + re.escape(first), shown) and re.search(r"2099/12/31 00:00:00 +" + re.escape(second), shown)
    s.pick("Info")
    assert re.search(r"HSM Total of Access Tokens: 2\n", s.pause())
    s.pick("Run GC")
    s.ask("Run Access Tokens GC(y/[n]): ", "n")
    # The decline is said, as every screen says it, and nothing else comes
    # before the menu's pause.
    assert s.pause().split() == ["n", "Operation", "cancelled!", "Press", "ENTER", "key", "to", "continue..."]
    s.pick("Run GC")
    s.ask("Run Access Tokens GC(y/[n]): ", "y")
    assert "Access Token GC executed successfully." in s.pause()
    s.ask("Option: ", "0")
    s.leave()


# A refused expiry issues nothing, is said, and counts as a failed
# operation (100), never as the operator's cancel.
@pytest.mark.parametrize("date,words", [(d, "Invalid date time format.") for d in
                                        ("20261399", "261231", "20250229", "20261231 246000", "2026123a")] +
                         [("2" * 300, "Answer too long! At most 15 bytes may be typed (an accented letter takes 2, some symbols 3 or 4).")],
                         ids=["20261399", "261231", "20250229", "20261231 246000", "2026123a", "300-digits"])
def test_an_expiry_that_is_no_real_date_issues_nothing(hsm, build_dir, date, words):
    s = tokens_menu(hsm, build_dir)
    s.pick("Issue")
    s.ask("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): ", date)
    shown = s.pause()
    assert words in shown
    assert "Access Token issued successfully." not in shown and "Operation cancelled!" not in shown
    # A real date of the same form is taken as written, in GMT.
    _, expiration = issue(s, "20281231 235958")
    assert expiration == "2028/12/31 23:59:58"
    s.ask("Option: ", "0")
    s.leave(OPERATION_FAILED)


def test_end_of_input_at_the_expiry_issues_nothing(hsm, build_dir):
    """ENTER means no expiration; the end of input is a cancel, not that."""
    s = tokens_menu(hsm, build_dir)
    before = user_state(hsm.sim, OPERATOR)
    s.pick("Issue")
    mark = len(s.con.transcript())
    s.con.expect("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): ")
    s.con.end_input()
    status = s.con.wait_exit()
    shown = s.con.transcript()[mark:]
    assert "Operation cancelled!" in shown
    assert "Access Token issued successfully." not in shown
    assert status == 1
    assert user_state(hsm.sim, OPERATOR) == before
