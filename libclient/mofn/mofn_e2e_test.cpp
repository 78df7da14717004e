// SPDX-License-Identifier: Apache-2.0
// M-of-N splitting and shadows end to end against the simulated HSM, which
// splits and recombines with real Shamir sharing: round trips for every
// threshold, the request bytes as sent, refusals before sending and the
// checks on replies of the wrong size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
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

// Runs the exported split and recover calls against one simulator shared by the whole suite. Round
// trips use secrets from Pattern, whose bytes climb in steps of 7 from a seed, and a random choice
// of m parts from Pick. Served gives back the requests the simulator logged, so tests can compare
// the exact payload. For failures, Script prepares the simulator's next answer for one request
// code, and the test then checks both the result code and that marker bytes in the caller's
// buffers survived.
std::vector<BYTE> Pattern(size_t n, BYTE seed) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + 7 * i);
  return v;
}

class MofnE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  void SetUp() override {
    SimSessionTest::SetUp();
    // Empties the simulator's request log, which outlives a single test, so that Served shows this
    // test's requests alone.
    Control({{"cmd", "mofn"}, {"op", "clear"}});
  }

  // The logged requests of one code, oldest first, so back() is the one just sent.
  static json Served(DWORD code) { return Control({{"cmd", "mofn"}, {"op", "log"}, {"code", code}})["requests"]; }
  static size_t SeenAll() {
    return Seen(VQ_REQ_MOFN_SPLIT) + Seen(VQ_REQ_MOFN_RECOVER) + Seen(VQ_REQ_MOFN_SPLIT2) + Seen(VQ_REQ_MOFN_RECOVER2);
  }

  // A random choice of m of the first n entries, in a random order.
  std::vector<size_t> Pick(size_t m, size_t n) {
    // Shuffles all n indices and keeps the first m, so no part is chosen twice.
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::shuffle(idx.begin(), idx.end(), rng_);
    idx.resize(m);
    return idx;
  }

  // The fixed seed makes a failing choice repeatable. GoogleTest builds a new fixture object for
  // each test, so every test starts from this same state.
  std::mt19937 rng_{2718};
};

// Covers all 120 pairs of m and n with 2 <= m <= n <= 16.
TEST_F(MofnE2E, SplitAndRecoverForEveryThreshold) {
  for (BYTE n = 2; n <= 16; ++n) {
    for (BYTE m = 2; m <= n; ++m) {
      SCOPED_TRACE(testing::Message() << "m=" << int(m) << " n=" << int(n));
      // The seed differs for every pair, so a secret left over from an earlier round cannot pass:
      // m = 3 and n = 5 give 53, and the bytes run 53, 60, 67 and on.
      const std::vector<BYTE> secret = Pattern(24, static_cast<BYTE>(m * 16 + n));
      VQ_M_OF_N_SPLIT_INFO info{};
      ASSERT_THAT(DMofNSplit(session_, m, n, secret.data(), 24, &info, 0), IsCode(D_SUCCESS));
      // The plus turns the field into a plain value, because the macro takes its arguments by
      // reference.
      ASSERT_EQ(+info.dwPartCount, n);
      EXPECT_EQ(0, memcmp(info.pbSecret, secret.data(), 24));
      // The simulator numbers its parts in order. The library asks for less: each position once,
      // in any order.
      for (DWORD i = 0; i < n; ++i) {
        EXPECT_EQ(info.pstParts[i].pbPart[0], i + 1);
        EXPECT_EQ(info.pstParts[i].pbPart[1], m);
        EXPECT_EQ(info.pstParts[i].pbPart[2], n);
      }
      std::vector<VQ_M_OF_N_PART> parts;
      for (size_t i : Pick(m, n)) parts.push_back(info.pstParts[i]);
      BYTE out[24] = {};
      ASSERT_THAT(DMofNRecover(session_, parts.data(), m, out, 0), IsCode(D_SUCCESS));
      EXPECT_EQ(0, memcmp(out, secret.data(), 24));
    }
  }
}

