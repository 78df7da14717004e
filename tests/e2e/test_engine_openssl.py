# SPDX-License-Identifier: Apache-2.0
"""The velkor OpenSSL engine driven by the openssl command line.

The engine connects to port 4433, so the simulated HSM gets that port on a
loopback address of its own; the engine is configured through an
OPENSSL_CONF engine section, as an application would configure it.
"""
import ctypes
import os
import secrets
import socket
import subprocess
import time

import pytest

from hsm_sim.launcher import SimError, SimProcess

ENGINE_PORT = 4433
USER = "engineuser"
ALG_RSA_2048, ALG_P256, ALG_AES_128 = 6, 30, 7
REQ_OBJ_INFO, REQ_RSA_PRIVATE, REQ_ECDSA_SIGN = 4, 7, 31
OPENSSL = "openssl"


def _address_is_free(addr, port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((addr, port))
        except OSError:
            return False
    return True


def _free_port(addr):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def engine_so(build_dir):
    path = os.path.join(build_dir, "engines", "engine_openssl", "velkor.so")
    if not os.path.exists(path):
        pytest.fail("velkor.so not built")
    return path


@pytest.fixture(scope="module")
def public_key_export(build_dir):
    """Loading a key reads its public half through the library's DExportKey."""
    # Kept as a marker of the tests that load keys; the library always has it.
    assert hasattr(ctypes.CDLL(os.path.join(build_dir, "libclient", "libvoraxlib.so")), "DExportKey")


@pytest.fixture(scope="module")
def hsm(hsm_sim_pki, engine_so):
    """A simulator on 4433 at the first free address of 127.0.29.x, with a
    user and its RSA-2048, P-256 and AES keys."""
    last_error = None
    for host in range(10, 250):
        addr = f"127.0.29.{host}"
        if not _address_is_free(addr, ENGINE_PORT):
            continue
        sim = SimProcess(addr, ENGINE_PORT, hsm_sim_pki)
        try:
            sim.start()
        except SimError as exc:  # taken between the check and the start
            last_error = exc
            continue
        break
    else:
        pytest.fail(f"no free 127.0.29.x address for port {ENGINE_PORT}: {last_error}")
    try:
        password = secrets.token_hex(8)
        sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": password})
        for name, alg in (("rsa2048", ALG_RSA_2048), ("p256", ALG_P256), ("aes128", ALG_AES_128)):
            sim.control({"cmd": "keys", "op": "generate", "owner": USER, "name": name, "alg": alg})
        sim.password = password
        yield sim
    finally:
        sim.stop()


class Engine:
    """Runs openssl with an OPENSSL_CONF that loads and configures the engine.

    commands: the engine section's control commands (default: IP, USR and
    USR_PWD for the simulator's user); env: extra environment variables."""

    def __init__(self, folder, engine_so, hsm, commands=None, env=None):
        self.folder = folder
        self.extra_env = env or {}
        self.log_dir = os.path.join(folder, "lib-log")
        os.makedirs(self.log_dir, exist_ok=True)
        self.conf = os.path.join(folder, "openssl.cnf")
        if commands is None:
            commands = {"IP": hsm.addr, "USR": USER, "USR_PWD": hsm.password}
        lines = ["openssl_conf = openssl_init", "", "[openssl_init]", "engines = engine_section", "",
                 "[engine_section]", "velkor = velkor_section", "", "[velkor_section]", "engine_id = velkor",
                 f"dynamic_path = {engine_so}"]
        lines += [f"{name} = {value}" for name, value in commands.items()]
        lines += ["init = 1", ""]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines))

    def env(self):
        env = dict(os.environ, OPENSSL_CONF=self.conf, HSM_LOG_DIR=self.log_dir, HSM_LOG_LEVEL="4")
        for name in ("HSM_OSSL_ENGINE_IP", "HSM_OSSL_ENGINE_USER", "HSM_OSSL_ENGINE_ENCRYPTED"):
            env.pop(name, None)
        env.update(self.extra_env)
        return env

    def run(self, *args, check=True, input_bytes=None):
        # No terminal and nothing to read: a password the engine asks for
        # and nobody gave is a failure here, never a wait at a prompt.
        result = subprocess.run([OPENSSL, *args], env=self.env(), capture_output=True, input=input_bytes,
                                stdin=subprocess.DEVNULL if input_bytes is None else None,
                                start_new_session=True, timeout=120)
        if check:
            assert result.returncode == 0, (args, result.stdout.decode(errors="replace"),
                                            result.stderr.decode(errors="replace"))
        return result

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def export_public(self, key_id):
        out = self.path(f"{key_id}.pub.pem")
        self.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", key_id, "-pubout", "-out", out)
        return out

    def log_text(self):
        text = ""
        for name in os.listdir(self.log_dir):
            with open(os.path.join(self.log_dir, name), errors="replace") as f:
                text += f.read()
        return text


def plain_openssl(*args, check=True, stdin=None):
    """openssl without the engine, as the other side of each check."""
    env = {k: v for k, v in os.environ.items() if k != "OPENSSL_CONF"}
    result = subprocess.run([OPENSSL, *args], env=env, capture_output=True, timeout=60, input=stdin)
    if check:
        assert result.returncode == 0, (args, result.stderr.decode(errors="replace"))
    return result


@pytest.fixture
def engine(tmp_path, engine_so, hsm):
    hsm.clear()
    return Engine(str(tmp_path), engine_so, hsm)


def requests_of(hsm, code):
    return [r for c in hsm.records()["records"] for r in c["requests"] if r["code"] == code]


