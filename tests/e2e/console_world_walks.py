# SPDX-License-Identifier: Apache-2.0
"""Walks of the console's screens for the world-side inventory
(test_console_world_inventory.py): each walk answers one screen from the
main menu to its last answer, and its setup puts what the screen needs on
the HSM or on disk before the world is read. The walks of a group share
one console (GROUPS): their login, command-line flags and firmware."""
import os
import re

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import modes

from console_objects_support import openssl
from console_payment_support import (AES128, AES256, TDES112, aes, eft_reference, generate, openssl_kcv, put_key,
                                     run, tdes)
from test_console_multistep import OPERATOR, OPERATOR_PWD
from vkshell_users_support import add_user

EFTD_USER = "eftd2"
KEK3 = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
IV8 = bytes.fromhex("0102030405060708")
PAUSE = "Press ENTER key to continue..."
EXPORTABLE, PROFILE = "Exportable (y/[n]):", "Define an Usage Profile (y/[n]):"
# What one walk passes to a later one of its group (an access token's text).
SHARED = {}


def key(name, alg, data):
    """A setup: a clear key of the operator's."""
    return lambda hsm, ctx: put_key(hsm, name, alg, data, owner=OPERATOR)


def both(*setups):
    def run_all(hsm, ctx):
        for setup in setups:
            setup(hsm, ctx)
    return run_all


def newbie(hsm, ctx):
    add_user(hsm.sim, "newbie", "Token-Pass-01", 0)


# ---- key generation ------------------------------------------------------------------------------
def generated(entry, name, *choices, blockchain=False):
    """A key of the Generate menu: its name, the chooser's options, not
    exportable, no usage profile."""
    def walk(s, ctx):
        s.go("Generate...", entry)
        s.ask("Key Name (HSM): ", name)
        for choice in choices:
            s.ask("Option: ", choice)
        s.ask(EXPORTABLE, "n")
        if blockchain:
            s.ask("Mark as blockchain compatible (y/[n]):", "n")
        s.ask(PROFILE, "n")
    return walk


def map_object(s, ctx):
    s.go("Generate...", "MAP")
    s.ask("MAP Name (HSM): ", "m1")
    s.ask("Slot 1: ", "a")
    s.ask("Slot 2: ", "b")


def p11_map(s, ctx):
    s.go("Generate...", "PKCS11 MAP")
    s.ask("MAP Name (HSM): ", "p1")
    s.ask("Target Object: ", "t1")
    for prompt in ("Associate(ENTER for none): ", "CKA_CLASS(hexa/[0x0]): ", "CKA_APPLICATION(ENTER for none): ",
                   "CKA_ID(ENTER for none): ", "CKA_LABEL(ENTER for none): ", "CKA_TRUSTED([y]/n): ",
                   "CKA_WRAP_WITH_TRUSTED([y]/n): ", "CKA_LOCAL([y]/n): ", "CKA_KEY_GEN_MECHANISM(hexa/[0x0]): ",
                   "CKA_CERTIFICATE_CATEGORY(n/[0]): "):
        s.ask(prompt, "")


# ---- key transfer under a KEK, TR-31 and BYOK -----------------------------------------------------
def kek_sym_setup(hsm, ctx):
    put_key(hsm, "kek3", 2, KEK3, owner=OPERATOR)
    p = sym_padding.PKCS7(64).padder()
    with open(os.path.join(ctx, "..", "sym.bin"), "wb") as f:
        f.write(run(tdes(KEK3), modes.CBC(IV8), p.update(AES128) + p.finalize()))


def kek_sym_import(s, ctx):
    s.go("Import...", "Symmetric Keys", "With KEK")
    s.ask("File (local): ", os.path.join(ctx, "..", "sym.bin"))
    s.ask("Key name (HSM): ", "kw_sym")
    s.ask("Option: ", "4")   # AES
    s.ask("Option: ", "1")   # 128 bits
    s.ask(EXPORTABLE, "y")
    s.ask(PROFILE, "n")
    s.ask("Key Encryption Key (HSM): ", "kek3")
    s.ask("Option: ", "2")   # PKCS #5
    s.ask("Option: ", "2")   # CBC
    s.ask("IV (16 hexadecimal characters): ", IV8.hex())


