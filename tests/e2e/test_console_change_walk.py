# SPDX-License-Identifier: Apache-2.0
"""A generated walk over the console's changing operations and their
endings (console_changes_inventory.py): each draw runs one operation
through the pseudo-terminal against the simulated HSM, ends it one way
(answered, refused, the answer lost, Ctrl-C, SIGTERM, a second signal (a
second Ctrl-C typed too), the terminal closed, the operator quitting at the last question), and checks
the words, the exit status and what the HSM holds against the inventory.

The draws come from a fixed seed; VKSHELL_CHANGE_SEED draws others and
VKSHELL_CHANGE_DRAWS adds that many (the seed is printed, and a failing draw
names it). VKSHELL_CHANGE_ONLY=name,name keeps the draws of those entries;
VKSHELL_CHANGE_EVERY=1 draws every ending of each entry kept, and
VKSHELL_CHANGE_ENDINGS=ending,ending keeps only those endings."""
import os
import random
import re
import signal
import subprocess
import time

import pytest

from console_changes_inventory import (ENDED_BEFORE_THE_ANSWER, ENDINGS, HELD_NOTICE, NEW_PASSWORD, every_entry)
from console_driver import ConsoleError
from console_support import signal_pending, still_running
from test_console_ending_signals import ended_status
from test_console_lost_replies import PASSWORD, USER
from test_console_multistep import PAUSE, Ended, Walk
from time_bounds import bound

SEED = int(os.environ.get("VKSHELL_CHANGE_SEED", "130"))
# Every entry of the inventory is drawn in each run (with an ending drawn
# for it); VKSHELL_CHANGE_DRAWS adds draws of any entry and ending.
DRAWS = int(os.environ.get("VKSHELL_CHANGE_DRAWS", "0"))
ONLY = [n for n in os.environ.get("VKSHELL_CHANGE_ONLY", "").split(",") if n]
EVERY = os.environ.get("VKSHELL_CHANGE_EVERY", "") == "1"
# VKSHELL_CHANGE_ENDINGS=ending,ending keeps the draws of those endings
KEPT_ENDINGS = [e for e in os.environ.get("VKSHELL_CHANGE_ENDINGS", "").split(",") if e]
ENTRIES = every_entry()


def draw():
    rng = random.Random(SEED)
    unknown = [n for n in ONLY if n not in ENTRIES]
    assert not unknown, f"VKSHELL_CHANGE_ONLY names no entry: {unknown}"
    pairs = [(name, ending) for name in sorted(ENTRIES) for ending in sorted(ENDINGS)
             if ending not in ENTRIES[name].get("not_drawn", ()) and (not ONLY or name in ONLY)
             and (not KEPT_ENDINGS or ending in KEPT_ENDINGS)]
    if EVERY:
        return pairs
    names = sorted({n for n, e in pairs})
    each = [(name, rng.choice([e for n, e in pairs if n == name])) for name in names]
    return each + [rng.choice(pairs) for _ in range(DRAWS)]


CASES = draw()
print(f"console change walk: seed {SEED}: {CASES}")


class EndingWalk(Walk):
    """Answers the screen's prompts; at the last one the ending is armed
    (the simulator's action queued), or the operator quits there."""

    def __init__(self, con, at, nth, arm, quit_there):
        super().__init__(con)
        self.at, self.left, self.arm, self.quit_there = at, nth, arm, quit_there

    def _armed(self, prompt):
        if not prompt.endswith(self.at):
            return False
        self.left -= 1
        if self.left != 0:
            return False
        if self.quit_there:
            self.con.child.sendeof()
            return True
        self.arm()
        return False

    def ask(self, prompt, answer=""):
        self._wait(prompt)
        if not self._armed(prompt) and answer is not None:
            self.con.answer(answer)

    def secret(self, prompt, value):
        self._wait(prompt)
        if not self._armed(prompt):
            self.con.password(value)


