// SPDX-License-Identifier: Apache-2.0
#include "operation/random.h"

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/crypto_common.h"
#include "session/handle_table.h"
#include "session/session.h"

namespace vp11 {

// Serves random bytes from the HSM and answers seeds without passing them on. The seed checks form
// one chain in which the first failure sets rv, so a seed is dropped with CKR_OK after passing
// them all.
CK_RV C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len) {
  P11_LOG_ENTRY("hSession: %lu  pSeed: %p  ulSeedLen: %lu", session, static_cast<void*>(seed), seed_len);
  CK_RV rv = CKR_OK;
  if (!g_flags.ignore_seed_random) {
    // The HSM's generator takes no seed; this comes before any other check.
    rv = CKR_RANDOM_SEED_NOT_SUPPORTED;
  } else if ((rv = CheckCryptoKiInit()) != CKR_OK) {
  } else if (FindSession(session) == nullptr) {
    rv = CKR_SESSION_HANDLE_INVALID;
  } else if (seed == nullptr && seed_len > 0) {
    // A null seed of length zero passes.
    rv = CKR_ARGUMENTS_BAD;
  } else {
    P11_LOG_DEBUG("Seed ignored (%lu bytes).", seed_len);
  }
  P11_LOG_RETURN(rv == CKR_OK ? kLogDebug : kLogError, rv, nullptr);
  return rv;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  P11_LOG_ENTRY("hSession: %lu  RandomData: %p  ulRandomLen: %lu", session, static_cast<void*>(data), length);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && data == nullptr && length > 0) rv = CKR_ARGUMENTS_BAD;
  // The cast to DWORD below would turn 0x100000000 into 0 and report success with nothing filled.
  if (rv == CKR_OK && length > 0xFFFFFFFFUL) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    int code = 0;
    // The lambda reads s->ctx when it runs, so each call uses the session's current context.
    rv = AutoReconnect(&code, s, nullptr, "DGetRandom failed.",
                       [&] { return DGetRandom(s->ctx, data, static_cast<DWORD>(length)); });
    // A library error left in code must not pass as success.
    if (rv == CKR_OK && code != 0) rv = CKR_DEVICE_ERROR;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
