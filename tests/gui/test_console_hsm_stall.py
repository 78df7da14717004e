# SPDX-License-Identifier: Apache-2.0
"""The console against HSMs that take the connection and then stay silent,
with the library's time-outs left as a user leaves them (none set, so the
library alone would wait for ever): entering Local environment (the stored
HSM's identity), the HSM page's Apply (the header's refresh), its Test
Connection and the "MS CAPI" page's (child processes, the second loading the
provider). While the HSM is silent the window answers
accessibility queries and follows a resize, and can be closed; each
operation then ends within the console's bound (60 s per wait) with the
error box. The console that is closed is closed while it still waits: its
user set the library's time-outs beyond any run, since the steps before the
close grow with the machine's load and the console's bound does not (past
it the console shows its error box, and a window under a box is not closed).

The moment the HSM goes silent is drawn at random (fixed seed, printed on a
failure; VQ_STALL_SEED chooses another): at the opening handshake or at one
of the first requests after it. The five consoles run side by side,
each against its own simulator, so the test waits one bound, not five."""
import os
import random
import subprocess
import time

import pytest

from gui_driver import DriverError, extents, is_showing, wait_for, write_credential, x_send_delete_window
from hsm_sim.launcher import SimProcess
from time_bounds import bound

USER = "operator"
PASSWORD = "op-pass-1"
BOUND_S = 60


def said_within_s():
    """The bound, a second wait of the same operation that may begin just
    before the silence, and the time the console takes to say it and the
    test to look: the console's bound is its own, the rest grows with the
    load."""
    return BOUND_S + bound(40)


SEED = int(os.environ.get("VQ_STALL_SEED", "101"))
# Where the HSM goes silent: at the opening (the handshake is read and never
# answered), or at the first or second request after it (the identity's
# information request, or the login of the next session; a connection test's
# login or its first request).
MOMENTS = ("opening", 0, 1)
# The connection test's second request reads the firmware version, whose
# failure the library does not count against the opening: the test passes.
TEST_MOMENTS = ("opening", 0)
# The closed console's send and receive time-outs (ms): an hour, so its wait
# outlasts the checks before the close on any machine.
CLOSED_WAITS = {"HSM_SEND_TIMEOUT": "3600000", "HSM_RECV_TIMEOUT": "3600000"}


def env_for(pki):
    return {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}


def go_silent(sim, moment):
    """Arms the silence; returns how many connections the simulator had."""
    before = sim.control({"cmd": "records"})["connections"]
    if moment == "opening":
        sim.control({"cmd": "connect_fault", "actions": [{"kind": "stall", "ms": 3_600_000}]})
    else:
        actions = [{"kind": "pass"}] * moment + [{"kind": "pass", "hold": "silent"}]
        sim.control({"cmd": "script", "actions": actions})
    return before


def silent_now(sim, moment, before):
    """Waits (bounded) until the simulator holds the client at that moment."""
    if moment == "opening":
        sim.control({"cmd": "wait", "event": "connections", "count": before + 1, "timeout_ms": 20_000})
        return
    assert sim.control({"cmd": "held", "name": "silent", "timeout_ms": 20_000})["held"]


def field(run, name):
    for role in ("entry", "text", "password text"):
        nodes = run.find_all(role, name)
        if nodes:
            return nodes[0]
    return run.find("entry", name)


