// SPDX-License-Identifier: Apache-2.0
// checks.h - argument checks used at the top of exported functions, and the
// TLS version mapping of DGetSessionParam.
#ifndef VQ_LIBCLIENT_CORE_CHECKS_H
#define VQ_LIBCLIENT_CORE_CHECKS_H

#include <cstddef>

#include "velkor.h"

// 0 for a non-null session; else an error line "Session cannot be NULL."
// and 1007 (D_INVALID_CONTEXT).
int CheckSession(HSESSIONCTX session);

// True for null when accept_null; true for a text of 1..size characters;
// false otherwise (an empty text is never valid).
bool CheckString(const char* id, size_t size, bool accept_null);

// 0 when CheckString passes, else 1035 (D_INVALID_KEY_ID). No log line.
int CheckKeyId(const char* id, size_t size, bool accept_null);

// Fully qualified key name "user/key": at most this many characters.
constexpr size_t kMaxFQNKeyIdLen = 49;
// ret = CheckKeyId(id, 49, accept_null); true when ret is 0.
bool CheckFQNKeyId(const char* id, int& ret, bool accept_null);

// True for a non-null key handle; else ret = 1014 (D_INVALID_KEY), an error
// line "Key cannot be NULL." and false.
bool CheckKeyHandle(HKEYCTX key, int& ret);

// Negotiated TLS version (OpenSSL numbers) to the library's session type:
// 2->2, 0x300->3, 0x301->4, 0x302->5, 0x303->6, 0x304->7, other->8.
int SSLSessionType2HSMType(int nSessionType);

#endif  // VQ_LIBCLIENT_CORE_CHECKS_H
