# SPDX-License-Identifier: Apache-2.0
"""A console request that changes the HSM and whose reply is lost after the
HSM acted: the console says what may have been done, naming it, the session
ends as after any connection lost (255), and the HSM holds the change.

console_lost_replies_inventory.py lists every such request of the screens
(their sources are scanned here); its rows marked with "table" are driven
against the simulated HSM."""
import os
import re

import pytest

from console_driver import ConsoleError
from console_lost_replies_inventory import CHANGES_ON_HSM, INVENTORY
from console_objects_support import objects, put_key
from console_support import OPERATION_FAILED, leave_menus, login
from test_console_multistep import CALL, PAUSE, SCREENS, Ended, Walk, functions, screen_sources

USER, PASSWORD = "operator", "s3cretpw"
SESSION_ENDED = 255
LOST = {"kind": "acted"}
SAYS = ("said", "caller", "steps", "read", "card", "left")


# The login's own change (an expired password changed before the menus).
LOGIN_SOURCE = os.path.join(SCREENS, os.pardir, "vkshell.cpp")


def change_sites():
    """{(file, function): [calls]} of every screen function (and login
    function) that makes a change-making call."""
    found = {}
    for path in [*screen_sources(), LOGIN_SOURCE]:
        for fn, (_, body) in functions(path).items():
            calls = [m.group(1) for m in CALL.finditer(body) if m.group(1) in CHANGES_ON_HSM]
            if calls:
                found[(os.path.relpath(path, SCREENS), fn)] = calls
    return found


def body_of(key):
    return functions(os.path.join(SCREENS, key[0]))[key[1]][1]


def test_every_change_request_has_a_row():
    found = change_sites()
    assert len(found) > 60, "the scan no longer finds the screens' requests"
    missing = sorted(set(found) - set(INVENTORY))
    gone = sorted(set(INVENTORY) - set(found))
    assert not missing, f"requests that change the HSM with no row: {missing}"
    assert not gone, f"rows whose function makes no such request now: {gone}"


def says_may_have(body):
    return "PrintMayHaveLine" in body or "may have been" in body


@pytest.mark.parametrize("key", sorted(INVENTORY), ids=lambda k: f"{k[0]}:{k[1]}")
def test_each_row_is_what_its_code_does(key):
    row = INVENTORY[key]
    assert row["lost"] in SAYS, key
    if row["lost"] == "said":
        assert says_may_have(body_of(key)), f"{key}: a lost answer is not said"
    elif row["lost"] == "caller":
        for caller in row["by"]:
            assert says_may_have(body_of((key[0], caller))), f"{key}: {caller} does not say a lost answer"
    else:
        assert row.get("why"), f"{key}: a row that says nothing names why"


# ---- the table: the reply lost after the HSM acted ---------------------------------------------------

BACKUP = "/bk.bin"   # under the run's folder


def key_backup_then_restore(w, ctx):
    w.go("Key Backup...", "Backup")
    w.ask("Name (HSM): ", "ek")
    w.secret("Password: ", "Bkpass-001")
    w.secret("Confirm password: ", "Bkpass-001")
    w.ask("Local file to save backup: ", ctx + BACKUP)
    w.ask(PAUSE, "")
    w.go("Restore")
    w.ask("Continue backup restoring (y/[n]): ", "y")
    w.ask("Local file to read key backup: ", ctx + BACKUP)
    w.secret("Password: ", "Bkpass-001")
    w.ask("Restored key id (HSM): ", "restored")


def object_remove(w, ctx):
    w.go("Remove")
    w.ask("Name (HSM): ", "ek")
    w.ask("Continue (y/[n]):", "y")


def object_block(w, ctx):
    w.go("Attributes")
    w.ask("Name (HSM): ", "ek")
    w.ask("Option: ", "1")
    w.ask("Confirm blocking object 'ek' (y/[n]): ", "y")


def logs_clear(w, ctx):
    w.go("Logs...", "Clear")
    w.ask("Confirm clearing logs (y/[n]): ", "y")


def tools_entry(entry):
    """A Tools entry that sends its request at once: the fault is queued
    before the entry is chosen."""
    def walk(w, ctx):
        w.go("Tools...")
        w.arm()
        w.go(entry)
    return walk


def admin_state(hsm, key):
    return hsm.control({"cmd": "admin", "op": "get"})[key]


def ip_filter_add(w, ctx):
    w.go("IP Filter...", "Add")
    w.ask("User Id (optional, ENTER for none): ", USER)
    w.ask("Host IP: ", "10.1.2.3")


def ip_filter_remove(w, ctx):
    ip_filter_add(w, ctx)
    w.ask(PAUSE, "")
    w.go("Remove")
    w.ask("User Id (optional, ENTER for none): ", USER)
    w.ask("Host IP: ", "10.1.2.3")


