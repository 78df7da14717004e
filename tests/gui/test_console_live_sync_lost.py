# SPDX-License-Identifier: Apache-2.0
"""A live synchronisation whose progress never comes whole: the device's
connection is lost while the console waits for the next progress message.
The console says so, naming the HSM, instead of closing the progress window
without a word while the device may still be copying."""
import itertools
import re

import pyatspi
import pytest

from gui_driver import quiet, wait_for
from hsm_sim.launcher import SimProcess

_addresses = itertools.cycle(f"127.0.8.{n}" for n in range(20, 250, 2))
INIT_PASSWORD = "init-pass-1"


@pytest.fixture
def device(hsm_sim_pki):
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        yield process


def mi(sim, **command):
    return sim.control({"cmd": "mi", **command})


def enabled(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SENSITIVE) or states.contains(pyatspi.STATE_ENABLED)


def button(run, name):
    return run.find("push button", name, root=run.frame())


def open_commands(run, address):
    """Main screen to the portable model's command list of the typed address."""
    run.click(run.find("push button", "Device Management"))
    dialog = run.window("Select HSM")
    run.click(run.find(None, "Enter your HSM IP", root=dialog))
    run.answer_dialog("Select HSM", "OK")
    run.window("Enter IP Address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", address)
    run.answer_dialog("Enter IP Address", "OK")
    run.window("Unknown Device Certificate")
    run.answer_dialog("Unknown Device Certificate", "Yes")
    run.click(run.find("push button", "Tessel Management"))
    run.window("Initialization Password", timeout=60)
    run.type_text("Initialization Password", INIT_PASSWORD)
    run.answer_dialog("Initialization Password", "OK")
    wait_for("the command list", lambda: run.find_all("push button", "Stop Service", root=run.frame()))


def test_a_lost_synchronisation_is_said(console, shots, device, hsm_sim_pki):
    # The next progress message would come only after a minute: the loss comes first.
    mi(device, op="set", model="RQE", serial="SN-L0001", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
       repl_nodes=["10.1.1.1"], lsync={"progress": [10, 100], "error": None, "interval_ms": 60000})
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"})
    open_commands(run, device.addr)
    run.click(button(run, "Live sync"))
    chooser = run.window("Choose HSM")
    run.click(run.find(None, "10.1.1.1", root=chooser))
    run.answer_dialog("Choose HSM", "OK")
    run.answer_dialog("Live sync warning", "OK")
    run.window("Online syncing")
    shots.take("syncing")
    mi(device, op="drop")  # every connection cut, as a device that restarts
    error = run.window("Error")
    said = " ".join(n.name for n in run.find_all("label", None, root=error))
    shots.take("said")
    assert re.search(rf"The HSM {re.escape(device.addr)} sent no readable progress of the live synchronisation", said), said
    assert "may still be under way" in said, said
    run.answer_dialog("Error", "OK")
    wait_for("the progress window closed", lambda: run.absent("dialog", "Online syncing"))
    # The page is the person's again: its commands are taken.
    wait_for("the commands back", lambda: enabled(button(run, "Live sync")))
    shots.take("after")
    assert "MI_REPL_LSYNC 10.1.1.1" in [c["command"] for c in mi(device, op="log")["commands"]]


def test_the_keep_alive_leaves_a_synchronisation_alone(console, shots, device, hsm_sim_pki):
    """The device streams a live synchronisation's progress on the console's
    connection. The main window's keep-alive ticks every minute; a tick during
    the synchronisation must send nothing there: its MI_HELLO would take a
    progress message for its answer and leave its own answer to the next
    command. The synchronisation lasts past the console's first minute, so a
    tick falls inside it."""
    mi(device, op="set", model="RQE", serial="SN-L0002", firmware="6.10.0.0", mode=0, init_password=INIT_PASSWORD,
       repl_nodes=["10.1.1.1"], lsync={"progress": [10, 30, 55, 80, 100], "error": None, "interval_ms": 16000})
    run = console(env={"HSM_TLS_TRUST": "ca:" + hsm_sim_pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"})
    open_commands(run, device.addr)
    mi(device, op="clear")
    run.click(button(run, "Live sync"))
    chooser = run.window("Choose HSM")
    run.click(run.find(None, "10.1.1.1", root=chooser))
    run.answer_dialog("Choose HSM", "OK")
    run.answer_dialog("Live sync warning", "OK")
    run.window("Online syncing")
    # Five messages 16 s apart: past the keep-alive's minute from the connection.
    run.find("label", "Syncronization completed.", timeout=150)
    shots.take("completed")
    # A command sent during the stream is read by the device once the stream is over.
    quiet(2)
    commands = [c["command"] for c in mi(device, op="log")["commands"]]
    assert commands == ["MI_REPL_NODES", "MI_REPL_LSYNC 10.1.1.1"], commands
    run.answer_dialog("Online syncing", "Close")
    wait_for("the commands back", lambda: enabled(button(run, "Live sync")))
