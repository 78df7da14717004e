# SPDX-License-Identifier: Apache-2.0
"""The console's exit status over generated walks: every operation the
world-side inventory walks (test_console_world_inventory.py's own walks and
the grouped ones of console_world_walks.py) is run once whole, then with one
of its requests refused by the HSM or its connection dropped, the request
and the refusal drawn from a fixed seed. A script reads the exit status:
no failure ends with 0, so a run that ends with 0 must have said the
operation's success words and no error line, and a run that showed an error
line must end with another status.

VKSHELL_EXIT_SEED draws other cases; a failing case names its seed and its
draw. The walks of the smart-card stand-in are walked by their own files,
and the token revoke walk by the inventory (it revokes what the issue walk
read off its screen)."""
import os
import random

import pytest

from conftest import _addresses
from console_driver import ConsoleError
from console_multistep_inventory import INVENTORY
from console_support import ConsoleHsm, leave_menus
from console_world_walks import GROUPED, GROUPS
from hsm_sim.launcher import SimProcess
from test_console_multistep import OPERATOR, OPERATOR_PWD, Ended, Walk
from test_console_world_faults import run_faulted
from test_console_world_inventory import PAUSE, WALKS, fresh
from vkshell_users_support import login

SEED = int(os.environ.get("VKSHELL_EXIT_SEED", "125"))
DRAWS_PER_OPERATION = 2
# Codes an HSM refuses a request with: not found, invalid parameter, an
# object that exists, and access denied (after which it ends the session).
REFUSALS = (5004, 5008, 5021, 5002)

# the inventory's own walks, the card walks left out; then the grouped ones
OWN = [name for name, row in WALKS.items() if not row[3]]
# The token revoke walk revokes the token the issue walk read off its screen
# in the same console; the two are walked together by the inventory only.
OPERATIONS = [("own", name) for name in OWN] + [("grouped", name) for name in GROUPED if name != "token-revoke"]
# Grouped walks that work on what the walks before them in their group
# made (a key exported that an earlier walk imported, a token issued): those
# walks are made first.
AFTER_THEIR_GROUP = ("kek-export", "tr31-export", "object-backup", "object-restore", "working-import",
                     "spb-certificate", "user-block", "revoke", "eftd-edit", "eftd-reset",
                     "hsm-restore")


def befores(name):
    if name not in AFTER_THEIR_GROUP:
        return ()
    group = [n for n in GROUPED if GROUPED[n][0] == GROUPED[name][0]]
    return tuple(group[:group.index(name)])


def draw():
    rng = random.Random(SEED)
    cases = []
    for table, name in OPERATIONS:
        for i in range(DRAWS_PER_OPERATION):
            # one refusal and one dropped connection for each, at drawn places
            fault = {"kind": "error", "code": rng.choice(REFUSALS), "read_payload": True} if i == 0 else \
                {"kind": rng.choice(["close", "acted"])}
            cases.append((table, name, rng.random(), fault))
    return cases


CASES = draw()


@pytest.fixture(scope="module")
def walks_hsm(hsm_sim_pki, tmp_path_factory):
    folder = tmp_path_factory.mktemp("exit")
    home = folder / "home"
    home.mkdir(mode=0o700)
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, log_path=str(folder / "hsm_sim.log")) as process:
        yield ConsoleHsm(process, hsm_sim_pki, str(home))


class Counting:
    """The simulator as run_faulted sees it, noting how many requests it had
    received when the walk's actions were queued."""

    def __init__(self, hsm):
        self._hsm, self.at_script = hsm, None

    def __getattr__(self, name):
        return getattr(self._hsm, name)

    def control(self, command):
        if command.get("cmd") == "script":
            self.at_script = len(self._hsm.requests())
        return self._hsm.control(command)


def run_own(hsm, build_dir, folder, name, actions):
    walk, setup, _, _, before_part = WALKS[name]
    fresh(hsm)
    ctx = folder / "out"
    ctx.mkdir(parents=True)
    if setup:
        setup(hsm, str(ctx))
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    w = Walk(s.con)
    if before_part:
        before_part(w, str(ctx), None)
    mark = len(s.con.transcript())
    at_script = len(hsm.requests())
    hsm.control({"cmd": "script", "actions": actions})
    try:
        walk(w, str(ctx))
        s.con.expect(PAUSE)
        status = leave_menus(s.con)
    except (ConsoleError, Ended):
        try:
            status = leave_menus(s.con) if s.con.child.isalive() else s.con.wait_exit()
        except ConsoleError:
            status = s.con.wait_exit()
    return s.con.transcript()[mark:], status, len(hsm.requests()) - at_script


def run(hsm, build_dir, folder, table, name, actions):
    """(words shown, exit status, requests from the walk's first answer on)."""
    if table == "own":
        return run_own(hsm, build_dir, folder, name, actions)
    counting = Counting(hsm)
    _, shown, status = run_faulted(counting, build_dir, folder, name, actions, befores(name))
    return shown, status, len(hsm.requests()) - counting.at_script


def success_words(table, name):
    return INVENTORY[WALKS[name][2] if table == "own" else GROUPED[name][3]]["words"]


MEASURED = {}


@pytest.mark.parametrize("case", CASES, ids=[f"{c[1]}-{i % DRAWS_PER_OPERATION}" for i, c in enumerate(CASES)])
def test_no_failure_ends_with_0(walks_hsm, build_dir, tmp_path, case):
    table, name, place, fault = case
    where = f"seed {SEED}, case {case}"
    words = success_words(table, name)
    if name not in MEASURED:
        MEASURED[name] = None
        shown, status, count = run(walks_hsm, build_dir, tmp_path / "whole", table, name, [])
        assert status == 0 and words in shown, f"{name} without a fault ended with {status}:\n{shown}"
        MEASURED[name] = count
    count = MEASURED[name]
    assert count is not None, f"{name} did not run whole"
    k = int(place * count)
    shown, status, _ = run(walks_hsm, build_dir, tmp_path / "faulted", table, name,
                           [{"kind": "pass"}] * k + [fault])
    where += f", request {k} of {count}"
    error_lines = [line for line in shown.splitlines() if line.startswith("Error") or "may have been" in line]
    if status == 0:
        assert words in shown, f"{where}: ended with 0 without its success words:\n{shown}"
        assert not error_lines, f"{where}: ended with 0 after {error_lines}:\n{shown}"
    if error_lines:
        assert status != 0, f"{where}: an error shown, and the console ended with 0:\n{shown}"
