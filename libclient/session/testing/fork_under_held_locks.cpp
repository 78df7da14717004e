// SPDX-License-Identifier: Apache-2.0
// fork() while other threads sign, open and close sessions and write the
// log, with every mutex of the library held long: this binary is linked with
// pthread_mutex_unlock wrapped (-Wl,--wrap), and the wrapper waits before it
// lets a lock go. A lock the fork handlers do not take is then often held by
// another thread at the fork, and the child's first call that needs it would
// wait for ever. Every child must finish its first requests, a signature by
// key name and one through a new key handle, within its bound.
//
// The same with TLS: other threads open, handshake, use and close TLS
// sessions, and OpenSSL's own locks are held long too. This binary defines
// pthread_rwlock_wrlock and pthread_rwlock_unlock itself (exported, so the
// TLS library's calls reach them), and a lock taken for writing is let go
// only after a wait of up to 2 ms. A thread of the
// library inside OpenSSL at a fork would often leave the child one of those
// locks held for ever.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_within_bound.h"
#include "core_test_util.h"
#include "crypto_e2e_support.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "velkor.h"

namespace {
// How long an unlock waits before it releases, in microseconds; 0: at once.
std::atomic<int> g_hold_us{0};
// The longest a thread keeps a reader-writer lock (OpenSSL's kind) it took
// for writing: each unlock after a write lock waits a varying part of it.
// A lock held for reading does not stop another reader, in the child
// either, so only the writers' holds are made long.
std::atomic<int> g_rwlock_hold_us{0};
using RwlockCall = int (*)(pthread_rwlock_t*);
// Looked up at the first call, which comes while the program loads (one
// thread): later calls never call into the dynamic linker.
std::atomic<RwlockCall> g_real_rwlock_unlock{nullptr};
std::atomic<RwlockCall> g_real_rwlock_wrlock{nullptr};
thread_local int t_writes_held = 0;
// A thread of the program's own that keeps the next lock it took for
// writing until it is told to let go: 1 while it keeps it.
thread_local bool t_keep_next_write = false;
std::atomic<int> g_kept{0};
std::atomic<int> g_let_go{0};

RwlockCall Real(std::atomic<RwlockCall>& slot, const char* name) {
  RwlockCall real = slot.load(std::memory_order_acquire);
  if (real == nullptr) [[unlikely]] {
    real = reinterpret_cast<RwlockCall>(::dlsym(RTLD_NEXT, name));
    slot.store(real, std::memory_order_release);
  }
  return real;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  const int rc = Real(g_real_rwlock_wrlock, "pthread_rwlock_wrlock")(lock);
  if (rc == 0) ++t_writes_held;
  return rc;
}

extern "C" __attribute__((visibility("default"))) int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  if (t_writes_held > 0 && t_keep_next_write) {
    t_keep_next_write = false;
    g_kept.store(1);
    g_kept.notify_all();
    g_let_go.wait(0);
  }
  if (t_writes_held > 0) {
    --t_writes_held;
    if (const int us = g_rwlock_hold_us.load(std::memory_order_relaxed); us > 0) {
      static thread_local unsigned state = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&state));
      state = state * 1103515245u + 12345u;
      ::usleep(static_cast<useconds_t>((state >> 8) % static_cast<unsigned>(us)));
    }
  }
  return Real(g_real_rwlock_unlock, "pthread_rwlock_unlock")(lock);
}

extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (const int us = g_hold_us.load(std::memory_order_relaxed); us > 0) ::usleep(static_cast<useconds_t>(us));
  return __real_pthread_mutex_unlock(mutex);
}

