// SPDX-License-Identifier: Apache-2.0
// Threads of one application that need the remembered password while the
// HSM keeps a login unanswered, driven through the exported function list
// against the simulated HSM: each ends within its own time-outs, and the
// password reaches the HSM no more often than one presentation at a time
// allows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p11_module_sim.h"
#include "time_bounds.h"

namespace vp11 {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class RememberedPresentation : public vq_test::P11ModuleSimTest {
 protected:
  RememberedPresentation() : P11ModuleSimTest("127.0.43.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_EQ(::C_GetFunctionList(&f_), CKR_OK);
    DCloseSession(&lib_, CLOSE_REMOVE_FROM_CACHE);
    lib_ = nullptr;
  }

  void TearDown() override {
    // Whatever the test left held ends with the test.
    for (const char* name : {"login", "step"}) sim_->Control(json{{"cmd", "release"}, {"name", name}}.dump());
    P11ModuleSimTest::TearDown();
    for (const char* v : {"HSM_RECV_TIMEOUT", "HSM_SEND_TIMEOUT", "HSM_CONNECT_TIMEOUT"}) unsetenv(v);
    StopLibrary();  // the next start reads the time-outs without these
  }

  // The library reads its time-outs when it starts, and the module keeps it
  // started past C_Finalize: every start of it (this binary's earlier tests
  // too) is ended, so that the next C_Initialize starts it afresh. Ends
  // beyond the last one are ignored.
  static void StopLibrary() {
    for (int i = 0; i < 64; ++i) DFinalize();
  }

  // The module started again with connect, send and receive time-outs of ms.
  void StartWithTimeOuts(milliseconds ms) {
    const std::string text = std::to_string(ms.count());
    for (const char* v : {"HSM_RECV_TIMEOUT", "HSM_SEND_TIMEOUT", "HSM_CONNECT_TIMEOUT"}) setenv(v, text.c_str(), 1);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    StopLibrary();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  }

  CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin) {
    return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       static_cast<CK_ULONG>(strlen(pin)));
  }

  bool Held(const char* name, milliseconds within) {
    const json answer = json::parse(sim_->Control(
        json{{"cmd", "held"}, {"name", name}, {"timeout_ms", static_cast<long long>(within.count())}}.dump()));
    return answer.value("held", false);
  }

  // The login requests the HSM was sent since the records were cleared.
  int LoginRequests() {
    const json records = json::parse(sim_->Records());
    int logins = 0;
    for (const auto& conn : records["records"])
      for (const auto& req : conn["requests"]) logins += req["code"].get<int>() == 17;
    return logins;
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

struct Opened {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE handle = 0;
  milliseconds took{0};
};

// The token is logged in, so each C_OpenSession presents the remembered
// password; the HSM takes every login and never answers one step of the
// opening: the login itself, or after an answered login the firmware-version
// probe or the tell-address request. The first thread's presentation ends at
// its receive time-out, and the threads that queued behind it end with it,
// with its code: none waits for the others' time-outs one after the other,
// none is handed a session that never opened, and the HSM is sent one
// login, not one per thread.
TEST_F(RememberedPresentation, ThreadsQueuedBehindAnOpeningTheHsmHoldsEndWithinOneTimeOut) {
  constexpr int kThreads = 4;
  const struct {
    const char* step;
    int code;
  } rows[] = {{"login", 17}, {"firmware-version probe", 1}, {"tell-address request", 544}};
  const milliseconds time_out = vq_test::Bound(milliseconds(2000));
  // The presentation's own steps besides the unanswered one (connect,
  // handshake, the shared refusal count), and the threads' start.
  const milliseconds slack = vq_test::Bound(milliseconds(1000));
  StartWithTimeOuts(time_out);
  CK_SESSION_HANDLE logged_in = 0;
  ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &logged_in), CKR_OK);
  ASSERT_EQ(LoginWith(logged_in, kPin), CKR_OK);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    ASSERT_TRUE(Ok(R"({"cmd": "clear"})"));
    // A hold for every thread's step, should each present in turn.
    json holds = json::array();
    for (int i = 0; i < kThreads; ++i)
      holds.push_back({{"kind", "pass"}, {"for_code", row.code}, {"hold", "step"}});
    ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", holds}}.dump()));

    std::vector<Opened> opened(kThreads);
    const auto open = [&](int i) {
      const auto start = steady_clock::now();
      opened[i].rv = f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &opened[i].handle);
      opened[i].took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(open, 0);
    const bool held = Held("step", vq_test::Bound(milliseconds(20000)));
    // The others come while the first one's step waits at the HSM.
    if (held)
      for (int i = 1; i < kThreads; ++i) threads.emplace_back(open, i);
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(held) << "the first thread did not reach the step";
    for (int i = 0; i < kThreads; ++i) {
      SCOPED_TRACE("thread " + std::to_string(i));
      EXPECT_EQ(opened[i].rv, static_cast<CK_RV>(CKR_DEVICE_REMOVED));
      EXPECT_LT(opened[i].took, time_out + slack)
          << "took " << opened[i].took.count() << " ms with time-outs of " << time_out.count() << " ms";
      if (opened[i].rv == CKR_OK) f_->C_CloseSession(opened[i].handle);
    }
    EXPECT_EQ(LoginRequests(), 1);
    // The HSM answers again: the next session presents the password afresh.
    ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "step"})"));
    ASSERT_TRUE(Ok(R"({"cmd": "clear"})"));
    CK_SESSION_HANDLE later = 0;
    ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &later), CKR_OK);
    CK_BYTE random[8];
    EXPECT_EQ(f_->C_GenerateRandom(later, random, sizeof(random)), CKR_OK);
    EXPECT_EQ(LoginRequests(), 1);
    EXPECT_EQ(f_->C_CloseSession(later), CKR_OK);
  }
}

