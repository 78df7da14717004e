// SPDX-License-Identifier: Apache-2.0
// SafeKeeping and blockchain.
#include "screens/screens.h"

// Forwards the SafeKeeping handlers and the blockchain signing handler to NotAvailableInThisBuild,
// which prints the heading and the notice and returns 1. No secret is asked for, split or
// recovered on this path.
int HSMSubSafeKeepingOptInfo(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSafeKeepingOptNew(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSafeKeepingOptSplit(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSafeKeepingOptRecover(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSafeKeepingOptMatch(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubSafeKeepingOptRemove(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// No signature is produced, and the result 1 says so to the caller.
int HSMSubBlockchainOptSign(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
