# SPDX-License-Identifier: Apache-2.0
"""The console's replication and IP-filter screens: the node list kept by
the simulated HSM, node tests, the cross-check over node simulators of
their own (each on its own loopback address, logged in to by the console),
the replication domain and the IP filter."""
import itertools
import os

import pytest

from console_support import OPERATION_FAILED
from console_support import ConsoleHsm
from hsm_sim.launcher import SimProcess
from vkshell_users_support import add_user, login, requests_of

OPERATOR, OPERATOR_PWD = "boss", "Boss-Pass-01"
CHECKER, CHECKER_PWD = "repl", "Repl-Pass-01"
REQ_NODE_MSG, REQ_IP_FILTER = 518, 519
_node_addresses = itertools.cycle(f"127.0.1.{n}" for n in range(10, 250))


@pytest.fixture
def hsm(console_hsm):
    add_user(console_hsm.sim, OPERATOR, OPERATOR_PWD, 0x80)
    add_user(console_hsm.sim, CHECKER, CHECKER_PWD, 0x20)
    return console_hsm


@pytest.fixture
def nodes(hsm_sim_pki, tmp_path):
    """Start node simulators on the console's port (the cross-check's)."""
    started = []

    def start(count):
        out = []
        for _ in range(count):
            home = tmp_path / f"node{len(started)}"
            home.mkdir(mode=0o700)
            process = SimProcess(next(_node_addresses), 4433, hsm_sim_pki).__enter__()
            started.append(process)
            add_user(process, CHECKER, CHECKER_PWD, 0x20)
            out.append(ConsoleHsm(process, hsm_sim_pki, str(home)))
        return out
    yield start
    for process in started:
        process.__exit__(None, None, None)


def set_nodes(hsm_like, addrs):
    hsm_like.control({"cmd": "admin", "op": "set_nodes", "nodes": list(addrs)})


def operator(hsm, build_dir, *extra):
    return login(hsm, build_dir, OPERATOR, OPERATOR_PWD, *extra)


def open_nodes(s):
    s.pick("Replication...", "right")
    s.pick("Nodes")


def leave_submenus(s, depth, status=0):
    """Replication, its Nodes and the IP filter are submenus: leaving each
    shows its parent at once, with no pause."""
    s.con.expect("Option: ")
    for _ in range(depth):
        s.con.answer("0")
        back = s.con.expect("Option: ")
        assert "Press ENTER" not in back, back
    s.con.answer("0")
    assert s.con.wait_exit() == status


def leave_nodes(s):
    """Nodes, then Replication: both go back at once."""
    s.con.expect("Option: ")
    s.con.answer("0")
    leave_submenus(s, 1)


def node_list(hsm):
    return hsm.control({"cmd": "admin", "op": "get"})["nodes"]


# ---- nodes -------------------------------------------------------------------------------
def test_add_list_test_and_delete_nodes(hsm, build_dir):
    s = operator(hsm, build_dir)
    open_nodes(s)
    for addr in ("10.0.0.1", "10.0.0.2"):
        s.pick("Add")
        s.ask("Node IP Address to Add: ", addr)
        s.con.expect(f"Replication Node IP {addr} successfully added.")
        s.pause()
    s.pick("List")
    shown = s.pause()
    assert "Node IP\n====================\n\n10.0.0.1\n10.0.0.2\n" in shown.replace("\r", "")
    s.pick("Test")
    s.ask("Node to test [choose number]: ", "2")
    s.con.expect("Connection to Replication Node IP 10.0.0.2 successfully tested.")
    s.pause()
    s.pick("Delete")
    s.ask("Node IP Address to Delete: ", "10.0.0.1")
    s.con.expect("Replication Node IP 10.0.0.1 successfully removed.")
    s.pause()
    leave_nodes(s)
    assert node_list(hsm) == ["10.0.0.2"]
    tested = [r for r in requests_of(hsm.sim, REQ_NODE_MSG) if r["payload_hex"].startswith("01")]
    assert [r["payload_hex"] for r in tested] == ["010a000002"]


