# SPDX-License-Identifier: Apache-2.0
"""The keys' screens in the console's change walk (test_console_change_walk.py):
imports of keys, files and certificates (clear text, PKCS#8, PKCS#12 with its
PKCS#11 association and its take-back, under a KEK, TR-31), the maps, an
object's metadata and the object permissions granted and removed. An entry
is as console_changes_inventory.py describes; SITES names the changing
requests each one drives."""
import os

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import modes

from console_objects_support import objects, openssl
from console_payment_support import AES128, TDES112, eft_reference, put_key, run, tdes
from test_console_lost_replies import USER

EXPORTABLE, PROFILE = "Exportable (y/[n]):", "Define an Usage Profile (y/[n]):"
PUBLIC_NAME = "Public key name (ENTER for none): "
KEK3 = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
IV8 = bytes.fromhex("0102030405060708")
# What a second signal, or a closed terminal, says while the HSM holds the
# answer (the step's words, or the operation's as they stand then).
ENDED = "the console was ended before the HSM answered"


def made(name):
    return lambda hsm: name in objects(hsm, USER)


def gone(name):
    return lambda hsm: name not in objects(hsm, USER)


def at_once_said(words):
    """A second signal, or the terminal closed, says these words (the
    operation's own, naming what may exist at that step)."""
    return {ending: {"said": words} for ending in ("SIGTERM twice", "Ctrl-C twice", "closed terminal")}


def taken_back(words):
    """A take-back answered: its words (on standard error, with the
    failure they follow) in place of the operation's success line, which is
    never said; the operation failed all the same (100)."""
    out = {ending: {"said": words} for ending in ("Ctrl-C", "SIGTERM", "SIGHUP")}
    out["answered"] = {"said": words, "status": 100}
    return out


# ---- asymmetric imports ----------------------------------------------------------------------------
def ec_key_file(hsm, ctx):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-outform", "DER",
            "-out", os.path.join(ctx, "ec.der"))


def asym_clear_import(w, ctx):
    w.choose(4, 2, 2)   # Objects: import, asymmetric, clear text
    w.ask("File (local): ", os.path.join(ctx, "ec.der"))
    w.ask("Is the algorithm correct ([y]/n): ", "")
    w.ask(EXPORTABLE, "n")
    w.ask("Mark as blockchain compatible (y/[n]):", "n")
    w.ask(PROFILE, "n")
    w.ask("Private key name: ", "ak")


def public_key_file(hsm, ctx):
    pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
    with open(os.path.join(ctx, "pub.der"), "wb") as f:
        f.write(openssl("pkey", "-pubout", "-outform", "DER", data=pem))


def hsm_public_key_import(w, ctx):
    w.choose(4, 2, 5)   # Objects: import, asymmetric, the HSM's public key
    w.ask("File (local): ", os.path.join(ctx, "pub.der"))
    w.ask(EXPORTABLE, "n")
    w.ask(PROFILE, "n")
    w.ask("Public key name: ", "hp")


def p8_file(hsm, ctx):
    pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
    with open(os.path.join(ctx, "in.p8"), "wb") as f:
        f.write(openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:p8password", "-outform", "DER",
                        data=pem))


def p8_import(w, ctx):
    w.choose(4, 2, 3)   # Objects: import, asymmetric, PKCS#8
    w.ask("File (local): ", os.path.join(ctx, "in.p8"))
    w.ask("Option: ", "1")   # RSA
    w.ask("Option: ", "2")   # 1024 bits
    w.secret("Password (ENTER for clear text import): ", "p8password")
    w.ask(EXPORTABLE, "n")
    w.ask(PROFILE, "n")
    w.ask("Key Name (HSM): ", "p8key")


def p12_file(hsm, ctx):
    key, cert = os.path.join(ctx, "k.pem"), os.path.join(ctx, "c.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-subj", "/CN=walk", "-days", "30")
    openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-out", os.path.join(ctx, "in.p12"),
            "-passout", "pass:p12pass")


def p12_import(w, ctx):
    w.choose(4, 2, 4)   # Objects: import, asymmetric, PKCS#12
    w.ask("File (local): ", os.path.join(ctx, "in.p12"))
    w.secret("Private key password: ", "p12pass")
    w.ask(EXPORTABLE, "y")
    w.ask(PROFILE, "n")
    w.ask("Private key name: ", "pk")
    w.ask("X.509 certificate name (HSM): ", "pc")
    w.ask(PUBLIC_NAME, "pub")


