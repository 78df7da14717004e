// SPDX-License-Identifier: Apache-2.0
// Secret keeping end to end against the simulated HSM, which keeps the
// secrets and makes real threshold shares: the whole life of a secret, the
// request records as sent, refusals before sending and reply checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hex_text.h"
#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;

using vq_test::Hex;

// Runs the secret-keeping calls through a session to the simulated HSM and compares the results
// with the requests the simulator logged. Every test starts from cleared simulator state and
// creates the secrets it needs. Last reads back the newest request of a code, SeenAll counts
// requests, and Script plants one prepared answer for the next request of a code. Payloads are
// compared as hex, two digits a byte; Field pads text with zero bytes on the right, so a
// 7-character id in 50 bytes is followed by 43 zeros. The text must not be longer than the width.
std::string Field(const std::string& text, size_t width) { return Hex(text.data(), text.size()) + std::string(2 * (width - text.size()), '0'); }

class SKeepE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    // The simulator is started once for the whole suite, so what one test stored would otherwise
    // be met by the next, and reused ids such as "s" would clash.
    Control({{"cmd", "skeep"}, {"op", "clear"}});
  }

  // Takes the last entry of the simulator's log for this code. At least one such request must have
  // been logged, because back() on an empty array is undefined; after a call refused locally it
  // would return an older request.
  static json Last(DWORD code) { return Control({{"cmd", "skeep"}, {"op", "log"}, {"code", code}})["requests"].back(); }
  // Sums over the numeric range from NEW to DEL, so it relies on the secret-keeping request codes
  // lying between those two.
  static size_t SeenAll() {
    size_t n = 0;
    for (DWORD c = VQ_REQ_SKEEP_NEW; c <= VQ_REQ_SKEEP_DEL; ++c) n += Seen(static_cast<int>(c));
    return n;
  }
};

