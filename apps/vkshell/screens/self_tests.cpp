// SPDX-License-Identifier: Apache-2.0
// Self-tests.
#include "screens/screens.h"

// Answers eleven self-test and tool menu entries with one shared reply: each handler passes its
// session and option unchanged to NotAvailableInThisBuild and returns that call's result as its
// own status. No handler runs a test, keeps state or depends on another, so they can be called in
// any order. A real screen can replace one body at a time, provided the signature stays the same
// for whatever refers to it.
int HSMSubToolsOptDrbgHealthTest(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubToolsOptTsspZeroCompleted(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptSymCrypt(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptAsymCrypt(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptRNG(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptHashing(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptXML(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptCVV(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptPKCS7(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptOATHCheck(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubTestsOptSVault(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