// Same sweep through DGenerateSVMK and DRecoverSVMK, for the 24-byte keys of version 1 and the
// 56-byte keys of version 2.
TEST_F(MofnE2E, ShadowsOfBothVersionsForEveryThreshold) {
  for (int version : {VQ_SC_SHADOW_V1, VQ_SC_SHADOW_V2}) {
    const size_t key_len = version == VQ_SC_SHADOW_V1 ? 24 : 56;
    for (BYTE n = 2; n <= 16; ++n) {
      for (BYTE m = 2; m <= n; ++m) {
        SCOPED_TRACE(testing::Message() << "version=" << version << " m=" << int(m) << " n=" << int(n));
        const std::vector<BYTE> key = Pattern(key_len, static_cast<BYTE>(m ^ (n << 3)));
        // Zeroed, so that the loop below can tell that entries from n on were not written.
        VQ_SC_M_OF_N_SHADOW shadows[16] = {};
        ASSERT_THAT(DGenerateSVMK(session_, version, key.data(), m, n, shadows, 0), IsCode(D_SUCCESS));
        for (int i = 0; i < 16; ++i) {
          EXPECT_EQ(+shadows[i].nVersion, i < n ? version : 0);
          if (i < n) {
            // One view serves both versions, since position, m and n are the first three bytes in
            // either.
            const auto* d = reinterpret_cast<const VQ_SC_M_OF_N_SHADOW_DETAILS*>(shadows[i].pbShadow);
            EXPECT_EQ(d->bPos, i + 1);
            EXPECT_EQ(d->bM, m);
            EXPECT_EQ(d->bN, n);
          }
        }
        std::vector<VQ_SC_M_OF_N_SHADOW> chosen;
        for (size_t i : Pick(m, n)) chosen.push_back(shadows[i]);
        // Always 56 bytes, filled with a marker, so that writing past the 24 bytes of a version-1
        // key would show up.
        std::vector<BYTE> out(56, 0xEE);
        ASSERT_THAT(DRecoverSVMK(session_, chosen.data(), m, out.data(), 0), IsCode(D_SUCCESS));
        EXPECT_EQ(0, memcmp(out.data(), key.data(), key_len));
        // Version 1 writes 24 bytes and no more.
        if (version == VQ_SC_SHADOW_V1) {
          EXPECT_EQ(out[24], 0xEE);
        }
      }
    }
  }
}

