// SPDX-License-Identifier: Apache-2.0
// A refresh of the load-balancing lists on a slow name service or a slow
// file system delays only the thread that reads them: other threads' opens,
// cache hits and new connections alike, go on meanwhile. This binary is
// linked with getaddrinfo and open wrapped (-Wl,--wrap): the lists name the
// simulated HSM by host names only the wrapper knows, and a lookup of such a
// name, or an open of the list file, made by the thread the test marks,
// waits at a gate until the test lets it go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/monotonic_clock.h"
#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "session/load_balance.h"
#include "sim_login.h"
#include "time_bounds.h"
#include "transport/wire.h"
#include "velkor.h"

namespace {

// "lb-host-N.test" names simulator N.
constexpr char kNamePrefix[] = "lb-host-";
// The list file's name holds this; no other file of the run does.
constexpr char kListFileMark[] = "/lb-slow";
std::string g_sim_addr;

enum class Slow { kNone, kResolver, kListFile };
std::atomic<Slow> g_slow{Slow::kNone};
// Only the marked thread's lookups and opens wait.
thread_local bool t_marked = false;
std::atomic<int> g_lookups{0};

std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_shut = false;
int g_at_gate = 0;

void PassGate() {
  std::unique_lock<std::mutex> lock(g_gate_mutex);
  ++g_at_gate;
  g_gate_cv.notify_all();
  g_gate_cv.wait(lock, [] { return !g_gate_shut; });
  --g_at_gate;
}

void ShutGate() {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  g_gate_shut = true;
}

void OpenGate() {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  g_gate_shut = false;
  g_gate_cv.notify_all();
}

bool SomeoneAtGateWithin(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(g_gate_mutex);
  return g_gate_cv.wait_for(lock, bound, [] { return g_at_gate > 0; });
}

}  // namespace

extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr || std::strncmp(node, kNamePrefix, sizeof(kNamePrefix) - 1) != 0)
    return __real_getaddrinfo(node, service, hints, res);
  g_lookups.fetch_add(1);
  if (t_marked && g_slow.load() == Slow::kResolver) PassGate();
  if (std::strcmp(node + sizeof(kNamePrefix) - 1, "0.test") != 0) return EAI_NONAME;
  return __real_getaddrinfo(g_sim_addr.c_str(), service, hints, res);
}

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (t_marked && g_slow.load() == Slow::kListFile && path != nullptr && std::strstr(path, kListFileMark) != nullptr)
    PassGate();
  return __real_open(path, flags, mode);
}

