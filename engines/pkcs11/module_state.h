// SPDX-License-Identifier: Apache-2.0
// module_state.h - the process-wide state of the module: whether it is
// initialised, the flags read by C_Initialize, the one connection record
// every library session is opened from, and the login state.
#ifndef VORAXP11_MODULE_STATE_H
#define VORAXP11_MODULE_STATE_H

#include <atomic>
#include <cstddef>

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

inline constexpr CK_SLOT_ID kSlotId = 1;
inline constexpr int kHsmPort = 4433;

// The library's user-and-password record followed by the open flags.
struct P11QvAuth {
  AUTH_PWD_EX auth;
  DWORD dwConnFlags;
};

struct ModuleFlags {
  bool large_list = false;                 // g_bLargeList
  bool special_pwd = false;                // g_bSpecialPwd
  bool ecc_sig_x962 = false;               // g_bECCSigX964
  bool auto_reconnect = false;             // g_bAutoReconnect
  bool non_private_objects = false;        // g_bNonPrivateObjects
  bool disable_conflicting_attr = false;   // g_bDisableConflictingAttr
  bool ignore_seed_random = false;         // g_bIgnoreSeedRandom
};

extern std::atomic<bool> g_bInitialized;
extern ModuleFlags g_flags;
extern P11QvAuth g_qvAuth;
extern char g_szUserName[AUTH_USER_LEN + 1];
extern bool g_bIsParamUserPwd;

// Wipes the connection record (it holds the password).
void ClearConnectionRecord();
// Puts len bytes of text into the record's password field (wiped first);
// len 0 only wipes it.
void SetRememberedPassword(const char* text, size_t len);

bool IsLoggedIn();
void SetLoginState(bool logged_in);

// CKR_CRYPTOKI_NOT_INITIALIZED until C_Initialize succeeded.
CK_RV CheckCryptoKiInit();
// CKR_OK for the module's one slot, CKR_SLOT_ID_INVALID otherwise.
CK_RV CheckSlotId(CK_SLOT_ID slot);

// Library session opening from the connection record.
int OpenUserSession(HSESSIONCTX* session);                   // type 16, dwConnFlags
int OpenAnonymousSession(HSESSIONCTX* session);              // type 1, dwConnFlags | CACHE_BYPASS

}  // namespace vp11

#endif  // VORAXP11_MODULE_STATE_H
