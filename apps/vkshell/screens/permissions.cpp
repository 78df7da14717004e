// SPDX-License-Identifier: Apache-2.0
// Object permissions and object backup.
#include "screens/screens.h"

// Forwards the permission, backup and restore handlers to NotAvailableInThisBuild, which prints
// the heading of the chosen option and the notice, then returns 1. No trustee is read or changed.
int ObjSubPermissionsOptAdd(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubPermissionsOptRemove(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubPermissionsOptListTrustees(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubPermissionsOptListTrusters(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// No backup is written here; the code 1 keeps a caller from taking the choice for a completed
// backup.
int ObjOptBackup(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjOptRestore(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
