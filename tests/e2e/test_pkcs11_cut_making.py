# SPDX-License-Identifier: Apache-2.0
"""A making call whose connection is cut while the HSM is still making the
object, driven by pkcs11-tool: the HSM holds an RSA-4096 key generation,
every connection is dropped half a second into it, and the HSM makes the
key after the cut, before the tool has ended. With reconnection on the
module asks again on a new connection and the tool is given a key pair;
with it off the tool fails. Either way, once the tool has ended, the HSM
holds exactly what the tool was given: the module watches the name of the
cut request (30 seconds), and the tool's end waits for it."""
import subprocess
import time

import pytest

from p11_support import PASSWORD, USER

# pkcs11-tool marks public keys not private.
NON_PRIVATE = {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT": 1}
KEY_GENERATION = 2
# Into the generation when the connections are cut, and after the cut when
# the HSM has made the key.
TO_CUT_S = 0.5
TO_MADE_S = 1.0


def store(module_hsm):
    return {o["name"]: o for o in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]}


@pytest.mark.parametrize("reconnect", ["1", "0"])
def test_a_cut_key_pair_generation_leaves_only_what_the_tool_was_given(module_hsm, reconnect):
    before = store(module_hsm)
    module_hsm.sim.control({"cmd": "script", "actions": [
        {"kind": "pass", "for_code": KEY_GENERATION, "hold": "generation"}]})
    env = module_hsm.env(MIRVAX_PKCS11_AUTO_RECONNECT=reconnect, **NON_PRIVATE)
    tool = subprocess.Popen(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD,
                             "--keypairgen", "--key-type", "rsa:4096", "--label", "cut-rsa"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        held = module_hsm.sim.control({"cmd": "held", "name": "generation", "timeout_ms": 60000})["held"]
        time.sleep(TO_CUT_S)
        module_hsm.sim.control({"cmd": "drop"})
        time.sleep(TO_MADE_S)
        module_hsm.sim.control({"cmd": "release", "name": "generation"})
        out, err = tool.communicate(timeout=120)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert held, "the tool never asked for the key"
    # Every connection has ended, the cut one once the HSM made its key.
    assert module_hsm.sim.wait("ended", None, timeout_ms=60000)
    added = {n: o for n, o in store(module_hsm).items() if n not in before}
    print(f"row: reconnection {reconnect}: exit {tool.returncode}, {len(added)} object(s) added")
    if tool.returncode == 0:
        # A private key and its public key, both described by the tool's label.
        assert len(added) == 2, f"{sorted(added)} ({out}{err})"
        for name in added:
            doc = module_hsm.sim.control({"cmd": "meta", "op": "get", "user": USER, "name": name}).get("doc", {})
            assert doc.get("CKA_LABEL") == "cut-rsa", (name, doc)
    else:
        assert reconnect == "0", out + err
        assert "CKR_DEVICE_REMOVED" in out + err, out + err
        assert added == {}, f"the tool failed, yet the HSM holds {sorted(added)}"