# -- listing ------------------------------------------------------------------------------
def test_engine_lists_itself_and_its_four_commands(engine):
    out = engine.run("engine", "-t", "-c", "-vvvv", "velkor").stdout.decode()
    assert "(velkor) Velkor engine support" in out
    assert "[RSA]" in out  # the 3.0 command line lists no EC capability
    assert "[ available ]" in out
    for name, text, flags in (
            ("USR_PWD", "Specifies the HSM user password", "STRING"),
            ("USR", "Specifies the HSM user", "STRING"),
            ("IP", "Specifies the HSM IP address", "STRING"),
            ("NO_TLS", "Disable the TLS connection. 1 for disabled or 0 for enabled. Default is TLS enabled",
             "NUMERIC")):
        assert f"{name}: {text}" in out, out
        assert flags in out
    assert out.count("(input flags):") == 4


# -- keys, signatures, decryption -----------------------------------------------------------
@pytest.mark.parametrize("key_id", ["rsa2048", "p256"])
@pytest.mark.usefixtures("public_key_export")
def test_exported_public_key_is_the_hsms(engine, hsm, key_id):
    pem = engine.export_public(key_id)
    der = plain_openssl("pkey", "-pubin", "-in", pem, "-outform", "DER").stdout
    expected = hsm.control({"cmd": "crypto", "op": "pubkey", "owner": USER, "name": key_id})["spki_hex"]
    assert der.hex() == expected


@pytest.mark.parametrize("key_id,request_code", [("rsa2048", REQ_RSA_PRIVATE), ("p256", REQ_ECDSA_SIGN)])
@pytest.mark.usefixtures("public_key_export")
def test_pkeyutl_signature_in_the_hsm_verifies_with_the_exported_key(engine, hsm, key_id, request_code):
    pub = engine.export_public(key_id)
    digest = engine.write("digest.bin", os.urandom(32))
    sig = engine.path("sig.bin")
    args = ["-pkeyopt", "digest:sha256"] if key_id.startswith("rsa") else []
    engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", key_id, "-in", digest,
               "-out", sig, *args)
    assert requests_of(hsm, request_code), "the signature was not made by the HSM"
    result = plain_openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", digest, "-sigfile", sig, *args)
    assert b"Signature Verified Successfully" in result.stdout
    # A tampered signature fails the same check.
    bad = bytearray(open(sig, "rb").read())
    bad[len(bad) // 2] ^= 0x01
    engine.write("bad.bin", bytes(bad))
    result = plain_openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", digest, "-sigfile",
                           engine.path("bad.bin"), *args, check=False)
    assert result.returncode != 0


@pytest.mark.parametrize("key_id,own_codes", [("rsa2048", [REQ_OBJ_INFO, REQ_RSA_PRIVATE]),
                                               ("p256", [REQ_OBJ_INFO, REQ_ECDSA_SIGN])])
@pytest.mark.usefixtures("public_key_export")
def test_a_signature_makes_two_requests_the_key_opening_and_the_signature(engine, hsm, key_id, own_codes):
    """The HSM requests of a signature, from the simulator's records: a run
    that signs makes those of a run that only loads the key, and two more.
    What the signature is checked against was read with the key."""
    def codes():
        return [r["code"] for c in hsm.records()["records"] for r in c["requests"]]
    hsm.clear()
    engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", key_id, "-pubout", "-out", engine.path("pub.pem"))
    loaded = codes()
    digest = engine.write("digest.bin", os.urandom(32))
    args = ["-pkeyopt", "digest:sha256"] if key_id.startswith("rsa") else []
    hsm.clear()
    engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", key_id, "-in", digest, "-out",
               engine.path("sig.bin"), *args)
    signed = codes()
    own = list(signed)
    for code in loaded:
        assert code in own, (loaded, signed)
        own.remove(code)
    assert sorted(own) == sorted(own_codes), (loaded, signed)


@pytest.mark.usefixtures("public_key_export")
def test_an_rsa_signature_of_the_right_size_but_not_below_the_modulus_is_refused(engine, hsm):
    digest = engine.write("digest.bin", os.urandom(32))
    sig = engine.path("sig.bin")
    args = ("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "rsa2048", "-in", digest,
            "-out", sig, "-pkeyopt", "digest:sha256")
    # 256 bytes of ones: the size of the key's signatures, above any 2048-bit modulus.
    hsm.control({"cmd": "script", "actions": [{"kind": "reply", "for_code": REQ_RSA_PRIVATE, "id": 0,
                                                "payload_hex": "ff" * 256, "read_payload": True}]})
    result = engine.run(*args, check=False)
    assert result.returncode != 0
    assert not os.path.exists(sig) or os.path.getsize(sig) == 0
    # The HSM's own answer still signs.
    engine.run(*args)
    assert os.path.getsize(sig) == 256


@pytest.mark.parametrize("part,to", [("r", "order"), ("r", "order+1"), ("r", "max"), ("s", "order")])
@pytest.mark.usefixtures("public_key_export")
def test_an_ecdsa_signature_whose_r_or_s_is_not_below_the_order_is_refused(engine, hsm, part, to):
    digest = engine.write("digest.bin", os.urandom(32))
    sig = engine.path("sig.bin")
    args = ("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "p256", "-in", digest,
            "-out", sig)
    # The simulator signs, then puts r or s at the curve's order n, n + 1 or 2^256 - 1.
    hsm.control({"cmd": "script", "actions": [{"kind": "alter", "for_code": REQ_ECDSA_SIGN, "curve": "secp256r1",
                                                "part": part, "to": to}]})
    result = engine.run(*args, check=False)
    assert result.returncode != 0
    assert not os.path.exists(sig) or os.path.getsize(sig) == 0
    engine.run(*args)
    assert os.path.getsize(sig) > 0