@pytest.mark.parametrize("text,words", [(t, "Invalid IP address.") for t in
                                        ("10.1.2", "host", "10.0.0.256", "192.168.100.1234")] +
                         [("1" * 300, "Answer too long! At most 63 bytes may be typed (an accented letter takes 2, some symbols 3 or 4).")],
                         ids=["10.1.2", "host", "10.0.0.256", "192.168.100.1234", "300-digits"])
def test_address_that_is_not_a_quad_sends_nothing(hsm, build_dir, text, words):
    s = operator(hsm, build_dir)
    open_nodes(s)
    s.pick("Add")
    s.ask("Node IP Address to Add: ", text)
    s.con.expect(words)
    shown = s.pause()
    assert "Operation cancelled!" not in shown.split("Node IP Address to Add: ")[-1]
    # A refused answer ends the operation undone: a failure of the session.
    s.con.expect("Option: ")
    s.con.answer("0")
    leave_submenus(s, 1, OPERATION_FAILED)
    assert requests_of(hsm.sim, REQ_NODE_MSG) == []


def test_test_with_empty_list(hsm, build_dir):
    s = operator(hsm, build_dir)
    open_nodes(s)
    s.pick("Test")
    s.con.expect("There is no entry in the replication node list.")
    s.pause()
    leave_nodes(s)


def test_list_reads_255_entries_and_never_the_256th(hsm, build_dir):
    addrs = [f"10.9.{i // 250}.{i % 250 + 1}" for i in range(256)]
    hsm.control({"cmd": "info", "op": "set_block", "fields": {"repl": {"nodes": addrs}}})
    s = operator(hsm, build_dir)
    open_nodes(s)
    s.pick("List")
    s.pause()
    leave_nodes(s)
    text = s.con.transcript()
    assert addrs[254] + "\n" in text
    assert addrs[255] not in text


def test_notify_node_down(hsm, build_dir):
    set_nodes(hsm, ["10.0.0.7"])
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Notify Node Down")
    s.ask("Node Down IP Address: ", "10.0.0.7")
    s.con.expect("Node Down notification of 10.0.0.7 successfully sent.")
    s.pause()
    leave_submenus(s, 1)


def test_refresh_and_info(hsm, build_dir):
    set_nodes(hsm, ["10.0.0.7", "10.0.0.8"])
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Refresh")
    s.ask("Update Replication Service (y/[n]):", "y")
    s.con.expect("Replication service updated successfully.")
    s.pause()
    s.pick("Info")
    shown = s.pause()
    assert "Joined Repl Dmn: -" in shown     # no domain: the report stops after the sync point
    leave_submenus(s, 1)
    assert hsm.control({"cmd": "admin", "op": "get"})["pulses"] == 1


# ---- cross-check -------------------------------------------------------------------------
def start_local_cross_check(hsm, build_dir):
    hsm.set_firmware("5.0.10.0")   # before the HSM ran the cross-check itself
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Cross Check")
    return s


def give_credential(s, otp=None):
    s.ask("HSM User ID: ", CHECKER)
    s.secret("HSM User Password:", CHECKER_PWD)
    s.secret("OTP [optional, ENTER for none]: ", otp or "")


def test_cross_check_with_equal_lists(hsm, build_dir, nodes):
    n1, n2 = nodes(2)
    set_nodes(hsm, [n1.addr, n2.addr])
    set_nodes(n1, [hsm.addr, n2.addr])
    set_nodes(n2, [n1.addr, hsm.addr])
    s = start_local_cross_check(hsm, build_dir)
    give_credential(s)
    shown = s.pause()
    assert f"Node List {n1.addr}\n{'':12}{n2.addr}\n" in s.con.transcript()
    assert shown.count("OK") == 6
    assert "Replication Cross Check finished." in shown
    assert "Error found" not in shown and "lacks symmetry" not in shown
    assert "OTP [optional" not in s.con.transcript().split("OTP [optional", 1)[1]
    leave_submenus(s, 1)
    for sim in (hsm, n1, n2):
        logins = sim.control({"cmd": "auth", "op": "log"})["logins"]
        assert any(entry["user"] == CHECKER and entry["ok"] for entry in logins)