def start(hsm, build_dir, errors, user=USER, extra_env=None, flags=()):
    """The console logged in (as `user`, with the entry's own flags), at the
    main menu, its standard error in a file (a closed terminal leaves its
    words there)."""
    con = hsm.console(build_dir, [hsm.addr, user, *flags], env=hsm.env(**(extra_env or {})))
    con.args = ["-c", 'exec "$0" "$@" 2>"$VK_ERRORS"', con.program, *con.args]
    con.program = "/bin/sh"
    con.env = dict(con.env, VK_ERRORS=str(errors))
    con.start()
    con.expect("HSM User Password:")
    con.password(PASSWORD)
    con.expect("Option: ")
    return con


def leave(con):
    """From wherever the screen stopped: ENTER at each pause and 0 at each
    menu (a screen's own list of actions too) until the console ends; the
    exit status."""
    try:
        while True:
            shown = con.expect(re.escape(PAUSE) + "|" + re.escape("Option: "), regex=True)
            if shown.endswith(PAUSE):
                con.enter()
            else:
                con.answer("0")
    except ConsoleError:
        return con.wait_exit(timeout=20)


def logs_in_with(hsm, build_dir, password):
    run = subprocess.run([os.path.join(build_dir, "apps", "vkshell", "vkshell"), hsm.addr, USER],
                         input=f"{password}\n0\n", capture_output=True, text=True, env=hsm.env(), cwd=hsm.home,
                         timeout=bound(60))
    return run.returncode == 0


def signalled(con, pid, hsm, errors, number, twice):
    """The signal while the HSM holds the request (or its answer): the first
    waits (the console still runs); a second ends it at once."""
    assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
    if number == signal.SIGINT:
        con.type("\x03")   # the terminal's interrupt key
    else:
        os.kill(pid, number)
    deadline = time.monotonic() + bound(10)
    while not (signal_pending(pid, number) or HELD_NOTICE in errors.read_text()):
        assert time.monotonic() < deadline, "the signal never reached the console"
        con._pump(0.02)
    assert still_running(pid), "the console ended at the first signal, before the HSM answered"
    if twice:
        # Taken first (said), so the second is not merged into the first
        # while both wait at the console.
        while HELD_NOTICE not in errors.read_text():
            assert time.monotonic() < deadline, "the first signal was never taken"
            con._pump(0.02)
        if number == signal.SIGINT:
            con.type("\x03")
        else:
            os.kill(pid, number)
        status = ended_status(pid, bound(5))
        assert status is not None, "a second signal did not end the console at once"
        con.child = None
        return status
    hsm.control({"cmd": "release", "name": "h"})
    return con.wait_exit(timeout=20)


@pytest.mark.parametrize("case", CASES, ids=[f"{i}-{c[0]}-{c[1]}" for i, c in enumerate(CASES)])
def test_a_drawn_change_ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, case):
    ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, case, f"seed {SEED}, draw {case}")


# Screens whose request a helper sends and whose answer the screen says:
# the screen owns the step, so a first signal (the terminal's Ctrl-C, or
# SIGTERM or SIGHUP sent) while the HSM holds its answer ends the console
# only after the answer is said.
SAID_BY_THE_SCREEN = ("password-policy", "user-permissions", "user-type", "replication-node-test",
                      "object-permission-grant", "object-permission-revoke")


@pytest.mark.parametrize("ending", ["Ctrl-C", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("name", SAID_BY_THE_SCREEN)
def test_a_first_signal_ends_the_console_after_the_screen_said_the_answer(console_hsm, build_dir, tmp_path, name,
                                                                          ending):
    ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, (name, ending), f"{name}, {ending}")


# Every entry answered: its success line on standard output, where a script
# reads results (the draws above give most entries another ending).
ANSWERED = sorted(name for name, row in ENTRIES.items() if "answered" not in row.get("not_drawn", ()))


@pytest.mark.parametrize("name", ANSWERED)
def test_an_answered_change_says_its_result_on_standard_output(console_hsm, build_dir, tmp_path, name):
    ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, (name, "answered"), f"{name}, answered")


# Questions whose default answer ("n", ENTER) carries on with the change in
# another form (the SVMK's second version, no usage profile, no change at next
# logon): the end of input there must cancel, never be taken for ENTER.
QUIT_WHERE_THE_DEFAULT_GOES_ON = ("card-master-key", "key-generate", "skeep-new", "user-create")


