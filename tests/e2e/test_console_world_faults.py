# SPDX-License-Identifier: Apache-2.0
"""The screens of several changes that test_console_world_inventory.py
measures, made to fail: each request that makes a change gets an error
answer, the connection dropped before it, or its answer lost after the HSM
acted (a file's rename fails, for the disk). What exists afterwards, read
while the session still lives, is what the console said, with the exit
status it gave; a connection lost before a screen's question ends the
screen before it is asked. One simulator serves the file."""
import os
import re
import signal
import threading
import time

import pytest

from conftest import _addresses
from console_driver import ConsoleError
from console_multistep_inventory import INVENTORY
from console_support import HELD_NOTICE, OPERATION_FAILED, ConsoleHsm, leave_menus
from console_world_walks import GROUPED, GROUPS
from hsm_sim.launcher import SimProcess
from test_console_multistep import OPERATOR, OPERATOR_PWD, Ended, Walk
from test_console_world_inventory import (PAUSE, REFUSED, REMOVE_OBJ, SESSION_ENDED, changes, fresh, to_main_menu,
                                          world)
from vkshell_users_support import add_user, login
from time_bounds import bound


@pytest.fixture(scope="module")
def world_hsm(hsm_sim_pki, tmp_path_factory):
    folder = tmp_path_factory.mktemp("faults")
    home = folder / "home"
    home.mkdir(mode=0o700)
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, log_path=str(folder / "hsm_sim.log")) as process:
        yield ConsoleHsm(process, hsm_sim_pki, str(home))


# How a request fails: the HSM's error answer, the connection dropped
# before it acts, or the answer lost after it acted.
HOW = {"error": REFUSED, "drop": {"kind": "close"}, "lost": {"kind": "acted"}}
ENDED_BY = {"error": OPERATION_FAILED, "drop": SESSION_ENDED, "lost": SESSION_ENDED}


def run_faulted(hsm, build_dir, folder, name, action, befores=(), env=None, during=None):
    """A grouped screen's walk with one request failing, after the walks
    that make what it changes, in one console of its group: (changes
    found, words shown, exit status). during(console): run on a thread of
    its own while the screen is walked."""
    group = GROUPED[name][0]
    user, password, acl, flags, firmware = GROUPS[group]
    fresh(hsm)
    if firmware:
        hsm.set_firmware(firmware)
    if user != OPERATOR:
        add_user(hsm.sim, user, password, acl)
    ctx = folder / "out"
    ctx.mkdir(parents=True)
    folders = {"home": hsm.home, "out": str(ctx)}
    for step in (*befores, name):
        if GROUPED[step][2]:
            GROUPED[step][2](hsm, str(ctx))
    s = login(hsm, build_dir, user, password, *flags, env=env)
    s.con.expect("Option: ")
    w = Walk(s.con)
    for step in befores:
        w.first = True
        GROUPED[step][1](w, str(ctx))
        s.con.expect(INVENTORY[GROUPED[step][3]]["words"])
        to_main_menu(s.con)
    before = world(hsm, folders)
    hsm.control({"cmd": "script", "actions": action if isinstance(action, list) else [action]})
    mark = len(s.con.transcript())
    w.first = True
    paused = False
    beside = threading.Thread(target=during, args=(s.con,)) if during else None
    if beside:
        beside.start()
    try:
        GROUPED[name][1](w, str(ctx))
    except Ended:
        paused = True
    except ConsoleError:
        pass   # the console ended before the walk's last answer
    try:
        if paused:
            s.con.enter()
        to_main_menu(s.con)
    except ConsoleError:
        pass   # the session is gone: the console ended on its own
    if beside:
        beside.join()
    # read while the session lives: what it made lasts as long
    after = world(hsm, folders)
    if s.con.child.isalive():
        s.con.answer("0")
    status = s.con.wait_exit()
    return changes(before, after), s.con.transcript()[mark:], status


EFTD_CODES = (32004, 32005, 32006, 32007)
EFTD_CHANGED = ("admin.eftd.msg-hdr-len changed", "admin.eftd.pin-len changed", "admin.eftd.restrict-kcv changed",
                "admin.eftd.alias changed")
EFTD_NAMED = ("message header length 8", "PIN length 6", "Restrict KCV yes")
EFTD_MAY = ("The EFTd setting may have been changed", "The EFTd setting may have been changed",
            "The EFTd KCV restriction may have been changed", "The EFTd key alias may have been set")


