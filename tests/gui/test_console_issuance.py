# SPDX-License-Identifier: Apache-2.0
"""Certificate issuance through the outside authority's registration service,
walked from the certificates page against the fake service
(tests/support/ca_service.py) and a simulated HSM: the choice of authority,
the request dialog, the progress, the confirmation, the key name, and the
certificate in the HSM and in the personal store; then the failures, each
leaving the request dialog open with its fields."""
import itertools
import json
import os
import subprocess

import pytest

from gui_driver import quiet, wait_for, write_credential, write_settings
from hsm_sim.launcher import SimProcess
from test_console_certificates import ALG_RSA_2048, USER, PASSWORD, env_for, personal_store, rows
from update_service import close_request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(os.path.dirname(HERE), "support", "ca_service.py")
SECRET = "walk-secret-19-chars"
LABEL = "_Tessel_partner_hmac_session_"
REQUEST = "12 34"
REQUEST_PASSWORD = "req&pass"
_addresses = itertools.cycle(f"127.0.4.{n}" for n in range(20, 250))


class CaService:
    def __init__(self, workdir, pki_dir):
        self.workdir = workdir
        self.proc = subprocess.Popen(["/usr/bin/python3", "-B", SERVICE, "--workdir", workdir, "--pki", pki_dir,
                                      "--secret", SECRET, "--label", LABEL], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert len(line) == 4 and line[0] == "READY", line
        self.addr, self.port, self.dead_port = line[1], int(line[2]), int(line[3])
        self.base = f"https://{self.addr}:{self.port}/"
        self.dead = f"https://{self.addr}:{self.dead_port}/"
        self.ca_cert = os.path.join(pki_dir, "ca.crt")
        self.script({})

    def script(self, values):
        values = dict(values)
        values.setdefault("password", REQUEST_PASSWORD)
        with open(os.path.join(self.workdir, "script.json"), "w") as f:
            json.dump(values, f)

    def hold(self, path, nth):
        """The nth request of `path` is held until release()."""
        self.script({"hold": {path: nth}})

    def wait_held(self):
        wait_for("the authority to hold a request", lambda: os.path.exists(os.path.join(self.workdir, "held")))

    def release(self):
        with open(os.path.join(self.workdir, "release"), "w"):
            pass

    def requests(self):
        path = os.path.join(self.workdir, "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


@pytest.fixture
def hsm(hsm_sim_pki):
    with SimProcess(next(_addresses), 4433, hsm_sim_pki) as process:
        process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
        process.control({"cmd": "info", "op": "set_p11", "values": {"firmwareVersion": "5.1"}})
        yield process


@pytest.fixture
def ca(tmp_path):
    work = tmp_path / "ca"
    work.mkdir()
    service = CaService(str(work), str(tmp_path / "ca-pki"))
    yield service
    service.stop()


def start(console, hsm, pki, ca):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm.addr}", PASSWORD)
    write_settings(console.config, f"[general]\nlastip={hsm.addr}\nhttp_ca_file={ca.ca_cert}\n"
                   f"[soluti]\nregistration_urls={ca.dead};{ca.base}\napp_secret={SECRET}\n"
                   f"site_url=https://ca.example.org/\n")
    run = console(env=env_for(pki))
    run.find("push button", "Certificates in HSM")
    return run


def open_request_dialog(run, shots):
    run.click(run.find("push button", "Certificates in HSM"))
    run.click(run.find("push button", "Issue via CA"))
    choice = run.window("Issue a new certificate")
    shots.take("choice")
    run.click(run.find("push button", "Soluti", root=choice))
    run.find("label", "Request:")
    quiet(0.5)


def fill(run, shots):
    run.click(run.find("text", None))
    subprocess.run(["xdotool", "type", "--delay", "30", REQUEST], check=True)
    run.click(run.find("password text", None))
    subprocess.run(["xdotool", "type", "--delay", "30", REQUEST_PASSWORD], check=True)
    shots.take("request-dialog")
    run.click(run.find("push button", "OK"))


def fields_kept(run):
    assert run.find("text", None).queryText().getText(0, -1) == REQUEST


def objects(hsm):
    listed = hsm.control({"cmd": "keys", "op": "list", "user": USER})
    return sorted(o["name"] for o in listed["objects"] if o["owner"] == USER)


def test_issue_with_my_cpf_over_an_existing_key(console, shots, hsm, hsm_sim_pki, ca):
    hsm.control({"cmd": "keys", "op": "generate", "owner": USER, "name": "00000000123", "alg": ALG_RSA_2048,
                 "attrs": 0})
    run = start(console, hsm, hsm_sim_pki, ca)
    open_request_dialog(run, shots)
    fill(run, shots)
    run.window("Please confirm your information")
    shots.take("confirmation")
    texts = [n.name for n in run.find_all("label", None, root=run.window("Please confirm your information"))]
    assert any("CPF/CNPJ: 00000000123" in t and "Name: Ana Maria" in t for t in texts), texts
    run.answer_dialog("Please confirm your information", "Yes")
    run.window("Key and certificate id")
    shots.take("key-name")
    run.answer_dialog("Key and certificate id", "Use my CPF")
    renamed = run.window("Key renamed")
    shots.take("key-renamed")
    said = " ".join(n.name for n in run.find_all("label", None, root=renamed))
    assert "your old key has been renamed to: 00000000123_old_" in said
    run.answer_dialog("Key renamed", "OK")
    quiet(1)
    shots.take("progress-issuing")
    # The request dialog closes with OK once the certificate is installed.
    wait_for("the request dialog closed", lambda: run.absent("label", "Request:"), timeout=60)
    shots.take("issued")
    names = objects(hsm)
    assert "00000000123" in names and "00000000123_cert" in names
    assert any(n.startswith("00000000123_old_") and len(n) == 24 for n in names), names
    issue = [r for r in ca.requests() if r["path"] == "/webservice/emitir-certificado" and "token_ok" in r]
    assert issue and issue[-1]["hmac_ok"] and issue[-1]["token_ok"] and issue[-1]["signature_ok"]
    assert "digitalterm_signature" in issue[-1]["members"]
    assert all(r.get("hmac_ok", True) for r in ca.requests())
    assert ca.requests()[0]["fields"]["solicitacao"] == REQUEST
    assert os.listdir(personal_store(console))
    # The choice of authority is still open; its close box ends it.
    close_request(run.x_window("Issue a new certificate"))
    wait_for("the choice closed", lambda: run.absent("push button", "Soluti"))
    run.click(run.find("push button", "Refresh"))
    quiet(2)
    shots.take("after-refresh")
    wait_for("the issued certificate listed", lambda: any(r["object"] == "00000000123_cert" for r in rows(run)))
    shots.take("page-after-refresh")


@pytest.mark.parametrize("case", ["no_pool", "servers_down", "server_error", "stage8", "stage7", "nonce_once"])
def test_failures_keep_the_dialog(console, shots, hsm, hsm_sim_pki, ca, case):
    scripts = {
        "no_pool": {"pool_status": "error"},
        "servers_down": {"urls": [ca.dead.rstrip("/")]},
        "server_error": {"errors": {"/webservice/emitir-certificado": [31, "Sessão recusada"]}},
        "stage8": {"stages": ["8"]},
        "stage7": {"stages": ["7"]},
        "nonce_once": {"errors": {"/webservice/emitir-certificado": [4, "nonce"]}, "term": False},
    }
    expected = {
        "no_pool": ("Error", "Could not connect to soluti endpoint to get the AR list of servers"),
        "servers_down": ("Server down", "Register Authorities servers seem to be down, try again later"),
        "server_error": ("Failed", "The certificate authority refused the request. Its answer: \"Sessão recusada\""),
        "stage8": ("Error", "Error issuing certificate"),
        "stage7": ("Error", "Unknown error, please contact support"),
    }
    ca.script(scripts[case])
    run = start(console, hsm, hsm_sim_pki, ca)
    open_request_dialog(run, shots)
    fill(run, shots)
    if case not in ("no_pool", "servers_down"):
        run.answer_dialog("Please confirm your information", "Yes")
    if case in expected:
        title, text = expected[case]
        box = run.window(title)
        shots.take("message")
        said = " ".join(n.name for n in run.find_all("label", None, root=box))
        assert text in said, said
        run.answer_dialog(title, "OK")
    if case == "nonce_once":
        run.answer_dialog("Key and certificate id", "Use my CPF")
        wait_for("the request dialog closed", lambda: run.absent("label", "Request:"), timeout=60)
        assert "00000000123_cert" in objects(hsm)
        shots.take("issued-after-nonce-error")
        return
    quiet(1)
    shots.take("dialog-kept")
    fields_kept(run)
