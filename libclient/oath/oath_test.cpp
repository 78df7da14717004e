// SPDX-License-Identifier: Apache-2.0
// OATH without an HSM: HOTP values against RFC 4226 and oathtool, the OCRA
// argument rules, the first-layout tag, and the calls that must answer
// before any request (retired exports, token types, a null session).
#include "oath/oath.h"
#include "oath/oath_wire.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "oathtool.h"
#include "result_code.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

// These twenty ASCII bytes are the same key that the oathtool command lines below spell in hex as
// 3132...3930, so both sides compute over one seed.
const std::string kRfcSeed = "12345678901234567890";  // RFC 4226 Appendix D

// The seed travels with its own length, so it may hold zero bytes. The default trunc of 16 asks
// for the dynamic offset; 0 to 15 fix the offset instead.
std::string Hotp(const std::string& seed, uint64_t counter, int digits, bool checksum = false, int trunc = 16) {
  char out[16];
  // With no terminator in the buffer beforehand, an empty result proves that the call wrote one. A
  // call that wrote nothing would come back as sixteen X characters.
  memset(out, 'X', sizeof(out));
  DGenerateHOTPOffline(reinterpret_cast<const BYTE*>(seed.data()), static_cast<DWORD>(seed.size()), counter, digits,
                       checksum ? TRUE : FALSE, trunc, out);
  // strnlen keeps the read inside the array even when no terminator was written.
  return std::string(out, strnlen(out, sizeof(out)));
}

// The standard Luhn test over a whole digit string.
bool PassesLuhn(const std::string& digits) {
  int sum = 0;
  // The rightmost digit is the check digit and is not doubled; doubling starts with its left
  // neighbour. For "18" the sum is 8 + 2 = 10, which passes.
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    // Subtracting 9 equals adding the two digits of the doubled value: 7 becomes 14, and 14 - 9 =
    // 5 = 1 + 4.
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

TEST(OathHotpOffline, Rfc4226AppendixD) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  // The array index is the counter, so the expected values must stay in this order.
  for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(Hotp(kRfcSeed, c, 6), expected[c]) << "counter " << c;
}

TEST(OathHotpOffline, EqualsOathtoolForOtherSeedsAndLengths) {
  // Seeds are in hex and cover a single zero byte, 32 bytes, 128 bytes and 13 bytes. The 128-byte
  // one is longer than SHA-1's 64-byte block, so HMAC has to hash the key first.
  const std::vector<std::string> seeds = {"00", "3132333435363738393031323334353637383930313233343536373839303132",
                                          std::string(256, 'a'), "deadbeefcafebabe0011223344"};
  for (const auto& hex : seeds) {
    const std::vector<BYTE> seed = vq_test::Unhex(hex);
    const std::string s(seed.begin(), seed.end());
    for (int digits : {6, 7, 8}) {
      // 4294967296 is 2^32, which sets a bit only in the upper half of the eight-byte counter.
      // Code that cut the counter to 32 bits would return the value for counter 0.
      for (uint64_t c : {0ull, 1ull, 36ull, 1000ull, 4294967296ull}) {
        EXPECT_EQ(Hotp(s, c, digits),
                  vq_test::Oathtool("--hotp -d " + std::to_string(digits) + " -c " + std::to_string(c) + " " + hex))
            << hex << " counter " << c << " digits " << digits;
      }
    }
  }
}

TEST(OathHotpOffline, DigitClampZeroPaddingAndChecksum) {
  // Counter 36 of the RFC seed is 003784 with six digits (leading zeros kept).
  EXPECT_EQ(Hotp(kRfcSeed, 36, 6), vq_test::Oathtool("--hotp -d 6 -c 36 3132333435363738393031323334353637383930"));
  EXPECT_EQ(Hotp(kRfcSeed, 36, 6), "003784");
  // Ten digits are clamped to eight; the checksum adds a ninth.
  EXPECT_EQ(Hotp(kRfcSeed, 21, 10), vq_test::Oathtool("--hotp -d 8 -c 21 3132333435363738393031323334353637383930"));
  for (uint64_t c : {0ull, 21ull, 36ull}) {
    for (int digits : {6, 8, 10}) {
      const std::string plain = Hotp(kRfcSeed, c, digits);
      const std::string with = Hotp(kRfcSeed, c, digits, true);
      // The length has to be checked apart from the Luhn test, which would also accept an empty
      // string because its sum is 0.
      ASSERT_EQ(with.size(), plain.size() + 1);
      EXPECT_EQ(with.substr(0, plain.size()), plain);
      EXPECT_TRUE(PassesLuhn(with)) << with;
    }
  }
  // Zero digits still gives the text "0", and asking for a checksum adds nothing to it, so the
  // one-character-longer rule of the loop above starts only with real digits.
  EXPECT_EQ(Hotp(kRfcSeed, 5, 0), "0");
  EXPECT_EQ(Hotp(kRfcSeed, 5, 0, true), "0");
  // A digit sum of 0 is already a multiple of ten, so the check digit is 0 and not 10.
  EXPECT_EQ(CalcHotpChecksum(0, 6), 0);
  // Only the `digits` lowest decimal digits count.
  EXPECT_EQ(CalcHotpChecksum(9123456, 6), CalcHotpChecksum(123456, 6));
}

