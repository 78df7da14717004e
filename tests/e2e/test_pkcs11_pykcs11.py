# SPDX-License-Identifier: Apache-2.0
"""The module through PyKCS11 (Debian's python3-pykcs11), one scenario per
process."""
import json
import os
import subprocess
import time

import pytest

import PyKCS11  # noqa: F401  (a missing package fails the file at once)

from p11_support import PASSWORD, USER

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_pykcs11_driver.py")

CKF_RW_SESSION = 2
CKF_SERIAL_SESSION = 4
CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS = 0, 1, 2, 3


def scenario(module_hsm, name, *args, env=None):
    r = module_hsm.run(["/usr/bin/python3", DRIVER, module_hsm.module, name, *args], env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_library_info(module_hsm):
    out = scenario(module_hsm, "info")
    assert out == {"manufacturer": "Velkor networks", "description": "Velkor HSM", "library_version": [4, 31],
                   "cryptoki_version": [2, 40], "flags": 0}


def test_slot_info_and_other_slots(module_hsm):
    out = scenario(module_hsm, "slot")
    assert out["slots"] == [1]
    assert out["description"] == "Velkor HSM"
    assert out["manufacturer"] == "Velkor networks"
    assert out["flags"] == 7
    assert out["firmware"] == "6.10"
    assert out["slot_0"] == out["slot_2"] == "CKR_SLOT_ID_INVALID"


def test_token_info(module_hsm):
    out = scenario(module_hsm, "token")
    assert out["label"] == "SIM HSM"
    assert out["manufacturer"] == "Velkor networks"
    assert out["model"] == " " * 16  # blank-padded, never zero bytes
    assert out["serial"] == "SIM0000001"
    assert out["flags"] == 0x44D
    # As many sessions as the module's handles (shared with object handles).
    assert (out["max_sessions"], out["max_pin"], out["min_pin"]) == (16384, 16, 0)
    assert out["utc"] == "2026121312000000"
    assert (out["hardware"], out["firmware"]) == ([10, 2], [6, 10])


def test_mechanism_info(module_hsm):
    out = scenario(module_hsm, "mechanisms")
    assert out["count"] == 57
    assert (out["first"], out["last"]) == ("CKM_SHA_1_HMAC", "CKM_ECDH1_COFACTOR_DERIVE")
    assert out["info"]["CKM_RSA_PKCS_OAEP"] == [512, 8192, 0x60201]
    assert out["info"]["CKM_SHA224_HMAC"] == [28, 28, 0xA801]
    assert out["info"]["CKM_EC_KEY_PAIR_GEN"] == [112, 521, 0x1B10001]
    assert out["info"]["CKM_AES_CBC_PAD"] == [16, 32, 0x60301]
    assert out["info"]["CKM_SHA224"] == out["info"]["CKM_SHA512_RSA_PKCS_PSS"] == "CKR_MECHANISM_INVALID"


def test_sessions_and_session_info(module_hsm):
    out = scenario(module_hsm, "sessions")
    assert out["ro"] == {"state": CKS_RO_PUBLIC_SESSION, "flags": CKF_SERIAL_SESSION, "slot": 1, "device_error": 0}
    assert out["rw"] == {"state": CKS_RW_PUBLIC_SESSION, "flags": CKF_SERIAL_SESSION | CKF_RW_SESSION, "slot": 1,
                         "device_error": 0}
    assert out["after_close"] == "CKR_SESSION_HANDLE_INVALID"


def test_login_and_logout(module_hsm):
    out = scenario(module_hsm, "login", PASSWORD)
    assert out["login"] == "CKR_OK"
    assert out["rw"]["state"] == CKS_RW_USER_FUNCTIONS
    assert out["opened_before"]["state"] == CKS_RO_USER_FUNCTIONS
    assert out["second_login"] == "CKR_USER_ALREADY_LOGGED_IN"
    assert out["after_logout"]["state"] == CKS_RW_PUBLIC_SESSION


def test_login_wrong_pin_and_unknown_user(module_hsm):
    assert scenario(module_hsm, "login", "not-the-pin")["login"] == "CKR_PIN_INCORRECT"
    env = module_hsm.env(MIRVAX_PKCS11_USER="nobody")
    assert scenario(module_hsm, "login", PASSWORD, env=env)["login"] == "CKR_PIN_INCORRECT"
    logins = module_hsm.sim.control({"cmd": "auth", "op": "log"})["logins"]
    assert {l["reason"] for l in logins if not l["ok"]} >= {"wrong password", "unknown user"}


def test_special_pin_carries_user_password_and_address(module_hsm):
    env = module_hsm.env(MIRVAX_PKCS11_SPECIAL_PWD=1, MIRVAX_PKCS11_USER=None, MIRVAX_PKCS11_IP=None)
    out = scenario(module_hsm, "login", f"{USER}:{PASSWORD}@{module_hsm.addr}", env=env)
    assert out["login"] == "CKR_OK", out
    assert out["rw"]["state"] == CKS_RW_USER_FUNCTIONS
    bad = scenario(module_hsm, "login", f"{USER}{PASSWORD}@{module_hsm.addr}", env=env)
    assert bad["login"] == "CKR_PIN_INCORRECT"


@pytest.mark.parametrize("ending", ["\n", "\0"], ids=["newline", "NUL"])
def test_a_special_pin_ending_in_a_newline_or_a_nul_is_read_without_it(module_hsm, ending):
    env = module_hsm.env(MIRVAX_PKCS11_SPECIAL_PWD=1, MIRVAX_PKCS11_USER=None, MIRVAX_PKCS11_IP=None)
    pin = f"{USER}:{PASSWORD}@{module_hsm.addr}{ending}"
    out = scenario(module_hsm, "login", "json:" + json.dumps(pin), env=env)
    assert out["login"] == "CKR_OK", out
    assert out["rw"]["state"] == CKS_RW_USER_FUNCTIONS


def test_a_certificate_object_holds_a_der_certificate_only(module_hsm, tmp_path):
    """What C_CreateObject stores as a certificate answers its subject, issuer
    and serial number (read with python3-cryptography here); bytes that are
    no DER certificate are refused at the making."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    r = module_hsm.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(tmp_path / "k.pem"), "-subj", "/CN=stored", "-days", "2", "-outform", "DER",
                        "-out", str(tmp_path / "cert.der")])
    assert r.returncode == 0, r.stderr
    der = (tmp_path / "cert.der").read_bytes()
    cert = x509.load_der_x509_certificate(der)
    serial = cert.serial_number.to_bytes((cert.serial_number.bit_length() + 8) // 8, "big")
    serial_der = bytes([0x02, len(serial)]) + serial
    values = {"DER": der, "PEM": cert.public_bytes(serialization.Encoding.PEM), "DER and a byte after it": der + b"\0",
              "text": b"not a certificate", "DER cut short": der[:-1]}
    env = module_hsm.env(HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT=1)
    for what, value in values.items():
        path = tmp_path / "value"
        path.write_bytes(value)
        out = scenario(module_hsm, "certificate", PASSWORD, str(path), env=env)
        if what == "DER":
            assert out == {"create": "CKR_OK", "fields": [cert.subject.public_bytes().hex(),
                                                          cert.issuer.public_bytes().hex(), serial_der.hex()]}, out
        else:
            assert out == {"create": "CKR_ATTRIBUTE_VALUE_INVALID"}, what


def test_unsupported_entry_points_before_and_after_initialisation(module_hsm):
    out = scenario(module_hsm, "unsupported")
    assert out["before"] == {"C_InitToken": 0x54, "C_WaitForSlotEvent": 0x8, "C_GetFunctionStatus": 0x51,
                             "C_GetSlotList": 0x190}
    assert out["after"] == {"initPin": "CKR_FUNCTION_NOT_SUPPORTED", "setPin": "CKR_FUNCTION_NOT_SUPPORTED",
                            "initToken": "CKR_FUNCTION_NOT_SUPPORTED", "waitForSlotEvent": "CKR_NO_EVENT"}


def test_attribute_census(module_hsm, tmp_path):
    """Each attribute PKCS#11 2.40 gives an object's class is answered, with
    CKR_ATTRIBUTE_SENSITIVE where the key keeps it to itself."""
    cert = tmp_path / "cert.der"
    r = module_hsm.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(tmp_path / "k.pem"), "-subj", "/CN=census", "-days", "2", "-outform", "DER",
                        "-out", str(cert)])
    assert r.returncode == 0, r.stderr
    env = module_hsm.env(HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT=1)
    out = scenario(module_hsm, "census", PASSWORD, str(cert), env=env)
    assert "error" not in out, out
    refused = {kind: {a: rv for a, rv in answers.items() if isinstance(rv, str) and rv.startswith("CKR_")}
               for kind, answers in out.items()}
    assert all(rv == "CKR_ATTRIBUTE_SENSITIVE" for kind in refused.values() for rv in kind.values()), refused
    assert set(refused["rsa_private"]) == {"CKA_PRIVATE_EXPONENT", "CKA_PRIME_1", "CKA_PRIME_2", "CKA_EXPONENT_1",
                                           "CKA_EXPONENT_2", "CKA_COEFFICIENT"}
    assert set(refused["ec_private"]) == {"CKA_VALUE"}
    # Values where the template said nothing.
    for kind, answers in out.items():
        assert answers["CKA_DESTROYABLE"] is True and answers["CKA_MODIFIABLE"] is True, kind
        assert answers["CKA_COPYABLE"] is False, kind  # C_CopyObject is not supported
    for kind in ("rsa_private", "ec_private", "aes_secret"):
        assert out[kind]["CKA_PRIVATE"] is True
        assert out[kind]["CKA_LOCAL"] is True
        assert out[kind]["CKA_WRAP_WITH_TRUSTED"] is False
    assert out["certificate"]["CKA_TRUSTED"] is False
    assert out["certificate"]["CKA_CERTIFICATE_CATEGORY"] == 0
    assert out["rsa_private"]["CKA_SIGN_RECOVER"] is False and out["rsa_public"]["CKA_VERIFY_RECOVER"] is False
    assert out["rsa_private"]["CKA_SIGN"] is True and out["rsa_private"]["CKA_DERIVE"] is False
    assert out["ec_private"]["CKA_SIGN"] is True and out["ec_private"]["CKA_DECRYPT"] is False
    assert out["ec_public"]["CKA_ENCRYPT"] is False
    assert out["aes_secret"]["CKA_ENCRYPT"] is True and out["aes_secret"]["CKA_SIGN"] is False
    assert out["aes_secret"]["CKA_VALUE_LEN"] == 16


def refused_logins(module_hsm):
    log = module_hsm.sim.control({"cmd": "auth", "op": "log"})["logins"]
    return sum(1 for entry in log if not entry.get("ok"))


def worker_step(worker, line):
    worker.stdin.write(line + "\n")
    worker.stdin.flush()
    return json.loads(worker.stdout.readline())


def test_worker_processes_meet_a_changed_password_with_one_refused_login(module_hsm, tmp_path):
    """Three processes of one HSM user (a service's workers) meet the user's
    password changed on the HSM after every connection dropped: the old
    password is presented once between them, so the user is not blocked
    (the simulator blocks after three refusals), and the new PIN logs each
    of them in again."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = module_hsm.env(XDG_RUNTIME_DIR=str(runtime), MIRVAX_PKCS11_AUTO_RECONNECT="1")
    workers = [subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", PASSWORD], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(3)]
    try:
        for w in workers:
            assert json.loads(w.stdout.readline()) == {"ready": True}
        module_hsm.sim.control({"cmd": "auth", "op": "reset_log"})
        module_hsm.sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": "rotated-pin"})
        module_hsm.sim.control({"cmd": "drop"})
        # One after another: each worker has done its step before the next.
        answers = [worker_step(w, "random")["rv"] for w in workers]
        assert all(a in ("CKR_USER_NOT_LOGGED_IN", "CKR_DEVICE_REMOVED") for a in answers), answers
        assert refused_logins(module_hsm) == 1
        state = module_hsm.sim.control({"cmd": "user_admin", "op": "state"})
        assert not state["users"][USER]["blocked"], state["users"][USER]
        assert [worker_step(w, "login rotated-pin")["rv"] for w in workers] == ["CKR_OK"] * 3
        assert [worker_step(w, "random")["rv"] for w in workers] == ["CKR_OK"] * 3
        # Nothing of the password is kept in the runtime folder: one record
        # whose total is 1, the password named by a salted digest only.
        marks = list((runtime / "velkor").iterdir())
        assert len(marks) == 1
        record = marks[0].read_text()
        assert record.splitlines()[0] == "1" and PASSWORD not in record and PASSWORD.encode().hex() not in record
    finally:
        for w in workers:
            w.stdin.close()
            w.wait(timeout=60)


def test_another_process_refused_old_password_logs_no_one_out(module_hsm, tmp_path):
    """A service logs in with the new password while a worker of the same
    user still presents the old one, and the HSM takes its time to refuse
    it: the service's C_Login waits for that answer (the user's presentation
    turn) and reads the shared refusals after it. The refusal was of another
    password: the login answers what the HSM answered it (accepted), and
    its sessions stay logged in."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = module_hsm.env(XDG_RUNTIME_DIR=str(runtime), MIRVAX_PKCS11_AUTO_RECONNECT="1")
    old = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", PASSWORD], env=env,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    service = None
    try:
        assert json.loads(old.stdout.readline()) == {"ready": True}
        module_hsm.sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": "rotated-pin"})
        module_hsm.sim.control({"cmd": "auth", "op": "reset_log"})
        module_hsm.sim.script({"kind": "pass", "for_code": 17, "hold": "refusal"})
        module_hsm.sim.control({"cmd": "drop"})
        # The old worker reopens with the old password; the HSM holds its
        # refusal.
        old.stdin.write("random\n")
        old.stdin.flush()
        assert module_hsm.sim.control({"cmd": "held", "name": "refusal", "timeout_ms": 10000})["held"]
        before = set(module_hsm.module_logs())
        service = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "two_sessions"], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(service.stdout.readline()) == {"ready": True}
        service.stdin.write("login rotated-pin\n")
        service.stdin.flush()
        # The service's login was accepted and it waits for the old worker's
        # answer: its log says so.
        waiting = "Another process presents the remembered password to this HSM; waiting for its answer."
        deadline = time.monotonic() + 4
        seen = False
        while not seen and time.monotonic() < deadline:
            for path in set(module_hsm.module_logs()) - before:
                with open(path, errors="replace") as f:
                    seen = seen or waiting in f.read()
            if not seen:
                time.sleep(0.02)
        logs = {p: open(p, errors="replace").read()[-3000:] for p in module_hsm.module_logs()}
        assert seen, f"the service did not wait for the old worker's presentation: {logs}"
        module_hsm.sim.control({"cmd": "release", "name": "refusal"})
        assert json.loads(service.stdout.readline()) == {"step": "login", "rv": "CKR_OK"}
        assert json.loads(old.stdout.readline())["rv"] in ("CKR_USER_NOT_LOGGED_IN", "CKR_DEVICE_REMOVED")
        assert worker_step(service, "random")["rv"] == "CKR_OK"
        # The old password's one refusal, nothing else.
        assert refused_logins(module_hsm) == 1
    finally:
        for p in (old, service):
            if p is not None:
                p.stdin.close()
                p.wait(timeout=60)


def test_another_programs_refusal_over_a_damaged_record_logs_no_one_out(module_hsm, tmp_path):
    """The user's refusal record in the runtime folder is damaged (text that
    is no record) while a service logs in with the user's new password and
    an old worker still holds the old one. After a drop the worker's old
    password is refused once and a sound record is written over the damaged
    one: the service's password was never refused, so it presents it again
    and goes on."""
    runtime = tmp_path / "runtime"
    (runtime / "velkor").mkdir(mode=0o700, parents=True)
    runtime.chmod(0o700)
    env = module_hsm.env(XDG_RUNTIME_DIR=str(runtime), MIRVAX_PKCS11_AUTO_RECONNECT="1")
    record = runtime / "velkor" / f"p11-refused-{USER.encode().hex()}-{module_hsm.addr.encode().hex()}"
    record.write_text("not a record\n")
    record.chmod(0o600)
    procs = []
    try:
        old = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", PASSWORD], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(old)
        assert json.loads(old.stdout.readline()) == {"ready": True}
        module_hsm.sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": "rotated-pin"})
        service = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", "rotated-pin"], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(service)
        assert json.loads(service.stdout.readline()) == {"ready": True}
        module_hsm.sim.control({"cmd": "auth", "op": "reset_log"})
        module_hsm.sim.control({"cmd": "drop"})
        assert worker_step(old, "random")["rv"] in ("CKR_USER_NOT_LOGGED_IN", "CKR_DEVICE_REMOVED")
        # The old password's refusal wrote a sound record over the damaged one.
        assert record.read_text() != "not a record\n"
        assert worker_step(service, "random")["rv"] == "CKR_OK"
        assert refused_logins(module_hsm) == 1
    finally:
        for p in procs:
            p.stdin.close()
            p.wait(timeout=60)


def logs_saying(module_hsm, text):
    found = 0
    for path in module_hsm.module_logs():
        with open(path, errors="replace") as f:
            found += text in f.read()
    return found


def test_worker_processes_at_the_same_moment_meet_a_changed_password_with_one_refused_login(module_hsm, tmp_path):
    """Three workers reopen at the same moment after the user's password
    changed, while the HSM takes its time to refuse the first presentation:
    the two others wait for its answer, read the shared refusals again after
    it, and present nothing. One refused login between them; the user is not
    blocked."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = module_hsm.env(XDG_RUNTIME_DIR=str(runtime), MIRVAX_PKCS11_AUTO_RECONNECT="1")
    workers = [subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "worker", PASSWORD], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(3)]
    try:
        for w in workers:
            assert json.loads(w.stdout.readline()) == {"ready": True}
        module_hsm.sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": "rotated-pin"})
        module_hsm.sim.control({"cmd": "auth", "op": "reset_log"})
        module_hsm.sim.script({"kind": "pass", "for_code": 17, "hold": "refusal"})
        module_hsm.sim.control({"cmd": "drop"})
        for w in workers:
            w.stdin.write("random\n")
            w.stdin.flush()
        assert module_hsm.sim.control({"cmd": "held", "name": "refusal", "timeout_ms": 10000})["held"]
        waiting = "Another process presents the remembered password to this HSM; waiting for its answer."
        deadline = time.monotonic() + 4
        while logs_saying(module_hsm, waiting) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert logs_saying(module_hsm, waiting) == 2, "the two other workers did not wait for the first one's answer"
        module_hsm.sim.control({"cmd": "release", "name": "refusal"})
        answers = [json.loads(w.stdout.readline())["rv"] for w in workers]
        assert all(a in ("CKR_USER_NOT_LOGGED_IN", "CKR_DEVICE_REMOVED") for a in answers), answers
        assert refused_logins(module_hsm) == 1
        state = module_hsm.sim.control({"cmd": "user_admin", "op": "state"})
        assert not state["users"][USER]["blocked"], state["users"][USER]
        assert [worker_step(w, "login rotated-pin")["rv"] for w in workers] == ["CKR_OK"] * 3
    finally:
        for w in workers:
            w.stdin.close()
            w.wait(timeout=60)
