// Smart cards and M of N partition authorization.
#include "screens/screens.h"

// Gives the smart-card and partition entries a body that hands session and option to
// NotAvailableInThisBuild and returns its result. The same eight functions have full bodies in
// users/smart_cards.cpp with identical signatures, so a program can link only one of the two
// files: both together would define each symbol twice.
int UsrsOptMySession(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptInspect(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptChangePin(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptCreateSvmk(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptErase(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptGetLabel(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptCopySet(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSmartCardOptCopyCard(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
