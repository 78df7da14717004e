// SPDX-License-Identifier: Apache-2.0
// Key and object creation.
#include "screens/screens.h"

// Creation handlers for symmetric, asymmetric and map objects, all with one body: pass session and
// option to NotAvailableInThisBuild and return what it returns. No algorithm id, key size or
// attribute is picked here, so given the same arguments the handlers differ only in name. A result
// of 1 from that call, for example, reaches the caller as 1.
int ObjSubCreateOptDESKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOpt3DESKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptDESXKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptAESKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptARC4Key(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptARC5Key(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptHMACKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptRSAKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptECCKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptECXKey(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// Takes no algorithm or parameter set as an argument; the signature is the one shared by the other
// creation handlers.
int ObjSubCreateOptPqc(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptMAPObj(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int ObjSubCreateOptP11MAPObj(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
