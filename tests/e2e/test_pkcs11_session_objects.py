# SPDX-License-Identifier: Apache-2.0
"""Session objects (CKA_TOKEN false) belong to the application that made
them: process A (PyKCS11) holds an AES key and a private data object on its
session while process B of the same HSM user lists the token (pkcs11-tool -O,
p11tool --list-all, a PyKCS11 search then C_Finalize). B lists none of them
and removes none; A's session still finds and uses them. They are removed
when A's session ends (C_CloseSession, C_CloseAllSessions, C_Logout,
C_Finalize), also when A's connection was cut first (reconnection off): the
removal is then made with a new connection at the next chance."""
import json
import os
import subprocess

import pytest

from p11_support import PASSWORD, USER

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_pykcs11_driver.py")
HELD = ["held-aes", "held-data"]
# A token object every process lists: the listings are no empty ones.
TOKEN_LABEL = "token-aes"


class Holder:
    """Process A: the driver's holder scenario, one step per line."""

    def __init__(self, module_hsm, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", DRIVER, module_hsm.module, "holder", PASSWORD], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        assert self.read() == {"ready": True}

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            raise AssertionError(f"the holder ended: {self.proc.stderr.read()}")
        return json.loads(line)

    def step(self, step):
        self.proc.stdin.write(step + "\n")
        self.proc.stdin.flush()
        out = self.read()
        assert out["step"] == step
        return out

    def end(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=120)


def store(module_hsm):
    objects = module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]
    return {o["name"] for o in objects}


def make_token_object(module_hsm):
    # pkcs11-tool marks its keys not private.
    env = module_hsm.env(HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT=1)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, "--keygen",
                        "--key-type", "AES:16", "--label", TOKEN_LABEL], env=env)
    assert r.returncode == 0, r.stderr


def list_with_pkcs11_tool(module_hsm, env):
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD, "-O"], env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


