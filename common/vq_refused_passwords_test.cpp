// SPDX-License-Identifier: Apache-2.0
// The process's record of refused passwords, as the images use it around
// their logins. The digest's reference is RFC 4231's HMAC-SHA256 vector.
#include "vq_refused_passwords.h"

#include <gtest/gtest.h>

#include <string>

#include "velkor.h"

namespace vq {
namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

TEST(KeyedPasswordDigest, IsHmacSha256) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe";
  EXPECT_EQ(Hex(KeyedPasswordDigest(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                    "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SipHash24, MatchesThePublishedVectors) {
  // The reference implementation's vectors: key 00..0f, messages 00..(n-1).
  unsigned char key[16], data[16];
  for (int i = 0; i < 16; ++i) key[i] = data[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(SipHash24(key, data, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(SipHash24(key, data, 1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(SipHash24(key, data, 8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(SipHash24(key, data, 15), 0xa129ca6149be45e5ULL);
}

TEST(PasswordFingerprint, TellsPasswordsApart) {
  EXPECT_EQ(PasswordFingerprint("right-pin"), PasswordFingerprint("right-pin"));
  EXPECT_NE(PasswordFingerprint("right-pin"), PasswordFingerprint("right-pin2"));
  EXPECT_NE(PasswordFingerprint(""), PasswordFingerprint(std::string(1, '\0')));
}

class RefusedPasswords : public ::testing::Test {
 protected:
  void SetUp() override { ForgetRefusedLogins(); }
  void TearDown() override { ForgetRefusedLogins(); }
};

TEST_F(RefusedPasswords, ARefusalStandsForThatPasswordOfThatUserAtThatAddressUntilALoginSucceeds) {
  NoteLoginAnswer("10.0.0.1", "svc", "old-pw", D_ERR_ACCESS_DENIED);
  struct Row {
    const char* what;
    const char* address;
    const char* user;
    const char* password;
    int expected;
  } rows[] = {
      {"the refused password", "10.0.0.1", "svc", "old-pw", D_ERR_ACCESS_DENIED},
      {"another password", "10.0.0.1", "svc", "new-pw", 0},
      {"a password that only starts the same", "10.0.0.1", "svc", "old-pw2", 0},
      {"another user", "10.0.0.1", "other", "old-pw", 0},
      {"another address", "10.0.0.2", "svc", "old-pw", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(RefusedLoginCode(row.address, row.user, row.password), row.expected) << row.what;
  // A lost connection or a busy HSM says nothing of the password.
  NoteLoginAnswer("10.0.0.1", "svc", "old-pw", D_CONNECTION_TIMEDOUT_ERROR);
  NoteLoginAnswer("10.0.0.1", "svc", "old-pw", D_ERR_ACCESS_DENIED_USR_BLOCKED);
  // Nor does a login answer the library could not read: the password may
  // have been accepted.
  NoteLoginAnswer("10.0.0.1", "svc", "new-pw", D_AUTH_FAILED);
  EXPECT_EQ(RefusedLoginCode("10.0.0.1", "svc", "new-pw"), 0);
  EXPECT_EQ(RefusedLoginCode("10.0.0.1", "svc", "old-pw"), D_ERR_ACCESS_DENIED);
  // A login of another user changes nothing; one of this user, with any
  // password, ends the refusal.
  NoteLoginAnswer("10.0.0.1", "other", "x", 0);
  EXPECT_EQ(RefusedLoginCode("10.0.0.1", "svc", "old-pw"), D_ERR_ACCESS_DENIED);
  NoteLoginAnswer("10.0.0.1", "svc", "new-pw", 0);
  EXPECT_EQ(RefusedLoginCode("10.0.0.1", "svc", "old-pw"), 0);
}

TEST_F(RefusedPasswords, TheRefusalsOwnCodeIsAnsweredAndTheRecordIsBounded) {
  NoteLoginAnswer("a", "u", "p", D_ERR_USR_NOT_FOUND);
  EXPECT_EQ(RefusedLoginCode("a", "u", "p"), D_ERR_USR_NOT_FOUND);
  NoteLoginAnswer("a", "u", "p", D_ERR_ACCESS_DENIED);
  EXPECT_EQ(RefusedLoginCode("a", "u", "p"), D_ERR_ACCESS_DENIED);
  for (size_t i = 0; i < kRefusedPasswordsKeptPerProcess; ++i)
    NoteLoginAnswer("a", "u", "p" + std::to_string(i), D_ERR_ACCESS_DENIED);
  EXPECT_EQ(RefusedLoginCode("a", "u", "p"), 0) << "the oldest is forgotten past the bound";
  EXPECT_EQ(RefusedLoginCode("a", "u", "p" + std::to_string(kRefusedPasswordsKeptPerProcess - 1)),
            D_ERR_ACCESS_DENIED);
}

}  // namespace
}  // namespace vq
