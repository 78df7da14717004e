// SPDX-License-Identifier: Apache-2.0
// Signals at random moments of every kind of request, in clear and in TLS:
// a handler with SA_RESTART and one without, one signal and a storm of
// them. The sockets have send and receive time-outs, so the kernel never
// restarts an interrupted call by itself. Every run must end with exactly
// the result it would have had without the signals (the same log bytes, the
// same signature), within its bound, and leave its session usable; an HSM
// that stays silent must give the time-out after the time-out, not later
// because each signal started it again.
//
// The moments come from a seeded generator: VQ_SIGNAL_SEED=<n> repeats a
// run (the seed is printed with any failure).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_session_test.h"
#include "velkor.h"

// Named: the folder's tests are built as one unit.
namespace interrupted_calls {

using nlohmann::json;
using vq_test::IsCode;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

constexpr int kRecvTimeoutMs = 1500;
constexpr char kRsaKey[] = "sig_rsa";
constexpr int kLogCode = 502;   // the log read: a long reply
constexpr int kSizeCode = 501;  // the log's size: a short one
constexpr int kLoginCode = 17;

std::atomic<int> g_delivered{0};
extern "C" void CountSignal(int) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

uint64_t Seed() {
  const char* env = std::getenv("VQ_SIGNAL_SEED");
  return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 20261216u;
}

// SIGUSR1 is handled without SA_RESTART, SIGUSR2 with it.
void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
}

struct SignalPlan {
  int sig;
  bool storm;
  const char* name;
};
constexpr SignalPlan kPlans[] = {
    {SIGUSR1, false, "one signal, no SA_RESTART"},
    {SIGUSR2, false, "one signal, SA_RESTART"},
    {SIGUSR1, true, "a storm, no SA_RESTART"},
    {SIGUSR2, true, "a storm, SA_RESTART"},
};

// Sends the plan's signal to one thread: once, after first_ms, or from then
// on every 50 us to 2 ms until stopped (or until give_up_ms, so a wait the
// signals keep restarting ends, late, and is seen as late).
class Signaller {
 public:
  Signaller(pthread_t target, SignalPlan plan, int first_us, uint64_t seed, int give_up_ms)
      : thread_([=, this] {
          std::mt19937_64 rng(seed);
          std::uniform_int_distribution<int> gap_us(50, 2000);
          const auto end = Clock::now() + std::chrono::milliseconds(give_up_ms);
          std::this_thread::sleep_for(std::chrono::microseconds(first_us));
          do {
            if (stop_.load()) return;
            pthread_kill(target, plan.sig);
            sent_.fetch_add(1);
            if (!plan.storm) return;
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
          } while (Clock::now() < end);
        }) {}
  ~Signaller() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;  // last: started once the flags exist
};

