// SPDX-License-Identifier: Apache-2.0
#include "auth/login_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/aes_cmac.h"

namespace {

using Bytes = std::vector<BYTE>;

// These tests recompute each login response from one-shot primitives and compare it with what the
// library builds. LoginDigestDigest, Cmac, Field and Concat spell out the formulas step by step,
// so the expected values do not depend on the login code itself, though Cmac shares the library's
// AES-CMAC routine. The remaining tests cover field copying, mode ids, refused input and the
// digest size query.
Bytes LoginDigestDigest(const char* name, const Bytes& in) {
  BYTE out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_get_digestbyname(name), nullptr);
  return Bytes(out, out + len);
}

Bytes Cmac(const Bytes& key, const Bytes& msg) {
  BYTE mac[16];
  EXPECT_EQ(FIPS_AES_cmac(key.data(), key.size(), msg.data(), msg.size(), mac), D_SUCCESS);
  return Bytes(mac, mac + 16);
}

// Pads short text with zeros and cuts long text at 16 bytes, which is the form both the user and
// the password take in a response.
Bytes Field(const std::string& s) {
  Bytes b(16, 0);
  std::memcpy(b.data(), s.data(), std::min<size_t>(16, s.size()));
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 16-byte user and password fields: text up to its terminator, or 16 raw
// bytes when no terminator falls within them; byte 16 is always 0.
TEST(LoginField, Rules) {
  struct Case {
    const char* name;
    std::string src;  // bytes of the record field (may hold bytes after a NUL)
    std::string expected;
  } cases[] = {
      {"five characters padded with zeros", std::string("abcde", 5) + std::string(11, '\0'), "abcde"},
      {"exactly 16 characters, no terminator", "0123456789abcdef", "0123456789abcdef"},
      {"16 characters then more bytes are cut at 16", "0123456789abcdefXYZ", "0123456789abcdef"},
      {"bytes after the terminator are ignored", std::string("ab\0garbage.....", 16), "ab"},
      {"empty text", std::string(16, '\0'), ""},
      {"15 characters and a terminator", "0123456789abcde" + std::string(1, '\0'), "0123456789abcde"},
  };
  for (const Case& c : cases) {
    std::string buf = c.src;
    // The buffer is grown to at least 17 bytes. For the 16-character case the added zero sits at
    // index 16, outside the range CopyLoginField searches, so the case still counts as having no
    // terminator.
    buf.resize(std::max<size_t>(buf.size(), 17), '\0');
    BYTE out[17];
    // The 0xAA fill exposes any padding byte that CopyLoginField fails to write.
    std::memset(out, 0xAA, sizeof(out));
    CopyLoginField(buf.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), Field(c.expected)) << c.name;
    EXPECT_EQ(out[16], 0) << c.name;
  }
  BYTE out[17];
  std::memset(out, 0xAA, sizeof(out));
  CopyLoginField(nullptr, out);
  EXPECT_EQ(Bytes(out, out + 17), Bytes(17, 0));
}

TEST(LoginDigest, ModeIds) {
  // Id 0 is the normal mode, which is valid for a login but is not one of the ids this function
  // accepts.
  EXPECT_FALSE(IsSupportedOpMode(0));
  EXPECT_TRUE(IsSupportedOpMode(0xFFFFFFFB));
  EXPECT_TRUE(IsSupportedOpMode(0xFFFFFFF1));
  EXPECT_TRUE(IsSupportedOpMode(0xFFFFFFF0));
  EXPECT_FALSE(IsSupportedOpMode(5));
  EXPECT_EQ(AuthId2HsmOpMode(0xFFFFFFFB), 1u);
  EXPECT_EQ(AuthId2HsmOpMode(0xFFFFFFF1), 2u);
  EXPECT_EQ(AuthId2HsmOpMode(0xFFFFFFF0), 3u);
  // An unknown id maps to 0, just as the normal mode does.
  EXPECT_EQ(AuthId2HsmOpMode(5), 0u);
}

// The parameter is the length of the one-time password.
class PasswordResponse : public ::testing::TestWithParam<size_t> {};