TEST_F(MofnE2E, NoKeyLetsTheHsmMakeOne) {
  // A null secret travels as 24 zero bytes whatever length is given.
  VQ_M_OF_N_SPLIT_INFO info{};
  ASSERT_THAT(DMofNSplit(session_, 2, 3, nullptr, 999, &info, 0), IsCode(D_SUCCESS));
  json req = Served(VQ_REQ_MOFN_SPLIT).back();
  // 24 bytes of secret, then m and n.
  EXPECT_EQ(req["len"], 26);
  EXPECT_EQ(req["payload_hex"], std::string(48, '0') + "0203");
  // The request carried zeros, so a non-zero secret in the split info must come from the HSM.
  EXPECT_NE(Hex(info.pbSecret, 24), std::string(48, '0'));
  BYTE out[24];
  // Third part before the first, to show that the order is neither sorted nor required.
  VQ_M_OF_N_PART parts[2] = {info.pstParts[2], info.pstParts[0]};
  ASSERT_THAT(DMofNRecover(session_, parts, 2, out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(0, memcmp(out, info.pbSecret, 24));
  // The parts travel in the caller's order right after the header.
  req = Served(VQ_REQ_MOFN_RECOVER).back();
  EXPECT_EQ(req["len"], 54);
  EXPECT_EQ(req["payload_hex"], Hex(parts, sizeof(parts)));

  VQ_SC_M_OF_N_SHADOW shadows[16] = {};
  ASSERT_THAT(DGenerateSVMK(session_, 2, nullptr, 3, 4, shadows, 0), IsCode(D_SUCCESS));
  req = Served(VQ_REQ_MOFN_SPLIT2).back();
  // 56 bytes of key material, then m and n; 112 zero digits are those 56 bytes.
  EXPECT_EQ(req["len"], 58);
  EXPECT_EQ(req["payload_hex"], std::string(112, '0') + "0304");
  BYTE key[56];
  VQ_SC_M_OF_N_SHADOW chosen[3] = {shadows[3], shadows[1], shadows[0]};
  ASSERT_THAT(DRecoverSVMK(session_, chosen, 3, key, 0), IsCode(D_SUCCESS));
  req = Served(VQ_REQ_MOFN_RECOVER2).back();
  // 177 bytes: the shadows follow each other without their nVersion fields.
  EXPECT_EQ(req["len"], 3 * 59);
  EXPECT_EQ(req["payload_hex"], Hex(chosen[0].pbShadow, 59) + Hex(chosen[1].pbShadow, 59) + Hex(chosen[2].pbShadow, 59));
}

TEST_F(MofnE2E, FirstShadowChoosesTheRoad) {
  VQ_SC_M_OF_N_SHADOW shadows[16] = {};
  const std::vector<BYTE> key = Pattern(24, 1);
  ASSERT_THAT(DGenerateSVMK(session_, 1, key.data(), 2, 2, shadows, 0), IsCode(D_SUCCESS));
  // Bytes past the part are not the library's; a later shadow claiming
  // version 2 still goes out as a version-1 part.
  shadows[1].nVersion = 2;
  // 27 bytes of part and these 32 make up the 59-byte shadow.
  memset(shadows[1].pbShadow + 27, 0xAB, 32);
  BYTE out[24];
  ASSERT_THAT(DRecoverSVMK(session_, shadows, 2, out, 0), IsCode(D_SUCCESS));
  EXPECT_EQ(0, memcmp(out, key.data(), 24));
  json req = Served(VQ_REQ_MOFN_RECOVER).back();
  // Two parts of 27 bytes. Whole shadows would have made 118, so the 0xAB bytes were left behind.
  EXPECT_EQ(req["len"], 54);
  EXPECT_EQ(req["payload_hex"], Hex(shadows[0].pbShadow, 27) + Hex(shadows[1].pbShadow, 27));
}

// One bad argument per case, each with the code it must give, and at the end proof that none of
// the four requests was sent.
TEST_F(MofnE2E, RefusedBeforeSending) {
  VQ_M_OF_N_SPLIT_INFO info{};
  // 17 entries, one above the limit, so that the calls with a count of 17 still point at real
  // memory.
  VQ_M_OF_N_PART parts[17] = {};
  VQ_SC_M_OF_N_SHADOW shadows[17] = {};
  // A valid version, so that the recover cases fail for the reason they name and not for the
  // version.
  for (auto& s : shadows) s.nVersion = 1;
  BYTE secret[24] = {1};
  BYTE key[56] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"m 1", [&] { return DMofNSplit(session_, 1, 2, secret, 24, &info, 0); }, D_INVALID_PARAM},
      {"n 17", [&] { return DMofNSplit(session_, 2, 17, secret, 24, &info, 0); }, D_INVALID_PARAM},
      {"m above n", [&] { return DMofNSplit(session_, 3, 2, secret, 24, &info, 0); }, D_INVALID_PARAM},
      {"no split info", [&] { return DMofNSplit(session_, 2, 2, secret, 24, nullptr, 0); }, D_INVALID_PARAM},
      {"secret of 23", [&] { return DMofNSplit(session_, 2, 2, secret, 23, &info, 0); }, D_INVALID_DATA_LENGTH},
      {"null session", [&] { return DMofNSplit(nullptr, 2, 2, secret, 24, &info, 0); }, D_INVALID_CONTEXT},
      {"recover 1 part", [&] { return DMofNRecover(session_, parts, 1, secret, 0); }, D_INVALID_DATA_LENGTH},
      {"recover 17 parts", [&] { return DMofNRecover(session_, parts, 17, secret, 0); }, D_INVALID_DATA_LENGTH},
      {"recover no parts", [&] { return DMofNRecover(session_, nullptr, 2, secret, 0); }, D_INVALID_PARAM},
      {"recover no secret", [&] { return DMofNRecover(session_, parts, 2, nullptr, 0); }, D_INVALID_PARAM},
      {"recover null session", [&] { return DMofNRecover(nullptr, parts, 2, secret, 0); }, D_INVALID_CONTEXT},
      {"svmk reserved", [&] { return DGenerateSVMK(session_, 1, key, 2, 2, shadows, 1); }, D_INVALID_PARAM},
      {"svmk version 3", [&] { return DGenerateSVMK(session_, 3, key, 2, 2, shadows, 0); }, D_INVALID_PARAM},
      {"svmk version 0", [&] { return DGenerateSVMK(session_, 0, key, 2, 2, shadows, 0); }, D_INVALID_PARAM},
      {"svmk v1 m 1", [&] { return DGenerateSVMK(session_, 1, key, 1, 2, shadows, 0); }, D_INVALID_PARAM},
      {"svmk v2 n 17", [&] { return DGenerateSVMK(session_, 2, key, 2, 17, shadows, 0); }, D_INVALID_PARAM},
      {"svmk v1 no shadows", [&] { return DGenerateSVMK(session_, 1, key, 2, 2, nullptr, 0); }, D_INVALID_PARAM},
      {"svmk v2 no shadows", [&] { return DGenerateSVMK(session_, 2, key, 2, 2, nullptr, 0); }, D_INVALID_PARAM},
      {"svmk null session", [&] { return DGenerateSVMK(nullptr, 2, key, 2, 2, shadows, 0); }, D_INVALID_CONTEXT},
      {"recover svmk 1", [&] { return DRecoverSVMK(session_, shadows, 1, key, 0); }, D_INVALID_PARAM},
      {"recover svmk 17", [&] { return DRecoverSVMK(session_, shadows, 17, key, 0); }, D_INVALID_PARAM},
      {"recover svmk reserved", [&] { return DRecoverSVMK(session_, shadows, 2, key, 5); }, D_INVALID_PARAM},
      {"recover svmk no key", [&] { return DRecoverSVMK(session_, shadows, 2, nullptr, 0); }, D_INVALID_PARAM},
      {"recover svmk no shadows", [&] { return DRecoverSVMK(session_, nullptr, 2, key, 0); }, D_INVALID_PARAM},
      {"recover svmk null session", [&] { return DRecoverSVMK(nullptr, shadows, 2, key, 0); }, D_INVALID_CONTEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.call(), IsCode(c.code));
  }
  // Changed after the loop because the cases share this array by reference. Count and pointers are
  // valid here, so the refusal comes from the choice by version.
  shadows[0].nVersion = 3;
  EXPECT_THAT(DRecoverSVMK(session_, shadows, 2, key, 0), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(SeenAll(), 0u);
}

TEST_F(MofnE2E, RepliesOfTheWrongSize) {
  struct Case {
    const char* what;
    DWORD code;
    size_t reply_len;
    int want;
  };
  // A 2-of-2 split should answer 56 + 2 * 27 = 110 bytes. 109 bytes fit the buffer but end in half
  // a part; 17 parts make 515 bytes, more than the 492 of the split info, and so give D_MORE_DATA.
  const Case cases[] = {
      {"split head cut short", VQ_REQ_MOFN_SPLIT, 55, D_INVALID_RESPONSE},
      {"split without parts", VQ_REQ_MOFN_SPLIT, 0, D_INVALID_RESPONSE},
      {"split with a part cut short", VQ_REQ_MOFN_SPLIT, 56 + 2 * 27 - 1, D_INVALID_RESPONSE},
      {"split with 17 parts", VQ_REQ_MOFN_SPLIT, 56 + 17 * 27, D_MORE_DATA},
      {"recover short", VQ_REQ_MOFN_RECOVER, 23, D_INVALID_RESPONSE},
      {"recover empty", VQ_REQ_MOFN_RECOVER, 0, D_INVALID_RESPONSE},
      {"recover long", VQ_REQ_MOFN_RECOVER, 25, D_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script({{"kind", "reply"}, {"id", 0}, {"payload_size", c.reply_len}, {"for_code", c.code}});
    VQ_M_OF_N_SPLIT_INFO info;
    // A marker in every byte, so that any write by a refused call can be seen.
    memset(&info, 0x5A, sizeof(info));
    BYTE secret[24];
    memset(secret, 0x5A, sizeof(secret));
    // Zeros will do: the library does not look into parts given for recovery, and the scripted
    // reply comes whatever they hold.
    VQ_M_OF_N_PART parts[2] = {};
    const int rv = c.code == VQ_REQ_MOFN_SPLIT ? DMofNSplit(session_, 2, 2, nullptr, 0, &info, 0)
                                                : DMofNRecover(session_, parts, 2, secret, 0);
    EXPECT_THAT(rv, IsCode(c.want));
    // Nothing of a refused reply reaches the caller.
    EXPECT_EQ(+info.dwPartCount, 0x5A5A5A5Au);
    EXPECT_EQ(secret[0], 0x5A);
    EXPECT_EQ(secret[23], 0x5A);
  }
  // The session stays in step after each of them.
  VQ_M_OF_N_SPLIT_INFO info{};
  EXPECT_THAT(DMofNSplit(session_, 2, 2, nullptr, 0, &info, 0), IsCode(D_SUCCESS));
}

TEST_F(MofnE2E, ShadowRepliesOfTheWrongSize) {
  struct Case {
    const char* what;
    DWORD code;
    size_t reply_len;
    int want;
  };
  // The split asks for 2 of 3, so 177 bytes are right and 118, 176 and 236 are wrong. Too long
  // gives D_INVALID_RESPONSE for the split, which demands an exact size, but D_MORE_DATA for the
  // recovery.
  const Case cases[] = {
      {"split2 one shadow short", VQ_REQ_MOFN_SPLIT2, 2 * 59, D_INVALID_RESPONSE},
      {"split2 a byte short", VQ_REQ_MOFN_SPLIT2, 3 * 59 - 1, D_INVALID_RESPONSE},
      {"split2 one shadow more", VQ_REQ_MOFN_SPLIT2, 4 * 59, D_INVALID_RESPONSE},
      {"recover2 short", VQ_REQ_MOFN_RECOVER2, 55, D_INVALID_RESPONSE},
      {"recover2 long", VQ_REQ_MOFN_RECOVER2, 57, D_MORE_DATA},
      {"v1 recover short", VQ_REQ_MOFN_RECOVER, 10, D_INVALID_RESPONSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script({{"kind", "reply"}, {"id", 0}, {"payload_size", c.reply_len}, {"for_code", c.code}});
    VQ_SC_M_OF_N_SHADOW shadows[16] = {};
    // The version of the first shadow decides which recover request goes out, so it has to match
    // the code the reply was scripted for.
    shadows[0].nVersion = shadows[1].nVersion = c.code == VQ_REQ_MOFN_RECOVER ? 1 : 2;
    // A marker that a split would overwrite if it copied any of the refused reply.
    shadows[0].pbShadow[0] = 0x77;
    BYTE key[56];
    memset(key, 0x5A, sizeof(key));
    const int rv = c.code == VQ_REQ_MOFN_SPLIT2 ? DGenerateSVMK(session_, 2, nullptr, 2, 3, shadows, 0)
                                                 : DRecoverSVMK(session_, shadows, 2, key, 0);
    EXPECT_THAT(rv, IsCode(c.want));
    EXPECT_EQ(shadows[0].pbShadow[0], 0x77);  // nothing written back
    EXPECT_EQ(key[0], 0x5A);
  }
}

TEST_F(MofnE2E, MoreV1PartsThanShadowsIsRefusedAfterTheReply) {
  // The HSM answers five parts to a split into three shadows.
  Script({{"kind", "reply"}, {"id", 0}, {"payload_size", 56 + 5 * 27}, {"for_code", VQ_REQ_MOFN_SPLIT}});
  // 56 + 5 * 27 = 191 is a valid length and counts as five whole parts. The refusal comes from
  // comparing five with the three asked for, before any shadow is filled.
  VQ_SC_M_OF_N_SHADOW shadows[16] = {};
  EXPECT_THAT(DGenerateSVMK(session_, 1, nullptr, 2, 3, shadows, 0), IsCode(D_INVALID_RESPONSE));
  for (const auto& s : shadows) EXPECT_EQ(+s.nVersion, 0);
  // The request did go out; it is the reply that was refused.
  EXPECT_EQ(Seen(VQ_REQ_MOFN_SPLIT), 1u);
}

// Splits of the right size whose parts are not the split asked for: the
// simulator splits as usual, then drops parts or changes one part's head
// (position, m, n). Each road refuses (1006) and hands back nothing; the
// missing shares never reach the caller as zeros.
TEST_F(MofnE2E, SplitRepliesWithoutEveryPartOfTheSplit) {
  // One way to ask for a 3-of-4 split. head and size tell the simulator where the parts begin in
  // the reply and how long each one is: after 56 bytes and 27 long, or from the start and 59 long.
  struct Road {
    const char* name;
    DWORD code;
    int head, size;
    std::function<int(VQ_SC_M_OF_N_SHADOW*)> call;
  };
  const Road roads[] = {
      {"DGenerateSVMK v1", VQ_REQ_MOFN_SPLIT, 56, 27,
       [&](VQ_SC_M_OF_N_SHADOW* s) { return DGenerateSVMK(session_, 1, nullptr, 3, 4, s, 0); }},
      {"DGenerateSVMK v2", VQ_REQ_MOFN_SPLIT2, 0, 59,
       [&](VQ_SC_M_OF_N_SHADOW* s) { return DGenerateSVMK(session_, 2, nullptr, 3, 4, s, 0); }},
      {"DMofNSplit", VQ_REQ_MOFN_SPLIT, 56, 27, [&](VQ_SC_M_OF_N_SHADOW* s) {
         VQ_M_OF_N_SPLIT_INFO info{};
         const int rv = DMofNSplit(session_, 3, 4, nullptr, 0, &info, 0);
         // This call has no shadows to fill, so its part count is put where the shared check
         // looks: anything but 0 means that something was handed back.
         s[0].nVersion = static_cast<int>(info.dwPartCount);
         return rv;
       }},
  };
  struct Fault {
    const char* what;
    json shares;  // head and size are the road's
  };
  // index picks the part counting from 0, and byte picks position, m or n in its head. For "a
  // position twice" the second part is given position 1, which the first already has; 5 is past
  // the last position of a split into four.
  const Fault faults[] = {
      {"three parts of four", {{"count", 3}}},
      {"one part of four", {{"count", 1}}},
      {"position 0", {{"index", 2}, {"byte", 0}, {"value", 0}}},
      {"position past n", {{"index", 2}, {"byte", 0}, {"value", 5}}},
      {"a position twice", {{"index", 1}, {"byte", 0}, {"value", 1}}},
      {"another m", {{"index", 3}, {"byte", 1}, {"value", 2}}},
      {"another n", {{"index", 0}, {"byte", 2}, {"value", 5}}},
  };
  for (const Road& road : roads) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(road.name) + ": " + f.what);
      // A copy, because head and size differ from road to road and the faults are used again for
      // the next one.
      json shares = f.shares;
      shares["head"] = road.head;
      shares["size"] = road.size;
      Script({{"kind", "alter"}, {"for_code", road.code}, {"shares", shares}});
      VQ_SC_M_OF_N_SHADOW shadows[16] = {};
      EXPECT_THAT(road.call(shadows), IsCode(D_INVALID_RESPONSE));
      for (const auto& sh : shadows) EXPECT_EQ(+sh.nVersion, 0) << "nothing handed back";
    }
    // The HSM's own split passes on the same road.
    VQ_SC_M_OF_N_SHADOW shadows[16] = {};
    // The control run: without a fault the same call succeeds, so the refusals above are due to
    // the altered parts.
    EXPECT_THAT(road.call(shadows), IsCode(D_SUCCESS)) << road.name;
  }
}