def kek_asym_setup(hsm, ctx):
    put_key(hsm, "keka", 9, AES256, owner=OPERATOR)
    pair = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    der = pair.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())
    p = sym_padding.PKCS7(128).padder()
    with open(os.path.join(ctx, "..", "rsa.bin"), "wb") as f:
        f.write(run(aes(AES256), modes.CBC(bytes(16)), p.update(der) + p.finalize()))


def kek_asym_import(s, ctx):
    s.go("Import...", "Asymmetric Keys", "With KEK")
    s.ask("File (local): ", os.path.join(ctx, "..", "rsa.bin"))
    s.ask("Key name (HSM): ", "kw_rsa")
    s.ask("Option: ", "1")   # RSA
    s.ask("Option: ", "2")   # 1024 bits
    s.ask(EXPORTABLE, "n")
    s.ask(PROFILE, "n")
    s.ask("Key Encryption Key (HSM): ", "keka")
    s.ask("Option: ", "2")
    s.ask("Option: ", "2")
    s.ask("IV (32 hexadecimal characters): ", bytes(16).hex())


def tr31_setup(hsm, ctx):
    put_key(hsm, "kbpk", 2, TDES112, owner=OPERATOR)
    rc, block = eft_reference("tr31-wrap", TDES112.hex(), "tdea", "K0", "T", "B", "E", TDES112.hex())
    assert rc == 0, block
    with open(os.path.join(ctx, "..", "in.tr31"), "w") as f:
        f.write(block)


def tr31_import(s, ctx):
    s.go("Import...", "Symmetric Keys", "TR-31")
    s.ask("File (local): ", os.path.join(ctx, "..", "in.tr31"))
    s.ask("KBPK Name (HSM): ", "kbpk")
    s.ask("Key name (HSM): ", "kw_tr31")
    s.ask(EXPORTABLE, "y")
    s.ask(PROFILE, "n")


def kek_export(s, ctx):
    s.go("Export...", "Symmetric Keys", "With KEK")
    s.ask("Key name (HSM): ", "kw_sym")
    s.ask("Key Encryption Key (HSM): ", "kek3")
    s.ask("Option: ", "1")   # zero padding
    s.ask("Option: ", "1")   # ECB
    s.ask("Output File (local) (ENTER to dump on screen): ", os.path.join(ctx, "wrapped.bin"))


def tr31_export(s, ctx):
    s.go("Export...", "Symmetric Keys", "TR-31")
    s.ask("KBPK Name (HSM): ", "kbpk")
    s.ask("Key name (HSM): ", "kw_sym")
    s.ask("Use default options ([y]/n): ", "")
    s.ask("Output File (local) (ENTER to dump on screen): ", os.path.join(ctx, "out.tr31"))


def vault(name):
    """A setup: the vault's public key file and the key to export."""
    def setup(hsm, ctx):
        path = os.path.join(ctx, "..", "vault.pub")
        if not os.path.exists(path):
            pair = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            with open(path, "wb") as f:
                f.write(pair.public_key().public_bytes(serialization.Encoding.DER,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo))
        put_key(hsm, name, 9, AES256, owner=OPERATOR)
    return setup


def byok(entry, name, extra, out):
    def walk(s, ctx):
        s.go("Export...", "BYOK", entry)
        s.ask("Key name (HSM): ", name)
        s.ask("Public Key File (local): ", os.path.join(ctx, "..", "vault.pub"))
        for prompt, answer in extra:
            s.ask(prompt, answer)
        s.ask("Output File (local, use .byok as extension) (ENTER to dump on screen): ", os.path.join(ctx, out))
    return walk


def p8_setup(hsm, ctx):
    pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
    with open(os.path.join(ctx, "..", "in.p8"), "wb") as f:
        f.write(openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:p8password", "-outform", "DER",
                        data=pem))
    with open(os.path.join(ctx, "..", "clear.p8"), "wb") as f:
        f.write(openssl("pkcs8", "-topk8", "-nocrypt", "-outform", "DER", data=pem))


