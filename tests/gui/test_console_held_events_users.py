# SPDX-License-Identifier: Apache-2.0
"""Window events crossed with held HSM work on the users' dialogs, shown by
the page host: a new user's OK (with the dialog's own close box pressed
while the OK waits), and the trusted users' Add and Remove.

As in test_console_held_events.py: while the simulated HSM holds one request
of the operation, the dialog gets a generated sequence of events; the HSM
must see no other request meanwhile, and the run must end with one
operation per click, the list as the HSM holds it, no assertion box and no
fault line of the console. The seed is printed on a failure;
VQ_HELD_EVENTS_SEED picks another."""
import re

from gui_driver import DriverError, boxes, quiet, wait_for, write_credential
from test_console_held_events import KINDS, SEED, Events, held_run, no_fault_line, seeded  # noqa: F401
from test_user_pages import (HSM_TARGET, USER, answer_the_registry, cells, host_program, hsm,  # noqa: F401
                             open_host, share_setup, trust, users_state)

CREATE_USER, SET_ACL = 21, 23


def codes_served(hsm, code):
    return sum(1 for r in hsm.records().get("records", []) for q in r.get("requests", []) if q["code"] == code)


def no_box(run, *but):
    assert run.proc.poll() is None, "the host ended"
    assert [b for b in boxes(run, "Page host") if b not in but] == [], boxes(run, "Page host")
    no_fault_line(run)


def failing(kinds, step, e):
    return AssertionError(f"seed {SEED}, {step}: {kinds}: {e}")


def test_new_user_ok_crosses_generated_events_and_its_close_box(console, host_program, hsm, trust, shots, seeded):
    title = "Add new user"
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, "AddUser")
    for n in range(2):
        if n:
            run.click(run.find("push button", "Open"))
        dialog = run.window(title)
        name = f"newuser{n}"
        for role, field, text in (("entry", "Username", name), ("password text", "Password", "New-Pass-1"),
                                  ("password text", "Repeat Password", "New-Pass-1")):
            run.click(run.find(role, field, root=dialog))
            run.type_text(title, text)
        # The close box while the OK waits, at a place of the sequence the
        # seed gives: the close waits for the OK, whose outcome stands.
        kinds = [k for k in (seeded.choice(KINDS) for _ in range(7)) if k != "close"]
        kinds.insert(seeded.randrange(len(kinds) + 1), "close")
        events = Events(run, seeded, re.compile(r".+"), ("OK", "Cancel"), title=title,
                        close=lambda: None)
        created = codes_served(hsm, CREATE_USER)
        step = f"{n:02d}-add-user"
        # One click (the dialog stays while its OK waits).
        ok = run.find("push button", "OK", root=dialog)
        held_run(run, hsm, seeded, shots, step, lambda: run.click(ok), code=CREATE_USER,
                 events=events, kinds=kinds)
        try:
            box = run.window("New user", timeout=40)
            run.find("label", f"New user {name} created on the HSM {hsm.addr}.", root=box)
            run.answer_dialog("New user", "OK")
            # The OK's outcome, not the close's.
            wait_for("the dialog's end", lambda: run.find("label", re.compile(r"Result: \d+")).name, timeout=20)
            result = run.find("label", re.compile(r"Result: \d+")).name
            assert result == "Result: 5100", result
            wait_for("the dialog gone", lambda: title not in boxes(run, "Page host"))
            quiet(0.5)
            no_box(run)
            assert codes_served(hsm, CREATE_USER) - created == 1
            assert name in users_state(hsm)
        except (AssertionError, DriverError) as e:
            shots.take(step + "-failed")
            raise failing(kinds, step, e) from e
    shots.take("end")


def test_trusted_users_add_and_remove_cross_generated_events(console, host_program, hsm, trust, shots, seeded):
    """The dialog's close box is left out here: it would end the dialog
    once the work is over (the new user's row has it)."""
    title = "Sharing"
    share_setup(console, hsm)
    run = open_host(console, host_program, hsm, trust, "SharePartition")
    dialog = run.window(title)
    wanted = {"alice", "bob", "carol", "dave", USER}
    wait_for("every user listed", lambda: wanted <= set(cells(run, dialog)))
    steps = (("alice", "Add to Trusted Users", 0x002), ("dave", "Remove from Trusted Users", 0x400),
             ("carol", "Add to Trusted Users", 0x3F2))
    for n, (user, button, acl) in enumerate(steps):
        run.click(run.find("table cell", user, root=dialog))
        kinds = [seeded.choice([k for k in KINDS if k != "close"]) for _ in range(8)]
        events = Events(run, seeded, re.compile(r".+"), ("Add to Trusted Users", "Remove from Trusted Users"),
                        title=title)
        others = {k: v["acl"] for k, v in users_state(hsm).items() if k != user}
        changes = codes_served(hsm, SET_ACL)
        step = f"{n:02d}-{user}"
        held_run(run, hsm, seeded, shots, step, lambda: run.click(run.find("push button", button, root=dialog)),
                 code=SET_ACL, events=events, kinds=kinds)
        try:
            wait_for(f"{user}'s access written", lambda: users_state(hsm)[user]["acl"] == acl, timeout=20)
            quiet(0.5)
            no_box(run, title)
            # One change, of the selected user only.
            assert codes_served(hsm, SET_ACL) - changes == 1
            assert {k: v["acl"] for k, v in users_state(hsm).items() if k != user} == others
            assert wanted <= set(cells(run, dialog))
        except (AssertionError, DriverError) as e:
            shots.take(step + "-failed")
            raise failing(kinds, step, e) from e
    shots.take("end")
