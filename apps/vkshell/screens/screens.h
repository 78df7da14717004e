// SPDX-License-Identifier: Apache-2.0
// screens.h - the handlers of the console's operation screens, one group per
// file of this folder. Each is a pfnMenuOption: called with the session and
// its menu slot, it returns 0 when done, a positive code after a failure or
// a cancel, and a negative code only when the session is unusable.
#ifndef VKSHELL_SCREENS_SCREENS_H
#define VKSHELL_SCREENS_SCREENS_H

#include "menu_framework.h"

// Key and object creation (screens/key_create.cpp).
int ObjSubCreateOptDESKey(HSESSIONCTX session, SMenuOption* option);
// These are plain C++ functions, so the parameter types are part of each one's identity. A
// definition whose parameters differ from its declaration here compiles as a separate overload,
// and the mismatch shows up only when the linker looks for the declared one. A different return
// type with the same parameters is rejected by the compiler at once.
int ObjSubCreateOpt3DESKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptDESXKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptAESKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptARC4Key(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptARC5Key(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptHMACKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptRSAKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptECCKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptECXKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptPqc(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptMAPObj(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptP11MAPObj(HSESSIONCTX session, SMenuOption* option);

// Object listing, information and attributes (screens/object_info.cpp).
int ObjOptRemove(HSESSIONCTX session, SMenuOption* option);
// The handlers of this group print the notice of NotAvailableInThisBuild and return 1. They use
// option for the heading and leave session unread.
int ObjOptAttributes(HSESSIONCTX session, SMenuOption* option);
int ObjOptList(HSESSIONCTX session, SMenuOption* option);
int ObjP11OptList(HSESSIONCTX session, SMenuOption* option);

// Key export and import under a KEK, TR-31 key blocks and BYOK (screens/key_transfer.cpp).
int ImportWrappedSymKey(HSESSIONCTX session, SMenuOption* option);
// The helpers in payment_screen.h give codes that fit the contract above: a cancelled choice list
// sets 5, an empty hexadecimal answer gives 1 and a refused one gives 2. All are positive, so none
// of them can be taken for a lost session.
int ImportWrappedAsymKey(HSESSIONCTX session, SMenuOption* option);
int ImportWrappedTR31(HSESSIONCTX session, SMenuOption* option);
int ExportWrappedKeyOption(HSESSIONCTX session, SMenuOption* option);
int ExportTR31Option(HSESSIONCTX session, SMenuOption* option);
int ExportByokAzure(HSESSIONCTX session, SMenuOption* option);
int ExportByokAws(HSESSIONCTX session, SMenuOption* option);

// Key components and custodian ceremonies (screens/components.cpp).
int ImportKeyByParts(HSESSIONCTX session, SMenuOption* option);
// Key parts typed as hexadecimal must have exactly two characters for each byte: a 16-byte part
// takes 32 characters. AskHexSecretExactOrCancel reads such a part without echo, wipes the typed
// line and leaves the output zeroed unless it returns 0.
int ImportKeyPartAsCustodian(HSESSIONCTX session, SMenuOption* option);
int AssembleKeyFromParts(HSESSIONCTX session, SMenuOption* option);
int ExportKeyParts(HSESSIONCTX session, SMenuOption* option);

// Users and trust (screens/users.cpp).
int UsrsOptCreate(HSESSIONCTX session, SMenuOption* option);
// A refused or failed operation must come back as a positive code. A negative value passed
// straight through would tell the caller that the session can no longer be used.
int UsrsOptRemove(HSESSIONCTX session, SMenuOption* option);
int UsrsOptList(HSESSIONCTX session, SMenuOption* option);
int UsrsOptAttributes(HSESSIONCTX session, SMenuOption* option);
int UsrsOptTrustRelations(HSESSIONCTX session, SMenuOption* option);
int UsrsOptPasswordPolicy(HSESSIONCTX session, SMenuOption* option);
int UsrsOptMyPassword(HSESSIONCTX session, SMenuOption* option);

// Smart cards and M of N partition authorization (screens/smart_cards.cpp).
int UsrsOptMySession(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptInspect(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptChangePin(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptCreateSvmk(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptErase(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptGetLabel(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptCopySet(HSESSIONCTX session, SMenuOption* option);
int HSMSubSmartCardOptCopyCard(HSESSIONCTX session, SMenuOption* option);

// HSM administration (screens/hsm_admin.cpp).
int HSMOptGetInfo(HSESSIONCTX session, SMenuOption* option);
int HSMOptFirmwareUpdate(HSESSIONCTX session, SMenuOption* option);
int HSMOptTelemetry(HSESSIONCTX session, SMenuOption* option);
int HSMOptPolicies(HSESSIONCTX session, SMenuOption* option);
int HSMSubLogsOptRetrieveLogs(HSESSIONCTX session, SMenuOption* option);
// A cancel must not return 0, since 0 is kept for an operation that was done.
int HSMSubLogsOptClearLogs(HSESSIONCTX session, SMenuOption* option);
int HSMSubLogsOptFollow(HSESSIONCTX session, SMenuOption* option);
int HSMOptSubLogsOptHardware(HSESSIONCTX session, SMenuOption* option);
int HSMSubBackupOptBackup(HSESSIONCTX session, SMenuOption* option);
int HSMSubBackupOptRestore(HSESSIONCTX session, SMenuOption* option);
int HSMSubMonitoringOptMonitorResources(HSESSIONCTX session, SMenuOption* option);
int HSMSubMonitoringOptMonitorSessions(HSESSIONCTX session, SMenuOption* option);
int HSMSubToolsOptPing(HSESSIONCTX session, SMenuOption* option);
int HSMSubToolsOptTracert(HSESSIONCTX session, SMenuOption* option);

// Replication and IP filter (screens/replication.cpp).
int HSMSubReplicationOptGetInfo(HSESSIONCTX session, SMenuOption* option);
// The replication and IP filter handlers return 1 after the notice, so a caller gets neither node
// data nor a changed filter from them.
int HSMSubReplicationOptRefresh(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationOptCrossCheck(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationOptNodeDown(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationOptSetDomain(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationSubNodesOptList(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationSubNodesOptAdd(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationSubNodesOptDel(HSESSIONCTX session, SMenuOption* option);
int HSMSubReplicationSubNodesOptTest(HSESSIONCTX session, SMenuOption* option);
int HSMSubIPFilterOptAdd(HSESSIONCTX session, SMenuOption* option);
int HSMSubIPFilterOptRemove(HSESSIONCTX session, SMenuOption* option);
int HSMSubIPFilterOptList(HSESSIONCTX session, SMenuOption* option);
int HSMSubIPFilterOptStatus(HSESSIONCTX session, SMenuOption* option);

// EFT and VAR Udeduv (screens/eft.cpp).
int EftdConfigOption(HSESSIONCTX session, SMenuOption* option);

// SPB module (screens/spb.cpp).
int HSMSubSPBOptGenKey(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptGenP10CSR(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptImportCert(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptImportPKCS12(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptExportPKCS12(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptImportPKCS8(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptActivateCert(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptGetCertificate(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptEncode(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptDecode(HSESSIONCTX session, SMenuOption* option);
int HSMSubSPBOptDumpMessage(HSESSIONCTX session, SMenuOption* option);

// SafeKeeping and blockchain (screens/safekeeping.cpp).
int HSMSubSafeKeepingOptInfo(HSESSIONCTX session, SMenuOption* option);
// This group returns 1 after the notice, from the SafeKeeping entries through to the blockchain
// signing one.
int HSMSubSafeKeepingOptNew(HSESSIONCTX session, SMenuOption* option);
int HSMSubSafeKeepingOptSplit(HSESSIONCTX session, SMenuOption* option);
int HSMSubSafeKeepingOptRecover(HSESSIONCTX session, SMenuOption* option);
int HSMSubSafeKeepingOptMatch(HSESSIONCTX session, SMenuOption* option);
int HSMSubSafeKeepingOptRemove(HSESSIONCTX session, SMenuOption* option);
int HSMSubBlockchainOptSign(HSESSIONCTX session, SMenuOption* option);

// Self-tests (screens/self_tests.cpp).
int HSMSubToolsOptDrbgHealthTest(HSESSIONCTX session, SMenuOption* option);
int HSMSubToolsOptTsspZeroCompleted(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptSymCrypt(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptAsymCrypt(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptRNG(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptHashing(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptXML(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptCVV(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptPKCS7(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptOATHCheck(HSESSIONCTX session, SMenuOption* option);
int HSMSubTestsOptSVault(HSESSIONCTX session, SMenuOption* option);

// Object permissions and object backup (screens/permissions.cpp).
int ObjSubPermissionsOptAdd(HSESSIONCTX session, SMenuOption* option);
// The permission handlers and the two object backup handlers also end in the shared notice with
// code 1; no permission changes and no backup is made or restored.
int ObjSubPermissionsOptRemove(HSESSIONCTX session, SMenuOption* option);
int ObjSubPermissionsOptListTrustees(HSESSIONCTX session, SMenuOption* option);
int ObjSubPermissionsOptListTrusters(HSESSIONCTX session, SMenuOption* option);
int ObjOptBackup(HSESSIONCTX session, SMenuOption* option);
int ObjOptRestore(HSESSIONCTX session, SMenuOption* option);

// Clear-text, PKCS#8, PKCS#12, certificate, file and PSKC import and export (screens/clear_transfer.cpp).
int ObjSubImportSubSymKeyOptImportClearText(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option);
// For what a screen holds during an operation, owners.h has types whose destructors clean up on an
// early return too: SecretText wipes its text, LibBuffer calls DFree, and KeyHandle calls
// DDestroyKey with the flags set in it. They are released in the reverse order of their
// declaration.
int ObjSubImportSubAsymOptImportP8(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubAsymOptImportPKCS12(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubAsymOptImportHsmPubKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubOtherOptImportCertificate(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubOtherOptImportCertChain(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubOtherOptImportFile(HSESSIONCTX session, SMenuOption* option);
int ObjSubImportSubOtherOptPSKC(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubOtherOptExportObj(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubSymOptExportClear(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubAsymOptExportP8(HSESSIONCTX session, SMenuOption* option);
int ObjSubExportSubAsymOptExportP12(HSESSIONCTX session, SMenuOption* option);

// Working keys under a KEK and EMV certificate requests (screens/working_keys.cpp).
int ImportWorkingKey(HSESSIONCTX session, SMenuOption* option);
// ScopedKey in payment_screen.h closes a key with flags 0 and drops the result of DDestroyKey.
// KeyHandle in owners.h lets the screen set the flags, and its Release returns that result, so a
// screen that must report a failed release needs the latter.
int ExportWorkingKey(HSESSIONCTX session, SMenuOption* option);
int ExportEMVCSR(HSESSIONCTX session, SMenuOption* option);

// Access tokens (screens/access_tokens.cpp).
int UsrsSubAccessTokensOptInfo(HSESSIONCTX session, SMenuOption* option);
int UsrsSubAccessTokensOptIssue(HSESSIONCTX session, SMenuOption* option);
int UsrsSubAccessTokensOptRevoke(HSESSIONCTX session, SMenuOption* option);
int UsrsSubAccessTokensOptDetails(HSESSIONCTX session, SMenuOption* option);
int UsrsSubAccessTokensOptList(HSESSIONCTX session, SMenuOption* option);
int UsrsSubAccessTokensOptRunGC(HSESSIONCTX session, SMenuOption* option);

#endif  // VKSHELL_SCREENS_SCREENS_H
