// SPDX-License-Identifier: Apache-2.0
// crypt_api.h - the caller's side of CryptoAPI: a context of a provider named
// as Windows names it. A provider is a library loaded by name and entered
// through its CP entry points, the way CryptoAPI loads a registered CSP; the
// known providers are the two variants of voraxcsp.
#ifndef PLATFORM_CRYPT_API_H
#define PLATFORM_CRYPT_API_H

#include "win_types.h"

constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;

namespace vq::platform {

// Acquires a context of `provider` (of `type`) on `container` (null: the
// provider's default container) with CryptoAPI's flags. False with the
// thread's last error set: NTE_BAD_PROV_TYPE for a type the provider does
// not serve, NTE_KEYSET_NOT_DEF for a provider that is not known or cannot be
// loaded, else what the provider reported.
bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type, DWORD flags);
// Releases a context from CryptAcquireContextA.
bool CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

}  // namespace vq::platform

#endif  // PLATFORM_CRYPT_API_H
