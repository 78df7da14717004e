# SPDX-License-Identifier: Apache-2.0
"""The module as its consumers drive it: pkcs11-tool's own self-test,
OpenSSH's agent and file signatures, Debian's OpenSSL PKCS#11 engine for a
certificate and a TLS server, unwrapping without a length, and a login over
a clear connection."""
import os
import socket
import subprocess
import time

import pytest

from p11_support import PASSWORD, ModuleHsm

NON_PRIVATE = {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT": 1}


def tool(module_hsm, *args, check=True, env=None):
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, *args],
                       env=env or module_hsm.env(**NON_PRIVATE))
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


def openssl(*args, data=None, env=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


@pytest.fixture
def key_pairs(module_hsm):
    """RSA-2048 (id 01, "rsa") and P-256 (id 02, "ec"), as pkcs11-tool makes them."""
    tool(module_hsm, "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "rsa")
    tool(module_hsm, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "ec")
    return module_hsm


def test_pkcs11_tool_self_test_runs_to_its_end(key_pairs):
    r = tool(key_pairs, "--test")
    out = r.stdout + r.stderr
    assert "No errors" in out, out
    assert "ERR:" not in out, out


@pytest.fixture
def agent(key_pairs, tmp_path):
    """A throw-away ssh-agent that may load the module, with the PIN given by an askpass program."""
    askpass = tmp_path / "askpass"
    askpass.write_text(f"#!/bin/sh\necho '{PASSWORD}'\n")
    askpass.chmod(0o700)
    sock = tmp_path / "agent.sock"
    env = key_pairs.env(SSH_AUTH_SOCK=sock, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
                        **NON_PRIVATE)
    process = subprocess.Popen(["ssh-agent", "-D", "-a", str(sock), "-P", os.path.dirname(key_pairs.module) + "/*"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if sock.exists():
                break
            time.sleep(0.05)
        assert sock.exists(), "ssh-agent did not start"
        yield env
    finally:
        process.terminate()
        process.wait(timeout=10)


def test_ssh_agent_signs_files_with_ec_and_rsa_keys(key_pairs, agent, tmp_path):
    r = key_pairs.run(["ssh-add", "-s", key_pairs.module], env=agent)
    assert r.returncode == 0, r.stdout + r.stderr
    r = key_pairs.run(["ssh-add", "-L"], env=agent)
    assert r.returncode == 0, r.stderr
    keys = {line.split()[0]: line for line in r.stdout.splitlines()}
    assert set(keys) == {"ssh-rsa", "ecdsa-sha2-nistp256"}, r.stdout
    message = tmp_path / "message"
    message.write_text("signed in the HSM\n")
    for kind, line in keys.items():
        pub = tmp_path / f"{kind}.pub"
        pub.write_text(line + "\n")
        sig = tmp_path / "message.sig"
        if sig.exists():
            sig.unlink()
        r = key_pairs.run(["ssh-keygen", "-Y", "sign", "-f", str(pub), "-n", "file", str(message)], env=agent)
        assert r.returncode == 0, kind + ": " + r.stdout + r.stderr
        allowed = tmp_path / "allowed_signers"
        allowed.write_text("hsm@example " + line + "\n")
        with open(message, "rb") as data:
            v = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", str(allowed), "-I", "hsm@example", "-n", "file",
                                "-s", str(sig)], stdin=data, capture_output=True, text=True, timeout=60)
        assert v.returncode == 0 and "Good" in v.stdout + v.stderr, kind + ": " + v.stdout + v.stderr


def engine_env(module_hsm, tmp_path):
    conf = tmp_path / "openssl.cnf"
    conf.write_text(f"""openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
MODULE_PATH = {module_hsm.module}
PIN = {PASSWORD}
init = 0
""")
    return module_hsm.env(OPENSSL_CONF=conf, **NON_PRIVATE)


def test_openssl_engine_makes_a_p256_certificate_and_serves_tls13(key_pairs, tmp_path):
    env = engine_env(key_pairs, tmp_path)
    uri = "pkcs11:id=%02;type=private"
    cert = tmp_path / "cert.pem"
    r = key_pairs.run(["openssl", "req", "-new", "-x509", "-engine", "pkcs11", "-keyform", "engine", "-key", uri,
                       "-sha256", "-subj", "/CN=localhost", "-days", "2", "-out", str(cert)], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    openssl("verify", "-CAfile", str(cert), str(cert))
    assert "prime256v1" in openssl("x509", "-in", str(cert), "-noout", "-text").decode()

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["openssl", "s_server", "-engine", "pkcs11", "-keyform", "engine", "-key", uri,
                               "-cert", str(cert), "-accept", f"127.0.0.1:{port}", "-tls1_3", "-naccept", "1",
                               "-www"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        client = None
        for _ in range(100):
            client = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_3",
                                     "-CAfile", str(cert), "-verify_return_error", "-brief"],
                                    input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True, timeout=60)
            if "Connection refused" not in client.stderr and "connect:errno" not in client.stderr:
                break
            time.sleep(0.1)
        out = client.stdout + client.stderr
        assert client.returncode == 0, out
        assert "Protocol version: TLSv1.3" in out and "Verification: OK" in out, out
    finally:
        server.terminate()
        server_out = server.communicate(timeout=10)[0]
    assert "Operation active" not in server_out, server_out


def test_unwrap_of_an_aes128_key_without_a_length(key_pairs, tmp_path):
    pub = tmp_path / "pub.der"
    tool(key_pairs, "--read-object", "--type", "pubkey", "--id", "01", "-o", str(pub))
    openssl("pkey", "-pubin", "-inform", "DER", "-in", str(pub), "-out", str(tmp_path / "pub.pem"))
    key = bytes(range(1, 17))
    (tmp_path / "aes.key").write_bytes(key)
    openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", str(tmp_path / "pub.pem"), "-in", str(tmp_path / "aes.key"),
            "-out", str(tmp_path / "wrapped"))
    r = tool(key_pairs, "--unwrap", "-m", "RSA-PKCS", "--id", "01", "-i", str(tmp_path / "wrapped"),
             "--key-type", "AES:", "--application-id", "09", "--extractable")
    assert "AES length 16" in r.stdout, r.stdout + r.stderr
    # The key is the one that was wrapped: it encrypts like OpenSSL with those bytes.
    (tmp_path / "plain").write_bytes(b"sixteen byte blk")
    tool(key_pairs, "--encrypt", "--id", "09", "-m", "AES-ECB", "-i", str(tmp_path / "plain"),
         "-o", str(tmp_path / "enc"))
    expected = openssl("enc", "-aes-128-ecb", "-nopad", "-K", key.hex(), "-in", str(tmp_path / "plain"))
    assert (tmp_path / "enc").read_bytes() == expected


def test_clear_connection_login_against_an_hsm_without_tls(build_dir):
    hsm = ModuleHsm(None, build_dir).start()
    try:
        r = tool(hsm, "--list-objects", check=False, env=hsm.env(MIRVAX_PKCS11_ENCRYPTED=0))
        assert r.returncode == 0, r.stdout + r.stderr
        # The default (TLS) cannot reach this HSM.
        r = tool(hsm, "--list-objects", check=False, env=hsm.env())
        assert r.returncode != 0
        assert "CKR_PIN_INCORRECT" not in r.stdout + r.stderr
    finally:
        hsm.stop()


def test_saved_credential_written_as_the_documentation_shows(module_hsm, tmp_path):
    config = tmp_path / "config"
    script = r"""
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
mkdir -p -m 700 "${XDG_CONFIG_HOME:-$HOME/.config}/velkor"
( umask 077; printf 'velkor-credentials 1\n%s %s %s\n' "$(hex velkor_p11hsm)" "$(hex operator)" "$(hex "$pw")" \
    > "${XDG_CONFIG_HOME:-$HOME/.config}/velkor/credentials" )
"""
    env = module_hsm.env(XDG_CONFIG_HOME=config, pw=PASSWORD, MIRVAX_PKCS11_USER=None)
    r = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert oct((config / "velkor" / "credentials").stat().st_mode & 0o777) == "0o600"
    # No user name but the saved one; the PIN must be the saved password.
    env = module_hsm.env(XDG_CONFIG_HOME=config, MIRVAX_PKCS11_USER=None)
    r = tool(module_hsm, "--list-objects", env=env)
    assert r.returncode == 0
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", "wrong", "--list-objects"],
                       env=env)
    assert r.returncode != 0
