// SPDX-License-Identifier: Apache-2.0
// Object listing, information and attributes.
#include "screens/screens.h"

// Forwards every handler of this group to NotAvailableInThisBuild, so choosing one prints its
// heading and the notice and gives back 1. No object is looked up, listed or removed, and the
// session goes through unread.
int ObjOptRemove(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjOptAttributes(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjOptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjP11OptList(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
