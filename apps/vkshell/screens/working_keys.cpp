// Working keys under a KEK and EMV certificate requests.
#include "screens/screens.h"

int ImportWorkingKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportWorkingKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ExportEMVCSR(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
