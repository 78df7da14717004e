// SPDX-License-Identifier: Apache-2.0
// Bind strings: both forms, the key rules and the record checks, without an
// HSM (nothing here reaches a session).
#include "tools/vs_bind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "result_code.h"
#include "util/encoding.h"

namespace {

// Feeds bind strings to VSBindString2BindInfo and the resulting records to
// CheckVsBindInfoV1Struct, the two steps that come before a bind request is sent. Reading decides
// whether the text is well formed; the record check then judges the version and the field lengths,
// so a string may pass the first and fail the second. The strings are built around the shared
// kKey, 32 hex digits for 16 bytes, and Base64 supplies the encoded form.
const std::string kKey = "00112233445566778899AABBCCDDEEFF";
const std::string kPlain = "1|HSM 0001|acct42|" + kKey + "|https://vs.example.test/api";

// Asks for the size with a null buffer, then encodes into that much room; the terminator is part
// of it, since the result is read as a C string.
std::string Base64(const std::string& text) {
  DWORD len = 0;
  Byte2Base64(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), nullptr, &len, TRUE);
  std::vector<char> out(len);
  EXPECT_NE(Byte2Base64(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), out.data(), &len,
                        TRUE),
            nullptr);
  return std::string(out.data());
}

TEST(VsBindString, PlainAndBase64GiveTheSameRecord) {
  VS_BIND_INFO plain{}, encoded{};
  ASSERT_THAT(VSBindString2BindInfo(kPlain.c_str(), &plain), vq_test::IsCode(D_SUCCESS));
  // The encoded text holds no bar, which sends it through the Base64 branch of
  // GetDecodedVSBindString, while kPlain is parsed in place.
  ASSERT_THAT(VSBindString2BindInfo(Base64(kPlain).c_str(), &encoded), vq_test::IsCode(D_SUCCESS));
  // Comparing whole records works because the parser zeroes the record before filling it, so the
  // bytes after the terminators match too.
  EXPECT_EQ(std::memcmp(&plain, &encoded, sizeof(plain)), 0);
  EXPECT_EQ(plain.bVersion, 1);
  EXPECT_STREQ(plain.szHSM, "HSM 0001");
  EXPECT_STREQ(plain.szAccount, "acct42");
  EXPECT_STREQ(plain.szURL, "https://vs.example.test/api");
  const BYTE key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(plain.pbPSK, key, sizeof(key)), 0);
  EXPECT_THAT(CheckVsBindInfoV1Struct(&plain), vq_test::IsCode(D_SUCCESS));
}