TEST(OathHotpOffline, FixedAndDynamicTruncation) {
  BYTE mac[20];
  unsigned int mac_len = 0;
  // The moving factor is hashed as eight big-endian bytes, so this is counter 1, the same counter
  // passed to Hotp below.
  const BYTE msg[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_NE(HMAC(EVP_sha1(), kRfcSeed.data(), static_cast<int>(kRfcSeed.size()), msg, sizeof(msg), mac, &mac_len),
            nullptr);
  // 15 is the highest fixed offset; its four bytes end at index 18, still inside the 20-byte MAC.
  for (int off : {0, 7, 15}) {
    // Masking the top bit leaves a 31-bit big-endian number. The modulo then keeps its six lowest
    // decimal digits, and %06u restores leading zeros: 3784 is printed as 003784.
    const uint32_t v =
        (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    char want[16];
    snprintf(want, sizeof(want), "%06u", v % 1000000);
    EXPECT_EQ(Hotp(kRfcSeed, 1, 6, false, off), want) << "offset " << off;
  }
  // 16, -1 and any other value keep the dynamic offset (counter 1: 287082).
  for (int off : {16, -1, 255, -1000}) EXPECT_EQ(Hotp(kRfcSeed, 1, 6, false, off), "287082") << off;
}

TEST(OathHotpOffline, NegativeDigitsOrNullSeedLeaveAnEmptyText) {
  EXPECT_EQ(Hotp(kRfcSeed, 1, -1), "");
  // The buffer starts with text so that the empty result must come from the call. The seed length
  // stays at 20, which leaves the null pointer as the reason for the empty text.
  char out[16] = "junk";
  DGenerateHOTPOffline(nullptr, 20, 1, 6, FALSE, 16, out);
  EXPECT_STREQ(out, "");
}

TEST(OathOcra, ArgumentRules) {
  // Only one byte stands behind q although some rows claim 128 or 129. The check must therefore
  // judge the length alone; reading the question would run past this array.
  const BYTE q[1] = {0};
  char otp[17];
  struct Row {
    DWORD setup;
    BYTE otp_len;
    BYTE q_len;
    bool ok;
  };
  // Rows sit on both sides of the limits: otp_len 5 and 17 fail where 6 and 16 pass, and q_len 0
  // and 129 fail where 128 passes. Setup bits 2, 4 and 8 pass singly but not in pairs, while 1 and
  // 16 may be set together.
  const Row rows[] = {
      {0, 5, 1, false},  {0, 17, 1, false},  {0, 6, 1, true},      {0, 16, 1, true},     {0, 8, 0, false},
      {0, 8, 128, true}, {0, 8, 129, false}, {2 | 4, 8, 1, false}, {2 | 8, 8, 1, false}, {4 | 8, 8, 1, false},
      {2, 8, 1, true},   {4, 8, 1, true},    {8, 8, 1, true},      {1 | 16, 8, 1, true},
  };
  for (const Row& r : rows) {
    // The unary plus promotes a BYTE to int, so a failure message shows a number and not a
    // character.
    EXPECT_EQ(check_ocra_gen_params(r.setup, r.otp_len, "k", "s", q, r.q_len, otp), r.ok ? D_SUCCESS : D_INVALID_PARAM)
        << "setup " << r.setup << " otp_len " << +r.otp_len << " q_len " << +r.q_len;
  }
  // One pointer at a time is null while the lengths stay valid, so each refusal can only come from
  // that pointer.
  EXPECT_EQ(check_ocra_gen_params(0, 8, nullptr, "s", q, 1, otp), D_INVALID_PARAM);
  EXPECT_EQ(check_ocra_gen_params(0, 8, "k", nullptr, q, 1, otp), D_INVALID_PARAM);
  EXPECT_EQ(check_ocra_gen_params(0, 8, "k", "s", nullptr, 1, otp), D_INVALID_PARAM);
  EXPECT_EQ(check_ocra_gen_params(0, 8, "k", "s", q, 1, nullptr), D_INVALID_PARAM);
  // The three setup bits that exclude one another give the digest sizes of SHA-1, SHA-256 and
  // SHA-512 in bytes; a value with none of them gives 0.
  EXPECT_EQ(OcraGenPinHashLen(2), 20u);
  EXPECT_EQ(OcraGenPinHashLen(4), 32u);
  EXPECT_EQ(OcraGenPinHashLen(8), 64u);
  EXPECT_EQ(OcraGenPinHashLen(0x10), 0u);
}

TEST(OathBlob, FirstLayoutTag) {
  ISSUE_OATH_BLOB_t blob{};
  const DWORD words[3] = {OATH_BLOB_TAG_WORD, OATH_BLOB_TAG_WORD, OATH_BLOB_TAG_WORD};
  memcpy(blob.pad_cks_tag, words, sizeof(words));
  // The words are compared as bytes in memory, so the constant and the text "OAT1" must agree
  // under the host's byte order.
  EXPECT_EQ(memcmp(blob.pad_cks_tag, "OAT1OAT1OAT1", 12), 0);
  EXPECT_TRUE(CheckOATHBlobTag(reinterpret_cast<BYTE*>(&blob), sizeof(blob)));
  // Byte 159 is the last of the first 160, and one flipped bit there is enough to lose the tag.
  reinterpret_cast<BYTE*>(&blob)[159] ^= 1;
  EXPECT_FALSE(CheckOATHBlobTag(reinterpret_cast<BYTE*>(&blob), sizeof(blob)));
  EXPECT_FALSE(CheckOATHBlobTag(reinterpret_cast<BYTE*>(&blob), 159));
}

// Retired calls: 1056 and nothing touched, whatever they are given.
TEST(OathRetired, EveryRetiredExportAnswersDeprecated) {
  // A made-up handle that points at nothing usable: a call must neither follow it nor, in the case
  // of the destroy call, reset it.
  HCHAPCTX chap = reinterpret_cast<HCHAPCTX>(0x1234);
  char text[] = "x";
  DBLOB blob{text, 1};
  BYTE out[4] = {1, 2, 3, 4};
  int count = 7;
  HSESSIONCTX s = nullptr;
  // The calls run while this table is being built, so all of them have finished before the first
  // expectation. The checks after the loop therefore cover the side effects of the whole set.
  const struct {
    const char* name;
    int rv;
  } rows[] = {
      {"DGenerateHOTPTokenEx", DGenerateHOTPTokenEx(s, nullptr, 1, &blob)},
      {"DGenerateHOTPToken", DGenerateHOTPToken(s, text, 0, text, 0, &blob)},
      {"DAuthenticateHOTPToken", DAuthenticateHOTPToken(s, text, text)},
      {"DExtractDPXInfo", DExtractDPXInfo(text, 0, out, &count)},
      {"DGenerateFixedHOTP", DGenerateFixedHOTP(s, text, 1, &blob)},
      {"DCheckFixedHOTP", DCheckFixedHOTP(s, text, 1, text)},
      {"DGetHOTPProperty", DGetHOTPProperty(s, text, 1, &blob)},
      {"DImportHOTPMaterial", DImportHOTPMaterial(s, text, 0, 0, &blob)},
      {"DGenerateHOTPCHAP", DGenerateHOTPCHAP(s, text, nullptr, &chap)},
      {"DCheckHOTPResponse", DCheckHOTPResponse(chap, text)},
      {"DSetHOTPProperty", DSetHOTPProperty(s, nullptr)},
      {"DCheckHOTPCounterResponse", DCheckHOTPCounterResponse(chap, text)},
      {"DDestroyHOTPCHAP", DDestroyHOTPCHAP(&chap)},
  };
  for (const auto& r : rows) EXPECT_THAT(r.rv, IsCode(D_DEPRECATED)) << r.name;
  EXPECT_EQ(chap, reinterpret_cast<HCHAPCTX>(0x1234));
  EXPECT_EQ(count, 7);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(blob.pvData, text);
  EXPECT_EQ(blob.dwDataLen, 1u);
  EXPECT_STREQ(text, "x");
}

TEST(OathTokens, TypeAndLengthRulesComeBeforeTheSession) {
  // The array is as long as the largest length passed below, so 141 is refused by rule and not for
  // want of bytes.
  BYTE data[141] = {};
  EXPECT_THAT(DAssignToken(nullptr, "u", AT_GO3_TOKEN, data, 131), IsCode(D_DEPRECATED));
  EXPECT_THAT(DUnassignToken(nullptr, AT_GO3_TOKEN, "u"), IsCode(D_DEPRECATED));
  // The accepted length depends on the type: 131 gets past the length rule for AT_OATH_TOKEN but
  // not for AT_OATH_TOKEN_TOTP.
  EXPECT_THAT(DAssignToken(nullptr, "u", AT_OATH_TOKEN, data, 141), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DAssignToken(nullptr, "u", AT_OATH_TOKEN_TOTP, data, 131), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DAssignToken(nullptr, "u", 4, data, 131), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DUnassignToken(nullptr, 0, "u"), IsCode(D_INVALID_PARAM));
  // With type and length now acceptable, the null session is what remains to be refused. The
  // session is null in every call here, so the returned code shows which check came first.
  EXPECT_THAT(DAssignToken(nullptr, "u", AT_OATH_TOKEN, data, 131), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DUnassignToken(nullptr, AT_OATH_TOKEN_TOTP, "u"), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DOATHResync(nullptr, "u", "123456", "654321", 0), IsCode(D_INVALID_CONTEXT));
}

TEST(OathSession, NullSessionIsRefusedEverywhere) {
  BYTE blob[180] = {};
  DWORD len = sizeof(blob);
  char otp[17] = "abc";
  // List and count start out non-zero so that the clearing checked below is visible. The pointer
  // value is a marker and must not be followed.
  void* list = reinterpret_cast<void*>(0x1);
  DWORD count = 9;
  ISSUE_OTP_BLOB param{};
  const BYTE q[1] = {0};
  EXPECT_THAT(DOATHIssueBlob(nullptr, "mk", ISSUE_OATH_IMPORT_HOTP, &param, sizeof(param), blob, &len, 0),
              IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DOATHGetBlobInfo(nullptr, "mk", blob, 160, 1, blob, &len, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DOATHCheckOTP(nullptr, "mk", "123456", blob, &len, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DOATHBlobResync(nullptr, "mk", "123456", "654321", blob, &len, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DOATHGetNextOTP(nullptr, "mk", 6, blob, 160, otp, 0), IsCode(D_INVALID_CONTEXT));
  EXPECT_STREQ(otp, "abc");  // a refused call leaves the caller's buffer as it was
  EXPECT_THAT(DOATHPskcTranslate(nullptr, "mk", q, 1, q, 1, &list, &count, 0), IsCode(D_INVALID_CONTEXT));
  // Unlike the OTP buffer above, these two outputs are reset even though the call is refused, so a
  // caller finds an empty list and not a stale pointer.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(DOATHOcraGen(nullptr, 0, 6, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0),
              IsCode(D_INVALID_CONTEXT));
}

}  // namespace

namespace {

// The HSM's OTP reply taken apart. A reply's bytes are followed in memory by
// more digits, so a reader that looked one byte past the reply would find
// an answer there; a zero-filled buffer would hide that.
TEST(OathOtpReply, OnlyTheWantedBytesOfTheReplyAndOnlyDigits) {
  struct Row {
    const char* what;
    std::string reply;
    size_t want;
    bool taken;
  };
  // In the NUL row the literal is split because "\056" would be read as one octal escape, and the
  // explicit length 6 keeps the string from ending at the NUL.
  const Row rows[] = {
      {"six digits", "123456", 6, true},
      {"every digit", "0123456789", 10, true},
      {"the lowest and highest digits", "09", 2, true},
      {"more bytes than wanted", "12345678", 6, true},
      {"one byte short", "12345", 6, false},
      {"nothing", "", 6, false},
      {"'/' just below '0'", "12345/", 6, false},
      {"':' just above '9'", "12345:", 6, false},
      {"'/' first", "/23456", 6, false},
      {"':' first", ":23456", 6, false},
      {"a NUL", std::string("123\0" "56", 6), 6, false},
      {"a high byte", "12345\xb0", 6, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // For the reply "12345" with six wanted, a reader that ran over would see "123459" and wrongly
    // succeed.
    std::string memory = r.reply + "9999999999";
    char out[17];
    // Sixteen marks and a terminator make the untouched buffer a readable string. On success the
    // call must write its own terminator, or marks would trail the digits.
    memset(out, 'u', sizeof(out));
    out[16] = '\0';
    const int rv = vq::oath::TakeOtpReply(nullptr, reinterpret_cast<const BYTE*>(memory.data()), r.reply.size(),
                                          r.want, out);
    if (r.taken) {
      EXPECT_THAT(rv, IsCode(D_SUCCESS));
      // Surplus bytes are dropped and not treated as an error: "12345678" with six wanted yields
      // "123456".
      EXPECT_EQ(std::string(out), r.reply.substr(0, r.want));
    } else {
      EXPECT_THAT(rv, IsCode(D_INVALID_RESPONSE));
      // A refusal is all or nothing: in "12345/" the bad byte comes last, yet the five good digits
      // before it must not show up in the buffer.
      EXPECT_EQ(std::string(out), std::string(16, 'u')) << "left as it was";
    }
  }
}

}  // namespace
