// SPDX-License-Identifier: Apache-2.0
// The PKCS#11 id of a key pair, computed from a private key's metadata.
#include "certs/p12_p11_meta.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace {

// Checks GenP11ID against ids worked out separately, using metadata contexts parsed from short
// JSON strings. Each case goes through Id, which builds a context, runs the function and returns
// both the text and the result code. The expected ids come from Sha1Upper, which hashes the raw
// bytes and formats them itself, so an error in the library's hex conversion can't cancel itself
// out.
struct Ctx {
  OBJ_META_DATA_CTX* ctx = nullptr;
  explicit Ctx(const std::string& json) { EXPECT_EQ(NewMetaCtxFromJsonString(json.data(), json.size(), &ctx), 0); }
  ~Ctx() { DestroyObjMetaCtx(ctx); }
};

// out starts as zeros, so a call that fails without writing to it yields an empty string; the
// refusal cases rely on that.
std::string Id(bool rsa, const std::string& json, int* rv) {
  Ctx c(json);
  char out[kP11IdTextLen + 1] = {};
  *rv = GenP11ID(rsa, c.ctx, out);
  return out;
}

std::string Sha1Upper(const std::vector<unsigned char>& bytes) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), d);
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : d) {
    // The high half of the byte comes first: 0xC3 gives digits[12] and digits[3], which is "C3".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(GenP11ID, Sha1OfTheHexDecodedModulusInEitherCase) {
  std::vector<unsigned char> modulus(256);
  std::string upper, lower;
  for (size_t i = 0; i < modulus.size(); ++i) {
    // As 37 is odd, i * 37 takes every value modulo 256 once, so each byte value occurs in the
    // modulus exactly once. The first two are 0xC3 and 0xC3 ^ 0x25 = 0xE6.
    modulus[i] = static_cast<unsigned char>(0xC3 ^ (i * 37));
    // Room for two hex digits and the NUL.
    char buf[3];
    snprintf(buf, sizeof(buf), "%02X", modulus[i]);
    upper += buf;
    snprintf(buf, sizeof(buf), "%02x", modulus[i]);
    lower += buf;
  }
  int rv = -1;
  const std::string want = Sha1Upper(modulus);
  EXPECT_EQ(Id(true, R"({"CKA_MODULUS":")" + upper + R"("})", &rv), want);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(Id(true, R"({"CKA_MODULUS":")" + lower + R"("})", &rv), want);
  EXPECT_EQ(rv, 0);
  // Other keys hash their public key info; RSA keys never look at it.
  EXPECT_EQ(Id(false, R"({"CKA_PUBLIC_KEY_INFO":")" + lower + R"(","CKA_MODULUS":"00"})", &rv), want);
  EXPECT_EQ(Id(true, R"({"CKA_PUBLIC_KEY_INFO":")" + lower + R"("})", &rv), "");
  EXPECT_EQ(rv, D_JSON_VALUE_NOT_FOUND);
}

TEST(GenP11ID, TextThatIsNotHexIsRefused) {
  struct Case {
    std::string value;
    int rv;
  } cases[] = {
      {"ABC", D_BAD_DATA},                          // odd length
      {"A1zz", D_BAD_DATA},                         // not hex
      {"", D_BAD_DATA},                             // nothing to hash
      {std::string(2050, 'A'), D_MORE_DATA},        // longer than the read buffer
  };
  for (const auto& c : cases) {
    int rv = -1;
    // The size is printed on a failure and identifies the case, since the four values differ in
    // length: 3, 4, 0 and 2050.
    EXPECT_EQ(Id(true, R"({"CKA_MODULUS":")" + c.value + R"("})", &rv), "") << c.value.size();
    EXPECT_EQ(rv, c.rv) << c.value.size();
  }
  // A JSON number in place of a string is refused for its type, before the hex check could look at
  // it.
  int rv = -1;
  Id(true, R"({"CKA_MODULUS":12})", &rv);
  EXPECT_EQ(rv, D_JSON_PARSE_WRONG_TYPE_ERROR);
}

}  // namespace
