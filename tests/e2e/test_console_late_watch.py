# SPDX-License-Identifier: Apache-2.0
"""An ending signal sent while the console holds an operation's steps, on a
machine so busy that the console's watcher of held signals gets no turn
before the operation ends: the late watcher is made certain by a preloaded
library (tests/support/late_watch_shim.c) under which its wait never sees
the signal. The operation's own outcome is still the last thing said (the
words for a step whose answer never came are not said after it), and the
console ends with the signal's status."""
import os
import signal

import pytest

from console_support import signal_at_held_step
from test_console_components import CUSTODIAN_SIGNAL_STEPS, custodian_part_sent_with_a_held_step
from test_console_pkcs12_signals import P12_SIGNAL_STEPS, pkcs12_import_up_to_the_public_key
from test_console_world_inventory import (SPB_CERT, SPB_KEY, fresh, run_walk, spb_pkcs12, spb_pkcs12_setup,
                                          world_hsm)  # noqa: F401 (world_hsm: a fixture)
from test_vkshell_users import (SIGNAL_STEPS, create_with_token_up_to_the_last_answer, hsm,  # noqa: F401
                                signal_step_actions, user_state)

# What the console says when it ends before an answer came, in every
# operation that holds ending signals.
BEFORE_AN_ANSWER = "the console was ended before the HSM answered"


def late_watch_env(hsm, build_dir):
    shim = os.path.join(build_dir, "tests", "late_watch_shim.so")
    assert os.path.exists(shim), f"not built: {shim}"
    return hsm.env(LD_PRELOAD=shim)


@pytest.mark.parametrize("held_at, token_refused", list(SIGNAL_STEPS))
def test_a_signal_the_watcher_never_took_ends_the_user_creation_after_its_outcome(hsm, build_dir, held_at,
                                                                                   token_refused):
    said = SIGNAL_STEPS[(held_at, token_refused)]
    s = create_with_token_up_to_the_last_answer(hsm, build_dir, "midway", env=late_watch_env(hsm, build_dir))
    hsm.sim.control({"cmd": "script", "actions": signal_step_actions(held_at, token_refused)})
    s.con.answer("")
    signal_at_held_step(s.con, hsm.sim, signal.SIGPWR)
    assert s.con.wait_exit() == 128 + signal.SIGPWR
    shown = s.con.transcript().split("Firmware Update")[-1]
    assert shown.rstrip().endswith(said), shown
    assert BEFORE_AN_ANSWER not in shown, shown
    assert (user_state(hsm.sim, "midway") is not None) == ("successfully" in said)


@pytest.mark.parametrize("held_at", list(CUSTODIAN_SIGNAL_STEPS))
def test_a_signal_the_watcher_never_took_ends_the_custodian_import_after_its_outcome(console_hsm, build_dir,
                                                                                      held_at):
    hsm = console_hsm
    env = late_watch_env(hsm, build_dir)
    with hsm.console(build_dir, [hsm.addr, "cust1", "-p", hsm.port], env=env) as con:
        custodian_part_sent_with_a_held_step(hsm, con, held_at)
        signal_at_held_step(con, hsm, signal.SIGPWR)
        assert con.wait_exit() == 128 + signal.SIGPWR
        shown = con.transcript().split("Key Check Value")[-1]
    assert shown.rstrip().endswith(CUSTODIAN_SIGNAL_STEPS[held_at]), shown
    assert BEFORE_AN_ANSWER not in shown, shown


@pytest.mark.parametrize("step", list(P12_SIGNAL_STEPS))
def test_a_signal_the_watcher_never_took_ends_the_pkcs12_import_after_its_outcome(hsm, build_dir, tmp_path, step):
    s = pkcs12_import_up_to_the_public_key(hsm, build_dir, tmp_path / "out", env=late_watch_env(hsm, build_dir))
    place, _ = step
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] * place + [{"kind": "pass", "hold": "h"}]})
    s.con.answer("pub")
    signal_at_held_step(s.con, hsm, signal.SIGPWR)
    assert s.con.wait_exit() == 128 + signal.SIGPWR
    shown = s.con.transcript().split("Public key name")[-1]
    assert shown.rstrip().endswith(P12_SIGNAL_STEPS[step]), shown
    assert BEFORE_AN_ANSWER not in shown, shown


@pytest.mark.parametrize("held", [SPB_KEY, SPB_CERT])
def test_a_signal_the_watcher_never_took_ends_the_spb_pkcs12_import_after_its_outcome(world_hsm, build_dir, tmp_path,
                                                                                      held):
    hsm = world_hsm
    fresh(hsm)
    ctx = tmp_path / "out"
    ctx.mkdir()
    spb_pkcs12_setup(hsm, str(ctx))
    shown, status = run_walk(hsm, build_dir, spb_pkcs12, str(ctx), [{"kind": "pass", "hold": "h", "for_code": held}],
                             env=late_watch_env(hsm, build_dir),
                             signal_at=lambda con: signal_at_held_step(con, hsm.sim, signal.SIGPWR))
    assert status == 128 + signal.SIGPWR, shown
    assert shown.rstrip().endswith("File loaded successfully."), shown
    assert BEFORE_AN_ANSWER not in shown, shown