@pytest.mark.parametrize("name", QUIT_WHERE_THE_DEFAULT_GOES_ON)
def test_the_end_of_input_at_a_question_whose_default_goes_on_sends_nothing(console_hsm, build_dir, tmp_path,
                                                                            name):
    ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, (name, "quit"), f"{name}, quit")


def writing_to_the_terminal(pid):
    """True while a thread of the process sleeps in a write to standard
    output (a stopped terminal holds it)."""
    import glob
    for path in glob.glob(f"/proc/{pid}/task/*/syscall"):
        try:
            with open(path) as f:
                call = f.read().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if call[:2] == ["1", "0x1"]:
            return True
    return False


# A held step (key-generate) and operations of several steps, each answered
# while the terminal is stopped (Ctrl-S): the screen's words cannot get out,
# and a second signal then says that the HSM answered, and what it holds.
AFTER_THE_ANSWER = {
    "key-generate": "Key 'dk' may have been generated: the console was ended after the HSM answered, before its "
                    "answer was shown.",
    "eftd-alias": "EFTd settings changed: message header length 8, PIN length 6, Restrict KCV yes, key alias: the "
                  "console was ended after the HSM answered, before this was shown.",
    "custodian-grant": "Key part 'p1' was imported, and partition assembler was granted read access: the console "
                       "was ended after the HSM answered, before this was shown.",
    "spb-import-pkcs12": "the console was ended after the HSM answered, before its answer was shown.",
    "user-create": "User 'newbie' was created: the console was ended after the HSM answered, before this was "
                   "shown.",
    "user-create-token": "User 'newbie' was created with its second factor: the console was ended after the HSM "
                         "answered, before this was shown.",
    "pkcs12-association": "'pk', 'pc' were imported, with their PKCS#11 association: the console was ended after "
                          "the HSM answered, before this was shown.",
}


@pytest.mark.parametrize("name", sorted(AFTER_THE_ANSWER))
def test_a_second_signal_after_the_answer_says_it_came(console_hsm, build_dir, tmp_path, name):
    hsm = console_hsm
    row = ENTRIES[name]
    user = row.get("user", USER)
    hsm.add_user(user, PASSWORD, acl=0x7F0)
    made = row["setup"](hsm, str(tmp_path)) if row.get("setup") else None
    errors = tmp_path / "errors.txt"
    con = start(hsm, build_dir, errors, user, made if isinstance(made, dict) else None, row.get("flags", ()))
    pid = con.child.pid

    def arm():
        hsm.control({"cmd": "script", "actions": list(row.get("before", ())) + [
            {"kind": "pass", "hold": "h", "for_code": row["code"]}]})

    w = EndingWalk(con, row["at"], row.get("nth", 1), arm, False)
    try:
        try:
            row["walk"](w, str(tmp_path))
        except (Ended, ConsoleError):
            pass
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
        con.type("\x13")   # Ctrl-S: the terminal stops taking output
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + bound(10)
        while HELD_NOTICE not in errors.read_text():
            assert time.monotonic() < deadline, "the first signal was never taken"
            time.sleep(0.02)
        hsm.control({"cmd": "release", "name": "h"})
        while not writing_to_the_terminal(pid):
            assert still_running(pid) and time.monotonic() < deadline, "the answer's words were never written"
            time.sleep(0.02)
        os.kill(pid, signal.SIGHUP)
        status = ended_status(pid, bound(5))
        assert status is not None, "a second signal did not end the console at once"
        con.child = None
    finally:
        hsm.control({"cmd": "release", "name": "h"})
        if con.child is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            con.child = None
    said = " ".join(errors.read_text().split())
    assert status == 128 + signal.SIGHUP, said
    assert AFTER_THE_ANSWER[name] in said, said


