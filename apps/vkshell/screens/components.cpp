// Key components and custodian ceremonies.
#include "screens/screens.h"

// Key component and custodian handlers that keep no parts between calls: each forwards its
// arguments to NotAvailableInThisBuild and returns that result, so no ceremony order is enforced
// here.
int ImportKeyByParts(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ImportKeyPartAsCustodian(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int AssembleKeyFromParts(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportKeyParts(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
