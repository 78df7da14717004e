# SPDX-License-Identifier: Apache-2.0
"""Certificates in HSM under a window manager: while the HSM holds a request
of Enable, of a page move or of the first load, the window is maximized,
restored, resized, typed at, clicked and closed (Cancel); the work ends with
one operation, the rows as the HSM holds them and no assertion box."""
import os
import re
import shutil
import subprocess

import pytest

from gui_driver import pixel, quiet, wait_for, x_send_delete_window, x_send_wm_state
from test_console_held_events import no_fault_line
from test_console_certificates import (HSM_PROVIDER, build_partition, cell_box, center_of, csp_ini, last_page,
                                       open_page, page_label, row_of, rows, show_ten_rows, simulated_hsm, start,
                                       wait_label)


@pytest.fixture
def hsm(hsm_sim_pki):
    process = simulated_hsm(hsm_sim_pki, "5.1")
    yield process
    process.stop()


@pytest.fixture
def wm(gui_display, tmp_path):
    """jwm on the console's own display (which has the accessibility bus)."""
    if shutil.which("jwm") is None:
        raise AssertionError("jwm is missing (scripts/install-deps installs it)")
    rc = tmp_path / "jwmrc"
    rc.write_text('<?xml version="1.0"?>\n<JWM></JWM>\n')
    proc = subprocess.Popen(["jwm", "-f", str(rc)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout, timeout=60)
    yield os.environ["DISPLAY"]
    proc.terminate()
    proc.wait(10)


def titles(run):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name", "."],
                         capture_output=True, text=True).stdout.split()
    names = []
    for wid in out:
        names.append(subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip())
    return names


def main_wid(run):
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name", "VELKORcon"],
                         capture_output=True, text=True).stdout.split()
    return out[0]


def maximized(wid):
    return "_NET_WM_STATE_MAXIMIZED_VERT" in subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"],
                                                            capture_output=True, text=True).stdout


def storm(run, display, shots, tag):
    """What a person and a window manager send meanwhile."""
    wid = main_wid(run)
    x_send_wm_state(display, wid, True, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    wait_for("the window maximized", lambda: maximized(wid))
    shots.take(tag + "-maximized")
    x_send_wm_state(display, wid, False, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    wait_for("the window restored", lambda: not maximized(wid))
    subprocess.run(["xdotool", "windowsize", wid, "1100", "700"], check=True)
    subprocess.run(["xdotool", "key", "--window", wid, "Tab", "Down", "Return", "space"], check=False)
    for name in (">", "<"):
        try:
            b = run.find("push button", name, timeout=2)
            x, y, w, h = b.queryComponent().getExtents(0)
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=False)
        except Exception:  # noqa: BLE001 - a button not on the page is fine
            pass
    quiet(1.5)  # idle and timers run while the HSM still holds the request
    shots.take(tag + "-after-storm")


def test_enable_held_while_the_window_manager_acts(console, shots, hsm, hsm_sim_pki, wm):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    show_ten_rows(run, shots)
    last_page(run)
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")))
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")), button=3)
    hsm.control({"cmd": "clear"})
    hsm.script({"kind": "pass", "hold": "en"})
    run.click(run.find("menu item", "Enable"))
    assert hsm.control({"cmd": "held", "name": "en", "timeout_ms": 20000}).get("ok")
    # The page's own buttons show they take no click while the HSM works.
    x, y, w, h = run.find("push button", "Refresh").queryComponent().getExtents(0)
    face = pixel(shots.take("enable-held"), x + w // 2, y + 4)
    assert face[:3] == (192, 192, 192), face
    storm(run, wm, shots, "enable")
    seen_during = titles(run)
    # No handler of the page started HSM work inside the held one.
    no_fault_line(run)
    hsm.control({"cmd": "release", "name": "en"})
    wait_for("the key link", lambda: row_of(run, "k_red_cert")["provider"] == HSM_PROVIDER, timeout=30)
    quiet(2)
    shots.take("enable-done")
    after = titles(run)
    assert not any("Alert" in t or "assert" in t.lower() for t in seen_during + after), (seen_during, after)
    label = page_label(run)
    assert re.fullmatch(r"\d+-\d+ of 25", label), label
    objs = [r["object"] for r in rows(run)]
    assert len(objs) == len(set(objs)), objs
    assert sum(1 for line in csp_ini(console).splitlines() if line.endswith("=k_red;k_red")) == 1
    assert run.proc.poll() is None
    no_fault_line(run)


def test_next_page_held_while_the_window_manager_acts(console, shots, hsm, hsm_sim_pki, wm):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    show_ten_rows(run, shots)
    hsm.control({"cmd": "clear"})
    hsm.script({"kind": "pass", "hold": "nx"})
    run.click(run.find("push button", ">"))
    assert hsm.control({"cmd": "held", "name": "nx", "timeout_ms": 20000}).get("ok")
    # The page move's box leaves the main window's close box taken: Cancel.
    x_send_delete_window(wm, main_wid(run))
    during = wait_for("the exit question", lambda: (lambda t: t if "Exit" in t else None)(titles(run)))
    shots.take("next-close-asked")
    run.click(run.find("push button", "Cancel"))
    wait_for("the exit question gone", lambda: "Exit" not in titles(run), timeout=10)
    shots.take("next-cancelled")
    storm(run, wm, shots, "next")
    no_fault_line(run)
    hsm.control({"cmd": "release", "name": "nx"})
    wait_label(run, r"11-20 of 26\*")
    quiet(2)
    shots.take("next-done")
    objs = [r["object"] for r in rows(run)]
    assert objs == [f"c{n:02d}_cert" for n in range(10, 20)], objs
    after = titles(run)
    assert not any("Alert" in t for t in during + after), (during, after)
    assert run.proc.poll() is None
    no_fault_line(run)



def test_first_load_held_leaves_the_close_box_taken(console, shots, hsm, hsm_sim_pki, wm):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    hsm.control({"cmd": "clear"})
    hsm.script({"kind": "pass", "hold": "ld", "for_code": 87})
    run.click(run.find("push button", "Certificates in HSM"))
    assert hsm.control({"cmd": "held", "name": "ld", "timeout_ms": 20000}).get("ok")
    wait_for("the Loading box", lambda: "Loading" in titles(run))
    # The first load's box, like a page move's, leaves the close box taken.
    x_send_delete_window(wm, main_wid(run))
    during = wait_for("the exit question", lambda: (lambda t: t if "Exit" in t else None)(titles(run)))
    shots.take("load-close-asked")
    run.click(run.find("push button", "Cancel"))
    wait_for("the exit question gone", lambda: "Exit" not in titles(run), timeout=10)
    hsm.control({"cmd": "release", "name": "ld"})
    label = wait_label(run, r"1-\d+ of 26\*")
    quiet(2)
    shots.take("load-done")
    per_page = int(re.match(r"1-(\d+)", label).group(1))
    held = [f"c{n:02d}_cert" for n in range(20)] + [f"k_{c}_cert" for c in ("amber", "blue", "expired", "red")]
    assert [r["object"] for r in rows(run)] == (held + ["orphan_cert"])[:per_page]
    after = titles(run)
    assert not any("Alert" in t for t in during + after), (during, after)
    assert run.proc.poll() is None
    no_fault_line(run)
