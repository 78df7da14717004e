# SPDX-License-Identifier: Apache-2.0
"""Window events crossed with held HSM work on the certificates page.

While the simulated HSM holds one request of a page's operation (a page move
with Next, an Enable from the context menu), the walk sends the window a
generated sequence of events: maximize and restore (the window sized to the
whole screen and back, as a window manager does it), resizes, focus leaving
and coming back, keys, clicks on the page, page moves, idle time (the
window's timers and idle handlers run meanwhile) and the close box answered
with Cancel. Meanwhile the HSM must see no other request: the window starts
no second operation inside the first. Once the request is let go the run
must end with one operation per click, the page listing what the HSM holds
(no certificate twice, none lost, the count the HSM's) and no assertion box.

The sequences come from a fixed seed, printed on a failure;
VQ_HELD_EVENTS_SEED picks another."""
import os
import random
import re
import subprocess

import pytest

from gui_driver import boxes, extents, pause, quiet, wait_for, x_geometry, x_send_delete_window, xdotool
from test_console_certificates import (USER, Partition, build_partition, center_of, cell_box, csp_ini, hsm,  # noqa: F401
                                       open_page, row_of, rows, start, wait_label)
from test_console_local import type_into
from time_bounds import bound

SEED = int(os.environ.get("VQ_HELD_EVENTS_SEED", "123"))
SEQUENCES = 3
EVENTS_PER_SEQUENCE = 8
KINDS = ("maximize", "restore", "resize", "focus", "keys", "click", "page", "idle", "close")
KEYS = ("Tab", "shift+Tab", "Down", "Up", "Left", "Right", "Escape")
ALG_X509 = 13


def certificates(hsm):
    listed = hsm.control({"cmd": "keys", "op": "list", "user": USER})["objects"]
    return sorted(o["name"] for o in listed if o["owner"] == USER and o["alg"] == ALG_X509)


def requests_seen(hsm):
    """(connections, requests) the HSM has served or holds."""
    records = hsm.records().get("records", [])
    return len(records), sum(len(r.get("requests", [])) for r in records)


def sequence(rng):
    return [rng.choice(KINDS) for _ in range(EVENTS_PER_SEQUENCE)]


