#include "session/auth_step.h"

#include "core/config.h"
#include "transport/tlog.h"

bool IsTellAddrEnabled(DWORD flags, int auth_type) {
  if (auth_type == AUTH_TYPE_ANONYMOUS) return false;
  if (g_bDisableTellAddr != 0) return false;
  if (flags & TELL_ADDR_BYPASS) return false;
  return true;
}

// AuthenticateConnection, IsTellAddrFWSupported and ModStatTellAddr live with
// the login code in auth/authenticate.cpp.
