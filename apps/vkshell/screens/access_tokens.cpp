// Access tokens.
#include "screens/screens.h"

// Answers the access token menu entries without doing any token work. Each handler passes its
// session and option unchanged to NotAvailableInThisBuild and returns that call's result, so what
// the operator sees and the status are decided there.
int UsrsSubAccessTokensOptInfo(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsSubAccessTokensOptIssue(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsSubAccessTokensOptRevoke(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsSubAccessTokensOptDetails(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsSubAccessTokensOptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int UsrsSubAccessTokensOptRunGC(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