def ip_filter_enable(w, ctx):
    w.go("IP Filter...", "Status")
    w.ask("IP Filter is currently Disabled, do you want enable it (y/[n])?", "y")


def user_remove(w, ctx):
    # "Remove" is in the keys' column too: the users' one is the second.
    w.choose(int(re.findall(r"(\d+) - Remove\b", w.con.text())[1]))
    w.ask("User ID: ", "leaver")
    w.ask("Confirm removing permanently user 'leaver'. (y/[n]): ", "y")


CLEAR_KEY = "00112233445566778899AABBCCDDEEFF"
CLEAR_KEY_PROMPT = "Key material (32 hexadecimal characters):"


def clear_key_import(w, ctx):
    w.go("Import...", "Symmetric Keys", "Clear Text Key")
    w.ask("Option: ", "4")                  # AES
    w.ask("Key Name (HSM): ", "ckey")
    w.ask("Option: ", "1")                  # 128 bits
    w.ask("Exportable (y/[n]):", "n")
    w.ask("Define an Usage Profile (y/[n]):", "n")
    w.ask(CLEAR_KEY_PROMPT, CLEAR_KEY)


def with_leaver(hsm, ctx):
    hsm.add_user("leaver", "Leaver-Pass-1", acl=0x40)


def with_key(hsm, ctx):
    put_key(hsm, "ek", 9, 0x1, owner=USER)


def ip_filter(hsm):
    return hsm.control({"cmd": "user_admin", "op": "state"})["ip_filter"]


# name: the walk, the prompt at which the fault is queued (the request it
# waits for comes after that answer), the request's code, the words, and
# the HSM's state once the HSM acted.
TABLE = {
    "key-restore": dict(walk=key_backup_then_restore, setup=with_key, at="Restored key id (HSM): ", code=60,
                        words="Key 'restored' may have been restored",
                        acted=lambda hsm: "restored" in objects(hsm, USER)),
    "object-remove": dict(walk=object_remove, setup=with_key, at="Continue (y/[n]):", code=3,
                          words="Object 'ek' may have been removed", acted=lambda hsm: "ek" not in objects(hsm, USER)),
    "object-block": dict(walk=object_block, setup=with_key, at="Confirm blocking object 'ek' (y/[n]): ", code=514,
                         words="Object 'ek' may have been blocked",
                         acted=lambda hsm: objects(hsm, USER)["ek"]["blocked"] is True),
    "user-remove": dict(walk=user_remove, setup=with_leaver, at="(y/[n]): ", code=22,
                        words="User 'leaver' may have been removed",
                        acted=lambda hsm: "leaver" not in hsm.control({"cmd": "user_admin", "op": "state"})["users"]),
    "clear-key-import": dict(walk=clear_key_import, at=CLEAR_KEY_PROMPT, code=19,
                             words="Key 'ckey' may have been imported",
                             acted=lambda hsm: "ckey" in objects(hsm, USER)),
    "logs-clear": dict(walk=logs_clear, at="Confirm clearing logs (y/[n]): ", code=505,
                       words="The HSM's logs may have been cleared",
                       acted=lambda hsm: hsm.control({"cmd": "hsmlog", "op": "get"})["log_len"] == 0),
    "drbg-health-test": dict(walk=tools_entry("DRBG Health-Test"), at="Option: ", code=543,
                             words=INVENTORY[("admin/self_tests.cpp", "HSMSubToolsOptDrbgHealthTest")]["words"],
                             acted=lambda hsm: admin_state(hsm, "drbg_tests") == 1),
    "zeroization-report": dict(walk=tools_entry("Temporary SSP Zeroization Status"), at="Option: ", code=542,
                               words=INVENTORY[("admin/self_tests.cpp", "HSMSubToolsOptTsspZeroCompleted")]["words"],
                               acted=lambda hsm: admin_state(hsm, "zeroized") == 1),
    "ip-filter-add": dict(walk=ip_filter_add, at="Host IP: ", code=519,
                          words=f"IP Filter entry '10.1.2.3, user: {USER}' may have been added",
                          acted=lambda hsm: len(ip_filter(hsm)["entries"]) == 1),
    "ip-filter-remove": dict(walk=ip_filter_remove, at="Host IP: ", nth=2, code=519,
                             words=f"IP Filter entry '10.1.2.3, user: {USER}' may have been removed",
                             acted=lambda hsm: ip_filter(hsm)["entries"] == []),
    "ip-filter-enable": dict(walk=ip_filter_enable, at="do you want enable it (y/[n])?", code=519,
                             words="The IP Filter may have been enabled", acted=lambda hsm: ip_filter(hsm)["enabled"]),
}


