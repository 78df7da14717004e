// SPDX-License-Identifier: Apache-2.0
// temp_key_name.h - names for keys created without one.
#ifndef VQ_LIBCLIENT_CORE_TEMP_KEY_NAME_H
#define VQ_LIBCLIENT_CORE_TEMP_KEY_NAME_H

#include <cstddef>
#include <cstdint>

constexpr size_t kTempKeyNameSize = 33;  // 32 hex digits and a terminator

// Writes 32 lower-case hex digits (MD5 of the session identity, the counter
// and the high-resolution clock) into szKeyName (>= 33 bytes). key_count is
// the session's bKeyCount: 255 wraps to 0 before use, incremented after.
// log_session only adds context to the log line. Always returns 1.
int GetTempKeyName(char* szKeyName, uint8_t& key_count, uint64_t session_ident,
                   const void* log_session);

// The session form: GetTempKeyName(name, psessionCtx) with SESSION_CTX's
// bKeyCount; the context's address identifies the session.
template <class SessionCtx>
int GetTempKeyName(char* szKeyName, SessionCtx* psessionCtx) {
  return GetTempKeyName(szKeyName, psessionCtx->bKeyCount,
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(psessionCtx)),
                        psessionCtx);
}

#endif  // VQ_LIBCLIENT_CORE_TEMP_KEY_NAME_H