TEST_F(SKeepE2E, LifeOfASecret) {
  const std::string id = "vault-1";
  ASSERT_THAT(DSKeepNewSecret(session_, id.c_str(), SKEEP_SEC_LEVEL_128, SKEEP_AUTH_M_OF_N | SKEEP_AUTH_X509, 0),
              IsCode(D_SUCCESS));
  json req = Last(VQ_REQ_SKEEP_NEW);
  // 53 bytes are 2 of type, 1 of level and 50 of id. The type travels low byte first, so type 5
  // and level 4 give 05 00 04.
  EXPECT_EQ(req["len"], 53);
  EXPECT_EQ(req["payload_hex"], "050004" + Field(id, 50));
  EXPECT_THAT(DSKeepNewSecret(session_, id.c_str(), 4, 5, 0), IsCode(D_ERR_OBJ_ALREADY_EXISTS));

  SKeepProbeInfo info{};
  ASSERT_THAT(DSKeepProbeSecret(session_, id.c_str(), &info, 0), IsCode(D_SUCCESS));
  // Unary plus gives the macro a promoted copy of the value instead of a reference to the field
  // itself.
  EXPECT_EQ(+info.wAuthType, 5);
  EXPECT_EQ(info.bSecLevel, 4);
  EXPECT_EQ(Last(VQ_REQ_SKEEP_PROBE)["payload_hex"], Field(id, 50));

  SKeepShare shares[5];
  // Filled with a non-zero byte so that a share returned without its terminator makes strnlen
  // reach the full field size and fails the check below.
  memset(shares, 'X', sizeof(shares));
  ASSERT_THAT(DSKeepSplitSecret(session_, id.c_str(), 4, 5, 3, 5, shares, 0), IsCode(D_SUCCESS));
  req = Last(VQ_REQ_SKEEP_SPLIT);
  // The 53 bytes of a new-secret request plus one byte each for the threshold 3 and the share
  // count 5.
  EXPECT_EQ(req["len"], 55);
  EXPECT_EQ(req["payload_hex"], "050004" + Field(id, 50) + "0305");
  for (const SKeepShare& s : shares) {
    const size_t len = strnlen(s.szShare, sizeof(s.szShare));
    ASSERT_LT(len, sizeof(s.szShare));
    EXPECT_GT(len, 0u);
    char cks[SKEEP_CKS_LEN];
    EXPECT_THAT(DSKeepCalcShareCks(1, s.szShare, cks), IsCode(D_SUCCESS));
    EXPECT_EQ(strlen(cks), 4u);
  }

  // Three of the five shares, deliberately out of order: the threshold is met by any such choice,
  // not just by the first three.
  const SKeepShare pick[3] = {shares[4], shares[0], shares[2]};
  EXPECT_THAT(DSKeepMatchSecret(session_, id.c_str(), pick, 3, 0), IsCode(D_SUCCESS));
  req = Last(VQ_REQ_SKEEP_MATCH);
  // 50 bytes of id, one flag byte and 65 bytes a share: 51 + 195 = 246. The shares are sent
  // exactly as they lie in memory, so SKeepShare must stay 65 bytes without padding.
  EXPECT_EQ(req["len"], 51 + 3 * 65);
  EXPECT_EQ(req["payload_hex"], Field(id, 50) + "00" + Hex(pick, sizeof(pick)));

  SKeepRecoverInfo first{}, second{};
  ASSERT_THAT(DSKeepRecoverSecret(session_, id.c_str(), pick, 3, &first, 0), IsCode(D_SUCCESS));
  // Matching and recovering use the same request code and differ in the flag byte after the id.
  // The 50 id bytes take 100 hex digits, so the flag is at digit 100: 00 for a match, 01 for a
  // recovery.
  EXPECT_EQ(Last(VQ_REQ_SKEEP_MATCH)["payload_hex"].get<std::string>().substr(100, 2), "01");
  // Shares only shares[2] with the first choice, yet must rebuild the same secret.
  const SKeepShare other[3] = {shares[1], shares[3], shares[2]};
  ASSERT_THAT(DSKeepRecoverSecret(session_, id.c_str(), other, 3, &second, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(first.bSecLevel, 4);
  EXPECT_GT(strlen(first.szSecret), 0u);
  EXPECT_STREQ(first.szSecret, second.szSecret);

  // Too few shares, or a share typed back wrong: the HSM's refusal.
  EXPECT_THAT(DSKeepMatchSecret(session_, id.c_str(), pick, 2, 0), IsCode(D_ERR_INVALID_SECRET));
  SKeepShare typo[3] = {shares[0], shares[1], shares[2]};
  char& last = typo[1].szShare[strlen(typo[1].szShare) - 1];
  // Picks a replacement that is sure to differ from the present character, so the share keeps its
  // length and is wrong in exactly one place.
  last = last == 'a' ? 'b' : 'a';
  EXPECT_THAT(DSKeepMatchSecret(session_, id.c_str(), typo, 3, 0), IsCode(D_ERR_INVALID_SECRET));

  EXPECT_THAT(DSKeepRemoveSecret(session_, id.c_str(), 4, 5, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Last(VQ_REQ_SKEEP_DEL)["payload_hex"], "050004" + Field(id, 50));
  // The probe that succeeded earlier now fails, which shows that the HSM really dropped the
  // secret.
  EXPECT_THAT(DSKeepProbeSecret(session_, id.c_str(), &info, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
}

TEST_F(SKeepE2E, LimitsThatTravel) {
  // An id of 49 characters (fully qualified), 16 of 16 shares, 2 shares.
  const std::string id = "sim_user/" + std::string(40, 'q');
  // 9 characters of prefix and 40 of name. At 49 the 50-byte field still holds one terminating
  // zero, so this is the longest id that can be sent.
  ASSERT_EQ(id.size(), 49u);
  ASSERT_THAT(DSKeepNewSecret(session_, id.c_str(), 1, 0, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(Last(VQ_REQ_SKEEP_NEW)["payload_hex"], "000001" + Field(id, 50));
  SKeepShare shares[16];
  ASSERT_THAT(DSKeepSplitSecret(session_, id.c_str(), 1, 0, 16, 16, shares, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DSKeepMatchSecret(session_, id.c_str(), shares, 16, 0), IsCode(D_SUCCESS));
  // The largest match request: 51 + 1040 = 1091 bytes.
  EXPECT_EQ(Last(VQ_REQ_SKEEP_MATCH)["len"], 51 + 16 * 65);
  // Level 5 with type 7 is the upper end of both ranges, as level 1 with type 0 above is the
  // lower; 2 of 2 is the smallest split.
  ASSERT_THAT(DSKeepNewSecret(session_, "two", 5, 7, 0), IsCode(D_SUCCESS));
  ASSERT_THAT(DSKeepSplitSecret(session_, "two", 5, 7, 2, 2, shares, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DSKeepMatchSecret(session_, "two", shares, 2, 0), IsCode(D_SUCCESS));
}

// The calls are stored as lambdas so that each one runs inside the loop, under its own trace. They
// capture the locals by reference and must run before those go out of scope.
TEST_F(SKeepE2E, RefusedBeforeSending) {
  const std::string id50(50, 'a');
  // 17 elements, so that the cases passing a count of 17 still point at real memory and fail on
  // the count alone.
  SKeepShare shares[17] = {};
  SKeepProbeInfo info;
  SKeepRecoverInfo rec;
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"type 8", [&] { return DSKeepNewSecret(session_, "s", 1, 8, 0); }, D_INVALID_PARAM},
      {"level 0", [&] { return DSKeepNewSecret(session_, "s", 0, 1, 0); }, D_INVALID_PARAM},
      {"level 6", [&] { return DSKeepRemoveSecret(session_, "s", 6, 1, 0); }, D_INVALID_PARAM},
      {"id of 50", [&] { return DSKeepNewSecret(session_, id50.c_str(), 1, 1, 0); }, D_INVALID_KEY_ID},
      {"empty id", [&] { return DSKeepRemoveSecret(session_, "", 1, 1, 0); }, D_INVALID_KEY_ID},
      {"null id", [&] { return DSKeepNewSecret(session_, nullptr, 1, 1, 0); }, D_INVALID_KEY_ID},
      {"null session", [&] { return DSKeepNewSecret(nullptr, "s", 1, 1, 0); }, D_INVALID_CONTEXT},
      {"split 3 of 2", [&] { return DSKeepSplitSecret(session_, "s", 1, 1, 3, 2, shares, 0); }, D_INVALID_PARAM},
      {"split 1 of 2", [&] { return DSKeepSplitSecret(session_, "s", 1, 1, 1, 2, shares, 0); }, D_INVALID_PARAM},
      {"split 2 of 17", [&] { return DSKeepSplitSecret(session_, "s", 1, 1, 2, 17, shares, 0); }, D_INVALID_PARAM},
      {"split no room", [&] { return DSKeepSplitSecret(session_, "s", 1, 1, 2, 2, nullptr, 0); }, D_INVALID_PARAM},
      {"split bad id", [&] { return DSKeepSplitSecret(session_, "", 1, 1, 2, 2, shares, 0); }, D_INVALID_KEY_ID},
      {"probe id of 50", [&] { return DSKeepProbeSecret(session_, id50.c_str(), &info, 0); }, D_INVALID_KEY_ID},
      {"match 1 share", [&] { return DSKeepMatchSecret(session_, "s", shares, 1, 0); }, D_INVALID_PARAM},
      {"match 17 shares", [&] { return DSKeepMatchSecret(session_, "s", shares, 17, 0); }, D_INVALID_PARAM},
      {"match no shares", [&] { return DSKeepMatchSecret(session_, "s", nullptr, 2, 0); }, D_INVALID_PARAM},
      {"match bad id", [&] { return DSKeepMatchSecret(session_, nullptr, shares, 2, 0); }, D_INVALID_KEY_ID},
      {"recover no record", [&] { return DSKeepRecoverSecret(session_, "s", shares, 2, nullptr, 0); },
       D_INVALID_PARAM},
      {"recover 17", [&] { return DSKeepRecoverSecret(session_, "s", shares, 17, &rec, 0); }, D_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.call(), IsCode(c.code));
  }
  // One total after the loop is enough: a single request from any of the cases would make it
  // non-zero.
  EXPECT_EQ(SeenAll(), 0u);
}

TEST_F(SKeepE2E, RepliesOfTheWrongSize) {
  ASSERT_THAT(DSKeepNewSecret(session_, "s", 2, 1, 0), IsCode(D_SUCCESS));
  SKeepShare shares[3];
  // One share fewer than asked for; one more; a share that fills its field.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 2 * 65}, {"for_code", VQ_REQ_SKEEP_SPLIT}});
  // A marker to show that a refused reply leaves the caller's shares untouched.
  memset(shares, 'Q', sizeof(shares));
  EXPECT_THAT(DSKeepSplitSecret(session_, "s", 2, 1, 2, 3, shares, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(shares[0].szShare[0], 'Q');
  // Four shares are 260 bytes where three, 195 bytes, were asked for. Too long has its own code,
  // unlike too short.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 4 * 65}, {"for_code", VQ_REQ_SKEEP_SPLIT}});
  EXPECT_THAT(DSKeepSplitSecret(session_, "s", 2, 1, 2, 3, shares, 0), IsCode(D_MORE_DATA));
  // 390 hex digits are 195 bytes, the right size, but every byte is 0x44, so no share has a
  // terminator.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", std::string(3 * 130, '4')}, {"for_code", VQ_REQ_SKEEP_SPLIT}});
  EXPECT_THAT(DSKeepSplitSecret(session_, "s", 2, 1, 2, 3, shares, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(shares[0].szShare[0], 'Q');
  // Shares of the right size that rebuild nothing: all empty; one empty; one
  // given twice.
  const std::string empty(130, '0'), share_a = "41" + std::string(128, '0'), share_b = "42" + std::string(128, '0');
  // Each share is 130 hex digits, or 65 bytes. The repeated share stands first and last, so
  // comparing neighbours alone would miss it.
  for (const std::string& hex : {empty + empty + empty, share_a + empty + share_b, share_a + share_b + share_a}) {
    // Names the case by the first byte of each share: 000000, 410042 or 414241.
    SCOPED_TRACE(hex.substr(0, 2) + hex.substr(130, 2) + hex.substr(260, 2));
    Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", hex}, {"for_code", VQ_REQ_SKEEP_SPLIT}});
    EXPECT_THAT(DSKeepSplitSecret(session_, "s", 2, 1, 2, 3, shares, 0), IsCode(D_INVALID_RESPONSE));
    EXPECT_EQ(shares[0].szShare[0], 'Q');
  }

  SKeepProbeInfo info{7, 7};
  // Two bytes and then four lie on either side of the 3-byte answer, type and level.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 2}, {"for_code", VQ_REQ_SKEEP_PROBE}});
  EXPECT_THAT(DSKeepProbeSecret(session_, "s", &info, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(+info.wAuthType, 7);
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 4}, {"for_code", VQ_REQ_SKEEP_PROBE}});
  EXPECT_THAT(DSKeepProbeSecret(session_, "s", &info, 0), IsCode(D_MORE_DATA));
  // Without a record the answer is read and dropped.
  EXPECT_THAT(DSKeepProbeSecret(session_, "s", nullptr, 0), IsCode(D_MORE_DATA));

  // No reply is scripted here, so these are working shares for the recoveries below.
  ASSERT_THAT(DSKeepSplitSecret(session_, "s", 2, 1, 2, 3, shares, 0), IsCode(D_SUCCESS));
  SKeepRecoverInfo rec;
  memset(&rec, 'R', sizeof(rec));
  // One byte short of the 66 a recovery returns: the level and 65 bytes of secret text.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 65}, {"for_code", VQ_REQ_SKEEP_MATCH}});
  EXPECT_THAT(DSKeepRecoverSecret(session_, "s", shares, 2, &rec, 0), IsCode(D_INVALID_RESPONSE));
  // 132 hex digits make the full 66 bytes, but the secret text has no terminator.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_hex", std::string(132, '4')}, {"for_code", VQ_REQ_SKEEP_MATCH}});
  EXPECT_THAT(DSKeepRecoverSecret(session_, "s", shares, 2, &rec, 0), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(rec.bSecLevel, 'R');
  // The session is still in step.
  EXPECT_THAT(DSKeepRecoverSecret(session_, "s", shares, 2, &rec, 0), IsCode(D_SUCCESS));
  // The level given when the secret was created has replaced the marker, so the refused replies
  // did not get mixed up with this answer.
  EXPECT_EQ(rec.bSecLevel, 2);
}

TEST_F(SKeepE2E, HsmErrorsPassThrough) {
  // The secret was never created in this test; the planted error answers the request, and the
  // caller must get that very code.
  Script({{"kind", "error"}, {"code", D_ERR_ACCESS_DENIED_OBJ_BLOCKED}, {"for_code", VQ_REQ_SKEEP_DEL}});
  EXPECT_THAT(DSKeepRemoveSecret(session_, "s", 1, 1, 0), IsCode(D_ERR_ACCESS_DENIED_OBJ_BLOCKED));
  SKeepProbeInfo info;
  EXPECT_THAT(DSKeepProbeSecret(session_, "absent", &info, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
  // Empty shares pass the local checks, which look at the pointer and the count, so the refusal
  // comes from the HSM.
  SKeepShare shares[2] = {};
  EXPECT_THAT(DSKeepMatchSecret(session_, "absent", shares, 2, 0), IsCode(D_ERR_CANNOT_OPEN_OBJ));
}

}  // namespace