class ArmedWalk(Walk):
    """A walk that queues the fault just before it answers one prompt."""

    def __init__(self, con, at, nth, arm):
        super().__init__(con)
        self.at, self.left, self.arm = at, nth, arm

    def ask(self, prompt, answer=""):
        self._wait(prompt)
        if prompt.endswith(self.at):
            self.left -= 1
            if self.left == 0:
                self.arm()
        if answer is not None:
            self.con.answer(answer)

    def secret(self, prompt, value):
        self._wait(prompt)
        self.con.password(value)


def run(hsm, build_dir, row, ctx, actions):
    """One run from the main menu: (words shown from the choice on, exit status)."""
    hsm.add_user(USER, PASSWORD, acl=0x7F0)
    if row.get("setup"):
        row["setup"](hsm, ctx)
    con = login(hsm, build_dir, USER, PASSWORD)
    mark = len(con.transcript())
    w = ArmedWalk(con, row["at"], row.get("nth", 1), lambda: hsm.control({"cmd": "script", "actions": actions}))
    try:
        row["walk"](w, ctx)
        con.expect(PAUSE)
    except (Ended, ConsoleError):
        pass   # a pause before the next prompt, or the console ended (the session is gone)
    try:
        status = leave_menus(con) if con.child.isalive() else con.wait_exit()
    except ConsoleError:
        status = con.wait_exit()
    return con.transcript()[mark:], status


@pytest.mark.parametrize("op", list(TABLE))
def test_a_reply_lost_after_the_hsm_acted_is_said(console_hsm, build_dir, tmp_path, op):
    row = TABLE[op]
    console_hsm.control({"cmd": "hsmlog", "op": "set_log", "text": "1250101120000INFO    |00000001A1B2C3D4|an event\n"})
    shown, status = run(console_hsm, build_dir, row, str(tmp_path), [dict(LOST, for_code=row["code"])])
    assert row["acted"](console_hsm), f"{op}: the HSM did not act:\n{shown}"
    assert row["words"] in shown, f"{op}: the words do not say it:\n{shown}"
    assert "successfully" not in shown.split(row["at"])[-1], shown
    assert status == SESSION_ENDED, f"{op}: {status}\n{shown}"


def test_a_lost_answer_to_the_password_change_at_login_is_said(console_hsm, build_dir):
    # An expired password, changed at login; the HSM takes the new password
    # and its answer is lost. The words say the new one may be in force, and
    # it is.
    hsm = console_hsm
    hsm.add_user(USER, PASSWORD, expired=True)
    with hsm.console(build_dir, [hsm.addr, USER]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Do you want to change your password now ([y]/n)?")
        hsm.control({"cmd": "script", "actions": [dict(LOST, for_code=18)]})
        con.answer("y")
        con.expect("New Password: ")
        con.password("Newpass-77")
        con.expect("Confirm new password: ")
        con.password("Newpass-77")
        status = con.wait_exit()
        shown = con.transcript()
    assert INVENTORY[("../vkshell.cpp", "Connect")]["words"] in shown, shown
    assert "Error changing user password." in shown and "successfully" not in shown, shown
    assert status not in (0, 1), shown
    with hsm.console(build_dir, [hsm.addr, USER]) as con:
        con.expect("HSM User Password:")
        con.password("Newpass-77")
        con.expect("Option: ")
        assert "Main Menu" in con.text()
        con.answer("0")
        assert con.wait_exit() == 0


READ_FAULTS = {
    "refused": ({"kind": "error", "code": 5009}, OPERATION_FAILED),
    "dropped": ({"kind": "close"}, SESSION_ENDED),
    "lost-reply": (LOST, SESSION_ENDED),
}


@pytest.mark.parametrize("fault", list(READ_FAULTS))
def test_a_restored_key_whose_read_fails_is_named_without_the_success_line(console_hsm, build_dir, tmp_path,
                                                                          fault):
    action, expected = READ_FAULTS[fault]
    # The key's read (4) comes right after the restore (60) that the HSM answered.
    shown, status = run(console_hsm, build_dir, TABLE["key-restore"], str(tmp_path), [dict(action, for_code=4)])
    assert "restored" in objects(console_hsm, USER)
    assert "Key 'restored' was restored, but its attributes could not be read:" in shown, shown
    assert "Backup restored successfully." not in shown, shown
    assert status == expected, f"{status}\n{shown}"


def test_a_clear_key_imported_whose_read_fails_is_named_without_the_success_line(console_hsm, build_dir, tmp_path):
    # The import passes; the read of what is shown afterwards is refused.
    row = dict(TABLE["clear-key-import"])
    shown, status = run(console_hsm, build_dir, row, str(tmp_path),
                        [{"kind": "pass", "for_code": 19}, {"kind": "error", "code": 5009, "for_code": 4}])
    assert "Key 'ckey' was imported, but its attributes could not be read:" in shown, shown
    assert "Key imported successfully." not in shown, shown
    assert "ckey" in objects(console_hsm, USER)
    assert status == OPERATION_FAILED, shown
