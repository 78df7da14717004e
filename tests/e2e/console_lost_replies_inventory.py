# SPDX-License-Identifier: Apache-2.0
"""Every console request that can change something on the HSM (or on a
smart card), by the screen function that makes it, with what the console
says when the reply is lost after the HSM acted.

test_console_lost_replies.py scans the screens' sources: a function that
makes one of CHANGES_ON_HSM and has no row here fails that test, and so
does a row marked "said" whose function does not say what may have been
done. Rows with "table" are driven by that file's table (the reply lost
after the HSM acted: the words, the exit status, the HSM's state).

Keys are (source file under apps/vkshell/screens, function); the login's
source, apps/vkshell/vkshell.cpp, is scanned too, as "../vkshell.cpp".
"""

from test_console_multistep import CHANGES

# Library calls that can change the HSM's state (or a card's): those that
# make an operation of several requests, and those a screen makes once.
CHANGES_ON_HSM = CHANGES | {"DBackupObject", "DBackupData", "DEFTMergeX9_24KeyParts", "SetSecPolicyGflags",
                            "DGenerateSVMK", "DRecoverSVMK"}

# What a lost reply gets:
#   "said"   the words say what may have been done, naming it (the helper
#            PrintMayHaveLine, or the function's own "may have been" line)
#   "caller" the function only sends; the caller named in "by" says it
#   "steps"  a step of an operation of several requests: its words come from
#            console_multistep_inventory.py's row and that file's table
#   "read"   the request changes nothing that outlives the screen (a read, a
#            temporary object, a handle closed)
#   "card"   a smart card's change: no HSM answer to lose
#   "left"   not mended this time: "why" says why
INVENTORY = {
    # the login (apps/vkshell/vkshell.cpp, scanned with the screens)
    ("../vkshell.cpp", "Connect"): dict(lost="said", words="Your password may have been changed",
                                        table="login-password-change"),
    ("../vkshell.cpp", "GetHashedString"): dict(lost="read", why="a temporary HMAC key, destroyed at once"),
    # keys
    ("keys/key_create.cpp", "GenerateKey"): dict(lost="said", words="Key '<name>' may have been generated",
                                                 table="key-generate"),
    ("keys/key_create.cpp", "ObjSubCreateOptMAPObj"): dict(lost="said", words="Map '<name>' may have been created"),
    ("keys/key_create.cpp", "ObjSubCreateOptP11MAPObj"): dict(lost="said",
                                                              words="Map '<name>' may have been created"),
    ("keys/key_attributes.cpp", "PrintKeyStatusFromKeyid"): dict(lost="read", why="DDestroyKey closes a handle"),
    ("keys/object_info.cpp", "BlockUnblockObj"): dict(lost="said", words="Object '<name>' may have been blocked",
                                                      table="object-block"),
    ("keys/object_info.cpp", "ObjOptRemove"): dict(lost="said", words="Object '<name>' may have been removed",
                                                   table="object-remove"),
    ("keys/object_info.cpp", "GetCommonMetadataObjInfo"): dict(lost="said",
                                                               words="The HSM may have changed the metadata"),
    ("keys/object_info.cpp", "GetObjAttr"): dict(lost="read", why="a metadata read"),
    ("keys/object_info.cpp", "PrintCommonMetadataObjInfo"): dict(lost="read", why="a metadata read"),
    ("keys/permissions.cpp", "SendUserAcl"): dict(lost="caller", by=("ObjSubPermissionsOptAdd",
                                                                     "ObjSubPermissionsOptRemove")),
    ("keys/permissions.cpp", "ObjOptBackup"): dict(lost="read", why="the backup is read from the HSM"),
    ("keys/permissions.cpp", "ObjOptRestore"): dict(lost="said", words="Key '<name>' may have been restored",
                                                    table="key-restore"),
    ("keys/clear_transfer.cpp", "ImportTypedKey"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportP8"): dict(lost="said",
                                                                        words="Key '<name>' may have been imported"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportHsmPubKey"): dict(
        lost="said", words="Public key '<name>' may have been imported"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptClearText"): dict(lost="said",
                                                                         words="Key '<name>' may have been imported"),
    ("keys/clear_transfer.cpp", "ImportFileScreen"): dict(lost="steps", why="certificate row (SayMaybeImported)"),
    ("keys/clear_transfer.cpp", "ObjSubImportSubAsymOptImportPKCS12"): dict(lost="steps", why="pkcs12 row"),
    ("keys/clear_transfer.cpp", "GetAssociatedObject"): dict(lost="steps", why="pkcs12 row: a metadata read"),
    ("keys/clear_transfer.cpp", "AssociateP11Keys"): dict(lost="steps", why="pkcs12 row"),
    ("keys/clear_transfer.cpp", "TakeBackImport"): dict(lost="steps", why="pkcs12 row: the undo names what stays"),
    ("keys/key_transfer.cpp", "ImportWrappedKey"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("keys/key_transfer.cpp", "ImportWrappedKeyTR31"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("keys/key_transfer.cpp", "ExportByok"): dict(lost="read", why="a temporary public key for the export"),
    # users
    ("users/users.cpp", "UsrsOptCreate"): dict(lost="said", words="User '<id>' may have been created"),
    ("users/users.cpp", "SetResetTFAtoUsr"): dict(lost="said", words="The second factor of user '<id>' may have been"),
    ("users/users.cpp", "BlockUnblockUsr"): dict(lost="said", words="User '<id>' may have been blocked"),
    ("users/users.cpp", "AttachSecondFactor"): dict(lost="steps", why="create-user-totp row"),
    ("users/users.cpp", "UsrsOptRemove"): dict(lost="said", words="User '<id>' may have been removed",
                                                    table="user-remove"),
    ("users/users.cpp", "SendUserMask"): dict(lost="said", words="The permissions of user '<id>' may have been changed"),
    ("users/users.cpp", "UsrsOptMyPassword"): dict(lost="said", words="Your password may have been changed"),
    ("users/users.cpp", "SetPwdPolicy"): dict(lost="said", words="The password policy may have been set"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptIssue"): dict(
        lost="said", words="An Access Token may have been issued"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRevoke"): dict(
        lost="said", words="The Access Token may have been revoked"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptRunGC"): dict(
        lost="said", words="The Access Token garbage collector may have run"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptDetails"): dict(lost="read", why="a token list read"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptList"): dict(lost="read", why="a token list read"),
    ("users/access_tokens.cpp", "UsrsSubAccessTokensOptInfo"): dict(lost="read", why="the cache's count"),
    ("users/smart_cards.cpp", "SendState"): dict(lost="said", words="The M of N access control may have been"),
    ("users/smart_cards.cpp", "WriteCardSvmkAndLabel"): dict(lost="card", why="shadows and labels of a card"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptChangePin"): dict(lost="card", why="the card's PIN"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptErase"): dict(lost="card", why="the card's content"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCreateSvmk"): dict(
        lost="steps", why="the HSM makes the shares; the cards are written after its answer"),
    ("users/smart_cards.cpp", "HSMSubSmartCardOptCopySet"): dict(
        lost="steps", why="the HSM recovers and splits; the cards are written after its answer"),
    # HSM administration
    ("admin/hsm_admin.cpp", "BindVSKey"): dict(lost="said", words="The HSM may have been bound"),
    ("admin/hsm_admin.cpp", "UnbindVSKey"): dict(lost="said", words="The HSM may have been unbound"),
    ("admin/hsm_admin.cpp", "PolicyEditScreen"): dict(lost="said", words="The security policy may have been defined"),
    ("admin/hsm_admin.cpp", "HSMSubLogsOptClearLogs"): dict(lost="said", words="The HSM's logs may have been cleared",
                                                            table="logs-clear"),
    ("admin/hsm_admin.cpp", "HSMOptFirmwareUpdate"): dict(lost="said", words="The upack may have been sent"),
    ("admin/hsm_admin.cpp", "HSMSubBackupOptBackup"): dict(lost="read", why="the backup is read from the HSM"),
    ("admin/hsm_admin.cpp", "HSMSubBackupOptRestore"): dict(
        lost="said", words="The HSM's database may have been overwritten by the backup"),
    ("admin/replication.cpp", "SendNodeMessage"): dict(lost="caller", by=("RunNodeOp",),
                                                       why="ReplicationProbe (a test) changes nothing"),
    ("admin/replication.cpp", "HSMSubReplicationOptRefresh"): dict(
        lost="said", words="The replication service may have been updated"),
    ("admin/replication.cpp", "HSMSubReplicationOptSetDomain"): dict(
        lost="said", words="The replication domain '<domain>' may have been set"),
    ("admin/replication.cpp", "IpFilterEntry"): dict(lost="said", words="IP Filter entry '<ip>' may have been added",
                                                     table="ip-filter-add"),
    ("admin/replication.cpp", "HSMSubIPFilterOptStatus"): dict(lost="said", words="The IP Filter may have been enabled",
                                                               table="ip-filter-enable"),
    ("admin/replication.cpp", "QueryIpFilter"): dict(lost="read", why="the filter's state"),
    ("admin/replication.cpp", "HSMSubIPFilterOptList"): dict(lost="read", why="the filter's list"),
    # The HSM keeps each run of its generator's test and records the
    # zeroization's report: a lost answer is said as "may have".
    ("admin/self_tests.cpp", "HSMSubToolsOptDrbgHealthTest"): dict(
        lost="said", words="The DRBG health test may have run: the connection ended before the HSM answered.",
        table="drbg-health-test"),
    ("admin/self_tests.cpp", "HSMSubToolsOptTsspZeroCompleted"): dict(
        lost="said", words="The zeroization of temporary SSPs may have been recorded as completed: the connection "
                            "ended before the HSM answered.", table="zeroization-report"),
    ("admin/self_tests.cpp", "HSMSubTestsOptSymCrypt"): dict(lost="read", why="a temporary key's parameters"),
    # modules
    ("modules/components.cpp", "ImportVisaParts"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("modules/components.cpp", "GetAESKeyParts"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("modules/components.cpp", "AssembleKeyFromParts"): dict(lost="said", words="Key '<name>' may have been assembled"),
    ("modules/components.cpp", "ImportKeyPartAsCustodian"): dict(lost="said", words="Key part '<name>' may have been",
                                                                 why="custodian row"),
    ("modules/eft.cpp", "SetEftdActivation"): dict(lost="said", words="The EFTd activation of this partition may"),
    ("modules/eft.cpp", "SendByteSetting"): dict(lost="said", words="The EFTd setting may have been changed"),
    ("modules/eft.cpp", "SendAlias"): dict(lost="said", words="The EFTd key alias may have been set"),
    ("modules/eft.cpp", "RestEFTDConfig"): dict(lost="said", words="The EFTd configuration may have been reset"),
    ("modules/eft.cpp", "EftdConfigOption"): dict(lost="read", why="the configuration read"),
    ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptNew"): dict(lost="said", words="Secret '<name>' may have been"),
    ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptSplit"): dict(lost="said", words="Secret '<name>' may have been"),
    ("modules/safekeeping.cpp", "HSMSubSafeKeepingOptRemove"): dict(lost="said",
                                                                    words="Secret '<name>' may have been removed"),
    ("modules/spb.cpp", "SPBDumpMessage"): dict(lost="read", why="a temporary key for the dump"),
    ("modules/spb.cpp", "HSMSubSPBOptGenKey"): dict(lost="said", words="Key '<name>' may have been generated"),
    ("modules/spb.cpp", "HSMSubSPBOptImportCert"): dict(lost="said", words="The certificate may have been imported"),
    ("modules/spb.cpp", "HSMSubSPBOptImportPKCS12"): dict(lost="said",
                                                          words="The private key may have been imported, and the "
                                                                "certificate too if the HSM was asked for it"),
    ("modules/spb.cpp", "HSMSubSPBOptImportPKCS8"): dict(lost="said", words="Key '<name>' may have been imported"),
    ("modules/spb.cpp", "HSMSubSPBOptActivateCert"): dict(lost="said",
                                                          words="Certificate '<id>' may have been activated"),
    ("modules/working_keys.cpp", "ImportWorkingKey"): dict(lost="said", words="Key '<name>' may have been imported"),
}
