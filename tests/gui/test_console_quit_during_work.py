# SPDX-License-Identifier: Apache-2.0
"""A quit asked while the HSM holds a changing operation's request (the
PKCS#12 import's certificate, after its key was made): the exit question
names the operation and what the HSM may keep, and its OK waits for the
HSM's answer before the console ends, so the HSM never keeps the key
without its certificate for a quit; an answer that does not come ends in
words of what may be left."""
import re
import subprocess

import pytest

from gui_driver import answer_registry, quiet, wait_for, x_send_delete_window
from test_console_certificates import (Partition, older_hsm, open_page, start, wait_label,  # noqa: F401
                                       write_pfx)
from test_console_held_events_pages import choose_pfx
from time_bounds import bound

CERT_WRITE = 25  # the import's second request: the certificate object


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


def main_wid(run):
    def find():
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                              "^VELKORcon"], capture_output=True, text=True).stdout.split()
        return out[0] if out else None
    return wait_for("the main window", find)


def import_held(console, hsm, pki, shots, tmp_path, more_env=None):
    """The console with an import whose certificate the HSM holds."""
    part = Partition(hsm)
    part.cert("orphan_cert", "Orphan")
    run = start(console, hsm, pki, more_env)
    open_page(run, shots)
    wait_label(run, r"1")
    path = str(tmp_path / "held.pfx")
    write_pfx(path, "Holder held", "s3cret")
    choose_pfx(run, path, "held", "s3cret")
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": CERT_WRITE, "hold": "cert"}]})
    run.answer_dialog("PFX Information", "OK")
    assert hsm.control({"cmd": "held", "name": "cert", "timeout_ms": int(bound(20) * 1000)})["held"]
    assert part.names() == ["held", "orphan_cert"], "the key is made, its certificate held"
    return run, part


def ask_exit(run, gui_display, shots, step):
    x_send_delete_window(gui_display.display, main_wid(run))
    box = run.window("Exit")
    shots.take(step)
    words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
    assert 'The import of "' in words and 'as the key "held" with its certificate "held_cert"' in words, words
    assert 'the HSM may keep the key "held" without its certificate "held_cert"' in words, words
    assert "OK waits for the HSM's answer" in words, words
    run.answer_dialog("Exit", "OK")


def test_a_quit_waits_for_the_held_import_and_the_hsm_keeps_both(console, gui_display, shots, older_hsm,
                                                                  hsm_sim_pki, tmp_path):
    # The console's own receive bound (60 s when unset) would end the held
    # request first on a loaded machine, before the walk has answered the
    # question: a bound grown with the load keeps the answer the HSM's.
    run, part = import_held(console, older_hsm, hsm_sim_pki, shots, tmp_path,
                            {"HSM_RECV_TIMEOUT": str(int(bound(120) * 1000))})
    ask_exit(run, gui_display, shots, "exit-asked")
    # Still there while the HSM holds the certificate.
    quiet(1)
    assert run.proc.poll() is None, "the console ended under the held import"
    older_hsm.control({"cmd": "release", "name": "cert"})
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert re.search(r'velkorcon: The HSM \S+ took the key "held" and its certificate "held_cert"\.', out), out
    assert part.names() == ["held", "held_cert", "orphan_cert"]


def test_a_quit_whose_answer_is_lost_says_what_the_hsm_holds(console, gui_display, shots, older_hsm,
                                                             hsm_sim_pki, tmp_path):
    """The console's receive time-out ends the held request first: the
    import takes back the key it made, and the end says so."""
    run, part = import_held(console, older_hsm, hsm_sim_pki, shots, tmp_path,
                            {"HSM_RECV_TIMEOUT": str(int(bound(3) * 1000))})
    ask_exit(run, gui_display, shots, "exit-asked")
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    assert re.search(r"velkorcon: .*held", out), out
    assert "held" not in part.names(), "the key the import made is taken back"


def test_a_second_close_confirmed_ends_at_once_and_says_what_may_be_left(console, gui_display, shots, older_hsm,
                                                                          hsm_sim_pki, tmp_path):
    """While the quit waits, a second close asks again; its OK ends the
    console before the HSM answers, and standard error keeps what the box
    said may be left, as every other ending of the quit keeps its words."""
    run, part = import_held(console, older_hsm, hsm_sim_pki, shots, tmp_path,
                            {"HSM_RECV_TIMEOUT": str(int(bound(120) * 1000))})
    ask_exit(run, gui_display, shots, "exit-asked")
    x_send_delete_window(gui_display.display, main_wid(run))
    box = run.window("Exit")
    shots.take("asked-again")
    words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
    assert "is still waiting for the HSM's answer" in words, words
    run.answer_dialog("Exit", "OK")
    assert run.wait_exit() == 0
    out = run.proc.stdout.read().decode(errors="replace")
    older_hsm.control({"cmd": "release", "name": "cert"})
    assert re.search(r'velkorcon: The import of ".*held\.pfx" to the HSM \S+, as the key "held" with its certificate '
                     r'"held_cert" was still waiting for the HSM\'s answer when the console was ended: the HSM may '
                     r'keep the key "held" without its certificate "held_cert"\.', out), out