// A key of 31 digits is scanned and then fails the count of 32; with 33 digits, or a G in the key,
// the scan stops before the next bar and the URL is not read. The 256-character URL makes a text
// of 300, within the length limit, but the scan takes 255 and the character left over causes the
// refusal.
TEST(VsBindString, Refusals) {
  // In the 339-character case 44 characters stand before the URL (2 + 4 + 5 + 32 + 1), so 295 more
  // reach the length that the 340-byte buffer refuses. The version of 300 digits makes 352
  // characters and stops at the same limit.
  const struct {
    const char* name;
    std::string text;
    int rv;
  } cases[] = {
      {"31 key digits", "1|hsm|acct|" + kKey.substr(1) + "|https://u", D_BAD_DATA},
      {"30 key digits: never padded", "1|hsm|acct|" + kKey.substr(2) + "|https://u", D_BAD_DATA},
      {"33 key digits", "1|hsm|acct|" + kKey + "A|https://u", D_BAD_DATA},
      {"non-hex key", "1|hsm|acct|" + kKey.substr(1) + "G|https://u", D_BAD_DATA},
      {"four fields", "1|hsm|acct|" + kKey, D_BAD_DATA},
      {"identifier with a symbol", "1|hs-m|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"339 characters", "1|hsm|acct|" + kKey + "|" + std::string(339 - 44, 'u'), D_BAD_DATA},
      {"URL of 256 characters: never cut", "1|hsm|acct|" + kKey + "|" + std::string(256, 'u'), D_BAD_DATA},
      {"text after the URL", kPlain + " extra", D_BAD_DATA},
      {"not Base64 and no separator", "this is not base64!", D_BAD_DATA},
      {"Base64 of four fields", Base64("1|hsm|acct|" + kKey), D_BAD_DATA},
      // The version is the number before the first bar, in its byte.
      {"version 256", "256|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 257: never read as 1", "257|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 513: never read as 1", "513|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 2^32 + 1", "4294967297|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version -1", "-1|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 1abc", "1abc|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version yes", "yes|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version empty", "|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version with a blank", " 1|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version with a blank after", "1 |hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version -0", "-0|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version +1", "+1|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 0x1", "0x1|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 1e0", "1e0|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version 2^64", "18446744073709551616|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
      {"version of 300 digits", std::string(300, '9') + "|hsm|acct|" + kKey + "|https://u", D_BAD_DATA},
  };
  for (const auto& c : cases) {
    VS_BIND_INFO info;
    // A non-zero pattern, so that no refusal depends on a record that was already clear.
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_THAT(VSBindString2BindInfo(c.text.c_str(), &info), vq_test::IsCode(c.rv)) << c.name;
  }
  VS_BIND_INFO info{};
  EXPECT_THAT(VSBindString2BindInfo(nullptr, &info), vq_test::IsCode(D_INVALID_PARAM));
}

// The largest version the field holds is read as written; only 1 passes the
// record check.
TEST(VsBindString, VersionIsReadWhole) {
  // Leading zeros add nothing to the decimal number: "001" is 1.
  for (const auto& [text, version] : {std::pair<const char*, int>{"255", 255}, {"2", 2}, {"001", 1}, {"0", 0}}) {
    VS_BIND_INFO info{};
    ASSERT_THAT(VSBindString2BindInfo((std::string(text) + "|hsm|acct|" + kKey + "|https://u").c_str(), &info),
                vq_test::IsCode(D_SUCCESS))
        << text;
    EXPECT_EQ(info.bVersion, version) << text;
    EXPECT_THAT(CheckVsBindInfoV1Struct(&info), vq_test::IsCode(version == 1 ? D_SUCCESS : D_INVALID_PARAM)) << text;
  }
}

TEST(VsBindString, LongestFields) {
  const std::string id(22, 'I');
  // 2 + 23 + 23 + 33 + 255 + 1 makes 337 characters, below the refused 339; the final line feed is
  // white space, which may follow the URL.
  const std::string text = "1|" + id + "|" + id + "|" + kKey + "|" + std::string(255, 'u') + "\n";
  VS_BIND_INFO info{};
  ASSERT_THAT(VSBindString2BindInfo(text.c_str(), &info), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(std::strlen(info.szURL), 255u);
  EXPECT_THAT(CheckVsBindInfoV1Struct(&info), vq_test::IsCode(D_SUCCESS));
}

TEST(VsBindInfo, RecordChecks) {
  VS_BIND_INFO good{};
  ASSERT_EQ(VSBindString2BindInfo(kPlain.c_str(), &good), D_SUCCESS);
  // 23 characters fill the identifier field and leave no terminator, which the check treats as too
  // long; after 22 the zero written by the parser still stands. 256 characters fill the URL field
  // in the same way.
  const struct {
    const char* name;
    void (*change)(VS_BIND_INFO&);
    int rv;
  } cases[] = {
      {"version 2", [](VS_BIND_INFO& i) { i.bVersion = 2; }, D_INVALID_PARAM},
      {"empty HSM id", [](VS_BIND_INFO& i) { i.szHSM[0] = 0; }, D_INVALID_DATA_LENGTH},
      {"account of 23 characters", [](VS_BIND_INFO& i) { std::memset(i.szAccount, 'a', 23); }, D_INVALID_DATA_LENGTH},
      {"account of 22 characters", [](VS_BIND_INFO& i) { std::memset(i.szAccount, 'a', 22); }, D_SUCCESS},
      {"URL without terminator", [](VS_BIND_INFO& i) { std::memset(i.szURL, 'u', 256); }, D_INVALID_DATA_LENGTH},
  };
  for (const auto& c : cases) {
    VS_BIND_INFO info = good;
    c.change(info);
    EXPECT_THAT(CheckVsBindInfoV1Struct(&info), vq_test::IsCode(c.rv)) << c.name;
  }
  // A version-2 string reads, and then fails the record check before anything is sent.
  VS_BIND_INFO v2{};
  std::string v2_text = kPlain;
  v2_text[0] = '2';
  ASSERT_EQ(VSBindString2BindInfo(v2_text.c_str(), &v2), D_SUCCESS);
  EXPECT_THAT(CheckVsBindInfoV1Struct(&v2), vq_test::IsCode(D_INVALID_PARAM));
}

}  // namespace