namespace {

using crypto_e2e::Bytes;

constexpr const char* kUser = "held_forker";
constexpr const char* kPassword = "Held-Fork-1";
constexpr const char* kKeyName = "held_fork_ec";
constexpr int kWorkers = 4;
constexpr int kForks = 40;
constexpr int kHoldUs = 1000;
constexpr int kSignaturesPerSession = 8;
// A child's first requests take well under a second; a child that has not
// ended in this bound waits on a lock nobody will release.
constexpr auto kChildBound = std::chrono::seconds(30);

int SignThroughHandle(HSESSIONCTX session, int seed) {
  HKEYCTX key = nullptr;
  int rv = DGetUserKey(session, const_cast<char*>(kKeyName), 0, &key);
  if (rv != D_SUCCESS) return rv;
  HHASHCTX h = nullptr;
  rv = DCreateHash(session, ALG_SHA2_256, nullptr, OFFLINE_HASH, &h);
  Bytes data = crypto_e2e::Pattern(64, seed);
  if (rv == D_SUCCESS) rv = DHashData(h, data.data(), static_cast<DWORD>(data.size()), 0);
  Bytes sig(512);
  DWORD len = static_cast<DWORD>(sig.size());
  if (rv == D_SUCCESS) rv = DSignHash(h, key, 0, sig.data(), &len);
  if (h != nullptr) DDestroyHash(&h);
  DDestroyKey(&key, 0);
  return rv;
}

int SignByName(HSESSIONCTX session, int seed) {
  Bytes data = crypto_e2e::Pattern(64, seed);
  BYTE* sig = nullptr;
  DWORD len = 0;
  const int rv = DPowerSignHash(session, const_cast<char*>(kKeyName), ALG_SHA2_256,
                                static_cast<DWORD>(data.size()), data.data(), &len, &sig);
  if (sig != nullptr) DFree(sig);
  return rv;
}

class ForkUnderHeldLocks : public ::testing::Test {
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
    ASSERT_TRUE(sim_->Clear());
    crypto_e2e::ResetToOneUser(*sim_, kUser, kPassword);
    ASSERT_FALSE(log_dir_.path().empty());
    env_.Set("HSM_LOG_DEBUG", log_dir_.path().c_str());
    env_.Set("HSM_LIB_LOGLEVEL", "3");
    env_.Set("HSM_RECV_TIMEOUT", "15000");
    env_.Set("HSM_SEND_TIMEOUT", "15000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
  }
  void TearDown() override {
    g_hold_us.store(0);
    g_rwlock_hold_us.store(0);
    vq_test::StopLibrary(DFinalize);
  }

  int Open(HSESSIONCTX* session, DWORD flags = CLEAR_CONN) {
    return vq_test::OpenPasswordSession(*sim_, kUser, kPassword, flags, session);
  }

  // The child's first requests; its exit status: 0, or the step that failed.
  int Child(int seed) {
    g_hold_us.store(0);
    HSESSIONCTX own = nullptr;
    if (Open(&own) != D_SUCCESS) return 10;
    if (SignByName(own, seed) != D_SUCCESS) return 11;
    if (SignThroughHandle(own, seed + 1) != D_SUCCESS) return 12;
    DCloseSession(&own, 0);
    return 0;
  }

  // The child's status, or -1 when it hung.
  static int WaitChild(pid_t pid) { return vq_test::ChildStatusWithin(pid, kChildBound); }

