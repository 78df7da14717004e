# SPDX-License-Identifier: Apache-2.0
"""The change walk's entries of the Modules screens that change the HSM:
Safe Keeping (a new secret, its split, its removal) and SPB (a participant
key generated, a PKCS#8 key, a certificate and a PKCS#12 file imported, a
certificate activated). Fields as in console_changes_inventory.py."""
import datetime
import hashlib
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

from test_console_lost_replies import USER

PAUSE = "Press ENTER key to continue..."
SECRET = "vault"
EXPORTABLE, PROFILE = "Exportable (y/[n]):", "Define an Usage Profile (y/[n]):"
DOMAIN = "Domain (optional, ENTER for none): "
CIP = "Use CIP(y/[n]):"
ISPB, SERIAL = "87654321", 0xAB12
SPB_KEY = f"k_{ISPB}__20260101000000"


# ---- Safe Keeping ---------------------------------------------------------------------------
def _secrets(hsm):
    return [s["id"] for s in hsm.control({"cmd": "skeep", "op": "list"})["secrets"] if s["user"] == USER]


def skeep_new(w, ctx):
    w.go("Modules...", "Safe Keeping...", "New")
    w.ask("Secret Name (HSM): ", SECRET)
    w.ask("Option: ", "4")   # 128 bits
    w.ask("M of N any state (y/[n]):", "n")
    w.ask("OATH (y/[n]):", "n")
    w.ask("X.509 (y/[n]):", "n")


def after_new(entry, *answers):
    """A secret made by New first (the walk's own), then `entry` of the
    menu on it."""
    def walk(w, ctx):
        skeep_new(w, ctx)
        w.ask(PAUSE, "")
        w.go(entry)
        w.ask("Secret Name (HSM): ", SECRET)
        for prompt, answer in answers:
            w.ask(prompt, answer)
    return walk


# ---- SPB --------------------------------------------------------------------------------------
def _objects(hsm):
    from console_objects_support import objects
    return objects(hsm, USER)


def _named(prefix):
    return lambda hsm: any(name.startswith(prefix) for name in _objects(hsm))


def _participant(public, ispb, ca_digit, serial):
    """A participant's certificate of that public key (the issuer's key is
    of no matter to the screens)."""
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, f"ISPB-{ispb}"),
                      x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, f"CSPB-{ca_digit}"),
                      x509.NameAttribute(NameOID.COMMON_NAME, "Banco Teste")])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public)
            .serial_number(serial).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(ec.generate_private_key(ec.SECP256R1()), hashes.SHA256()))


def spb_key_and_certificate(hsm, ctx):
    """The participant's key on the HSM, its certificate in ctx/c.der."""
    spki = hsm.control({"cmd": "keys", "op": "generate", "owner": USER, "name": SPB_KEY, "alg": 6,
                        "attrs": 0})["public_key_der"]
    cert = _participant(serialization.load_der_public_key(bytes.fromhex(spki)), ISPB, 4, SERIAL)
    der = cert.public_bytes(serialization.Encoding.DER)
    with open(os.path.join(ctx, "c.der"), "wb") as f:
        f.write(der)
    return der


def spb_imported_certificate(hsm, ctx):
    """The certificate imported, not active: the certificate object and its
    map by CA and serial number (the MD5 of both, the serial in 32
    upper-case hexadecimal digits), as the HSM keeps them."""
    der = spb_key_and_certificate(hsm, ctx)
    cert_name = f"c_{ISPB}__20260101000000"
    by_serial = hashlib.md5(("04" + format(SERIAL, "X").rjust(32, "0")).encode()).hexdigest().upper()
    record = struct.pack("<I50sI50s", 6, SPB_KEY.encode(), 13, cert_name.encode())
    for name, alg, data in ((cert_name, 13, der), (by_serial, 125, record)):
        hsm.control({"cmd": "keys", "op": "put", "owner": USER, "name": name, "alg": alg, "data_hex": data.hex()})


