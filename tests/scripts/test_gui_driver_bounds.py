# SPDX-License-Identifier: Apache-2.0
"""The GUI driver's waits for a program's end grow with the machine's load
as its other waits do (tests/support/time_bounds.py): a console that ends in
a quiet machine's time is not called hung on a busy one. What is no bound
(a person's pace, a settle) does not grow, and no bound grows twice."""
import ast
import glob
import os
import subprocess
import sys
import time

import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import gui_driver  # noqa: E402


@pytest.mark.parametrize("wait", ["wait_exit", "run_to_end"])
def test_the_wait_for_a_programs_end_grows_with_the_load(wait, monkeypatch, tmp_path):
    # 0.5 s on a quiet machine, at 8 times the work per core: 4 s for a
    # program that takes 1.5 s.
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "8")
    run = gui_driver.Console("/bin/sh", str(tmp_path), ["-c", "sleep 1.5; exit 3"])
    run.proc = subprocess.Popen([run.program, *run.args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if wait == "wait_exit":
        assert run.wait_exit(timeout=0.5) == 3
    else:
        # run_to_end starts the program itself; the one started here is its stand-in.
        run.start = lambda: run
        assert run.run_to_end(timeout=0.5) == 3


# A bound is a ceiling: on an idle machine a test takes as long at the
# largest factor as at 1. The pauses that keep a person's pace before a
# click, on a menu entry, after a focus and after a key, and the gap between
# the two grabs of a settled screen, are each a quiet machine's, at every
# factor.
def test_the_drivers_input_pauses_do_not_grow_with_the_factor(monkeypatch):
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "8")
    monkeypatch.setattr(gui_driver, "xdotool", lambda *args: None)
    monkeypatch.setattr(gui_driver, "center", lambda node: (1, 1))
    run = gui_driver.Console("/bin/true", "/nonexistent")
    monkeypatch.setattr(run, "x_window", lambda title, timeout=None: "0x1")
    started = time.monotonic()
    run.hover(object())
    run.key("window", "Return")  # its focus and its own pause
    took = time.monotonic() - started
    # Grown with the factor they took 8 times as long (5.6 s).
    assert took < 0.3 + 0.2 + 0.2 + 1.0, took
    # The pause before a click is a quiet machine's; the one after grows.
    paused = []
    monkeypatch.setattr(gui_driver, "pause", paused.append)
    run.click_at(1, 1)
    assert paused == [0.15, 0.2 * 8], paused
    # Typing waits as long as after a click: what it is for (a list's new
    # row in edit) may still be opening on a loaded machine, which lost the
    # first address typed without it. Its focus keeps a person's pace.
    paused.clear()
    monkeypatch.setattr(run, "focused_field", lambda: None)
    run.type_text("window", "10.0.0.1")
    assert paused == [0.2, 0.2 * 8], paused


class _Field:
    """A text control whose program takes the typed keys `late` looks after
    xdotool returned, keeping at most `keeps` characters of them."""

    def __init__(self, role, text="", selected=0, late=3, keeps=None):
        # A negative `selected`: that many characters are erased once the
        # program reads its keys, though no selection shows before.
        self.role, self.text, self.selected, self.late, self.keeps = role, text, selected, late, keeps
        self.typed = None
        self.looks = 0

    def getRoleName(self):
        return self.role

    def queryText(self):
        if self.typed is not None:
            self.looks += 1
            if self.looks == self.late:
                kept = self.typed[:self.keeps]
                self.text = self.text[:len(self.text) - abs(self.selected)] + kept
                self.selected = 0
        return _FieldText(self)


class _FieldText:
    def __init__(self, field):
        self.field = field
        self.characterCount = len(field.text)

    def getText(self, start, end):
        # A password field shows its characters as the toolkit's dots.
        return "\u25cf" * len(self.field.text) if self.field.role == "password text" else self.field.text

    def getNSelections(self):
        return 1 if self.field.selected > 0 else 0

    def getSelection(self, i):
        return (len(self.field.text) - self.field.selected, len(self.field.text))


# xdotool returns once the keys are sent; a loaded program reads them later,
# and a test that reads the field (or clicks the button the text is for)
# meanwhile sees a part of it. type_text returns once the focused field
# holds what was typed: its text (a selection typed over), or a password
# field's count of characters. A field that keeps less ends the wait at its
# bound, and the test's own check then says what was kept.
@pytest.mark.parametrize("role,before,selected,typed,after", [
    ("text", "", 0, "1234;!", "1234;!"),
    ("text", "old", 3, "new", "new"),
    ("text", "Pass-12", 0, "3", "Pass-123"),
    ("password text", "", 0, "A1b2C3d4E5f6", "A1b2C3d4E5f6"),
    ("password text", "Pass-12", 7, "Pass-123", "Pass-123"),
    # Looked at before the program read the select-all and erase sent just
    # before the typing: the field ends up holding only what was typed.
    ("text", "1234", -4, "1234;!", "1234;!"),
    ("password text", "Pass-12", -7, "Pass-123", "Pass-123"),
])
def test_typing_returns_once_the_program_took_the_keys(monkeypatch, role, before, selected, typed, after):
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "1")
    monkeypatch.setattr(gui_driver, "pause", lambda seconds: None)
    field = _Field(role, before, selected, late=4)

    def sent(*args):
        if args[0] == "type":
            field.typed = args[-1]
    monkeypatch.setattr(gui_driver, "xdotool", sent)
    run = gui_driver.Console("/bin/true", "/nonexistent")
    monkeypatch.setattr(run, "x_window", lambda title, timeout=None: "0x1")
    monkeypatch.setattr(run, "focused_field", lambda: field)
    started = time.monotonic()
    run.type_text("window", typed)
    assert field.looks >= field.late and field.text == after, (field.looks, field.text)
    assert time.monotonic() - started < 5