@pytest.mark.usefixtures("public_key_export")
def test_pkeyutl_decrypts_a_pkcs1_v15_ciphertext_in_the_hsm(engine, hsm):
    pub = engine.export_public("rsa2048")
    message = engine.write("message.txt", b"secret kept by the HSM key")
    ciphertext = engine.path("message.enc")
    plain_openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:pkcs1",
                  "-in", message, "-out", ciphertext)
    out = engine.run("pkeyutl", "-decrypt", "-engine", "velkor", "-keyform", "engine", "-inkey", "rsa2048",
                     "-in", ciphertext).stdout
    assert out == b"secret kept by the HSM key"
    assert requests_of(hsm, REQ_RSA_PRIVATE)


# 5013 leaves the session open; after 5002, 5019 and 5123 the HSM closes the
# connection and the library closes the session for good, over TLS with a
# TLS close: the engine's line must outlive that close. "close": the HSM
# closes the connection instead of answering, and the words name it.
@pytest.mark.parametrize("code", [5013, 5002, 5019, 5123, "close"])
@pytest.mark.parametrize("operation", ["sign", "decrypt", "ecdsa"])
@pytest.mark.parametrize("no_tls", ["0", "1"], ids=["tls", "clear"])
@pytest.mark.usefixtures("public_key_export")
def test_a_refused_operation_names_itself_and_the_hsms_code(tmp_path, engine_so, hsm, no_tls, operation, code):
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER, "USR_PWD": hsm.password,
                                                    "NO_TLS": no_tls})
    key_id, request = "rsa2048", REQ_RSA_PRIVATE
    if operation == "sign":
        source = engine.write("digest.bin", os.urandom(32))
        function, reason = "VELKOR_PRIVATE_ENCRYPT", "private encrypt failed"
        extra = ("-pkeyopt", "digest:sha256")
    elif operation == "ecdsa":
        source = engine.write("digest.bin", os.urandom(32))
        function, reason = "VELKOR_ECDSA_SIGN", ":signature:"
        extra = ()
        key_id, request = "p256", REQ_ECDSA_SIGN
        operation = "sign"
    else:
        source = engine.path("message.enc")
        plain_openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", engine.export_public("rsa2048"), "-pkeyopt",
                      "rsa_padding_mode:pkcs1", "-in", engine.write("message.txt", b"kept"), "-out", source)
        function, reason = "VELKOR_PRIVATE_DECRYPT", "private decrypt failed"
        extra = ()
    out = engine.path("out.bin")
    if code == "close":
        action = {"kind": "close", "for_code": request}
        reason, code = "connection to the HSM lost (closed or reset)", "-"
    else:
        action = {"kind": "error", "code": code, "for_code": request}
    hsm.control({"cmd": "script", "actions": [action]})
    result = engine.run("pkeyutl", f"-{operation}", "-engine", "velkor", "-keyform", "engine", "-inkey", key_id,
                        "-in", source, "-out", out, *extra, check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert function in err and reason in err and f"library result={code}" in err, err
    assert not os.path.exists(out) or os.path.getsize(out) == 0


def make_certificate(engine, key_id, *password_args):
    cert = engine.path(f"{key_id}.crt")
    engine.run("req", "-new", "-x509", "-engine", "velkor", "-keyform", "engine", "-key", key_id, "-subj",
               f"/CN={key_id}.hsm.test", "-days", "2", "-sha256", "-out", cert, *password_args)
    return cert


@pytest.mark.parametrize("key_id", ["rsa2048", "p256"])
@pytest.mark.usefixtures("public_key_export")
def test_req_x509_is_signed_by_the_hsm_key(engine, key_id):
    pub = engine.export_public(key_id)
    cert = make_certificate(engine, key_id)
    cert_pub = plain_openssl("x509", "-in", cert, "-noout", "-pubkey").stdout
    assert cert_pub == open(pub, "rb").read()
    # Self-signed: it verifies only if the HSM's signature matches the key in it.
    result = plain_openssl("verify", "-CAfile", cert, cert)
    assert b": OK" in result.stdout


# -- TLS ----------------------------------------------------------------------------------
def _handshake(engine, hsm, key_id, server_args, client_args, password=None, between=None):
    """s_server with the HSM key, one s_client handshake against it; the
    client's output (stdout and stderr together). With a password, req and
    s_server get it on their command lines (-passin, -pass); with between,
    a second handshake follows it, by the same server process."""
    password_args = ("-passin", f"pass:{password}") if password else ()
    cert = make_certificate(engine, key_id, *password_args)
    if password:
        server_args = [*server_args, "-pass", f"pass:{password}"]
    port = _free_port(hsm.addr)
    server = subprocess.Popen(
        [OPENSSL, "s_server", "-engine", "velkor", "-keyform", "engine", "-key", key_id, "-cert", cert,
         "-accept", f"{hsm.addr}:{port}", *server_args],
        env=engine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)
    try:
        seen = b""
        while b"ACCEPT" not in seen:
            line = server.stdout.readline()
            if not line:
                pytest.fail("s_server did not start: " + seen.decode(errors="replace"))
            seen += line
        rounds = 2 if between else 1
        out = ""
        for n in range(rounds):
            if n == 1:
                between()
            client = plain_openssl("s_client", "-connect", f"{hsm.addr}:{port}", "-CAfile", cert,
                                   "-verify_return_error", "-brief", *client_args, check=False, stdin=b"")
            out += (client.stdout + client.stderr).decode(errors="replace")
            if client.returncode != 0:
                break
    finally:
        server.kill()
        server.wait()
        seen += server.stdout.read()
        server.stdout.close()
        server.stdin.close()
    return client.returncode, out + "\n--- s_server:\n" + seen.decode(errors="replace")


@pytest.mark.usefixtures("public_key_export")
def test_s_server_with_an_hsm_p256_key_completes_tls13(engine, hsm):
    code, out = _handshake(engine, hsm, "p256", ["-tls1_3"], ["-tls1_3"])
    assert code == 0, out
    assert "Protocol version: TLSv1.3" in out, out
    assert "Signature type: ECDSA" in out, out
    assert "Verification: OK" in out, out
    assert requests_of(hsm, REQ_ECDSA_SIGN)


@pytest.mark.usefixtures("public_key_export")
def test_s_server_with_an_hsm_rsa_key_completes_tls12_with_pkcs1_signatures(engine, hsm):
    code, out = _handshake(engine, hsm, "rsa2048", ["-tls1_2", "-sigalgs", "RSA+SHA256"],
                           ["-tls1_2", "-sigalgs", "RSA+SHA256"])
    assert code == 0, out
    assert "Protocol version: TLSv1.2" in out, out
    assert "\nSignature type: RSA\n" in out, out  # PKCS#1 v1.5, not RSA-PSS
    assert "Verification: OK" in out, out
    assert requests_of(hsm, REQ_RSA_PRIVATE)


# -- reasons ------------------------------------------------------------------------------
@pytest.mark.parametrize("no_tls", ["0", "1"], ids=["tls", "clear"])
def test_wrong_password_fails_to_open_the_session_and_never_shows_the_password(tmp_path, engine_so, hsm, no_tls):
    wrong = "Wr0ng" + secrets.token_hex(5)
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER, "USR_PWD": wrong, "NO_TLS": no_tls})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "velkor engine" in err and "VELKOR_LOAD_PRIVATE_KEY" in err, err
    assert "HSM refused the user or password" in err and "library result=5002" in err, err
    assert "failed to open HSM session" not in err, err
    for text in (err, result.stdout.decode(errors="replace"), engine.log_text()):
        assert wrong not in text and hsm.password not in text
    assert engine.log_text(), "the library wrote no log: the check above proves nothing"


