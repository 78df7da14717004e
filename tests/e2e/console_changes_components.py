# SPDX-License-Identifier: Apache-2.0
"""Entries of the console's change walk (test_console_change_walk.py) for
the key-component screens and the working-key import: the single-session
ceremonies (3DES and AES parts), the distributed ceremony's custodian part
(its import, the assembly partition's grant, the part taken back after a
refused grant) and assembly, and a key imported under a KEK. The typed key
parts are secrets, read without echo. See console_changes_inventory.py for
an entry's fields."""
import signal

from cryptography.hazmat.primitives.ciphers import modes

from console_changes_inventory import OPERATION_FAILED
from console_payment_support import TDES112, kcv_cmac, objects, openssl_kcv, put_key, run, tdes, xor
from test_console_lost_replies import USER
from test_console_multistep import PAUSE

COMPONENTS = ("Modules...", "EFT...", "Import Key...", "Key Components")
FINAL_KCV = "Final Key Check Value (6 hexadecimal characters):"
KCV = "Key Check Value (6 hexadecimal characters):"
PART = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
ASSEMBLER_ACL = 0x80 | 0x400
TAKEN_BACK = "Key part 'p1' was removed again: nothing was imported."
TDES_PARTS = [bytes.fromhex("1111111111111111FEDCBA9876543210")]
TDES_PARTS.append(xor(TDES_PARTS[0], TDES112))
AES_PARTS = [bytes(range(16)), bytes(range(16, 32)), bytes(range(32, 48))]


def _has(name):
    return lambda hsm: name in objects(hsm, USER)


def _parts(w, parts, kcv):
    for n, part in enumerate(parts, 1):
        w.ask(PAUSE, "")
        w.secret(f"Key material Part {n} ({2 * len(part)} hexadecimal characters):", part.hex())
        w.ask(KCV, kcv(part).hex())
    w.ask(PAUSE, "")


def tdes_parts(w, ctx):
    w.go(*COMPONENTS, "Single-Session Key Ceremony")
    w.ask("Option: ", "2")
    w.ask("Use 2 parts (y/[n]):", "y")
    w.ask("Key Name (HSM): ", "tk")
    w.ask("Size (bits): ", None)
    w.ask("Option: ", "1")
    _parts(w, TDES_PARTS, lambda p: openssl_kcv(p, 2))
    w.ask(FINAL_KCV, openssl_kcv(TDES112, 2).hex())


def aes_parts(w, ctx):
    w.go(*COMPONENTS, "Single-Session Key Ceremony")
    w.ask("Option: ", "3")
    w.ask("Key Name (HSM): ", "aesk")
    w.ask("Size (bits):", None)
    w.ask("Option: ", "1")
    w.ask("Exportable (y/[n]):", "y")
    w.ask("Define an Usage Profile (y/[n]):", "n")
    w.ask("Check value format:", None)
    w.ask("Option: ", "2")
    _parts(w, AES_PARTS, kcv_cmac)
    w.ask(FINAL_KCV, kcv_cmac(xor(*AES_PARTS)).hex())


def custodian(w, ctx):
    w.go(*COMPONENTS, "Distributed Key Ceremony...", "Import part as a custodian")
    w.ask("Key Assembly Partition: ", "assembler")
    w.ask("Part Name (HSM): ", "p1")
    w.ask("Option: ", "2")
    w.ask("Size (bits):", None)
    w.ask("Option: ", "1")
    w.secret("Key material Part (32 hexadecimal characters):", PART.hex())
    w.ask(KCV, openssl_kcv(PART, 2).hex())


def with_assembler(hsm, ctx):
    hsm.add_user("assembler", "Assembler-01", acl=ASSEMBLER_ACL)


def assembly(w, ctx):
    w.go(*COMPONENTS, "Distributed Key Ceremony...", "Assembly key")
    w.ask("Key Name (HSM): ", "merged")
    w.ask("Number of parts (2/[3]):", "2")
    for i in (1, 2):
        w.ask(f"Custodian {i}: ", f"cust{i}")
        w.ask(f"Part {i} Id: ", f"p{i}")
    w.ask("Expected KCV (6 hexadecimal characters):", openssl_kcv(TDES112, 2).hex())


def with_custodians_parts(hsm, ctx):
    """Two custodians' parts of TDES112, each custodian trusting the
    operator to read them."""
    for i, part in enumerate(TDES_PARTS, 1):
        hsm.add_user(f"cust{i}", "Custodian-01", acl=0)
        put_key(hsm, f"p{i}", 2, part, attrs=0x1a000000, owner=f"cust{i}")
        hsm.control({"cmd": "user_admin", "op": "trust", "truster": f"cust{i}", "trustee": USER, "perm": 2})


KEK = bytes.fromhex("00112233445566778899AABBCCDDEEFF")


def with_kek(hsm, ctx):
    put_key(hsm, "kek", 2, KEK, owner=USER)


