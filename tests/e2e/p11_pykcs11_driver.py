#!/usr/bin/python3
"""Runs one PyKCS11 scenario against the module and prints its findings as
JSON (run in a process of its own: the module reads its settings when it is
initialised, and a fault must not take the test runner down).

    p11_pykcs11_driver.py MODULE SCENARIO [ARG...]
"""
import ctypes
import json
import sys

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