@pytest.mark.usefixtures("public_key_export")
def test_unsupported_padding_is_refused_before_any_session(engine, hsm):
    # RSA-PSS: OpenSSL encodes the block itself and asks for a raw private-key operation.
    digest = engine.write("digest.bin", os.urandom(32))
    result = engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "rsa2048",
                        "-in", digest, "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:sha256",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "VELKOR_PRIVATE_ENCRYPT" in err and "unsupported padding" in err, err
    assert "failed to open HSM session" not in err, err
    # Only the key load reached the HSM: one key opening, no private-key operation.
    assert len(requests_of(hsm, REQ_OBJ_INFO)) == 1
    assert not requests_of(hsm, REQ_RSA_PRIVATE)


def test_a_secret_key_is_refused_as_the_wrong_kind(engine, hsm):
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "aes128", "-pubout",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "VELKOR_LOAD_PRIVATE_KEY" in err and "key is neither RSA nor elliptic-curve" in err, err


@pytest.mark.usefixtures("public_key_export")
def test_ecdsa_digest_of_an_unsupported_length_is_refused(engine, hsm):
    digest = engine.write("sha224.bin", os.urandom(28))
    result = engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "p256",
                        "-in", digest, check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "VELKOR_ECDSA_SIGN" in err and "digest algorithm" in err, err
    assert not requests_of(hsm, REQ_ECDSA_SIGN)


@pytest.mark.usefixtures("public_key_export")
def test_a_control_value_too_long_for_its_field_is_refused(tmp_path, engine_so, hsm):
    engine = Engine(str(tmp_path), engine_so, hsm)
    for command, text in (("IP:" + "1" * 40, "IP was refused (longer than 32 characters)"),
                          ("USR:" + "u" * 17, "USR was refused (longer than 16 characters)")):
        result = engine.run("engine", "velkor", "-pre", command, check=False)
        err = (result.stdout + result.stderr).decode(errors="replace")
        assert "CIPHER_DES_CBC_CODE" in err and text in err, err
    # The values set before stay: the engine still reaches the HSM.
    engine.export_public("p256")


def test_an_overlong_password_in_the_configuration_never_shows_and_is_named_as_refused(tmp_path, engine_so, hsm):
    hsm.clear()
    overlong = "Cnf-" + secrets.token_hex(10)
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER, "USR_PWD": overlong})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout",
                        check=False)
    out = (result.stdout + result.stderr).decode(errors="replace")
    assert result.returncode != 0
    assert "USR_PWD was refused (longer than 16 characters)" in out, out
    assert "password not informed" not in out, out
    for text in (out, engine.log_text()):
        assert overlong not in text and overlong[:16] not in text
    assert hsm.records()["connections"] == 0


def test_an_overlong_address_in_the_configuration_is_named_at_the_key_load(tmp_path, engine_so, hsm):
    # OpenSSL stops reading the section at the refused IP: USR and USR_PWD
    # after it are never set, and the key load names the refused setting.
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": "1" * 40, "USR": USER, "USR_PWD": hsm.password})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout",
                        check=False)
    out = (result.stdout + result.stderr).decode(errors="replace")
    assert result.returncode != 0
    assert "VELKOR_LOAD_PRIVATE_KEY" in out and "IP was refused (longer than 32 characters)" in out, out
    assert "password not informed" not in out, out
    assert hsm.password not in out
    assert hsm.records()["connections"] == 0


