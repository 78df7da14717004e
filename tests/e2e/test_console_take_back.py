# SPDX-License-Identifier: Apache-2.0
"""The console's take-back of an import (Objects, Import PKCS#12 and
Certificate) when another program has put its own object under one of the
names in between: the association's request is held at the simulator while
the other program replaces, removes or changes objects, then it fails, and
the take-back runs. Only what the import made, still as it made it, is
removed; the other program's object stays as it put it, and the screen says
so. Each row's words and the simulator's objects are checked."""
import hashlib
import os
import threading

import pytest

from console_objects_support import openssl
from console_support import OPERATION_FAILED, leave_menus
from test_console_multistep import (OPERATOR, OPERATOR_PWD, P12_AT, P12_CODES, PAUSE, Walk, certificate, hsm,  # noqa: F401
                                    pkcs12, pkcs12_setup)
from vkshell_users_support import login

ALG_ECC_SECP256R1 = 30
ALG_AES_256 = 9
ALG_OBJ_X509 = 13
ALG_OBJ_PUBKEY_ECC = 352
EXPORTABLE = 1
OBJECT_EXPORT = 20   # the request that reads an object's stored bytes
HOLD = "swap"
OBJ_BLOCKED = 5124   # the HSM's refusal to read a blocked object
REPLACED = "Not removed, as another program has replaced it since the import:"
UNCHECKED = "Not removed, as it could not be checked to be what this import made:"
# The metadata read that fails while it is held: the PKCS#12 import's first
# read after the public key was made; the certificate screen's read of the
# certificate's metadata (after the menus' three probes and the write).
P12_HELD_AT = P12_AT["read"]
CERT_HELD_AT = 4
HELD_ERROR = {"kind": "error", "code": 5004, "read_payload": True, "hold": HOLD}


def state(hsm):
    return {k.split("/", 1)[1]: v for k, v in hsm.control({"cmd": "state"})["state"]["objects"].items()
            if k.startswith(OPERATOR + "/")}


def other_cert(folder):
    """A certificate of another key, as DER, made by openssl."""
    key, der = os.path.join(folder, "other.key"), os.path.join(folder, "other.der")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", der, "-outform", "DER", "-subj", "/CN=other", "-days", "30")
    return open(der, "rb").read()


def other_public_key(folder):
    """Another P-256 public key as a DER SubjectPublicKeyInfo, made by openssl."""
    key = os.path.join(folder, "pub.key")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    return openssl("pkey", "-in", key, "-pubout", "-outform", "DER")


def put(hsm, name, alg, data, attrs=0):
    hsm.control({"cmd": "keys", "op": "put", "owner": OPERATOR, "name": name, "alg": alg, "attrs": attrs,
                 "data_hex": data.hex()})


def replace(hsm, name, alg, data=None, attrs=0):
    """Another program's object in place of the one under the name: given
    whole (data) or a key made by the HSM."""
    hsm.control({"cmd": "keys", "op": "remove", "owner": OPERATOR, "name": name})
    if data is None:
        hsm.control({"cmd": "keys", "op": "generate", "owner": OPERATOR, "name": name, "alg": alg, "attrs": attrs})
    else:
        put(hsm, name, alg, data, attrs)


# What the other program does while the association's request is held, per
# row: (name, how) with how "key" (another EC key), "cert" (another
# certificate), "pub" (another public key), "aes" (an exportable AES key),
# "remove" (the object taken away); "refuse-read" queues an error answer for
# the read of the key's public half instead.
SWAPS = {
    "key": lambda hsm, folder: replace(hsm, "pk", ALG_ECC_SECP256R1, attrs=EXPORTABLE),
    "cert": lambda hsm, folder: replace(hsm, "pc", ALG_OBJ_X509, other_cert(folder)),
    "pub": lambda hsm, folder: replace(hsm, "pub", ALG_OBJ_PUBKEY_ECC, other_public_key(folder)),
    "aes": lambda hsm, folder: replace(hsm, "pc", ALG_AES_256, attrs=EXPORTABLE),
    "remove": lambda hsm, folder: hsm.control({"cmd": "keys", "op": "remove", "owner": OPERATOR, "name": "pk"}),
    "refuse-read": lambda hsm, folder: hsm.control({"cmd": "script", "actions": [
        {"kind": "error", "code": OBJ_BLOCKED, "for_code": 9, "read_payload": True}]}),
    "cert1": lambda hsm, folder: replace(hsm, "cert1", ALG_OBJ_X509, other_cert(folder)),
    # the file's own key pair, in an object of the other kind
    "pub as private key": lambda hsm, folder: replace(hsm, "pub", ALG_ECC_SECP256R1, own_key(folder), EXPORTABLE),
    "key as public key": lambda hsm, folder: replace(hsm, "pk", ALG_OBJ_PUBKEY_ECC, own_key(folder, "-pubout")),
}


def own_key(folder, *form):
    """The PKCS#12 file's key (pkcs12_setup's k.pem) as DER, by openssl:
    the private key, or with -pubout its SubjectPublicKeyInfo."""
    return openssl("pkey", "-in", os.path.join(folder, "k.pem"), *form, "-outform", "DER")


