// SPDX-License-Identifier: Apache-2.0
// SPB module.
#include "screens/screens.h"

// Forwards eleven SPB menu entries to NotAvailableInThisBuild, whose return value becomes the
// status of the entry. The handlers read no input, touch neither keys nor certificates themselves
// and share no state, so no order of calls matters between them. Since the arguments go through
// untouched, whatever the shared function shows or does with the session and the option is the
// same for generation, import, export and message entries alike.
int HSMSubSPBOptGenKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptGenP10CSR(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptImportCert(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptImportPKCS12(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptExportPKCS12(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptImportPKCS8(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptActivateCert(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptGetCertificate(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptEncode(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptDecode(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSPBOptDumpMessage(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