def sensitive(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def answers_while_silent(run):
    """The window thread runs: an accessibility query is answered, and a
    resize is followed by the window's own layout."""
    frame = run.frame(timeout=8)
    wid = run.x_window(frame.name, timeout=8)
    x, y, w, h = extents(frame)
    want = (w - 37, h - 23)
    subprocess.run(["xdotool", "windowsize", wid, str(want[0]), str(want[1])], check=True)
    wait_for("the window to follow its resize", lambda: tuple(extents(run.frame(timeout=8))[2:]) == want, timeout=10)
    # Input to the waiting page is held back, the window is not.
    return run.find("push button", None, timeout=8)


def shown_windows(run):
    """The names of the program's top-level windows on screen."""
    app = run.app()
    tops = (app.getChildAtIndex(i) for i in range(app.childCount))
    return [top.name for top in tops if top is not None and is_showing(top)]


def box_said(run, deadline, titles=("Error",)):
    """The title and the texts of the first of `titles` the console shows."""
    def shown():
        for title in titles:
            try:
                return title, run.window(title, timeout=0.5)
            except DriverError:
                continue
        return None
    title, dialog = wait_for(f"a box titled {titles}", shown, timeout=max(1.0, deadline - time.monotonic()))
    return title, " ".join(n.name or "" for n in run.find_all(None, None, root=dialog))


@pytest.fixture
def sims(hsm_sim_pki):
    started = []
    try:
        for n in range(5):
            sim = SimProcess(f"127.0.11.{20 + n}", 4433, hsm_sim_pki).start()
            started.append(sim)
            sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
            sim.control({"cmd": "info", "op": "set_p11", "values": {
                "model": "RQB", "serialNumber": f"SN-117{n}", "firmwareVersion": "6.12", "alias": "Lab"}})
        yield started
    finally:
        for sim in started:
            try:
                sim.control({"cmd": "release", "name": "silent"})
            except Exception:
                pass
            sim.stop()


def test_pages_stay_live_and_end_within_the_bound_on_a_silent_hsm(console, shots, hsm_sim_pki, sims, tmp_path):
    rng = random.Random(SEED)
    moments = [rng.choice(TEST_MOMENTS if n in (2, 4) else MOMENTS) for n in range(5)]
    print(f"seed {SEED} (VQ_STALL_SEED): silent at {moments}")
    local_sim, apply_sim, test_sim, close_sim, csp_sim = sims
    runs = {}

    def start(name, sim, stored, provider=False, waits=None):
        home = str(tmp_path / name)
        config = os.path.join(home, ".config")
        os.makedirs(config, mode=0o700, exist_ok=True)
        if stored:
            write_credential(config, "velkor_hsmuser", f"{USER}@{sim.addr}", PASSWORD)
        env = env_for(hsm_sim_pki)
        env.update(waits or {})
        if provider:
            # The provider's own login and host (its test runs in a child
            # that loads the provider).
            os.makedirs(os.path.join(config, "VelkorNetworks"), exist_ok=True)
            with open(os.path.join(config, "VelkorNetworks", "velkor_hsm_csp.ini"), "w") as f:
                f.write(f"[general]\nhost={sim.addr}\nport=4433\n")
            write_credential(config, "velkor_csphsm", USER, PASSWORD)
            machine = os.path.join(home, "machine")
            os.makedirs(os.path.join(machine, "VelkorNetworks"), exist_ok=True)
            env.update(HSM_MACHINE_CONFIG_DIR=machine, HSM_CNG_REGISTRY_DIR=os.path.join(machine, "cng"))
        assert not any(k.startswith(("HSM_SEND", "HSM_RECV", "HSM_CONNECT", "MIRVAX_")) for k in os.environ)
        run = console(env=env, home=home)
        runs[name] = run
        return run

    def raise_window(run):
        subprocess.run(["xdotool", "windowraise", run.x_window(run.frame().name)], check=True)

    started = {}
    try:
        # Local environment: the stored HSM's identity is read on the way in.
        local = start("local", local_sim, True)
        before = go_silent(local_sim, moments[0])
        raise_window(local)
        local.click(local.find("push button", "Local environment"))
        silent_now(local_sim, moments[0], before)
        started["local"] = time.monotonic()

        # The HSM page's Apply: the header's refresh reads the new HSM.
        apply = start("apply", apply_sim, False)
        raise_window(apply)
        apply.click(apply.find("push button", "Local environment"))
        apply.find("check box", "Load Balance")
        for name, text in (("IP/Address", apply_sim.addr), ("User", USER), ("Password", PASSWORD)):
            apply.click(field(apply, name))
            apply.type_text(apply.frame().name, text)
        wait_for("Apply on", lambda: sensitive(apply.find("push button", "Apply")))
        before = go_silent(apply_sim, moments[1])
        apply.click(apply.find("push button", "Apply"))
        silent_now(apply_sim, moments[1], before)
        started["apply"] = time.monotonic()

        # Test Connection: a child process with the stored login.
        test = start("test", test_sim, True)
        raise_window(test)
        test.click(test.find("push button", "Local environment"))
        button = test.find("push button", "Test Connection")
        wait_for("Test Connection on", lambda: sensitive(button))
        before = go_silent(test_sim, moments[2])
        test.click(button)
        silent_now(test_sim, moments[2], before)
        started["test"] = time.monotonic()

        # The "MS CAPI" page's Test Connection: a child that loads the provider.
        csp = start("csp", csp_sim, False, provider=True)
        raise_window(csp)
        csp.click(csp.find("push button", "Local environment"))
        csp.find("check box", "Load Balance")
        csp.click(csp.find("push button", "MS CAPI"))
        csp.find("check box", "Thread Safe")
        button = csp.find("push button", "Test Connection")
        wait_for("Test Connection on", lambda: sensitive(button))
        before = go_silent(csp_sim, moments[4])
        csp.click(button)
        silent_now(csp_sim, moments[4], before)
        started["csp"] = time.monotonic()

        # Closed while the HSM is silent.
        closing = start("close", close_sim, True, waits=CLOSED_WAITS)
        before = go_silent(close_sim, moments[3])
        raise_window(closing)
        closing.click(closing.find("push button", "Local environment"))
        silent_now(close_sim, moments[3], before)

        shots.take("silent")
        for name in ("local", "apply", "test", "csp", "close"):
            answers_while_silent(runs[name])

        # Still waiting on the silent HSM when the close comes: no box yet.
        assert len(shown_windows(closing)) == 1, ("the closed console ended its wait before the close",
                                                  shown_windows(closing))
        x_send_delete_window(os.environ["DISPLAY"], closing.x_window(closing.frame().name))
        closing.answer_dialog("Exit", "OK")
        assert closing.wait_exit(timeout=20) == 0

        said_within = said_within_s()
        if moments[0] == 1:
            # Silent at the header's login (the HSM's remote flag, read after
            # its identity): the page is shown without the flag, as for any
            # failure of that read.
            box = local.find("check box", "Load Balance")
            wait_for("the page taking input again", lambda: sensitive(box),
                     timeout=max(1.0, started["local"] + said_within - time.monotonic()))
            took = time.monotonic() - started["local"]
            print(f"local: page after {took:.1f} s")
            assert took < said_within
            assert not [n for n in local.find_all("label", None, root=local.frame()) if (n.name or "").startswith("Remote")]
        for name in ("apply", "test", "csp") if moments[0] == 1 else ("local", "apply", "test", "csp"):
            # The provider reconnects once on its own: its second connection
            # finds the HSM answering again, and its test passes.
            title, said = box_said(runs[name], started[name] + said_within,
                                   ("Error", "OK") if name == "csp" else ("Error",))
            took = time.monotonic() - started[name]
            print(f"{name}: {title} after {took:.1f} s: {said}")
            assert took < said_within, name
            # The library's failure (a time-out, a lost connection) or the
            # test's -1 is named in the box.
            assert "Error Code: -" in said or (name == "csp" and "Connection OK!" in said), (name, said)
        shots.take("said")
    except (AssertionError, DriverError):
        print(f"seed {SEED} (VQ_STALL_SEED): silent at {moments}")
        raise


def children_of(pid):
    """The live (not yet ended) processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("page", ["HSM", "MS CAPI"])
def test_closing_during_a_connection_test_leaves_no_child(console, shots, hsm_sim_pki, tmp_path, page):
    """The window closed while a connection test's child waits on a silent
    HSM: the child ends with the console (it would otherwise wait out its own
    bound, alone)."""
    sim = SimProcess("127.0.11.30" if page == "HSM" else "127.0.11.31", 4433, hsm_sim_pki).start()
    try:
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        home = str(tmp_path / "home")
        config = os.path.join(home, ".config")
        os.makedirs(config, mode=0o700, exist_ok=True)
        env = env_for(hsm_sim_pki)
        if page == "HSM":
            write_credential(config, "velkor_hsmuser", f"{USER}@{sim.addr}", PASSWORD)
        else:
            os.makedirs(os.path.join(config, "VelkorNetworks"), exist_ok=True)
            with open(os.path.join(config, "VelkorNetworks", "velkor_hsm_csp.ini"), "w") as f:
                f.write(f"[general]\nhost={sim.addr}\nport=4433\n")
            write_credential(config, "velkor_csphsm", USER, PASSWORD)
            machine = os.path.join(home, "machine")
            os.makedirs(os.path.join(machine, "VelkorNetworks"), exist_ok=True)
            env.update(HSM_MACHINE_CONFIG_DIR=machine, HSM_CNG_REGISTRY_DIR=os.path.join(machine, "cng"))
        run = console(env=env, home=home)
        run.click(run.find("push button", "Local environment"))
        run.find("check box", "Load Balance")
        if page == "MS CAPI":
            run.click(run.find("push button", "MS CAPI"))
            run.find("check box", "Thread Safe")
        button = run.find("push button", "Test Connection")
        wait_for("Test Connection on", lambda: sensitive(button))
        before = go_silent(sim, "opening")
        run.click(button)
        silent_now(sim, "opening", before)
        children = wait_for("the connection test's child", lambda: children_of(run.proc.pid), timeout=20)
        shots.take("child-waiting")

        x_send_delete_window(os.environ["DISPLAY"], run.x_window(run.frame().name))
        run.answer_dialog("Exit", "OK")
        assert run.wait_exit(timeout=20) == 0
        try:
            wait_for("the child to end with the console", lambda: not any(alive(p) for p in children), timeout=10)
        finally:
            for pid in children:
                if alive(pid):
                    os.kill(pid, 9)
    finally:
        sim.stop()


# ---- the pages' own requests ---------------------------------------------------------------------
# A page's operation waits on the HSM (or the device) off the window's thread
# as its session's opening does. Each row holds one request of a page's
# operation at the simulator; while it is held the window answers and
# follows a resize; once it is let go the operation ends as usual.

@pytest.fixture
def issuing(hsm_sim_pki, tmp_path):
    from test_console_issuance import CaService
    sim = SimProcess("127.0.11.40", 4433, hsm_sim_pki).start()
    work = tmp_path / "ca"
    work.mkdir()
    service = CaService(str(work), str(tmp_path / "ca-pki"))
    try:
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        sim.control({"cmd": "info", "op": "set_p11", "values": {"firmwareVersion": "5.1"}})
        yield sim, service
    finally:
        try:
            sim.control({"cmd": "release", "name": "silent"})
        except Exception:
            pass
        service.stop()
        sim.stop()


# The request the HSM holds: its code, and the step of the issuance it is.
ISSUANCE_HOLDS = {"key generation": 2, "certificate request": 44}


@pytest.mark.parametrize("step", sorted(ISSUANCE_HOLDS))
def test_issuance_stays_live_while_the_hsm_holds_a_request(console, shots, hsm_sim_pki, issuing, step):
    from test_console_issuance import fill, objects, open_request_dialog, start as start_issuing
    sim, ca = issuing
    run = start_issuing(console, sim, hsm_sim_pki, ca)
    open_request_dialog(run, shots)
    fill(run, shots)
    run.answer_dialog("Please confirm your information", "Yes")
    run.window("Key and certificate id")
    sim.control({"cmd": "script", "actions": [{"kind": "pass", "hold": "silent", "for_code": ISSUANCE_HOLDS[step]}]})
    run.answer_dialog("Key and certificate id", "Use my CPF")
    assert sim.control({"cmd": "held", "name": "silent", "timeout_ms": int(bound(20_000))})["held"], step
    shots.take("held")
    answers_while_silent(run)
    sim.control({"cmd": "release", "name": "silent"})
    wait_for("the request dialog closed", lambda: run.absent("label", "Request:"), timeout=60)
    shots.take("issued")
    assert "00000000123_cert" in objects(sim)


def test_device_page_stays_live_while_the_device_is_silent(console, shots, hsm_sim_pki):
    """A management-interface read the device does not answer: the window
    answers until the read's bound ([mi] read_timeout) ends it, and the page
    then shows what the other reads gave."""
    from test_console_device import connect_typed, mi, mi_set, start as start_device, trust_device, wait_info
    from hsm_sim.certs import address_cert
    read_timeout_s = int(bound(20))
    with SimProcess("127.0.11.41", 4433, hsm_sim_pki, extra_args=["--mi"]) as device:
        crt, key = address_cert(hsm_sim_pki, device.addr)
        mi(device, op="set_cert", cert=crt, key=key)
        mi_set(device, serial="SN-1170", model="RQA", firmware="6.10.0.0")
        trust_device(console.config, hsm_sim_pki, f"read_timeout={read_timeout_s}\n")
        run = start_device(console, env_for(hsm_sim_pki))
        connect_typed(run, device.addr)
        wait_info(run, "SN-1170")
        before = len(mi(device, op="log")["commands"])
        mi(device, op="fault", kind="silent", **{"for": "MI_SVC_STATUS"})
        run.click(run.find("push button", "HSM Information"))
        wait_for("the status read sent", lambda: any(
            c["command"] == "MI_SVC_STATUS" for c in mi(device, op="log")["commands"][before:]), timeout=20)
        started = time.monotonic()
        shots.take("device-silent")
        answers_while_silent(run)
        assert time.monotonic() - started < read_timeout_s, "the read ended before the window was checked"
        # A missing status reply counts as running.
        wait_for("the page after the read's bound", lambda: run.find_all("label", "Service Running"),
                 timeout=read_timeout_s + 30)
        wait_for("the page taking input again", lambda: sensitive(run.find("push button", "Launch HSM Console")),
                 timeout=30)
        shots.take("device-said")
