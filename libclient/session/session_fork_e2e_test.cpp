// SPDX-License-Identifier: Apache-2.0
// fork() with sessions open and cached: the child never touches a connection
// it inherited (no byte sent or read, nothing said when it lets them go, none
// handed out by its cache), while parent and child both go on signing and
// verifying through the simulated HSM, over TLS and in the clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"

namespace {

using crypto_e2e::Bytes;

constexpr const char* kUser = "forker";
constexpr const char* kSessionForkPassword = "Fork-Pw-1";
constexpr const char* kKeyName = "fork_ec";
constexpr int kRounds = 100;

// One signature by the HSM and its check by the HSM over fresh data; 0 or
// the first failing result code.
int SignAndVerify(HSESSIONCTX session, HKEYCTX key, int round) {
  HHASHCTX h = nullptr;
  int rv = DCreateHash(session, ALG_SHA2_256, nullptr, OFFLINE_HASH, &h);
  if (rv != D_SUCCESS) return rv;
  Bytes data = crypto_e2e::Pattern(64, round);
  rv = DHashData(h, data.data(), static_cast<DWORD>(data.size()), 0);
  Bytes sig(512);
  DWORD len = static_cast<DWORD>(sig.size());
  if (rv == D_SUCCESS) rv = DSignHash(h, key, 0, sig.data(), &len);
  if (rv == D_SUCCESS) rv = DVerifySignature(h, sig.data(), len, key, 0);
  DDestroyHash(&h);
  return rv;
}

int Rounds(HSESSIONCTX session, HKEYCTX key, int seed) {
  for (int i = 0; i < kRounds; ++i) {
    int rv = SignAndVerify(session, key, seed + i);
    if (rv != D_SUCCESS) return rv;
  }
  return D_SUCCESS;
}

// Exit status of the child: 0, or the step that failed (its code in the log).
enum ChildStep : int {
  kChildOk = 0,
  kChildCacheCount = 10,
  kChildInheritedUsed,
  kChildOpen,
  kChildNotNew,
  kChildKey,
  kChildRounds,
  kChildClose,
};

class SessionForkE2E : public ::testing::TestWithParam<DWORD> {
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
    crypto_e2e::ResetToOneUser(*sim_, kUser, kSessionForkPassword);
    // A connection read by both processes would stall instead of failing
    // fast; the receive limit turns a stall into a failure.
    env_.Set("HSM_RECV_TIMEOUT", "15000");
    env_.Set("HSM_SEND_TIMEOUT", "15000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
  }
  void TearDown() override { vq_test::StopLibrary(); }

  int Open(HSESSIONCTX* session) { return vq_test::OpenPasswordSession(*sim_, kUser, kSessionForkPassword, GetParam(), session); }

  // Runs in the child; returns its exit status.
  int Child(HSESSIONCTX inherited, HKEYCTX inherited_key) {
    // The parent's sessions, held or idle, are not this process's.
    if (DGetSessionCacheCount() != 0) return kChildCacheCount;
    if (SignAndVerify(inherited, inherited_key, 1) != D_INVALID_CONTEXT) return kChildInheritedUsed;
    HSESSIONCTX own = nullptr;
    if (Open(&own) != D_SUCCESS) return kChildOpen;
    if (own == inherited || DGetSessionCacheCount() != 1) return kChildNotNew;
    HKEYCTX key = nullptr;
    if (DGetUserKey(own, const_cast<char*>(kKeyName), 0, &key) != D_SUCCESS) return kChildKey;
    if (Rounds(own, key, 1000) != D_SUCCESS) return kChildRounds;
    DDestroyKey(&key, 0);
    // Letting the inherited ones go says nothing to the HSM: the parent
    // goes on using them afterwards.
    DDestroyKey(&inherited_key, 0);
    if (DCloseSession(&own, 0) != D_SUCCESS || DCloseSession(&inherited, 0) != D_SUCCESS) return kChildClose;
    DFinalize();
    return kChildOk;
  }

  // Waits for the child at most a minute; a child still running then hung.
  static int WaitChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }

  inline static vq_test::HsmSim* sim_ = nullptr;
  vq_test::ScopedLibraryEnv env_;
};

TEST_P(SessionForkE2E, BothProcessesSignAndVerifyAfterFork) {
  HSESSIONCTX held = nullptr;
  ASSERT_EQ(Open(&held), D_SUCCESS);
  HKEYCTX key = crypto_e2e::GenerateKey(held, kKeyName, ALG_ECC_SECP256R1, 0);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(SignAndVerify(held, key, 0), D_SUCCESS);
  // A second session given back: idle in the cache at the fork.
  HSESSIONCTX idle = nullptr;
  ASSERT_EQ(Open(&idle), D_SUCCESS);
  ASSERT_NE(idle, held);
  ASSERT_EQ(DCloseSession(&idle, 0), D_SUCCESS);
  ASSERT_EQ(DGetSessionCacheCount(), 2);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(Child(held, key));

  // Meanwhile the parent uses the held session and the cached one.
  EXPECT_EQ(Rounds(held, key, 2000), D_SUCCESS);
  HSESSIONCTX cached = nullptr;
  ASSERT_EQ(Open(&cached), D_SUCCESS);
  HKEYCTX cached_key = crypto_e2e::OpenKey(cached, kKeyName);
  ASSERT_NE(cached_key, nullptr);
  EXPECT_EQ(Rounds(cached, cached_key, 3000), D_SUCCESS);

  EXPECT_EQ(WaitChild(pid), kChildOk) << "-1: the child hung; otherwise the ChildStep that failed";

  // The child has closed its copies of both connections and shut its
  // library down: both still serve the parent.
  EXPECT_EQ(SignAndVerify(held, key, 4000), D_SUCCESS);
  EXPECT_EQ(SignAndVerify(cached, cached_key, 4001), D_SUCCESS);
  EXPECT_EQ(DGetSessionCacheCount(), 2);
  DDestroyKey(&cached_key, 0);
  DDestroyKey(&key, REMOVE_FROM_HSM);
  EXPECT_EQ(DCloseSession(&cached, 0), D_SUCCESS);
  EXPECT_EQ(DCloseSession(&held, 0), D_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Tls, SessionForkE2E, ::testing::Values<DWORD>(ENCRYPTED_CONN, CLEAR_CONN),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return info.param == ENCRYPTED_CONN ? std::string("Tls") : std::string("Clear");
                         });

}  // namespace
