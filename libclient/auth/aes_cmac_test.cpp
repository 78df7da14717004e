// SPDX-License-Identifier: Apache-2.0
#include "auth/aes_cmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the CMAC function against known tags and its refusal of bad arguments; Hex turns the
// vectors' text into bytes for inputs and expected tags alike.
std::vector<BYTE> Hex(const std::string& text) {
  std::vector<BYTE> out;
  // Two digits make one byte, and an odd last digit is dropped: "abc" gives only AB.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 4493 section 4: the example key and its four messages.
TEST(AesCmac, Rfc4493Vectors) {
  const std::vector<BYTE> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string m64 =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    size_t len;
    const char* mac;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  const std::vector<BYTE> msg = Hex(m64);
  for (const Case& c : cases) {
    BYTE mac[16] = {};
    // The messages are prefixes of the same 64 bytes, so the length alone selects one; length 0
    // passes a null pointer to cover that allowed case.
    ASSERT_EQ(FIPS_AES_cmac(key.data(), key.size(), c.len ? msg.data() : nullptr, c.len, mac), D_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(mac, mac + 16), Hex(c.mac)) << "length " << c.len;
  }
}

TEST(AesCmac, RefusesBadArguments) {
  BYTE key[16] = {};
  BYTE mac[16];
  EXPECT_EQ(FIPS_AES_cmac(key, 15, nullptr, 0, mac), D_INVALID_PARAM);
  EXPECT_EQ(FIPS_AES_cmac(nullptr, 16, nullptr, 0, mac), D_INVALID_PARAM);
  // A null message is refused only because its length is not 0.
  EXPECT_EQ(FIPS_AES_cmac(key, 16, nullptr, 3, mac), D_INVALID_PARAM);
  EXPECT_EQ(FIPS_AES_cmac(key, 16, nullptr, 0, nullptr), D_INVALID_PARAM);
}

}  // namespace