namespace {

using vq_test::HsmSim;

constexpr const char* kPassword = "Pw-0f-Alice!";

class SlowListRefresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new HsmSim();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    g_sim_addr = sim_->addr();
    const std::string answer = sim_->Control(R"({"cmd": "auth", "op": "add_user", "name": "alice", "password": ")" +
                                             std::string(kPassword) + R"("})");
    ASSERT_TRUE(HsmSim::IsOk(answer)) << answer;
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    env_.Set("HSM_RECV_TIMEOUT", "10000");
    env_.Set("HSM_SEND_TIMEOUT", "10000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
    env_.Set("HSM_LB_FILE_REFRESH_INTERVAL", "3600");
  }
  void TearDown() override {
    OpenGate();
    g_slow = Slow::kNone;
    vq_test::StopLibrary(DFinalize);
  }
  std::string ListFile(const std::string& text) {
    const std::string path = dir_.path() + kListFileMark;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  static std::string Entry(int port) { return std::string(kNamePrefix) + "0.test " + std::to_string(port) + "\n"; }
  static int Open(DWORD flags, HSESSIONCTX* h) {
    AUTH_PWD rec = vq_test::PasswordRecord(*sim_, "alice", kPassword);
    return DOpenSession(h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  static int OpenProbeClose(DWORD flags) {
    HSESSIONCTX h = nullptr;
    int rv = Open(flags, &h);
    if (rv != D_SUCCESS) return rv;
    vq::wire::Request req(1);
    rv = vq::wire::Exchange(h, req, vq::wire::CodeOnly{});
    DCloseSession(&h, 0);
    return rv;
  }
  static void MakeRefreshDue() { GetLBLastUpdateTime()->store(GetLBLastUpdateTime()->load() - 7200); }

  static HsmSim* sim_;
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
};
HsmSim* SlowListRefresh::sim_ = nullptr;

TEST_F(SlowListRefresh, OtherThreadsOpenWhileOneThreadReadsTheLists) {
  for (Slow slow : {Slow::kResolver, Slow::kListFile}) {
    SCOPED_TRACE(slow == Slow::kResolver ? "slow name lookup" : "slow list file");
    env_.Set("HSM_LOAD_BALANCE_LIST", ListFile(Entry(sim_->port())).c_str());
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    // A session in the cache for the other thread's hits.
    ASSERT_EQ(OpenProbeClose(ENCRYPTED_CONN), D_SUCCESS);

    g_slow = slow;
    ShutGate();
    MakeRefreshDue();
    std::atomic<int> reader_rv{-1};
    std::thread reader([&] {
      t_marked = true;
      reader_rv = OpenProbeClose(ENCRYPTED_CONN | CACHE_BYPASS);
    });
    ASSERT_TRUE(SomeoneAtGateWithin(vq_test::Bound(std::chrono::milliseconds(10000))))
        << "the open found the refresh due and reads the lists";

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    int hits_rv = -1, new_rv = -1;
    std::thread other([&] {
      hits_rv = D_SUCCESS;
      for (int i = 0; i < 3 && hits_rv == D_SUCCESS; ++i) hits_rv = OpenProbeClose(ENCRYPTED_CONN);
      new_rv = OpenProbeClose(ENCRYPTED_CONN | CACHE_BYPASS);
      std::lock_guard<std::mutex> lock(done_mutex);
      done = true;
      done_cv.notify_all();
    });
    bool finished;
    {
      std::unique_lock<std::mutex> lock(done_mutex);
      finished = done_cv.wait_for(lock, vq_test::Bound(std::chrono::milliseconds(10000)), [&] { return done; });
    }
    EXPECT_TRUE(finished) << "another thread's opens waited for the read of the lists";

    // The read ends in a later second than it started: its stamp says when.
    const time_t held_since = MonotonicSeconds();
    while (MonotonicSeconds() <= held_since) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const time_t released_at = MonotonicSeconds();
    OpenGate();
    reader.join();
    other.join();
    EXPECT_EQ(reader_rv.load(), D_SUCCESS);
    EXPECT_EQ(hits_rv, D_SUCCESS);
    EXPECT_EQ(new_rv, D_SUCCESS);
    EXPECT_GE(GetLBLastUpdateTime()->load(), released_at) << "a refresh is stamped when it ends";
    g_slow = Slow::kNone;
    vq_test::StopLibrary(DFinalize);
  }
}

TEST_F(SlowListRefresh, ALibraryStoppedDuringAReadNeverGetsItsLists) {
  // A read under way when the library stops and starts again without lists:
  // the lists it read belong to the library that stopped.
  env_.Set("HSM_LOAD_BALANCE_LIST", ListFile(Entry(sim_->port())).c_str());
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  g_slow = Slow::kResolver;
  ShutGate();
  MakeRefreshDue();
  // The refresh an open makes first, alone: a library is not stopped
  // while other threads' calls use its settings.
  std::thread reader([] {
    t_marked = true;
    RefreshLoadBalanceListsIfDue();
  });
  ASSERT_TRUE(SomeoneAtGateWithin(vq_test::Bound(std::chrono::milliseconds(10000))));

  std::mutex restarted_mutex;
  std::condition_variable restarted_cv;
  bool restarted = false;
  int init_rv = -1;
  std::thread restarter([&] {
    DFinalize();
    env_.Set("HSM_LOAD_BALANCE_LIST", "");
    init_rv = DInitialize(0);
    std::lock_guard<std::mutex> lock(restarted_mutex);
    restarted = true;
    restarted_cv.notify_all();
  });
  // The stop waits for the read; the read, were the stop not to wait, is let
  // go only once the library runs again.
  {
    std::unique_lock<std::mutex> lock(restarted_mutex);
    restarted_cv.wait_for(lock, vq_test::Bound(std::chrono::milliseconds(1000)), [&] { return restarted; });
  }
  OpenGate();
  reader.join();
  restarter.join();
  EXPECT_EQ(init_rv, D_SUCCESS);
  EXPECT_EQ(*GetLoadBalancingSystemLstSetTotal(), 0u) << "the stopped library's lists were installed";
}

TEST_F(SlowListRefresh, ARefreshLooksEachNameUpOnce) {
  // Two servers of one name (two ports), and an unchanged second read.
  env_.Set("HSM_LOAD_BALANCE_LIST", ListFile(Entry(sim_->port()) + Entry(sim_->port() == 1 ? 2 : 1)).c_str());
  g_lookups = 0;
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  EXPECT_EQ(g_lookups.load(), 1) << "at start-up";
  g_lookups = 0;
  MakeRefreshDue();
  RefreshLoadBalanceListsIfDue();
  EXPECT_EQ(g_lookups.load(), 1) << "at a refresh";
  g_lookups = 0;
  RefreshLoadBalanceListsIfDue();
  EXPECT_EQ(g_lookups.load(), 0) << "not due again";
}

}  // namespace
