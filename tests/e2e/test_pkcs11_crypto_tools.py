# SPDX-License-Identifier: Apache-2.0
"""The module's cryptography driven by OpenSC's pkcs11-tool, every result
checked with the openssl command line, and Debian's PKCS#11 engine for
OpenSSL signing with a key in the HSM."""
import os
import subprocess

import pytest

from p11_support import PASSWORD

# The tools make public keys with CKA_PRIVATE false.
NON_PRIVATE = {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT": 1}
DATA = b"the quick brown fox jumps over the lazy dog\n" * 3


def tool(module_hsm, *args, check=True):
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, *args],
                       env=module_hsm.env(**NON_PRIVATE))
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


@pytest.fixture
def keys(module_hsm, tmp_path):
    """RSA-2048, P-256, AES-256 and an HMAC key, with their public keys as PEM."""
    tool(module_hsm, "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "rsa")
    tool(module_hsm, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "ec")
    tool(module_hsm, "--keygen", "--key-type", "AES:32", "--id", "03", "--label", "aes", "--extractable")
    tool(module_hsm, "--keygen", "--key-type", "GENERIC:32", "--id", "04", "--label", "hmac", "--usage-sign")
    # The public keys as the simulator holds them.
    for alg, name in ((6, "rsa"), (30, "ec")):
        der = tmp_path / f"{name}.der"
        der.write_bytes(bytes.fromhex(stored_key(module_hsm, alg)["spki_hex"]))
        openssl("pkey", "-pubin", "-inform", "DER", "-in", str(der), "-out", str(tmp_path / f"{name}.pem"))
    (tmp_path / "data").write_bytes(DATA)
    return tmp_path


def stored_key(module_hsm, alg):
    """The simulator's view of the one stored key of that algorithm."""
    objects = module_hsm.sim.control({"cmd": "keys", "op": "list", "user": "operator"})["objects"]
    name = [o["name"] for o in objects if o.get("alg") == alg][0]
    return module_hsm.sim.control({"cmd": "crypto", "op": "pubkey", "owner": "operator", "name": name})


def sign(module_hsm, d, key_id, mech, *extra, data="data"):
    out = d / f"sig-{mech}"
    tool(module_hsm, "--sign", "--id", key_id, "-m", mech, *extra, "-i", str(d / data), "-o", str(out))
    return out


def verify(module_hsm, d, key_id, mech, sig, *extra, data="data"):
    return tool(module_hsm, "--verify", "--id", key_id, "-m", mech, *extra, "-i", str(d / data),
                "--signature-file", str(sig), check=False)


@pytest.mark.parametrize("mech, digest", [("SHA256-RSA-PKCS", "sha256"), ("SHA1-RSA-PKCS", "sha1")])
def test_rsa_hash_and_sign(module_hsm, keys, mech, digest):
    sig = sign(module_hsm, keys, "01", mech)
    assert verify(module_hsm, keys, "01", mech, sig).returncode == 0
    openssl("dgst", f"-{digest}", "-verify", str(keys / "rsa.pem"), "-signature", str(sig), str(keys / "data"))


def test_rsa_pkcs_over_given_data(module_hsm, keys):
    digest = openssl("dgst", "-sha256", "-binary", str(keys / "data"))
    (keys / "digest").write_bytes(digest)
    sig = sign(module_hsm, keys, "01", "RSA-PKCS", data="digest")
    assert verify(module_hsm, keys, "01", "RSA-PKCS", sig, data="digest").returncode == 0
    recovered = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", str(keys / "rsa.pem"), "-in", str(sig))
    assert recovered == digest


def test_rsa_pss(module_hsm, keys):
    # The hashed mechanism takes MGF1 and a salt of its own hash (the tool's defaults).
    sig = sign(module_hsm, keys, "01", "SHA256-RSA-PKCS-PSS")
    assert verify(module_hsm, keys, "01", "SHA256-RSA-PKCS-PSS", sig).returncode == 0
    openssl("dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-verify",
            str(keys / "rsa.pem"), "-signature", str(sig), str(keys / "data"))
    # Over a ready digest.
    (keys / "digest").write_bytes(openssl("dgst", "-sha256", "-binary", str(keys / "data")))
    args = ("--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len", "32")
    sig = sign(module_hsm, keys, "01", "RSA-PKCS-PSS", *args, data="digest")
    openssl("dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-verify",
            str(keys / "rsa.pem"), "-signature", str(sig), str(keys / "data"))


@pytest.mark.parametrize("mech", ["ECDSA-SHA256", "ECDSA"])
def test_ecdsa(module_hsm, keys, mech):
    data = "data"
    if mech == "ECDSA":
        (keys / "digest").write_bytes(openssl("dgst", "-sha256", "-binary", str(keys / "data")))
        data = "digest"
    sig = sign(module_hsm, keys, "02", mech, "--signature-format", "openssl", data=data)
    assert verify(module_hsm, keys, "02", mech, sig, "--signature-format", "openssl", data=data).returncode == 0
    openssl("dgst", "-sha256", "-verify", str(keys / "ec.pem"), "-signature", str(sig), str(keys / "data"))


def test_hmac(module_hsm, keys):
    sig = sign(module_hsm, keys, "04", "SHA256-HMAC")
    assert len(sig.read_bytes()) == 32
    r = verify(module_hsm, keys, "04", "SHA256-HMAC", sig)
    assert "Signature is valid" in r.stdout + r.stderr
    (keys / "bad").write_bytes(bytes([sig.read_bytes()[0] ^ 1]) + sig.read_bytes()[1:])
    r = verify(module_hsm, keys, "04", "SHA256-HMAC", keys / "bad")
    assert "Signature is valid" not in r.stdout + r.stderr
    # The same MAC with the key's bytes, which the simulator shows.
    key = stored_key(module_hsm, 94)["key_hex"]
    mac = openssl("dgst", "-sha256", "-mac", "HMAC", "-macopt", f"hexkey:{key}", "-binary", str(keys / "data"))
    assert mac == sig.read_bytes()


def test_hash(module_hsm, keys):
    out = keys / "hash"
    tool(module_hsm, "--hash", "-m", "SHA256", "-i", str(keys / "data"), "-o", str(out))
    assert out.read_bytes() == openssl("dgst", "-sha256", "-binary", str(keys / "data"))


def test_generate_random(module_hsm, tmp_path):
    out = tmp_path / "rnd"
    tool(module_hsm, "--generate-random", "5000", "-o", str(out))
    assert len(out.read_bytes()) == 5000 and len(set(out.read_bytes())) > 200


@pytest.mark.parametrize("mech, cipher, pad, size", [
    ("AES-CBC-PAD", "aes-256-cbc", True, 45), ("AES-CBC", "aes-256-cbc", False, 48),
    ("AES-ECB", "aes-256-ecb", False, 32)])
def test_symmetric_encrypt_decrypt(module_hsm, keys, mech, cipher, pad, size):
    (keys / "plain").write_bytes(DATA[:size])
    iv = os.urandom(16).hex()
    iv_args = ["--iv", iv] if "CBC" in mech else []
    tool(module_hsm, "--encrypt", "--id", "03", "-m", mech, *iv_args, "-i", str(keys / "plain"),
         "-o", str(keys / "enc"))
    key = stored_key(module_hsm, 9)["key_hex"]
    ref = openssl("enc", f"-{cipher}", "-K", key, *(["-iv", iv] if "CBC" in mech else []),
                  *([] if pad else ["-nopad"]), "-in", str(keys / "plain"))
    assert (keys / "enc").read_bytes() == ref
    tool(module_hsm, "--decrypt", "--id", "03", "-m", mech, *iv_args, "-i", str(keys / "enc"),
         "-o", str(keys / "dec"))
    assert (keys / "dec").read_bytes() == DATA[:size]


@pytest.mark.parametrize("mech", ["AES-CBC-PAD", "AES-CBC"])
def test_cbc_without_iv_is_refused(module_hsm, keys, mech):
    # CBC under the key's own all-zero IV would give equal ciphertexts for
    # equal first blocks: the module wants the IV.
    (keys / "plain").write_bytes(DATA[:48])
    out = tool(module_hsm, "--encrypt", "--id", "03", "-m", mech, "-i", str(keys / "plain"),
               "-o", str(keys / "enc"), check=False)
    assert out.returncode != 0
    assert not (keys / "enc").exists() or (keys / "enc").read_bytes() == b""


@pytest.mark.parametrize("mech, opts", [("RSA-PKCS", ["-pkeyopt", "rsa_padding_mode:pkcs1"]),
                                        ("RSA-PKCS-OAEP", ["-pkeyopt", "rsa_padding_mode:oaep"])])
def test_rsa_decrypt_of_openssl_ciphertext(module_hsm, keys, mech, opts):
    (keys / "secret").write_bytes(b"session key bytes")
    enc = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", str(keys / "rsa.pem"), *opts,
                  "-in", str(keys / "secret"))
    (keys / "enc").write_bytes(enc)
    extra = ["--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1"] if "OAEP" in mech else []
    tool(module_hsm, "--decrypt", "--id", "01", "-m", mech, *extra, "-i", str(keys / "enc"), "-o", str(keys / "dec"))
    assert (keys / "dec").read_bytes() == b"session key bytes"