def test_cross_check_flags_an_asymmetric_node(hsm, build_dir, nodes):
    n1, n2 = nodes(2)
    set_nodes(hsm, [n1.addr, n2.addr])
    set_nodes(n1, [hsm.addr, n2.addr])
    set_nodes(n2, [hsm.addr])
    s = start_local_cross_check(hsm, build_dir)
    give_credential(s)
    shown = s.pause()
    assert shown.count("!! This HSM node list lacks symmetry with the first HSM !!") == 1
    assert "Error found, please verify node lists." in shown
    leave_submenus(s, 1)


def test_cross_check_with_an_unreachable_last_node(hsm, build_dir, nodes):
    (n1,) = nodes(1)
    gone = "127.0.1.254"
    set_nodes(hsm, [n1.addr, gone])
    set_nodes(n1, [hsm.addr, gone])
    s = start_local_cross_check(hsm, build_dir)
    give_credential(s)
    shown = s.pause()
    assert f"Node {gone}:" in shown
    assert "FAIL" in shown.split(f"Node {gone}:")[1]
    assert "Error found, please verify node lists." in shown
    # The menu comes back and the login session still works.
    s.pick("Info")
    s.pause()
    leave_submenus(s, 1)


def test_one_time_password_asked_for_every_node(hsm, build_dir, nodes):
    n1, n2 = nodes(2)
    set_nodes(hsm, [n1.addr, n2.addr])
    set_nodes(n1, [hsm.addr, n2.addr])
    set_nodes(n2, [hsm.addr, n1.addr])
    for sim, otp in ((hsm, "100001"), (n1, "100002"), (n2, "100003")):
        sim.control({"cmd": "auth", "op": "set_otp", "name": CHECKER, "otp": otp})
    s = start_local_cross_check(hsm, build_dir)
    give_credential(s, "100001")
    s.secret("OTP [optional, ENTER for none]: ", "100002")
    s.secret("OTP [optional, ENTER for none]: ", "100003")
    shown = s.pause()
    assert "Error found" not in shown
    assert "HSM User ID" not in s.con.transcript().split("OTP [optional, ENTER for none]: ", 1)[1]
    assert "100001" not in s.con.transcript()
    leave_submenus(s, 1)


def test_cross_check_with_empty_list_asks_nothing(hsm, build_dir):
    s = start_local_cross_check(hsm, build_dir)
    shown = s.pause()
    assert "Node List -" in shown
    assert "Inform credential" not in s.con.transcript()
    leave_submenus(s, 1)


