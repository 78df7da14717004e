// EFT and VAR Udeduv.
#include "screens/screens.h"

int EftdConfigOption(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