def certificate_import(w, ctx):
    w.choose(4, 3, 1)   # Objects: import, others, certificate
    w.ask("File (local): ", os.path.join(ctx, "c.pem"))
    w.ask("File name (HSM): ", "cert1")


# ---- maps --------------------------------------------------------------------------------------------
def map_object(w, ctx):
    w.go("Generate...", "MAP")
    w.ask("MAP Name (HSM): ", "m1")
    w.ask("Slot 1: ", "a")
    w.ask("Slot 2: ", "b")


P11_MAP_QUESTIONS = ("Associate(ENTER for none): ", "CKA_CLASS(hexa/[0x0]): ", "CKA_APPLICATION(ENTER for none): ",
                     "CKA_ID(ENTER for none): ", "CKA_LABEL(ENTER for none): ", "CKA_TRUSTED([y]/n): ",
                     "CKA_WRAP_WITH_TRUSTED([y]/n): ", "CKA_LOCAL([y]/n): ", "CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ",
                     "CKA_CERTIFICATE_CATEGORY(n/[0]): ")


def p11_map(w, ctx):
    w.go("Generate...", "PKCS11 MAP")
    w.ask("MAP Name (HSM): ", "p1")
    w.ask("Target Object: ", "t1")
    for prompt in P11_MAP_QUESTIONS:
        w.ask(prompt, "")


# ---- imports under a KEK and TR-31 ---------------------------------------------------------------
def wrapped_file(hsm, ctx):
    put_key(hsm, "kek3", 2, KEK3, owner=USER)
    p = sym_padding.PKCS7(64).padder()
    with open(os.path.join(ctx, "sym.bin"), "wb") as f:
        f.write(run(tdes(KEK3), modes.CBC(IV8), p.update(AES128) + p.finalize()))


def wrapped_import(w, ctx):
    w.go("Import...", "Symmetric Keys", "With KEK")
    w.ask("File (local): ", os.path.join(ctx, "sym.bin"))
    w.ask("Key name (HSM): ", "kw_sym")
    w.ask("Option: ", "4")   # AES
    w.ask("Option: ", "1")   # 128 bits
    w.ask(EXPORTABLE, "y")
    w.ask(PROFILE, "n")
    w.ask("Key Encryption Key (HSM): ", "kek3")
    w.ask("Option: ", "2")   # PKCS #5
    w.ask("Option: ", "2")   # CBC
    w.ask("IV (16 hexadecimal characters): ", IV8.hex())


def tr31_file(hsm, ctx):
    put_key(hsm, "kbpk", 2, TDES112, owner=USER)
    rc, block = eft_reference("tr31-wrap", TDES112.hex(), "tdea", "K0", "T", "B", "E", TDES112.hex())
    assert rc == 0, block
    with open(os.path.join(ctx, "in.tr31"), "w") as f:
        f.write(block)


def tr31_import(w, ctx):
    w.go("Import...", "Symmetric Keys", "TR-31")
    w.ask("File (local): ", os.path.join(ctx, "in.tr31"))
    w.ask("KBPK Name (HSM): ", "kbpk")
    w.ask("Key name (HSM): ", "kw_tr31")
    w.ask(EXPORTABLE, "y")
    w.ask(PROFILE, "n")


# ---- an object's metadata ------------------------------------------------------------------------
def with_object(hsm, ctx):
    put_key(hsm, "ek", 7, AES128, attrs=0, owner=USER)


METADATA_QUESTIONS = ("CKA_SUBJECT [] (hex): ", "CKA_OBJECT_ID [] (hex): ", "HSM_OBJ_CNG_UTF8_ID [] (string): ",
                      "CKA_LABEL [ek] (string): ", "CKA_ID [] (hex): ", "CKA_APPLICATION [] (string): ",
                      "CKA_TRUSTED [no] (y/n): ", "CKA_JMIDP_SEC_DOMAIN [0] (int): ", "CKA_CERT_CATEGORY [0] (int): ",
                      "CKA_KEY_GEN_MECHANISM [0] (int): ", "CKA_WRAP_WITH_TRUSTED [no] (y/n): ",
                      "HSM_ASSOCIATE [] (string): ", "CKA_START_DATE [] (string): ", "CKA_END_DATE [] (string): ")


def metadata_edit(w, ctx):
    w.go("Attributes")
    w.ask("Name (HSM): ", "ek")
    w.ask("Option: ", "2")   # Edit Metadata
    for prompt in METADATA_QUESTIONS:
        w.ask(prompt, "my-label" if prompt.startswith("CKA_LABEL ") else "")