def test_ecdh_derive_matches_openssl(module_hsm, keys):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(keys / "peer.pem"))
    openssl("pkey", "-in", str(keys / "peer.pem"), "-pubout", "-outform", "DER", "-out", str(keys / "peer.der"))
    tool(module_hsm, "--derive", "--id", "02", "-m", "ECDH1-DERIVE", "-i", str(keys / "peer.der"),
         "-o", str(keys / "secret"))
    expected = openssl("pkeyutl", "-derive", "-inkey", str(keys / "peer.pem"), "-peerkey", str(keys / "ec.pem"))
    assert (keys / "secret").read_bytes() == expected


def test_openssl_engine_signs_with_an_hsm_key(module_hsm, keys):
    env = module_hsm.env(PKCS11_MODULE_PATH=module_hsm.module, **NON_PRIVATE)
    conf = keys / "openssl.cnf"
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
    env["OPENSSL_CONF"] = str(conf)
    uri = "pkcs11:id=%01;type=private"
    r = module_hsm.run(["openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", uri,
                        "-out", str(keys / "esig"), str(keys / "data")], env=env)
    assert r.returncode == 0, r.stderr
    openssl("dgst", "-sha256", "-verify", str(keys / "rsa.pem"), "-signature", str(keys / "esig"), str(keys / "data"))
    r = module_hsm.run(["openssl", "req", "-x509", "-engine", "pkcs11", "-keyform", "engine", "-key", uri,
                        "-subj", "/CN=HSM key", "-days", "2", "-out", str(keys / "cert.pem")], env=env)
    assert r.returncode == 0, r.stderr
    openssl("verify", "-CAfile", str(keys / "cert.pem"), str(keys / "cert.pem"))
