# SPDX-License-Identifier: Apache-2.0
"""The certificates page's paging when the HSM fails a move, and after the
window was maximized and restored.

">" reads the next page object by object. The connection cut at one of them,
or its answer later than the receive time-out, fails every later read of
that session: a read that passed over each failed object ran out of names
("1-14 of 14", ">" off, 11 of 25 certificates no longer offered until
Refresh). The move is refused whole instead: the page shown stays, with the
failed object and the cause in the box, and the next ">" reads on.

A page first shown maximized and then restored kept the maximized page's
slice under the restored numbers ("14-19 of 26*", then "27-32 of 25")."""
import re

import pytest

from gui_driver import boxes, wait_for, x_send_wm_state
from test_console_certificates import (build_partition, enabled, hsm, open_page, page_label, rows,  # noqa: F401
                                       start, wait_label)
from test_console_held_events import certificates, listing_as_held, no_box, span
from test_console_held_wm_events import main_wid, maximized, wm  # noqa: F401
from time_bounds import bound

OBJECT_OPEN = 4  # the request that opens each object before it is read


def walk_to_the_end(run, hsm, shots, seen):
    """">" until the label gives the HSM's count; every page as the HSM holds
    it. The objects shown, in order, are added to `seen`."""
    while page_label(run).endswith("*") or span(run)[1] < span(run)[2]:
        last = span(run)[1]
        run.click(run.find("push button", ">"))
        wait_for("the next page", lambda: span(run)[0] == last + 1)
        listing_as_held(run, hsm)
        seen += [r["object"] for r in rows(run)]
    shots.take("last-page")


@pytest.mark.parametrize("fault", ["cut", "late"])
def test_a_next_page_the_connection_fails_on_is_refused_whole(console, shots, hsm, hsm_sim_pki, fault):
    build_partition(hsm)
    more_env = {}
    if fault == "late":
        receive_ms = int(bound(3) * 1000)
        more_env["HSM_RECV_TIMEOUT"] = str(receive_ms)
    run = start(console, hsm, hsm_sim_pki, more_env)
    open_page(run, shots)
    label = wait_label(run, r"1-\d+ of 26\*")
    first_page = [r["object"] for r in rows(run)]
    shots.take("first-page")
    # The third object of the next page fails, after two were read.
    last = {"kind": "close", "for_code": OBJECT_OPEN} if fault == "cut" else \
        {"kind": "stall", "ms": 3 * receive_ms, "for_code": OBJECT_OPEN}
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": OBJECT_OPEN}] * 2 + [last]})
    run.click(run.find("push button", ">"))
    box = run.window("Error")
    said = " ".join(n.name for n in run.find_all("label", None, root=box))
    shots.take("error-box")
    failed = certificates(hsm)[len(first_page) + 2]
    assert re.search(r"The connection to the HSM \S+ failed while " + re.escape(failed) + r" was read: .+\. "
                     r"The page stays as it was; \">\" reads the next one again\.", said), said
    run.answer_dialog("Error", "OK")
    wait_for("the box gone", lambda: "Error" not in boxes(run))
    # The page as it was, ">" still offered.
    assert page_label(run) == label
    assert [r["object"] for r in rows(run)] == first_page
    assert enabled(run.find("push button", ">"))
    shots.take("page-kept")
    # Every certificate of the HSM is still offered, each once, without Refresh.
    seen = list(first_page)
    walk_to_the_end(run, hsm, shots, seen)
    assert seen == certificates(hsm)
    no_box(run)


def test_a_page_opened_maximized_then_restored_pages_from_the_first(console, shots, hsm, hsm_sim_pki, wm):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    wid = main_wid(run)
    x_send_wm_state(wm, wid, True, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    wait_for("the window maximized", lambda: maximized(wid))
    open_page(run, shots)
    wait_label(run, r"1-\d+ of 26\*")
    per_maximized = span(run)[1]
    shots.take("maximized")
    x_send_wm_state(wm, wid, False, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    wait_for("the window restored", lambda: not maximized(wid))
    wait_for("the restored page", lambda: span(run)[1] < per_maximized)
    shots.take("restored")
    first, per_restored, _total = span(run)
    assert first == 1
    listing_as_held(run, hsm)
    seen = [r["object"] for r in rows(run)]
    assert len(seen) == per_restored
    walk_to_the_end(run, hsm, shots, seen)
    assert seen == certificates(hsm)
    no_box(run)


def test_a_first_page_the_connection_cut_short_passes_no_certificate_over(console, shots, hsm, hsm_sim_pki):
    """The first load cut at its third object shows the two read before it; ">" then reads on from there: every
    certificate of the HSM comes on a page, in order, none passed over unseen (the next slice used to start past
    the rows the short page never showed)."""
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": OBJECT_OPEN}] * 2 +
                 [{"kind": "close", "for_code": OBJECT_OPEN}]})
    open_page(run, shots)
    box = run.window("Error")
    said = " ".join(n.name for n in run.find_all("label", None, root=box))
    shots.take("error-box")
    assert "The page shows what was read before it" in said, said
    run.answer_dialog("Error", "OK")
    wait_for("the box gone", lambda: "Error" not in boxes(run))
    wait_label(run, r"1-2 of 26\*")
    seen = [r["object"] for r in rows(run)]
    while enabled(run.find("push button", ">")):
        label = page_label(run)
        run.click(run.find("push button", ">"))
        wait_for("the page moved on", lambda: page_label(run) != label)
        listing_as_held(run, hsm)
        shown = [r["object"] for r in rows(run)]
        new = [name for name in shown if name not in seen]
        # The page goes on from the last certificate shown (or shows it again), never past it.
        assert shown[:len(shown) - len(new)] == seen[len(seen) - (len(shown) - len(new)):], (seen, shown)
        seen += new
    shots.take("last-page")
    assert seen == certificates(hsm)
    no_box(run)