def label_of(hsm):
    return hsm.control({"cmd": "meta", "op": "get", "user": USER, "name": "ek"})["doc"].get("CKA_LABEL")


# ---- object permissions --------------------------------------------------------------------------
READ = 0x2


def with_grantee(acl):
    def setup(hsm, ctx):
        hsm.add_user("newbie", "Newbie-Pass-1", acl=acl)
    return setup


def acl_of(hsm):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"]["newbie"]["acl"]


def grant(w, ctx):
    w.go("Permissions...", "Add")
    w.ask("User name: ", "newbie")
    w.ask("Create/Read", "n")
    w.ask("Delete/Read", "n")
    w.ask("Read", "y")
    w.ask("Update", "n")


def revoke(w, ctx):
    w.go("Permissions...", "Remove")
    w.ask("User name: ", "newbie")


# The PKCS#11 association's public key import refused: the import is taken
# back (a removal per object it made).
ASSOCIATION_REFUSED = {"kind": "error", "code": 5004, "read_payload": True, "for_code": 19}
# The certificate's metadata read refused (the first after its write).
METADATA_READ_REFUSED = {"kind": "error", "code": 5004, "read_payload": True, "for_code": 54}
P12_LOST = "'pk', 'pc' may have been imported"

ENTRIES = {
    "asym-clear-import": dict(walk=asym_clear_import, setup=ec_key_file, at="Private key name: ", code=19,
                              success="File loaded successfully.", lost="Key 'ak' may have been imported",
                              acted=made("ak")),
    "hsm-public-key-import": dict(walk=hsm_public_key_import, setup=public_key_file, at="Public key name: ", code=19,
                                  success="File loaded successfully.", lost="Public key 'hp' may have been imported",
                                  acted=made("hp")),
    "pkcs8-import": dict(walk=p8_import, setup=p8_file, at="Key Name (HSM): ", code=48,
                         success="File imported successfully.", lost="Key 'p8key' may have been imported",
                         acted=made("p8key")),
    # A first signal while the file is imported: no association is made
    # after it, and what the import made is taken back (said so)
    "pkcs12-import": dict(walk=p12_import, setup=p12_file, at=PUBLIC_NAME, code=67,
                          success="File loaded successfully.", lost=P12_LOST, acted=made("pk"),
                          endings={e: {"said": "Nothing was imported: 'pk', 'pc' removed from the HSM again.",
                                       "acted": False} for e in ("Ctrl-C", "SIGTERM", "SIGHUP")}),
    # The association's public key import: a refusal takes the import back;
    # a lost answer names what is there and what may be; a second signal
    # says the operation's words (the public key may exist)
    "pkcs12-association": dict(walk=p12_import, setup=p12_file, at=PUBLIC_NAME, code=19,
                               success="File loaded successfully.", lost="May be on the HSM: 'pub'",
                               acted=made("pub"),
                               endings=at_once_said(f"'pk', 'pc' now exist, and public key 'pub' may exist: {ENDED}")),
    # The association refused, the import's first object removed again: the
    # take-back's answer said; a second signal names what was removed, may
    # be, and is still there.
    # The last question comes before the import: its end of input is the
    # import's entry
    "pkcs12-take-back": dict(walk=p12_import, setup=p12_file, at=PUBLIC_NAME, before=[ASSOCIATION_REFUSED], code=3,
                             success="File loaded successfully.", lost="May be on the HSM: 'pk'", acted=gone("pk"),
                             not_drawn=("quit",),
                             endings={**taken_back("Nothing was imported: 'pk', 'pc' removed from the HSM again."),
                                      **at_once_said(f"'pk' may have been removed; 'pc' is on the HSM: {ENDED}")}),
    # The certificate is said to be on the HSM before the step ends: a first
    # signal ends the console after those words
    "certificate-import": dict(walk=certificate_import, setup=p12_file, at="File name (HSM): ", code=25,
                               success="Certificate 'cert1' is on the HSM.", lost="'cert1' may have been imported",
                               acted=made("cert1")),
    # The certificate's metadata read refused after the write: the write
    # is taken back; the quit at the last question is the certificate's entry
    "certificate-take-back": dict(walk=certificate_import, setup=p12_file, at="File name (HSM): ",
                                  before=[METADATA_READ_REFUSED], code=3,
                                  success="File loaded successfully.", lost="May be on the HSM: 'cert1'",
                                  acted=gone("cert1"), not_drawn=("quit",),
                                  endings={**taken_back("Nothing was imported: 'cert1' removed from the HSM again."),
                                           **at_once_said(f"Certificate 'cert1' is on the HSM and may have been "
                                                          f"removed again: {ENDED}")}),
    "map-create": dict(walk=map_object, at="Slot 2: ", code=33, success="Map created successfully.",
                       lost="Map 'm1' may have been created", acted=made("m1")),
    # a legacy screen: shown with -l
    "p11-map-create": dict(walk=p11_map, flags=("-l",), at=P11_MAP_QUESTIONS[-1], code=38,
                           success="Map created successfully.", lost="Map 'p1' may have been created",
                           acted=made("p1")),
    "wrapped-key-import": dict(walk=wrapped_import, setup=wrapped_file, at="IV (16 hexadecimal characters): ",
                               code=42, success="File imported successfully.",
                               lost="Key 'kw_sym' may have been imported", acted=made("kw_sym")),
    "tr31-import": dict(walk=tr31_import, setup=tr31_file, at=PROFILE, code=30022,
                        success="File imported successfully.", lost="Key 'kw_tr31' may have been imported",
                        acted=made("kw_tr31")),
    "metadata-edit": dict(walk=metadata_edit, setup=with_object, at=METADATA_QUESTIONS[-1], code=54,
                          success="Metadata of object 'ek' successfully changed.",
                          lost="The HSM may have changed the metadata of object 'ek'",
                          acted=lambda hsm: label_of(hsm) == "my-label"),
    "object-permission-grant": dict(walk=grant, setup=with_grantee(0), at="Update", code=23,
                                    success="Permissions Read on keys/objects of user 'operator' successfully "
                                            "granted to user 'newbie'.",
                                    lost="The permissions of user 'newbie' may have been changed",
                                    acted=lambda hsm: acl_of(hsm) & READ != 0),
    "object-permission-revoke": dict(walk=revoke, setup=with_grantee(READ), at="User name: ", code=23,
                                     success="Permissions to user 'newbie' keys/objects of user 'operator' "
                                             "successfully removed.",
                                     lost="The permissions of user 'newbie' may have been removed",
                                     acted=lambda hsm: acl_of(hsm) & READ == 0),
}

