// Users and trust.
#include "screens/screens.h"

// Routes seven user-management entries to NotAvailableInThisBuild and returns its status
// unchanged. Nothing is created, removed or listed by the handlers themselves, and they hold no
// state, so a working screen can take over one entry without affecting the other six.
int UsrsOptCreate(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptRemove(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptAttributes(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptTrustRelations(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptPasswordPolicy(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsOptMyPassword(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