def test_typing_into_a_field_that_keeps_less_ends_at_its_bound(monkeypatch):
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "2")
    monkeypatch.setattr(gui_driver, "TYPED_S", 0.5)
    field = _Field("text", late=1, keeps=4)
    monkeypatch.setattr(gui_driver, "xdotool", lambda *args: setattr(field, "typed", args[-1]) if args[0] == "type"
                        else None)
    run = gui_driver.Console("/bin/true", "/nonexistent")
    monkeypatch.setattr(run, "x_window", lambda title, timeout=None: "0x1")
    monkeypatch.setattr(run, "focused_field", lambda: field)
    started = time.monotonic()
    run.type_text("window", "1234;!")
    took = time.monotonic() - started
    assert field.text == "1234"
    # The bound grown with the factor (1 s), not more: no error either.
    assert 1.0 <= took < 1.0 + 0.2 * 2 + 0.2 + 1.0, took


def test_a_settled_screen_is_two_grabs_a_quiet_moment_apart_at_every_factor(monkeypatch):
    monkeypatch.setenv("VQ_TEST_TIME_SCALE", "8")
    screen = Image.new("RGB", (8, 8))
    grabs = []
    monkeypatch.setattr(gui_driver, "grab_screen", lambda display=None: grabs.append(1) or screen)
    started = time.monotonic()
    gui_driver.settled_screen(quiet=0.2)
    took = time.monotonic() - started
    assert len(grabs) == 2
    # A gap grown with the factor made it 1.6 s.
    assert took < 0.2 + 1.0, took


# The waits of the drivers grow their own bound (wait_for, quiet, a window,
# a console's end, ...): handed a bound already grown, they grow it twice,
# 64 times at the largest factor. A pause is a time, never a bound: only
# quiet() and the driver's pauses after a click and before typing grow it.
GROWING_WAITS = {"wait_for", "quiet", "find", "window", "x_window", "x_window_on", "frame", "app", "settle_enabled",
                 "take_until", "registry_let_go", "wait_exit", "run_to_end", "expect", "wait_no_echo", "pause"}
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def _grown_twice(path):
    tree = ast.parse(open(path, encoding="utf-8").read())
    allowed = set()
    if os.path.basename(path) == "gui_driver.py":
        for node in ast.walk(tree):
            if isinstance(node, ast.FunctionDef) and node.name in ("quiet", "click_at", "type_text"):
                allowed |= {id(n) for n in ast.walk(node)}
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or id(node) in allowed:
            continue
        name = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", None)
        if name not in GROWING_WAITS:
            continue
        for arg in [*node.args, *(k.value for k in node.keywords)]:
            if any(isinstance(n, ast.Call) and getattr(n.func, "id", getattr(n.func, "attr", None)) == "bound"
                   for n in ast.walk(arg)):
                found.append(f"{os.path.relpath(path, TESTS)}:{node.lineno} {name}")
    return found


def test_no_wait_is_handed_a_bound_already_grown():
    files = sorted(glob.glob(os.path.join(TESTS, "gui", "*.py")) + glob.glob(os.path.join(TESTS, "e2e", "*.py")))
    assert files
    found = [f for path in files for f in _grown_twice(path)]
    assert found == [], found


def test_the_scan_sees_a_bound_grown_twice(tmp_path):
    path = tmp_path / "test_x.py"
    path.write_text("wait_for('x', lambda: 1, timeout=bound(20))\nrun.quiet(bound(0.5))\npause(2 * bound(1))\n"
                    "con.wait_exit(timeout=20)\nsubprocess.run(['true'], timeout=bound(60))\n")
    assert [f.split(" ")[1] for f in _grown_twice(str(path))] == ["wait_for", "quiet", "pause"]


# The waits the tests call, each by name and as a method, with a bound
# already grown: every one is seen (a wait the scan forgot lets a bound grow
# 64 times at the largest factor unseen).
WAITS_THE_TESTS_CALL = ["wait_for", "quiet", "find", "window", "x_window", "x_window_on", "frame", "app",
                        "settle_enabled", "take_until", "registry_let_go", "wait_exit", "run_to_end", "expect",
                        "wait_no_echo", "pause"]


def test_the_scan_sees_each_wait_handed_a_grown_bound(tmp_path):
    path = tmp_path / "test_y.py"
    lines = [f"{name}('x', timeout=bound(5))" if i % 2 else f"con.{name}(bound(5))"
             for i, name in enumerate(WAITS_THE_TESTS_CALL)]
    path.write_text("\n".join(lines) + "\n")
    assert [f.split(" ")[1] for f in _grown_twice(str(path))] == WAITS_THE_TESTS_CALL
