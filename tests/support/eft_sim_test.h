// SPDX-License-Identifier: Apache-2.0
// eft_sim_test.h - what the payment tests through the simulated HSM share:
// one simulator for the suite, payment keys put into it by value, and key
// check values read from the HSM and computed offline by the library.
#ifndef VQ_TEST_EFT_SIM_TEST_H
#define VQ_TEST_EFT_SIM_TEST_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "hex_text.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace vq_test {

// The offline check value of a key given in hexadecimal, as hexadecimal.
inline std::string OfflineKcv(DWORD type, int alg, const std::string& key_hex) {
  const std::vector<BYTE> key = Unhex(key_hex);
  BYTE kcv[3];
  DWORD len = 3;
  if (DEFTGenKCVOffline(type, alg, key.data(), static_cast<DWORD>(key.size()), kcv, &len, 0) != D_SUCCESS)
    return "offline failed";
  return Hex(kcv, 3);
}

class EftSimTest : public SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  // A key of the session's user, by value.
  static void Put(const std::string& name, int alg, const std::string& hex, DWORD attrs = 0) {
    const nlohmann::json answer = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", "sim_user"}, {"name", name},
                                           {"alg", alg}, {"attrs", attrs}, {"data_hex", hex}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // The check value the HSM gives for a key, or "rv=<code>".
  std::string HsmKcv(const char* name, BYTE type) {
    BYTE kcv[3];
    DWORD len = sizeof(kcv);
    const int rv = DEFTGetKcv(session_, type, name, kcv, &len, 0);
    return rv == D_SUCCESS && len == 3 ? Hex(kcv, 3) : "rv=" + std::to_string(rv);
  }
};

}  // namespace vq_test

#endif  // VQ_TEST_EFT_SIM_TEST_H
