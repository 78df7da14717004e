# SPDX-License-Identifier: Apache-2.0
"""A quit asked while the device holds its reply to a command of the device
pages that changes it (the management interface, not the HSM's library
requests), drawn from the table below: the exit question names the command
and what the device may do; OK waits for the reply, and the console ends
saying what the device did; the device's state is what that says.

Each draw is a command and an ending: the device answers (the hold let go),
or its reply never comes within the console's read bound for the device.
A few draws run each time (VQ_GUI_QUIT_DRAWS, default 2) from a seed printed
at the start (VQ_GUI_QUIT_SEED picks one); a failure names both."""
import os
import random
import re

from gui_driver import quiet, write_settings, x_send_delete_window
import test_console_remote as remote
from test_console_remote import device  # noqa: F401
from test_console_quit_during_work import main_wid
from time_bounds import bound

SEED = int(os.environ.get("VQ_GUI_QUIT_SEED", str(random.SystemRandom().randrange(1 << 30))))
DRAWS = int(os.environ.get("VQ_GUI_QUIT_DRAWS", "2"))
print(f"test_console_quit_during_device_changes: seed {SEED} (VQ_GUI_QUIT_SEED), {DRAWS} draws (VQ_GUI_QUIT_DRAWS)")


class StopService:
    """Tessel Management, Stop Service: its question, then the command held."""
    word = "MI_SVC_STOP"

    def __init__(self, device):
        self.device = device
        self.what = f"The stop of the service of the HSM {device.addr}"
        self.may_keep = "the HSM service may be stopped"

    def act(self, run):
        run.click(remote.button(run, "Stop Service"))
        remote.answer(run, "Stop Service", "Yes")

    def answered(self, out):
        assert f"velkorcon: The HSM {self.device.addr} stopped its service." in out, out
        assert remote.mi(self.device)["state"]["service_running"] is False

    def lost(self, out):
        assert f"velkorcon: {self.what} got no answer from the HSM (" in out, out
        assert f"): {self.may_keep}." in out, out


class UnblockMaster:
    """Tessel Management, Unblock user master: the command held."""
    word = "MI_UNBLOCK_MASTER"

    def __init__(self, device):
        self.device = device
        self.what = f"The unblocking of the user master on the HSM {device.addr}"
        self.may_keep = "the user master may be unblocked"

    def act(self, run):
        run.click(remote.button(run, "Unblock user master"))

    def answered(self, out):
        assert f"velkorcon: The HSM {self.device.addr} unblocked the user master." in out, out
        assert self.word in remote.mi_commands(self.device)

    def lost(self, out):
        assert f"velkorcon: {self.what} got no answer from the HSM (" in out, out
        assert f"): {self.may_keep}." in out, out


OPERATIONS = {"stop-service": StopService, "unblock-master": UnblockMaster}
ENDINGS = ("answered", "lost")


def draws():
    rng = random.Random(SEED)
    table = [(o, e) for o in OPERATIONS for e in ENDINGS]
    return rng.sample(table, min(DRAWS, len(table)))


def pytest_generate_tests(metafunc):
    if {"operation", "ending"} <= set(metafunc.fixturenames):
        metafunc.parametrize("operation,ending", draws())


def test_a_quit_during_a_held_device_change_names_it_and_waits_for_its_end(console, gui_display, shots, device,
                                                                           hsm_sim_pki, operation, ending):
    remote.mi_set(device, model="RQE", serial="SN-Q0001", firmware="6.10.0.0", mode=0,
                  init_password=remote.INIT_PASSWORD, restart_s=1.0)
    entry = OPERATIONS[operation](device)
    # Answered: a read bound the held reply never meets (grown with the
    # load); lost: a bound the held reply meets.
    read_s = int(bound(120)) if ending == "answered" else max(2, int(bound(3)))
    write_settings(console.config, f"[mi]\nread_timeout={read_s}\n")
    run = console(env=remote.env_for(hsm_sim_pki))
    try:
        remote.connect(run, device.addr)
        remote.open_portable_commands(run, shots)
        hold = f"quit-{operation}"
        remote.mi(device, op="fault", kind="hold", name=hold, **{"for": entry.word})
        entry.act(run)
        assert remote.mi(device, op="held", name=hold, timeout_ms=int(bound(20) * 1000))["held"]
        x_send_delete_window(gui_display.display, main_wid(run))
        box = run.window("Exit")
        shots.take(f"{operation}-{ending}-asked")
        words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
        assert entry.what in words, words
        assert entry.may_keep in words, words
        assert "OK waits for the HSM's answer" in words, words
        run.answer_dialog("Exit", "OK")
        if ending == "answered":
            quiet(1)
            assert run.proc.poll() is None, "the console ended under the held command"
            remote.mi(device, op="release", name=hold)
        assert run.wait_exit() == 0
        out = run.proc.stdout.read().decode(errors="replace")
        getattr(entry, ending)(out)
    except AssertionError as e:
        raise AssertionError(f"seed {SEED} (VQ_GUI_QUIT_SEED), {operation}, {ending}: {e}") from e
