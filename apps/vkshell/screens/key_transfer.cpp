// Key export and import under a KEK, TR-31 key blocks and BYOK.
#include "screens/screens.h"

// Wrapped-key, TR-31 and BYOK handlers that return whatever NotAvailableInThisBuild gives for the
// same session and option. No KEK is looked up and no key block is parsed or built in these
// bodies.
int ImportWrappedSymKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ImportWrappedAsymKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ImportWrappedTR31(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportWrappedKeyOption(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportTR31Option(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// Makes no call to Azure itself; like the AWS handler below, it only forwards.
int ExportByokAzure(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportByokAws(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