def test_a_key_that_is_not_there_is_named_so(engine, hsm):
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "no_such_key", "-pubout",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "VELKOR_LOAD_PRIVATE_KEY" in err and "key not found in the HSM" in err, err


def test_no_password_anywhere_is_refused_before_any_connection(tmp_path, engine_so, hsm):
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "password not informed" in err, err
    assert hsm.records()["connections"] == 0


def test_unreachable_hsm_is_a_network_failure(tmp_path, engine_so, hsm):
    for host in range(249, 10, -1):
        addr = f"127.0.29.{host}"
        if addr != hsm.addr and _address_is_free(addr, ENGINE_PORT):
            break
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": addr, "USR": USER, "USR_PWD": hsm.password},
                    env={"HSM_MAX_CONNECT_RETRIES": "0"})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout",
                        check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "failed to open HSM session(Network)" in err and "library result=-" in err, err


# Only a number turns TLS off: a word, an empty value or a number past 32 bits
# keeps it, so the password never crosses the network in clear by mistake.
@pytest.mark.parametrize("encrypted,tls", [
    (None, True), ("1", True), ("0", False), (" 0 ", False), ("2147483647", True), ("2147483648", True),
    ("4294967296", True), ("4294967297", True), ("-1", True), ("1abc", True), ("0abc", True), ("no", True),
    ("yes", True), ("true", True), ("on", True), ("0x1", True), ("", True)])
def test_environment_configures_what_no_command_set(tmp_path, engine_so, hsm, encrypted, tls):
    env = {"HSM_OSSL_ENGINE_IP": hsm.addr, "HSM_OSSL_ENGINE_USER": USER}
    if encrypted is not None:
        env["HSM_OSSL_ENGINE_ENCRYPTED"] = encrypted
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"USR_PWD": hsm.password}, env=env)
    # A secret key: the session opens and logs in, then the key is refused for its kind.
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "aes128", "-pubout",
                        check=False)
    assert "key is neither RSA nor elliptic-curve" in result.stderr.decode(errors="replace")
    connections = hsm.records()["records"]
    assert connections and all(c["tls"] == tls for c in connections), connections


def test_no_tls_command_wins_over_the_environment(tmp_path, engine_so, hsm):
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm,
                    {"IP": hsm.addr, "USR": USER, "USR_PWD": hsm.password, "NO_TLS": "1"},
                    env={"HSM_OSSL_ENGINE_ENCRYPTED": "1", "HSM_OSSL_ENGINE_IP": "192.0.2.1"})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "aes128", "-pubout",
                        check=False)
    assert "key is neither RSA nor elliptic-curve" in result.stderr.decode(errors="replace")
    connections = hsm.records()["records"]
    assert connections and not any(c["tls"] for c in connections), connections


@pytest.mark.parametrize("trust", ["ca", "pin"])
def test_loading_the_engine_with_a_trust_file_leaves_no_error_behind(tmp_path, engine_so, hsm, hsm_sim_pki, trust):
    """Reading the trust file ends with a read past its last certificate;
    openssl prints whatever the engine leaves on its error queue."""
    hsm.clear()
    pem = hsm_sim_pki["ca_cert"] if trust == "ca" else hsm_sim_pki["server_cert"]
    engine = Engine(str(tmp_path), engine_so, hsm, env={"HSM_TLS_TRUST": f"{trust}:{pem}"})
    # Found by its id (OPENSSL_ENGINES) and started by `engine -t`, which
    # prints the error queue once the engine is up.
    env = {k: v for k, v in engine.env().items() if k != "OPENSSL_CONF"}
    env["OPENSSL_ENGINES"] = os.path.dirname(engine_so)
    listed = subprocess.run([OPENSSL, "engine", "-t", "-c", "velkor"], env=env, capture_output=True, timeout=120)
    assert listed.returncode == 0 and b"[ available ]" in listed.stdout, listed
    said = listed.stderr.decode(errors="replace") + listed.stdout.decode(errors="replace")
    assert "no start line" not in said and "error:" not in said, said
    exported = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "p256", "-pubout")
    said = exported.stderr.decode(errors="replace")
    assert "no start line" not in said and "error:" not in said, said


def test_the_hsm_checked_against_a_ca_file_and_the_engine_destroyed_at_exit(tmp_path, engine_so, hsm, hsm_sim_pki):
    # OpenSSL destroys the engine from its own exit handler, after the
    # library's static objects would be gone: the library must finalise
    # cleanly there too.
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, env={"HSM_TLS_TRUST": f"ca:{hsm_sim_pki['ca_cert']}"})
    listed = engine.run("engine", "-t", "velkor")
    assert b"[ available ]" in listed.stdout
    pem = engine.export_public("p256")
    der = plain_openssl("pkey", "-pubin", "-in", pem, "-outform", "DER").stdout
    expected = hsm.control({"cmd": "crypto", "op": "pubkey", "owner": USER, "name": "p256"})["spki_hex"]
    assert der.hex() == expected


# An application that marks its error queue before a signature and pops to
# its mark after the failure (as OpenSSL's own decoders do) must find its own
# error alone. After 5002, 5019, 5123 and a dropped connection the library
# closes the session with a TLS close, setting the queue aside meanwhile and
# putting the application's mark back on the newest error: the engine's own
# line, when the engine raised it before the close, kept the mark and
# outlived the pop.
_MARKING_APPLICATION = r"""
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL);
  ENGINE* e = ENGINE_by_id("velkor");
  EVP_PKEY* key = e ? ENGINE_load_private_key(e, argv[1], NULL, NULL) : NULL;
  if (key == NULL) { ERR_print_errors_fp(stdout); return 3; }
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 1234, "the application's own error");
  ERR_set_mark();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
  unsigned char digest[32] = {1}, sig[1024];
  size_t len = sizeof sig;
  int ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) > 0;
  ERR_pop_to_mark();
  printf("signed=%d\n", ok);
  ERR_print_errors_fp(stdout);
  return 0;
}
"""