def p8_import(s, ctx):
    s.go("Import...", "Asymmetric Keys", "PKCS#8")
    s.ask("File (local): ", os.path.join(ctx, "..", "in.p8"))
    s.ask("Option: ", "1")   # RSA
    s.ask("Option: ", "2")   # 1024 bits
    s.secret("Password (ENTER for clear text import): ", "p8password")
    s.ask(EXPORTABLE, "n")
    s.ask(PROFILE, "n")
    s.ask("Key Name (HSM): ", "p8key")


# ---- object permissions and the object backup --------------------------------------------------
def grant(s, ctx):
    s.go("Permissions...", "Add")
    s.ask("User name: ", "newbie")
    s.ask("Create/Read", "n")
    s.ask("Delete/Read", "n")
    s.ask("Read", "y")
    s.ask("Update", "n")


def revoke(s, ctx):
    s.go("Permissions...", "Remove")
    s.ask("User name: ", "newbie")


def object_backup(s, ctx):
    s.go("Key Backup...", "Backup")
    s.ask("Name (HSM): ", "kw_sym")
    s.secret("Password: ", "Backup-Pw-01")
    s.secret("Confirm password: ", "Backup-Pw-01")
    s.ask("Local file to save backup: ", os.path.join(ctx, "kw_sym.bkp"))


def object_restore(s, ctx):
    s.go("Key Backup...", "Restore")
    s.ask("Continue backup restoring (y/[n]): ", "y")
    s.ask("Local file to read key backup: ", os.path.join(ctx, "kw_sym.bkp"))
    s.secret("Password: ", "Backup-Pw-01")
    s.ask("Restored key id (HSM): ", "kw_back")


# ---- working keys, EMV requests, SPB ---------------------------------------------------------------
KEK_PROMPT = "Key Encryption Key (DES or 3DES) (HSM): "


def working_export(s, ctx):
    s.go("Modules...", "EFT...", "Export Key...", "With KEK DES/3DES")
    s.ask("Key name (HSM): ", "wk")
    s.ask(KEK_PROMPT, "wkek")
    s.ask("Option: ", "1")   # raw


def working_import(s, ctx):
    s.go("Modules...", "EFT...", "Import Key...", "With KEK DES/3DES")
    s.ask(KEK_PROMPT, "wkek")
    s.ask("Imported Key Name (HSM): ", "wk_in")
    s.ask("Option: ", "2")   # 3DES 112
    s.ask(EXPORTABLE, "y")
    s.ask(PROFILE, "n")
    s.ask("Option: ", "1")   # raw
    s.ask("Multiple keys (y/[n]): ", "n")
    s.ask(PAUSE, "")
    s.ask("Key material Part 1 (32 hexadecimal characters):", run(tdes(KEK3), modes.ECB(), TDES112).hex())
    s.ask("Key Check Value (6 hexadecimal characters):", openssl_kcv(TDES112, 2).hex())


def issuer_key(hsm, ctx):
    generate(hsm, "ik", 5, owner=OPERATOR)


def emv_csr(s, ctx):
    s.go("Modules...", "EFT...", "EMV CSR")
    s.ask("RSA Key Name (HSM): ", "ik")
    s.ask("Option: ", "1")   # Visa: the request and its hash
    s.ask("Tracking Number(6): ", "0A0B0C")
    s.ask("Service ID(8): ", "11223344")
    s.ask("Issuer ID(BIN)(8): ", "45678901")
    s.ask("Cert. Exp. Date(MMYY): ", "1229")
    s.ask("File (local): ", os.path.join(ctx, "req"))


