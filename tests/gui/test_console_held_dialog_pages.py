# SPDX-License-Identifier: Apache-2.0
"""Held HSM requests of the pages and dialogs the other held walks leave out,
crossed with what a window manager and a person send meanwhile: the window
manager's close box of the dialog and of the host frame, maximize and
restore, keys and clicks. jwm manages the accessible display here, so the
close boxes and maximize go through a real window manager."""
import os
import random
import re
import subprocess

import pytest

from gui_driver import (answer_registry, boxes, pause, quiet, wait_for, write_credential, x_geometry,
                        x_send_delete_window, x_send_wm_state, xdotool)
from test_user_pages import (HSM_TARGET, USER, host_program, open_host, result_label, trust,  # noqa: F401
                             type_into, users_state)


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


@pytest.fixture(scope="module")
def window_manager(gui_display, tmp_path_factory):
    """jwm on the accessible display: close boxes, maximize and focus as a
    desktop gives them."""
    rc = tmp_path_factory.mktemp("jwm") / "jwmrc"
    rc.write_text('<?xml version="1.0"?>\n<JWM></JWM>\n')
    display = gui_display.display
    proc = subprocess.Popen(["jwm", "-display", display, "-f", str(rc)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
        capture_output=True, text=True).stdout, timeout=60)
    yield display
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def hsm(hsm_sim):
    hsm_sim.password = "Op-pass-held-1"
    hsm_sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": hsm_sim.password})
    return hsm_sim


def codes(sim):
    return [r["code"] for c in sim.control({"cmd": "records"})["records"] for r in c["requests"]]


def top(run, title, timeout=20):
    """The accessible top-level window titled `title`. Under a window manager
    the accessible extents differ from the X window's by the decorations: a
    box (named by its kind) is the top-level nearest the X window."""
    from gui_driver import extents, is_showing, x_geometry
    wid = run.x_window(title, timeout)
    x, y, w, h = x_geometry(wid)

    def find():
        app = run.app()
        found = []
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is None or not is_showing(child):
                continue
            if child.name == title:
                return child
            off = sum(abs(a - b) for a, b in zip(extents(child), (x, y, w, h)))
            if off < 120:
                found.append((off, child))
        found.sort(key=lambda f: f[0])
        return found[0][1] if found else None
    return wait_for(f"window {title!r}", find, timeout)


def press(run, title, button, timeout=20):
    """Clicks `button` of the window titled `title` where it is on screen."""
    from gui_driver import center
    window = top(run, title, timeout)
    node = run.find("push button", button, root=window)
    xdotool("windowactivate", "--sync", run.x_window(title))
    run.click_at(*center(node))


def close_box(run, display, title):
    """The window manager's close box of the window titled `title`."""
    x_send_delete_window(display, run.x_window(title))
    pause(0.3)


def maximize(run, display, title, on):
    x_send_wm_state(display, run.x_window(title), on, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    pause(0.5)


def main_wid(run):
    """The console's main window (its title goes on with the user's name)."""
    def find():
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                              "^VELKORcon"], capture_output=True, text=True).stdout.split()
        return out[0] if out else None
    return wait_for("the main window", find)


