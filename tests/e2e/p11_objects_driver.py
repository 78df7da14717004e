#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""PyKCS11 scenarios of the module's objects: search, attribute access,
computed attributes, templates, generation and creation. Prints one JSON
line of findings (run in a process of its own: the module reads its
settings when it is initialised).

    p11_objects_driver.py MODULE PIN SCENARIO [ARG...]

Exact lengths and return values of C_GetAttributeValue and
C_SetAttributeValue are checked through ctypes on the same loaded module,
with buffers of chosen sizes.
"""
import ctypes
import hashlib
import json
import sys

import PyKCS11
from PyKCS11 import LowLevel
from PyKCS11.LowLevel import (
    CKA_ALLOWED_MECHANISMS, CKA_ALWAYS_SENSITIVE, CKA_CHECK_VALUE, CKA_CLASS, CKA_COEFFICIENT, CKA_DECRYPT,
    CKA_EC_PARAMS, CKA_ENCRYPT, CKA_END_DATE, CKA_EXTRACTABLE, CKA_ID, CKA_KEY_GEN_MECHANISM, CKA_KEY_TYPE,
    CKA_LABEL, CKA_MODIFIABLE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIME_1, CKA_PRIME_2, CKA_PRIVATE,
    CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_SIGN, CKA_START_DATE, CKA_SUBJECT, CKA_TOKEN, CKA_VALUE,
    CKA_VALUE_LEN, CKA_VERIFY, CKK_AES, CKK_DES3, CKK_EC, CKK_GENERIC_SECRET, CKK_RSA, CKM_AES_KEY_GEN,
    CKM_DES3_KEY_GEN, CKM_DES_KEY_GEN, CKM_EC_KEY_PAIR_GEN, CKM_GENERIC_SECRET_KEY_GEN, CKM_RC4_KEY_GEN,
    CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN, CKO_CERTIFICATE, CKO_DATA, CKO_HW_FEATURE, CKO_PRIVATE_KEY,
    CKO_PUBLIC_KEY, CKO_SECRET_KEY,
)

CKR = {v: k for k, v in PyKCS11.CKR.items() if isinstance(k, str)}
CKA_MECHANISM_TYPE = 0x500
CKM_SHA3_256_KEY_GEN = 0x2B3
UNAVAILABLE = ctypes.c_ulong(-1).value
P256 = bytes.fromhex("06082a8648ce3d030107")


class Attr(ctypes.Structure):
    _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]


class Module:
    def __init__(self, path, pin):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(path)
        self.raw = ctypes.CDLL(path)
        self.pin = pin

    def session(self, login=True):
        s = self.lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        if login:
            try:
                s.login(self.pin)
            except PyKCS11.PyKCS11Error as exc:
                if exc.value != PyKCS11.CKR_USER_ALREADY_LOGGED_IN:
                    raise
        return s

    def get(self, session, obj, attr_type, size=None):
        """(rv name, length, bytes) of one attribute; size None asks for the size only."""
        buf = ctypes.create_string_buffer(size) if size else None
        a = (Attr * 1)(Attr(attr_type, ctypes.cast(buf, ctypes.c_void_p) if buf else None, size or 0))
        rv = self.raw.C_GetAttributeValue(ctypes.c_ulong(sid(session)), ctypes.c_ulong(handle(obj)), a,
                                          ctypes.c_ulong(1))
        length = a[0].ulValueLen
        data = buf.raw[:length] if buf is not None and rv == 0 and length != UNAVAILABLE else None
        return name(rv), ("unavailable" if length == UNAVAILABLE else length), data

    def get_many(self, session, obj, types, size=64):
        bufs = [ctypes.create_string_buffer(size) for _ in types]
        arr = (Attr * len(types))(*[Attr(t, ctypes.cast(b, ctypes.c_void_p), size) for t, b in zip(types, bufs)])
        rv = self.raw.C_GetAttributeValue(ctypes.c_ulong(sid(session)), ctypes.c_ulong(handle(obj)), arr,
                                          ctypes.c_ulong(len(types)))
        out = []
        for a, b in zip(arr, bufs):
            out.append("unavailable" if a.ulValueLen == UNAVAILABLE else b.raw[:a.ulValueLen].hex())
        return name(rv), out

    def set_raw(self, session, obj, attr_type, value):
        buf = ctypes.create_string_buffer(value, len(value))
        a = (Attr * 1)(Attr(attr_type, ctypes.cast(buf, ctypes.c_void_p), len(value)))
        return name(self.raw.C_SetAttributeValue(ctypes.c_ulong(sid(session)), ctypes.c_ulong(handle(obj)), a,
                                                 ctypes.c_ulong(1)))

    def create_raw(self, session, attrs):
        """C_CreateObject with (type, bytes) entries exactly as given."""
        bufs = [ctypes.create_string_buffer(v, len(v)) for _, v in attrs]
        arr = (Attr * len(attrs))(*[Attr(t, ctypes.cast(b, ctypes.c_void_p), len(v))
                                    for (t, v), b in zip(attrs, bufs)])
        out = ctypes.c_ulong(0)
        rv = self.raw.C_CreateObject(ctypes.c_ulong(sid(session)), arr, ctypes.c_ulong(len(attrs)),
                                     ctypes.byref(out))
        return name(rv), out.value


def sid(session):
    h = session.session
    return h.value() if hasattr(h, "value") else int(h)


def handle(obj):
    return obj.value() if hasattr(obj, "value") else int(obj)


def name(rv):
    return CKR.get(rv, hex(rv))


def ulong(v):
    return v.to_bytes(ctypes.sizeof(ctypes.c_ulong), sys.byteorder)


def attempt(fn):
    try:
        result = fn()
        return "CKR_OK" if result is None else result
    except PyKCS11.PyKCS11Error as exc:
        return name(exc.value)


def find(session, template):
    return sorted(handle(o) for o in session.findObjects(template))


def aes_key(session, label, key_id, extra=()):
    return session.generateKey([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 32),
                                (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_LABEL, label), (CKA_ID, key_id),
                                (CKA_ENCRYPT, True), (CKA_DECRYPT, True), *extra],
                               PyKCS11.Mechanism(CKM_AES_KEY_GEN, None))


def rsa_pair(session, label, key_id, private_extra=(), bits=2048, exponent=(1, 0, 1)):
    pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_MODULUS_BITS, bits),
           (CKA_PUBLIC_EXPONENT, exponent), (CKA_VERIFY, True), (CKA_LABEL, label), (CKA_ID, key_id)]
    pri = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_SIGN, True),
           (CKA_LABEL, label), (CKA_ID, key_id), *private_extra]
    return session.generateKeyPair(pub, pri, PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None))


def data_object(session, label, value, token=True):
    return session.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, token), (CKA_PRIVATE, True),
                                 (CKA_LABEL, label), (CKA_VALUE, value)])


# -- scenarios ------------------------------------------------------------------

def scenario_search(m, cert_hex):
    s = m.session()
    aes = handle(aes_key(s, "find-aes", b"\x0a"))
    pub, pri = (handle(h) for h in rsa_pair(s, "find-rsa", b"\x0b"))
    data = handle(data_object(s, "find-data", b"abc"))
    cert = handle(s.createObject([(CKA_CLASS, CKO_CERTIFICATE), (CKA_TOKEN, True), (CKA_PRIVATE, True),
                                  (CKA_LABEL, "find-cert"), (CKA_ID, b"\x0c"),
                                  (CKA_VALUE, bytes.fromhex(cert_hex))]))
    out = {"made": {"aes": aes, "pub": pub, "pri": pri, "data": data, "cert": cert}}
    out["by"] = {
        "id_0a": find(s, [(CKA_ID, b"\x0a")]),
        "id_0b": find(s, [(CKA_ID, b"\x0b")]),
        "label": find(s, [(CKA_LABEL, "find-data")]),
        "class_secret": find(s, [(CKA_CLASS, CKO_SECRET_KEY)]),
        "class_cert": find(s, [(CKA_CLASS, CKO_CERTIFICATE)]),
        "value_abc": find(s, [(CKA_VALUE, b"abc")]),
        "value_cert": find(s, [(CKA_VALUE, bytes.fromhex(cert_hex))]),
        "value_other": find(s, [(CKA_VALUE, b"abd")]),
        "aes_256": find(s, [(CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 32)]),
        "aes_128": find(s, [(CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 16)]),
        "rsa_private": find(s, [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA)]),
        "hw_feature": find(s, [(CKA_CLASS, CKO_HW_FEATURE)]),
    }
    out["refused"] = {
        "aes_len_20": attempt(lambda: find(s, [(CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 20)])),
        "len_without_type": attempt(lambda: find(s, [(CKA_VALUE_LEN, 24)])),
        "unmapped_type": attempt(lambda: find(s, [(PyKCS11.CKA_URL, b"x")])),
    }
    # One handle per object: again, in another session, and after a logout-free reopen.
    s2 = m.session(login=False)
    out["same_handle_again"] = find(s, [(CKA_ID, b"\x0a")]) == [aes]
    out["same_handle_other_session"] = find(s2, [(CKA_ID, b"\x0a")]) == [aes]
    t = s._template2ckattrlist([])
    out["init"] = name(m.lib.lib.C_FindObjectsInit(s.session, t))
    out["second_init"] = name(m.lib.lib.C_FindObjectsInit(s.session, t))
    out["final"] = name(m.lib.lib.C_FindObjectsFinal(s.session))
    out["final_again"] = name(m.lib.lib.C_FindObjectsFinal(s.session))
    return out


def scenario_many(m, expected):
    s = m.session()
    found = find(s, [(CKA_CLASS, CKO_DATA), (PyKCS11.CKA_APPLICATION, "bulk")])
    # Small batches hand out the same objects.
    t = s._template2ckattrlist([(CKA_CLASS, CKO_DATA), (PyKCS11.CKA_APPLICATION, "bulk")])
    assert m.lib.lib.C_FindObjectsInit(s.session, t) == 0
    batch = LowLevel.ckobjlist(7)
    seen = []
    while True:
        assert m.lib.lib.C_FindObjects(s.session, batch) == 0
        if len(batch) == 0:
            break
        seen += [x.value() for x in batch]
    m.lib.lib.C_FindObjectsFinal(s.session)
    return {"count": len(found), "distinct": len(set(found)), "batched": sorted(seen) == found,
            "expected": int(expected)}


def scenario_attributes(m, cert_hex):
    s = m.session()
    cert_der = bytes.fromhex(cert_hex)
    out = {}
    aes = aes_key(s, "attr-aes", b"\x01\xab")
    aes_export = aes_key(s, "attr-aes-x", b"\x02", extra=[(CKA_EXTRACTABLE, True), (CKA_SENSITIVE, False)])
    pub, pri = rsa_pair(s, "attr-rsa", b"\x03", private_extra=[(CKA_EXTRACTABLE, True), (CKA_SENSITIVE, False)])
    pub_locked, pri_locked = rsa_pair(s, "attr-rsa-locked", b"\x04")
    data = data_object(s, "attr-data", b"abc")
    cert = s.createObject([(CKA_CLASS, CKO_CERTIFICATE), (CKA_TOKEN, True), (CKA_PRIVATE, True),
                           (CKA_LABEL, "attr-cert"), (CKA_VALUE, cert_der)])
    imported = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_TOKEN, True),
                               (CKA_PRIVATE, True), (CKA_EXTRACTABLE, True), (CKA_LABEL, "attr-imported"),
                               (CKA_VALUE, bytes(range(16)))])

    # hex and number encodings, exact lengths
    out["id_query"] = m.get(s, aes, CKA_ID)[:2]
    out["id_read"] = m.get(s, aes, CKA_ID, 2)[2].hex()
    out["id_short"] = m.get(s, aes, CKA_ID, 1)[:2]
    out["class"] = int.from_bytes(m.get(s, aes, CKA_CLASS, 8)[2], sys.byteorder)
    out["class_query"] = m.get(s, aes, CKA_CLASS)[:2]
    out["class_short"] = m.get(s, aes, CKA_CLASS, 4)[:2]
    out["token_query"] = m.get(s, aes, CKA_TOKEN)[:2]
    out["always_sensitive_equals_sensitive"] = (m.get(s, aes, CKA_ALWAYS_SENSITIVE, 1)[2] ==
                                                m.get(s, aes, CKA_SENSITIVE, 1)[2])
    out["unknown_type"] = m.get(s, aes, 0x80001234, 8)[:2]

    # computed attributes
    out["value_sensitive"] = m.get(s, aes, CKA_VALUE, 64)[:2]
    out["value_exportable"] = m.get(s, aes_export, CKA_VALUE)[:2]
    out["value_len"] = int.from_bytes(m.get(s, aes, CKA_VALUE_LEN, 8)[2], sys.byteorder)
    out["value_len_short"] = m.get(s, aes, CKA_VALUE_LEN, 2)[:2]
    out["value_len_cert"] = m.get(s, cert, CKA_VALUE_LEN, 8)[:2]
    out["data_value"] = m.get(s, data, CKA_VALUE, 16)[2].decode()
    out["data_value_short"] = m.get(s, data, CKA_VALUE, 2)[:2]
    out["cert_value_equal"] = m.get(s, cert, CKA_VALUE, 4096)[2] == cert_der
    out["cert_kcv"] = m.get(s, cert, CKA_CHECK_VALUE, 3)[2].hex()
    out["cert_kcv_expected"] = hashlib.sha1(cert_der).digest()[:3].hex()
    out["data_kcv"] = m.get(s, data, CKA_CHECK_VALUE, 3)[:2]
    out["rsa_kcv"] = m.get(s, pri, CKA_CHECK_VALUE, 3)[:2]
    aes_value = m.get(s, aes_export, CKA_VALUE, 32)[2]
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc = Cipher(algorithms.AES(aes_value), modes.ECB()).encryptor()
    out["aes_kcv"] = m.get(s, aes_export, CKA_CHECK_VALUE, 3)[2].hex()
    out["aes_kcv_expected"] = (enc.update(bytes(16)) + enc.finalize())[:3].hex()
    out["kcv_short"] = m.get(s, cert, CKA_CHECK_VALUE, 2)[:2]
    mechs = m.get(s, pri, CKA_ALLOWED_MECHANISMS, 512)
    size = ctypes.sizeof(ctypes.c_ulong)
    out["rsa_mechanisms"] = [int.from_bytes(mechs[2][i:i + size], sys.byteorder) for i in range(0, mechs[1], size)]
    out["aes_mechanisms_short"] = m.get(s, aes, CKA_ALLOWED_MECHANISMS, 8)[:2]
    out["gen_mech_generated"] = int.from_bytes(m.get(s, aes, CKA_KEY_GEN_MECHANISM, 8)[2], sys.byteorder)
    out["gen_mech_imported"] = int.from_bytes(m.get(s, imported, CKA_KEY_GEN_MECHANISM, 8)[2], sys.byteorder)
    out["gen_mech_rsa"] = int.from_bytes(m.get(s, pri, CKA_KEY_GEN_MECHANISM, 8)[2], sys.byteorder)
    p = m.get(s, pri, CKA_PRIME_1, 1024)[2]
    q = m.get(s, pri, CKA_PRIME_2, 1024)[2]
    n = m.get(s, pri, CKA_MODULUS, 1024)[2]
    out["primes_multiply"] = int.from_bytes(p, "big") * int.from_bytes(q, "big") == int.from_bytes(n, "big")
    out["coefficient_len"] = m.get(s, pri, CKA_COEFFICIENT)[1]
    out["prime_locked"] = m.get(s, pri_locked, CKA_PRIME_1, 1024)[:2]
    out["prime_of_aes"] = m.get(s, aes, CKA_PRIME_1, 1024)[:2]
    out["modulus_bits"] = int.from_bytes(m.get(s, pub, CKA_MODULUS_BITS, 8)[2], sys.byteorder)
    out["public_exponent"] = m.get(s, pub, CKA_PUBLIC_EXPONENT, 8)[2].hex()
    out["subject_of_key"] = m.get(s, pri, CKA_SUBJECT)[:2]
    out["cert_subject_is_der"] = m.get(s, cert, CKA_SUBJECT, 512)[2][:1].hex()
    out["cert_start_date"] = m.get(s, cert, CKA_START_DATE, 8)[2].decode()
    out["key_start_date"] = m.get(s, aes, CKA_START_DATE, 8)[:2]
    out["always_authenticate"] = m.get(s, pri, 0x202, 1)[2].hex()
    out["url"] = m.get(s, cert, 0x89, 8)[:2]
    # one bad entry does not stop the others
    out["mixed"] = m.get_many(s, aes, [CKA_VALUE, CKA_LABEL, 0x80001234, CKA_ID])

    # dates
    out["set_date"] = m.set_raw(s, data, CKA_START_DATE, b"20240230")
    out["read_date"] = m.get(s, data, CKA_START_DATE, 8)[2].decode()
    out["set_raw_date"] = m.set_raw(s, data, CKA_END_DATE, b"2024133")
    out["read_raw_date"] = m.get(s, data, CKA_END_DATE, 32)[2].decode()
    out["set_long_date"] = m.set_raw(s, data, CKA_END_DATE, b"1" * 33)

    # changes
    out["set_label"] = m.set_raw(s, aes, CKA_LABEL, b"renamed")
    out["label_after"] = m.get(s, aes, CKA_LABEL, 32)[2].decode()
    out["found_by_new_label"] = find(s, [(CKA_LABEL, "renamed")]) == [handle(aes)]
    out["set_value"] = m.set_raw(s, aes, CKA_VALUE, b"x" * 32)
    out["set_unmapped"] = m.set_raw(s, aes, 0x89, b"x")
    out["set_bool_two_bytes"] = m.set_raw(s, aes, CKA_ENCRYPT, b"\x01\x00")
    out["set_number_four_bytes"] = m.set_raw(s, data, 0x87, b"\x01\x00\x00\x00")
    out["unsensitive"] = m.set_raw(s, aes, CKA_SENSITIVE, b"\x00")
    out["make_extractable"] = m.set_raw(s, aes, CKA_EXTRACTABLE, b"\x01")
    out["stop_extractable"] = m.set_raw(s, aes_export, CKA_EXTRACTABLE, b"\x00")
    out["value_after_stop"] = m.get(s, aes_export, CKA_VALUE, 64)[:2]
    out["set_class"] = m.set_raw(s, aes, CKA_CLASS, ulong(CKO_DATA))
    out["set_always_sensitive"] = m.set_raw(s, aes, CKA_ALWAYS_SENSITIVE, b"\x00")
    out["set_cert_subject"] = m.set_raw(s, cert, CKA_SUBJECT, b"\x30\x00")

    # sizes, destruction
    size_of = ctypes.c_ulong(0)
    out["size_rsa"] = [name(m.raw.C_GetObjectSize(ctypes.c_ulong(sid(s)), ctypes.c_ulong(handle(pri)),
                                                  ctypes.byref(size_of))), size_of.value]
    out["size_cert"] = [name(m.raw.C_GetObjectSize(ctypes.c_ulong(sid(s)), ctypes.c_ulong(handle(cert)),
                                                   ctypes.byref(size_of))), size_of.value == UNAVAILABLE]
    out["copy"] = name(m.raw.C_CopyObject(ctypes.c_ulong(sid(s)), ctypes.c_ulong(handle(data)), None,
                                          ctypes.c_ulong(0), ctypes.byref(size_of)))
    out["destroy"] = attempt(lambda: s.destroyObject(data))
    out["found_after_destroy"] = find(s, [(CKA_LABEL, "attr-data")])
    out["read_after_destroy"] = m.get(s, data, CKA_LABEL, 32)[:2]
    return out


def scenario_templates(m):
    s = m.session()
    mech = PyKCS11.Mechanism
    secret = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True)]
    out = {}

    def gen(extra, mechanism=CKM_AES_KEY_GEN):
        return attempt(lambda: handle(s.generateKey(secret + extra, mech(mechanism, None))))

    def extractable(h):
        return m.get(s, h, CKA_EXTRACTABLE, 1)[2] == b"\x01" if isinstance(h, int) else h

    out["sensitive_and_extractable"] = gen([(CKA_SENSITIVE, True), (CKA_EXTRACTABLE, True)])
    out["private_false"] = gen([(CKA_PRIVATE, False)])
    out["modifiable_false"] = gen([(CKA_MODIFIABLE, False)])
    out["aes_type_with_des3_gen"] = gen([(CKA_KEY_TYPE, CKK_AES)], CKM_DES3_KEY_GEN)
    out["aes_len_20"] = gen([(CKA_VALUE_LEN, 20)])
    out["aes_len_24"] = extractable(gen([(CKA_VALUE_LEN, 24)]))
    out["sha3_key_gen"] = gen([], CKM_SHA3_256_KEY_GEN)
    out["rsa_pkcs_as_key_gen"] = gen([], CKM_RSA_PKCS)
    for label, mechanism in (("rc4", CKM_RC4_KEY_GEN), ("des", CKM_DES_KEY_GEN), ("des3", CKM_DES3_KEY_GEN),
                             ("generic", CKM_GENERIC_SECRET_KEY_GEN), ("aes", CKM_AES_KEY_GEN)):
        h = gen([], mechanism)
        out["gen_" + label] = h if not isinstance(h, int) else {
            "extractable": extractable(h), "value_len": int.from_bytes(m.get(s, h, CKA_VALUE_LEN, 8)[2], sys.byteorder)}
    # Export only on CKA_EXTRACTABLE true.
    out["secret_default"] = extractable(gen([]))
    out["sensitive_false_only"] = extractable(gen([(CKA_SENSITIVE, False)]))
    out["extractable_true"] = extractable(gen([(CKA_EXTRACTABLE, True)]))
    out["extractable_false_sensitive_false"] = extractable(gen([(CKA_SENSITIVE, False), (CKA_EXTRACTABLE, False)]))

    def pair(pub_extra, pri_extra=(), mechanism=CKM_RSA_PKCS_KEY_PAIR_GEN):
        pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), *pub_extra]
        pri = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), *pri_extra]
        return attempt(lambda: [handle(h) for h in s.generateKeyPair(pub, pri, mech(mechanism, None))])

    out["rsa_2000"] = pair([(CKA_MODULUS_BITS, 2000)])
    out["rsa_exponent_4_bytes"] = pair([(CKA_PUBLIC_EXPONENT, (0, 1, 0, 1))])
    exp3 = pair([(CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, (3,))])
    out["rsa_exponent_3"] = m.get(s, exp3[0], CKA_PUBLIC_EXPONENT, 8)[2].hex() if isinstance(exp3, list) else exp3
    default = pair([])
    out["rsa_default_bits"] = (int.from_bytes(m.get(s, default[0], CKA_MODULUS_BITS, 8)[2], sys.byteorder)
                               if isinstance(default, list) else default)
    out["private_default_extractable"] = extractable(default[1]) if isinstance(default, list) else default
    out["ec_without_params"] = pair([], mechanism=CKM_EC_KEY_PAIR_GEN)
    ec = pair([(CKA_EC_PARAMS, P256)], mechanism=CKM_EC_KEY_PAIR_GEN)
    out["ec_p256_params"] = m.get(s, ec[0], CKA_EC_PARAMS, 32)[2].hex() if isinstance(ec, list) else ec
    out["ec_point_len"] = m.get(s, ec[0], PyKCS11.CKA_EC_POINT)[1] if isinstance(ec, list) else ec
    out["ec_bad_params"] = pair([(CKA_EC_PARAMS, bytes.fromhex("06032b0601"))], mechanism=CKM_EC_KEY_PAIR_GEN)

    # Object creation.
    out["create_no_class"] = m.create_raw(s, [(CKA_VALUE, b"abc")])[0]
    out["create_nothing"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_DATA))])[0]
    out["create_hw_feature"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_HW_FEATURE)), (CKA_VALUE, b"x")])[0]
    out["create_short_class"] = m.create_raw(s, [(CKA_CLASS, b"\x00\x00\x00\x00"), (CKA_VALUE, b"x")])[0]
    out["create_bool_two_bytes"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_DATA)), (CKA_TOKEN, b"\x01\x00"),
                                                    (CKA_VALUE, b"x")])[0]
    out["create_always_sensitive"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_SECRET_KEY)),
                                                      (CKA_KEY_TYPE, ulong(CKK_AES)),
                                                      (CKA_ALWAYS_SENSITIVE, b"\x01"), (CKA_VALUE, bytes(16))])[0]
    out["create_aes_len_20"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_SECRET_KEY)), (CKA_KEY_TYPE, ulong(CKK_AES)),
                                                (CKA_VALUE, bytes(20))])[0]
    rv, h = m.create_raw(s, [(CKA_CLASS, ulong(CKO_SECRET_KEY)), (CKA_KEY_TYPE, ulong(CKK_AES)),
                             (CKA_MECHANISM_TYPE, ulong(CKM_AES_KEY_GEN)), (CKA_VALUE_LEN, ulong(16))])
    out["create_by_mechanism"] = [rv, int.from_bytes(m.get(s, h, CKA_KEY_GEN_MECHANISM, 8)[2] or b"", sys.byteorder)
                                  if rv == "CKR_OK" else None]
    out["create_by_bad_mechanism"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_SECRET_KEY)),
                                                      (CKA_MECHANISM_TYPE, ulong(CKM_RSA_PKCS))])[0]
    big = bytes(1026)
    out["create_rsa_part_too_long"] = m.create_raw(s, [(CKA_CLASS, ulong(CKO_PRIVATE_KEY)),
                                                       (CKA_KEY_TYPE, ulong(CKK_RSA)), (CKA_MODULUS, big),
                                                       (PyKCS11.CKA_PRIVATE_EXPONENT, b"\x01")])[0]
    return out


def scenario_conflict_allowed(m):
    s = m.session()
    h = s.generateKey([(CKA_CLASS, CKO_SECRET_KEY), (CKA_TOKEN, True), (CKA_SENSITIVE, True),
                       (CKA_EXTRACTABLE, True)], PyKCS11.Mechanism(CKM_AES_KEY_GEN, None))
    # Exportable, yet its value stays hidden: it is sensitive.
    return {"extractable": m.get(s, h, CKA_EXTRACTABLE, 1)[2].hex(), "value": m.get(s, h, CKA_VALUE, 64)[:2],
            "explicit_false": m.get(s, s.generateKey(
                [(CKA_CLASS, CKO_SECRET_KEY), (CKA_TOKEN, True), (CKA_SENSITIVE, False), (CKA_EXTRACTABLE, False)],
                PyKCS11.Mechanism(CKM_AES_KEY_GEN, None)), CKA_EXTRACTABLE, 1)[2].hex()}


def scenario_session_objects(m):
    keeper = m.session()
    s = m.session()
    temp = handle(data_object(s, "session-data", b"temporary", token=False))
    temp_key = handle(s.generateKey([(CKA_CLASS, CKO_SECRET_KEY), (CKA_TOKEN, False), (CKA_LABEL, "session-key")],
                                    PyKCS11.Mechanism(CKM_AES_KEY_GEN, None)))
    kept = handle(data_object(s, "token-data", b"kept"))
    out = {"seen_before": [find(keeper, [(CKA_LABEL, "session-data")]) == [temp],
                           find(keeper, [(CKA_LABEL, "session-key")]) == [temp_key]]}
    s.closeSession()
    out["after_close"] = [find(keeper, [(CKA_LABEL, "session-data")]), find(keeper, [(CKA_LABEL, "session-key")]),
                          find(keeper, [(CKA_LABEL, "token-data")]) == [kept]]
    return out


def scenario_non_private(m):
    s = m.session()
    data_object(s, "np-data", b"v")
    h = s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, False), (CKA_LABEL, "np-public"),
                        (CKA_VALUE, b"w")])
    return {"created": handle(h) != 0, "private_false": len(find(s, [(CKA_PRIVATE, False)])),
            "empty": len(find(s, [])),
            # CKA_VALUE keeps its meaning in a search.
            "by_value": find(s, [(CKA_PRIVATE, False), (CKA_VALUE, b"w")]) == [handle(h)]}


def scenario_clash(m):
    s = m.session()
    return {"generate": attempt(lambda: handle(aes_key(s, "clash-aes", b"\x07")) and None),
            "create": attempt(lambda: handle(data_object(s, "clash-data", b"v")) and None)}


def scenario_imports(m):
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    s = m.session()
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    n = key.private_numbers()

    def b(v):
        return v.to_bytes((v.bit_length() + 7) // 8, "big")
    parts = [(CKA_MODULUS, b(n.public_numbers.n)), (CKA_PUBLIC_EXPONENT, b(n.public_numbers.e)),
             (PyKCS11.CKA_PRIVATE_EXPONENT, b(n.d)), (CKA_PRIME_1, b(n.p)), (CKA_PRIME_2, b(n.q)),
             (PyKCS11.CKA_EXPONENT_1, b(n.dmp1)), (PyKCS11.CKA_EXPONENT_2, b(n.dmq1)), (CKA_COEFFICIENT, b(n.iqmp))]
    out = {}
    pri = s.createObject([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
                          (CKA_PRIVATE, True), (CKA_EXTRACTABLE, True), (CKA_LABEL, "imp-rsa"), *parts])
    out["rsa_private_prime"] = m.get(s, pri, CKA_PRIME_1, 512)[2] == b(n.p)
    out["rsa_private_modulus"] = m.get(s, pri, CKA_MODULUS, 512)[2] == b(n.public_numbers.n)
    out["rsa_private_gen_mech"] = m.get(s, pri, CKA_KEY_GEN_MECHANISM, 8)[2] == ctypes.c_ulong(-1).value.to_bytes(
        ctypes.sizeof(ctypes.c_ulong), sys.byteorder)
    pub = s.createObject([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
                          (CKA_PRIVATE, True), (CKA_LABEL, "imp-rsa-pub"), parts[0], parts[1]])
    out["rsa_public_modulus"] = m.get(s, pub, CKA_MODULUS, 512)[2] == b(n.public_numbers.n)
    out["rsa_public_bits"] = int.from_bytes(m.get(s, pub, CKA_MODULUS_BITS, 8)[2], sys.byteorder)
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        __import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"]).Encoding.X962,
        __import__("cryptography.hazmat.primitives.serialization", fromlist=["PublicFormat"]).PublicFormat.UncompressedPoint)
    der_point = bytes([0x04, len(point)]) + point
    ecpub = s.createObject([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
                            (CKA_PRIVATE, True), (CKA_LABEL, "imp-ec"), (CKA_EC_PARAMS, P256),
                            (PyKCS11.CKA_EC_POINT, der_point)])
    out["ec_point_back"] = m.get(s, ecpub, PyKCS11.CKA_EC_POINT, 128)[2] == der_point
    out["ec_params_back"] = m.get(s, ecpub, CKA_EC_PARAMS, 32)[2] == P256
    out["ec_point_short"] = m.get(s, ecpub, PyKCS11.CKA_EC_POINT, 10)[:2]
    return out


def scenario_dates(m):
    s = m.session()
    (data,) = s.findObjects([(CKA_LABEL, "find-data")])
    return {"start": m.set_raw(s, data, CKA_START_DATE, b"20240230"),
            "end": m.set_raw(s, data, CKA_END_DATE, b"2024133")}


def main():
    module, pin, scenario, *args = sys.argv[1:]
    m = Module(module, pin)
    result = globals()["scenario_" + scenario](m, *args)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