def spb_cert_setup(hsm, ctx):
    folder = os.path.join(ctx, "..")
    key_pem = os.path.join(folder, "spb_k.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key_pem)
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", key_pem, "-outform", "DER", "-out",
            os.path.join(folder, "spb_k.der"))
    openssl("req", "-x509", "-key", key_pem, "-out", os.path.join(folder, "spb_c.pem"), "-days", "30",
            "-set_serial", "0xAB12", "-subj", "/OU=ISPB-87654321/OU=CSPB-4/CN=Banco Teste")
    openssl("x509", "-in", os.path.join(folder, "spb_c.pem"), "-outform", "DER", "-out",
            os.path.join(folder, "spb_c.der"))


def spb_pkcs8(s, ctx):
    s.go("Modules...", "SPB...", "Import PKCS#8")
    s.ask("File (local): ", os.path.join(ctx, "..", "spb_k.der"))
    s.ask("Option: ", "1")   # RSA
    s.ask("Option: ", "2")   # 1024 bits
    s.secret("Password (ENTER for clear text import): ", "")
    s.ask("ISPB: ", "87654321")
    s.ask("Domain (optional, ENTER for none): ", "")
    s.ask(EXPORTABLE, "n")
    s.ask(PROFILE, "n")


def spb_certificate(s, ctx):
    s.go("Modules...", "SPB...", "Import Certificate")
    s.ask("Domain (optional, ENTER for none): ", "")
    s.ask("File (local): ", os.path.join(ctx, "..", "spb_c.der"))
    s.ask("Activate certificate (y/[n]): ", "y")
    s.ask("Use CIP(y/[n]):", "n")


# ---- HSM administration and users ------------------------------------------------------------------
def hsm_backup(s, ctx):
    s.pick("Backup...", "right")
    s.pick("Backup")
    s.ask("Use windows credential (y/[n]): ", "n")
    s.secret("Password: ", "Pin-0008")
    s.secret("Confirm password: ", "Pin-0008")
    s.ask("Local file to save backup: ", os.path.join(ctx, "hsm.bkp"))


def after_backup(hsm, ctx):
    """An object the backup does not hold: the restore takes it away."""
    put_key(hsm, "after_backup", 7, AES128, owner=OPERATOR)


def hsm_restore(s, ctx):
    s.pick("Backup...", "right")
    s.pick("Restore")
    s.ask("Continue backup restoring (y/[n]): ", "y")
    s.ask("Local file to read backup: ", os.path.join(ctx, "hsm.bkp"))
    s.ask("Restore network information (y/[n]): ", "n")
    s.ask("Use windows credential (y/[n]): ", "n")
    s.secret("Password: ", "Pin-0008")


def upack_setup(hsm, ctx):
    import hashlib
    import struct
    head = struct.pack("<I", 61001) + b"sim update".ljust(256, b"\0")
    body = bytes(range(256)) * 8
    signature = hashlib.sha512(head + body).digest().ljust(128, b"\0")
    with open(os.path.join(ctx, "..", "fw.upack"), "wb") as f:
        f.write((head + signature).ljust(516, b"\0") + body)


def firmware(s, ctx):
    s.pick("Firmware Update", "right")
    s.ask("Continue updating firmware (y/[n]): ", "y")
    s.ask("Local file to read upack: ", os.path.join(ctx, "..", "fw.upack"))
    s.ask("Confirm sending upack to HSM (y/[n]): ", "y")


def user_block(s, ctx):
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "newbie")
    s.ask("Option: ", "3")   # Block
    s.ask("Confirm blocking user 'newbie' (y/[n]): ", "y")


def user_permissions(s, ctx):
    s.pick("Attributes", "centre")
    s.ask("User ID: ", "newbie")
    s.ask("Option: ", "1")   # System permissions
    for prompt, answer in (("Create/Remove Users", "y"), ("List Users", "y"), ("Remote Info", "n"),
                           ("Backup/Restore", "n"), ("Firmware Update", "n")):
        s.ask(prompt, answer)


# ---- access tokens ------------------------------------------------------------------------------------
def token_issue(date, keep):
    def walk(s, ctx):
        s.pick("Access Tokens...", "centre")
        s.pick("Issue")
        s.ask("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): ", date)
        shown = s.con.expect("Expiration date: ")
        if keep:
            SHARED["token"] = re.search(r"\n([A-Za-z0-9+/]{43}=)\n", shown).group(1)
    return walk