def _built(tmp_path_factory, name, text):
    folder = tmp_path_factory.mktemp(name)
    source = folder / f"{name}.c"
    source.write_text(text)
    program = str(folder / name)
    subprocess.run(["cc", "-Wno-deprecated-declarations", "-o", program, str(source), "-lcrypto"], check=True)
    return program


def _run_under_a_mark(tmp_path, engine_so, hsm, program, key_id, no_tls, request, fault):
    """Runs `program` against the engine with `fault` scripted for
    `request`: its standard output."""
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER, "USR_PWD": hsm.password,
                                                    "NO_TLS": no_tls})
    kind, _, code = fault.partition(" ")
    action = {"kind": kind, "for_code": request}
    if code:
        action["code"] = int(code)
    hsm.control({"cmd": "script", "actions": [action]})
    result = subprocess.run([program, key_id], env=engine.env(), capture_output=True, timeout=120)
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out
    return out


@pytest.fixture(scope="module")
def marking_application(tmp_path_factory):
    return _built(tmp_path_factory, "marking", _MARKING_APPLICATION)


@pytest.mark.parametrize("fault", ["error 5013", "error 5002", "error 5019", "error 5123", "close"])
@pytest.mark.parametrize("key_id", ["rsa2048", "p256"])
@pytest.mark.parametrize("no_tls", ["0", "1"], ids=["tls", "clear"])
@pytest.mark.usefixtures("public_key_export")
def test_an_applications_mark_holds_over_a_refused_signature(tmp_path, engine_so, hsm, marking_application, no_tls,
                                                              key_id, fault):
    request = REQ_RSA_PRIVATE if key_id == "rsa2048" else REQ_ECDSA_SIGN
    out = _run_under_a_mark(tmp_path, engine_so, hsm, marking_application, key_id, no_tls, request, fault)
    lines = [line for line in out.splitlines() if ":error:" in line]
    assert out.startswith("signed=0"), out
    assert len(lines) == 1 and "the application's own error" in lines[0], out


# The same mark held over an RSA decryption the HSM refuses or drops.
_MARKING_DECRYPTION = r"""
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL);
  ENGINE* e = ENGINE_by_id("velkor");
  EVP_PKEY* key = e ? ENGINE_load_private_key(e, argv[1], NULL, NULL) : NULL;
  if (key == NULL) { ERR_print_errors_fp(stdout); return 3; }
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 1234, "the application's own error");
  ERR_set_mark();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
  unsigned char in[256], out[256];
  size_t len = sizeof out;
  memset(in, 0x11, sizeof in);
  in[0] = 0;
  int ok = EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_decrypt(ctx, out, &len, in, sizeof in) > 0;
  ERR_pop_to_mark();
  printf("decrypted=%d\n", ok);
  ERR_print_errors_fp(stdout);
  return 0;
}
"""


@pytest.fixture(scope="module")
def marking_decryption(tmp_path_factory):
    return _built(tmp_path_factory, "decrypt", _MARKING_DECRYPTION)


@pytest.mark.parametrize("fault", ["error 5013", "error 5002", "error 5019", "error 5123", "close"])
@pytest.mark.parametrize("no_tls", ["0", "1"], ids=["tls", "clear"])
@pytest.mark.usefixtures("public_key_export")
def test_an_applications_mark_holds_over_a_refused_decryption(tmp_path, engine_so, hsm, marking_decryption, no_tls,
                                                               fault):
    out = _run_under_a_mark(tmp_path, engine_so, hsm, marking_decryption, "rsa2048", no_tls, REQ_RSA_PRIVATE, fault)
    lines = [line for line in out.splitlines() if ":error:" in line]
    assert out.startswith("decrypted=0"), out
    assert len(lines) == 1 and "the application's own error" in lines[0], out


# -- passwords as openssl gives them -------------------------------------------------------
def _logins(hsm, user=USER):
    return [entry for entry in hsm.control({"cmd": "auth", "op": "log"})["logins"] if entry.get("user") == user]


def _passin_runs(engine, hsm, password):
    """Each openssl command that takes a password for a key, run with it on
    its command line: (name, exit status, output)."""
    digest = engine.write("digest.bin", os.urandom(32))
    runs = []
    result = engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "p256",
                        "-passin", f"pass:{password}", "-in", digest, "-out", engine.path("sig.bin"), check=False)
    runs.append(("pkeyutl -sign -passin", result.returncode, (result.stdout + result.stderr).decode(errors="replace")))
    result = engine.run("req", "-new", "-x509", "-engine", "velkor", "-keyform", "engine", "-key", "p256",
                        "-passin", f"pass:{password}", "-subj", "/CN=passin.hsm.test", "-days", "2",
                        "-out", engine.path("passin.crt"), check=False)
    runs.append(("req -new -x509 -passin", result.returncode, (result.stdout + result.stderr).decode(errors="replace")))
    result = engine.run("dgst", "-sha256", "-sign", "p256", "-engine", "velkor", "-keyform", "engine",
                        "-passin", f"pass:{password}", "-out", engine.path("dgst.sig"), digest, check=False)
    runs.append(("dgst -sign -passin", result.returncode, (result.stdout + result.stderr).decode(errors="replace")))
    return runs