def eftd_edit_rows():
    """Each setting of an edit failing in turn: the settings before it are
    changed and named, the failed one is said as maybe changed when its
    answer was lost, and nothing after it is sent."""
    rows = {}
    for k, code in enumerate(EFTD_CODES):
        for how in HOW:
            left = sorted(EFTD_CHANGED[:k] + ((EFTD_CHANGED[k],) if how == "lost" else ()))
            said = [f"EFTd settings changed before the failure: {', '.join(EFTD_NAMED[:k])}."] if k else []
            unsaid = ["EFTd settings changed before the failure"] if not k else []
            if how != "error":
                said.append(EFTD_MAY[k])
            rows[f"eftd-edit-{code}-{how}"] = ("eftd-edit", (), code, how, left, said, unsaid)
    return rows


def one_request_rows(name, befores, code, may):
    """A screen whose changes come from one request: all of them or none,
    and a lost answer says what may have been done."""
    whole = INVENTORY[GROUPED[name][3]]["changes"]
    return {f"{name}-{how}": (name, befores, code, how, whole if how == "lost" else [], [may] if how != "error" else [],
                              [may] if how == "error" else [])
            for how in HOW}


SET_USER_MASK, SPB_IMPORT_CERT, EFTD_RESET = 23, 40005, 32002
# row: (walk, walks before it, the request that fails, how, the changes
# left, words that must be shown, words that must not)
FAULT_ROWS = {
    **eftd_edit_rows(),
    **one_request_rows("eftd-reset", ("eftd-authorize", "eftd-edit"), EFTD_RESET,
                       "The EFTd configuration may have been reset"),
    **one_request_rows("grant", (), SET_USER_MASK, "The permissions of user 'newbie' may have been changed"),
    **one_request_rows("revoke", ("grant",), SET_USER_MASK, "The permissions of user 'newbie' may have been removed"),
    **one_request_rows("spb-certificate", ("spb-pkcs8",), SPB_IMPORT_CERT, "The certificate may have been imported"),
}


def test_every_screen_of_several_changes_is_made_to_fail():
    """Every measured screen of several changes is driven by the table
    above (its row names it under "faults"), or its row names the test
    that makes its changes fail."""
    tabled = {row[0] for row in FAULT_ROWS.values()}
    for name, (_, _, _, key) in GROUPED.items():
        row = INVENTORY[key]
        if len(row["changes"]) < 2:
            continue
        by_table = row.get("faults") == name and name in tabled
        assert by_table or re.findall(r"\btest_\w+", row.get("note", "")), (name, key)


@pytest.mark.parametrize("row", list(FAULT_ROWS))
def test_a_failed_request_leaves_what_the_words_say(world_hsm, build_dir, tmp_path, row):
    name, befores, code, how, left, said, unsaid = FAULT_ROWS[row]
    action = dict(HOW[how], for_code=code)
    found, shown, status = run_faulted(world_hsm, build_dir, tmp_path, name, action, befores)
    key = GROUPED[name][3]
    assert INVENTORY[key]["words"] not in shown, shown
    for words in said:
        assert words in shown, f"{row}: {words!r} not said:\n{shown}"
    for words in unsaid:
        assert words not in shown, f"{row}: {words!r} said:\n{shown}"
    assert status == ENDED_BY[how], shown
    assert found == sorted(left) if left else found == [], f"{row}: the HSM holds {found}:\n{shown}"


# The vault's public key lives on the HSM for one export only, a temporary
# object, and so does the Azure export's ephemeral key (the library's own,
# removed first): a removal the HSM refuses leaves it there until the
# session ends, and the screen says so; the export itself was made.
@pytest.mark.parametrize("name,removal,what", [("byok-azure", 1, "The vault's public key"),
                                               ("byok-aws", 0, "The vault's public key"),
                                               ("byok-azure", 0, "The export's temporary key")])
def test_byok_temporary_key_left_is_said(world_hsm, build_dir, tmp_path, name, removal, what):
    actions = [{"kind": "pass", "for_code": REMOVE_OBJ}] * removal + [dict(REFUSED, for_code=REMOVE_OBJ)]
    found, shown, status = run_faulted(world_hsm, build_dir, tmp_path, name, actions)
    made = [c for c in found if c.startswith("object ")]
    assert len(made) == 1 and made[0].endswith(" made"), found
    left = made[0].split(" ")[1].split("/", 1)[1]
    assert (f"{what} '{left}' could not be removed from the HSM: it is a temporary object, "
            "removed when this session ends.") in shown, shown
    assert INVENTORY[GROUPED[name][3]]["words"] in shown, shown
    assert status == OPERATION_FAILED, shown