  inline static vq_test::HsmSim* sim_ = nullptr;
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir log_dir_;
};

// Exit status of a TLS child: 0, or the step that did not succeed.
enum TlsChildStep : int {
  kTlsChildOk = 0,
  kTlsChildCloseInherited = 20,
  kTlsChildClearOpen,
  kTlsChildClearSign,
  kTlsChildTlsOpen,
  kTlsChildTlsSign,
  kTlsChildTlsClose,
};

TEST_F(ForkUnderHeldLocks, EveryChildOfThreadsUsingTlsFinishesItsFirstTlsRequests) {
  // First contacts are recorded in a known-HSMs file of this test's own.
  vq_test::TempDir config;
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept_config = old_config != nullptr ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  vq_test::StopLibrary(DFinalize);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  {
    HSESSIONCTX session = nullptr;
    ASSERT_EQ(Open(&session, ENCRYPTED_CONN), D_SUCCESS);
    HKEYCTX key = crypto_e2e::GenerateKey(session, kKeyName, ALG_ECC_SECP256R1, 0);
    ASSERT_NE(key, nullptr);
    DDestroyKey(&key, 0);
    ASSERT_EQ(DCloseSession(&session, 0), D_SUCCESS);
  }
  // Held by this thread at every fork: each child closes its copy.
  HSESSIONCTX held = nullptr;
  ASSERT_EQ(Open(&held, ENCRYPTED_CONN), D_SUCCESS);
  g_hold_us.store(kHoldUs);
  g_rwlock_hold_us.store(2000);
  std::atomic<bool> stop{false};
  std::atomic<int> worker_failures{0};
  std::atomic<int> worker_rounds{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Half the workers give their sessions back to the cache (so children
      // meet cached TLS sessions they inherited); the others make a new
      // connection each time and close it for good: a handshake, a use and
      // a TLS close every round.
      const bool fresh = w % 2 == 1;
      for (int round = 0; !stop.load(); ++round) {
        HSESSIONCTX session = nullptr;
        int rv = Open(&session, ENCRYPTED_CONN | (fresh ? CACHE_BYPASS : 0));
        if (rv == D_SUCCESS) rv = SignByName(session, round);
        if (session != nullptr) DCloseSession(&session, fresh ? CLOSE_REMOVE_FROM_CACHE : 0);
        worker_rounds.fetch_add(1);
        if (rv != D_SUCCESS) worker_failures.fetch_add(1);
      }
    });
  }
  std::mt19937 rng(129);
  std::vector<int> statuses;
  constexpr int kTlsForks = 24;
  for (int i = 0; i < kTlsForks; ++i) {
    const int rounds = worker_rounds.load();
    while (worker_rounds.load() < rounds + 1 + static_cast<int>(rng() % 2)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_hold_us.store(0);
      g_rwlock_hold_us.store(0);
      // The inherited TLS session is let go without a word, then a clear
      // session (whose open meets the inherited cached TLS sessions) and a
      // TLS one of the child's own.
      if (DCloseSession(&held, 0) != D_SUCCESS) ::_exit(kTlsChildCloseInherited);
      HSESSIONCTX own = nullptr;
      if (Open(&own, CLEAR_CONN) != D_SUCCESS) ::_exit(kTlsChildClearOpen);
      if (SignByName(own, 1000 * (i + 1)) != D_SUCCESS) ::_exit(kTlsChildClearSign);
      DCloseSession(&own, 0);
      if (Open(&own, ENCRYPTED_CONN) != D_SUCCESS) ::_exit(kTlsChildTlsOpen);
      if (SignByName(own, 1000 * (i + 1) + 1) != D_SUCCESS || SignThroughHandle(own, 1000 * (i + 1) + 2) != D_SUCCESS)
        ::_exit(kTlsChildTlsSign);
      if (DCloseSession(&own, CLOSE_REMOVE_FROM_CACHE) != D_SUCCESS) ::_exit(kTlsChildTlsClose);
      ::_exit(kTlsChildOk);
    }
    statuses.push_back(WaitChild(pid));
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  g_hold_us.store(0);
  g_rwlock_hold_us.store(0);
  EXPECT_EQ(DCloseSession(&held, 0), D_SUCCESS);
  EXPECT_EQ(worker_failures.load(), 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 0) << "child " << i << ": -1 hung on a lock, otherwise the step that failed";
  vq_test::StopLibrary(DFinalize);
  if (old_config != nullptr) ::setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// The program's own thread is inside OpenSSL at the fork, holding one of
// its locks (the one every TLS object's making and freeing takes). The
// library cannot keep that from the child; it can keep from calling
// OpenSSL for what it inherited: the child lets an inherited TLS session go,
// and its first open (a clear one, which drops the inherited cached TLS
// sessions) finishes, within its bound.
TEST_F(ForkUnderHeldLocks, AChildLetsItsInheritedTlsSessionsGoWithoutOpenSsl) {
  vq_test::TempDir config;
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept_config = old_config != nullptr ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  vq_test::StopLibrary(DFinalize);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  HSESSIONCTX held = nullptr;
  HSESSIONCTX cached = nullptr;
  ASSERT_EQ(Open(&held, ENCRYPTED_CONN), D_SUCCESS);
  HKEYCTX key = crypto_e2e::GenerateKey(held, kKeyName, ALG_ECC_SECP256R1, 0);
  ASSERT_NE(key, nullptr);
  DDestroyKey(&key, 0);
  ASSERT_EQ(Open(&cached, ENCRYPTED_CONN), D_SUCCESS);
  ASSERT_EQ(DCloseSession(&cached, 0), D_SUCCESS);  // idle in the cache
  ASSERT_EQ(DGetSessionCacheCount(), 2);
  {
    // A clear session made and cached before, so the child's clear open
    // makes the same steps the parent already made.
    HSESSIONCTX clear = nullptr;
    ASSERT_EQ(Open(&clear, CLEAR_CONN), D_SUCCESS);
    ASSERT_EQ(DCloseSession(&clear, CLOSE_REMOVE_FROM_CACHE), D_SUCCESS);
  }
  g_kept.store(0);
  g_let_go.store(0);
  std::thread own([] {
    t_keep_next_write = true;
    X509_free(X509_new());
  });
  g_kept.wait(0);
  // One child lets the held session go first; one only opens, which drops
  // the idle inherited one from its cache.
  std::vector<int> statuses;
  for (const bool close_held : {true, false}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (close_held && DCloseSession(&held, 0) != D_SUCCESS) ::_exit(kTlsChildCloseInherited);
      HSESSIONCTX clear = nullptr;
      if (Open(&clear, CLEAR_CONN) != D_SUCCESS) ::_exit(kTlsChildClearOpen);
      if (SignByName(clear, 7) != D_SUCCESS) ::_exit(kTlsChildClearSign);
      ::_exit(kTlsChildOk);
    }
    statuses.push_back(WaitChild(pid));
  }
  g_let_go.store(1);
  g_let_go.notify_all();
  own.join();
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 0) << "child " << i
                              << ": -1, it called OpenSSL for what it inherited and hung on its lock";
  EXPECT_EQ(DCloseSession(&held, 0), D_SUCCESS);
  vq_test::StopLibrary(DFinalize);
  if (old_config != nullptr) ::setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ForkUnderHeldLocks, EveryChildFinishesItsFirstRequests) {
  {
    HSESSIONCTX session = nullptr;
    ASSERT_EQ(Open(&session), D_SUCCESS);
    HKEYCTX key = crypto_e2e::GenerateKey(session, kKeyName, ALG_ECC_SECP256R1, 0);
    ASSERT_NE(key, nullptr);
    DDestroyKey(&key, 0);
    ASSERT_EQ(DCloseSession(&session, 0), D_SUCCESS);
  }
  g_hold_us.store(kHoldUs);
  std::atomic<bool> stop{false};
  std::atomic<int> worker_failures{0};
  std::atomic<int> worker_rounds{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // A session for a few signatures, then a new one.
      for (int round = 0; !stop.load();) {
        HSESSIONCTX session = nullptr;
        int rv = Open(&session);
        for (int i = 0; rv == D_SUCCESS && i < kSignaturesPerSession && !stop.load(); ++i, ++round) {
          rv = (round + w) % 2 ? SignByName(session, round) : SignThroughHandle(session, round);
          worker_rounds.fetch_add(1);
        }
        if (session != nullptr) DCloseSession(&session, 0);
        if (rv != D_SUCCESS) worker_failures.fetch_add(1);
      }
    });
  }
  std::mt19937 rng(124);
  std::vector<int> statuses;
  for (int i = 0; i < kForks; ++i) {
    // The fork comes at a random moment of the workers' rounds.
    const int rounds = worker_rounds.load();
    while (worker_rounds.load() < rounds + 1 + static_cast<int>(rng() % 3)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(Child(1000 * (i + 1)));
    statuses.push_back(WaitChild(pid));
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  g_hold_us.store(0);
  EXPECT_EQ(worker_failures.load(), 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 0) << "child " << i << ": -1 hung on a lock, otherwise the step that failed";
}

}  // namespace
