// SPDX-License-Identifier: Apache-2.0
#include "stores/csp_password.h"

#include <cstring>
#include <string>

#include "velkorcon_test_env.h"
#include "vq_pwd_cipher.h"

namespace velkorcon {
namespace {

// Checks that a protected password comes back unchanged, that its stored text equals what
// vq::cipher_usr_pwd gives under the same key, and that refused input is wiped to zeros. Protect
// and Unprotect build the buffers and expect success. The refusal tests therefore call the two
// functions directly and inspect the buffer afterwards.
class CspPasswordTest : public vq_test::ConsoleEnvTest {};

// Gives the smallest buffer ProtectCspPassword accepts, 2n + 1 bytes: 33 for a 16-byte password.
std::string Protect(const std::string& password) {
  std::string buffer(2 * password.size() + 1, '\0');
  std::memcpy(buffer.data(), password.data(), password.size());
  EXPECT_TRUE(ProtectCspPassword(buffer.data(), buffer.size()));
  return std::string(buffer.c_str());
}

// Takes a copy because the conversion overwrites its input; reading back through c_str() drops the
// zeroed tail.
std::string Unprotect(std::string text) {
  text.push_back('\0');
  EXPECT_TRUE(UnprotectCspPassword(text.data()));
  return std::string(text.c_str());
}

TEST_F(CspPasswordTest, EdgeCases) {
  EXPECT_EQ(Protect(""), "");
  EXPECT_EQ(Unprotect(""), "");
  const std::string password = "0123456789abcdef";
  const std::string stored = Protect(password);
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(Protect(password), stored);
  EXPECT_EQ(Unprotect(stored), password);
  std::string lower = stored;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Unprotect(lower), password);
  EXPECT_EQ(Unprotect(stored + "F"), password);  // an odd last digit does not count
}

TEST_F(CspPasswordTest, SameFormAsThePkcs11ModuleUnderTheSameKey) {
  for (const char* key_setting : {"", "00112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(key_setting);
    if (*key_setting != '\0') ::setenv("HSM_PWD_CIPHER_KEY", key_setting, 1);
    uint8_t key[vq::kPwdKeyLen];
    ASSERT_TRUE(vq::LoadPwdCipherKey(key));
    for (const std::string& password : std::vector<std::string>{"a", "secret-password", std::string(32, 'x')})
      EXPECT_EQ(Protect(password), vq::cipher_usr_pwd(password.c_str(), key));
  }
}

TEST_F(CspPasswordTest, OverLongInputIsRefusedAndWiped) {
  // 600 bytes exceed the 515 that 257 characters need, so only the length limit can refuse this.
  std::string buffer(600, '\0');
  std::memset(buffer.data(), 'p', 257);
  EXPECT_FALSE(ProtectCspPassword(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer.find_first_not_of('\0'), std::string::npos);

  std::string small(10, '\0');
  std::memcpy(small.data(), "abcde", 5);  // needs 11 bytes
  EXPECT_FALSE(ProtectCspPassword(small.data(), small.size()));

  // All digits are valid and their count is even, leaving the 256-digit limit as the cause of
  // refusal.
  std::string digits(258, 'A');
  digits.push_back('\0');
  EXPECT_FALSE(UnprotectCspPassword(digits.data()));
  EXPECT_EQ(digits.find_first_not_of('\0'), std::string::npos);

  std::string max_password(256, 'q');
  std::string stored = Protect(max_password);
  EXPECT_EQ(stored.size(), 512u);
  // RC4 works byte by byte from the start, so the first 256 digits alone give the first 128 bytes.
  std::string digits256(stored.substr(0, 256));
  EXPECT_EQ(Unprotect(digits256), max_password.substr(0, 128));
}

TEST_F(CspPasswordTest, NonHexadecimalTextIsRefusedAndWiped) {
  // The bad digits follow a valid pair, 1F, so a check of the start alone would miss them.
  std::string text = "1Fz2G1";
  text.push_back('\0');
  EXPECT_FALSE(UnprotectCspPassword(text.data()));
  EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace velkorcon
