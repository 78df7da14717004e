// SPDX-License-Identifier: Apache-2.0
#include "module_state.h"

#include <cstring>

#include "locks.h"
#include "log/p11_log.h"
#include "vq_secure.h"

namespace vp11 {

// Holds the module's process-wide state and opens library sessions from it. Both open functions
// take address, credentials and flags from g_qvAuth, so the record has to be filled before either
// is called; ClearConnectionRecord empties it again. The initialised and login flags are atomics,
// so the entry checks read them without a lock.
std::atomic<bool> g_bInitialized{false};
ModuleFlags g_flags;
P11QvAuth g_qvAuth{};
char g_szUserName[AUTH_USER_LEN + 1] = {};
bool g_bIsParamUserPwd = false;

namespace {
// Read by every call: an atomic, not a lock.
std::atomic<bool> g_bLogin{false};
}

void ClearConnectionRecord() {
  vq::SecureZero(&g_qvAuth, sizeof(g_qvAuth));
  // The wipe zeroes the port as well, so the default goes in after it; the other way round the
  // record would be left with port 0.
  g_qvAuth.auth.nPort = kHsmPort;
}

void SetRememberedPassword(const char* text, size_t len) {
  vq::SecureZero(g_qvAuth.auth.szPassword, sizeof(g_qvAuth.auth.szPassword));
  // Text longer than the field is cut to the field's size without an error.
  if (len > sizeof(g_qvAuth.auth.szPassword)) len = sizeof(g_qvAuth.auth.szPassword);
  if (len > 0) std::memcpy(g_qvAuth.auth.szPassword, text, len);
}

bool IsLoggedIn() { return g_bLogin.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in IsLoggedIn: a thread that sees the new state
// also sees what was written before it.
void SetLoginState(bool logged_in) { g_bLogin.store(logged_in, std::memory_order_release); }

CK_RV CheckCryptoKiInit() {
  P11_LOG_ENTRY("void");
  CK_RV rv = CKR_OK;
  if (!g_bInitialized.load()) {
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "CryptoKi not initialized.");
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV CheckSlotId(CK_SLOT_ID slot) { return slot == kSlotId ? CKR_OK : CKR_SLOT_ID_INVALID; }

namespace {

// The HSM's identity refusals reach the application as a bare return value;
// the module's log says what happened and where to look.
int NoteIdentityRefusal(int code) {
  if (code == D_HSM_CERT_NOT_TRUSTED) {
    P11_LOG_LIB_ERROR(kLogError, code,
                      "The HSM at %s:%d did not present the certificate trusted for the name or address it was "
                      "reached by (HSM_TLS_TRUST); nothing was sent. The library's log names both certificates.",
                      g_qvAuth.auth.szAddr, g_qvAuth.auth.nPort);
  } else if (code == D_KNOWN_HSMS_UNUSABLE) {
    P11_LOG_LIB_ERROR(kLogError, code,
                      "The file of known HSMs cannot be used (HSM_KNOWN_HSMS); nothing was sent. The library's log "
                      "and standard error say what is wrong with it.");
  }
  return code;
}

}  // namespace

int OpenUserSession(HSESSIONCTX* session) {
  return NoteIdentityRefusal(DOpenSession(session, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&g_qvAuth.auth),
                                          sizeof(g_qvAuth.auth), g_qvAuth.dwConnFlags));
}

int OpenAnonymousSession(HSESSIONCTX* session) {
  // CACHE_BYPASS is added for this call only; the flags in the record stay as they are.
  return NoteIdentityRefusal(DOpenSession(session, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&g_qvAuth.auth),
                                          sizeof(g_qvAuth.auth), g_qvAuth.dwConnFlags | CACHE_BYPASS));
}

}  // namespace vp11
