// SPDX-License-Identifier: Apache-2.0
// Offline digests with the library started against the simulated HSM: the
// HSM sees neither a connection nor a request from them.
#include "helpers/vq_client_crypto_helper.h"

#include <gtest/gtest.h>

#include <utility>

#include "hex_text.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::Hex;
using vq_test::IsCode;

class OfflineHashSim : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  // Connections and requests the simulator has seen so far.
  static std::pair<size_t, size_t> Traffic() {
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    size_t requests = 0;
    for (const auto& r : records["records"]) requests += r["requests"].size();
    return {records["connections"].get<size_t>(), requests};
  }
};

TEST_F(OfflineHashSim, DigestsNeedNoSession) {
  const auto before = Traffic();
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out[32] = {};
  ASSERT_THAT(VQSha256(abc, 3, out), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_THAT(VQMd5(abc, 3, out), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_THAT(VQSha1(abc, 3, out), IsCode(D_SUCCESS));
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(VQHashData(ALG_SHA3_256, abc, 3, out), D_SUCCESS);
  EXPECT_EQ(Traffic(), before);
}

}  // namespace
