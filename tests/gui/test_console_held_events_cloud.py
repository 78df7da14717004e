# SPDX-License-Identifier: Apache-2.0
"""Window events crossed with held HSM work on the cloud pages, shown by the
page host: the telemetry page's Activate (the binding the HSM is given) and
its Deactivate.

As in test_console_held_events.py: while the simulated HSM holds one request
of the operation, the page gets a generated sequence of events (maximize,
restore, resize, focus, keys, clicks, the button clicked again, idle and
timers, the close box answered with Cancel). The page's button shows
disabled meanwhile; the HSM sees no other request; the run ends with one
operation per click (one binding asked of the cloud service, one success
box), no assertion box and no fault line of the console. The seed is
printed on a failure; VQ_HELD_EVENTS_SEED picks another."""
import re

import pyatspi

import test_console_remote as remote
from gui_driver import DriverError, boxes, wait_for, write_credential, write_settings
from hsm_sim.launcher import SimProcess
from test_cloud_pages import EMAIL, PASSWORD, accounts, cloud, general, open_host, requests, script  # noqa: F401
from test_console_held_events import SEED, Events, held_run, no_fault_line, seeded  # noqa: F401
from test_user_pages import answer_the_registry, host_program, hsm, store_console_login, trust  # noqa: F401
from time_bounds import bound

FRAME = "Page host - TelemetryPanel"
# The host's frame is no window of the console's: it has no exit question,
# and its close box ends the host. The main window's close box is walked with
# the device pages, in the console itself.
HOST_KINDS = ("maximize", "restore", "resize", "focus", "keys", "click", "page", "idle", "shown_off")


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


class PageEvents(Events):
    """The walk's events, and a look at the page's button: off while held."""

    def __init__(self, run, rng, button):
        super().__init__(run, rng, re.compile(r"HSM Id:?"), (button,))
        self.button = button

    def _shown_off(self):
        node = self.run.find("push button", self.button, root=self.run.window(FRAME))
        assert not enabled(node), f"{self.button} looks ready while its work waits"


def posts(cloud, path):
    return sum(1 for r in requests(cloud) if r.get("method") == "POST" and r.get("path", "").startswith(path))


def one_box(run, title):
    wait_for(f"the {title} box", lambda: boxes(run, "Page host") == [title], timeout=60)
    run.answer_dialog(title, "OK")
    wait_for("the box to close", lambda: boxes(run, "Page host") == [])


def test_telemetry_activate_and_deactivate_cross_generated_events(console, host_program, cloud, hsm, trust, shots,
                                                                  seeded):
    store_console_login(console.config, hsm)
    write_credential(console.config, "velkor_cloud_password_acc1", EMAIL, PASSWORD)
    run = open_host(console, host_program, "TelemetryPanel", general(cloud, f"lastip={hsm.addr}\n") + accounts(EMAIL),
                    "--cloud-login", env=trust)
    page = run.window(FRAME)
    activate = run.find("push button", "Activate", root=page)
    wait_for("Activate enabled", lambda: enabled(activate))
    script(cloud, {"POST /hsm": [{"status": 200, "body": {
        "id": "bind-1", "bs": "1|HSM 0001|acct42|00112233445566778899AABBCCDDEEFF|https://vs.example.test/api"}}]})
    kinds = [seeded.choice(HOST_KINDS) for _ in range(8)]
    kinds.insert(seeded.randrange(len(kinds) + 1), "shown_off")
    try:
        held_run(run, hsm, seeded, shots, "activate", lambda: run.click(activate), events=PageEvents(
            run, seeded, "Activate"), kinds=kinds)
        one_box(run, "Success")
        deactivate = run.find("push button", "Deactivate", root=run.window(FRAME))
        wait_for("Deactivate enabled", lambda: enabled(deactivate))
        assert posts(cloud, "/hsm") == 1, requests(cloud)
        no_fault_line(run)
    except AssertionError as e:
        raise AssertionError(f"seed {SEED}: {kinds}: {e}") from e
    shots.take("activated")
    kinds = [seeded.choice(HOST_KINDS) for _ in range(8)]
    kinds.insert(seeded.randrange(len(kinds) + 1), "shown_off")
    try:
        held_run(run, hsm, seeded, shots, "deactivate", lambda: run.click(deactivate), events=PageEvents(
            run, seeded, "Deactivate"), kinds=kinds)
        one_box(run, "Success")
        run.find("push button", "Activate", root=run.window(FRAME))
        assert posts(cloud, "/hsm") == 1, requests(cloud)
        no_fault_line(run)
    except AssertionError as e:
        raise AssertionError(f"seed {SEED}: {kinds}: {e}") from e
    assert run.proc.poll() is None, "the host ended"


