# SPDX-License-Identifier: Apache-2.0
"""The HSM's identity is checked for every deliverable that logs in: a
simulator whose certificate differs from the one recorded for it
makes the PKCS#11 module's login and the OpenSSL engine's key load fail,
with a log line that says why, and the simulator never sees the password."""
import os
import subprocess

from test_engine_openssl import Engine, engine_so, hsm  # noqa: F401  (fixtures)

# A fingerprint no test certificate has.
OTHER_FINGERPRINT = ":".join(["5A"] * 32)
CHANGED = "The HSM presented another certificate than the one recorded for it"


def _seed(path, addr, port):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"{addr}:{port} {OTHER_FINGERPRINT}\n")
    os.chmod(path, 0o600)


def _logins(sim):
    return sim.control({"cmd": "auth", "op": "log"})["logins"]


def test_pkcs11_login_fails_on_a_changed_certificate(module_hsm, tmp_path):
    from p11_support import MODULE_PORT, PASSWORD
    # The module's library reads the user's own file (the fixture gives each
    # test its own configuration folder).
    env = module_hsm.env(HSM_KNOWN_HSMS=None, HSM_LOG_DIR=str(tmp_path), HSM_LOG_LEVEL=3)
    _seed(os.path.join(env["XDG_CONFIG_HOME"], "velkor", "known_hsms"), module_hsm.addr, MODULE_PORT)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, "-O"], env=env)
    assert r.returncode != 0, r.stdout
    assert not any(login["ok"] for login in _logins(module_hsm.sim))
    logs = "".join((tmp_path / n).read_text(errors="replace") for n in os.listdir(tmp_path))
    assert CHANGED in logs
    assert f"known_fingerprint={OTHER_FINGERPRINT}" in logs
    assert PASSWORD not in logs


def test_engine_key_load_fails_on_a_changed_certificate(tmp_path, engine_so, hsm):  # noqa: F811
    known = tmp_path / "known_hsms"
    _seed(str(known), hsm.addr, 4433)
    hsm.clear()
    logins_before = len(_logins(hsm))
    engine = Engine(str(tmp_path), engine_so, hsm, env={"HSM_KNOWN_HSMS": str(known)})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout", check=False)
    assert result.returncode != 0
    assert len(_logins(hsm)) == logins_before
    log = engine.log_text()
    assert CHANGED in log
    assert hsm.password not in log
    assert known.read_text() == f"{hsm.addr}:4433 {OTHER_FINGERPRINT}\n"


def test_engine_records_an_unknown_hsm_on_first_use(tmp_path, engine_so, hsm):  # noqa: F811
    known = tmp_path / "known_hsms"
    engine = Engine(str(tmp_path), engine_so, hsm, env={"HSM_KNOWN_HSMS": str(known)})
    engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout")
    # The recorded fingerprint is the one the openssl command line gives for
    # the simulator's certificate.
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", hsm.pki["server_cert"]],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert known.read_text() == f"{hsm.addr}:4433 {out.split('=', 1)[1]}\n"
