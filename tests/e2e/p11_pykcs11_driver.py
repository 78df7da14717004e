#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs one PyKCS11 scenario against the module and prints its findings as
JSON (run in a process of its own: the module reads its settings when it is
initialised, and a fault must not take the test runner down).

    p11_pykcs11_driver.py MODULE SCENARIO [ARG...]
"""
import ctypes
import json
import os
import sys
import time

import PyKCS11
from PyKCS11 import LowLevel

CKR = {v: k for k, v in PyKCS11.CKR.items() if isinstance(k, str)}


def rv_name(exc):
    return CKR.get(exc.value, hex(exc.value))


def text(value):
    return value.strip() if isinstance(value, str) else value


def load(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    return lib


def scenario_info(module):
    info = load(module).getInfo()
    return {"manufacturer": text(info.manufacturerID), "description": text(info.libraryDescription),
            "library_version": list(info.libraryVersion), "cryptoki_version": list(info.cryptokiVersion),
            "flags": info.flags}


def scenario_slot(module):
    lib = load(module)
    slots = lib.getSlotList()
    info = lib.getSlotInfo(slots[0])
    out = {"slots": slots, "description": text(info.slotDescription), "manufacturer": text(info.manufacturerID),
           "flags": info.flags, "firmware": info.firmwareVersion}
    for bad in (0, 2):
        try:
            lib.getSlotInfo(bad)
        except PyKCS11.PyKCS11Error as exc:
            out[f"slot_{bad}"] = rv_name(exc)
    return out


def scenario_token(module):
    info = load(module).getTokenInfo(1)
    return {"label": text(info.label), "manufacturer": text(info.manufacturerID), "model": info.model,
            "serial": text(info.serialNumber), "flags": info.flags, "max_sessions": info.ulMaxSessionCount,
            "max_pin": info.ulMaxPinLen, "min_pin": info.ulMinPinLen, "utc": info.utcTime,
            "hardware": list(info.hardwareVersion), "firmware": list(info.firmwareVersion)}


def scenario_mechanisms(module):
    lib = load(module)
    names = lib.getMechanismList(1)
    out = {"count": len(names), "first": names[0], "last": names[-1], "info": {}}
    for name in ("CKM_RSA_PKCS_OAEP", "CKM_SHA224_HMAC", "CKM_EC_KEY_PAIR_GEN", "CKM_AES_CBC_PAD"):
        i = lib.getMechanismInfo(1, name)
        out["info"][name] = [i.ulMinKeySize, i.ulMaxKeySize, i.flags]
    for name in ("CKM_SHA224", "CKM_SHA512_RSA_PKCS_PSS"):
        try:
            lib.getMechanismInfo(1, name)
        except PyKCS11.PyKCS11Error as exc:
            out["info"][name] = rv_name(exc)
    return out


def session_state(session):
    info = session.getSessionInfo()
    return {"state": info.state, "flags": info.flags, "slot": info.slotID, "device_error": info.ulDeviceError}


def scenario_sessions(module):
    lib = load(module)
    ro = lib.openSession(1)
    rw = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    out = {"ro": session_state(ro), "rw": session_state(rw)}
    rw.closeSession()
    lib.closeAllSessions(1)
    try:
        ro.getSessionInfo()
    except PyKCS11.PyKCS11Error as exc:
        out["after_close"] = rv_name(exc)
    return out


def scenario_login(module, pin):
    # "json:" and a JSON string: a PIN no command line can carry (a NUL).
    if pin.startswith("json:"):
        pin = json.loads(pin[len("json:"):])
    lib = load(module)
    before = lib.openSession(1)
    session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    out = {}
    try:
        session.login(pin)
        out["login"] = "CKR_OK"
    except PyKCS11.PyKCS11Error as exc:
        out["login"] = rv_name(exc)
        return out
    out["rw"] = session_state(session)
    out["opened_before"] = session_state(before)
    try:
        session.login(pin)
    except PyKCS11.PyKCS11Error as exc:
        out["second_login"] = rv_name(exc)
    session.logout()
    out["after_logout"] = session_state(session)
    return out


def scenario_unsupported(module):
    # Before C_Initialize: straight through the entry points.
    raw = ctypes.CDLL(module)
    out = {"before": {
        "C_InitToken": raw.C_InitToken(ctypes.c_ulong(1), None, ctypes.c_ulong(0), None),
        "C_WaitForSlotEvent": raw.C_WaitForSlotEvent(ctypes.c_ulong(1), None, None),
        "C_GetFunctionStatus": raw.C_GetFunctionStatus(ctypes.c_ulong(1)),
        "C_GetSlotList": raw.C_GetSlotList(ctypes.c_ubyte(0), None, ctypes.byref(ctypes.c_ulong(0))),
    }}
    lib = load(module)
    session = lib.openSession(1)
    after = {}
    for name, call in (("initPin", lambda: session.initPin("1234")),
                       ("setPin", lambda: session.setPin("1234", "5678")),
                       ("initToken", lambda: lib.initToken(1, "1234", "label")),
                       ("waitForSlotEvent", lambda: lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))):
        try:
            call()
            after[name] = "CKR_OK"
        except PyKCS11.PyKCS11Error as exc:
            after[name] = rv_name(exc)
    out["after"] = after
    return out


# The attributes PKCS#11 2.40 gives every object of a class, and those of
# the key types made here.
COMMON = ["CKA_CLASS", "CKA_TOKEN", "CKA_PRIVATE", "CKA_MODIFIABLE", "CKA_LABEL", "CKA_COPYABLE", "CKA_DESTROYABLE"]
KEY = ["CKA_KEY_TYPE", "CKA_ID", "CKA_START_DATE", "CKA_END_DATE", "CKA_DERIVE", "CKA_LOCAL", "CKA_KEY_GEN_MECHANISM",
       "CKA_ALLOWED_MECHANISMS"]
CENSUS = {
    "data": ["CKA_APPLICATION", "CKA_OBJECT_ID", "CKA_VALUE"],
    "certificate": ["CKA_CERTIFICATE_TYPE", "CKA_TRUSTED", "CKA_CERTIFICATE_CATEGORY", "CKA_CHECK_VALUE",
                    "CKA_START_DATE", "CKA_END_DATE", "CKA_PUBLIC_KEY_INFO", "CKA_SUBJECT", "CKA_ID", "CKA_ISSUER",
                    "CKA_SERIAL_NUMBER", "CKA_VALUE", "CKA_URL", "CKA_HASH_OF_SUBJECT_PUBLIC_KEY",
                    "CKA_HASH_OF_ISSUER_PUBLIC_KEY", "CKA_JAVA_MIDP_SECURITY_DOMAIN", "CKA_NAME_HASH_ALGORITHM"],
    "public": KEY + ["CKA_SUBJECT", "CKA_ENCRYPT", "CKA_VERIFY", "CKA_VERIFY_RECOVER", "CKA_WRAP", "CKA_TRUSTED",
                     "CKA_WRAP_TEMPLATE", "CKA_PUBLIC_KEY_INFO"],
    "private": KEY + ["CKA_SUBJECT", "CKA_SENSITIVE", "CKA_DECRYPT", "CKA_SIGN", "CKA_SIGN_RECOVER", "CKA_UNWRAP",
                      "CKA_EXTRACTABLE", "CKA_ALWAYS_SENSITIVE", "CKA_NEVER_EXTRACTABLE", "CKA_WRAP_WITH_TRUSTED",
                      "CKA_UNWRAP_TEMPLATE", "CKA_ALWAYS_AUTHENTICATE", "CKA_PUBLIC_KEY_INFO"],
    "secret": KEY + ["CKA_SENSITIVE", "CKA_ENCRYPT", "CKA_DECRYPT", "CKA_SIGN", "CKA_VERIFY", "CKA_WRAP",
                     "CKA_UNWRAP", "CKA_EXTRACTABLE", "CKA_ALWAYS_SENSITIVE", "CKA_NEVER_EXTRACTABLE",
                     "CKA_CHECK_VALUE", "CKA_WRAP_WITH_TRUSTED", "CKA_TRUSTED", "CKA_WRAP_TEMPLATE",
                     "CKA_UNWRAP_TEMPLATE"],
}
BY_TYPE = {
    "rsa_public": ["CKA_MODULUS", "CKA_MODULUS_BITS", "CKA_PUBLIC_EXPONENT"],
    "rsa_private": ["CKA_MODULUS", "CKA_PUBLIC_EXPONENT", "CKA_PRIVATE_EXPONENT", "CKA_PRIME_1", "CKA_PRIME_2",
                    "CKA_EXPONENT_1", "CKA_EXPONENT_2", "CKA_COEFFICIENT"],
    "ec_public": ["CKA_EC_PARAMS", "CKA_EC_POINT"],
    "ec_private": ["CKA_EC_PARAMS", "CKA_VALUE"],
    "aes_secret": ["CKA_VALUE", "CKA_VALUE_LEN"],
}
# Flags the package's own table does not know as such.
FLAGS = {"CKA_COPYABLE", "CKA_DESTROYABLE", "CKA_MODIFIABLE"}
NUMBERS = {"CKA_CERTIFICATE_CATEGORY", "CKA_JAVA_MIDP_SECURITY_DOMAIN", "CKA_NAME_HASH_ALGORITHM"}
P256 = bytes.fromhex("06082a8648ce3d030107")


def census_objects(session, cert_der):
    """One object of each class and key type, made the way a tool makes them."""
    c = PyKCS11
    objects = {}
    objects["data"] = session.createObject([(c.CKA_CLASS, c.CKO_DATA), (c.CKA_TOKEN, True),
                                            (c.CKA_LABEL, "census data"), (c.CKA_VALUE, b"census")])
    objects["certificate"] = session.createObject([
        (c.CKA_CLASS, c.CKO_CERTIFICATE), (c.CKA_CERTIFICATE_TYPE, c.CKC_X_509), (c.CKA_TOKEN, True),
        (c.CKA_LABEL, "census cert"), (c.CKA_ID, b"\x42"), (c.CKA_VALUE, cert_der)])
    pub, pri = session.generateKeyPair(
        [(c.CKA_TOKEN, True), (c.CKA_MODULUS_BITS, 2048), (c.CKA_PUBLIC_EXPONENT, (1, 0, 1)), (c.CKA_VERIFY, True)],
        [(c.CKA_TOKEN, True), (c.CKA_SIGN, True)], mecha=c.MechanismRSAGENERATEKEYPAIR)
    objects["rsa_public"], objects["rsa_private"] = pub, pri
    pub, pri = session.generateKeyPair([(c.CKA_TOKEN, True), (c.CKA_EC_PARAMS, P256)],
                                       [(c.CKA_TOKEN, True)], mecha=c.Mechanism(c.CKM_EC_KEY_PAIR_GEN))
    objects["ec_public"], objects["ec_private"] = pub, pri
    objects["aes_secret"] = session.generateKey([(c.CKA_CLASS, c.CKO_SECRET_KEY), (c.CKA_KEY_TYPE, c.CKK_AES),
                                                 (c.CKA_TOKEN, True), (c.CKA_VALUE_LEN, 16)],
                                                mecha=c.Mechanism(c.CKM_AES_KEY_GEN))
    return objects


def scenario_certificate(module, pin, value_path):
    """A certificate object made from the file's bytes as its CKA_VALUE: the
    C_CreateObject answer and, when made, its subject, issuer and serial
    number in hexadecimal."""
    c = PyKCS11
    with open(value_path, "rb") as f:
        value = f.read()
    lib = load(module)
    session = lib.openSession(1, c.CKF_SERIAL_SESSION | c.CKF_RW_SESSION)
    session.login(pin)
    try:
        handle = session.createObject([(c.CKA_CLASS, c.CKO_CERTIFICATE), (c.CKA_CERTIFICATE_TYPE, c.CKC_X_509),
                                       (c.CKA_TOKEN, True), (c.CKA_LABEL, "made cert"), (c.CKA_VALUE, value)])
    except PyKCS11.PyKCS11Error as exc:
        return {"create": rv_name(exc)}
    fields = session.getAttributeValue(handle, [c.CKA_SUBJECT, c.CKA_ISSUER, c.CKA_SERIAL_NUMBER])
    session.destroyObject(handle)
    return {"create": "CKR_OK", "fields": [bytes(f).hex() for f in fields]}


def scenario_census(module, pin, cert_path):
    """Every attribute of the object's class, one at a time: what it answers
    (a length query, then the value), and the values of the flags."""
    lib = load(module)
    session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    with open(cert_path, "rb") as f:
        objects = census_objects(session, f.read())
    out = {}
    for kind, handle in objects.items():
        klass = kind if kind in CENSUS else kind.split("_")[1]
        answers = {}
        for name in COMMON + CENSUS[klass] + BY_TYPE.get(kind, []):
            template = LowLevel.ckattrlist(1)
            template[0].SetType(PyKCS11.CKA[name])
            rv = lib.lib.C_GetAttributeValue(session.session, handle, template)
            if rv == PyKCS11.CKR_OK:
                rv = lib.lib.C_GetAttributeValue(session.session, handle, template)
            if rv != PyKCS11.CKR_OK:
                answers[name] = CKR.get(rv, hex(rv))
            elif template[0].IsBool() or name in FLAGS:
                answers[name] = bool(template[0].GetBin()[0])
            elif template[0].IsNum() or name in NUMBERS:
                answers[name] = int.from_bytes(bytes(template[0].GetBin()), sys.byteorder)
            else:
                answers[name] = bytes(template[0].GetBin()).hex()
        out[kind] = answers
    return out


def scenario_worker(module, pin):
    """A worker process of a service: logs in, then answers one line of
    standard input per step ("random": 16 random bytes, which needs the HSM;
    "login PIN": C_Login), printing the outcome of each as a JSON line."""
    lib = load(module)
    session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "random":
                session.generateRandom(16)
            elif words[0] == "login":
                session.login(words[1])
            print(json.dumps({"step": words[0], "rv": "CKR_OK"}), flush=True)
        except PyKCS11.PyKCS11Error as exc:
            print(json.dumps({"step": words[0], "rv": rv_name(exc)}), flush=True)
    return {"done": True}


def scenario_two_sessions(module):
    """Two sessions opened before any login; then one line of standard input
    per step ("login PIN": C_Login on the first, which gives the second its
    login too; "random": 16 random bytes on the second), each answered with
    a JSON line."""
    lib = load(module)
    flags = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
    first, second = lib.openSession(1, flags), lib.openSession(1, flags)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "login":
                first.login(words[1])
            elif words[0] == "random":
                second.generateRandom(16)
            print(json.dumps({"step": words[0], "rv": "CKR_OK"}), flush=True)
        except PyKCS11.PyKCS11Error as exc:
            print(json.dumps({"step": words[0], "rv": rv_name(exc)}), flush=True)
    return {"done": True}


def scenario_open(module):
    """One session opened, timed: with a password in the configuration the
    module logs in as it opens it."""
    lib = load(module)
    start = time.monotonic()
    try:
        lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        rv = "CKR_OK"
    except PyKCS11.PyKCS11Error as exc:
        rv = rv_name(exc)
    return {"rv": rv, "seconds": time.monotonic() - start}


def scenario_changer(module, pin):
    """Makes a data object, then changes it on one line of standard input
    ("label TEXT": C_SetAttributeValue of CKA_LABEL; "destroy":
    C_DestroyObject), printing the outcome of each as a JSON line."""
    c = PyKCS11
    lib = load(module)
    session = lib.openSession(1, c.CKF_SERIAL_SESSION | c.CKF_RW_SESSION)
    session.login(pin)
    handle = session.createObject([(c.CKA_CLASS, c.CKO_DATA), (c.CKA_TOKEN, True), (c.CKA_LABEL, "late-change"),
                                   (c.CKA_VALUE, b"late change")])
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "label":
                session.setAttributeValue(handle, [(c.CKA_LABEL, words[1])])
            elif words[0] == "destroy":
                session.destroyObject(handle)
            print(json.dumps({"step": words[0], "rv": "CKR_OK"}), flush=True)
        except PyKCS11.PyKCS11Error as exc:
            print(json.dumps({"step": words[0], "rv": rv_name(exc)}), flush=True)
    return {"done": True}


def scenario_holder(module, pin):
    """Holds session objects (CKA_TOKEN false) while other programs run, one
    line of standard input per step, each answered with a JSON line: "make"
    (an AES key and a private data object on the oldest open session),
    "open" (one more session, logged in with the first), "check" (on the
    newest session: the labels a search of every object lists, and an
    encryption with the key), "search N" (on the newest session: the labels
    a search of every object lists when C_FindObjects asks for N at a time),
    "find L1 L2 ..." (on the newest session: how many objects a search by
    each exact label finds),
    "random" (16 random bytes on the oldest session, a call that needs the
    HSM), "close" (the oldest session), "closeall", "logout", "finalize"
    (C_Finalize: the process then ends)."""
    c = PyKCS11
    lib = load(module)
    flags = c.CKF_SERIAL_SESSION | c.CKF_RW_SESSION
    sessions = [lib.openSession(1, flags)]
    sessions[0].login(pin)
    key = None
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        step = line.strip()
        out = {"step": step, "rv": "CKR_OK"}
        try:
            if step == "make":
                session = sessions[0]
                key = session.generateKey([(c.CKA_CLASS, c.CKO_SECRET_KEY), (c.CKA_KEY_TYPE, c.CKK_AES),
                                           (c.CKA_VALUE_LEN, 16), (c.CKA_TOKEN, False), (c.CKA_ENCRYPT, True),
                                           (c.CKA_LABEL, "held-aes")], c.Mechanism(c.CKM_AES_KEY_GEN))
                session.createObject([(c.CKA_CLASS, c.CKO_DATA), (c.CKA_TOKEN, False), (c.CKA_PRIVATE, True),
                                      (c.CKA_LABEL, "held-data"), (c.CKA_VALUE, b"held by its session")])
            elif step == "open":
                sessions.append(lib.openSession(1, flags))
            elif step == "check":
                session = sessions[-1]
                found = session.findObjects([])
                out["labels"] = sorted(session.getAttributeValue(h, [c.CKA_LABEL])[0] for h in found)
                out["encrypt"] = None
                if key is not None:
                    try:
                        session.encrypt(key, bytes(16), c.Mechanism(c.CKM_AES_ECB))
                        out["encrypt"] = "CKR_OK"
                    except PyKCS11.PyKCS11Error as exc:
                        out["encrypt"] = rv_name(exc)
            elif step.startswith("find "):
                session = sessions[-1]
                out["found"] = {label: len(session.findObjects([(c.CKA_LABEL, label)]))
                                for label in step.split()[1:]}
            elif step.startswith("search "):
                session = sessions[-1]
                batch = c.LowLevel.ckobjlist(int(step.split()[1]))
                labels = []
                rv = session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist([]))
                while rv == c.CKR_OK:
                    rv = session.lib.C_FindObjects(session.session, batch)
                    if rv != c.CKR_OK or len(batch) == 0:
                        break
                    for x in batch:
                        handle = c.CK_OBJECT_HANDLE(session)
                        handle.assign(x.value())
                        labels.append(session.getAttributeValue(handle, [c.CKA_LABEL])[0])
                if rv != c.CKR_OK:
                    raise PyKCS11.PyKCS11Error(rv)
                session.lib.C_FindObjectsFinal(session.session)
                out["labels"] = sorted(labels)
            elif step == "random":
                sessions[0].generateRandom(16)
            elif step == "close":
                sessions.pop(0).closeSession()
            elif step == "closeall":
                lib.closeAllSessions(1)
            elif step == "logout":
                sessions[0].logout()
            elif step == "finalize":
                out["rv"] = CKR.get(lib.lib.C_Finalize(), "?")
                print(json.dumps(out), flush=True)
                os._exit(0)
        except PyKCS11.PyKCS11Error as exc:
            out["rv"] = rv_name(exc)
        print(json.dumps(out), flush=True)
    return {"done": True}


def main(argv):
    module, name, args = argv[1], argv[2], argv[3:]
    try:
        result = globals()[f"scenario_{name}"](module, *args)
    except PyKCS11.PyKCS11Error as exc:
        result = {"error": rv_name(exc)}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