def test_cross_check_run_by_the_hsm(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Cross Check")
    shown = s.pause()
    assert "HSM User ID" not in shown
    leave_submenus(s, 1)
    assert requests_of(hsm.sim, 524)


# ---- domain ------------------------------------------------------------------------------
def test_domain_set_then_cleared(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Set Domain")
    s.con.expect("Current replication domain: (none)")
    s.ask("New replication domain (leave empty to clear):", "east-dc")
    s.ask("Set the replication domain (y/[n]):", "y")
    s.con.expect("Replication domain set successfully.")
    s.pause()
    assert hsm.control({"cmd": "admin", "op": "get"})["domain"] == "east-dc"
    s.pick("Set Domain")
    s.con.expect("Current replication domain: east-dc")
    s.ask("New replication domain (leave empty to clear):", "")
    s.ask("Clear the replication domain (y/[n]):", "y")
    s.con.expect("Replication domain cleared successfully.")
    s.pause()
    leave_submenus(s, 1)
    assert hsm.control({"cmd": "admin", "op": "get"})["domain"] == ""


def test_domain_of_33_characters_refused_and_no_is_a_cancel(hsm, build_dir):
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Set Domain")
    s.ask("New replication domain (leave empty to clear):", "d" * 33)
    s.con.expect("Invalid string length. At most 32 bytes (an accented letter takes 2, some symbols 3 or 4).")
    s.pause()
    s.pick("Set Domain")
    s.ask("New replication domain (leave empty to clear):", "d" * 32)
    s.ask("Set the replication domain (y/[n]):", "n")
    s.con.expect("Operation cancelled!")
    s.pause()
    leave_submenus(s, 1, OPERATION_FAILED)
    assert requests_of(hsm.sim, 547) == []


# Domains an HSM keeps as they were sent: a title set, the screen and its
# scrollback cleared, a C1 control introducer (U+009B); each screen that
# shows the domain writes it with \xHH.
HOSTILE_DOMAINS = [
    ("t\x1b]0;owned\x07", "t\\x1B]0;owned\\x07"),
    ("c\x1b[2J\x1b[3J", "c\\x1B[2J\\x1B[3J"),
    ("u\u009b2J", "u\\xC2\\x9B2J"),
]
# screen: how it is reached from the main menu, the words before the domain
DOMAIN_SCREENS = {
    "Set Domain": ((("Replication...", "right"), ("Set Domain", "left")), "Current replication domain: "),
    "Replication, Info": ((("Replication...", "right"), ("Info", "left")), "Joined Repl Dmn: "),
    "HSM, Info": ((("Info", "right"),), "Joined Repl Dmn: "),
}


@pytest.mark.parametrize("screen", sorted(DOMAIN_SCREENS))
@pytest.mark.parametrize("domain,shown", HOSTILE_DOMAINS)
def test_a_domain_with_control_bytes_is_shown_escaped(hsm, build_dir, screen, domain, shown):
    hsm.control({"cmd": "admin", "op": "set_domain", "domain": domain})
    path, words = DOMAIN_SCREENS[screen]
    s = operator(hsm, build_dir)
    mark = len(s.con.raw)
    for entry, column in path:
        s.pick(entry, column)
    if screen == "Set Domain":
        s.ask("New replication domain (leave empty to clear):", "")
        s.ask("Clear the replication domain (y/[n]):", "n")
    s.pause()
    written = bytes(s.con.raw[mark:])
    assert (words + shown).encode() in written, written[-2000:]
    assert domain.encode() not in written
    assert b"\x1b]" not in written and b"\x07" not in written and b"\xc2\x9b" not in written
    leave_submenus(s, len(path) - 1)


# An arrow key typed at the domain's prompt arrives as its escape sequence:
# the domain is refused, nothing is sent, and the operation failed.
@pytest.mark.parametrize("typed", ["east\x1b[D-dc", "\x1b[Aeast", "ea\tst"])
def test_a_domain_typed_with_an_arrow_key_or_a_control_character_is_refused(hsm, build_dir, typed):
    s = operator(hsm, build_dir)
    s.pick("Replication...", "right")
    s.pick("Set Domain")
    s.con.expect("New replication domain (leave empty to clear):")
    s.con.type(typed + "\r")
    s.con.expect("Answer refused: it holds a control character (an arrow or function key, Escape, Tab), which "
                 "the HSM would keep as typed.")
    s.pause()
    leave_submenus(s, 1, OPERATION_FAILED)
    assert requests_of(hsm.sim, 547) == []
    assert hsm.control({"cmd": "admin", "op": "get"})["domain"] == ""


# ---- IP filter ----------------------------------------------------------------------------
def ip_filter(hsm):
    return hsm.control({"cmd": "user_admin", "op": "state"})["ip_filter"]


def open_ip_filter(s, entry):
    s.pick("IP Filter...", "right")
    s.pick(entry)


@pytest.mark.parametrize("user", ["clerk", ""])
def test_ip_filter_add_and_remove(hsm, build_dir, user):
    add_user(hsm.sim, "clerk", "Clerk-Pass-01", 0x20)
    s = operator(hsm, build_dir)
    open_ip_filter(s, "Add")
    shown = s.ask("User Id (optional, ENTER for none): ", user)
    assert "Once the IP Filter is enabled only the IP Addresses (and optionally" in shown
    assert "IP Filter is Disabled." in shown
    s.ask("Host IP: ", "10.20.30.40")
    done = "Entry IP: 10.20.30.40, user: clerk successfully added." if user else \
        "Entry IP: 10.20.30.40 successfully added."
    s.con.expect(done)
    s.pause()
    s.pick("List")
    shown = s.pause()
    assert "10.20.30.40" in shown
    entries = ip_filter(hsm)["entries"]
    assert len(entries) == 1 and entries[0][0] == user
    s.pick("Remove")
    s.ask("User Id (optional, ENTER for none): ", user)
    s.ask("Host IP: ", "10.20.30.40")
    s.con.expect("successfully removed.")
    s.pause()
    leave_submenus(s, 1)
    assert ip_filter(hsm)["entries"] == []


# A refused User Id or Host IP ends Add or Remove with nothing sent, said
# (with the field's limit for a length), and counts as a failed operation
# (100), never as the operator's cancel.
AT_MOST_63 = "Answer too long! At most 63 bytes may be typed (an accented letter takes 2, some symbols 3 or 4)."
# The User Id is the entry's 16-byte user field: refused before the host is asked.
AT_MOST_16 = "Answer too long! At most 16 bytes may be typed (an accented letter takes 2, some symbols 3 or 4)."
REFUSED_IP_FILTER = [("Add", "", "10.1.2", "Invalid IP address."), ("Add", "", "host", "Invalid IP address."),
                     ("Add", "u" * 300, None, AT_MOST_16), ("Add", "u" * 17, None, AT_MOST_16),
                     ("Add", "u" * 33, None, AT_MOST_16), ("Add", "\u00e9" * 9, None, AT_MOST_16),
                     ("Add", "clerk", "1" * 300, AT_MOST_63),
                     ("Add", "", "1" * 300, AT_MOST_63), ("Remove", "u" * 300, None, AT_MOST_16),
                     ("Remove", "u" * 17, None, AT_MOST_16), ("Remove", "", "1" * 300, AT_MOST_63)]


@pytest.mark.parametrize("entry,user,text,words", REFUSED_IP_FILTER,
                         ids=[f"{e}-{len(u)}-{t if t is None or len(t) < 20 else len(t)}"
                              for e, u, t, _ in REFUSED_IP_FILTER])
def test_ip_filter_refuses_what_is_not_an_address(hsm, build_dir, entry, user, text, words):
    s = operator(hsm, build_dir)
    before = ip_filter(hsm)
    open_ip_filter(s, entry)
    mark = len(s.con.transcript())
    s.ask("User Id (optional, ENTER for none): ", user)
    if text is not None:
        s.ask("Host IP: ", text)
    s.con.expect(words)
    s.pause()
    said = s.con.transcript()[mark:]
    assert "Operation cancelled!" not in said and "successfully" not in said, said
    if text is None:
        assert "Host IP: " not in said
    leave_submenus(s, 1, OPERATION_FAILED)
    assert ip_filter(hsm) == before
    adds = [r for r in requests_of(hsm.sim, REQ_IP_FILTER) if r["payload_hex"][:2] in ("2c", "37")]
    assert adds == []


def test_ip_filter_enable_and_disable(hsm, build_dir):
    s = operator(hsm, build_dir)
    open_ip_filter(s, "Status")
    s.ask("IP Filter is currently Disabled, do you want enable it (y/[n])?", "n")
    s.con.expect("IP Filter remains disabled.")
    s.pause()
    s.pick("Status")
    s.ask("IP Filter is currently Disabled, do you want enable it (y/[n])?", "y")
    s.con.expect("IP Filter is now enabled.")
    s.pause()
    assert ip_filter(hsm)["enabled"]
    s.pick("Status")
    s.ask("IP Filter is currently Enabled, do you want disable it (y/[n])?", "y")
    s.con.expect("IP Filter is now disabled.")
    s.pause()
    leave_submenus(s, 1)
    assert not ip_filter(hsm)["enabled"]


def test_ip_filter_enable_failure_reported_as_the_status_error(hsm, build_dir):
    s = operator(hsm, build_dir)
    open_ip_filter(s, "Status")
    s.con.expect("IP Filter is currently Disabled, do you want enable it (y/[n])?")
    hsm.control({"cmd": "script", "actions": [{"kind": "error", "code": 5004, "for_code": REQ_IP_FILTER}]})
    s.con.answer("y")
    s.con.expect("Error querying IP Filter status.")
    s.pause()
    leave_submenus(s, 1, OPERATION_FAILED)
    assert not ip_filter(hsm)["enabled"]
