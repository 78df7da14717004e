// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "screens/screens.h"

// Answers a menu choice that has no working operation behind it: it prints the option's heading,
// then a fixed notice on stdout, and returns 1. The parameter name session is commented out
// because the value is never read, yet it stays in the signature so that handlers can forward
// their two arguments unchanged.
int NotAvailableInThisBuild(HSESSIONCTX /*session*/, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  printf("%s\n", "Not available in this build.");
  // A positive code counts as a failure or a cancel. 0 would report the work as done, and a
  // negative value would declare the session unusable.
  return 1;
}
