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
import time
import uuid

import pytest

import time_bounds
from p11_support import PASSWORD, USER

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11_pykcs11_driver.py")
HELD = ["held-aes", "held-data"]
# A token object every process lists: the listings are no empty ones.
TOKEN_LABEL = "token-aes"


class Holder:
    """Process A: the driver's holder scenario, one step per line."""

    def __init__(self, module_hsm, env, prefix=()):
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", DRIVER, module_hsm.module, "holder", PASSWORD],
                                     env=env,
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
def test_a_session_object_of_a_maker_killed_mid_making_is_never_listed_and_is_left(module_hsm, lister):
    """A is killed after the HSM made its session key and before its metadata
    write was answered: the key's name says it is A's session object, so B
    never lists it (not even once, as a token object); nothing the module
    wrote says it is a session object, so B leaves it on the HSM."""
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
        assert made <= store(module_hsm), "an object with no session object's record was removed"
    finally:
        module_hsm.sim.control({"cmd": "release", "name": "metadata"})
        a.end()


def dead_pid():
    """A process id of this process id namespace that no process has now."""
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


def digits(value, count):
    alphabet = "0123456789abcdefghijklmnopqrstuv"
    return "".join(alphabet[(value >> (5 * i)) & 31] for i in reversed(range(count)))


def earlier_session_object_name():
    """The name an earlier version gave a session object of this machine
    (FNV-1a of the boot id file as read and the pid namespace's inode, 25
    bits) whose maker's process id no process has: a name of that shape
    said nothing the module wrote, and a console may give it."""
    with open("/proc/sys/kernel/random/boot_id", "rb") as f:
        text = f.read() + b":" + str(os.stat("/proc/self/ns/pid").st_ino).encode()
    h = 2166136261
    for b in text:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "s" + digits(h & ((1 << 25) - 1), 5) + digits(dead_pid(), 5) + "0001"


@pytest.mark.parametrize("lister", ["pkcs11-tool -O", "p11tool --list-all", "PyKCS11 search, C_Finalize"])
def test_another_clients_keys_of_any_name_are_listed_found_and_kept(module_hsm, lister):
    """Keys another HSM client made (here the HSM itself, as the console's
    key generation does) under names of the shape an earlier version gave
    session objects are every program's: listed, found by their exact
    label, never removed."""
    names = ["sign2025aes0001", "srv01tlscert256", "smime2025alice1", earlier_session_object_name()]
    for name in names:
        module_hsm.sim.control({"cmd": "keys", "op": "generate", "owner": USER, "name": name, "alg": 7})
    env = module_hsm.env()
    listed = LISTERS[lister](module_hsm, env)
    for name in names:
        assert name in listed, listed
    b = Holder(module_hsm, env)
    try:
        assert b.step("find " + " ".join(names))["found"] == {name: 1 for name in names}
    finally:
        b.end()
    assert set(names) <= store(module_hsm)


def lasting(module_hsm, names):
    """Those of the objects named that outlive their maker's connection:
    the HSM drops its temporary objects (a session key) when the connection
    that made them ends, which it notices a moment after the maker's end."""
    deadline = time.monotonic() + time_bounds.bound(30)
    while True:
        objects = [o for o in module_hsm.sim.control({"cmd": "keys", "op": "list", "user": USER})["objects"]
                   if o["name"] in names]
        if not any(o["temporary"] for o in objects) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert not any(o["temporary"] for o in objects), objects
    return {o["name"] for o in objects}


def bound_boot_id(source):
    """A command prefix: the command runs in a mount namespace of its own
    where the boot id file reads as the file `source`."""
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /proc/sys/kernel/random/boot_id && exec "$@"', source]


def other_machine(tmp_path):
    boot = tmp_path / "other-boot-id"
    boot.write_text(str(uuid.uuid4()) + "\n")
    return bound_boot_id(str(boot))


def other_user(_tmp_path):
    return ["unshare", "--map-user=65534", "--map-group=65534"]


MAKERS = {"another machine's boot id": other_machine, "another OS user": other_user}


@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_a_session_object_of_an_ended_maker_elsewhere_is_left(module_hsm, tmp_path, maker):
    """A (on another machine, or another OS user of this one) makes session
    objects and is killed; B lists the token: B neither lists them nor
    removes them, since nothing proves their maker was a process of B's
    machine and user that has ended."""
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    a = Holder(module_hsm, env, prefix=MAKERS[maker](tmp_path))
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        made = store(module_hsm) - before
        assert len(made) == 2, made
        a.proc.kill()
        a.proc.wait(timeout=60)
        made = lasting(module_hsm, made)
        assert len(made) == 1, made  # the data object; the key was the HSM's temporary one
        for lister in ("pkcs11-tool -O", "PyKCS11 search, C_Finalize"):
            listed = LISTERS[lister](module_hsm, env)
            assert TOKEN_LABEL in listed, listed
            for label in HELD:
                assert label not in listed, listed
            assert made <= store(module_hsm), f"{lister} removed the session objects of {maker}"
    finally:
        a.end()


