# SPDX-License-Identifier: Apache-2.0
"""A making call whose reply comes later than the library's receive time-out,
driven by pkcs11-tool: the HSM makes the object after the client gave up, and
the module removes it once it appears. The rows come from a measuring run of
each making operation, which records what the simulator's object store gained
and which requests made it; each late row slows one of those requests down.
A late change of an object that exists (C_SetAttributeValue, C_DestroyObject,
driven by PyKCS11) answers CKR_DEVICE_REMOVED with reconnection off, and the
HSM still makes the change."""
import json
import os
import subprocess

import pytest

from p11_support import PASSWORD, USER

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_pykcs11_driver.py")

RECV_TIMEOUT_MS = 1500
# Later than the time-out, well inside the module's watch of a late request.
LATE_MS = 3500
# Requests that make an object in the simulator's store: key generation,
# key import, blob writes, ECDH derivation.
MAKING_CODES = {2, 19, 25, 40004, 46}
# pkcs11-tool marks public keys and data objects not private.
NON_PRIVATE = {"HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT": 1}


def tool(module_hsm, env, *args):
    return module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, *args],
                          env=env, timeout=180)


def store(module_hsm):
    return {o["name"]: o for o in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]}


def request_codes(module_hsm):
    return [r["code"] for r in module_hsm.requests()]


OPERATIONS = {
    "keypairgen rsa:2048": ["--keypairgen", "--key-type", "rsa:2048", "--label", "late-rsa"],
    "keypairgen EC": ["--keypairgen", "--key-type", "EC:prime256v1", "--label", "late-ec"],
    "keygen AES:32": ["--keygen", "--key-type", "AES:32", "--label", "late-aes"],
    "write-object data": ["--write-object", "{data}", "--type", "data", "--label", "late-data"],
}


def args_for(name, tmp_path):
    data = tmp_path / "d.bin"
    data.write_bytes(bytes(range(40)))
    return [a.replace("{data}", str(data)) for a in OPERATIONS[name]]


def measure(module_hsm, name, tmp_path):
    """What the operation changes in the simulator's store, and the making
    requests it sends, with the HSM answering in time."""
    before = store(module_hsm)
    module_hsm.sim.control({"cmd": "clear"})
    out = tool(module_hsm, module_hsm.env(**NON_PRIVATE), *args_for(name, tmp_path))
    assert out.returncode == 0, out.stderr
    codes = request_codes(module_hsm)
    after = store(module_hsm)
    added = sorted(set(after) - set(before))
    for n in added:
        module_hsm.sim.control({"cmd": "keys", "op": "remove", "owner": USER, "name": n})
    return added, [c for c in dict.fromkeys(codes) if c in MAKING_CODES]


@pytest.mark.parametrize("reconnect", ["1", "0"])
@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_a_late_making_reply_leaves_only_what_the_tool_was_given(module_hsm, tmp_path, name, reconnect):
    added, making = measure(module_hsm, name, tmp_path)
    assert added, f"{name} made nothing in the measuring run"
    assert making, f"{name} sent none of the making requests {sorted(MAKING_CODES)}"
    print(f"inventory: {name}: {len(added)} object(s) added, making requests {making}")
    for code in making:
        before = store(module_hsm)
        module_hsm.sim.control({"cmd": "clear"})
        module_hsm.sim.control({"cmd": "script", "actions": [
            {"kind": "pass", "for_code": code, "delay_ms": LATE_MS}]})
        env = module_hsm.env(HSM_RECV_TIMEOUT=RECV_TIMEOUT_MS, MIRVAX_PKCS11_AUTO_RECONNECT=reconnect, **NON_PRIVATE)
        out = tool(module_hsm, env, *args_for(name, tmp_path))
        # Every connection the tool made has ended, the late one once the HSM
        # answered it: whatever the late request made exists by now.
        assert module_hsm.sim.wait("ended", None, timeout_ms=60000)
        left = sorted(set(store(module_hsm)) - set(before))
        print(f"row: {name}, request {code} late, reconnection {reconnect}: exit {out.returncode}, {len(left)} left")
        if out.returncode == 0:
            # What the tool was given, counted as in the measuring run.
            assert len(left) == len(added), f"request {code} late: {left} ({out.stdout}{out.stderr})"
        else:
            assert "CKR_DEVICE_REMOVED" in out.stderr + out.stdout, out.stderr
            assert left == [], f"request {code} late, the tool failed, yet the HSM holds {left}"
        for n in left:
            module_hsm.sim.control({"cmd": "keys", "op": "remove", "owner": USER, "name": n})



# A change to an object that exists (C_SetAttributeValue writes its metadata,
# C_DestroyObject removes it) whose reply comes later than the time-out, with
# reconnection off: the call answers CKR_DEVICE_REMOVED, and the HSM still
# makes the change after the call has answered. The simulator's store says
# what the object became.
METADATA = 54   # metadata read and update
REMOVE = 3
CHANGES = {
    "label": ("label late-label", METADATA, lambda obj, doc: obj is not None and doc.get("CKA_LABEL") == "late-label"),
    "destroy": ("destroy", REMOVE, lambda obj, doc: obj is None),
}


def step(worker, line):
    worker.stdin.write(line + "\n")
    worker.stdin.flush()
    return json.loads(worker.stdout.readline())


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_late_reply_to_a_change_answers_device_removed_and_the_change_is_made(module_hsm, change):
    line, code, made = CHANGES[change]
    env = module_hsm.env(HSM_RECV_TIMEOUT=RECV_TIMEOUT_MS, MIRVAX_PKCS11_AUTO_RECONNECT="0", **NON_PRIVATE)
    before = store(module_hsm)
    worker = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "changer", PASSWORD], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(worker.stdout.readline()) == {"ready": True}
        added = sorted(set(store(module_hsm)) - set(before))
        assert len(added) == 1, added
        name = added[0]
        module_hsm.sim.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": code,
                                                              "delay_ms": LATE_MS}]})
        answer = step(worker, line)
    finally:
        worker.stdin.close()
        worker.wait(timeout=120)
    assert answer["rv"] == "CKR_DEVICE_REMOVED", answer
    # Every connection has ended, the late one once the HSM answered it.
    assert module_hsm.sim.wait("ended", None, timeout_ms=60000)
    obj = store(module_hsm).get(name)
    doc = module_hsm.sim.control({"cmd": "meta", "op": "get", "user": USER, "name": name}).get("doc", {}) \
        if obj is not None else {}
    print(f"row: {change} late, reconnection off: {answer['rv']}, object {'gone' if obj is None else 'kept'}, "
          f"label {doc.get('CKA_LABEL')!r}")
    assert made(obj, doc), f"{change}: the HSM did not make the change: {obj} {doc}"