class Events:
    """Sends one kind of event to a window of the console (its main window
    unless `title` names another); `close` answers what the window's close
    box brings (by default the main window's exit question, with Cancel)."""

    def __init__(self, run, rng, label, moves, title=None, close=None):
        self.run = run
        self.rng = rng
        self.label = label
        self.moves = moves
        self.title = title or run.frame().name
        self.wid = run.x_window(self.title)
        self.node = run.window(title) if title else None
        self.close = close
        self.restored = x_geometry(self.wid)
        self.root = re.search(r"Window id: (0x[0-9a-f]+)", subprocess.run(
            ["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout).group(1)

    def send(self, kind):
        getattr(self, "_" + kind)()

    def _size(self, x, y, w, h):
        xdotool("windowmove", self.wid, x, y)
        xdotool("windowsize", self.wid, w, h)
        wait_for("the window to take its size", lambda: tuple(x_geometry(self.wid)[2:]) == (w, h), timeout=10)

    def _maximize(self):
        screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                check=True).stdout.split()
        self._size(0, 0, int(screen[0]), int(screen[1]))

    def _restore(self):
        self._size(*self.restored)

    def _resize(self):
        x, y, w, h = self.restored
        self._size(x, y, w + self.rng.randrange(-120, 121, 41), h + self.rng.randrange(-123, 124, 41))

    def _focus(self):
        xdotool("windowfocus", "--sync", self.root)
        pause(0.1)  # --sync waited for the focus to move; a moment without it
        xdotool("windowfocus", "--sync", self.wid)

    def _keys(self):
        xdotool("windowfocus", "--sync", self.wid)
        xdotool("key", *self.rng.sample(KEYS, 3))

    def _click_at(self, x, y):
        # A generated click: nothing is typed into what it opens, so a
        # person's pace at every load (the driver's click grows its pause
        # after, for typing).
        xdotool("mousemove", x, y)
        pause(0.15)
        xdotool("click", 1)
        pause(0.2)

    def _click(self):
        # Somewhere on the page that starts nothing: a label of its own.
        self._click_at(*center_of(extents(self.run.find("label", self.label, root=self.node))))

    def _page(self):
        button = self.run.find("push button", self.rng.choice(self.moves), root=self.node)
        self._click_at(*center_of(extents(button)))

    def _idle(self):
        # A person's idle spell: its length is the event, the same at every load.
        pause(self.rng.choice((0.2, 0.5, 1.0)))

    def _close(self):
        x_send_delete_window(os.environ["DISPLAY"], self.wid)
        if self.close is not None:
            self.close()
            return
        self.run.answer_dialog("Exit", "Cancel")
        wait_for("the question to go", lambda: "Exit" not in boxes(self.run), timeout=10)


# Lines the console prints on a fault of the window thread: HSM work started
# by a handler of a window that waits for another work (the runner says it),
# and the toolkit's assertions.
FAULT_LINES = re.compile(r'nested HSM work from a still window|assert ".*" failed|EndModal called twice')


def console_said(run):
    """What the console printed so far (its output and errors), read without
    waiting for more."""
    fd = run.proc.stdout.fileno()
    os.set_blocking(fd, False)
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not data:
            break
        chunks.append(data)
    run.said = getattr(run, "said", "") + b"".join(chunks).decode(errors="replace")
    return run.said


def no_fault_line(run):
    faults = [line for line in console_said(run).splitlines() if FAULT_LINES.search(line)]
    assert not faults, faults


def no_box(run):
    assert run.proc.poll() is None, "the console ended"
    assert boxes(run) == [], boxes(run)
    no_fault_line(run)


def listing_as_held(run, hsm):
    """The page lists what the HSM holds: rows that are the HSM's
    certificates (by object name) at the label's place in it, each once, and
    the HSM's count once the page knows it (a count not known yet is marked
    with "*")."""
    held = certificates(hsm)
    label = wait_label(run, r"\d+-\d+ of \d+\*?")
    first, last, total = map(int, re.match(r"(\d+)-(\d+) of (\d+)", label).groups())
    if label.endswith("*"):
        assert last <= len(held), (label, len(held))
    else:
        assert total == len(held), (label, len(held))
    shown = [r["object"] for r in rows(run)]
    assert shown == held[first - 1:last], (label, shown)


@pytest.fixture
def seeded(request):
    print(f"VQ_HELD_EVENTS_SEED={SEED}")
    return random.Random(f"{SEED}-{request.node.name}")


PAGE_LABEL = re.compile(r"\d+(-\d+ of \d+\*?)?$")
PAGE_MOVES = ("<", ">")


def held_run(run, hsm, rng, shots, step, act, label=PAGE_LABEL, moves=PAGE_MOVES, code=None, events=None, kinds=None):
    """Arms a hold on the operation's first request (of `code` when given),
    does `act` (one click), sends the events while the HSM holds it, lets it
    go; returns the events. `label` names a label of the page to click on,
    `moves` the buttons that move to another page; `events` sends them to
    another window than the main one, `kinds` are the events to send (else
    a generated sequence)."""
    events = events or Events(run, rng, label, moves)
    kinds = kinds or sequence(rng)
    # A name of its own: a name once let go lets every later hold under it go.
    hold = "events-" + step
    action = {"kind": "pass", "hold": hold}
    if code is not None:
        action["for_code"] = code
    hsm.control({"cmd": "script", "actions": [action]})
    act()
    assert hsm.control({"cmd": "held", "name": hold, "timeout_ms": int(bound(20) * 1000)})["held"]
    before = requests_seen(hsm)
    for kind in kinds:
        events.send(kind)
    shots.take(step + "-held")
    assert requests_seen(hsm) == before, (f"seed {SEED}: the window sent HSM work inside the held one", kinds)
    no_fault_line(run)
    # Back to its size while still held: a dialog the work ends is gone after.
    events._restore()
    hsm.control({"cmd": "release", "name": hold})
    return kinds


def many_certificates(hsm):
    """The 25 of the certificates page's walk and 40 more, sorted before
    those with keys: every Next of the walk reads a page not read yet."""
    part = build_partition(hsm)
    for n in range(40):
        part.cert(f"d{n:02d}_cert", f"Bearer {n:02d}")


def span(run):
    label = wait_label(run, r"\d+-\d+ of \d+\*?")
    return tuple(map(int, re.match(r"(\d+)-(\d+) of (\d+)", label).groups()))


def test_page_moves_cross_generated_events(console, shots, hsm, hsm_sim_pki, seeded):
    many_certificates(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1-\d+ of \d+\*?")
    for n in range(SEQUENCES):
        first, last, _total = span(run)
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-page",
                         lambda: run.click(run.find("push button", ">")))
        try:
            # One click, one move: the page after the one shown.
            wait_for("the next page", lambda: span(run)[0] == last + 1, timeout=20)
            quiet(0.5)
            no_box(run)
            listing_as_held(run, hsm)
        except AssertionError as e:
            raise AssertionError(f"seed {SEED}, sequence {n}: {kinds}: {e}") from e
    shots.take("end")


def test_enable_crosses_generated_events(console, shots, hsm, hsm_sim_pki, seeded):
    many_certificates(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1-\d+ of \d+\*?")
    # The certificates with keys are on the last page.
    while span(run)[1] < len(certificates(hsm)):
        last = span(run)[1]
        run.click(run.find("push button", ">"))
        wait_for("the next page", lambda: span(run)[0] == last + 1)
    for n in range(SEQUENCES):
        name = wait_for("a row with a key not yet enabled", lambda: next(
            (r["object"] for r in rows(run) if r["key"] and not r["provider"] and "expired" not in r["object"]), None))
        run.click_at(*center_of(cell_box(run, name, "name")))
        run.click_at(*center_of(cell_box(run, name, "name")), button=3)
        item = run.find("menu item", "Enable")
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-enable", lambda: run.click(item))
        try:
            wait_for("the key link", lambda: any(
                r["object"] == name and r["provider"] for r in rows(run)), timeout=20)
            quiet(0.5)
            no_box(run)
            listing_as_held(run, hsm)
            row = row_of(run, name)
            assert f"{row['container']}=" in csp_ini(console), csp_ini(console)
        except AssertionError as e:
            raise AssertionError(f"seed {SEED}, sequence {n}: {kinds}: {e}") from e
    shots.take("end")


def connections(hsm):
    return hsm.control({"cmd": "records"})["connections"]


def test_hsm_page_test_connection_and_apply_cross_generated_events(console, shots, hsm, hsm_sim_pki, seeded):
    """The HSM page's Test Connection (a child process's sessions) and its
    Apply (the header's refresh). One click makes as many sessions as a
    click without events."""
    run = start(console, hsm, hsm_sim_pki)
    run.click(run.find("push button", "Local environment"))
    run.find("check box", "Load Balance")
    button = run.find("push button", "Test Connection")
    label = re.compile(r".+")  # any label of the page or its header
    moves = ("Main Screen", "Session", "Log")

    def tested():
        run.window("OK", timeout=40)
        assert run.find(None, "Connection OK!", root=run.window("OK"))
        run.answer_dialog("OK", "OK")
        wait_for("the box to go", lambda: boxes(run) == [])
    before = connections(hsm)
    run.click(button)
    tested()
    one_test = connections(hsm) - before
    for n in range(SEQUENCES):
        before = connections(hsm)
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-test", lambda: run.click(button), label, moves)
        try:
            tested()
            quiet(0.5)
            no_box(run)
            assert connections(hsm) - before == one_test
        except AssertionError as e:
            raise AssertionError(f"seed {SEED}, sequence {n}: {kinds}: {e}") from e

    # Apply with another user: the header's refresh reads the HSM anew.
    for n, user in enumerate(("operator2", USER)):
        hsm.control({"cmd": "auth", "op": "add_user", "name": user, "password": "Pw-" + user})
        type_into(run, "User", user)
        type_into(run, "Password", "Pw-" + user)
        apply = run.find("push button", "Apply")
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-apply", lambda: run.click(apply), label, moves)
        try:
            run.window("Success", timeout=40)
            run.answer_dialog("Success", "OK")
            wait_for("the header with the user", lambda: user in [
                x.name for x in run.find_all("label", None, root=run.frame())], timeout=20)
            quiet(0.5)
            no_box(run)
        except AssertionError as e:
            raise AssertionError(f"seed {SEED}, sequence {n}: {kinds}: {e}") from e
    shots.take("end")