template <DWORD kOpenFlags>
class InterruptedCalls : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() {
    vq_test::SimSuiteOptions options;
    options.open_flags = kOpenFlags;
    options.env = {{"HSM_RECV_TIMEOUT", std::to_string(kRecvTimeoutMs)},
                   {"HSM_SEND_TIMEOUT", std::to_string(kRecvTimeoutMs)},
                   {"HSM_DISABLE_SESSION_CACHE", "1"}};
    StartSim(options);
    InstallHandlers();
  }
  static void TearDownTestSuite() {
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    StopSim();
  }

  void SetUp() override {
    // The signaller thread, made by this thread, must not take the signals.
    ASSERT_NO_FATAL_FAILURE(SimSessionTest::SetUp());
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session_, const_cast<char*>(kRsaKey), ALG_RSA_2048, 0, &key), D_SUCCESS);
    DDestroyKey(&key, 0);
    // A log of 300 KB: its read is one long reply, written in pieces.
    log_.clear();
    for (int i = 0; log_.size() < 300 * 1024; ++i)
      log_ += "1261216200000INFO    |" + std::to_string(100000000 + i) + "|an event of the run\n";
    ASSERT_TRUE(Control({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", log_}}).value("ok", false));
  }

  static HHASHCTX Digest(HSESSIONCTX h) {
    HHASHCTX hash = nullptr;
    if (DCreateHash(h, ALG_SHA2_256, nullptr, OFFLINE_HASH, &hash) != D_SUCCESS) return nullptr;
    BYTE message[] = "pay 42 to the signal test";
    if (DHashData(hash, message, sizeof(message), 0) != D_SUCCESS) DDestroyHash(&hash);
    return hash;
  }

  // One signature of the message; PKCS#1 v1.5 is deterministic, so every
  // sound run gives the same bytes.
  static int Sign(HSESSIONCTX h, Bytes* out) {
    HKEYCTX key = nullptr;
    int rv = DGetUserKey(h, const_cast<char*>(kRsaKey), 0, &key);
    HHASHCTX hash = rv == D_SUCCESS ? Digest(h) : nullptr;
    if (rv == D_SUCCESS && hash == nullptr) rv = D_INVALID_PARAM;
    if (rv == D_SUCCESS) {
      out->assign(512, 0);
      DWORD len = static_cast<DWORD>(out->size());
      rv = DSignHash(hash, key, DISABLE_LEGACY_SIGN, out->data(), &len);
      out->resize(rv == D_SUCCESS ? len : 0);
    }
    if (hash != nullptr) DDestroyHash(&hash);
    if (key != nullptr) DDestroyKey(&key, 0);
    return rv;
  }

  // A request kind: the code the scripted delay is put on, the call, and
  // the check of its result against what is known without the library.
  struct Kind {
    const char* name;
    int code;  // 0: the connection itself is slowed (the open)
    std::function<int(HSESSIONCTX*)> call;
  };

  std::vector<Kind> Kinds(const Bytes& reference_signature) {
    const std::string log = log_;
    return {
        {"login (open)", kLoginCode,
         [](HSESSIONCTX* h) {
           HSESSIONCTX opened = nullptr;
           int rv = OpenSession(&opened);
           if (rv != D_SUCCESS) return rv;
           BYTE rnd[16];
           rv = DGetRandom(opened, rnd, sizeof(rnd));  // the session it opened works
           DCloseSession(&opened, 0);
           (void)h;
           return rv;
         }},
        {"small request (log size)", kSizeCode,
         [log](HSESSIONCTX* h) {
           DWORD len = 0;
           const int rv = DGetStatLogSize(*h, &len);
           if (rv == D_SUCCESS && len != log.size()) return D_INVALID_RESPONSE;
           return rv;
         }},
        {"long reply in pieces (log read)", kLogCode,
         [log](HSESSIONCTX* h) {
           DWORD len = 0;
           BYTE* text = nullptr;
           int rv = DGetStatLog(*h, 0, static_cast<DWORD>(log.size()), &len, &text);
           if (rv == D_SUCCESS && std::string(reinterpret_cast<char*>(text), len) != log) rv = D_INVALID_RESPONSE;
           if (text != nullptr) DFree(text);
           return rv;
         }},
        {"signature", 0,  // the signature request's own delay is set below
         [reference_signature](HSESSIONCTX* h) {
           Bytes sig;
           int rv = Sign(*h, &sig);
           if (rv == D_SUCCESS && sig != reference_signature) rv = D_INVALID_RESPONSE;
           return rv;
         }},
    };
  }

  // The action that slows the kind's request by delay_ms (the long reply
  // also comes in pieces, with pauses between them).
  static json Slowed(const Kind& kind, int delay_ms, int sign_code) {
    json a = {{"kind", "pass"}, {"delay_ms", delay_ms}};
    a["for_code"] = kind.code != 0 ? kind.code : sign_code;
    if (kind.code == kLogCode) {
      a["split_every"] = 16384;
      a["split_delay_ms"] = 3;
    }
    return a;
  }

  static int SignCode(HSESSIONCTX h) {
    // The signature's request code, learnt from a clean signature.
    const json before = json::parse(sim_->Records());
    size_t mark = 0;
    for (const auto& r : before["records"]) mark += r["requests"].size();
    Bytes sig;
    EXPECT_EQ(Sign(h, &sig), D_SUCCESS);
    const json after = json::parse(sim_->Records());
    std::vector<int> codes;
    for (const auto& r : after["records"])
      for (const auto& q : r["requests"]) codes.push_back(q["code"].get<int>());
    return codes.empty() ? 0 : codes.back();
  }

  void RunTable() {
    const uint64_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VQ_SIGNAL_SEED to repeat it)");
    std::mt19937_64 rng(seed);
    Bytes reference;
    ASSERT_EQ(Sign(session_, &reference), D_SUCCESS);
    const int sign_code = SignCode(session_);
    ASSERT_NE(sign_code, 0);
    int landed = 0;
    for (int round = 0; round < 3; ++round) {
      for (const Kind& kind : Kinds(reference)) {
        for (const SignalPlan& plan : kPlans) {
          const int delay_ms = std::uniform_int_distribution<int>(0, 250)(rng);
          const int first_us = std::uniform_int_distribution<int>(0, (delay_ms + 30) * 1000)(rng);
          SCOPED_TRACE(std::string(kind.name) + ", " + plan.name + ", reply after " + std::to_string(delay_ms) +
                       " ms, first signal at " + std::to_string(first_us) + " us");
          Script(Slowed(kind, delay_ms, sign_code));
          // An open also waits for the answer to its opening handshake.
          if (kind.code == kLoginCode) {
            ASSERT_TRUE(sim_->ConnectFault(json({{"kind", "stall"}, {"ms", delay_ms / 2}}).dump()));
          }
          g_delivered.store(0);
          const auto start = Clock::now();
          int rv;
          {
            Signaller signals(pthread_self(), plan, first_us, rng(), 4 * kRecvTimeoutMs);
            rv = kind.call(&session_);
            signals.Stop();
          }
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          landed += g_delivered.load();
          EXPECT_THAT(rv, IsCode(D_SUCCESS));
          EXPECT_LT(took, delay_ms + kRecvTimeoutMs) << "the run outlasted its bound";
          // The session is in step: a plain request on it works.
          DWORD len = 0;
          EXPECT_THAT(DGetStatLogSize(session_, &len), IsCode(D_SUCCESS));
          if (rv != D_SUCCESS) ReopenSession();
          ASSERT_TRUE(sim_->Clear());  // an action a failed run left unused
        }
      }
    }
    EXPECT_GT(landed, 0) << "no signal came while a request was under way";
  }

  // A silent HSM: the time-out comes after the receive time-out, counted
  // from the start of the wait, however many signals come meanwhile.
  void RunSilence() {
    const uint64_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set VQ_SIGNAL_SEED to repeat it)");
    std::mt19937_64 rng(seed ^ 0x5157u);
    for (const SignalPlan& plan : kPlans) {
      // One signal lands well inside the wait, so a wait it started again
      // would end far past the bound.
      const int first_us = std::uniform_int_distribution<int>(300, kRecvTimeoutMs - 300)(rng) * 1000;
      SCOPED_TRACE(std::string(plan.name) + ", first signal at " + std::to_string(first_us) + " us");
      ReopenSession();
      Script({{"kind", "stall"}, {"ms", 6 * kRecvTimeoutMs}, {"for_code", kSizeCode}});
      const auto start = Clock::now();
      int rv;
      {
        Signaller signals(pthread_self(), plan, first_us, rng(), 4 * kRecvTimeoutMs);
        DWORD len = 0;
        rv = DGetStatLogSize(session_, &len);
        signals.Stop();
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_THAT(rv, IsCode(D_CONNECTION_TIMEDOUT_ERROR));
      EXPECT_GE(took, kRecvTimeoutMs - 20);
      EXPECT_LT(took, kRecvTimeoutMs + 700) << "a signal started the time-out again";
    }
    ReopenSession();
  }

  std::string log_;
};

using InterruptedCallsClear = InterruptedCalls<CLEAR_CONN>;
using InterruptedCallsTls = InterruptedCalls<ENCRYPTED_CONN>;

TEST_F(InterruptedCallsClear, EveryRequestKindEndsWithItsOwnResult) { RunTable(); }
TEST_F(InterruptedCallsTls, EveryRequestKindEndsWithItsOwnResult) { RunTable(); }
TEST_F(InterruptedCallsClear, SilentHsmTimesOutWithinTheBound) { RunSilence(); }
TEST_F(InterruptedCallsTls, SilentHsmTimesOutWithinTheBound) { RunSilence(); }

}  // namespace interrupted_calls