def run_held(hsm, build_dir, ctx, walk, held_at, swaps):
    """One run of the screen whose request number held_at (from the menu's
    choice on) is held and then answered with an error; while it is held the
    other program does its swaps. (words shown, exit status, the objects
    just before the release, the codes of the requests from the menu's
    choice on)."""
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    before = len(hsm.requests())
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] * held_at + [HELD_ERROR]})
    mark = len(s.con.transcript())
    swapped = {}

    def other_program():
        try:
            hsm.control({"cmd": "held", "name": HOLD, "timeout_ms": 60000})
            for name in swaps:
                SWAPS[name](hsm, os.path.dirname(ctx))
            swapped.update(state(hsm))
        finally:
            hsm.control({"cmd": "release", "name": HOLD})

    other = threading.Thread(target=other_program)
    other.start()
    try:
        walk(Walk(s.con), ctx)
        s.con.expect(PAUSE)
    finally:
        other.join()
    status = leave_menus(s.con)
    codes = [r["code"] for r in hsm.requests()[before:]]
    return s.con.transcript()[mark:], status, swapped, codes


# row -> (swaps, words that must be shown, names removed, names the other
# program's objects keep). Nothing of the import is left when what it made
# was removed or replaced: it says so.
NONE_LEFT = "Nothing was imported: {} removed from the HSM again."
P12_ROWS = {
    "key replaced": (["key"], [f"{REPLACED} 'pk'.", NONE_LEFT.format("'pub', 'pc'")], ["pub", "pc"], ["pk"]),
    "certificate replaced": (["cert"], [f"{REPLACED} 'pc'.", NONE_LEFT.format("'pub', 'pk'")], ["pub", "pk"],
                             ["pc"]),
    "public key replaced": (["pub"], [f"{REPLACED} 'pub'.", NONE_LEFT.format("'pk', 'pc'")], ["pk", "pc"], ["pub"]),
    "all three replaced": (["key", "cert", "pub"], [f"{REPLACED} 'pub', 'pk', 'pc'."], [], ["pub", "pk", "pc"]),
    # a key in place of the certificate: its bytes are never asked for
    "certificate replaced by a key": (["aes"], [f"{REPLACED} 'pc'.", NONE_LEFT.format("'pub', 'pk'")],
                                      ["pub", "pk"], ["pc"]),
    # the HSM answers a name that is empty as an object it cannot open: the
    # key is not said to be gone, only not checked
    "key removed": (["remove"], [f"{UNCHECKED} 'pk'.", "Reading it back failed:",
                                 "Removed from the HSM again: 'pub', 'pc'"], ["pub", "pc"], []),
    # Another program's private key of the file's own key pair where the
    # import made the public key: its public half is the same, and it is
    # still not what was made. Nor is a public key where the key was.
    "public key replaced by the same key pair's private key": (
        ["pub as private key"], [f"{REPLACED} 'pub'.", NONE_LEFT.format("'pk', 'pc'")], ["pk", "pc"], ["pub"]),
    "key replaced by its own public key": (
        ["key as public key"], [f"{REPLACED} 'pk'.", NONE_LEFT.format("'pub', 'pc'")], ["pub", "pc"], ["pk"]),
    "key not readable": (["refuse-read"], [f"{UNCHECKED} 'pk'.", "Reading it back failed:",
                                           "Removed from the HSM again: 'pub', 'pc'"], ["pub", "pc"], ["pk"]),
}


@pytest.mark.parametrize("row", list(P12_ROWS))
def test_pkcs12_take_back_leaves_what_another_program_put(hsm, build_dir, tmp_path, row):
    swaps, said, removed, kept = P12_ROWS[row]
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    shown, status, swapped, codes = run_held(hsm, build_dir, str(ctx), pkcs12, P12_HELD_AT, swaps)
    # the request held is the association's first metadata read
    assert codes[:P12_HELD_AT + 1] == P12_CODES[:P12_HELD_AT + 1], codes
    for words in said + ["Error defining object's metadata."]:
        assert words in shown, f"{row}: {words!r} not said:\n{shown}"
    assert "File loaded successfully." not in shown, shown
    assert status == OPERATION_FAILED, shown
    now = state(hsm)
    for name in removed:
        assert name not in now, f"{row}: {name} not taken back:\n{shown}"
    for name in kept:
        # the other program's object, as it was when the take-back began
        assert now.get(name) == swapped[name], f"{row}: {name} is {now.get(name)}, was {swapped[name]}:\n{shown}"
    assert sorted(now) == sorted(kept), shown
    if row == "certificate replaced by a key":
        read = [bytes.fromhex(r["payload_hex"]).split(b"\0", 1)[0] for r in hsm.requests(OBJECT_EXPORT)]
        assert b"pc" not in read, f"the key's bytes were asked for: {read}"


