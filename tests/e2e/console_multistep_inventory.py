# SPDX-License-Identifier: Apache-2.0
"""Every console screen that makes more than one change (on the HSM or on
smart cards) or asks the HSM more than once for one operation, with the
line it shows when it succeeds and how it ends when a later step fails.

test_console_multistep.py scans the screens' sources: a screen whose code
(with the same file's helpers it calls) holds more than one change-making
call, or one inside a loop, and has no row here fails that test. Rows
marked with "table" are driven by its fault table: every request of the
operation, counted in a measuring run, is made to fail in turn.

Rows with "changes" are measured from the world's side by
test_console_world_inventory.py (what the HSM, the cards and the disk hold
afterwards); rows marked with "faults" are driven by that file's fault
table (the one request that makes their changes failing).

Keys are (source file under apps/vkshell/screens, handler function), and a
third word for one choice of a handler's own (a choice of the users'
Attributes, an export's vault).
"""

# How the screen ends when a step after the first change fails:
#   "undo"   the changes made are taken back, the words say nothing was made
#   "told"   a change that cannot be taken back is named (what now exists)
#   "one"    each run makes one change only (a choice of several, or a
#            check or a clean-up step around a single change): nothing to
#            undo, the failed step's error line and status 100 suffice
#   "none"   a failed later step leaves nothing: the earlier steps only read
INVENTORY = {
    ("users/users.cpp", "UsrsOptCreate"): dict(
        words="User 'newbie' successfully created.",
        changes=['user newbie made', 'user newbie second factor set'],
        success="User '{user}' successfully created.",
        steps="create user (21); with a second factor: OATH token (70003) or certificate (62)",
        on_failure="undo", note="a refused factor removes the user (22) once a login as it with the password "
                                "given shows it is still the one made (test_the_user_made_is_the_one_taken_back); "
                                "if that fails, says the user exists with a password only", table="create-user-totp"),
    ("users/users.cpp", "UsrsOptAttributes"): dict(
        words='successfully set.',
        changes=['user newbie changed: acl, oath'],
        success="System permissions of user '...' successfully changed. / ... successfully set.",
        steps="reads of the user, then one change per choice (access mask, type, block, second factor)",
        on_failure="one", note="a lost answer to a second factor's setting or reset says it may have been made; "
                               "a session that is gone ends the console", table="set-totp"),
    ("users/users.cpp", "SetResetTFAtoUsr"): dict(
        success="(through Attributes)", steps="one change per choice: set, reset or resync the second factor",
        on_failure="one", note="the factor is read whole before it is sent", table="set-totp"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCreateSvmk"): dict(
        words='Cards generation operation completed successfully.',
        changes=['card 0 written: file 16134, file 16135', 'card 1 written: file 16134, file 16135'],
        success="Cards generation operation completed successfully.",
        steps="the HSM makes the shares (once), then one shadow written per card",
        on_failure="told", note="a wrong PIN asks the same card again; giving up names the cards written "
                                "(test_a_wrong_pin_at_a_later_card_asks_that_card_again, "
                                "test_shadow_overwrite_asks_and_a_no_ends_the_set)"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCopySet"): dict(
        words='Copy set operation completed successfully.',
        changes=['card 2 written: file 16134, file 16135', 'card 3 written: file 16134, file 16135'],
        success="Copy set operation completed successfully.",
        steps="read N cards, the HSM recovers and splits again, one shadow (and label) per target card",
        on_failure="told", note="both HSM requests come before the first card is written "
                                "(test_copy_set_whose_hsm_step_fails_writes_no_card); a card that fails is named "
                                "with the set's cards written as in the creation "
                                "(test_set_whose_last_label_cannot_be_written_says_every_share_is_there)"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCopyCard"): dict(
        words='Copy card operation completed successfully.',
        changes=['card 4 written: file 16134, file 16135'],
        success="Copy card operation completed successfully.",
        steps="read one card, write one card (shadow, then label)", on_failure="told",
        note="a refused label says the card holds its new shadow "
             "(test_copy_card_whose_label_cannot_be_written_says_the_shadow_is_there)"),
    ("modules/components.cpp", "ImportKeyByParts"): dict(
        success="Key imported successfully.", steps="key parts combined in the HSM, one import", on_failure="one"),
    ("modules/components.cpp", "ImportKeyPartAsCustodian"): dict(
        words='Partition assembler has been granted read access',
        changes=['object boss/p1 made', 'user assembler changed: acl', 'user boss changed: trusts'],
        success="Partition ... has been granted read access ...",
        steps="the assembly partition's access word read, a part imported, read access granted",
        on_failure="undo", note="the word is read before the part is written; a refused grant removes the part; "
                                "if that fails, or the connection ended, says the part exists",
        table="custodian"),
    ("modules/eft.cpp", "EftdConfigOption"): dict(
        success="(the setting's new value)",
        steps="one setting per choice; Edit sends up to four, every answer checked before the first",
        on_failure="one", note="Edit names the settings changed before a step the HSM refused"),
    ("modules/spb.cpp", "HSMSubSPBOptDumpMessage"): dict(
        success="(the dump)", steps="a temporary key for the dump, removed with the session",
        on_failure="one"),
    ("admin/hsm_admin.cpp", "HSMOptTelemetry"): dict(
        success="(bound / unbound)", steps="bind or unbind, one per choice", on_failure="one"),
    ("admin/hsm_admin.cpp", "HSMSubLogsOptRetrieveLogs"): dict(
        words='Logs successfully retrieved.',
        changes=['file out/hsm.log made'],
        success="Logs successfully retrieved.", steps="log size and dates, then the log in pages",
        on_failure="none", note="reads only; the output file lands whole or not at all",
        table="logs-retrieve"),
    ("admin/replication.cpp", "IpFilterEntry"): dict(
        words='Entry IP: 10.20.30.40 successfully added.',
        changes=['ip_filter.entries changed'],
        success="Entry IP: ... added/removed.", steps="one filter change", on_failure="one"),
    ("admin/replication.cpp", "HSMSubIPFilterOptList"): dict(
        success="(the list)", steps="list reads", on_failure="none"),
    ("admin/replication.cpp", "HSMSubReplicationOptCrossCheck"): dict(
        success="(each node's probe result)", steps="the nodes read, then one probe per node", on_failure="none",
        note="a probe changes nothing; each is held as the node notifications sent the same way are"),
    ("admin/replication.cpp", "HSMSubIPFilterOptStatus"): dict(
        words="IP Filter is now enabled.",
        changes=['ip_filter.enabled changed'],
        success="(the new state)", steps="read the state, set it", on_failure="one"),
    ("admin/self_tests.cpp", "HSMSubTestsOptSymCrypt"): dict(
        success="Test completed successfully.", steps="a temporary key's parameters, encrypt, decrypt",
        on_failure="one"),
    ("admin/self_tests.cpp", "HSMSubTestsOptSVault"): dict(
        success="SVault operation executed successfully.", steps="one token or one data request",
        on_failure="none", note="the mask is checked before the request"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportPKCS12"): dict(
        words='File loaded successfully.', changes=['object boss/pc made', 'object boss/pk made', 'object boss/pub made'],
        success="File loaded successfully.",
        steps="a public key name checked free, the import (key and certificate), the PKCS#11 association "
              "(optional public key, metadata reads and updates)",
        on_failure="undo", note="a failed association removes the key, the certificate and the public key when "
                                "the association made it, never one made by another session, and only while it "
                                "still holds what the import put there (test_console_take_back); what cannot be "
                                "removed (or may exist after a lost answer) is named with what each answer proves",
        table="pkcs12"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubSymKeyOptImportClearText"): dict(
        success="Key imported successfully.", steps="one import per key kind chosen", on_failure="one"),
    ("keys/clear_transfer.cpp", "ImportFileScreen"): dict(
        success="File loaded successfully.",
        steps="write the object; a certificate: its metadata read, the PKCS#11 association with its key",
        on_failure="undo", note="a failed step after the write removes the certificate while it still holds the "
                                "bytes written (test_console_take_back); what cannot be removed is named",
        table="certificate"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptImportFile"): dict(
        success="File loaded successfully.", steps="(ImportFileScreen) one write", on_failure="one"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptImportCertificate"): dict(
        words='File loaded successfully.', changes=['object boss/cert1 made'],
        success="File loaded successfully.", steps="(ImportFileScreen)", on_failure="undo", table="certificate"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptImportCertChain"): dict(
        success="File loaded successfully.", steps="(ImportFileScreen) one write", on_failure="one"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubOtherOptPSKC"): dict(
        words='File translated successfully.',
        changes=['file out/12345678 made', 'file out/token-2 made'],
        success="File translated successfully.",
        steps="key check, translate (70006), then one file per token (all made ready, then named)",
        on_failure="told", note="the output folder is checked before the HSM is asked; a blob that cannot take "
                                "its name leaves the others named as written or not", table="pskc"),
    ("keys/key_create.cpp", "CreateFixedSizeKey"): dict(
        success="Key generated successfully.",
        steps="the key generated, then its parameters read for the status line (DDestroyKey only closes the "
              "handle: no key is replaced)",
        on_failure="one", note="a failed read after the generation leaves the key, named as generated; a lost "
                               "answer says the key may have been generated", table="desx-key"),
    ("keys/object_info.cpp", "ObjOptAttributes"): dict(
        words="Metadata of object 'ek' successfully changed.",
        changes=['object boss/ek changed: metadata'],
        success="Object '...' successfully blocked. / Metadata of object '...' successfully changed.",
        steps="one change per action (block or unblock, the metadata written whole); reads before it",
        on_failure="one", note="a failed read is said; a lost answer to the metadata write says it may have "
                               "changed", table="metadata"),
    ("users/users.cpp", "UsrsOptRemove"): dict(
        words="User 'newbie' successfully removed.",
        changes=['user newbie removed'],
        success="User '...' successfully removed.", steps="the removal, once confirmed", on_failure="one"),
    ("admin/hsm_admin.cpp", "HSMSubLogsOptClearLogs"): dict(
        words="Logs successfully cleared.",
        changes=['log changed'],
        success="Logs successfully cleared.", steps="the log's size read, the clear once confirmed",
        on_failure="one", note="a connection lost at the size read ends the screen before the question "
                               "(test_logs_clear_on_a_lost_connection_asks_nothing)"),
    ("admin/replication.cpp", "HSMSubReplicationOptSetDomain"): dict(
        words="Replication domain set successfully.",
        changes=['admin.domain changed'],
        success="Replication domain set successfully. / ... cleared successfully.",
        steps="the replication information read, the domain set once confirmed", on_failure="one",
        note="a failed read is said once (test_set_domain_whose_read_fails_says_it_once)"),
    ("modules/spb.cpp", "HSMSubSPBOptImportPKCS12"): dict(
        words="File loaded successfully.", changes=['object boss/11223344 made', 'object boss/5227F42312B34A6D50DF58E7C4ED1277 made', 'object boss/c_11223344__<time> made', 'object boss/k_11223344__<time> made'],
        success="File loaded successfully.",
        steps="one library call: the private key imported, then the certificate (its map and activation)",
        on_failure="undo", note="a refused certificate removes the key again (by the library); a refused removal "
                                "says the key is there, a lost answer what may be there; ending signals wait "
                                "for the HSM's answer (test_spb_pkcs12_refused_certificate_leaves_nothing)"),
    ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptRemove"): dict(
        words="Secret removed successfully.",
        changes=['object boss/s1 removed'],
        success="Secret removed successfully.", steps="the secret's kind read and shown, the removal once confirmed",
        on_failure="one"),
    ("keys/object_info.cpp", "ObjOptRemove"): dict(
        words="gone successfully removed.",
        changes=['object boss/gone removed'],
        success="<name> successfully removed.", steps="the removal, once confirmed", on_failure="one"),
    ("admin/replication.cpp", "HSMSubReplicationSubNodesOptAdd"): dict(
        words="Replication Node IP 10.0.0.1 successfully added.",
        changes=['admin.nodes changed'],
        success="Replication Node IP ... successfully added.", steps="one node added", on_failure="one"),
    ("users/users.cpp", "UsrsOptMyPassword"): dict(
        words="Password changed successfully.",
        changes=['user boss changed: password_sha256'],
        success="Password changed successfully.", steps="the old password checked by a login, then the change",
        on_failure="one"),
    ("modules/spb.cpp", "HSMSubSPBOptGenKey"): dict(
        words="Key generated successfully.",
        changes=['object boss/k_12345678__<time> made'],
        success="Key generated successfully.", steps="the key generated, then its parameters read for the status",
        on_failure="one"),
    ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptNew"): dict(
        words="Secret created successfully.",
        changes=['object boss/s1 made'],
        success="Secret created successfully.", steps="one new secret", on_failure="one"),
}