# ---- the device's pages, in the console itself ----------------------------------


def device_held_run(run, device, rng, shots, step, act, word, events, kinds):
    """As held_run, with the device's management interface holding the reply
    to the next `word` command: nothing else is asked of the device meanwhile."""
    hold = "events-" + step
    remote.mi(device, op="fault", kind="hold", name=hold, **{"for": word})
    act()
    assert remote.mi(device, op="held", name=hold, timeout_ms=int(bound(20) * 1000))["held"], step
    before = remote.mi_commands(device)
    for kind in kinds:
        events.send(kind)
    shots.take(step + "-held")
    assert remote.mi_commands(device) == before, "the window sent device work inside the held one"
    no_fault_line(run)
    events._restore()
    remote.mi(device, op="release", name=hold)


class DeviceEvents(Events):
    """The walk's events on the console's main window (its close box answered
    with Cancel), and a look at the page's `buttons`: off while held."""

    def __init__(self, run, rng, buttons):
        super().__init__(run, rng, re.compile(r"Service (Running|Stopped)|HSM Address:? ?|LAN 1:?|IP Address:?"),
                         ("Network Settings", "Tessel Management", *buttons))
        self.buttons = buttons

    def _shown_off(self):
        for name in self.buttons:
            node = self.run.find("push button", name, root=self.run.frame())
            assert not remote.enabled(node), f"{name} looks ready while its work waits"


DEVICE_KINDS = ("maximize", "restore", "resize", "focus", "keys", "click", "page", "idle", "close", "shown_off")


def generated(rng):
    kinds = [rng.choice(DEVICE_KINDS) for _ in range(8)]
    for must in ("close", "shown_off"):
        kinds.insert(rng.randrange(len(kinds) + 1), must)
    return kinds


