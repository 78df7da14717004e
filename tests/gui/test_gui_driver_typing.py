# SPDX-License-Identifier: Apache-2.0
"""What the driver types reaches the program whole, however late the program
reads its keys: a loaded machine may run the program long after xdotool has
returned. Shown on the HSM page's User field, with the program held stopped
while the keys are sent."""
import os
import signal

import pytest

import gui_driver
from gui_driver import answer_registry, quiet, xdotool
from test_console_local import env_for, field, open_local, title_of


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


def emptied_user_field(run):
    open_local(run)
    user = field(run, "User")
    run.click(user)
    run.key(title_of(run), "ctrl+a", "BackSpace")
    return user


def test_text_typed_while_the_program_is_stopped_arrives_whole(console, hsm_sim_pki, monkeypatch):
    run = console(env=env_for(hsm_sim_pki))
    user = emptied_user_field(run)
    # The program reads none of the keys before xdotool has returned: a
    # character no key of the keymap gives (Latin-1 and past it) is read
    # from the keymap as it is then.
    send = gui_driver.xdotool

    def typed_while_stopped(*args):
        if args[0] != "type":
            return send(*args)
        os.kill(run.proc.pid, signal.SIGSTOP)
        try:
            return send(*args)
        finally:
            os.kill(run.proc.pid, signal.SIGCONT)
    monkeypatch.setattr(gui_driver, "xdotool", typed_while_stopped)
    text = "op-\u00e9\u20ac\u00fc-1"
    run.type_text(title_of(run), text)
    # type_text has waited until the field held the text it was given.
    assert user.queryText().getText(0, -1) == text


def test_a_key_held_down_gives_its_character_once(console, hsm_sim_pki):
    run = console(env=env_for(hsm_sim_pki))
    user = emptied_user_field(run)
    # xdotool's press and release of a key come apart by as long as the
    # machine keeps it from running; held past the server's repeat delay,
    # the key must still give one character.
    xdotool("keydown", "x")
    try:
        quiet(1)
    finally:
        xdotool("keyup", "x")
    # Typed after it, the mark is taken after every key before it.
    run.type_text(title_of(run), "!")
    assert user.queryText().getText(0, -1) == "x!"


def _auto_repeat_is_on(display):
    """The server's own word (XGetKeyboardControl's global auto repeat)."""
    import ctypes

    class KeyboardState(ctypes.Structure):
        _fields_ = [("key_click_percent", ctypes.c_int), ("bell_percent", ctypes.c_int),
                    ("bell_pitch", ctypes.c_uint), ("bell_duration", ctypes.c_uint), ("led_mask", ctypes.c_ulong),
                    ("global_auto_repeat", ctypes.c_int), ("auto_repeats", ctypes.c_char * 32)]
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XGetKeyboardControl.argtypes = [ctypes.c_void_p, ctypes.POINTER(KeyboardState)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    assert dpy, display
    try:
        state = KeyboardState()
        x.XGetKeyboardControl(dpy, ctypes.byref(state))
        return state.global_auto_repeat != 0
    finally:
        x.XCloseDisplay(dpy)


def test_no_display_the_driver_makes_repeats_a_key(gui_display, managed_display):
    # With and without a window manager: a key's press and release sent far
    # apart on a loaded machine must not repeat it in any row's field.
    assert [_auto_repeat_is_on(d.display) for d in (gui_display, managed_display)] == [False, False]


def test_the_field_typing_waits_on_is_the_one_with_the_focus(console, hsm_sim_pki):
    # The page shows other editable fields before it (the address): typing
    # waits on the field that takes the keys, not the first editable one.
    run = console(env=env_for(hsm_sim_pki))
    open_local(run)
    for name in ("User", "IP/Address", "User"):
        node = field(run, name)
        run.click(node)

        def focused_is_it():
            found = run.focused_field()
            return found is not None and gui_driver.extents(found) == gui_driver.extents(node)
        gui_driver.wait_for(f"the focus in {name}", focused_is_it, timeout=10)