def test_without_boot_ids_no_program_removes_another_ones_session_objects(module_hsm):
    """Neither A (in a pid namespace of its own, its process ids above any
    of B's) nor B can read the boot id: their machine marks tell nothing, A
    may be on another machine, so B leaves A's live session objects (and
    lists none of them) and A goes on using them."""
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    hidden = 'mount --bind /dev/null /proc/sys/kernel/random/boot_id'
    a_prefix = ["unshare", "-m", "-p", "-f", "--mount-proc", "sh", "-c",
                hidden + ' && echo 30000 > /proc/sys/kernel/ns_last_pid && exec 3<&0 && { "$@" <&3 3<&- & wait $!; }',
                "sh"]
    b_prefix = ["unshare", "-m", "sh", "-c", hidden + ' && exec "$@"', "sh"]
    everything = sorted(HELD + [TOKEN_LABEL])
    a = Holder(module_hsm, env, prefix=a_prefix)
    try:
        assert a.step("make")["rv"] == "CKR_OK"
        made = store(module_hsm) - before
        assert len(made) == 2, made
        r = module_hsm.run([*b_prefix, "pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD,
                            "-O"], env=env)
        assert r.returncode == 0, r.stderr
        b = Holder(module_hsm, env, prefix=b_prefix)
        try:
            listed = b.step("check")["labels"]
        finally:
            b.end()
        for out in (r.stdout, json.dumps(listed)):
            assert TOKEN_LABEL in out, out
            for label in HELD:
                assert label not in out, out
        assert made <= store(module_hsm), "B removed A's live session objects"
        assert a.step("check") == {"step": "check", "rv": "CKR_OK", "labels": everything, "encrypt": "CKR_OK"}
        assert a.step("close")["rv"] == "CKR_OK"
        assert not made & store(module_hsm)
    finally:
        a.end()



def same_pid_without_boot_id():
    """A command prefix: the command runs without a readable boot id, in a
    pid namespace of its own, as process 30001: two programs started so are
    two machines whose marks tell nothing, of one user and one process id."""
    return ["unshare", "-m", "-p", "-f", "--mount-proc", "sh", "-c",
            "mount --bind /dev/null /proc/sys/kernel/random/boot_id && echo 30000 > /proc/sys/kernel/ns_last_pid"
            ' && exec 3<&0 && { "$@" <&3 3<&- & wait $!; }', "sh"]


@pytest.mark.parametrize("lister", ["pkcs11-tool -O", "PyKCS11 search, C_Finalize"])
def test_a_program_of_the_same_user_and_id_on_an_unknown_machine_never_lists_a_making(module_hsm, lister):
    """A and B cannot read the boot id and run as the same user under the
    same process id (another machine, or another pid namespace): their
    session objects' names start alike. B lists while A's session key is
    made and its metadata not yet written: B lists only the token object,
    and A's objects stay A's."""
    env = module_hsm.env()
    make_token_object(module_hsm)
    before = store(module_hsm)
    prefix = same_pid_without_boot_id()
    a = Holder(module_hsm, env, prefix=prefix)
    try:
        module_hsm.sim.script({"kind": "pass", "for_code": 54, "hold": "metadata"})
        a.proc.stdin.write("make\n")
        a.proc.stdin.flush()
        assert module_hsm.sim.control({"cmd": "held", "name": "metadata", "timeout_ms": 30000})["held"]
        made = store(module_hsm) - before
        assert len(made) == 1, made
        if lister == "pkcs11-tool -O":
            r = module_hsm.run([*prefix, "pkcs11-tool", "--module", module_hsm.module, "--login", "--pin", PASSWORD,
                                "-O"], env=env)
            assert r.returncode == 0, r.stderr
            listed = r.stdout
        else:
            b = Holder(module_hsm, env, prefix=prefix)
            try:
                listed = json.dumps(b.step("check")["labels"])
            finally:
                b.end()
        assert TOKEN_LABEL in listed, listed
        assert count_listed(lister, listed) == 1, listed
        module_hsm.sim.control({"cmd": "release", "name": "metadata"})
        assert a.read() == {"step": "make", "rv": "CKR_OK"}
        assert made <= store(module_hsm)
        assert a.step("check") == {"step": "check", "rv": "CKR_OK", "labels": sorted(HELD + [TOKEN_LABEL]),
                                   "encrypt": "CKR_OK"}
    finally:
        module_hsm.sim.control({"cmd": "release", "name": "metadata"})
        a.end()