def spb_pkcs8_file(hsm, ctx):
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    with open(os.path.join(ctx, "k.der"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def spb_pkcs12_file(hsm, ctx):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = _participant(key.public_key(), "11223344", 2, 0x77)
    with open(os.path.join(ctx, "in.p12"), "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(b"in", key, cert, None,
                                                      serialization.BestAvailableEncryption(b"p12pass")))


def spb_generate_key(w, ctx):
    w.go("Modules...", "SPB...", "Generate Key")
    w.ask("ISPB: ", "12345678")
    w.ask(DOMAIN, "")
    w.ask(EXPORTABLE, "n")
    w.ask(PROFILE, "n")


def spb_import_pkcs8(w, ctx):
    w.go("Modules...", "SPB...", "Import PKCS#8")
    w.ask("File (local): ", os.path.join(ctx, "k.der"))
    w.ask("Option: ", "1")   # RSA
    w.ask("Option: ", "2")   # 1024 bits
    w.secret("Password (ENTER for clear text import): ", "")
    w.ask("ISPB: ", ISPB)
    w.ask(DOMAIN, "")
    w.ask(EXPORTABLE, "n")
    w.ask(PROFILE, "n")


def spb_import_certificate(w, ctx):
    w.go("Modules...", "SPB...", "Import Certificate")
    w.ask(DOMAIN, "")
    w.ask("File (local): ", os.path.join(ctx, "c.der"))
    w.ask("Activate certificate (y/[n]): ", "n")
    w.ask(CIP, "n")


def spb_import_pkcs12(w, ctx):
    w.go("Modules...", "SPB...", "Import PKCS#12")
    w.ask("File (local): ", os.path.join(ctx, "in.p12"))
    w.secret("Private key password: ", "p12pass")
    w.ask(EXPORTABLE, "n")
    w.ask(PROFILE, "n")
    w.ask(DOMAIN, "")
    w.ask("Activate certificate (y/[n]): ", "y")
    w.ask("User name(ENTER for current user): ", "")


def spb_activate_certificate(w, ctx):
    w.go("Modules...", "SPB...", "Activate Certificate")
    w.ask("Option: ", "4")   # the CA of CSPB-4
    w.ask("Serial Number: ", "ab12")
    w.ask(DOMAIN, "")
    w.ask("User name(ENTER for current user): ", "")
    w.ask(CIP, "n")


ENTRIES = {
    "skeep-new": dict(walk=skeep_new, at="X.509 (y/[n]):", code=150001, success="Secret created successfully.",
                      lost=f"Secret '{SECRET}' may have been created", acted=lambda hsm: SECRET in _secrets(hsm)),
    "skeep-remove": dict(walk=after_new("Remove", (PAUSE, ""),
                                        ("Are you sure you want to remove this secret (y/[n]): ", "y")),
                         at="Are you sure you want to remove this secret (y/[n]): ", code=150005,
                         success="Secret removed successfully.", lost=f"Secret '{SECRET}' may have been removed",
                         acted=lambda hsm: SECRET not in _secrets(hsm)),
    "skeep-split": dict(walk=after_new("Split", ("Total number of parts (N): ", "3"),
                                       ("Quorum to recover the secret (M): ", "2")),
                        at="Quorum to recover the secret (M): ", code=150002, success="Share 1 successfully split.",
                        lost=f"Secret '{SECRET}' may have been split",
                        # a split leaves the secret as it was: the words are the answer
                        acted="nothing",
                        # a first signal: the split is said, and its shares, a custodian's screen
                        # each behind a pause, are not shown to a console being ended
                        endings={e: {"said": f"Secret '{SECRET}' was split, but the console was ended before its "
                                             "shares were shown: split it again."}
                                 for e in ("Ctrl-C", "SIGTERM", "SIGHUP")}),
    "spb-generate-key": dict(walk=spb_generate_key, at=PROFILE, code=2, success="Key generated successfully.",
                             lost="may have been generated", acted=_named("k_12345678_")),
    "spb-import-pkcs8": dict(walk=spb_import_pkcs8, setup=spb_pkcs8_file, at=PROFILE, code=48,
                             success="File imported successfully.", lost="may have been imported",
                             acted=_named(f"k_{ISPB}_")),
    "spb-import-certificate": dict(walk=spb_import_certificate, setup=spb_key_and_certificate, at=CIP, code=40005,
                                   success="Certificate imported successfully.",
                                   lost="The certificate may have been imported", acted=_named(f"c_{ISPB}_")),
    "spb-import-pkcs12": dict(walk=spb_import_pkcs12, setup=spb_pkcs12_file,
                              at="User name(ENTER for current user): ", code=40005,
                              success="File loaded successfully.",
                              lost="The private key may have been imported, and the certificate too",
                              # anything of the file: a refused certificate takes the key back
                              acted=lambda hsm: bool(_objects(hsm))),
    # the same import ended at its first request, the private key's
    "spb-import-pkcs12-key": dict(walk=spb_import_pkcs12, setup=spb_pkcs12_file,
                                  at="User name(ENTER for current user): ", code=19,
                                  success="File loaded successfully.",
                                  lost="The private key may have been imported, and the certificate too",
                                  acted=lambda hsm: bool(_objects(hsm))),
    # the certificate refused: the key the import made is taken back (its
    # removal, request 3, is the step ended); the file's import fails
    # whatever the removal's answer, and the HSM keeps the key only when
    # the removal is refused
    "spb-import-pkcs12-takeback": dict(
        walk=spb_import_pkcs12, setup=spb_pkcs12_file, at="User name(ENTER for current user): ", code=3,
        before=({"kind": "error", "code": 5009, "read_payload": True, "for_code": 40005},),
        success="File loaded successfully.",
        lost="The private key may have been imported, and the certificate too",
        acted=lambda hsm: bool(_objects(hsm)),
        endings=dict({e: {"said": "Nothing of the file is on the HSM.", "acted": False}
                      for e in ("Ctrl-C", "SIGTERM", "SIGHUP")},
                     answered={"said": "Nothing of the file is on the HSM.", "status": 100, "acted": False},
                     refused={"said": "could not be taken back", "acted": True},
                     **{e: {"acted": False} for e in ("answer lost", "SIGTERM twice", "Ctrl-C twice",
                                                      "closed terminal")}),
        # the end of input at the last question is spb-import-pkcs12's
        not_drawn=("quit",)),
    "spb-activate-certificate": dict(walk=spb_activate_certificate, setup=spb_imported_certificate, at=CIP,
                                     code=40003, success="Certificate activated successfully.",
                                     lost="Certificate '04@ab12' may have been activated",
                                     acted=lambda hsm: ISPB in _objects(hsm)),
}

SITES = {
    "skeep-new": ("apps/vkshell/screens/modules/safekeeping.cpp | HSMSubSafeKeepingOptNew | SKeepNewSecret",),
    "skeep-remove": ("apps/vkshell/screens/modules/safekeeping.cpp | HSMSubSafeKeepingOptRemove | SKeepRemoveSecret",),
    "skeep-split": ("apps/vkshell/screens/modules/safekeeping.cpp | HSMSubSafeKeepingOptSplit | SKeepSplitSecret",),
    "spb-generate-key": ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptGenKey | DSPBGenerateKey",),
    "spb-import-pkcs8": ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptImportPKCS8 | DPKCS8ImportKey",),
    "spb-import-certificate":
        ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptImportCert | DSPBImportCertificate",),
    "spb-import-pkcs12": ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptImportPKCS12 | DSPBImportPKCS12",),
    "spb-import-pkcs12-takeback":
        ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptImportPKCS12 | DSPBImportPKCS12",),
    "spb-import-pkcs12-key":
        ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptImportPKCS12 | DSPBImportPKCS12",),
    "spb-activate-certificate":
        ("apps/vkshell/screens/modules/spb.cpp | HSMSubSPBOptActivateCert | DSPBActivateCertificate",),
}