@pytest.mark.usefixtures("public_key_export")
def test_every_openssl_command_sends_the_password_it_was_given_and_nothing_else(tmp_path, engine_so, hsm):
    """No USR_PWD: the password reaches the engine through openssl's own UI
    (its record as callback data), and the HSM sees only that password."""
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER})
    hsm.control({"cmd": "auth", "op": "reset_log"})
    for name, code, out in _passin_runs(engine, hsm, hsm.password):
        assert code == 0, (name, out)
    code, out = _handshake(engine, hsm, "p256", ["-tls1_3"], ["-tls1_3"], password=hsm.password)
    assert code == 0 and "Verification: OK" in out, out
    logins = _logins(hsm)
    assert logins and [entry for entry in logins if not entry["ok"]] == [], logins
    assert _logins(hsm, user=None) == []


@pytest.mark.usefixtures("public_key_export")
def test_a_wrong_password_on_the_command_line_costs_one_refused_login_and_says_whose(tmp_path, engine_so, hsm):
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER})
    wrong = "Wr0ng" + secrets.token_hex(5)
    hsm.control({"cmd": "auth", "op": "reset_log"})
    result = engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "p256",
                        "-passin", f"pass:{wrong}", "-in", engine.write("d.bin", os.urandom(32)), check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "HSM refused the user or password (password read through the application" in err, err
    assert "library result=5002" in err and wrong not in err, err
    # One load of the key, one refused login: the engine never tries again
    # with another password, nor with the same one.
    refused = [entry for entry in _logins(hsm) if not entry["ok"]]
    assert len(refused) == 1, refused
    # A right password afterwards resets the count.
    hsm.control({"cmd": "auth", "op": "reset_log"})
    for name, code, out in _passin_runs(engine, hsm, hsm.password):
        assert code == 0, (name, out)
    assert [entry for entry in _logins(hsm) if not entry["ok"]] == []


@pytest.mark.usefixtures("public_key_export")
def test_usr_pwd_is_the_password_when_set_and_no_prompt_is_made(tmp_path, engine_so, hsm):
    """A configured password is the engine's: the command line's is not
    asked for, so neither a prompt nor a second password reaches the HSM."""
    engine = Engine(str(tmp_path), engine_so, hsm)
    hsm.control({"cmd": "auth", "op": "reset_log"})
    for name, code, out in _passin_runs(engine, hsm, "Wr0ng" + secrets.token_hex(5)):
        assert code == 0, (name, out)
    assert [entry for entry in _logins(hsm) if not entry["ok"]] == []


def test_a_blocked_user_is_told_so_and_not_sent_to_its_password(tmp_path, engine_so, hsm):
    blocked = "engblocked"
    hsm.control({"cmd": "auth", "op": "add_user", "name": blocked, "password": hsm.password, "blocked": True})
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": blocked, "USR_PWD": hsm.password})
    result = engine.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", "rsa2048", "-pubout", check=False)
    err = result.stderr.decode(errors="replace")
    assert result.returncode != 0
    assert "HSM user is blocked" in err and "library result=5120" in err, err
    assert "refused the user or password" not in err, err


def test_no_password_and_no_terminal_sends_nothing(tmp_path, engine_so, hsm):
    """openssl's UI is asked, finds neither -passin nor a terminal: the load
    fails before any connection."""
    hsm.clear()
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": USER})
    result = engine.run("pkeyutl", "-sign", "-engine", "velkor", "-keyform", "engine", "-inkey", "p256",
                        "-in", engine.write("d.bin", os.urandom(32)), check=False)
    assert result.returncode != 0
    assert "password not informed" in result.stderr.decode(errors="replace")
    assert hsm.records()["connections"] == 0


# -- an HSM restarted under a running program ---------------------------------------------------
def _sim_with_p256(addr, pki, password, sec1_der):
    sim = SimProcess(addr, ENGINE_PORT, pki)
    sim.start()
    sim.control({"cmd": "auth", "op": "add_user", "name": USER, "password": password})
    sim.control({"cmd": "keys", "op": "put", "owner": USER, "name": "p256", "alg": ALG_P256,
                 "data_hex": sec1_der.hex()})
    return sim


@pytest.mark.parametrize("no_tls", ["0", "1"], ids=["tls", "clear"])
@pytest.mark.usefixtures("public_key_export")
def test_a_server_signs_again_after_its_hsm_restarted(tmp_path, engine_so, hsm_sim_pki, no_tls):
    """One s_server process: a handshake, the HSM killed and started again
    on the same address with the same key, a second handshake. The engine's
    session from the first waits in the library's cache with a connection
    the old HSM had; the second must not fail on it."""
    key_der = plain_openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER").stdout
    for host in range(250, 10, -1):
        addr = f"127.0.29.{host}"
        if _address_is_free(addr, ENGINE_PORT):
            break
    password = secrets.token_hex(8)
    sims = [_sim_with_p256(addr, hsm_sim_pki, password, key_der)]
    try:
        engine = Engine(str(tmp_path), engine_so, sims[0],
                        {"IP": addr, "USR": USER, "USR_PWD": password, "NO_TLS": no_tls})

        def restart():
            sims[0].proc.kill()
            sims[0].stop()
            sims[0] = _sim_with_p256(addr, hsm_sim_pki, password, key_der)

        code, out = _handshake(engine, sims[0], "p256", ["-tls1_3"], ["-tls1_3"], between=restart)
        assert code == 0, out
        assert out.count("Verification: OK") == 2, out
        assert requests_of(sims[0], REQ_ECDSA_SIGN), "the second handshake was not signed by the new HSM"
    finally:
        sims[0].stop()


