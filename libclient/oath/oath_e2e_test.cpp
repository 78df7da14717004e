// SPDX-License-Identifier: Apache-2.0
// OATH end to end against the simulated HSM, which keeps the master keys and
// does the OATH work for real. Expected values come from outside the
// simulator: oathtool, the RFC 6030 and RFC 6287 examples, and blobs opened
// here with OpenSSL under the master key's bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "hex_text.h"
#include "oathtool.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using json = nlohmann::json;
using vq_test::Hex;
using vq_test::IsCode;
using vq_test::Oathtool;
using vq_test::Unhex;
using Bytes = std::vector<BYTE>;

constexpr const char* kMk = "oath_mk";
const std::string kSeedHex = "3132333435363738393031323334353637383930";  // "12345678901234567890"

// Runs one OpenSSL cipher over a whole buffer, apart from the library and the simulator, so the
// tests can open blobs on their own. A failing step, a wrong GCM tag included, gives an empty
// result, so a test must assert the size before it looks at the bytes.
Bytes Cipher(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in,
             const Bytes* tag = nullptr, Bytes* tag_out = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  // The cipher is chosen first, without key or IV, because OpenSSL wants the GCM IV length set
  // between the two init calls: the blobs use a 16-byte IV and the default is 12.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc ? 1 : 0) == 1;
  if (EVP_CIPHER_mode(c) == EVP_CIPH_GCM_MODE)
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), enc ? 1 : 0) == 1;
  // Decryption leaves padding in place, since first-layout blobs are encrypted without any and its
  // removal would fail or cut the record. Encryption keeps OpenSSL's default padding, which the
  // PSKC container needs.
  if (EVP_CIPHER_mode(c) != EVP_CIPH_GCM_MODE && !enc) EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  if (tag != nullptr)
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<BYTE*>(tag->data())) == 1;
  // For GCM decryption this is the step that compares the tag, so the tag must have been set
  // before it.
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  if (ok && tag_out != nullptr) {
    tag_out->resize(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag_out->data());
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte, which the final
// resize removes. A 20-byte MAC needs 4 * 7 = 28 characters, so 29 bytes are reserved.
std::string B64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes HmacSha1(const Bytes& key, const Bytes& data) {
  Bytes mac(20);
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// Fills the parameters of an issue call. The defaults suit an HOTP import: no step, no start time
// and the library's own starting factor, so mf counts for TOTP with use_default 0. The seed is
// copied without a length test and must fit pbSeed.
ISSUE_OTP_BLOB ImportParam(const std::string& seed_hex, WORD step = 0, uint64_t t0 = 0, BYTE use_default = 1,
                           uint64_t mf = 0) {
  ISSUE_OTP_BLOB p{};
  const Bytes seed = Unhex(seed_hex);
  p.bSeedLen = static_cast<BYTE>(seed.size());
  memcpy(p.pbSeed, seed.data(), seed.size());
  p.bTruncationOffset = 16;
  p.wTimeStep = step;
  p.otT0 = t0;
  p.bUseDefaultMovingFactor = use_default;
  p.otMovingFactor = mf;
  return p;
}

// Fixture for one simulator shared by the suite, with a master key made anew for each test. Tests
// drive the public calls through session_, steer the simulator with Control and Script, and then
// look at both ends: the bytes that were sent, through Last, and the blob that came back, through
// Info or Cipher.
class OathE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "oath"}, {"op", "clear"}});
    ASSERT_TRUE(Generate(kMk, 9).value("ok", false));
    // The raw key is taken from the simulator so that Cipher can open blobs without the library.
    // Its size is asserted because the AES-256 calls read 32 bytes from it unconditionally.
    mk_ = Unhex(Control({{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", options_.user}, {"name", kMk}})["key_hex"]);
    ASSERT_EQ(mk_.size(), 32u);
  }

  static json Generate(const std::string& name, int alg) {
    return Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", name}, {"alg", alg}});
  }
  static json Put(const std::string& name, int alg, const std::string& hex) {
    return Control(
        {{"cmd", "keys"}, {"op", "put"}, {"owner", options_.user}, {"name", name}, {"alg", alg}, {"data_hex", hex}});
  }
  // Gives the newest logged request with this code. At least one must have been logged, as back()
  // on an empty array is undefined.
  static json Last(DWORD code) { return Control({{"cmd", "oath"}, {"op", "log"}, {"code", code}})["requests"].back(); }
  // Counts requests over all records, whatever their code, so that a refused call can be shown to
  // have sent nothing at all.
  static size_t AllRequests() {
    size_t n = 0;
    const json records = json::parse(sim().Records());
    for (const auto& r : records["records"]) n += r["requests"].size();
    return n;
  }

  // Issues with room for the larger layout and trims to the length reported, so the size of the
  // result tells which layout came back: 160 for an import.
  Bytes Import(const ISSUE_OTP_BLOB& p, DWORD type = ISSUE_OATH_IMPORT_HOTP) {
    Bytes blob(OATH_BLOB_V2_LEN);
    DWORD len = static_cast<DWORD>(blob.size());
    ISSUE_OTP_BLOB copy = p;
    EXPECT_THAT(DOATHIssueBlob(session_, kMk, type, &copy, sizeof(copy), blob.data(), &len, 0), IsCode(D_SUCCESS));
    blob.resize(len);
    return blob;
  }
  ISSUE_OATH_INFO_t Info(const Bytes& blob) {
    ISSUE_OATH_INFO_t info{};
    DWORD len = sizeof(info);
    EXPECT_THAT(DOATHGetBlobInfo(session_, kMk, blob.data(), static_cast<DWORD>(blob.size()), OATH_BLOB_INFO_TOKEN,
                                 reinterpret_cast<BYTE*>(&info), &len, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(len, sizeof(info));
    return info;
  }
  // Checks an OTP with a 180-byte buffer holding the blob; the blob becomes the reply.
  int Check(Bytes& blob, const std::string& otp, DWORD window = 0) {
    Bytes buf(OATH_BLOB_V2_LEN);
    memcpy(buf.data(), blob.data(), blob.size());
    DWORD len = OATH_BLOB_V2_LEN;
    // A first-layout blob sits in a 180-byte buffer, so the flag must tell the library to send 160
    // bytes and not the 20 zeros behind them. Once a check succeeds the blob has 180 bytes, and
    // later checks go without the flag.
    const DWORD flags = (blob.size() == OATH_BLOB_V1_LEN ? OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER : 0) | window;
    const int rv = DOATHCheckOTP(session_, kMk, otp.c_str(), buf.data(), &len, flags);
    if (rv == D_SUCCESS) blob.assign(buf.begin(), buf.begin() + len);
    return rv;
  }
  static std::string Hotp(const std::string& seed_hex, uint64_t c, int digits = 6) {
    return Oathtool("--hotp -d " + std::to_string(digits) + " -c " + std::to_string(c) + " " + seed_hex);
  }

  Bytes mk_;
};

// ---- issuing and decoding -------------------------------------------------------------

TEST_F(OathE2E, ImportedHotpBlobIsFirstLayoutUnderTheMasterKey) {
  Bytes blob = Import(ImportParam(kSeedHex, 0, 0, 1, 77));
  ASSERT_EQ(blob.size(), 160u);
  // Opened here: CBC with a zero IV, the token, then "OAT1" three times.
  const Bytes plain = Cipher(EVP_aes_256_cbc(), false, mk_, Bytes(16), blob);
  // Cipher returns nothing on failure, so this size check guards the fixed offsets below: byte 0
  // is the seed length, the seed follows, and the last 12 of the 160 bytes are the tag.
  ASSERT_EQ(plain.size(), 160u);
  EXPECT_EQ(std::string(plain.begin() + 148, plain.end()), "OAT1OAT1OAT1");
  EXPECT_EQ(plain[0], 20);
  EXPECT_EQ(Hex(plain.data() + 1, 20), kSeedHex);

  const ISSUE_OATH_INFO_t info = Info(blob);
  // The unary plus turns the field into a value. The macro would otherwise bind a reference to a
  // field of the packed record, which may lie at an unaligned address.
  EXPECT_EQ(+info.seed_len, 20);
  EXPECT_EQ(Hex(info.seed, 20), kSeedHex);
  EXPECT_EQ(+info.moving_factor, 1u);  // whatever otMovingFactor says
  EXPECT_EQ(+info.truncation_offset, 16);
  EXPECT_EQ(+info.time_step, 0);
  EXPECT_EQ(+info.T0, 0u);

  BYTE out[160];
  DWORD len = sizeof(out);
  ASSERT_THAT(DOATHGetBlobInfo(session_, kMk, blob.data(), 160, OATH_BLOB_INFO_BLOB, out, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 160u);
  EXPECT_EQ(Bytes(out, out + 160), plain);
}

TEST_F(OathE2E, ImportedTotpBlobStartsFiveStepsBack) {
  // The clock is read on both sides of the import because a step may end in between. With
  // 1700000009 before and 1700000010 after, the current step is 56666666 or 56666667, so a factor
  // of 56666661 or 56666662 is right.
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  const Bytes blob = Import(ImportParam(kSeedHex, 30, 0, 1), ISSUE_OATH_IMPORT_TOTP);
  const uint64_t after = static_cast<uint64_t>(time(nullptr));
  const ISSUE_OATH_INFO_t info = Info(blob);
  EXPECT_GE(+info.moving_factor, before / 30 - 5);
  EXPECT_LE(+info.moving_factor, after / 30 - 5);
  EXPECT_EQ(+info.time_step, 30);
  EXPECT_EQ(Hex(info.seed, info.seed_len), kSeedHex);

  EXPECT_EQ(+Info(Import(ImportParam(kSeedHex, 30, 0, 0, 1234), ISSUE_OATH_IMPORT_TOTP)).moving_factor, 1234u);
  // A start in the future, or fewer than five steps ago: factor 0, no wrap-around.
  EXPECT_EQ(+Info(Import(ImportParam(kSeedHex, 30, after + 3600, 1), ISSUE_OATH_IMPORT_TOTP)).moving_factor, 0u);
  // Sixty seconds are two steps of 30, so going five back would pass below zero in an unsigned
  // count; the result must be 0 instead of a huge number.
  EXPECT_EQ(+Info(Import(ImportParam(kSeedHex, 30, before - 60, 1), ISSUE_OATH_IMPORT_TOTP)).moving_factor, 0u);
}

TEST_F(OathE2E, HsmIssuedBlobIsSecondLayoutAndDecodesThroughMode32) {
  // Neither size query may send a request, so the counter is compared after both. The import query
  // passes no parameters at all, which is allowed as long as the output is null.
  const size_t seen = Seen(VQ_REQ_OATH_ISSUE_BLOB);
  DWORD len = 0;
  ISSUE_OTP_BLOB p = ImportParam(kSeedHex, 30, 100);
  p.bSeedLen = 32;
  ASSERT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_HOTP, &p, sizeof(p), nullptr, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 180u);
  ASSERT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_IMPORT_TOTP, nullptr, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 160u);
  EXPECT_EQ(Seen(VQ_REQ_OATH_ISSUE_BLOB), seen);

  Bytes blob(180);
  len = 180;
  ASSERT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_HOTP, &p, sizeof(p), blob.data(), &len, 0),
              IsCode(D_SUCCESS));
  ASSERT_EQ(len, 180u);
  const json req = Last(VQ_REQ_OATH_ISSUE_BLOB);
  EXPECT_EQ(req["len"], 45);
  // HOTP sends neither step nor start time; the seed stays in the HSM.
  EXPECT_EQ(std::string(req["payload_hex"]).substr(66), "2010" + std::string(20, '0'));

  // Opened here with the IV and tag the blob carries.
  const Bytes tag(blob.begin() + 164, blob.end());
  // Bytes 0 to 147 are ciphertext, 148 to 163 the IV and 164 to 179 the tag. Opening the blob here
  // keeps the comparison with Info from being the library agreeing with itself.
  const Bytes plain = Cipher(EVP_aes_256_gcm(), false, mk_, Bytes(blob.begin() + 148, blob.begin() + 164),
                             Bytes(blob.begin(), blob.begin() + 148), &tag);
  ASSERT_EQ(plain.size(), 148u);
  const ISSUE_OATH_INFO_t info = Info(blob);
  EXPECT_EQ(memcmp(&info, plain.data(), 148), 0);
  BYTE as_v1[160];
  DWORD v1_len = sizeof(as_v1);
  ASSERT_THAT(DOATHGetBlobInfo(session_, kMk, blob.data(), 180, OATH_BLOB_INFO_BLOB, as_v1, &v1_len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(v1_len, 160u);
  EXPECT_EQ(Bytes(as_v1, as_v1 + 148), plain);
  // The second layout has no tag words, and its GCM tag must not end up in the record, so the last
  // 12 bytes read zero.
  EXPECT_EQ(Bytes(as_v1 + 148, as_v1 + 160), Bytes(12, 0));
  EXPECT_EQ(+info.seed_len, 32);
  EXPECT_EQ(+info.truncation_offset, 16);
  EXPECT_EQ(+info.time_step, 0);

  ASSERT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_TOTP, &p, sizeof(p), blob.data(), &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(+Info(blob).time_step, 30);
  EXPECT_EQ(+Info(blob).T0, 100u);

  // Buffers at the reply's edge: shorter ones get the length they need and
  // stay untouched, the session in step; one of the reply's size takes it.
  for (DWORD cap : {100u, 179u, 180u}) {
    SCOPED_TRACE(cap);
    // The filler shows whether a refused call wrote anything to the buffer, even a part of the
    // blob.
    Bytes out(cap, 0xAA);
    len = cap;
    const int want = cap < 180 ? D_MORE_DATA : D_SUCCESS;
    EXPECT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_HOTP, &p, sizeof(p), out.data(), &len, 0),
                IsCode(want));
    EXPECT_EQ(len, 180u);
    if (want == D_MORE_DATA) {
      EXPECT_EQ(out, Bytes(cap, 0xAA));
    }
  }
  EXPECT_EQ(+Info(blob).time_step, 30);
}

TEST_F(OathE2E, CorruptedBlobsAreRefusedAndTheOutputUntouched) {
  Bytes blob = Import(ImportParam(kSeedHex));
  // With CBC, one flipped ciphertext bit garbles its whole 16-byte block on decryption. Byte 150
  // lies in the last block, 144 to 159, which contains the three tag words at 148 to 159, so the
  // tag comparison must fail.
  blob[150] ^= 0x01;  // lands in the tag words after decryption
  BYTE out[160];
  memset(out, 0xAA, sizeof(out));
  DWORD len = sizeof(out);
  EXPECT_THAT(DOATHGetBlobInfo(session_, kMk, blob.data(), 160, OATH_BLOB_INFO_BLOB, out, &len, 0), IsCode(D_BAD_DATA));
  EXPECT_EQ(Bytes(out, out + 160), Bytes(160, 0xAA));

  Bytes v2(180);
  len = 180;
  ISSUE_OTP_BLOB p = ImportParam(kSeedHex);
  ASSERT_THAT(DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_HOTP, &p, sizeof(p), v2.data(), &len, 0),
              IsCode(D_SUCCESS));
  // Here the damage is in the encrypted state and the GCM tag must catch it. The test asks for
  // some error without naming it, because the code comes from the decryption call rather than from
  // a check in DecodeOATHBlob.
  v2[10] ^= 0x01;
  len = sizeof(out);
  EXPECT_NE(DOATHGetBlobInfo(session_, kMk, v2.data(), 180, OATH_BLOB_INFO_TOKEN, out, &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(out, out + 160), Bytes(160, 0xAA));
}

// ---- checks, resynchronisation, next OTP ------------------------------------------------

TEST_F(OathE2E, CheckAcceptsOathtoolsOtpAndReturnsTheUpdatedBlob) {
  const std::string seed = "00112233445566778899aabbccddeeff0102030405";
  Bytes blob = Import(ImportParam(seed));
  // Flag 0x80000000 with window 3: 160 blob bytes sent, the window in body byte 49.
  ASSERT_THAT(Check(blob, Hotp(seed, 1 + 3), 3), IsCode(D_SUCCESS));
  EXPECT_EQ(blob.size(), 180u);
  json req = Last(VQ_REQ_OATH_CHECK_OTP);
  EXPECT_EQ(req["len"], 50 + 160);
  // Seventeen bytes after the 33-byte key id: six digits, ten zero bytes of fill, and the window
  // in the last one.
  EXPECT_EQ(std::string(req["payload_hex"]).substr(2 * 33, 2 * 17), Hex(Hotp(seed, 4)) + std::string(20, '0') + "03");
  // The import stood at counter 1 and the accepted OTP was the one for counter 4, three ahead,
  // hence the window of 3. The blob continues one past the match.
  EXPECT_EQ(+Info(blob).moving_factor, 5u);

  // A wrong OTP: the HSM's code, the blob and its length unchanged.
  Bytes buf = blob;
  DWORD len = 180;
  // The blob stands at counter 5 and no window is given, so the OTP for counter 9 is out of reach.
  EXPECT_THAT(DOATHCheckOTP(session_, kMk, Hotp(seed, 9).c_str(), buf.data(), &len, 0), IsCode(5105));
  EXPECT_EQ(buf, blob);
  EXPECT_EQ(len, 180u);

  // Resynchronisation with two consecutive OTPs far ahead.
  len = 180;
  // Two OTPs in a row let the HSM find the token's position without a window; after 40 and 41 the
  // blob continues at 42.
  ASSERT_THAT(DOATHBlobResync(session_, kMk, Hotp(seed, 40).c_str(), Hotp(seed, 41).c_str(), buf.data(), &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 180u);
  EXPECT_EQ(Last(VQ_REQ_OATH_BLOB_RESYNC)["len"], 67 + 180);
  EXPECT_EQ(+Info(buf).moving_factor, 42u);

  // The next OTP of the blob, six and eight digits.
  char otp[17];
  // This call takes the blob as input only, so nothing advances: both lengths ask for counter 42,
  // and the check at the end still accepts that same OTP.
  ASSERT_THAT(DOATHGetNextOTP(session_, kMk, 6, buf.data(), 180, otp, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(otp, Hotp(seed, 42));
  EXPECT_EQ(Last(VQ_REQ_OATH_GET_NEXT_OTP)["len"], 51 + 180);
  ASSERT_THAT(DOATHGetNextOTP(session_, kMk, 8, buf.data(), 180, otp, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(otp, Hotp(seed, 42, 8));
  EXPECT_THAT(DOATHCheckHOTP(session_, kMk, Hotp(seed, 42).c_str(), buf.data(), &len, 0), IsCode(D_SUCCESS));
}

TEST_F(OathE2E, BufferCapacityOfTheUpdatedBlob) {
  const std::string seed = kSeedHex;
  const Bytes blob = Import(ImportParam(seed));
  // Capacity 160: the caller must move to a larger buffer.
  Bytes buf = blob;
  DWORD len = 160;
  // The OTP is right, but the HSM answers with 180 bytes and the buffer has 160. The caller learns
  // the size and keeps its old blob.
  EXPECT_THAT(DOATHCheckOTP(session_, kMk, Hotp(seed, 1).c_str(), buf.data(), &len, 0), IsCode(D_OATH_BLOB_UPDATE));
  EXPECT_EQ(len, 180u);
  EXPECT_EQ(buf, blob);
  // Capacity 170 with the first-layout flag: any other short capacity is 1005.
  buf.resize(170);
  len = 170;
  // Only the first 160 of the 170 bytes are sent. The buffer still cannot take 180, and as the
  // capacity is not exactly 160, the general code is expected.
  EXPECT_THAT(DOATHCheckOTP(session_, kMk, Hotp(seed, 1).c_str(), buf.data(), &len, OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 180u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 160), blob);
}

TEST_F(OathE2E, TotpBlobAcceptsOathtoolsValueNow) {
  const std::string seed = "3132333435363738393031323334353637383930313233343536373839303132";
  Bytes blob = Import(ImportParam(seed, 30, 0, 1), ISSUE_OATH_IMPORT_TOTP);
  // Window 1: a step boundary between oathtool and the HSM does not matter.
  ASSERT_THAT(Check(blob, Oathtool("--totp " + seed), 1), IsCode(D_SUCCESS));
  EXPECT_EQ(blob.size(), 180u);
  // The clock is read after the check and may have moved on a step, hence the allowance of one.
  EXPECT_GE(+Info(blob).moving_factor, static_cast<uint64_t>(time(nullptr)) / 30 - 1);
}

TEST_F(OathE2E, ServerNotificationAndShortReplies) {
  Bytes blob = Import(ImportParam(kSeedHex));
  Script({{"kind", "reply"}, {"id", 5}, {"for_code", VQ_REQ_OATH_CHECK_OTP}, {"payload_hex", ""}});
  EXPECT_THAT(Check(blob, "123456"), IsCode(D_ERROR_NOTIFY));
  // That reply was not the request's: the session is out of step for good.
  EXPECT_THAT(Check(blob, "123456"), IsCode(D_ERROR_NOTIFY));
  ReopenSession();
  // A next-OTP reply shorter than asked for: 1006 and the text untouched.
  char otp[17] = "junk";
  Control({{"cmd", "oath"}, {"op", "set"}, {"next_otp_cut", 1}});
  // The reply is judged in a private buffer, so one that is too short leaves the old text in
  // place. The cut applies to one reply: the same call then succeeds.
  EXPECT_THAT(DOATHGetNextOTP(session_, kMk, 6, blob.data(), 160, otp, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_STREQ(otp, "junk");
  ASSERT_THAT(DOATHGetNextOTP(session_, kMk, 6, blob.data(), 160, otp, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(otp, Hotp(kSeedHex, 1));
}

// A success reply whose blob has neither layout's size is no answer: a wrong
// OTP must never pass as valid on an empty reply, and the caller's blob and
// length stay as they were.
TEST_F(OathE2E, ReturnedBlobOfAnotherSizeIsRefused) {
  const Bytes blob = Import(ImportParam(kSeedHex));
  // The sizes lie one byte to either side of the two valid ones, 160 and 180, with 0, 12 and 90
  // bytes for grossly wrong answers. The empty reply matters most, as the HSM's success code alone
  // would let the OTP 000000 pass.
  const size_t sizes[] = {0, 12, 90, 159, 161, 179, 181};
  for (const size_t size : sizes) {
    for (const DWORD code : {VQ_REQ_OATH_CHECK_OTP, VQ_REQ_OATH_BLOB_RESYNC, VQ_REQ_OATH_ISSUE_BLOB}) {
      Script({{"kind", "reply"}, {"id", 0}, {"for_code", code}, {"payload_size", size}});
      // The 20 bytes behind the blob are filled with 0xA5, so a write beyond the first 160 shows
      // too.
      Bytes buf(OATH_BLOB_V2_LEN, 0xA5);
      memcpy(buf.data(), blob.data(), blob.size());
      const Bytes before = buf;
      DWORD len = OATH_BLOB_V2_LEN;
      int rv;
      if (code == VQ_REQ_OATH_CHECK_OTP) {
        rv = DOATHCheckOTP(session_, kMk, "000000", buf.data(), &len, OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER);
      } else if (code == VQ_REQ_OATH_BLOB_RESYNC) {
        rv = DOATHBlobResync(session_, kMk, "000000", "111111", buf.data(), &len, OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER);
      } else {
        ISSUE_OTP_BLOB param = ImportParam(kSeedHex);
        rv = DOATHIssueBlob(session_, kMk, ISSUE_OATH_GENERATE_HOTP, &param, sizeof(param), buf.data(), &len, 0);
      }
      EXPECT_THAT(rv, IsCode(D_INVALID_RESPONSE)) << "request " << code << " blob of " << size;
      EXPECT_EQ(len, OATH_BLOB_V2_LEN) << "request " << code << " blob of " << size;
      EXPECT_EQ(buf, before) << "request " << code << " blob of " << size;
    }
  }
  // A genuine check after 21 refused replies: they must have been read completely, or leftover
  // bytes would be taken for this answer.
  Bytes checked = blob;
  EXPECT_THAT(Check(checked, Hotp(kSeedHex, 1)), IsCode(D_SUCCESS)) << "the session stays in step";
}

// ---- PSKC -------------------------------------------------------------------------------

// RFC 6030's pre-shared-key example (its section 6.1), with a second key
// package (TOTP) encrypted and authenticated here the same way.
std::string PskcContainer(const Bytes& totp_seed) {
  const Bytes psk = Unhex("12345678901234567890123456789012");
  // The clear form of the MAC key that the container below carries encrypted under the pre-shared
  // key. The MACs of both packages must be made with it, so it cannot be chosen freely.
  const Bytes mac_key = Unhex("1122334455667788990011223344556677889900");
  Bytes iv(16);
  RAND_bytes(iv.data(), 16);
  // XML Encryption puts the IV in front of the ciphertext, and the MAC covers both. A 32-byte seed
  // is padded to 48 bytes, so enc grows to 16 + 48 = 64. The IV is random, so the document differs
  // from run to run while its length stays the same.
  Bytes enc = iv;
  const Bytes ct = Cipher(EVP_aes_128_cbc(), true, psk, iv, totp_seed);
  enc.insert(enc.end(), ct.begin(), ct.end());
  const std::string totp_package = R"(
    <KeyPackage>
        <Key Id="totp-0001" Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:totp">
            <AlgorithmParameters><ResponseFormat Length="6" Encoding="DECIMAL"/></AlgorithmParameters>
            <Data>
                <Secret>
                    <EncryptedValue>
                        <xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
                        <xenc:CipherData><xenc:CipherValue>)" +
                                   B64(enc) + R"(</xenc:CipherValue></xenc:CipherData>
                    </EncryptedValue>
                    <ValueMAC>)" + B64(HmacSha1(mac_key, enc)) +
                                   R"(</ValueMAC>
                </Secret>
                <TimeInterval><PlainValue>30</PlainValue></TimeInterval>
            </Data>
        </Key>
    </KeyPackage>)";
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<KeyContainer
  xmlns="urn:ietf:params:xml:ns:keyprov:pskc"
  xmlns:ds="http://www.w3.org/2000/09/xmldsig#"
  xmlns:xenc="http://www.w3.org/2001/04/xmlenc#"
  Version="1.0">
    <EncryptionKey>
        <ds:KeyName>Pre-shared-key</ds:KeyName>
    </EncryptionKey>
    <MACMethod Algorithm="http://www.w3.org/2000/09/xmldsig#hmac-sha1">
        <MACKey>
            <xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
            <xenc:CipherData>
                <xenc:CipherValue>
ESIzRFVmd4iZABEiM0RVZgKn6WjLaTC1sbeBMSvIhRejN9vJa2BOlSaMrR7I5wSX
                </xenc:CipherValue>
            </xenc:CipherData>
        </MACKey>
    </MACMethod>
    <KeyPackage>
        <DeviceInfo>
            <Manufacturer>Manufacturer</Manufacturer>
            <SerialNo>987654321</SerialNo>
        </DeviceInfo>
        <CryptoModuleInfo>
            <Id>CM_ID_001</Id>
        </CryptoModuleInfo>
        <Key Id="12345678"
            Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:hotp">
            <Issuer>Issuer</Issuer>
            <AlgorithmParameters>
                <ResponseFormat Length="8" Encoding="DECIMAL"/>
            </AlgorithmParameters>
            <Data>
                <Secret>
                    <EncryptedValue>
                        <xenc:EncryptionMethod
            Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
                        <xenc:CipherData>
                            <xenc:CipherValue>
AAECAwQFBgcICQoLDA0OD+cIHItlB3Wra1DUpxVvOx2lef1VmNPCMl8jwZqIUqGv
                            </xenc:CipherValue>
                        </xenc:CipherData>
                    </EncryptedValue>
                    <ValueMAC>Su+NvtQfmvfJzF6bmQiJqoLRExc=
                    </ValueMAC>
                </Secret>
                <Counter>
                    <PlainValue>0</PlainValue>
                </Counter>
            </Data>
        </Key>
    </KeyPackage>)" +
         totp_package + R"(
</KeyContainer>
)";
}

TEST_F(OathE2E, PskcTranslationGivesBlobsOfTheContainersSeeds) {
  const Bytes psk = Unhex("12345678901234567890123456789012");
  const Bytes totp_seed = Unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff");
  const std::string doc = PskcContainer(totp_seed);
  void* list = nullptr;
  DWORD count = 0;
  ASSERT_THAT(
      DOATHPskcTranslate(session_, kMk, psk.data(), static_cast<BYTE>(psk.size()),
                         reinterpret_cast<const BYTE*>(doc.data()), static_cast<DWORD>(doc.size()), &list, &count, 0),
      IsCode(D_SUCCESS));
  ASSERT_EQ(count, 2u);
  ASSERT_NE(list, nullptr);
  // The list is one block of fixed-size entries, here in the order of the container's key
  // packages.
  const auto* out = static_cast<const OATH_PSKC_TRANSLATE_OUTPUT*>(list);
  EXPECT_STREQ(out[0].szKeyId, "12345678");
  EXPECT_STREQ(out[1].szKeyId, "totp-0001");
  const ISSUE_OATH_INFO_t hotp = Info(Bytes(out[0].stOATHBlob, out[0].stOATHBlob + 160));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hotp.seed), hotp.seed_len), "12345678901234567890");
  // The container's own counter, 0, is kept, unlike an import through DOATHIssueBlob, which starts
  // at 1.
  EXPECT_EQ(+hotp.moving_factor, 0u);
  const ISSUE_OATH_INFO_t totp = Info(Bytes(out[1].stOATHBlob, out[1].stOATHBlob + 160));
  EXPECT_EQ(Bytes(totp.seed, totp.seed + totp.seed_len), totp_seed);
  EXPECT_EQ(+totp.time_step, 30);
  const json req = Last(VQ_REQ_OATH_PSKC_TRANSLATE);
  // 50 bytes of key id, one length byte and the 255-byte key field make 306, followed by the
  // document.
  EXPECT_EQ(req["len"], 306 + doc.size());
  EXPECT_EQ(req["psk_len"], 16);
  DFree(list);

  // A result whose length is not a whole number of entries.
  Control({{"cmd", "oath"}, {"op", "set"}, {"pskc_extra", 3}});
  // A pointer that must not survive: on failure the call has to set it to null, or a caller that
  // frees the list would free garbage.
  list = reinterpret_cast<void*>(0x1);
  EXPECT_THAT(DOATHPskcTranslate(session_, kMk, psk.data(), 16, reinterpret_cast<const BYTE*>(doc.data()),
                                 static_cast<DWORD>(doc.size()), &list, &count, 0),
              IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);

  // The end of the list at once: success with nothing.
  Script({{"kind", "end_of_list"}, {"for_code", VQ_REQ_OATH_PSKC_TRANSLATE}});
  EXPECT_THAT(DOATHPskcTranslate(session_, kMk, psk.data(), 16, reinterpret_cast<const BYTE*>(doc.data()),
                                 static_cast<DWORD>(doc.size()), &list, &count, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);

  // Another pre-shared key does not open the container.
  const Bytes wrong(16, 0x42);
  // The HSM opens the container, so the refusal is its own and the test fixes no code; the list
  // must still be null.
  EXPECT_NE(DOATHPskcTranslate(session_, kMk, wrong.data(), 16, reinterpret_cast<const BYTE*>(doc.data()),
                               static_cast<DWORD>(doc.size()), &list, &count, 0),
            D_SUCCESS);
  EXPECT_EQ(list, nullptr);
}

// ---- OCRA --------------------------------------------------------------------------------

// A numeric challenge as RFC 6287 feeds it: the number in hexadecimal, zeros after it.
Bytes QnQuestion(uint64_t n) {
  // The question is a decimal number, but the hash takes its hex digits from the left. 11111111
  // becomes A98AC7, three bytes. 99999999 becomes 5F5E0FF, seven digits, so a zero is added on the
  // right to give 5F5E0FF0; on the left it would shift every digit and change the response. 0
  // gives the single byte 00.
  char hex[32];
  snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(n));
  std::string h = hex;
  if (h.size() % 2) h += "0";
  return Unhex(h);
}

Bytes Be64(uint64_t v) {
  // Fills from the last byte up, so 0x132d0b6 gives 00 00 00 00 01 32 d0 b6, the byte order RFC
  // 6287 uses for counters and time steps.
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<BYTE>(v & 0xFF);
  return b;
}

TEST_F(OathE2E, OcraResponsesEqualRfc6287AppendixC) {
  // The RFC's keys: "1234567890" repeated to 20, 32 and 64 bytes.
  std::string digits;
  while (digits.size() < 64) digits += "1234567890";
  // The loop stops at 70 characters, the first multiple of ten past 64, and each seed is cut from
  // the front of that string.
  const std::string seed20 = Hex(digits.substr(0, 20));
  const std::string seed32 = Hex(digits.substr(0, 32));
  const std::string seed64 = Hex(digits.substr(0, 64));
  ASSERT_EQ(seed64.size(), 128u);
  // Each key is stored under an algorithm number of its own, with 20, 32 or 64 bytes; the suites
  // with SHA-1, SHA-256 and SHA-512 use the keys in that order.
  ASSERT_TRUE(Put("ocra20", 93, seed20).value("ok", false));
  ASSERT_TRUE(Put("ocra32", 94, seed32).value("ok", false));
  ASSERT_TRUE(Put("ocra64", 96, seed64).value("ok", false));
  const Bytes pin = Unhex("7110eda4d09e062aa5e4a390b0a572ac0d2c0220");  // SHA-1 of "1234"

  // One line of the RFC's tables. setup names the PIN hash in use, so a non-zero value also makes
  // the loop pass the PIN.
  struct Row {
    const char* key;
    const char* suite;
    DWORD setup;
    int counter;  // -1: none
    uint64_t question;
    bool with_time;
    const char* expected;
  };
  const Row rows[] = {
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 0, false, "237653"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 11111111, false, "243178"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 22222222, false, "653583"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 33333333, false, "740991"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 44444444, false, "608993"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 55555555, false, "388898"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 66666666, false, "816933"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 77777777, false, "224598"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 88888888, false, "750600"},
      {"ocra20", "OCRA-1:HOTP-SHA1-6:QN08", 0, -1, 99999999, false, "294470"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 0, 12345678, false, "65347737"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 1, 12345678, false, "86775851"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 2, 12345678, false, "78192410"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 3, 12345678, false, "71565254"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 4, 12345678, false, "10104329"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 5, 12345678, false, "65983500"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 6, 12345678, false, "70069104"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 7, 12345678, false, "91771096"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 8, 12345678, false, "75011558"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:C-QN08-PSHA1", OATH_OCRA_PIN_SHA1, 9, 12345678, false, "08522129"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QN08-PSHA1", OATH_OCRA_PIN_SHA1, -1, 0, false, "83238735"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QN08-PSHA1", OATH_OCRA_PIN_SHA1, -1, 11111111, false, "01501458"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QN08-PSHA1", OATH_OCRA_PIN_SHA1, -1, 22222222, false, "17957585"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QN08-PSHA1", OATH_OCRA_PIN_SHA1, -1, 33333333, false, "86776967"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QN08-PSHA1", OATH_OCRA_PIN_SHA1, -1, 44444444, false, "86807031"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 0, 0, false, "07016083"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 1, 11111111, false, "63947962"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 2, 22222222, false, "70123924"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 3, 33333333, false, "25341727"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 4, 44444444, false, "33203315"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 5, 55555555, false, "34205738"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 6, 66666666, false, "44343969"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 7, 77777777, false, "51946085"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 8, 88888888, false, "20403879"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:C-QN08", 0, 9, 99999999, false, "31409299"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QN08-T1M", 0, -1, 0, true, "95209754"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QN08-T1M", 0, -1, 11111111, true, "55907591"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QN08-T1M", 0, -1, 22222222, true, "22048402"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QN08-T1M", 0, -1, 33333333, true, "24218844"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QN08-T1M", 0, -1, 44444444, true, "36209546"},
  };
  // The moment of the RFC's timed examples as a number of one-minute steps, as T1M in the suite
  // asks.
  const Bytes time_steps = Be64(0x132d0b6);
  for (const Row& r : rows) {
    const Bytes q = QnQuestion(r.question);
    // For counter -1 this value is meaningless, but the call below then passes null in its place.
    // Counter 0 is a real counter and is passed, which is why -1 marks its absence.
    const Bytes c = Be64(static_cast<uint64_t>(r.counter));
    char otp[17];
    // The number of digits asked for follows from the expected text, 6 or 8, and agrees with the
    // number in the suite.
    const BYTE len = static_cast<BYTE>(strlen(r.expected));
    ASSERT_THAT(DOATHOcraGen(session_, r.setup, len, r.key, r.suite, r.counter >= 0 ? c.data() : nullptr, q.data(),
                             static_cast<BYTE>(q.size()), r.setup ? pin.data() : nullptr, nullptr,
                             r.with_time ? time_steps.data() : nullptr, otp, 0),
                IsCode(D_SUCCESS))
        << r.suite;
    EXPECT_STREQ(otp, r.expected) << r.suite << " counter " << r.counter << " question " << r.question;
  }
  // Alphanumeric challenges (mutual challenge-response and signatures): the
  // challenge's own bytes.
  struct QaRow {
    const char* key;
    const char* suite;
    DWORD setup;
    const char* question;
    bool with_time;
    const char* expected;
  };
  // Questions that join two parts, such as CLI22220SRV11110, are longer than the 08 in the suite,
  // so the length passed is that of the text itself.
  const QaRow qa_rows[] = {
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QA08", 0, "CLI22220SRV11110", false, "28247970"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QA08", 0, "CLI22224SRV11114", false, "83412541"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QA08", 0, "SRV11110CLI22220", false, "15510767"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QA08-PSHA1", OATH_OCRA_PIN_SHA1, "SRV11110CLI22220", false, "18806276"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QA08", 0, "SIG10000", false, "53095496"},
      {"ocra32", "OCRA-1:HOTP-SHA256-8:QA08", 0, "SIG14000", false, "46554205"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QA10-T1M", 0, "SIG1000000", true, "77537423"},
      {"ocra64", "OCRA-1:HOTP-SHA512-8:QA10-T1M", 0, "SIG1400000", true, "65360607"},
  };
  for (const QaRow& r : qa_rows) {
    char otp[17];
    ASSERT_THAT(DOATHOcraGen(session_, r.setup, 8, r.key, r.suite, nullptr, reinterpret_cast<const BYTE*>(r.question),
                             static_cast<BYTE>(strlen(r.question)), r.setup ? pin.data() : nullptr, nullptr,
                             r.with_time ? time_steps.data() : nullptr, otp, 0),
                IsCode(D_SUCCESS))
        << r.suite;
    EXPECT_STREQ(otp, r.expected) << r.suite << " question " << r.question;
  }
  const json req = Last(VQ_REQ_OATH_OCRA_GEN);
  // The body has one fixed size however many inputs are absent; this last call passed no counter,
  // PIN or session.
  EXPECT_EQ(req["len"], 905);
  EXPECT_EQ(std::string(req["payload_hex"]).size(), 2u * 905);
}

TEST_F(OathE2E, OcraRequestEdges) {
  ASSERT_TRUE(Put("ocra20", 93, kSeedHex).value("ok", false));
  Bytes q(128, 0x11);
  // A PIN hash is handed over while setup is 0. It must be dropped, not sent, as the zero field in
  // the request shows.
  const Bytes pin(64, 0x77);
  char otp[17];
  // 128 question bytes fill the whole field; a PIN hash without a PIN-hash
  // bit travels as 64 zero bytes.
  ASSERT_THAT(DOATHOcraGen(session_, 0, 6, "ocra20", "OCRA-1:HOTP-SHA1-6:QH64", nullptr, q.data(), 128, pin.data(),
                           nullptr, nullptr, otp, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(strlen(otp), 6u);
  const std::string hex = Last(VQ_REQ_OATH_OCRA_GEN)["payload_hex"];
  // Body offsets: the length byte is at 4, the question at 192 and the PIN hash right behind it at
  // 192 + 128 = 320. A full question leaves no fill, so an overrun would show in the PIN field.
  EXPECT_EQ(hex.substr(2 * 192, 2 * 128), Hex(q));
  EXPECT_EQ(hex.substr(2 * 320, 2 * 64), std::string(128, '0'));
  EXPECT_EQ(hex.substr(2 * 4, 2), "06");

  // A reply shorter than asked for: 1006 and the response untouched.
  Script({{"kind", "reply"}, {"id", 0}, {"for_code", VQ_REQ_OATH_OCRA_GEN}, {"payload_hex", "31323334"}});
  strcpy(otp, "junk");
  EXPECT_THAT(DOATHOcraGen(session_, 0, 6, "ocra20", "OCRA-1:HOTP-SHA1-6:QH64", nullptr, q.data(), 128, nullptr,
                           nullptr, nullptr, otp, 0),
              IsCode(D_INVALID_RESPONSE));
  EXPECT_STREQ(otp, "junk");
}

// ---- tokens of HSM users -----------------------------------------------------------------

// An HSM that garbles its answer: an OTP or OCRA response is decimal
// digits, so a reply of the asked length holding anything else (a NUL
// among them) is 1006 and the caller's text stays as it was.
TEST_F(OathE2E, OtpRepliesThatAreNotDigitsAreRefused) {
  const Bytes blob = Import(ImportParam(kSeedHex));
  ASSERT_TRUE(Put("ocra20", 93, Hex(std::string("12345678901234567890"))).value("ok", false));
  const Bytes q = QnQuestion(11111111);
  struct Call {
    const char* what;
    int code;
    std::function<int(BYTE len, char* otp)> run;
  };
  const Call calls[] = {
      {"next OTP", VQ_REQ_OATH_GET_NEXT_OTP,
       [&](BYTE len, char* otp) { return DOATHGetNextOTP(session_, kMk, len, blob.data(), 160, otp, 0); }},
      {"OCRA", VQ_REQ_OATH_OCRA_GEN,
       [&](BYTE len, char* otp) {
         return DOATHOcraGen(session_, 0, len, "ocra20", "OCRA-1:HOTP-SHA1-6:QN08", nullptr, q.data(),
                             static_cast<BYTE>(q.size()), nullptr, nullptr, nullptr, otp, 0);
       }},
  };
  struct Reply {
    const char* what;
    const char* hex;
    BYTE len;
    int expected;
    const char* otp;  // on success
  };
  // The rules under test: at least the asked number of bytes must arrive, those must be digits,
  // and whatever follows is ignored. Bytes 2f and 3a are the neighbours of the digits 0 and 9 and
  // catch a range test that is off by one; b8 is an 8 with its top bit set.
  const Reply replies[] = {
      {"six digits", "313233343536", 6, D_SUCCESS, "123456"},
      {"digits and zero fill", "3132333435360000000000000000000000", 6, D_SUCCESS, "123456"},
      {"digits beyond the length asked for", "3132333435363738", 6, D_SUCCESS, "123456"},
      {"binary bytes", "8f02e1ff7a10", 6, D_INVALID_RESPONSE, nullptr},
      {"a NUL inside", "313233003536", 6, D_INVALID_RESPONSE, nullptr},
      {"a letter", "31323334353a", 6, D_INVALID_RESPONSE, nullptr},
      {"a slash", "3132332f3536", 6, D_INVALID_RESPONSE, nullptr},
      {"a sign", "2b3132333435", 6, D_INVALID_RESPONSE, nullptr},
      {"a space", "313233203536", 6, D_INVALID_RESPONSE, nullptr},
      {"eight digits", "3132333435363738", 8, D_SUCCESS, "12345678"},
      {"high byte in the last place", "31323334353637b8", 8, D_INVALID_RESPONSE, nullptr},
      {"short", "3132333435", 6, D_INVALID_RESPONSE, nullptr},
      {"empty", "", 6, D_INVALID_RESPONSE, nullptr},
  };
  for (const Call& c : calls) {
    for (const Reply& r : replies) {
      SCOPED_TRACE(std::string(c.what) + ": " + r.what);
      // Each row gets its own scripted reply on the same session. A refusal is about the content,
      // so the session stays in step and the loop goes on.
      Script({{"kind", "reply"}, {"id", 0}, {"for_code", c.code}, {"payload_hex", r.hex}});
      char otp[17] = "untouched";
      ASSERT_THAT(c.run(r.len, otp), IsCode(r.expected));
      EXPECT_STREQ(otp, r.otp != nullptr ? r.otp : "untouched");
    }
  }
  // The session is still in step, and a real answer is taken.
  char otp[17];
  ASSERT_THAT(DOATHGetNextOTP(session_, kMk, 6, blob.data(), 160, otp, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(otp, Hotp(kSeedHex, 1));
}

TEST_F(OathE2E, UserTokenAssignResyncAndRemoval) {
  const std::string user = "token_user";
  ASSERT_TRUE(
      Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", user}, {"password", "Tok-Pass-0001"}}).value("ok", false));
  const std::string seed = "a1b2c3d4e5f60718293a4b5c6d7e8f9000112233";
  OATH_SA_v1 sa{};
  sa.type = 1;
  sa.key_len = 20;
  const Bytes s = Unhex(seed);
  memcpy(sa.key, s.data(), s.size());
  sa.truncation_offset = 16;
  ASSERT_THAT(DAssignToken(session_, user.c_str(), AT_OATH_TOKEN, reinterpret_cast<BYTE*>(&sa), sizeof(sa)),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Last(VQ_REQ_OATH_NEW_AUTH_SA)["len"], 17 + 131);
  json token = Control({{"cmd", "oath"}, {"op", "token"}, {"user", user}})["token"];
  EXPECT_EQ(token["seed_hex"], seed);
  // Reads the user's rights afresh at each call. The token's presence must show in bit 0x20000000:
  // set after assignment and cleared after removal.
  auto acl = [&] { return Control({{"cmd", "user_admin"}, {"op", "state"}})["users"][user]["acl"].get<uint32_t>(); };
  EXPECT_NE(acl() & 0x20000000u, 0u);

  // The OTPs for 30 and 31 bring the new token to counter 32. Later the pair 31 and 30 is refused:
  // it is in the wrong order and also behind the counter reached.
  ASSERT_THAT(DOATHResync(session_, user.c_str(), Hotp(seed, 30).c_str(), Hotp(seed, 31).c_str(), 0),
              IsCode(D_SUCCESS));
  // Three 17-byte fields, the user id and two OTPs: 3 * 17 = 51.
  EXPECT_EQ(Last(VQ_REQ_OATH_AUTH_SA_RESYNC)["len"], 51);
  EXPECT_EQ(Control({{"cmd", "oath"}, {"op", "token"}, {"user", user}})["token"]["mf"], 32);
  EXPECT_THAT(DOATHResync(session_, user.c_str(), Hotp(seed, 31).c_str(), Hotp(seed, 30).c_str(), 0), IsCode(5105));

  // Type 3 removes the same secret as type 2.
  ASSERT_THAT(DUnassignToken(session_, AT_OATH_TOKEN_TOTP, user.c_str()), IsCode(D_SUCCESS));
  EXPECT_TRUE(Control({{"cmd", "oath"}, {"op", "token"}, {"user", user}})["token"].is_null());
  EXPECT_EQ(acl() & 0x20000000u, 0u);
  EXPECT_NE(DOATHResync(session_, user.c_str(), Hotp(seed, 32).c_str(), Hotp(seed, 33).c_str(), 0), D_SUCCESS);

  MOD_OATH_SA_v2 sa2{};
  // The second record wraps the first and adds the time step, 30 here, which must turn up in the
  // stored token.
  sa2.sa_v1 = sa;
  sa2.time_step = 30;
  ASSERT_THAT(DAssignToken(session_, user.c_str(), AT_OATH_TOKEN_TOTP, reinterpret_cast<BYTE*>(&sa2), sizeof(sa2)),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Control({{"cmd", "oath"}, {"op", "token"}, {"user", user}})["token"]["step"], 30);
  ASSERT_THAT(DUnassignToken(session_, AT_OATH_TOKEN, user.c_str()), IsCode(D_SUCCESS));
}

// ---- refused before sending ----------------------------------------------------------------

TEST_F(OathE2E, RefusedInputsNeverReachTheHsm) {
  const Bytes blob = Import(ImportParam(kSeedHex));
  // These strings are too long for their fields. A 33-byte key id field holds 32 characters and a
  // closing NUL, so mk33 is the shortest id it refuses; the 50-byte field of the next-OTP request
  // refuses id50 in the same way.
  const std::string mk33(33, 'k'), id50(50, 'k'), id60(60, 'k');
  const std::string otp17(17, '1'), user17(17, 'u'), suite129(129, 'S'), session513(513, 'a');
  const BYTE q[1] = {0};
  // buf holds a real blob, so a row fails for the one thing it names and not for its blob as well.
  BYTE buf[180];
  memcpy(buf, blob.data(), 160);
  DWORD len = 0;
  char otp[17];
  void* list = nullptr;
  DWORD count = 0;
  // This helper and the next set len again on every call, since a refused call may have written
  // the needed size into it.
  auto issue = [&](DWORD type, ISSUE_OTP_BLOB p, DWORD cap, const char* mk = kMk) {
    len = cap;
    return DOATHIssueBlob(session_, mk, type, &p, sizeof(p), buf, &len, 0);
  };
  auto check = [&](const char* mk, const char* o, DWORD cap, DWORD flags) {
    len = cap;
    return DOATHCheckOTP(session_, mk, o, buf, &len, flags);
  };
  ISSUE_OTP_BLOB big_seed = ImportParam(kSeedHex);
  // One over the limit of 128. Only the length is changed, as the refusal must come before the
  // seed is copied.
  big_seed.bSeedLen = 129;
  BYTE sa[131] = {};
  struct Row {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  // The lambdas run in the loop below, not here, and refer to the locals above by reference, so
  // buf, len and list are shared between rows. Each row names the code expected for its refusal.
  const std::vector<Row> rows = {
      {"issue: master key id of 33",
       [&] { return issue(ISSUE_OATH_GENERATE_HOTP, ImportParam(kSeedHex), 180, mk33.c_str()); }, D_INVALID_KEY_ID},
      {"issue: unknown type", [&] { return issue(5, ImportParam(kSeedHex), 180); }, D_INVALID_PARAM},
      {"issue: seed over 128", [&] { return issue(ISSUE_OATH_IMPORT_HOTP, big_seed, 180); }, D_INVALID_PARAM},
      {"issue: time step 0", [&] { return issue(ISSUE_OATH_IMPORT_TOTP, ImportParam(kSeedHex, 0), 180); },
       D_INVALID_PARAM},
      {"issue: offline capacity 159", [&] { return issue(ISSUE_OATH_IMPORT_HOTP, ImportParam(kSeedHex), 159); },
       D_MORE_DATA},
      {"issue: null length",
       [&] {
         ISSUE_OTP_BLOB p{};
         return DOATHIssueBlob(session_, kMk, 1, &p, sizeof(p), buf, nullptr, 0);
       },
       D_INVALID_PARAM},
      {"check: OTP of 17", [&] { return check(kMk, otp17.c_str(), 160, 0); }, D_INVALID_DATA_LENGTH},
      {"check: master key id of 33", [&] { return check(mk33.c_str(), "123456", 160, 0); }, D_INVALID_KEY_ID},
      {"check: null OTP", [&] { return check(kMk, nullptr, 160, 0); }, D_INVALID_PARAM},
      {"check: null blob",
       [&] {
         len = 160;
         return DOATHCheckOTP(session_, kMk, "123456", nullptr, &len, 0);
       },
       D_INVALID_PARAM},
      {"check: flag with capacity 100", [&] { return check(kMk, "123456", 100, OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER); },
       D_INVALID_PARAM},
      {"resync: OTP of 17",
       [&] {
         len = 160;
         return DOATHBlobResync(session_, kMk, "123456", otp17.c_str(), buf, &len, 0);
       },
       D_INVALID_DATA_LENGTH},
      {"next: length 17", [&] { return DOATHGetNextOTP(session_, kMk, 17, buf, 160, otp, 0); }, D_INVALID_PARAM},
      {"next: key id of 50", [&] { return DOATHGetNextOTP(session_, id50.c_str(), 6, buf, 160, otp, 0); },
       D_INVALID_KEY_ID},
      {"next: null OTP buffer", [&] { return DOATHGetNextOTP(session_, kMk, 6, buf, 160, nullptr, 0); },
       D_INVALID_PARAM},
      {"info: blob of 170",
       [&] {
         len = 160;
         return DOATHGetBlobInfo(session_, kMk, buf, 170, 1, buf, &len, 0);
       },
       D_INVALID_PARAM},
      {"info: output type 3",
       [&] {
         len = 160;
         return DOATHGetBlobInfo(session_, kMk, buf, 160, 3, buf, &len, 0);
       },
       D_INVALID_PARAM},
      {"info: capacity 147",
       [&] {
         // The bare state takes 148 bytes, so 147 is the largest capacity that falls short.
         len = 147;
         return DOATHGetBlobInfo(session_, kMk, buf, 160, 2, buf, &len, 0);
       },
       D_MORE_DATA},
      {"pskc: key id of 50", [&] { return DOATHPskcTranslate(session_, id50.c_str(), q, 1, q, 1, &list, &count, 0); },
       D_INVALID_KEY_ID},
      {"pskc: null list", [&] { return DOATHPskcTranslate(session_, kMk, q, 1, q, 1, nullptr, &count, 0); },
       D_INVALID_PARAM},
      {"ocra: key id of 60",
       [&] {
         return DOATHOcraGen(session_, 0, 6, id60.c_str(), "OCRA-1:HOTP-SHA1-6:QN08", nullptr, q, 1, nullptr, nullptr,
                             nullptr, otp, 0);
       },
       D_INVALID_KEY_ID},
      {"ocra: suite of 129",
       [&] {
         return DOATHOcraGen(session_, 0, 6, "k", suite129.c_str(), nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0);
       },
       D_INVALID_PARAM},
      {"ocra: session of 513",
       [&] {
         return DOATHOcraGen(session_, 0, 6, "k", "s", nullptr, q, 1, nullptr, session513.c_str(), nullptr, otp, 0);
       },
       D_INVALID_PARAM},
      {"ocra: length 5",
       [&] { return DOATHOcraGen(session_, 0, 5, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"ocra: length 17",
       [&] { return DOATHOcraGen(session_, 0, 17, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"ocra: question length 0",
       [&] { return DOATHOcraGen(session_, 0, 6, "k", "s", nullptr, q, 0, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"ocra: SHA-1 and SHA-256 PIN hashes",
       [&] { return DOATHOcraGen(session_, 2 | 4, 6, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"ocra: SHA-1 and SHA-512 PIN hashes",
       [&] { return DOATHOcraGen(session_, 2 | 8, 6, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"ocra: two PIN hashes",
       [&] { return DOATHOcraGen(session_, 4 | 8, 6, "k", "s", nullptr, q, 1, nullptr, nullptr, nullptr, otp, 0); },
       D_INVALID_PARAM},
      {"assign: user id of 17", [&] { return DAssignToken(session_, user17.c_str(), AT_OATH_TOKEN, sa, 131); },
       D_INVALID_PARAM},
      {"assign: type 2 with 141 bytes", [&] { return DAssignToken(session_, "u", AT_OATH_TOKEN, sa, 141); },
       D_INVALID_DATA_LENGTH},
      {"assign: retired type", [&] { return DAssignToken(session_, "u", AT_GO3_TOKEN, sa, 131); }, D_DEPRECATED},
      {"unassign: user id of 17", [&] { return DUnassignToken(session_, AT_OATH_TOKEN, user17.c_str()); },
       D_INVALID_PARAM},
      {"resync user: OTP of 17", [&] { return DOATHResync(session_, "u", otp17.c_str(), "123456", 0); },
       D_INVALID_DATA_LENGTH},
      {"resync user: user id of 17", [&] { return DOATHResync(session_, user17.c_str(), "123456", "123456", 0); },
       D_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    // The error code alone would not tell a local refusal from one by the HSM, so the request
    // count before and after must be equal too. It covers all codes, which also rules out a helper
    // request.
    const size_t before = AllRequests();
    EXPECT_THAT(r.call(), IsCode(r.expected)) << r.what;
    EXPECT_EQ(AllRequests(), before) << r.what;
  }
  // The size answers of the refusals above.
  len = 159;
  // A refusal for lack of room must report the size that would do: 159 becomes 160 here, and 147
  // becomes 148 for the bare state below.
  EXPECT_THAT(issue(ISSUE_OATH_IMPORT_HOTP, ImportParam(kSeedHex), 159), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 160u);
  len = 147;
  EXPECT_THAT(DOATHGetBlobInfo(session_, kMk, buf, 160, 2, buf, &len, 0), IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 148u);
  len = 0;
  // A null output turns the call into a size query, which succeeds even with a capacity of 0.
  EXPECT_THAT(DOATHGetBlobInfo(session_, kMk, buf, 160, 2, nullptr, &len, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 148u);
  // The session still works.
  EXPECT_EQ(+Info(blob).moving_factor, 1u);
}

}  // namespace