def wm_state(display, wid, on):
    x_send_wm_state(display, wid, on, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    pause(0.5)


@pytest.fixture(autouse=True)
def windows_under_a_manager(monkeypatch):
    """The driver's window lookup matches the X window's place exactly, which
    a window manager's decorations move: use top()."""
    from gui_driver import Console
    monkeypatch.setattr(Console, "window", lambda self, title, timeout=20: top(self, title, timeout))


def held(sim, code, name="held"):
    sim.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": code, "hold": name}]})
    return name


def wait_held(sim, name="held"):
    assert sim.control({"cmd": "held", "name": name, "timeout_ms": 30000}).get("held"), "the request never came"


def count(sim, code):
    return codes(sim).count(code)


def assertion_boxes(run, main_window):
    """wx's assertion box is titled with the program's own name."""
    return [b for b in boxes(run, main_window=main_window) if b.startswith("velkorcon")]


def sensitive(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


# ---- the provider's containers: a close while the key listing waits ------------
def test_containers_closed_while_the_hsm_holds_the_key_listing(console, shots, hsm_sim_pki, window_manager):
    """The Containers dialog lists the partition's keys on a thread of its
    own. Its close box while the HSM holds the listing used to block the
    window thread until the HSM answered (up to the receive time-out): no
    paint, no accessibility, no window manager's resize taken. The close now
    waits as an HSM wait: the windows stay live and show disabled, and the
    dialog goes once the listing is over, with nothing else asked."""
    from test_console_certificates import Partition, simulated_hsm, start
    sim = simulated_hsm(hsm_sim_pki, "5.1")
    try:
        Partition(sim).key("k1")
        run = start(console, sim, hsm_sim_pki)
        run.click(run.find("push button", "Local environment"))
        run.click(run.find("push button", "MS CAPI"))
        listings = count(sim, 16)
        held(sim, 16)
        run.click(run.find("push button", "Containers"))
        wait_held(sim)
        dialog = top(run, "Containers")
        shots.take("listing-held")
        close_box(run, window_manager, "Containers")
        wm_state(window_manager, main_wid(run), True)
        # The window thread is free: the tree answers, and shows the
        # dialog's buttons disabled while the close waits for the listing.
        add = run.find("push button", "Add", root=dialog, timeout=5)
        wait_for("the dialog shown disabled", lambda: not sensitive(add), timeout=5)
        shots.take("closing-while-held")
        assert boxes(run) == ["Containers"]
        sim.control({"cmd": "release", "name": "held"})
        wait_for("the dialog gone", lambda: boxes(run) == [])
        wm_state(window_manager, main_wid(run), False)
        quiet(1)
        shots.take("closed")
        assert boxes(run) == [] and run.proc.poll() is None
        assert count(sim, 16) == listings + 1, "one listing for one opening"
        # The page is as it was: the dialog opens again and lists the key.
        run.click(run.find("push button", "Containers"))
        dialog = top(run, "Containers")
        wait_for("the listing over", lambda: sensitive(run.find("push button", "Close", root=dialog)))
        run.click(run.find("push button", "Close", root=dialog))
        wait_for("the dialog gone", lambda: boxes(run) == [])
    finally:
        sim.stop()


def test_a_name_typed_while_the_key_listing_ends_is_kept(console, shots, hsm_sim_pki, window_manager):
    """A container added and named while the HSM still holds the key
    listing: the listing's end renews the grid's editors, and used to cut
    the name being typed at that moment and leave Add and Delete off until
    the dialog was opened again. The name is kept whole, and the buttons
    come back once it is written."""
    from test_console_certificates import Partition, simulated_hsm, start
    from test_console_csp import containers
    sim = simulated_hsm(hsm_sim_pki, "5.1")
    try:
        Partition(sim).key("k1")
        run = start(console, sim, hsm_sim_pki)
        run.click(run.find("push button", "Local environment"))
        run.click(run.find("push button", "MS CAPI"))
        held(sim, 16)
        run.click(run.find("push button", "Containers"))
        wait_held(sim)
        dialog = top(run, "Containers")
        run.click(run.find("push button", "Add", root=dialog))
        run.key("Containers", "ctrl+a")
        run.type_text("Containers", "web-part1")
        shots.take("typing-while-held")
        sim.control({"cmd": "release", "name": "held"})
        wait_for("the listing's end", lambda: sensitive(run.find("push button", "Close", root=dialog)))
        shots.take("listing-over")
        run.type_text("Containers", "-part2")
        run.key("Containers", "Return")
        wait_for("the name written", lambda: "web-part1-part2" in containers(console.config), timeout=20)
        shots.take("written")
        assert list(containers(console.config)) == ["web-part1-part2"], containers(console.config)
        for name in ("Add", "Delete"):
            wait_for(f"{name} on", lambda: sensitive(run.find("push button", name, root=dialog)), timeout=10)
        run.click(run.find("push button", "Close", root=dialog))
        wait_for("the dialog gone", lambda: boxes(run) == [])
    finally:
        sim.stop()


# What a window manager and a person send the main window while a request
# waits. Every sequence has each kind once, in an order drawn from the seed,
# and some kinds twice more.
EVENTS = ("maximize", "restore", "resize", "focus-away", "keys", "side-menu-click", "page-click", "idle", "close-cancel")
SEED = int(os.environ.get("VQ_HELD_EVENTS_SEED", "123"))


def event_sequence(name):
    chooser = random.Random(f"{SEED}:{name}")
    events = list(EVENTS) + chooser.choices(EVENTS, k=3)
    chooser.shuffle(events)
    print(f"held events of {name}: seed {SEED}: {' '.join(events)}")
    return events


def send_event(run, display, wid, event):
    x, y, w, h = x_geometry(wid)
    if event == "maximize":
        wm_state(display, wid, True)
    elif event == "restore":
        wm_state(display, wid, False)
    elif event == "resize":
        wm_state(display, wid, False)
        xdotool("windowsize", wid, 1100, 700)
        pause(0.5)
    elif event == "focus-away":
        # Iconified and given back: the focus leaves and returns.
        xdotool("windowminimize", "--sync", wid)
        pause(0.3)
        xdotool("windowactivate", "--sync", wid)
    elif event == "keys":
        xdotool("windowactivate", "--sync", wid)
        xdotool("key", "Tab", "space", "Return", "Right", "F5")
    elif event == "side-menu-click":
        run.click_at(x + 100, y + 150)
    elif event == "page-click":
        run.click_at(x + w // 2, y + h // 3)
    elif event == "idle":
        pause(1.0)
    elif event == "close-cancel":
        x_send_delete_window(display, wid)
        wait_for("the exit question", lambda: "Exit" in boxes(run), timeout=5)
        press(run, "Exit", "Cancel")
        wait_for("the question answered", lambda: "Exit" not in boxes(run))


# ---- the main window's operations: window-manager events while a request waits ---
def _import(run, sim, tmp_path):
    from test_console_certificates import import_file, wait_label, write_pfx
    path = str(tmp_path / "maria.pfx")
    write_pfx(path, "Maria", "s3cret")
    run.click(run.find("push button", "Certificates in HSM"))
    wait_label(run, r"1")
    held(sim, 19)
    import_file(run, path, "maria", "s3cret")


def _first_load(run, sim, tmp_path):
    held(sim, 20)
    run.click(run.find("push button", "Certificates in HSM"))


def _local(run, sim, tmp_path):
    held(sim, 57)
    run.click(run.find("push button", "Local environment"))


def _after_import(run, sim, part):
    from test_console_certificates import row_of
    wait_for("the success box", lambda: "OK" in boxes(run))
    quiet(0.5)
    assert boxes(run) == ["OK"], "one success box"
    press(run, "OK", "OK")
    assert part.names() == ["maria", "maria_cert", "orphan_cert"]
    assert (count(sim, 19), count(sim, 25)) == (1, 1), "one import for one click"
    wait_for("the imported row", lambda: row_of(run, "maria_cert"))


def _after_first_load(run, sim, part):
    from test_console_certificates import page_label, rows
    wait_for("the page", lambda: page_label(run) == "1")
    # The label and the list's rows reach the accessibility tree apart: a
    # busy machine shows the label first.
    wait_for("the page's row", lambda: [r["object"] for r in rows(run)] == ["orphan_cert"])
    assert page_label(run) == "1"


def _after_local(run, sim, part):
    # The HSM page of the local environment, the click on the side menu
    # during the wait not carried out.
    run.find("push button", "Test Connection")
    run.find("label", re.compile(re.escape(sim.addr)))


OPERATIONS = [("pkcs12-import", _import, _after_import),
              ("first-load", _first_load, _after_first_load),
              ("local-environment", _local, _after_local)]


@pytest.mark.parametrize("name,begin,after", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_window_manager_events_while_a_request_waits(console, shots, hsm_sim_pki, window_manager, tmp_path, name,
                                                     begin, after):
    """While the HSM holds a request of the operation, a generated sequence of
    what a window manager and a person send (event_sequence): the HSM sees
    nothing else meanwhile, and once it answers the operation ends once, with
    no box but its own, and the page as the HSM holds it."""
    from test_console_certificates import simulated_hsm, small_partition, start
    sim = simulated_hsm(hsm_sim_pki, "5.0.38.0")
    try:
        part = small_partition(sim)
        run = start(console, sim, hsm_sim_pki)
        begin(run, sim, tmp_path)
        wait_held(sim)
        seen = sorted(codes(sim))
        wid = main_wid(run)
        shots.take("held")
        for step, event in enumerate(event_sequence(name)):
            send_event(run, window_manager, wid, event)
            shots.take(f"{step:02d}-{event}")
        assert sorted(codes(sim)) == seen, "no request while one is held"
        sim.control({"cmd": "release", "name": "held"})
        quiet(1)
        shots.take("released")
        assert not assertion_boxes(run, "VELKORcon")
        after(run, sim, part)
        wm_state(window_manager, wid, False)
        quiet(1)
        shots.take("restored")
        assert boxes(run) == [] and run.proc.poll() is None
    finally:
        sim.stop()


# ---- dialogs of the test host: their own close box while OK's request waits -----
def test_sharing_closed_while_its_add_waits(console, host_program, hsm, trust, shots, window_manager):
    """Sharing, two lists: Add to Trusted Users for two users, and while the
    HSM holds the first write the dialog's own close box, Escape and Return,
    the host maximized and restored. Both users get read access once, and
    the dialog ends as closed after the Add, with no other box."""
    from test_user_pages import add_to_selection, share_setup
    title = "Sharing"
    share_setup(console, hsm)
    run = open_host(console, host_program, hsm, trust, "SharePartition")
    dialog = top(run, title)
    run.find("table cell", "dave", root=dialog)
    run.click(run.find("table cell", "alice", root=dialog))
    add_to_selection(run, run.find("table cell", "bob", root=dialog))
    held(hsm, 23)
    run.click(run.find("push button", "Add to Trusted Users", root=dialog))
    wait_held(hsm)
    shots.take("held")
    close_box(run, window_manager, title)
    maximize(run, window_manager, "Page host - SharePartition", True)
    xdotool("key", "Escape", "Return")
    shots.take("events")
    maximize(run, window_manager, "Page host - SharePartition", False)
    assert boxes(run, main_window="Page host") == [title], "the close waits for the Add"
    hsm.control({"cmd": "release", "name": "held"})
    result_label(run, 5100)
    # The close taken during the Add ends the dialog once the Add is over;
    # then a quiet moment shows no other box coming.
    wait_for("the dialog ended as closed", lambda: title not in boxes(run, main_window="Page host"))
    quiet(1)
    shots.take("released")
    assert boxes(run, main_window="Page host") == []
    state = users_state(hsm)
    assert (state["alice"]["acl"], state["bob"]["acl"]) == (0x002, 0x3F2)
    assert count(hsm, 23) == 2, "one write per selected user"


def _add_user(run, title, dialog, sim):
    type_into(run, title, run.find("entry", "Username", root=dialog), "newuser")
    type_into(run, title, run.find("password text", "Password", root=dialog), "New-Pass-1")
    type_into(run, title, run.find("password text", "Repeat Password", root=dialog), "New-Pass-1")


def _secret(run, title, dialog, sim):
    type_into(run, title, run.find("entry", "HSM User", root=dialog), USER)
    type_into(run, title, run.find("password text", "Password", root=dialog), sim.password)


def _change(run, title, dialog, sim):
    type_into(run, title, run.find("password text", "New password", root=dialog), "Long-pass-1")
    type_into(run, title, run.find("password text", "Repeat new password", root=dialog), "Long-pass-1")


# (host entry, dialog title, extra arguments, fill, held request, the box its OK shows)
DIALOGS = [("AddUser", "Add new user", (), _add_user, 21, "New user"),
           ("SecretConfig", "Secret Configuration", (), _secret, 17, "Credentials settings"),
           ("ChangePass", "Change current user password", ("--serial", "SIM0000001"), _change, 18,
            "Password change")]


@pytest.mark.parametrize("name,title,extra,fill,code,box", DIALOGS, ids=[d[0] for d in DIALOGS])
def test_dialog_close_box_during_its_ok(console, host_program, hsm, trust, shots, window_manager, name, title, extra,
                                        fill, code, box):
    """The dialog's own close box while the HSM holds its OK's request: the
    OK's outcome stands (its box, then the result OK), the close comes after
    it, and no assertion."""
    from test_user_pages import store_console_login
    store_console_login(console.config, hsm)
    write_credential(console.config, HSM_TARGET, USER, hsm.password)
    run = open_host(console, host_program, hsm, trust, name, *extra)
    dialog = top(run, title)
    fill(run, title, dialog, hsm)
    held(hsm, code)
    press(run, title, "OK")
    wait_held(hsm)
    close_box(run, window_manager, title)
    shots.take("close-box-while-held")
    assert boxes(run, main_window="Page host") == [title]
    hsm.control({"cmd": "release", "name": "held"})
    wait_for(f"the {box!r} box", lambda: box in boxes(run, main_window="Page host"))
    shots.take("ok-box")
    press(run, box, "OK")
    wait_for("the box answered", lambda: box not in boxes(run, main_window="Page host"))
    quiet(1)
    shots.take("after-box")
    assert not assertion_boxes(run, "Page host"), "wx asserted"
    result_label(run, 5100)
    assert boxes(run, main_window="Page host") == []
    assert count(hsm, code) == 1