# Key generation screens all go through the same two steps.
for _name in ("CreateChosenKey", "ObjSubCreateOptDESKey", "ObjSubCreateOptDESXKey", "ObjSubCreateOptARC4Key",
              "ObjSubCreateOptARC5Key", "ObjSubCreateOpt3DESKey", "ObjSubCreateOptAESKey", "ObjSubCreateOptHMACKey",
              "ObjSubCreateOptECXKey", "ObjSubCreateOptPqc", "ObjSubCreateOptRSAKey", "ObjSubCreateOptECCKey"):
    INVENTORY[("keys/key_create.cpp", _name)] = dict(INVENTORY[("keys/key_create.cpp", "CreateFixedSizeKey")])
INVENTORY[("keys/key_create.cpp", "ObjSubCreateOptDESXKey")].update(words="Key generated successfully.",
                                                                  changes=["object boss/dk made"])
INVENTORY[("keys/key_create.cpp", "ObjSubCreateOptRSAKey")].update(words="Key generated successfully.",
                                                                 changes=["object boss/rk made"])
INVENTORY[("keys/key_create.cpp", "ObjSubCreateOptAESKey")].update(words="Key generated successfully.",
                                                                 changes=["object boss/ak made"])
for _name, _key in (("ObjSubCreateOptDESKey", "k_des"), ("ObjSubCreateOpt3DESKey", "k_3des"),
                    ("ObjSubCreateOptARC4Key", "k_arc4"), ("ObjSubCreateOptARC5Key", "k_arc5"),
                    ("ObjSubCreateOptHMACKey", "k_hmac"), ("ObjSubCreateOptECXKey", "k_ecx"),
                    ("ObjSubCreateOptPqc", "k_pqc"), ("ObjSubCreateOptECCKey", "k_ecc")):
    INVENTORY[("keys/key_create.cpp", _name)].update(words="Key generated successfully.",
                                                   changes=[f"object boss/{_key} made"])

