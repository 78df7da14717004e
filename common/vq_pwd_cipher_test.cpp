// SPDX-License-Identifier: Apache-2.0
// The stored-password form against RC4's published keystreams (RFC 6229)
// rather than against another copy of itself.
#include "vq_pwd_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the RC4 code against published keystreams, then the stored-password form against those
// same keystreams, so that no expected value comes from the code under test. Unhex and Hex carry
// the vectors between text and bytes. The last test covers the digit limit and refused text. Unhex
// ignores an odd last digit.
std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper case, because the result is compared as text with what cipher_usr_pwd writes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// RFC 6229, offsets 0 and 16 of the keystreams of its 40-bit and 128-bit keys.
const std::string kKey40 = "0102030405";
const std::string kStream40 = "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919";
const std::string kKey128 = "0102030405060708090a0b0c0d0e0f10";
const std::string kStream128 = "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c";

TEST(Rc4, PublishedKeystreamsInOneCallAndInPieces) {
  for (const auto& [key_hex, stream_hex] : {std::pair{kKey40, kStream40}, std::pair{kKey128, kStream128}}) {
    SCOPED_TRACE(key_hex);
    const std::vector<uint8_t> key = Unhex(key_hex);
    // Enciphering zeros gives the keystream itself, since x ^ 0 = x.
    const std::vector<uint8_t> zeros(32, 0);
    std::vector<uint8_t> whole(32);
    vq::CRC4(key.data(), key.size()).Continue(zeros.data(), whole.data(), whole.size());
    EXPECT_EQ(whole, Unhex(stream_hex));
    std::vector<uint8_t> pieces(32);
    vq::CRC4 rc4(key.data(), key.size());
    // 5 and 27 bytes make up the same 32, so the second call must go on at offset 5 and not start
    // the keystream again.
    rc4.Continue(zeros.data(), pieces.data(), 5);
    rc4.Continue(zeros.data() + 5, pieces.data() + 5, 27);
    EXPECT_EQ(pieces, whole);
  }
}

TEST(StoredPassword, IsTheKeystreamXorThePasswordInUpperCaseHex) {
  const std::vector<uint8_t> key = Unhex(kKey128);
  const std::vector<uint8_t> stream = Unhex(kStream128);
  // The password must not be longer than the 32 keystream bytes at hand, as the loop below indexes
  // them by its position.
  const std::string password = "Published-vector password";  // 25 characters
  std::vector<uint8_t> expected(password.size());
  for (size_t i = 0; i < password.size(); ++i) expected[i] = static_cast<uint8_t>(password[i]) ^ stream[i];
  const std::string stored = vq::cipher_usr_pwd(password.c_str(), key.data());
  EXPECT_EQ(stored, Hex(expected));

  std::string text = stored;
  ASSERT_TRUE(vq::decipher_usr_pwd(text.data(), key.data()));
  // Deciphering works in place and leaves the string's size at 50; reading through c_str() stops
  // at the terminator written after the 25 password bytes.
  EXPECT_EQ(std::string(text.c_str()), password);
}

TEST(StoredPassword, DigitLimitAndRefusedText) {
  const std::vector<uint8_t> key = Unhex(kKey128);
  // 64 digits are 32 bytes, just within the limit of 64 / 2; the 66 digits below are 33 bytes and
  // are refused.
  std::string at_limit(vq::kStoredPwdMaxDigits, 'A');
  EXPECT_TRUE(vq::decipher_usr_pwd(at_limit.data(), key.data()));
  std::string over(vq::kStoredPwdMaxDigits + 2, 'A');
  EXPECT_FALSE(vq::decipher_usr_pwd(over.data(), key.data()));
  std::string longer = vq::cipher_usr_pwd(std::string(128, 'p').c_str(), key.data());
  ASSERT_EQ(longer.size(), 256u);
  // The same function takes 256 digits once the caller raises the limit; with the default one this
  // text would be refused.
  EXPECT_TRUE(vq::decipher_usr_pwd(longer.data(), key.data(), 256));
  EXPECT_EQ(std::string(longer.c_str()), std::string(128, 'p'));
  // The first pair is valid and the second is not, so the refusal must come from a digit further
  // in.
  std::string not_hex = "1F" "zz";
  EXPECT_FALSE(vq::decipher_usr_pwd(not_hex.data(), key.data()));
}

}  // namespace
