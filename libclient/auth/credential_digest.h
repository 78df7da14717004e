// SPDX-License-Identifier: Apache-2.0
// credential_digest.h - the key under which a session is cached.
//
// A cached session may only be handed to a caller who would have opened the
// very same session, so the key covers everything that makes two sessions
// differ: the engine, the authentication type, the user credentials, the
// second factor (kind and material: one-time password, client key and
// certificate with its pass phrase, pinned HSM certificate) and, unless
// load balancing picks the server, the HSM address and port. Every field is
// length-prefixed so no two different inputs run together into one byte
// string. The digest is SHA-256 keyed with a per-process random salt, so
// keys are comparable only within one process and reveal nothing outside it.
#ifndef VQ_AUTH_CREDENTIAL_DIGEST_H
#define VQ_AUTH_CREDENTIAL_DIGEST_H

#include <cstddef>

#include "velkor.h"

inline constexpr size_t kCredentialDigestLen = 32;
inline constexpr size_t kUserPassSaltLen = 16;

// The per-process salt, created from the TLS library's random generator on
// first use (thread-safe, and safe across a fork: nothing of its making is
// left half-held in a child).
const BYTE* GetUserPassSalt();
// Makes the salt and the digest's method now: DInitialize calls it under
// its start-up lock, which a fork waits for, so that no other thread is
// making them when the process forks.
void PrepareCredentialDigest();

// salt, then each part whose pointer and length are both non-zero, in order.
void HashCacheConnectionData(const BYTE* user, size_t user_len, const BYTE* password, size_t password_len,
                             const BYTE* address, size_t address_len, BYTE output[kCredentialDigestLen]);

// Cache key of a session of `auth_type` (after a stored credential has been
// turned into type 16) from its record of `record_len` bytes. `http_engine`
// selects the service engine's key (address and API key of the service).
// Returns 0, or D_INVALID_PARAM when the record is shorter than its type
// needs or its second-factor data is missing or malformed; output is then
// zeroed.
int UserPassHashing(DWORD auth_type, const BYTE* record, DWORD record_len, BYTE output[kCredentialDigestLen],
                    bool client_certificate, bool use_address, bool http_engine);

#endif  // VQ_AUTH_CREDENTIAL_DIGEST_H
