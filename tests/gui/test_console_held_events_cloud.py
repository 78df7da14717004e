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

from gui_driver import boxes, wait_for, write_credential
from test_cloud_pages import EMAIL, PASSWORD, SERIAL, accounts, cloud, general, open_host, requests, script  # noqa: F401
from test_console_held_events import SEED, Events, held_run, no_fault_line, seeded  # noqa: F401
from test_user_pages import answer_the_registry, host_program, hsm, store_console_login, trust  # noqa: F401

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