# -- a password changed on the HSM under a running program ---------------------------------------
@pytest.mark.parametrize("key_id", ["p256", "rsa2048"])
@pytest.mark.usefixtures("public_key_export")
def test_a_password_changed_under_a_running_server_costs_one_refused_login(tmp_path, engine_so, hsm, key_id):
    """An ordinary rotation, the HSM first: s_server keeps the configured
    password with its key, and each handshake opens a session (no cache).
    After the change, three handshakes cost one refused login between them,
    each is answered with the HSM's refusal, and the user is not blocked:
    the new password works at once."""
    user = "engrotate" + key_id
    old, new = secrets.token_hex(8), secrets.token_hex(8)
    hsm.control({"cmd": "auth", "op": "add_user", "name": user, "password": old})
    alg = ALG_P256 if key_id == "p256" else ALG_RSA_2048
    hsm.control({"cmd": "keys", "op": "generate", "owner": user, "name": key_id, "alg": alg})
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": user, "USR_PWD": old},
                    env={"HSM_DISABLE_SESSION_CACHE": "1"})
    cert = make_certificate(engine, key_id)
    port = _free_port(hsm.addr)
    server = subprocess.Popen(
        [OPENSSL, "s_server", "-engine", "velkor", "-keyform", "engine", "-key", key_id, "-cert", cert,
         "-accept", f"{hsm.addr}:{port}", "-tls1_2", "-sigalgs", "RSA+SHA256:ECDSA+SHA256"],
        env=engine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)

    def handshake():
        client = plain_openssl("s_client", "-connect", f"{hsm.addr}:{port}", "-CAfile", cert,
                               "-verify_return_error", "-brief", "-tls1_2", "-sigalgs", "RSA+SHA256:ECDSA+SHA256",
                               check=False, stdin=b"")
        return client.returncode, (client.stdout + client.stderr).decode(errors="replace")

    seen = b""
    try:
        while b"ACCEPT" not in seen:
            line = server.stdout.readline()
            if not line:
                pytest.fail("s_server did not start: " + seen.decode(errors="replace"))
            seen += line
        code, out = handshake()
        assert code == 0 and "Verification: OK" in out, out
        hsm.control({"cmd": "auth", "op": "add_user", "name": user, "password": new})
        hsm.control({"cmd": "auth", "op": "reset_log"})
        for n in range(3):
            code, out = handshake()
            assert code != 0, (n, out)
    finally:
        server.kill()
        server.wait()
        seen += server.stdout.read()
        server.stdout.close()
        server.stdin.close()
    logins = _logins(hsm, user=user)
    assert len([entry for entry in logins if not entry["ok"]]) == 1, logins
    said = seen.decode(errors="replace")
    assert said.count("library result=5002") >= 3, said
    assert old not in said and new not in said
    state = hsm.control({"cmd": "user_admin", "op": "state"})
    assert not state["users"][user]["blocked"], state["users"][user]
    fresh = Engine(str(tmp_path / "new"), engine_so, hsm, {"IP": hsm.addr, "USR": user, "USR_PWD": new})
    fresh.run("pkey", "-engine", "velkor", "-inform", "engine", "-in", key_id, "-pubout")


@pytest.mark.usefixtures("public_key_export")
def test_a_login_answer_that_refuses_nothing_does_not_keep_the_password_from_the_hsm(tmp_path, engine_so, hsm):
    """A login the HSM accepted but answered in a form the library cannot
    read (the library's 1030) says nothing of the password: the next
    handshake of the same running server presents it again and signs."""
    user = "engbogus"
    password = secrets.token_hex(8)
    hsm.control({"cmd": "auth", "op": "add_user", "name": user, "password": password})
    hsm.control({"cmd": "keys", "op": "generate", "owner": user, "name": "p256", "alg": ALG_P256})
    engine = Engine(str(tmp_path), engine_so, hsm, {"IP": hsm.addr, "USR": user, "USR_PWD": password},
                    env={"HSM_DISABLE_SESSION_CACHE": "1"})
    cert = make_certificate(engine, "p256")
    port = _free_port(hsm.addr)
    server = subprocess.Popen(
        [OPENSSL, "s_server", "-engine", "velkor", "-keyform", "engine", "-key", "p256", "-cert", cert,
         "-accept", f"{hsm.addr}:{port}", "-tls1_2", "-sigalgs", "ECDSA+SHA256"],
        env=engine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)

    def handshake():
        client = plain_openssl("s_client", "-connect", f"{hsm.addr}:{port}", "-CAfile", cert,
                               "-verify_return_error", "-brief", "-tls1_2", "-sigalgs", "ECDSA+SHA256",
                               check=False, stdin=b"")
        return client.returncode, (client.stdout + client.stderr).decode(errors="replace")

    seen = b""
    try:
        while b"ACCEPT" not in seen:
            line = server.stdout.readline()
            if not line:
                pytest.fail("s_server did not start: " + seen.decode(errors="replace"))
            seen += line
        hsm.control({"cmd": "auth", "op": "set", "result": "bogus"})
        try:
            code, out = handshake()
            assert code != 0, out
        finally:
            hsm.control({"cmd": "auth", "op": "set", "result": "cid"})
        hsm.control({"cmd": "auth", "op": "reset_log"})
        code, out = handshake()
        assert code == 0 and "Verification: OK" in out, out
    finally:
        server.kill()
        server.wait()
        seen += server.stdout.read()
        server.stdout.close()
        server.stdin.close()
    logins = _logins(hsm, user=user)
    assert [entry["ok"] for entry in logins] == [True], (logins, seen.decode(errors="replace"))