def test_certificate_take_back_leaves_a_certificate_another_program_put(hsm, build_dir, tmp_path):
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    shown, status, swapped, codes = run_held(hsm, build_dir, str(ctx), certificate, CERT_HELD_AT, ["cert1"])
    assert codes[CERT_HELD_AT - 1:CERT_HELD_AT + 1] == [25, 54], codes
    assert f"{REPLACED} 'cert1'." in shown, shown
    assert "Nothing was imported" not in shown and "File loaded successfully." not in shown, shown
    assert status == OPERATION_FAILED, shown
    assert state(hsm) == {"cert1": swapped["cert1"]}, shown
    # the other program's certificate, whose bytes openssl wrote
    other = open(os.path.join(os.path.dirname(str(ctx)), "other.der"), "rb").read()
    assert swapped["cert1"]["data_sha256"] == hashlib.sha256(other).hexdigest()


def test_certificate_take_back_removes_its_own_certificate(hsm, build_dir, tmp_path):
    """The control row: the file is PEM, the HSM holds DER, and nobody
    changed it: the take-back removes it."""
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    shown, status, _, codes = run_held(hsm, build_dir, str(ctx), certificate, CERT_HELD_AT, [])
    assert codes[CERT_HELD_AT - 1:CERT_HELD_AT + 1] == [25, 54], codes
    assert "Nothing was imported: 'cert1' removed from the HSM again." in shown, shown
    assert status == OPERATION_FAILED, shown
    assert state(hsm) == {}, shown


# A second ending signal while the take-back's request is at the HSM ends the
# console at once: the words say what the take-back had done by then. The
# held request, by its code and how many of that code came before it in the
# take-back (its removals are code 3, the key's public half is read with 9)
# -> the words.
REMOVE, PUBLIC_HALF = 3, 9
CUT_ROWS = {
    "the public key's removal": ((REMOVE, 0), "'pub' may have been removed; 'pk', 'pc' are on the HSM"),
    "the key's check": ((PUBLIC_HALF, 0), "'pub' removed from the HSM again; 'pk', 'pc' are on the HSM"),
    "the key's removal": ((REMOVE, 1), "'pub' removed from the HSM again; 'pk' may have been removed; "
                                       "'pc' is on the HSM"),
    "the certificate's removal": ((REMOVE, 2), "'pub', 'pk' removed from the HSM again; 'pc' may have been removed"),
}


@pytest.mark.parametrize("row", list(CUT_ROWS))
def test_a_second_signal_during_the_take_back_says_what_it_had_done(hsm, build_dir, tmp_path, row):
    import signal
    from console_support import HELD_NOTICE
    (code, before_it), said = CUT_ROWS[row]
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    failing = dict(HELD_ERROR)
    del failing["hold"]
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] * P12_HELD_AT + [failing] +
                 [{"kind": "pass", "for_code": code}] * before_it +
                 [{"kind": "pass", "for_code": code, "hold": "h"}]})
    pkcs12(Walk(s.con), str(ctx))
    try:
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": 20000})["held"]
        os.kill(s.con.child.pid, signal.SIGTERM)
        s.con.expect(HELD_NOTICE)   # the first waits for the HSM
        os.kill(s.con.child.pid, signal.SIGTERM)
        assert s.con.wait_exit() == 128 + signal.SIGTERM   # the second ends it at once
    finally:
        hsm.control({"cmd": "release", "name": "h"})
    shown = " ".join(s.con.transcript().split("Public key name")[-1].split())
    assert said + ": the console was ended before the HSM answered." in shown, shown
    assert "File loaded successfully." not in shown, shown


# An ending signal while the import is at the HSM: the association is never
# asked for, and the take-back removes what the import made. A removal the
# HSM refuses leaves that object without its PKCS#11 association, and the
# words say so. The removal refused (the first or the second) -> the object
# left, the one removed.
LEFT_ROWS = {"the key's": (0, "pk", "pc"), "the certificate's": (1, "pc", "pk")}
P12_IMPORT = 67   # the PKCS#12 import's request


@pytest.mark.parametrize("row", list(LEFT_ROWS))
def test_a_signal_during_the_import_leaves_a_refused_removal_without_association(hsm, build_dir, tmp_path, row):
    import signal
    from console_support import HELD_NOTICE
    passed, left, removed = LEFT_ROWS[row]
    ctx = tmp_path / "out"
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD)
    s.con.expect("Option: ")
    hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": P12_IMPORT, "hold": "h"}] + [{"kind": "pass", "for_code": 3}] * passed +
                 [{"kind": "error", "code": 5004, "for_code": 3, "read_payload": True}]})
    pkcs12(Walk(s.con), str(ctx))
    try:
        assert hsm.control({"cmd": "held", "name": "h", "timeout_ms": 20000})["held"]
        os.kill(s.con.child.pid, signal.SIGTERM)
        s.con.expect(HELD_NOTICE)
    finally:
        hsm.control({"cmd": "release", "name": "h"})
    assert s.con.wait_exit() == 128 + signal.SIGTERM
    shown = " ".join(s.con.transcript().split("Public key name")[-1].split())
    assert f"Now on the HSM, without their PKCS#11 association: '{left}'." in shown, shown
    assert "with their PKCS#11 association:" not in shown.replace("without their", ""), shown
    assert f"Removed from the HSM again: '{removed}'" in shown, shown
    assert list(state(hsm)) == [left], shown
