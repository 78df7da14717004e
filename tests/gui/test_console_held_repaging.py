# SPDX-License-Identifier: Apache-2.0
"""A click on the certificates page while the page re-pages after its window
was maximized (a work no person started, which reads the HSM in several
requests), under a window manager on the console's own display.

The HSM holds the re-paging's first request; meanwhile the person clicks ">"
or Refresh (a real click through the X server). The click is the person's
and is kept, but it must come only once the re-paging is over: the page it
finds is whole, and the run ends with the page listing what the HSM holds
(each certificate once, the count the HSM's), one move or one reload for the
click, and no box or fault line of the console. Handed over inside the
re-paging, between its requests, it ran on a page half made ("20-38 of 26"
over page 1's rows, a certificate twice, "11-10 of 26*")."""
import random

import pytest

from gui_driver import extents, wait_for, x_send_wm_state
from test_console_certificates import center_of, hsm, open_page, start, wait_label  # noqa: F401
from test_console_held_events import (PAGE_LABEL, PAGE_MOVES, Events, listing_as_held, many_certificates, no_box,
                                      requests_seen, span)
from test_console_held_wm_events import main_wid, wm  # noqa: F401
from time_bounds import bound


@pytest.mark.parametrize("button", [">", "Refresh"])
def test_a_click_during_a_held_repaging_finds_the_page_whole(console, shots, hsm, hsm_sim_pki, wm, button):
    many_certificates(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1-\d+ of \d+\*?")
    events = Events(run, random.Random(0), PAGE_LABEL, PAGE_MOVES)
    if button == "Refresh":
        # From the second page: a reload shows the first one again.
        last = span(run)[1]
        run.click(run.find("push button", ">"))
        wait_for("the second page", lambda: span(run)[0] == last + 1)
    hold = "repaging-" + ("next" if button == ">" else "refresh")
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "hold": hold}]})
    # Maximized by the window manager: more rows fit, and the page reads
    # the ones it lacks.
    x_send_wm_state(wm, main_wid(run), True, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    assert hsm.control({"cmd": "held", "name": hold, "timeout_ms": int(bound(20) * 1000)})["held"]
    before = requests_seen(hsm)
    # At once, inside the background work's grace: a person's click is kept.
    events._click_at(*center_of(extents(run.find("push button", button))))
    shots.take("clicked-while-held")
    assert requests_seen(hsm) == before, "the click sent HSM work inside the re-paging"
    no_box(run)
    hsm.control({"cmd": "release", "name": hold})
    if button == ">":
        # The re-paged first page, then one move: the page after it.
        wait_for("the next page", lambda: span(run)[0] > 1, timeout=30)
    else:
        wait_for("the reloaded first page", lambda: span(run)[0] == 1, timeout=30)
    shots.take("after")
    wait_for("the page as the HSM holds it", lambda: listing_as_held(run, hsm) is None, timeout=20)
    no_box(run)
    first, last, total = span(run)
    if button == ">":
        # One click, one move: from the re-paged first page to the next,
        # as many rows a page.
        assert first - 1 == last - first + 1 or last == total, (first, last, total)