def test_device_pages_cross_generated_events(console, shots, hsm_sim_pki, seeded):
    with SimProcess(next(remote._addresses), 4433, hsm_sim_pki, extra_args=["--mi"]) as device:
        remote.mi_set(device, model="RQE", serial="SN-P0009", firmware="6.10.0.0", mode=0,
                      init_password=remote.INIT_PASSWORD, nic1=f"{device.addr} 255.255.255.0 0.0.0.0 a b c d e f 0",
                      dns="10.0.0.53 10.0.0.54", restart_s=1.0)
        remote.mi_set(device, alias="Lab A 1")
        # The device holds each reply while the events run; on a loaded
        # machine they take longer than the default read bound (30 s), which
        # would end the held read with an error box under the walk. The bound
        # grows with the load, as the walk's own waits do.
        write_settings(console.config, f"[mi]\nread_timeout={int(bound(120))}\n")
        run = console(env=remote.env_for(hsm_sim_pki))
        steps = []
        try:
            # The information page: the device's alias read held while the
            # console connects to it.
            run.click(run.find("push button", "Device Management"))
            run.click(run.find(None, "Enter your HSM IP", root=run.window("Select HSM")))
            run.answer_dialog("Select HSM", "OK")
            run.window("Enter IP Address")
            run.key("Enter IP Address", "ctrl+a")
            run.type_text("Enter IP Address", device.addr)
            run.answer_dialog("Enter IP Address", "OK")
            run.window("Unknown Device Certificate")
            kinds = [k for k in generated(seeded) if k != "shown_off"]
            steps.append(("information", kinds))
            device_held_run(run, device, seeded, shots, "information",
                            lambda: run.answer_dialog("Unknown Device Certificate", "Yes"), "MI_GET_ALIAS",
                            DeviceEvents(run, seeded, ()), kinds)
            wait_for("the information page", lambda: remote.text_of(run.find("entry", "HSM Address")) == device.addr,
                     timeout=60)
            assert remote.text_of(run.find("entry", "Alias")) == "Lab A 1"
            assert remote.text_of(run.find("entry", "Serial Number")) == "SN-P0009"
            assert boxes(run) == [], boxes(run)
            no_fault_line(run)
        except (AssertionError, DriverError) as e:
            raise AssertionError(f"seed {SEED}: {steps}: {e}") from e
        remote.open_portable_commands(run, shots)

        # Stop Service: its question, then the command the device holds.
        kinds = generated(seeded)
        steps.append(("stop", kinds))
        try:
            def stop():
                run.click(remote.button(run, "Stop Service"))
                remote.answer(run, "Stop Service", "Yes")
            device_held_run(run, device, seeded, shots, "stop", stop, "MI_SVC_STOP",
                            DeviceEvents(run, seeded, ("Stop Service",)), kinds)
            wait_for("the stopped service", lambda: remote.service_label(run) == "Service Stopped", timeout=60)
            assert remote.mi_commands(device).count("MI_SVC_STOP") == 1, remote.mi_commands(device)
            assert remote.mi(device)["state"]["service_running"] is False
            assert boxes(run) == [], boxes(run)
            no_fault_line(run)

            # The network page: what it reads from the device, held.
            remote.mi(device, op="clear")
            kinds = generated(seeded)
            steps.append(("network", kinds))
            device_held_run(run, device, seeded, shots, "network",
                            lambda: run.click(run.find("push button", "Network Settings")), "MI_GET_NIC",
                            DeviceEvents(run, seeded, ()), kinds)
            wait_for("the network form", lambda: remote.field_text(run, "IP Address") == device.addr, timeout=60)
            assert remote.field_text(run, "DNS") == "10.0.0.53"
            sent = remote.mi_commands(device)
            assert len(sent) == len(set(sent)), sent
            assert boxes(run) == [], boxes(run)
            no_fault_line(run)

            # Apply, held at its first command to the device: the device is
            # told once, followed, and asked for its password once.
            remote.set_field(run, "DNS", "9.9.9.9")
            remote.mi(device, op="clear")
            kinds = generated(seeded)
            steps.append(("apply", kinds))

            def apply():
                run.click(remote.button(run, "Apply"))
                remote.answer(run, "Apply Network Settings", "OK")
            device_held_run(run, device, seeded, shots, "apply", apply, "MI_SET_DNS",
                            DeviceEvents(run, seeded, ("Apply",)), kinds)
            remote.type_password(run)
            run.window("Network Settings", timeout=60)
            assert run.find("label", "All network settings were applied successfully")
            run.answer_dialog("Network Settings", "OK")
            sent = remote.mi_commands(device)
            assert sent.count("MI_SET_DNS 9.9.9.9 10.0.0.54") == 1, sent
            assert sum(c.startswith("MI_SET_NIC") for c in sent) == 1, sent
            wait_for("the form as the device holds it", lambda: remote.field_text(run, "DNS") == "9.9.9.9")
            assert remote.field_text(run, "IP Address") == device.addr
            wait_for("no box", lambda: boxes(run) == [])
            no_fault_line(run)
        except (AssertionError, DriverError) as e:
            raise AssertionError(f"seed {SEED}: {steps}: {e}") from e
        assert run.proc.poll() is None, "the console ended"
