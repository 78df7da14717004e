// SPDX-License-Identifier: Apache-2.0
// crypto_e2e_support.h - helpers shared by the end-to-end crypto test
// fixtures: byte/hex conversions, test patterns and the simulator and library
// steps every fixture repeats (signing a user in, creating and opening keys,
// reading back what the simulator holds for a key).
#ifndef VQ_CRYPTO_CRYPTO_E2E_SUPPORT_H
#define VQ_CRYPTO_CRYPTO_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"

namespace crypto_e2e {

using nlohmann::json;
using Bytes = std::vector<BYTE>;

using vq_test::Hex;
using vq_test::Unhex;
inline Bytes Pattern(size_t n, int seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + seed);
  return b;
}

// Sends one control command to the simulator and expects it to succeed.
inline json SimControl(vq_test::HsmSim& sim, const json& command) {
  std::string answer = sim.Control(command.dump());
  EXPECT_TRUE(vq_test::HsmSim::IsOk(answer)) << answer;
  return json::parse(answer);
}

// Leaves the simulator with one user account: user/password.
inline void ResetToOneUser(vq_test::HsmSim& sim, const char* user, const char* password) {
  SimControl(sim, {{"cmd", "auth"}, {"op", "reset"}});
  SimControl(sim, {{"cmd", "auth"}, {"op", "add_user"}, {"name", user}, {"password", password}});
}

// Starts the library with generous timeouts and no session cache, and opens a
// password session as user on the simulator. Call under ASSERT_NO_FATAL_FAILURE.
inline void OpenUserSession(vq_test::HsmSim& sim, vq_test::ScopedLibraryEnv& env, const char* user,
                            const char* password, HSESSIONCTX* session) {
  env.Set("HSM_RECV_TIMEOUT", "20000");
  env.Set("HSM_SEND_TIMEOUT", "20000");
  env.Set("HSM_DISABLE_SESSION_CACHE", "1");
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  ASSERT_EQ(vq_test::OpenPasswordSession(sim, user, password, 0, session), D_SUCCESS);
}

// Key handle for a new HSM key; nullptr (with a failure noted) when refused.
inline HKEYCTX GenerateKey(HSESSIONCTX session, const std::string& name, int alg, DWORD attrs) {
  HKEYCTX key = nullptr;
  EXPECT_EQ(DGenerateKey(session, const_cast<char*>(name.c_str()), alg, attrs, &key), D_SUCCESS) << name;
  return key;
}
// Key handle for an existing HSM key; nullptr (with a failure noted) when refused.
inline HKEYCTX OpenKey(HSESSIONCTX session, const std::string& name) {
  HKEYCTX key = nullptr;
  EXPECT_EQ(DGetUserKey(session, const_cast<char*>(name.c_str()), 0, &key), D_SUCCESS) << name;
  return key;
}

// What the simulator holds for owner's key: "spki_hex" for key pairs,
// "key_hex" for secret keys.
inline json SimKeyRecord(vq_test::HsmSim& sim, const char* owner, const std::string& name) {
  return SimControl(sim, {{"cmd", "crypto"}, {"op", "pubkey"}, {"owner", owner}, {"name", name}});
}

// Base of the suites that run cryptography against the simulator: one
// simulator per suite; for every test a fresh library, the suite's one user
// (Suite::kSuiteUser, Suite::kSuitePassword) and a session; keys made through
// Generate() are removed after the test.
template <class Suite>
class CryptoSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new vq_test::HsmSim();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Clear());
    ResetToOneUser(*sim_, Suite::kSuiteUser, Suite::kSuitePassword);
    ASSERT_NO_FATAL_FAILURE(OpenUserSession(*sim_, env_, Suite::kSuiteUser, Suite::kSuitePassword, &session_));
  }
  void TearDown() override {
    // A failed removal keeps the handle (offline handles have no HSM object), so close it then.
    for (HKEYCTX& k : keys_)
      if (DDestroyKey(&k, REMOVE_FROM_HSM) != D_SUCCESS) DDestroyKey(&k, 0);
    if (session_) DCloseSession(&session_, 0);
    vq_test::StopLibrary();
  }

  static json Control(const json& command) { return SimControl(*sim_, command); }
  HKEYCTX Generate(const std::string& name, int alg, DWORD attrs = 0) {
    HKEYCTX key = GenerateKey(session_, name, alg, attrs);
    if (key) keys_.push_back(key);
    return key;
  }

  inline static vq_test::HsmSim* sim_ = nullptr;
  vq_test::ScopedLibraryEnv env_;
  HSESSIONCTX session_ = nullptr;
  std::vector<HKEYCTX> keys_;
};

}  // namespace crypto_e2e

#endif  // VQ_CRYPTO_CRYPTO_E2E_SUPPORT_H