TEST_F(MofnE2E, HsmErrorsPassThrough) {
  Script({{"kind", "error"}, {"code", D_ERR_SVMK_MISMATCH}, {"for_code", VQ_REQ_MOFN_RECOVER2}});
  // Version 2 shadows with just their heads filled in, positions 1 and 2 of a 2-of-2 split; the
  // scripted error makes the rest irrelevant.
  VQ_SC_M_OF_N_SHADOW shadows[2] = {{2, {1, 2, 2}}, {2, {2, 2, 2}}};
  BYTE key[56];
  EXPECT_THAT(DRecoverSVMK(session_, shadows, 2, key, 0), IsCode(D_ERR_SVMK_MISMATCH));
  // Parts of two different splits: the HSM's own refusal.
  VQ_M_OF_N_SPLIT_INFO a{}, b{};
  ASSERT_THAT(DMofNSplit(session_, 2, 3, nullptr, 0, &a, 0), IsCode(D_SUCCESS));
  ASSERT_THAT(DMofNSplit(session_, 2, 4, nullptr, 0, &b, 0), IsCode(D_SUCCESS));
  // Different positions and the same m, but n is 3 in one head and 4 in the other. The library
  // sends them without comparing heads and returns the HSM's code unchanged.
  VQ_M_OF_N_PART mixed[2] = {a.pstParts[0], b.pstParts[1]};
  BYTE secret[24];
  EXPECT_THAT(DMofNRecover(session_, mixed, 2, secret, 0), IsCode(D_ERR_INVALID_PAYLOAD));
  // Fewer parts than the threshold.
  ASSERT_THAT(DMofNSplit(session_, 3, 3, nullptr, 0, &a, 0), IsCode(D_SUCCESS));
  // Two parts are within the library's limits of 2 to 16, so this goes out although the split
  // needs three.
  EXPECT_THAT(DMofNRecover(session_, a.pstParts, 2, secret, 0), IsCode(D_ERR_INVALID_PAYLOAD));
}

}  // namespace