def ends_as_the_inventory_says(console_hsm, build_dir, tmp_path, case, where):
    hsm = console_hsm
    name, ending = case
    row = ENTRIES[name]
    action, said, status_wanted, acted_wanted = ENDINGS[ending]
    # an entry's own user: a screen shown only to a user of its kind (a
    # payment partition's owner)
    user = row.get("user", USER)
    hsm.add_user(user, PASSWORD, acl=0x7F0)
    hsm.control({"cmd": "hsmlog", "op": "set_log", "text": "1250101120000INFO    |00000001A1B2C3D4|an event\n"})
    # the setup may give the console more environment (the card stand-in)
    made = row["setup"](hsm, str(tmp_path)) if row.get("setup") else None
    extra_env = made if isinstance(made, dict) else None   # what else a setup returns is its own
    errors = tmp_path / "errors.txt"
    con = start(hsm, build_dir, errors, user, extra_env, row.get("flags", ()))
    pid = con.child.pid
    mark = len(con.transcript())

    def arm():
        # the requests before the changing one answered as the entry says
        # (a step refused so that a take-back follows, an earlier request of
        # the same code passed), then the ending's action
        hsm.control({"cmd": "script", "actions": list(row.get("before", ())) + [dict(action, for_code=row["code"])]})

    w = EndingWalk(con, row["at"], row.get("nth", 1), arm, ending == "quit")
    try:
        try:
            row["walk"](w, str(tmp_path))
        except (Ended, ConsoleError):
            pass
        if ending in ("Ctrl-C", "SIGTERM", "SIGHUP", "SIGTERM twice", "Ctrl-C twice"):
            number = {"Ctrl": signal.SIGINT, "SIGH": signal.SIGHUP}.get(ending[:4], signal.SIGTERM)
            status = signalled(con, pid, hsm, errors, number, ending.endswith("twice"))
        elif ending == "closed terminal":
            assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": int(bound(10) * 1000)})["held"]
            os.close(con.child.child_fd)
            con.child.child_fd = -1
            status = ended_status(pid, bound(5))
            assert status is not None, f"{where}: the console still runs with its terminal closed"
            con.child = None
        else:
            if row.get("after"):
                # what the screen asks once the changing step is over (the
                # cards a set is written onto)
                try:
                    row["after"](w, str(tmp_path))
                except Ended:
                    con.enter()   # the pause it stopped at
                except ConsoleError:
                    pass
            status = leave(con)
    finally:
        hsm.control({"cmd": "release", "name": "h"})
        if con.child is not None and con.child.child_fd == -1:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    shown = " ".join((con.transcript()[mark:] + errors.read_text()).split())
    if ending == "quit":
        status_wanted = row.get("quit_status", status_wanted)
        said = row.get("quit_said", said)
    # an entry's own ending of a kind (a step the operation goes on after,
    # words of its own): {ending: {"said", "status", "acted"}}
    own = row.get("endings", {}).get(ending, {})
    said, status_wanted = own.get("said", said), own.get("status", status_wanted)
    acted_wanted = own.get("acted", acted_wanted)
    assert status == status_wanted, f"{where}: ended with {status}:\n{shown}"
    if said == "success":
        assert row["success"] in shown, f"{where}: the answer is not said:\n{shown}"
        # a result goes to standard output (the terminal here), never to
        # standard error alone, where a script reading results misses it
        out = " ".join(con.transcript()[mark:].split())
        assert row["success"] in out and row["success"] not in " ".join(errors.read_text().split()), \
            f"{where}: the answer is said on standard error:\n{shown}"
    elif said == "lost":
        assert row["lost"] in shown, f"{where}: the lost answer is not said:\n{shown}"
    elif said == "ended":
        assert row["lost"] in shown and ENDED_BEFORE_THE_ANSWER in shown, f"{where}: not said:\n{shown}"
    else:
        assert said in shown, f"{where}: '{said}' is not said:\n{shown}"
    if said != "success":
        assert row["success"] not in shown, f"{where}: success said:\n{shown}"
    if row["acted"] == "nothing":
        return   # a request that changes nothing: what was said is the answer
    if row["acted"] is None:
        acted = logs_in_with(hsm, build_dir, NEW_PASSWORD)
        assert acted or logs_in_with(hsm, build_dir, PASSWORD), f"{where}: neither password logs in"
    else:
        acted = row["acted"](hsm)
    assert acted == acted_wanted, f"{where}: the HSM {'holds' if acted else 'lacks'} the change:\n{shown}"
