# SPDX-License-Identifier: Apache-2.0
"""A credential store the platform refuses (its folder open to others, its
file open to others, or damaged), walked through the main window's entries
and every page of the local environment: the store's box at most once per
click, every box drawn and answered, the main screen reachable afterwards,
and nothing written from what the store could not give."""
import os
import re
import subprocess

import pytest

from gui_driver import count_pixels, extents, wait_for, write_credential

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BOX = "Credential store not read"
USER = "operator"
PASSWORD = "op-pass-1"

# What each page shows once it is built; a page the table below lacks fails
# the walk, so a new side entry needs its row here.
PAGE_MARKS = {
    "HSM": ("check box", "Load Balance"),
    "Session": ("check box", "Cache Session"),
    "Log": ("check box", "Send logs to standard output"),
    "MS CAPI": ("check box", "Thread Safe"),
    "PKCS#11": ("check box", "Special PIN"),
    "Engine": ("check box", "Encrypted Connection"),
}


def local_pages():
    """The local environment's side entries, in the main window's page table order."""
    with open(os.path.join(ROOT, "apps", "velkorcon", "views", "window", "main_window_modes.cpp")) as f:
        source = f.read()
    return re.findall(r'\{kModeLocal, \d+, \w+, wxTRANSLATE\("([^"]+)"\)\}', source)


def test_every_local_page_has_a_row():
    pages = local_pages()
    assert pages, "the page table was not found"
    assert [p for p in pages if p not in PAGE_MARKS] == []


def shown_windows(run):
    """Titles of the program's viewable top-level windows other than the main one."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name", ""],
                         capture_output=True, text=True).stdout.split()
    titles = []
    for wid in out:
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout:
            continue
        # The tip of the entry under the resting pointer is no box.
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
            continue
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        if name and not name.startswith("VELKORcon - "):
            titles.append(name)
    return sorted(titles)


def answer_store_box(run, shots, step):
    """The store's box: drawn (its text's pixels on the screen), then OK."""
    box = run.window(BOX)
    label = run.find("label", re.compile(r"The credential store could not be read\.\n.+", re.S), root=box)
    shot = shots.take(step)
    x, y, w, h = extents(label)
    dark = count_pixels(shot, x, y, w, h, lambda rgb: sum(rgb) < 300)
    assert dark > 30, f"the box of {step} is not drawn ({dark} text pixels)"
    run.answer_dialog(BOX, "OK")
    wait_for("the box to close", lambda: BOX not in shown_windows(run))


def click_and_count_boxes(run, shots, node, step, done):
    """Clicks `node`, answers every store box until `done()` holds with none
    shown, and returns how many there were."""
    run.click(node)
    boxes = 0

    def settled():
        nonlocal boxes
        if BOX in shown_windows(run):
            boxes += 1
            answer_store_box(run, shots, f"{step}-box-{boxes}")
            return False
        return done() and BOX not in shown_windows(run)
    wait_for(step, settled)
    return boxes


def spoil(config, kind):
    folder = os.path.join(config, "velkor")
    store = os.path.join(folder, "credentials")
    if kind == "folder-0755":
        os.chmod(folder, 0o755)  # as "mkdir -p" leaves it under a usual umask
    elif kind == "file-0644":
        os.chmod(store, 0o644)
    else:
        with open(store, "ab") as f:
            f.write(b"not an entry\n")


def snapshot(paths):
    out = {}
    for path in paths:
        with open(path, "rb") as f:
            out[path] = f.read()
    return out


@pytest.mark.parametrize("kind", ["folder-0755", "file-0644", "damaged"])
def test_a_refused_store_is_one_state_on_every_page(console, shots, hsm_sim_pki, kind):
    config = console.config
    write_credential(config, "velkor_hsmuser", f"{USER}@127.0.2.252", PASSWORD)
    write_credential(config, "velkor_csphsm", "csp-user", "csp-pass")
    csp_ini = os.path.join(config, "VelkorNetworks", "velkor_hsm_csp.ini")
    os.makedirs(os.path.dirname(csp_ini), mode=0o700, exist_ok=True)
    with open(csp_ini, "w") as f:
        # As the start leaves it: the cloud address is the start's own.
        f.write("[general]\nport=4433\nhost=127.0.2.252\nvs_url=https://cloud.velkor.com\n")
    balance_list = os.path.join(config, "velkor", "loadBalanceList")
    with open(balance_list, "wb") as f:
        f.write(b"127.0.2.252 4433\r\n")
    env_d = os.path.join(config, "environment.d")
    os.makedirs(env_d, exist_ok=True)
    with open(os.path.join(env_d, "60-velkor.conf"), "w") as f:
        f.write(f"HSM_LOAD_BALANCE_LIST_DISABLED={balance_list}\n")
    spoil(config, kind)
    store = os.path.join(config, "velkor", "credentials")
    before = snapshot([csp_ini, balance_list, store])

    env = {"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9",
           "HSM_LOAD_BALANCE_LIST_DISABLED": balance_list}
    run = console(env=env)
    # The start reads the store: at most one box.
    start_boxes = 0

    def started():
        nonlocal start_boxes
        if BOX in shown_windows(run):
            start_boxes += 1
            answer_store_box(run, shots, f"start-box-{start_boxes}")
            return False
        return run.find_all("push button", "Local environment") and BOX not in shown_windows(run)
    wait_for("the main screen", started)
    assert start_boxes <= 1

    seen = {}
    seen["Local environment"] = click_and_count_boxes(
        run, shots, run.find("push button", "Local environment"), "local",
        lambda: run.find_all(*PAGE_MARKS["HSM"]))
    for page in local_pages():
        seen[page] = click_and_count_boxes(run, shots, run.find("push button", page), "page-" + page.replace("#", ""),
                                           lambda: run.find_all(*PAGE_MARKS[page]))
        shots.take("page-" + page.replace("#", ""))
    seen["Main Screen"] = click_and_count_boxes(
        run, shots, run.find("push button", "Main Screen"), "main-screen",
        lambda: run.find_all("push button", "Local environment") and not run.find_all("push button", "Main Screen"))
    assert {k: v for k, v in seen.items() if v > 1} == {}, seen
    shots.take("main-screen")
    assert shown_windows(run) == []
    # The entry again, after everything: it still answers.
    click_and_count_boxes(run, shots, run.find("push button", "Local environment"), "local-again",
                          lambda: run.find_all(*PAGE_MARKS["HSM"]))
    assert snapshot([csp_ini, balance_list, store]) == before