# Screens of one change (or none), measured from the world's side as well:
# what the HSM and the disk hold afterwards is what their rows list. A row
# whose changes all come from one request ("one") has no later step to
# fail; its request failing is in test_console_world_inventory.py's fault
# table where it makes several changes at once.
INVENTORY.update({
    ("keys/key_create.cpp", "ObjSubCreateOptMAPObj"): dict(
        words="Map created successfully.", changes=["object boss/m1 made"], success="Map created successfully.",
        steps="one map made", on_failure="one"),
    ("keys/key_create.cpp", "ObjSubCreateOptP11MAPObj"): dict(
        words="Map created successfully.", changes=["object boss/p1 made"], success="Map created successfully.",
        steps="one PKCS#11 map made", on_failure="one"),
    ("keys/key_transfer.cpp", "ImportWrappedSymKey"): dict(
        words="File imported successfully.", changes=["object boss/kw_sym made"],
        success="File imported successfully.", steps="the KEK opened and read, the wrapped key imported",
        on_failure="one"),
    ("keys/key_transfer.cpp", "ImportWrappedAsymKey"): dict(
        words="File imported successfully.", changes=["object boss/kw_rsa made"],
        success="File imported successfully.", steps="the KEK opened and read, the wrapped key imported",
        on_failure="one"),
    ("keys/key_transfer.cpp", "ImportWrappedTR31"): dict(
        words="File imported successfully.", changes=["object boss/kw_tr31 made"],
        success="File imported successfully.", steps="the KBPK opened and read, the key block imported",
        on_failure="one"),
    ("keys/key_transfer.cpp", "ExportWrappedKeyOption"): dict(
        words="File exported successfully.", changes=["file out/wrapped.bin made"],
        success="File exported successfully.", steps="the key and the KEK opened, the export, one file written",
        on_failure="none"),
    ("keys/key_transfer.cpp", "ExportTR31Option"): dict(
        words="File exported successfully.", changes=["file out/out.tr31 made"],
        success="File exported successfully.",
        steps="the KBPK and the key opened, the block's size asked, the export, one file written",
        on_failure="none"),
    ("keys/key_transfer.cpp", "ExportByok", "Azure"): dict(
        words="File exported successfully.", changes=["file out/azure.byok made"],
        success="File exported successfully.",
        steps="the vault's public key made as a temporary object, the export, the public key removed, one file "
              "written",
        on_failure="undo", note="the temporary public key is removed on every way out, and a refused removal is "
                                "said (test_byok_temporary_key_left_is_said)"),
    ("keys/key_transfer.cpp", "ExportByok", "AWS"): dict(
        words="File exported successfully.", changes=["file out/aws.byok made"],
        success="File exported successfully.", steps="(as the Azure export)", on_failure="undo",
        note="(test_byok_temporary_key_left_is_said)"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportP8"): dict(
        words="File imported successfully.", changes=["object boss/p8key made"],
        success="File imported successfully.", steps="one import", on_failure="one"),
    ("keys/permissions.cpp", "ObjOptBackup"): dict(
        words="Backup created successfully.", changes=["file out/kw_sym.bkp made"],
        success="Backup created successfully.",
        steps="the object's kind read, the target made ready, the backup read, one file written",
        on_failure="none"),
    ("keys/permissions.cpp", "ObjOptRestore"): dict(
        words="Backup restored successfully.", changes=["object boss/kw_back made"],
        success="Backup restored successfully.", steps="the restore, then the new key's status read",
        on_failure="one", note="a failed read after the restore says the key was restored"),
    # The HSM keeps a grant twice: in the grantee's access word and in the
    # granting user's trust list; one request makes both.
    ("keys/permissions.cpp", "ObjSubPermissionsOptAdd"): dict(
        words="successfully granted to user 'newbie'.",
        changes=["user boss changed: trusts", "user newbie changed: acl"],
        success="Permissions ... successfully granted to user '...'.",
        steps="the user's access word read, the word written once", on_failure="one", faults="grant"),
    ("keys/permissions.cpp", "ObjSubPermissionsOptRemove"): dict(
        words="successfully removed.", changes=["user boss changed: trusts", "user newbie changed: acl"],
        success="Permissions to user '...' keys/objects of user '...' successfully removed.",
        steps="the user's access word read, the word written once", on_failure="one", faults="revoke"),
    ("modules/working_keys.cpp", "ExportWorkingKey"): dict(
        words="Key Check Value:", changes=[], success="(the block and its check value)",
        steps="both keys opened and read, the export (shown only)", on_failure="none"),
    ("modules/working_keys.cpp", "ImportWorkingKey"): dict(
        words="Key imported successfully.", changes=["object boss/wk_in made"], success="Key imported successfully.",
        steps="the KEK opened and read, one import", on_failure="one"),
    ("modules/working_keys.cpp", "ExportEMVCSR"): dict(
        words="File exported successfully.", changes=["file out/req.INP made", "file out/req.hash made"],
        success="File exported successfully.",
        steps="the key's information read, the request made by the HSM, then two files (the request and its "
              "hash, both made ready before either takes its name)",
        on_failure="told", note="a file that cannot take its name after the other did names both "
                                "(test_emv_request_whose_file_cannot_take_its_name_names_both)"),
    ("modules/spb.cpp", "HSMSubSPBOptImportPKCS8"): dict(
        words="File imported successfully.", changes=["object boss/k_87654321__<time> made"],
        success="File imported successfully.", steps="one import, then the key's status read", on_failure="one"),
    # The certificate, its map by CA and serial number and, activated, the
    # participant's map: one request.
    ("modules/spb.cpp", "HSMSubSPBOptImportCert"): dict(
        words="Certificate imported successfully.",
        changes=["object boss/78564670E4676DE8829629024EC646D0 made", "object boss/87654321 made",
                 "object boss/c_87654321__<time> made"],
        success="Certificate imported successfully.", steps="one import (the HSM makes the certificate and its maps)",
        on_failure="one", faults="spb-certificate"),
    ("admin/hsm_admin.cpp", "HSMSubBackupOptBackup"): dict(
        words="Backup created successfully.", changes=["file out/hsm.bkp made"],
        success="Backup created successfully.", steps="the target made ready, the backup streamed into it",
        on_failure="none"),
    ("admin/hsm_admin.cpp", "HSMSubBackupOptRestore"): dict(
        words="Backup restored successfully.", changes=["object boss/after_backup removed"],
        success="Backup restored successfully. ...", steps="one restore (every object replaced)",
        on_failure="one"),
    ("admin/hsm_admin.cpp", "HSMOptFirmwareUpdate"): dict(
        words="Upack successfully sent.", changes=["tools.upack changed"], success="Upack successfully sent. ...",
        steps="one pack sent", on_failure="one"),
    ("users/users.cpp", "UsrsOptAttributes", "System permissions"): dict(
        words="System permissions of user 'newbie' successfully changed.", changes=["user newbie changed: acl"],
        success="System permissions of user '...' successfully changed.",
        steps="the user read, the access word written, then read again for the screen", on_failure="one"),
    ("users/users.cpp", "BlockUnblockUsr"): dict(
        words="User 'newbie' successfully blocked.", changes=["user newbie changed: blocked"],
        success="User '...' successfully blocked. / ... unblocked.",
        steps="(through Attributes) the user's state read, the block once confirmed", on_failure="one"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptIssue"): dict(
        words="Access Token issued successfully.", changes=["user boss changed: access_tokens"],
        success="Access Token issued successfully.", steps="one token issued", on_failure="one"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRevoke"): dict(
        words="Access Token revoked successfully.", changes=["user boss changed: access_tokens"],
        success="Access Token revoked successfully.", steps="one token revoked", on_failure="one"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRunGC"): dict(
        words="Access Token GC executed successfully.", changes=["user boss changed: access_tokens"],
        success="Access Token GC executed successfully.", steps="one collection (expired tokens removed)",
        on_failure="one"),
    ("modules/eft.cpp", "SetEftdActivation"): dict(
        words="Partition eftd2 is now authorized.", changes=["admin.eftd.activ changed"],
        success="Partition ... is now authorized. / ... unauthorized.", steps="(through the daemon's screen) one "
        "activation", on_failure="one"),
    # Every setting back to its default: one request.
    ("modules/eft.cpp", "RestEFTDConfig"): dict(
        words="EFTd configuration completed successfully.",
        changes=["admin.eftd.activ changed", "admin.eftd.alias changed", "admin.eftd.msg-hdr-len changed",
                 "admin.eftd.pin-len changed", "admin.eftd.restrict-kcv changed"],
        success="EFTd configuration completed successfully.", steps="(through the daemon's screen) one reset",
        on_failure="one", faults="eftd-reset"),
})
# Edit sends each setting on its own: several changes.
INVENTORY[("modules/eft.cpp", "EftdConfigOption")].update(
    words="EFTd configuration completed successfully.",
    changes=["admin.eftd.alias changed", "admin.eftd.msg-hdr-len changed", "admin.eftd.pin-len changed",
             "admin.eftd.restrict-kcv changed"],
    on_failure="told", faults="eftd-edit",
    note="Edit names the settings changed before a step the HSM refused or whose answer was lost "
         "(test_a_refused_step_names_the_settings_already_changed)")