// Every mode against the formula written out with one-shot primitives.
TEST_P(PasswordResponse, EveryModeMatchesTheFormula) {
  const size_t otp_len = GetParam();
  const Bytes pwd = Field("pa55word");
  const Bytes user = Field("alice");
  Bytes challenge(16);
  // The challenge bytes run from 0xA0 to 0xAF, all different, so a shifted or reordered copy
  // changes the digest.
  for (size_t i = 0; i < 16; ++i) challenge[i] = static_cast<BYTE>(0xA0 + i);
  Bytes otp(otp_len);
  for (size_t i = 0; i < otp_len; ++i) otp[i] = static_cast<BYTE>('0' + i % 10);
  const Bytes tail = Concat(challenge, otp);

  // Hash the password, keep 16 bytes, append challenge and OTP, hash again and keep 16 bytes. For
  // MD5 the cuts change nothing, as its digest is 16 bytes long.
  auto hashed = [&](const char* name) {
    Bytes h = LoginDigestDigest(name, pwd);
    h.resize(16);
    Bytes d = LoginDigestDigest(name, Concat(h, tail));
    d.resize(16);
    return d;
  };
  // This value is used below both as the CMAC key and as the first 16 bytes of the message.
  Bytes rm1_key = Cmac(pwd, Bytes(16, 0));
  struct Mode {
    DWORD id;
    Bytes expected;
  } modes[] = {
      {0, hashed("MD5")},
      {0xFFFFFFFB, Cmac(rm1_key, Concat(rm1_key, tail))},
      {0xFFFFFFF1, hashed("SHA3-224")},
      {0xFFFFFFF0, hashed("SHA3-256")},
  };
  for (const Mode& m : modes) {
    BYTE response[32] = {};
    ASSERT_EQ(BuildPasswordResponse(m.id, pwd.data(), challenge.data(), 16, otp.data(), otp.size(),
                                    user.data(), response),
              D_SUCCESS)
        << std::hex << m.id;
    EXPECT_EQ(Bytes(response, response + 16), m.expected) << std::hex << m.id;
    EXPECT_EQ(Bytes(response + 16, response + 32), user);
  }
}

// The lengths are no OTP, a short one, and 100 bytes, the longest accepted, which fills the
// 132-byte input completely.
INSTANTIATE_TEST_SUITE_P(OtpLengths, PasswordResponse, ::testing::Values(0u, 6u, 100u),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Test names may hold only letters, digits and underscores, so a length
                           // of 6 becomes otp_len_6.
                           return "otp_len_" + std::to_string(info.param);
                         });

TEST(LoginDigest, RefusalsWriteNothing) {
  const Bytes pwd = Field("p"), user = Field("u");
  // The buffers are one byte over the limits, 17 against 16 and 101 against 100, so the too-long
  // cases still point at real memory.
  Bytes challenge(17, 1), otp(101, '1');
  BYTE response[32];
  for (size_t len : {0u, 8u, 15u, 17u}) {
    // Refilled in each round, so a write during any refusal shows up in the check that follows.
    std::memset(response, 0xEE, sizeof(response));
    EXPECT_EQ(BuildPasswordResponse(0, pwd.data(), challenge.data(), len, nullptr, 0, user.data(), response),
              D_INVALID_RESPONSE)
        << len;
    EXPECT_EQ(Bytes(response, response + 32), Bytes(32, 0xEE));
  }
  EXPECT_EQ(BuildPasswordResponse(5, pwd.data(), challenge.data(), 16, nullptr, 0, user.data(), response),
            D_INVALID_RESPONSE);
  EXPECT_EQ(BuildPasswordResponse(0, pwd.data(), challenge.data(), 16, otp.data(), 101, user.data(), response),
            D_INVALID_DATA_LENGTH);
  // A null OTP with length 4 is refused, whereas null with length 0 means that no OTP is used.
  EXPECT_EQ(BuildPasswordResponse(0, pwd.data(), challenge.data(), 16, nullptr, 4, user.data(), response),
            D_INVALID_PARAM);
  // The buffer still holds the fill from the last loop round, so this one check covers the three
  // refusals above.
  EXPECT_EQ(Bytes(response, response + 32), Bytes(32, 0xEE));
  VQ_A_TOKEN token{};
  EXPECT_EQ(BuildAccessTokenResponse(token, challenge.data(), 15, response), D_INVALID_RESPONSE);
}

TEST(LoginDigest, AccessTokenIsCmacOfUserKeyChallenge) {
  VQ_A_TOKEN token{};
  std::memcpy(token.pcUserName, "tokenuser", 9);
  // The key bytes are 0, 7, 14 and so on up to 105, all different, so their order matters to the
  // MAC.
  for (int i = 0; i < 16; ++i) token.pbKey[i] = static_cast<BYTE>(i * 7);
  Bytes challenge(16, 0x5A);
  BYTE response[32];
  ASSERT_EQ(BuildAccessTokenResponse(token, challenge.data(), 16, response), D_SUCCESS);
  Bytes key(token.pbKey, token.pbKey + 16);
  // The message is 48 bytes: the padded user name, the key and the challenge, 16 each.
  Bytes msg = Concat(Concat(Field("tokenuser"), key), challenge);
  EXPECT_EQ(Bytes(response, response + 16), Cmac(key, msg));
  EXPECT_EQ(Bytes(response + 16, response + 32), Field("tokenuser"));
}

TEST(LoginDigest, OfflineDigestSizeQueryAndUnknownName) {
  unsigned len = 0;
  // A null output asks only for the size, so no input is needed.
  EXPECT_TRUE(OfflineDigest("SHA3-256", nullptr, 0, nullptr, len));
  EXPECT_EQ(len, 32u);
  BYTE out[64];
  EXPECT_FALSE(OfflineDigest("no-such-digest", nullptr, 0, out, len));
}

}  // namespace
