# SPDX-License-Identifier: Apache-2.0
"""A close while the certificate's issuance waits for the authority: the
request dialog has made the key on the simulated HSM and sent the request
for its certificate, and the fake authority (tests/support/ca_service.py)
holds its answer. The close comes through the window manager, as a taskbar's
close does.

The main window's close asks the exit question over the dialog with the
issuance's words; Cancel goes back and the issuance ends as it would have,
and OK waits for its end, then ends the console with its words on standard
error. The request dialog's own close asks nothing and leaves the issuance
to its end.

The console gives each request to the authority 5 s in all, so the answer is
let go as soon as the question is on screen: the window thread runs that
question's loop, and the issuance can take the answer only once the person
has answered it."""
import re
import subprocess

import pytest

from gui_driver import boxes, extents, quiet, wait_for, x_geometry, x_send_close_request
from test_console_close_over_modal_dialog import (answer_the_registry, exit_words, shown_exit_questions,  # noqa: F401
                                                  window_manager, windows_under_a_manager)
from test_console_certificates import ALG_RSA_2048, USER
from test_console_issuance import ca, fill, hsm, objects, open_request_dialog, start  # noqa: F401
from test_console_quit_during_work import main_wid

KEY = "00000000123"
# Its second request is the issue itself (the first opens the session).
ISSUE = "/webservice/emitir-certificado"

# The close, what it is answered with, and whether an older key of the name
# is on the HSM (renamed to make room).
CASES = {
    "main-cancel": ("main", "Cancel", False),
    "main-ok": ("main", "OK", True),
    "request-dialog": ("dialog", None, False),
}


def request_dialog_wid(run):
    """The request dialog's window: the choice of authority behind it has the
    same title, so it is the one nearest the accessible window that holds the
    request's field."""
    app = run.app()
    dialog = next(app.getChildAtIndex(i) for i in range(app.childCount)
                  if run.find_all("label", "Request:", root=app.getChildAtIndex(i)))
    place = extents(dialog)
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                            "^Issue a new certificate$"], capture_output=True, text=True).stdout.split()
    return min(found, key=lambda wid: sum(abs(a - b) for a, b in zip(x_geometry(wid), place)))


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_close_while_the_authority_holds_the_issue(console, window_manager, shots, hsm, hsm_sim_pki, ca, case):
    closed, answer, older = CASES[case]
    if older:
        hsm.control({"cmd": "keys", "op": "generate", "owner": USER, "name": KEY, "alg": ALG_RSA_2048, "attrs": 0})
    ca.hold(ISSUE, 2)
    run = start(console, hsm, hsm_sim_pki, ca)
    main = main_wid(run)
    open_request_dialog(run, shots)
    fill(run, shots)
    run.answer_dialog("Please confirm your information", "Yes")
    run.answer_dialog("Key and certificate id", "Use my CPF")
    if older:
        run.answer_dialog("Key renamed", "OK")
    ca.wait_held()
    made = objects(hsm)
    renamed = [n for n in made if n.startswith(KEY + "_old_")]
    assert KEY in made and KEY + "_cert" not in made and len(renamed) == (1 if older else 0), made

    if closed == "dialog":
        x_send_close_request(window_manager, request_dialog_wid(run))
        ca.release()
        # No question: the dialog's close waits for the issuance.
        quiet(1)
        shots.take("dialog-closed")
        assert shown_exit_questions(run) == []
    else:
        x_send_close_request(window_manager, main)
        run.window("Exit")
        ca.release()
        words = exit_words(run)
        shots.take("asked")
        seconds = re.search(r"at most (\d+) seconds", words)
        assert re.search(rf"Warning!!!\s+The issuance of a certificate for the key {KEY} on the HSM \S+ is under "
                         rf"way\. If the console ends before the HSM answers, the HSM may keep the new key {KEY} "
                         rf"without its certificate", words), words
        # The older key by its new name; none spoken of where there was none.
        ending = f", and your older key {KEY} under the name {renamed[0]}." if older else "without its certificate."
        assert ending in words, words
        assert seconds and "and then ends the console. Cancel goes back." in words, words
        run.answer_dialog("Exit", answer)
        shots.take("answered")

    if answer == "OK":
        # The console waits for the issuance's end (the authority's time to
        # issue, the certificate's fetch and its writing to the HSM).
        quiet(1)
        assert run.proc.poll() is None, "the console ended before the issuance"
        assert run.wait_exit(timeout=int(seconds.group(1))) == 0
        out = run.proc.stdout.read().decode(errors="replace")
        assert re.search(rf"velkorcon: The HSM \S+ holds the key {KEY} and its certificate {KEY}_cert\.", out), out
    else:
        wait_for("the request dialog closed", lambda: run.absent("label", "Request:"), timeout=60)
        shots.take("issued")
        quiet(1)
        assert run.proc.poll() is None
        # The choice of authority stays: no other box.
        assert boxes(run) == ["Issue a new certificate"], boxes(run)
        # The issuance is over: a close asks the plain question.
        x_send_close_request(window_manager, main)
        assert "Do you really want to exit?" in exit_words(run)
        run.answer_dialog("Exit", "OK")
        assert run.wait_exit() == 0
        out = run.proc.stdout.read().decode(errors="replace")
        assert "holds the key" not in out, out
    assert objects(hsm) == sorted([KEY, KEY + "_cert"] + renamed)
    assert "/webservice/recuperar-certificado" in [r["path"] for r in ca.requests()]
