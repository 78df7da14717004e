// SPDX-License-Identifier: Apache-2.0
// fork() while other threads sign through the engine over TLS sessions (its
// default), with OpenSSL's locks held long (delayed_rwlock_unlocks.h): the
// library's share of each signature (its TLS exchange with the HSM) runs
// inside its OpenSSL gate, so a fork never catches it half done, and here
// each child loads a key of the HSM through the engine and signs with it,
// within its bound, at whatever moment of the threads' work the fork came.
// This checks the library's share only. The threads' EVP calls around the
// engine are the program's own OpenSSL calls, which no gate of ours covers:
// a program whose threads use the engine's keys while it forks must exec in
// the child, or not call OpenSSL from other threads across the fork
// (docs/operations.md, fork); a child of one that does neither may hang in
// its first OpenSSL call, whatever these children did.
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_settings.h"
#include "child_within_bound.h"
#include "delayed_rwlock_unlocks.h"
#include "hsm_sim_fixture.h"
#include "time_bounds.h"
#include "voraxopenssl.h"

namespace {

constexpr char kUser[] = "engineforker";
constexpr char kPassword[] = "Engine-Fork-1";
constexpr char kKeyName[] = "fork_p256";

// One SHA-256-sized digest signed with `key`; whether it was.
bool Signs(EVP_PKEY* key, int seed) {
  unsigned char digest[32];
  std::memset(digest, seed & 0xFF, sizeof(digest));
  digest[0] = static_cast<unsigned char>(seed >> 8);
  unsigned char sig[256];
  size_t len = sizeof(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

enum ChildStep : int { kChildOk = 0, kChildLoad = 10, kChildSign };

TEST(EngineFork, AChildOfThreadsSigningOverTlsLoadsAKeyAndSigns) {
  std::unique_ptr<vq_test::HsmSim> sim;
  for (int i = 0; i < 250 && !sim; ++i) {
    auto made = std::make_unique<vq_test::HsmSim>(
        vq_test::HsmSimOptions{.addr = "127.0.31." + std::to_string(2 + (::getpid() + i) % 250), .port = 4433});
    if (made->Start()) sim = std::move(made);
  }
  ASSERT_TRUE(sim) << "no free loopback address for port 4433";
  ASSERT_TRUE(vq_test::HsmSim::IsOk(sim->Control(std::string(R"({"cmd": "auth", "op": "add_user", "name": ")") +
                                                 kUser + R"(", "password": ")" + kPassword + "\"}")));
  ASSERT_TRUE(vq_test::HsmSim::IsOk(sim->Control(std::string(R"({"cmd": "keys", "op": "generate", "owner": ")") +
                                                 kUser + R"(", "name": ")" + kKeyName + R"(", "alg": 30})")));
  ::unsetenv(velkor::kEnvEncrypted);
  velkor::ResetSettings();
  ENGINE* e = ENGINE_new();
  ASSERT_EQ(velkor::bind_helper(e, "velkor"), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "IP", sim->addr().c_str(), 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "USR", kUser, 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "USR_PWD", kPassword, 0), 1);
  ASSERT_EQ(ENGINE_init(e), 1);
  EVP_PKEY* key = ENGINE_load_private_key(e, kKeyName, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(Signs(key, 0));

  constexpr int kWorkers = 3;
  constexpr int kForks = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  vq_test::g_rwlock_hold_us.store(2000);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 1; !stop.load(); ++round) {
        if (!Signs(key, 1000 * (w + 1) + round)) failures.fetch_add(1);
        rounds.fetch_add(1);
      }
    });
  }
  // Each fork comes at a random moment of the workers' signatures.
  const std::vector<int> statuses = vq_test::ForkAtMomentsOf(rounds, kForks, 129, [&] {
    vq_test::g_rwlock_hold_us.store(0);
    EVP_PKEY* own = ENGINE_load_private_key(e, kKeyName, nullptr, nullptr);
    if (own == nullptr) return static_cast<int>(kChildLoad);
    return static_cast<int>(Signs(own, 7) ? kChildOk : kChildSign);
  }, std::chrono::seconds(20));
  stop.store(true);
  for (std::thread& t : workers) t.join();
  vq_test::g_rwlock_hold_us.store(0);
  EXPECT_EQ(failures.load(), 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], kChildOk) << "child " << i << ": -1 hung; otherwise the ChildStep that failed";
  EXPECT_TRUE(Signs(key, 1));
  EVP_PKEY_free(key);
  ENGINE_finish(e);
  ENGINE_free(e);
  velkor::ResetSettings();
}

}  // namespace