def token_revoke(s, ctx):
    s.pick("Access Tokens...", "centre")
    s.pick("Revoke")
    s.secret("Access Token: ", SHARED["token"])


def token_gc(s, ctx):
    s.pick("Access Tokens...", "centre")
    s.pick("Run GC")
    s.ask("Run Access Tokens GC(y/[n]): ", "y")


# ---- the payment daemon's configuration --------------------------------------------------------
EFTD_EDIT = [("Message header length (int 1-255) [2]: ", "8"), ("PIN length (int 5-13) [4]: ", "6"),
             ("Restrict KCV (y/[n]): ", "y"), ("Set/delete alias? (y/[n]): ", "y"), ("Key name: ", "k1"),
             ("Alias (press ENTER to delete mapping): ", "a1")]


def eftd_choice(text):
    """The daemon's screen, and one of its choices by text."""
    def pick(s):
        s.go("Modules...", "VAR Udeduv")
        shown = s.con.expect("Option: ")
        number = re.search(r"^ ?(\d+) - " + re.escape(text) + r"$", shown, re.M).group(1)
        s.con.answer(number)
    return pick


def eftd_edit(s, ctx):
    eftd_choice("Edit")(s)
    for prompt, answer in EFTD_EDIT:
        s.ask(prompt, answer)


def eftd_authorize(s, ctx):
    eftd_choice("Authorize Host Commands")(s)
    s.ask("Do you want enable partition eftd2 (y/[n])? ", "y")


def eftd_reset(s, ctx):
    eftd_choice("Reset")(s)
    s.ask("Reset configuration (y/[n])? ", "y")