// The login the HSM holds gets an answer after the other threads came: a
// refusal (the password changed meanwhile) is the one refused login, and the
// threads behind it present nothing (their sessions open public); an
// acceptance lets each of them present in its turn and connect.
TEST_F(RememberedPresentation, TheThreadsQueuedBehindALoginTakeItsRefusalAndPresentAfterItsAcceptance) {
  constexpr int kThreads = 4;
  const struct {
    const char* what;
    bool refused;
  } rows[] = {{"refused", true}, {"accepted", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(Ok(json{{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", kPin}}.dump()));
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE logged_in = 0;
    ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &logged_in), CKR_OK);
    ASSERT_EQ(LoginWith(logged_in, kPin), CKR_OK);
    ASSERT_TRUE(Ok(R"({"cmd": "clear"})"));
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
    ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "pass", "for_code": 17, "hold": "login"}]})"));
    std::vector<Opened> opened(kThreads);
    const auto open = [&](int i) {
      opened[i].rv = f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &opened[i].handle);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(open, 0);
    const bool held = Held("login", vq_test::Bound(milliseconds(20000)));
    if (held) {
      for (int i = 1; i < kThreads; ++i) threads.emplace_back(open, i);
      if (row.refused) {
        EXPECT_TRUE(Ok(json{{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", "changed"}}.dump()));
      }
    }
    EXPECT_TRUE(Ok(R"({"cmd": "release", "name": "login"})"));
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(held) << "the first thread sent no login";
    const json log = json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"));
    int refused = 0, accepted = 0;
    for (const auto& l : log["logins"]) (l.value("ok", false) ? accepted : refused) += 1;
    EXPECT_EQ(refused, row.refused ? 1 : 0) << log.dump();
    EXPECT_EQ(accepted, row.refused ? 0 : kThreads) << log.dump();
    for (int i = 0; i < kThreads; ++i) {
      SCOPED_TRACE("thread " + std::to_string(i));
      EXPECT_EQ(opened[i].rv, static_cast<CK_RV>(CKR_OK));
      CK_SESSION_INFO info{};
      EXPECT_EQ(f_->C_GetSessionInfo(opened[i].handle, &info), CKR_OK);
      EXPECT_EQ(info.state, static_cast<CK_STATE>(row.refused ? CKS_RO_PUBLIC_SESSION : CKS_RO_USER_FUNCTIONS));
    }
  }
}

}  // namespace
}  // namespace vp11
