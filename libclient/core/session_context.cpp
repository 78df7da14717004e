#include "core/session_context.h"

#include "core/config.h"

DWORD AuthDataSize(DWORD auth_type) {
  switch (auth_type) {
    case AUTH_TYPE_ANONYMOUS:
    case AUTH_TYPE_USER_PWD:
    case AUTH_TYPE_ATOKEN: return sizeof(AUTH_PWD);
    case AUTH_TYPE_USER_PWD_EX: return sizeof(AUTH_PWD_EX);
    case AUTH_TYPE_HTTP: return sizeof(AUTH_HTTP);
    case AUTH_TYPE_WIN_CREDENTIAL: return sizeof(AUTH_WIN_CREDENTIAL);
    default: return 0;
  }
}

bool IsHTTPAuthEnvVarDefined() { return g_szVSAddress.IsSet() && g_szVSAPIKey.IsSet(); }
