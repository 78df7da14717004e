// SPDX-License-Identifier: Apache-2.0
#include "stores/crypt_api.h"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

// Checks the refusals that CryptAcquireContextA and CryptReleaseContext make on their own, before
// any provider library is loaded or entered, so the tests need no provider installed.
TEST(CryptApi, RefusesWhatNoProviderServes) {
  struct Case {
    const char* provider;
    DWORD type;
    DWORD error;
  } cases[] = {
      {"Some Other Provider", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      // The name is matched exactly, as the registry's key name is.
      {"velkor hsm cryptographic provider", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      {"Velkor HSM Cryptographic Provider", 24, NTE_BAD_PROV_TYPE},
  };
  for (const Case& c : cases) {
    // Starts at a value other than 0, so the check below proves that a refused call clears the
    // handle.
    HCRYPTPROV prov = 7;
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, c.provider, c.type, 0)) << c.provider;
    EXPECT_EQ(prov, 0u);
    EXPECT_EQ(GetLastError(), c.error) << c.provider;
  }
  EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, "Velkor HSM Cryptographic Provider", PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CryptApi, ReleasesOnlyItsOwnContexts) {
  // No acquire returned this value, so it is not among the recorded contexts.
  EXPECT_FALSE(CryptReleaseContext(0x1234, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vq::platform