def list_with_p11tool(module_hsm, env):
    r = module_hsm.run(["p11tool", "--provider", module_hsm.module, "--login", "--set-pin", PASSWORD, "--list-all",
                        "pkcs11:"], env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


def list_with_pykcs11(module_hsm, env):
    """Another PyKCS11 process: its own search of every object, then
    C_Finalize, which ends that process's sessions."""
    other = Holder(module_hsm, env)
    try:
        out = other.step("check")
        assert other.step("finalize")["rv"] == "CKR_OK"
    finally:
        other.end()
    return json.dumps(out["labels"])


def list_with_pykcs11_in_batches(module_hsm, env):
    """The same, each C_FindObjects batch fetched from the HSM as it is asked for."""
    return list_with_pykcs11(module_hsm, {**env, "MIRVAX_PKCS11_LARGE_FIND_LIST": "1"})


LISTERS = {"pkcs11-tool -O": list_with_pkcs11_tool, "p11tool --list-all": list_with_p11tool,
           "PyKCS11 search, C_Finalize": list_with_pykcs11,
           "PyKCS11 search in HSM batches, C_Finalize": list_with_pykcs11_in_batches}


@pytest.mark.parametrize("lister", sorted(LISTERS))
def test_another_process_neither_lists_nor_removes_a_session_object(module_hsm, lister):
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    a = Holder(module_hsm, env)
    everything = sorted(HELD + [TOKEN_LABEL])
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        made = store(module_hsm) - before
        assert len(made) == 2, made
        assert a.step("check") == {"step": "check", "rv": "CKR_OK", "labels": everything, "encrypt": "CKR_OK"}
        listed = LISTERS[lister](module_hsm, env)
        assert TOKEN_LABEL in listed, listed
        for label in HELD:
            assert label not in listed, listed
        assert made <= store(module_hsm), "another process removed the session objects"
        assert a.step("check") == {"step": "check", "rv": "CKR_OK", "labels": everything, "encrypt": "CKR_OK"}
        assert a.step("close")["rv"] == "CKR_OK"
        assert not made & store(module_hsm)
    finally:
        a.end()


# How A's session ends: each way removes what it made.
ENDINGS = {"C_CloseSession, another session open": ["open", "close"], "C_CloseSession": ["close"],
           "C_CloseAllSessions": ["closeall"], "C_Logout": ["logout"], "C_Finalize": ["finalize"]}


@pytest.mark.parametrize("cut", [False, True], ids=["connected", "connection cut, reconnection off"])
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_a_session_object_ends_with_its_session(module_hsm, ending, cut):
    env = module_hsm.env(MIRVAX_PKCS11_AUTO_RECONNECT=0 if cut else 1)
    before = store(module_hsm)
    a = Holder(module_hsm, env)
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        made = store(module_hsm) - before
        assert len(made) == 2, made
        steps = ENDINGS[ending]
        for step in steps[:-1]:
            assert a.step(step)["rv"] == "CKR_OK"
        if cut:
            module_hsm.sim.control({"cmd": "drop"})
        assert a.step(steps[-1])["rv"] == "CKR_OK"
        if cut and steps[-1] == "close" and len(steps) > 1:
            # The other session is lost too: the removal waits for the next
            # connection the module opens, here A's next session.
            assert a.step("open")["rv"] == "CKR_OK"
            # Meanwhile nobody lists them, A's other sessions included.
            assert a.step("check")["labels"] == []
        assert not made & store(module_hsm), f"left on the HSM: {made & store(module_hsm)}"
    finally:
        a.end()


# Every name the module draws is hex digits: this one sorts after all of
# them, and the simulator lists its objects by name.
LAST_TOKEN_NAME = "zz-token"
ALG_AES_128 = 7


@pytest.mark.parametrize("large", [False, True], ids=["records at the start", "records in HSM batches"])
def test_a_batch_of_another_processs_session_objects_does_not_end_the_search(module_hsm, large):
    """B asks two objects at a time; the first two the HSM lists are A's
    session objects, which B skips: B's C_FindObjects goes on to the token
    object after them instead of answering none, which would end B's
    search."""
    env = module_hsm.env(**({"MIRVAX_PKCS11_LARGE_FIND_LIST": "1"} if large else {}))
    module_hsm.sim.control({"cmd": "keys", "op": "generate", "owner": USER, "name": LAST_TOKEN_NAME,
                            "alg": ALG_AES_128, "attrs": 0})
    a = Holder(module_hsm, env)
    b = Holder(module_hsm, env)
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        assert sorted(store(module_hsm))[-1] == LAST_TOKEN_NAME
        assert len(store(module_hsm)) == 3
        assert b.step("search 2") == {"step": "search 2", "rv": "CKR_OK", "labels": [LAST_TOKEN_NAME]}
        assert a.step("search 2")["labels"] == sorted(HELD + [LAST_TOKEN_NAME])
    finally:
        b.end()
        a.end()


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_a_session_object_of_a_session_lost_before_its_end_is_removed(module_hsm, ending):
    """The connection is cut and a call on the session meets the loss
    (reconnection off) well before the session ends: the session is lost,
    with no connection left, when its end removes what it made, which then
    waits for the next chance and is removed all the same."""
    env = module_hsm.env(MIRVAX_PKCS11_AUTO_RECONNECT=0)
    before = store(module_hsm)
    a = Holder(module_hsm, env)
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        made = store(module_hsm) - before
        assert len(made) == 2, made
        steps = ENDINGS[ending]
        for step in steps[:-1]:
            assert a.step(step)["rv"] == "CKR_OK"
        module_hsm.sim.control({"cmd": "drop"})
        assert a.step("random")["rv"] == "CKR_DEVICE_REMOVED"
        # (The AES key, made on the cut connection, went with it.)
        assert made & store(module_hsm)
        assert a.step(steps[-1])["rv"] == "CKR_OK"
        if steps[-1] == "close" and len(steps) > 1:
            # The removal waits for the next connection the module opens.
            assert a.step("open")["rv"] == "CKR_OK"
        assert not made & store(module_hsm), f"left on the HSM: {made & store(module_hsm)}"
    finally:
        a.end()


def test_a_search_during_the_making_does_not_list_the_session_object_afterwards(module_hsm):
    """B's search meets A's key after the HSM made it and before A wrote its
    metadata, when nothing says yet that it is a session object: B's later
    searches no longer list it, and B's end leaves it to A."""
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    a = Holder(module_hsm, env)
    b = Holder(module_hsm, env)
    try:
        # The key's metadata write is A's first request 54; it waits.
        module_hsm.sim.script({"kind": "pass", "for_code": 54, "hold": "metadata"})
        a.proc.stdin.write("make\n")
        a.proc.stdin.flush()
        assert module_hsm.sim.control({"cmd": "held", "name": "metadata", "timeout_ms": 30000})["held"]
        b.step("check")
        module_hsm.sim.control({"cmd": "release", "name": "metadata"})
        assert a.read() == {"step": "make", "rv": "CKR_OK"}
        made = store(module_hsm) - before
        assert len(made) == 2, made
        assert b.step("check")["labels"] == [TOKEN_LABEL]
        assert b.step("finalize")["rv"] == "CKR_OK"
        assert made <= store(module_hsm), "another process removed the session objects"
        everything = sorted(HELD + [TOKEN_LABEL])
        assert a.step("check") == {"step": "check", "rv": "CKR_OK", "labels": everything, "encrypt": "CKR_OK"}
        assert a.step("close")["rv"] == "CKR_OK"
        assert not made & store(module_hsm)
    finally:
        b.end()
        a.end()


def count_listed(lister, listed):
    """How many objects a listing shows: pkcs11-tool starts each with a line
    "... Object; ...", the PyKCS11 search gives one label per object."""
    if lister == "pkcs11-tool -O":
        return sum(1 for line in listed.splitlines() if "Object;" in line)
    return len(json.loads(listed))


@pytest.mark.parametrize("lister", ["pkcs11-tool -O", "PyKCS11 search, C_Finalize"])
def test_a_session_object_of_a_maker_killed_mid_making_is_never_listed_and_is_removed(module_hsm, lister):
    """A is killed after the HSM made its session key and before its metadata
    write was answered: the key's name says it is A's session object, so B
    never lists it (not even once, as a token object), and B, finding its
    maker gone, removes it."""
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    a = Holder(module_hsm, env)
    try:
        module_hsm.sim.script({"kind": "pass", "for_code": 54, "hold": "metadata"})
        a.proc.stdin.write("make\n")
        a.proc.stdin.flush()
        assert module_hsm.sim.control({"cmd": "held", "name": "metadata", "timeout_ms": 30000})["held"]
        made = store(module_hsm) - before
        assert len(made) == 1, made
        a.proc.kill()
        a.proc.wait(timeout=60)
        listed = LISTERS[lister](module_hsm, env)
        assert TOKEN_LABEL in listed, listed
        assert count_listed(lister, listed) == 1, listed
        assert not made & store(module_hsm), f"the killed maker's object was left: {made}"
    finally:
        module_hsm.sim.control({"cmd": "release", "name": "metadata"})
        a.end()
