// SPDX-License-Identifier: Apache-2.0
// Replication and IP filter.
#include "screens/screens.h"

// Forwards the replication, node and IP filter handlers to NotAvailableInThisBuild. Each passes on
// its own menu slot, so the heading follows the chosen option while the notice and the return code
// 1 are the same for all.
int HSMSubReplicationOptGetInfo(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationOptRefresh(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationOptCrossCheck(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationOptNodeDown(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationOptSetDomain(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationSubNodesOptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// Asks for no node details and sends nothing to the HSM; the node list is left as it was.
int HSMSubReplicationSubNodesOptAdd(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationSubNodesOptDel(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubReplicationSubNodesOptTest(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// The IP filter handlers start here and behave in the same way: no rule is added, removed or read,
// and the session is not used.
int HSMSubIPFilterOptAdd(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubIPFilterOptRemove(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubIPFilterOptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubIPFilterOptStatus(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