# A Visa certificate request is two files, both made ready before either
# takes its name: the hash, then the request. A rename that fails (the
# file-fault shim fails it) ends the screen failed; a hash already in place
# when the request's rename fails stays, and both files are named.
@pytest.mark.parametrize("which", [0, 1])
def test_emv_request_whose_file_cannot_take_its_name_names_both(world_hsm, build_dir, tmp_path, which):
    from console_world_walks import emv_csr, issuer_key
    from test_file_faults import read_log, shim_env
    hsm = world_hsm

    def request(folder, log, at=None):
        fresh(hsm)
        issuer_key(hsm, None)
        out = folder / "out"
        out.mkdir(parents=True)
        env = shim_env(build_dir, hsm.env(), out, log, at, "EIO" if at is not None else None)
        s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
        s.con.expect("Option: ")
        mark = len(s.con.transcript())
        emv_csr(Walk(s.con), str(out))
        s.con.expect(PAUSE)
        status = leave_menus(s.con)
        return out, s.con.transcript()[mark:], status

    measured, said, status = request(tmp_path / "measured", tmp_path / "measured.log")
    assert "File exported successfully." in said and status == 0, said
    renames = [c for c in read_log(tmp_path / "measured.log") if c.name == "rename"]
    assert [c.path for c in renames] == [str(measured / "req.hash"), str(measured / "req.INP")], renames
    out, said, status = request(tmp_path / "row", tmp_path / "row.log", renames[which].index)
    assert [c.name for c in read_log(tmp_path / "row.log") if c.failed] == ["rename"]
    assert "File exported successfully." not in said and status == OPERATION_FAILED, said
    if which == 0:
        assert sorted(os.listdir(out)) == [] and "written:" not in said, said
    else:
        assert sorted(os.listdir(out)) == ["req.hash"], said
        assert f"Hash file written: {out / 'req.hash'}\nRequest file not written: {out / 'req.INP'}" in said, said


# A connection lost while a screen reads what it shows ends the screen
# (255) before its question: nothing is asked, nothing is sent, nothing
# changes. row: (walk, walks before it, the read that is lost, the question)
LOST_BEFORE_QUESTION = {
    "user-block-state": ("user-block", ("user-permissions",), 507, "Confirm blocking user"),
    "user-block-objects": ("user-block", ("user-permissions",), 84, "Confirm blocking user"),
    "eftd-reset-configuration": ("eftd-reset", (), 32003, "Reset configuration"),
}


@pytest.mark.parametrize("row", list(LOST_BEFORE_QUESTION))
def test_a_connection_lost_before_the_question_ends_the_screen(world_hsm, build_dir, tmp_path, row):
    name, befores, code, question = LOST_BEFORE_QUESTION[row]
    found, shown, status = run_faulted(world_hsm, build_dir, tmp_path, name, {"kind": "close", "for_code": code},
                                       befores)
    assert question not in shown, shown
    assert status == SESSION_ENDED, shown
    assert found == [], found


# An ending signal while one setting of an edit is at the HSM: that setting
# is finished, no later one is sent, and the words name every setting
# changed; the console then ends as the signal ends it.
@pytest.mark.parametrize("k", [0, 1, 2])
def test_a_signal_during_an_eftd_edit_sends_no_later_setting(world_hsm, build_dir, tmp_path, k):
    def signal_while_held(con):
        try:
            assert world_hsm.control({"cmd": "held", "name": "h", "timeout_ms": 20000})["held"]
            os.kill(con.child.pid, signal.SIGTERM)
            deadline = time.monotonic() + bound(20)
            while HELD_NOTICE not in con.transcript():
                assert time.monotonic() < deadline, "the signal was never taken"
                time.sleep(0.02)
        finally:
            world_hsm.control({"cmd": "release", "name": "h"})

    action = {"kind": "pass", "for_code": EFTD_CODES[k], "hold": "h"}
    found, shown, status = run_faulted(world_hsm, build_dir, tmp_path, "eftd-edit", action,
                                       during=signal_while_held)
    assert status == 128 + signal.SIGTERM, shown
    assert found == sorted(EFTD_CHANGED[:k + 1]), f"the HSM holds {found}:\n{shown}"
    assert f"EFTd settings changed before the failure: {', '.join(EFTD_NAMED[:k + 1])}." in shown, shown
    assert "The console was interrupted: the later EFTd settings were not sent." in shown, shown
    assert INVENTORY[GROUPED["eftd-edit"][3]]["words"] not in shown, shown
