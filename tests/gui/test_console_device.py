"""Device management walked against the simulated device (--mi): the HSM
chooser, the connection checks, the header and the HSM information page."""
import itertools
import os

import pytest

from gui_driver import read_setting, wait_for, write_credential, write_settings
from hsm_sim.launcher import SimProcess

_addresses = itertools.cycle(f"127.0.2.{n}" for n in range(20, 250))
USER = "operator"
PASSWORD = "op-pass-1"


@pytest.fixture
def device(hsm_sim_pki):
    """A simulated HSM that also serves the management interface on 3344."""
    with SimProcess(next(_addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as process:
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        yield process


def mi(sim, **command):
    return sim.control({"cmd": "mi", **command})


def mi_set(sim, **fields):
    return mi(sim, op="set", **fields)


def mi_commands(sim):
    return [c["command"] for c in mi(sim, op="log")["commands"]]


def env_for(pki, **extra):
    env = {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}
    env.update(extra)
    return env


def trust_device(config, pki, extra=""):
    """The device's certificate is trusted through the run's CA (no question)."""
    write_settings(config, f"[mi]\nca_file={pki['ca_cert']}\n{extra}")


def iplist(config):
    return [e for e in (read_setting(config, "general", "iplist") or "").split(";") if e]


def text_of(node):
    return node.queryText().getText(0, -1)


def info_values(run):
    names = ("HSM Address", "Model", "Mode", "Service Status", "Firmware", "Serial Number", "Alias",
             "Warnings", "Hardware Profile")
    return {n: text_of(run.find("entry", n)) for n in names}


def labels(run):
    return [n.name for n in run.find_all("label", None, root=run.frame())]


def open_device_management(run):
    run.click(run.find("push button", "Device Management"))


def choose(run, entry):
    """Picks an entry of the "Select HSM" list and presses OK."""
    dialog = run.window("Select HSM")
    run.click(run.find(None, entry, root=dialog))
    run.answer_dialog("Select HSM", "OK")


def type_address(run, address):
    run.window("Enter IP Address")
    run.key("Enter IP Address", "ctrl+a")
    run.type_text("Enter IP Address", address)
    run.answer_dialog("Enter IP Address", "OK")


def test_typed_address_connects_once_trusted_and_is_remembered(console, shots, device, hsm_sim_pki):
    mi_set(device, serial="SN-77001", firmware="6.10.0.0", alias="Lab HSM", mode=0, model="RQA",
           warning="01000000")
    run = console(env=env_for(hsm_sim_pki))
    open_device_management(run)
    dialog = run.window("Select HSM")
    shots.take("chooser")
    assert run.find(None, "No HSMs have been found automatically in your network", root=dialog)
    items = [n.name for n in run.find_all(None, None, root=dialog)
             if n.name and n.name.endswith("IP") or (n.name or "").count(".") == 3]
    assert "Enter your HSM IP" in items
    choose(run, "Enter your HSM IP")
    type_address(run, device.addr)
    shots.take("typed")
    # The first connection asks to trust the device's certificate.
    run.window("Unknown Device Certificate")
    shots.take("trust-question")
    run.answer_dialog("Unknown Device Certificate", "Yes")
    values = wait_for("the information page", lambda: (lambda v: v if v["Serial Number"] else None)(info_values(run)))
    shots.take("information-page")
    assert values == {"HSM Address": device.addr, "Model": "(RQA)", "Mode": "Non Restricted Mode",
                      "Service Status": "Running", "Firmware": "6.10.0.0", "Serial Number": "SN-77001",
                      "Alias": "Lab HSM", "Warnings": "Pending Backup", "Hardware Profile": "STD"}
    header = labels(run)
    for cell in ("Service Running", "(RQA)", "NS SN-77001", "v.6.10.0.0", "Lab HSM", device.addr,
                 "Non Restricted Mode"):
        assert cell in header, (cell, header)
    assert read_setting(console.config, "SN-77001", "IP") == device.addr
    assert iplist(console.config) == [f"{device.addr} SN-77001 (RQA)"]
    # Connecting again leaves one entry.
    run.click(run.find("push button", "Main Screen"))
    open_device_management(run)
    run.window("Select HSM")
    shots.take("chooser-again")
    choose(run, f"{device.addr} SN-77001 (RQA)")
    wait_for("the information page", lambda: text_of(run.find("entry", "Serial Number")) == "SN-77001")
    assert iplist(console.config) == [f"{device.addr} SN-77001 (RQA)"]