SITES = {
    "asym-clear-import":
        ("apps/vkshell/screens/keys/clear_transfer.cpp | ObjSubImportSubAsymOptClearText | DImportKey",),
    "hsm-public-key-import":
        ("apps/vkshell/screens/keys/clear_transfer.cpp | ObjSubImportSubAsymOptImportHsmPubKey | DImportKey",),
    "pkcs8-import":
        ("apps/vkshell/screens/keys/clear_transfer.cpp | ObjSubImportSubAsymOptImportP8 | DPKCS8ImportKey",),
    "pkcs12-import":
        ("apps/vkshell/screens/keys/clear_transfer.cpp | ObjSubImportSubAsymOptImportPKCS12 | DImportPKCS12Buffer",),
    "pkcs12-association": ("apps/vkshell/screens/keys/clear_transfer.cpp | AssociateP11Keys | DAssociatePKCS11Key",),
    "pkcs12-take-back": ("apps/vkshell/screens/keys/clear_transfer.cpp | TakeBackImport | DRemoveObj",),
    "certificate-import": ("apps/vkshell/screens/keys/clear_transfer.cpp | ImportFileScreen | DWriteFileBuffer",),
    "certificate-take-back": ("apps/vkshell/screens/keys/clear_transfer.cpp | TakeBackImport | DRemoveObj",),
    "map-create": ("apps/vkshell/screens/keys/key_create.cpp | ObjSubCreateOptMAPObj | DGenerateMapObj",),
    "p11-map-create": ("apps/vkshell/screens/keys/key_create.cpp | ObjSubCreateOptP11MAPObj | DGeneratePkcs11Map",),
    "wrapped-key-import": ("apps/vkshell/screens/keys/key_transfer.cpp | ImportWrappedKey | DImportKey",),
    "tr31-import": ("apps/vkshell/screens/keys/key_transfer.cpp | ImportWrappedKeyTR31 | DEFTImportTR31",),
    "metadata-edit": ("apps/vkshell/screens/keys/object_info.cpp | GetCommonMetadataObjInfo | DManageObjMetadata",),
    "object-permission-grant": ("apps/vkshell/screens/keys/permissions.cpp | SendUserAcl | DSetUserParam",),
    "object-permission-revoke": ("apps/vkshell/screens/keys/permissions.cpp | SendUserAcl | DSetUserParam",),
}
