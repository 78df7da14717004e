# SPDX-License-Identifier: Apache-2.0
"""The module driven by the outside PKCS#11 tools: OpenSC's pkcs11-tool and
GnuTLS's p11tool."""
import re

import pytest

from p11_support import PASSWORD

EXPECTED_MECHANISMS = 57


def tool(module_hsm, *args, env=None):
    return module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, *args], env=env)


def test_info_names_library_and_cryptoki_version(module_hsm):
    r = tool(module_hsm, "-I")
    assert r.returncode == 0, r.stderr
    assert "Cryptoki version 2.40" in r.stdout
    assert "Manufacturer     Velkor networks" in r.stdout
    assert "Library          Velkor HSM (ver 4.31)" in r.stdout


def test_slot_and_token_fields(module_hsm):
    module_hsm.sim.control({"cmd": "info", "op": "set_p11",
                            "values": {"label": "Branch HSM", "serialNumber": "SN-42", "firmwareVersion": "7.3"}})
    r = tool(module_hsm, "-L")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "Slot 0 (0x1): Velkor HSM" in out
    assert re.search(r"token label\s+: Branch HSM\n", out)
    assert re.search(r"token manufacturer\s+: Velkor networks\n", out)
    assert re.search(r"serial num\s+: SN-42\n", out)
    assert re.search(r"firmware version\s+: 7\.3\n", out)
    assert re.search(r"hardware version\s+: 10\.2\n", out)
    assert re.search(r"pin min/max\s+: 0/16\n", out)
    flags = re.search(r"token flags\s+: (.*)\n", out).group(1)
    for flag in ("login required", "rng", "token initialized", "PIN initialized"):
        assert flag in flags


@pytest.mark.parametrize("label, shown", [("", "Velkor HSM"), ("L" * 33, "Velkor HSM"), ("L" * 32, "L" * 32)])
def test_token_label_falls_back_when_empty_or_too_long(module_hsm, label, shown):
    module_hsm.sim.control({"cmd": "info", "op": "set_p11", "values": {"label": label}})
    r = tool(module_hsm, "-L")
    assert r.returncode == 0, r.stderr
    assert re.search(rf"token label\s+: {shown}\n", r.stdout)
    assert module_hsm.requests(57), "the token description comes from request 57"


def test_unreachable_hsm_lists_the_slot_and_a_removed_token(module_hsm):
    module_hsm.sim.listen(False)
    # The slot is the module's, described without the HSM; the token is the
    # HSM, which is out of reach.
    r = tool(module_hsm, "-L")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Slot 0 (0x1): Velkor HSM" in r.stdout, r.stdout + r.stderr
    assert "GetSlotInfo" not in r.stdout + r.stderr, r.stdout + r.stderr
    assert "C_GetTokenInfo() failed: rv = CKR_DEVICE_REMOVED" in r.stdout + r.stderr, r.stdout + r.stderr
    r = tool(module_hsm, "-T")
    assert "CKR_DEVICE_REMOVED" in r.stdout + r.stderr
    r = module_hsm.run(["p11tool", "--provider", module_hsm.module, "--list-tokens"])
    assert r.returncode == 0, r.stdout + r.stderr


def test_mechanism_list_sizes_and_flags(module_hsm):
    r = tool(module_hsm, "-M")
    assert r.returncode == 0, r.stderr
    lines = [l.strip() for l in r.stdout.splitlines() if l.startswith("  ")]
    assert len(lines) == EXPECTED_MECHANISMS
    assert lines[0].startswith("SHA-1-HMAC, keySize={20,20}, hw, sign, verify")
    text = "\n".join(lines)
    assert "RSA-PKCS-OAEP, keySize={512,8192}, hw, decrypt, wrap, unwrap" in text
    assert "RSA-PKCS-KEY-PAIR-GEN, keySize={512,8192}, hw, generate_key_pair" in text
    assert "SHA224-HMAC, keySize={28,28}, hw, sign, verify, generate" in text
    assert "ECDH1-COFACTOR-DERIVE, keySize={112,521}, hw, derive, EC F_P, EC F_2M, EC OID, EC uncompressed" in text
    assert "SHA3-384-RSA-PKCS-PSS, keySize={512,8192}, hw, sign, verify" in text


def test_login_with_pin(module_hsm):
    r = tool(module_hsm, "--login", "--pin", PASSWORD, "-I")
    assert r.returncode == 0, r.stderr
    logins = module_hsm.sim.control({"cmd": "auth", "op": "log"})["logins"]
    assert any(l["user"] == "operator" and l["ok"] for l in logins)


def test_login_with_wrong_pin_is_refused(module_hsm):
    r = tool(module_hsm, "--login", "--pin", "wrong-pin", "-I")
    assert r.returncode != 0
    assert "CKR_PIN_INCORRECT" in r.stdout + r.stderr


def test_p11tool_lists_token_and_mechanisms(module_hsm):
    r = module_hsm.run(["p11tool", "--provider", module_hsm.module, "--list-tokens"])
    assert r.returncode == 0, r.stderr
    assert "Label: SIM HSM" in r.stdout
    assert "Manufacturer: Velkor networks" in r.stdout
    assert "Serial: SIM0000001" in r.stdout
    url = re.search(r"URL: (pkcs11:\S+)", r.stdout).group(1)
    r = module_hsm.run(["p11tool", "--provider", module_hsm.module, "--list-mechanisms", url])
    assert r.returncode == 0, r.stderr
    mechanisms = [l for l in r.stdout.splitlines() if l.startswith("[0x")]
    assert len(mechanisms) == EXPECTED_MECHANISMS
    assert any("CKM_RSA_PKCS_KEY_PAIR_GEN" in l for l in mechanisms)
    assert any("CKM_ECDSA_SHA256" in l for l in mechanisms)