def working_key(w, ctx):
    w.go("Modules...", "EFT...", "Import Key...", "With KEK DES/3DES")
    w.ask("Key Encryption Key (DES or 3DES) (HSM): ", "kek")
    w.ask("Imported Key Name (HSM): ", "wk")
    w.ask("Key Type: ", None)
    w.ask("Option: ", "2")
    w.ask("Exportable (y/[n]):", "y")
    w.ask("Define an Usage Profile (y/[n]):", "n")
    w.ask("Operation Type:", None)
    w.ask("Option: ", "1")
    w.ask("Multiple keys (y/[n]): ", "n")
    w.ask(PAUSE, "")
    w.ask("Key material Part 1 (32 hexadecimal characters):", run(tdes(KEK), modes.ECB(), TDES112).hex())
    w.ask(KCV, openssl_kcv(TDES112, 2).hex())


def _each_signal(**own):
    """The same own ending for each first signal, with its status."""
    return {name: dict(own, status=128 + number)
            for name, number in (("Ctrl-C", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP))}


ENTRIES = {
    "component-import-tdes": dict(walk=tdes_parts, at=FINAL_KCV, code=30005, success="Key imported successfully.",
                                  lost="Key 'tk' may have been imported", acted=_has("tk")),
    "component-import-aes": dict(walk=aes_parts, at=FINAL_KCV, code=30027, success="Key imported successfully.",
                                 lost="Key 'aesk' may have been imported", acted=_has("aesk")),
    "component-assembly": dict(walk=assembly, setup=with_custodians_parts,
                               at="Expected KCV (6 hexadecimal characters):", code=30030,
                               success="Key assembled successfully from X9.24 parts.",
                               lost="Key 'merged' may have been assembled", acted=_has("merged")),
    # The part's import, the first of the ceremony's two changes: a first
    # signal while it is at the HSM lets the import be answered, then the
    # grant is not asked and the part is taken back (said so).
    "custodian-part": dict(walk=custodian, setup=with_assembler, at=KCV, code=19,
                           success="Key part imported successfully as X9.24 custodian component.",
                           lost="Key part 'p1' may have been imported", acted=_has("p1"),
                           endings=_each_signal(said=TAKEN_BACK, acted=False)),
    # The grant of read access to the assembly partition, the second change
    "custodian-grant": dict(walk=custodian, setup=with_assembler, at=KCV, code=23,
                            success="Partition assembler has been granted read access",
                            lost="Key part 'p1' now exists in your partition",
                            acted=lambda hsm: _acl(hsm, "assembler") != ASSEMBLER_ACL,
                            # a refused grant takes the part back
                            endings={"refused": dict(said=TAKEN_BACK)}),
    # The part taken back after the grant was refused: the take-back's own
    # answer ends the operation as failed (the grant was refused), and
    # "acted" is the part removed.
    "custodian-take-back": dict(walk=custodian, setup=with_assembler, at=KCV, code=3,
                                before=({"kind": "error", "code": 5004, "read_payload": True, "for_code": 23},),
                                # the import fails whatever the removal's answer: its words are
                                # the take-back's (an error's, on standard error), never the success
                                success="Key part imported successfully as X9.24 custodian component.",
                                lost="Key part 'p1' may still exist in your partition",
                                acted=lambda hsm: "p1" not in objects(hsm, USER),
                                # (the grant refused with another code than the take-back's)
                                endings=dict({e: dict(said=TAKEN_BACK) for e in ("Ctrl-C", "SIGTERM", "SIGHUP")},
                                             answered=dict(said=TAKEN_BACK, status=OPERATION_FAILED)),
                                # the question before the take-back is custodian-part's: quitting
                                # there sends nothing, so nothing is taken back
                                not_drawn=("quit",)),
    "working-key-import": dict(walk=working_key, setup=with_kek, at=KCV, code=30021,
                               success="Key imported successfully.", lost="Key 'wk' may have been imported",
                               acted=_has("wk")),
}


def _acl(hsm, name):
    return hsm.control({"cmd": "user_admin", "op": "state"})["users"][name]["acl"]


SITES = {
    "component-import-tdes": ("apps/vkshell/screens/modules/components.cpp | ImportVisaParts | DEFTImportKey",),
    "component-import-aes": ("apps/vkshell/screens/modules/components.cpp | GetAESKeyParts | DEFTImportKey",),
    "component-assembly":
        ("apps/vkshell/screens/modules/components.cpp | AssembleKeyFromParts | DEFTMergeX9_24KeyParts",),
    "custodian-part": ("apps/vkshell/screens/modules/components.cpp | ImportKeyPartAsCustodian | DImportKey",),
    "custodian-grant": ("apps/vkshell/screens/modules/components.cpp | ImportKeyPartAsCustodian | DSetUserParam",),
    "custodian-take-back": ("apps/vkshell/screens/modules/components.cpp | ImportKeyPartAsCustodian | DRemoveObj",),
    "working-key-import": ("apps/vkshell/screens/modules/working_keys.cpp | ImportWorkingKey | DEFTKeKImport",),
}
