// SPDX-License-Identifier: Apache-2.0
// The request path against a misbehaving HSM (the simulator's scripted
// faults): a late reply after a receive time-out, a lying length header,
// and replies of sizes that cannot be right.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_session_test.h"
#include "keys/object_ops.h"
#include "transport/framing.h"
#include "transport/wire.h"
#include "velkor.h"
#include "vq_memory.h"

namespace {

using nlohmann::json;
using vq_test::IsCode;

constexpr int kRecvTimeoutMs = 1000;

// Peak resident set of this process, in KiB.
long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class WireFaults : public vq_test::SimSessionTest {
 protected:
  // Bounded receives, so a late reply can be provoked; the default is none.
  static void SetUpTestSuite() { StartSim({.env = {{"HSM_RECV_TIMEOUT", std::to_string(kRecvTimeoutMs)}}}); }
  static void TearDownTestSuite() { StopSim(); }

  // The session still carries requests: 16 random bytes come back.
  void ExpectUsable(HSESSIONCTX h) {
    BYTE buf[16];
    EXPECT_THAT(DGetRandom(h, buf, sizeof(buf)), IsCode(D_SUCCESS));
  }
};

TEST_F(WireFaults, LateReplyAfterTimeOutIsNeverTakenForALaterRequest) {
  // The reply to the first request arrives after the client gave up on it.
  Script({{"kind", "pass"}, {"for_code", VQ_REQ_GET_RANDOM}, {"delay_ms", 2 * kRecvTimeoutMs}});
  BYTE first[32];
  EXPECT_THAT(DGetRandom(session_, first, sizeof(first)), IsCode(D_CONNECTION_TIMEDOUT_ERROR));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kRecvTimeoutMs + 500));
  const size_t random_seen = Seen(VQ_REQ_GET_RANDOM);

  // The late 32 bytes are waiting on the connection: no later request on the
  // session may take them, whatever it asks.
  BYTE second[32] = {};
  EXPECT_EQ(DGetRandom(session_, second, sizeof(second)), D_CONNECTION_TIMEDOUT_ERROR);
  KEY_INFO info{};
  EXPECT_EQ(Mod_Core_Get_Obj_Info(session_, "any_key", &info), D_CONNECTION_TIMEDOUT_ERROR);
  HKEYCTX key = nullptr;
  EXPECT_EQ(DGenerateKey(session_, const_cast<char*>("late_key"), ALG_AES_256, 0, &key),
            D_CONNECTION_TIMEDOUT_ERROR);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Seen(VQ_REQ_GET_RANDOM), random_seen) << "nothing more was sent on the broken session";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second), sizeof(second)), std::string(sizeof(second), '\0'));

  // Closing it closes it for good; the next open gets a new connection.
  ReopenSession();
  ExpectUsable(session_);
}

TEST_F(WireFaults, LyingLengthHeaderCostsNoMemory) {
  // {0, 0x3FFFFFFF}, then the connection closes: 1 GiB announced, none sent.
  const json lie = {{"kind", "header"}, {"id", 0}, {"len", 0x3FFFFFFF}, {"then", "close"}};
  struct Path {
    const char* name;
    DWORD code;
    int (*call)(HSESSIONCTX);
  };
  const Path paths[] = {
      {"exact-size reply", VQ_REQ_GET_RANDOM,
       [](HSESSIONCTX h) {
         BYTE buf[64];
         return DGetRandom(h, buf, sizeof(buf));
       }},
      {"growing reply", VQ_REQ_EXPORT_OBJ,
       [](HSESSIONCTX h) {
         BYTE* out = nullptr;
         DWORD len = 0;
         int rv = Mod_Core_Obj_Exp(h, 0, "some_object", &out, &len, FALSE);
         DFree(out);
         return rv;
       }},
      {"whole-reply helper", VQ_REQ_PROBE,
       [](HSESSIONCTX h) {
         MSG_HEADER probe(VQ_REQ_PROBE, 0);
         int rv = SendData(h, &probe, sizeof(probe));
         if (rv < 0) return rv;
         char* out = nullptr;
         int len = 0;
         rv = RecvData(h, &out, &len, 0);
         Free(out);
         return rv;
       }},
      {"vector helper", VQ_REQ_PROBE,
       [](HSESSIONCTX h) {
         MSG_HEADER probe(VQ_REQ_PROBE, 0);
         int rv = SendData(h, &probe, sizeof(probe));
         if (rv < 0) return rv;
         std::vector<BYTE> out;
         return RecvDataInAlloc(h, out, 0);
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    const long before = PeakRssKib();
    ASSERT_GT(before, 0);
    json action = lie;
    action["for_code"] = path.code;
    Script(action);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(path.call(session_), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(PeakRssKib() - before, 16 * 1024) << "peak RSS grew by more than 16 MiB";
    EXPECT_LT(ms, 2 * kRecvTimeoutMs) << "no time spent preparing for bytes that never come";
    ReopenSession();
  }
  ExpectUsable(session_);
}

TEST_F(WireFaults, RepliesOfImpossibleSizesAreRefused) {
  struct Case {
    const char* name;
    DWORD code;
    std::vector<int> wrong_sizes;
    int (*call)(HSESSIONCTX);
  };
  const Case cases[] = {
      {"random bytes (count asked)", VQ_REQ_GET_RANDOM, {0, 31, 33},
       [](HSESSIONCTX h) {
         BYTE buf[32];
         return DGetRandom(h, buf, sizeof(buf));
       }},
      {"object information (12 bytes)", VQ_REQ_GET_OBJ_INFO, {0, 11, 13},
       [](HSESSIONCTX h) {
         KEY_INFO info{};
         return Mod_Core_Get_Obj_Info(h, "k", &info);
       }},
      {"block state (1 byte)", VQ_REQ_BLOCK_OBJ, {0, 2},
       [](HSESSIONCTX h) {
         BYTE state = 0;
         return Mod_Stat_Block_Obj(AsSession(h), "k", VQ_BLOCK_OP_QUERY, &state);
       }},
      {"SP 800-57 record", VQ_REQ_GET_OBJ_SP80057, {0, static_cast<int>(sizeof(OBJ_SP80057_INFO)) - 1},
       [](HSESSIONCTX h) {
         OBJ_SP80057_INFO info{};
         return Mod_Core_Get_Obj_SP80057(h, "k", &info);
       }},
      {"object statistics (64 bytes)", VQ_REQ_GET_OBJ_STAT, {0, 63, 65},
       [](HSESSIONCTX h) {
         VQ_OBJ_STATS stats{};
         return Mod_Core_Get_Obj_Stat(h, "k", &stats);
       }},
  };
  for (const Case& c : cases) {
    for (int size : c.wrong_sizes) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      Script({{"kind", "reply"}, {"id", 0}, {"payload_size", size}, {"for_code", c.code}});
      EXPECT_THAT(c.call(session_), IsCode(D_INVALID_RESPONSE));
      ExpectUsable(session_);  // the reply was consumed whole: the session is in step
    }
  }
}

}  // namespace
