# SPDX-License-Identifier: Apache-2.0
"""The module's objects driven by outside tools: OpenSC's pkcs11-tool,
GnuTLS's p11tool and OpenSSH's ssh-keygen."""
import re
import subprocess

import pytest

from p11_support import PASSWORD, PWD_KEY, USER, rc4

# The tools write certificates, data and public keys with CKA_PRIVATE false.
NON_PRIVATE = {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT": 1}


def tool(module_hsm, *args, login=True):
    pin = ["--login", "--pin", PASSWORD] if login else []
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, *pin, *args], env=module_hsm.env(**NON_PRIVATE))
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def p11tool(module_hsm, *args):
    r = module_hsm.run(["p11tool", "--provider", module_hsm.module, "--login", "--set-pin", PASSWORD, *args],
                       env=module_hsm.env(**NON_PRIVATE))
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture
def cert(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-subj", "/CN=Tool Test/O=Velkor", "-days", "30", "-out", str(tmp_path / "c.pem")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", str(tmp_path / "c.pem"), "-outform", "DER", "-out",
                    str(tmp_path / "c.der")], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(tmp_path / "k.pem"), "-pubout", "-outform", "DER", "-out",
                    str(tmp_path / "pub.der")], check=True)
    return tmp_path


def stored_objects(module_hsm):
    return module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]


def test_pkcs11_tool_generates_keys_with_id_and_label(module_hsm):
    out = tool(module_hsm, "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "rsa-key")
    assert "Public Key Object; RSA 2048 bits" in out and "ID:         01" in out
    out = tool(module_hsm, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "ec-key")
    assert "EC_PARAMS:  06082a8648ce3d030107" in out
    out = tool(module_hsm, "--keygen", "--key-type", "AES:32", "--id", "03", "--label", "aes-key")
    assert "Secret Key Object; AES length 32" in out and "label:      aes-key" in out
    listed = tool(module_hsm, "-O")
    for label in ("rsa-key", "ec-key", "aes-key"):
        assert f"label:      {label}" in listed
    assert listed.count("Private Key Object") == 2 and listed.count("Public Key Object") == 2
    assert len(stored_objects(module_hsm)) == 5  # two pairs and a secret key
    algs = sorted(o["alg"] for o in stored_objects(module_hsm))
    assert algs == [6, 9, 30, 350, 350]


def test_pkcs11_tool_writes_reads_changes_and_deletes(module_hsm, cert, tmp_path):
    out = tool(module_hsm, "--write-object", str(cert / "c.der"), "--type", "cert", "--id", "04", "--label", "cert")
    assert "subject:    DN: CN=Tool Test, O=Velkor" in out
    (tmp_path / "d.txt").write_bytes(b"data object bytes")
    tool(module_hsm, "--write-object", str(tmp_path / "d.txt"), "--type", "data", "--label", "data")
    tool(module_hsm, "--write-object", str(cert / "pub.der"), "--type", "pubkey", "--id", "05", "--label", "pub")
    listed = tool(module_hsm, "-O")
    assert "Certificate Object; type = X.509 cert" in listed
    assert "label:          'data'" in listed
    assert re.search(r"Public Key Object; RSA 2048 bits\n\s+label:\s+pub", listed)

    tool(module_hsm, "--read-object", "--type", "cert", "--id", "04", "-o", str(tmp_path / "back.der"))
    assert (tmp_path / "back.der").read_bytes() == (cert / "c.der").read_bytes()
    tool(module_hsm, "--read-object", "--type", "data", "--label", "data", "-o", str(tmp_path / "back.txt"))
    assert (tmp_path / "back.txt").read_bytes() == b"data object bytes"

    # a new id chosen by the old id, then by the label
    tool(module_hsm, "--type", "cert", "--id", "04", "--set-id", "44")
    tool(module_hsm, "--type", "pubkey", "--label", "pub", "--set-id", "55")
    listed = tool(module_hsm, "-O")
    assert re.search(r"label:\s+cert\n(.*\n)*?\s+ID:\s+44", listed)
    assert re.search(r"label:\s+pub\n\s+ID:\s+55", listed)

    before = len(stored_objects(module_hsm))
    tool(module_hsm, "--delete-object", "--type", "cert", "--id", "44")
    assert len(stored_objects(module_hsm)) == before - 1
    assert "Certificate Object" not in tool(module_hsm, "-O")


def test_p11tool_generates_writes_a_certificate_and_lists_it(module_hsm, cert, tmp_path):
    out = p11tool(module_hsm, "--generate-privkey", "rsa", "--bits", "2048", "--label", "p11-key", "--id", "06",
                  "--outfile", str(tmp_path / "gen.pub"), "pkcs11:")
    assert (tmp_path / "gen.pub").read_text().startswith("-----BEGIN PUBLIC KEY-----")
    p11tool(module_hsm, "--write", "--load-certificate", str(cert / "c.pem"), "--label", "p11-cert", "pkcs11:")
    listed = p11tool(module_hsm, "--list-all-certs", "pkcs11:")
    assert "Label: p11-cert" in listed and "Type: X.509 Certificate (RSA-2048)" in listed
    exported = p11tool(module_hsm, "--export", "pkcs11:object=p11-cert;type=cert")
    subject = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=exported, capture_output=True,
                             text=True, check=True).stdout
    assert "CN = Tool Test, O = Velkor" in subject
    p11tool(module_hsm, "--set-label", "renamed-cert", "pkcs11:object=p11-cert;type=cert")
    assert "Label: renamed-cert" in p11tool(module_hsm, "--list-all-certs", "pkcs11:")
    keys = p11tool(module_hsm, "--list-privkeys", "pkcs11:")
    assert "Label: p11-key" in keys and "ID: 06" in keys


def test_ssh_keygen_lists_the_public_keys(module_hsm):
    tool(module_hsm, "--keypairgen", "--key-type", "rsa:2048", "--label", "ssh-rsa")
    tool(module_hsm, "--keypairgen", "--key-type", "EC:prime256v1", "--label", "ssh-ec")
    # ssh-keygen does not log in: the module opens its sessions with the stored credentials.
    env = module_hsm.env(HSM_PWD_CIPHER_KEY=PWD_KEY.hex(),
                         MIRVAX_PKCS11_USER_PWD=rc4(PWD_KEY, PASSWORD.encode()).hex().upper())
    r = module_hsm.run(["ssh-keygen", "-D", module_hsm.module], env=env)
    assert r.returncode == 0, r.stderr
    lines = sorted(r.stdout.split("\n")[:-1])
    assert [line.split()[0] for line in lines] == ["ecdsa-sha2-nistp256", "ssh-rsa"]
    assert sorted(line.split()[2] for line in lines) == ["ssh-ec", "ssh-rsa"]