# name: (group, walk, setup, the inventory row it counts)
GROUPED = {
    "des-key": ("generate", generated("DES", "k_des"), None, ("keys/key_create.cpp", "ObjSubCreateOptDESKey")),
    "3des-key": ("generate", generated("3DES", "k_3des", "1"), None,
                 ("keys/key_create.cpp", "ObjSubCreateOpt3DESKey")),
    "arc4-key": ("generate", generated("ARC4", "k_arc4"), None, ("keys/key_create.cpp", "ObjSubCreateOptARC4Key")),
    "arc5-key": ("generate", generated("ARC5", "k_arc5"), None, ("keys/key_create.cpp", "ObjSubCreateOptARC5Key")),
    "hmac-key": ("generate", generated("HMAC", "k_hmac", "4"), None,
                 ("keys/key_create.cpp", "ObjSubCreateOptHMACKey")),
    "ecx-key": ("generate", generated("ECX", "k_ecx", "1", blockchain=True), None,
                ("keys/key_create.cpp", "ObjSubCreateOptECXKey")),
    "pqc-key": ("generate", generated("PQC", "k_pqc", "1", "1"), None, ("keys/key_create.cpp", "ObjSubCreateOptPqc")),
    "ecc-key": ("generate", generated("ECC", "k_ecc", "1", "6", blockchain=True), None,
                ("keys/key_create.cpp", "ObjSubCreateOptECCKey")),
    "map": ("generate", map_object, None, ("keys/key_create.cpp", "ObjSubCreateOptMAPObj")),
    "p11-map": ("generate", p11_map, None, ("keys/key_create.cpp", "ObjSubCreateOptP11MAPObj")),
    "kek-import-sym": ("transfer", kek_sym_import, kek_sym_setup, ("keys/key_transfer.cpp", "ImportWrappedSymKey")),
    "kek-import-asym": ("transfer", kek_asym_import, kek_asym_setup,
                        ("keys/key_transfer.cpp", "ImportWrappedAsymKey")),
    "tr31-import": ("transfer", tr31_import, tr31_setup, ("keys/key_transfer.cpp", "ImportWrappedTR31")),
    "kek-export": ("transfer", kek_export, None, ("keys/key_transfer.cpp", "ExportWrappedKeyOption")),
    "tr31-export": ("transfer", tr31_export, None, ("keys/key_transfer.cpp", "ExportTR31Option")),
    "byok-azure": ("transfer", byok("Azure", "byok_az", [("Azure key identifier (kid): ", "kid-1")], "azure.byok"),
                   vault("byok_az"), ("keys/key_transfer.cpp", "ExportByok", "Azure")),
    "byok-aws": ("transfer", byok("AWS", "byok_aw", [("Option: ", "1")], "aws.byok"), vault("byok_aw"),
                 ("keys/key_transfer.cpp", "ExportByok", "AWS")),
    "pkcs8": ("transfer", p8_import, p8_setup, ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportP8")),
    "object-backup": ("transfer", object_backup, None, ("keys/permissions.cpp", "ObjOptBackup")),
    "object-restore": ("transfer", object_restore, None, ("keys/permissions.cpp", "ObjOptRestore")),
    "grant": ("transfer", grant, newbie, ("keys/permissions.cpp", "ObjSubPermissionsOptAdd")),
    "revoke": ("transfer", revoke, None, ("keys/permissions.cpp", "ObjSubPermissionsOptRemove")),
    "working-export": ("modules", working_export, both(key("wk", 2, TDES112), key("wkek", 2, KEK3)),
                       ("modules/working_keys.cpp", "ExportWorkingKey")),
    "working-import": ("modules", working_import, None, ("modules/working_keys.cpp", "ImportWorkingKey")),
    "emv-csr": ("modules", emv_csr, issuer_key, ("modules/working_keys.cpp", "ExportEMVCSR")),
    "spb-pkcs8": ("modules", spb_pkcs8, spb_cert_setup, ("modules/spb.cpp", "HSMSubSPBOptImportPKCS8")),
    "spb-certificate": ("modules", spb_certificate, None, ("modules/spb.cpp", "HSMSubSPBOptImportCert")),
    "hsm-backup": ("admin", hsm_backup, None, ("admin/hsm_admin.cpp", "HSMSubBackupOptBackup")),
    "hsm-restore": ("admin", hsm_restore, after_backup, ("admin/hsm_admin.cpp", "HSMSubBackupOptRestore")),
    "firmware": ("admin", firmware, upack_setup, ("admin/hsm_admin.cpp", "HSMOptFirmwareUpdate")),
    "user-permissions": ("admin", user_permissions, newbie,
                         ("users/users.cpp", "UsrsOptAttributes", "System permissions")),
    "user-block": ("admin", user_block, None, ("users/users.cpp", "BlockUnblockUsr")),
    "token-issue": ("tokens", token_issue("", True), None, ("users/access_tokens.cpp", "UsrsSubAccessTokensOptIssue")),
    "token-revoke": ("tokens", token_revoke, None, ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRevoke")),
    # a token past its expiry, which the collector takes away
    "token-expired": ("tokens", token_issue("20200101", False), None,
                      ("users/access_tokens.cpp", "UsrsSubAccessTokensOptIssue")),
    "token-gc": ("tokens", token_gc, None, ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRunGC")),
    "eftd-authorize": ("eftd", eftd_authorize, None, ("modules/eft.cpp", "SetEftdActivation")),
    "eftd-edit": ("eftd", eftd_edit, None, ("modules/eft.cpp", "EftdConfigOption")),
    "eftd-reset": ("eftd", eftd_reset, None, ("modules/eft.cpp", "RestEFTDConfig")),
}

# group: (user, password, access mask, command-line flags, firmware or None)
GROUPS = {
    "generate": (OPERATOR, OPERATOR_PWD, 0x80, ("-l",), None),
    "transfer": (OPERATOR, OPERATOR_PWD, 0x80, (), None),
    "modules": (OPERATOR, OPERATOR_PWD, 0x80, (), None),
    "admin": (OPERATOR, OPERATOR_PWD, 0x80, (), None),
    "tokens": (OPERATOR, OPERATOR_PWD, 0x80, ("-ea",), None),
    "eftd": (EFTD_USER, OPERATOR_PWD, 0, (), "6.13.0.0"),
}
