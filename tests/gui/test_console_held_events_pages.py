# SPDX-License-Identifier: Apache-2.0
"""Window events crossed with held HSM work on the other pages that do HSM
work: the certificates page's PKCS#12 import, the Local environment entry (the stored HSM's identity read on the way in) and the
certificate request's key generation and request.

As in test_console_held_events.py: while the simulated HSM holds one request
of the operation, the main window gets a generated sequence of events; the
HSM must see no other request meanwhile, and the run must end with one
operation per click, the page as the HSM holds it, no assertion box and no
fault line of the console. The seed is printed on a failure;
VQ_HELD_EVENTS_SEED picks another."""
import os
import re

import pytest

from gui_driver import boxes, quiet, wait_for, write_credential, write_settings
from hsm_sim.launcher import SimProcess
from test_console_certificates import (USER, PASSWORD, Partition, enabled, env_for, hsm,  # noqa: F401
                                       older_hsm, open_page, rows, start, wait_label, write_pfx)
from test_console_held_events import (SEED, SEQUENCES, Events, connections, held_run, no_box,
                                      no_fault_line, seeded)  # noqa: F401


def failing(kinds, n, e):
    return AssertionError(f"seed {SEED}, sequence {n}: {kinds}: {e}")


def codes_served(hsm, code):
    """How many requests of `code` the HSM has served or holds."""
    return sum(1 for r in hsm.records().get("records", []) for q in r.get("requests", []) if q["code"] == code)


def choose_pfx(run, path, name, password):
    """The import up to its last question, whose OK starts the HSM work."""
    run.click(run.find("push button", "Import"))
    run.window("Select Certificate File")
    run.type_text("Select Certificate File", path)
    quiet(0.5)
    run.key("Select Certificate File", "Return")
    run.window("PFX Information")
    run.type_text("PFX Information", name)
    run.key("PFX Information", "Tab")
    run.type_text("PFX Information", password)


def test_pkcs12_import_crosses_generated_events(console, shots, older_hsm, hsm_sim_pki, seeded, tmp_path):
    hsm = older_hsm
    part = Partition(hsm)
    part.cert("orphan_cert", "Orphan")
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1")
    for n in range(SEQUENCES):
        name = f"imported{n}"
        path = str(tmp_path / f"{name}.pfx")
        write_pfx(path, f"Holder {name}", "s3cret")
        choose_pfx(run, path, name, "s3cret")
        before = part.names()
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-import",
                         lambda: run.answer_dialog("PFX Information", "OK"), label=re.compile(r"\d+$"))
        try:
            run.window("OK", timeout=40)
            run.find("label", "The certificate was imported successfully.", root=run.window("OK"))
            run.answer_dialog("OK", "OK")
            wait_for("the box to go", lambda: boxes(run) == [])
            # One import: its key and its certificate, once.
            assert part.names() == sorted(before + [name, name + "_cert"]), part.names()
            wait_for("the imported row", lambda: any(r["object"] == name + "_cert" for r in rows(run)),
                     timeout=20)
            quiet(0.5)
            no_box(run)
            shown = sorted(r["object"] for r in rows(run))
            assert shown == sorted(o for o in part.names() if o.endswith("_cert")), shown
        except AssertionError as e:
            raise failing(kinds, n, e) from e
    shots.take("end")


def test_local_environment_crosses_generated_events(console, shots, hsm, hsm_sim_pki, seeded):
    """The way in reads the stored HSM's identity (the first one also its
    remote flag): one click makes as many sessions as a click without
    events."""
    run = start(console, hsm, hsm_sim_pki)
    label = re.compile(r".+")
    # The main screen is shown while the entry waits: its own buttons.
    moves = ("Local environment", "Certificates in HSM")

    def back():
        run.click(run.find("push button", "Main Screen"))
        wait_for("the main screen", lambda: run.absent("check box", "Load Balance"))

    def entered():
        run.find("check box", "Load Balance", timeout=40)
        wait_for("the page taking input", lambda: enabled(run.find("check box", "Load Balance")))

    run.click(run.find("push button", "Local environment"))
    entered()
    back()
    before = connections(hsm)
    run.click(run.find("push button", "Local environment"))
    entered()
    one_entry = connections(hsm) - before
    assert one_entry > 0
    for n in range(SEQUENCES):
        back()
        before = connections(hsm)
        kinds = held_run(run, hsm, seeded, shots, f"{n:02d}-local",
                         lambda: run.click(run.find("push button", "Local environment")), label, moves)
        try:
            entered()
            quiet(0.5)
            no_box(run)
            assert connections(hsm) - before == one_entry
        except AssertionError as e:
            raise failing(kinds, n, e) from e
    shots.take("end")


# ---- the certificate request (key generation, then the request itself) ----
_addresses = iter(f"127.0.4.{n}" for n in range(250, 200, -1))


@pytest.fixture
def issuing(hsm_sim_pki, tmp_path):
    from test_console_issuance import CaService
    work = tmp_path / "ca"
    work.mkdir()
    service = CaService(str(work), str(tmp_path / "ca-pki"))
    with SimProcess(next(_addresses), 4433, hsm_sim_pki) as sim:
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        sim.control({"cmd": "info", "op": "set_p11", "values": {"firmwareVersion": "5.1"}})
        try:
            yield sim, service
        finally:
            service.stop()


# The request the HSM holds: its code (key generation, certificate request).
ISSUANCE_HOLDS = {"key-generation": 2, "certificate-request": 44}


@pytest.mark.parametrize("step", sorted(ISSUANCE_HOLDS))
def test_certificate_request_crosses_generated_events(console, shots, hsm_sim_pki, issuing, seeded, step):
    from test_console_issuance import SECRET, fill, objects, open_request_dialog
    sim, ca = issuing
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{sim.addr}", PASSWORD)
    write_settings(console.config, f"[general]\nlastip={sim.addr}\nhttp_ca_file={ca.ca_cert}\n"
                   f"[soluti]\nregistration_urls={ca.dead};{ca.base}\napp_secret={SECRET}\n"
                   f"site_url=https://ca.example.org/\n")
    run = console(env=env_for(hsm_sim_pki))
    run.find("push button", "Certificates in HSM")
    open_request_dialog(run, shots)
    fill(run, shots)
    run.answer_dialog("Please confirm your information", "Yes")
    run.window("Key and certificate id")
    code = ISSUANCE_HOLDS[step]
    generated, requested = codes_served(sim, 2), codes_served(sim, 44)
    # The request dialog is modal, as it was before the work; the main
    # window's close box is still taken: it asks, and Cancel goes back.
    events = Events(run, seeded, re.compile(r".+"), ("Refresh", "Import"))
    kinds = held_run(run, sim, seeded, shots, step, lambda: run.answer_dialog("Key and certificate id", "Use my CPF"),
                     code=code, events=events)
    try:
        wait_for("the request dialog closed", lambda: run.absent("label", "Request:"), timeout=60)
        quiet(0.5)
        # The choice of authority stays open behind: no other box.
        assert run.proc.poll() is None, "the console ended"
        assert [b for b in boxes(run) if b != "Issue a new certificate"] == [], boxes(run)
        no_fault_line(run)
        # One key made and one certificate asked for.
        assert (codes_served(sim, 2) - generated, codes_served(sim, 44) - requested) == (1, 1)
        assert "00000000123_cert" in objects(sim)
    except AssertionError as e:
        raise failing(kinds, 0, e) from e
    shots.take("end")
