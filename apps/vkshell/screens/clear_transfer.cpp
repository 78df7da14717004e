// SPDX-License-Identifier: Apache-2.0
// Clear-text, PKCS#8, PKCS#12, certificate, file and PSKC import and export.
#include "screens/screens.h"

// Answers the clear-text, PKCS#8, PKCS#12, certificate, file and PSKC menu entries by handing
// session and option to NotAvailableInThisBuild and returning its result unchanged. No handler
// here prompts, opens a local file or calls the HSM itself, and they share no state, so they can
// run in any order. screens/keys/clear_transfer.cpp defines functions with these same names and
// signatures, and C++ allows one definition of each per program, so only one of the two files can
// be linked in.
int ObjSubImportSubSymKeyOptImportClearText(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubAsymOptImportP8(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubAsymOptImportPKCS12(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubAsymOptImportHsmPubKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubOtherOptImportCertificate(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubOtherOptImportCertChain(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubOtherOptImportFile(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubImportSubOtherOptPSKC(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubExportSubOtherOptExportObj(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// Takes the same path as the export handlers around it, so no key name or output path is asked for
// in this body.
int ObjSubExportSubSymOptExportClear(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubExportSubAsymOptClearText(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubExportSubAsymOptExportP8(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubExportSubAsymOptExportP12(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
