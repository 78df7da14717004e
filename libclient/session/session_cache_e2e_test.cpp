// SPDX-License-Identifier: Apache-2.0
// The session cache and load balancing end to end against three simulated
// HSMs: reuse, what is never cached, idle time-out, removal marks, close
// flags, round-robin selection, suspension, list changes, and many threads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/code_section_lock.h"
#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "sim_login.h"
#include "session/load_balance.h"
#include "session/session_ctx.h"
#include "transport/wire.h"
#include "velkor.h"

namespace {

using nlohmann::json;
using vq_test::HsmSim;

constexpr const char* kPassword = "Pw-0f-Alice!";
constexpr const char* kBobPassword = "Bob-Pw";
constexpr const char* kOtp = "918273";

class SessionCacheE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* addrs[3] = {"127.0.0.71", "127.0.0.72", "127.0.0.73"};
    for (int i = 0; i < 3; ++i) {
      sims_[i] = new HsmSim({.addr = addrs[i]});
      ASSERT_TRUE(sims_[i]->Start()) << sims_[i]->error();
    }
  }
  static void TearDownTestSuite() {
    for (auto*& sim : sims_) {
      delete sim;
      sim = nullptr;
    }
  }
  void SetUp() override {
    for (HsmSim* sim : sims_) {
      ASSERT_NE(sim, nullptr);
      ASSERT_TRUE(sim->Clear());
      ASSERT_TRUE(sim->Listen(true));
      Auth(*sim, {{"op", "reset"}});
      Auth(*sim, {{"op", "add_user"}, {"name", "alice"}, {"password", kPassword}, {"otp", kOtp}});
      Auth(*sim, {{"op", "add_user"}, {"name", "bob"}, {"password", kBobPassword}});
      Auth(*sim, {{"op", "add_user"}, {"name", "old"}, {"password", kPassword}, {"expired", true}});
    }
    env_.Set("HSM_RECV_TIMEOUT", "10000");
    env_.Set("HSM_SEND_TIMEOUT", "10000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
  }
  void TearDown() override {
    for (HSESSIONCTX& h : held_) DCloseSession(&h, 0);
    vq_test::StopLibrary(DFinalize);
  }
  void Start() { ASSERT_EQ(DInitialize(0), D_SUCCESS); }

  static json Auth(HsmSim& sim, json command) {
    command["cmd"] = "auth";
    std::string answer = sim.Control(command.dump());
    EXPECT_TRUE(HsmSim::IsOk(answer)) << answer;
    return json::parse(answer);
  }
  static int Connections(HsmSim& sim) { return json::parse(sim.Records())["connections"].get<int>(); }
  static int Closed(HsmSim& sim) {
    int n = 0;
    const json all = json::parse(sim.Records());
    for (const json& rec : all["records"])
      if (rec["close_seen"].get<bool>()) ++n;
    return n;
  }
  static AUTH_PWD Pwd(const HsmSim& sim, const char* user, const char* password) {
    return vq_test::PasswordRecord(sim, user, password);
  }
  static int Open(AUTH_PWD rec, DWORD flags, HSESSIONCTX* h) {
    return DOpenSession(h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  static int OpenOtp(const HsmSim& sim, HSESSIONCTX* h) {
    AUTH_PWD_EX rec{};
    AUTH_PWD base = Pwd(sim, "alice", kPassword);
    std::memcpy(&rec, &base, sizeof(base));
    rec.dwAuthType = STRONG_AUTH_OTP;
    rec.pbStrongAuth = reinterpret_cast<BYTE*>(const_cast<char*>(kOtp));
    rec.nStrongAuthLen = 6;
    return DOpenSession(h, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN);
  }
  // Opens and closes with the same record; returns the handle value seen.
  HSESSIONCTX OpenClose(AUTH_PWD rec, DWORD flags, DWORD close_flags = 0) {
    HSESSIONCTX h = nullptr;
    EXPECT_EQ(Open(rec, flags, &h), D_SUCCESS);
    HSESSIONCTX seen = h;
    DCloseSession(&h, close_flags);
    return seen;
  }
  static int Probe(HSESSIONCTX h) {
    vq::wire::Request req(1);
    return vq::wire::Exchange(h, req, vq::wire::CodeOnly{});
  }
  std::string ListFile(const std::string& name, std::initializer_list<int> sims) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream out(path);
    for (int i : sims) out << sims_[i]->addr() << " " << sims_[i]->port() << "\n";
    return path;
  }
  static std::vector<HSM_ADDR> Servers() {
    static HSM_ADDR out[kLBMaxLists][kLBMaxServers];
    LOAD_BALANCE_LIST lists[kLBMaxLists];
    for (DWORD i = 0; i < kLBMaxLists; ++i) lists[i] = {out[i], 0};
    DWORD count = kLBMaxLists;
    EXPECT_EQ(DGetLBList(LB_PARAM_LIST, lists, &count, 0), D_SUCCESS);
    std::vector<HSM_ADDR> all;
    for (DWORD i = 0; i < count; ++i) all.insert(all.end(), out[i], out[i] + lists[i].dwLBListCount);
    return all;
  }
  std::vector<int> ConnectionCounts() {
    return {Connections(*sims_[0]), Connections(*sims_[1]), Connections(*sims_[2])};
  }

  static HsmSim* sims_[3];
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
  std::vector<HSESSIONCTX> held_;
};
HsmSim* SessionCacheE2E::sims_[3] = {};

TEST_F(SessionCacheE2E, OpenCloseOpenReusesOneConnection) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  HSESSIONCTX first = OpenClose(rec, ENCRYPTED_CONN);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &h), D_SUCCESS);
  held_.push_back(h);
  EXPECT_EQ(h, first);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  EXPECT_EQ(Probe(h), D_SUCCESS);
  EXPECT_EQ(Connections(sim), 1);
  EXPECT_EQ(Auth(sim, {{"op", "log"}})["logins"].size(), 1u);
}

TEST_F(SessionCacheE2E, NeverCachedSessionsAreClosedWhenReleased) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  // Bypass flag on either open.
  OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(DGetSessionCacheCount(), 0);
  OpenClose(rec, ENCRYPTED_CONN);
  OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(Connections(sim), 3);
  // One-time passwords.
  for (int i = 0; i < 2; ++i) {
    Auth(sim, {{"op", "set_otp"}, {"name", "alice"}, {"otp", kOtp}});
    HSESSIONCTX h = nullptr;
    ASSERT_EQ(OpenOtp(sim, &h), D_SUCCESS);
    DCloseSession(&h, 0);
  }
  EXPECT_EQ(Connections(sim), 5);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  ASSERT_TRUE(sim.Wait("close_seen", 4));  // two bypassed, two one-time passwords
  EXPECT_EQ(Closed(sim), 4);
  // Password expired: handed out connected, never cached, closed on release.
  HSESSIONCTX old = nullptr;
  ASSERT_EQ(Open(Pwd(sim, "old", kPassword), ENCRYPTED_CONN, &old), D_ERR_PWD_EXPIRED);
  ASSERT_NE(old, nullptr);
  DCloseSession(&old, 0);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  ASSERT_TRUE(sim.Wait("close_seen", 5));
}

TEST_F(SessionCacheE2E, DisableSettingNeverCaches) {
  env_.Set("HSM_DISABLE_SESSION_CACHE", "1");
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  OpenClose(rec, ENCRYPTED_CONN);
  OpenClose(rec, ENCRYPTED_CONN);
  EXPECT_EQ(Connections(sim), 2);
  EXPECT_EQ(DGetSessionCacheCount(), 0);
  ASSERT_TRUE(sim.Wait("close_seen", 2));
}

TEST_F(SessionCacheE2E, OtherTlsChoiceOrCredentialsNeverReuse) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD alice = Pwd(sim, "alice", kPassword);
  HSESSIONCTX tls = OpenClose(alice, ENCRYPTED_CONN);
  HSESSIONCTX clear = OpenClose(alice, CLEAR_CONN);
  HSESSIONCTX bob = OpenClose(Pwd(sim, "bob", kBobPassword), ENCRYPTED_CONN);
  EXPECT_EQ(Connections(sim), 3);
  // The same credentials on another HSM address are other credentials too.
  OpenClose(Pwd(*sims_[1], "alice", kPassword), ENCRYPTED_CONN);
  EXPECT_EQ(Connections(*sims_[1]), 1);
  // The effective TLS choice counts: flags 0 mean TLS, CLEAR_CONN wins.
  EXPECT_EQ(OpenClose(alice, 0), tls);
  EXPECT_EQ(OpenClose(alice, ENCRYPTED_CONN | CLEAR_CONN), clear);
  EXPECT_EQ(OpenClose(Pwd(sim, "bob", kBobPassword), ENCRYPTED_CONN | USER_INTERACTIVE), bob);
  EXPECT_EQ(Connections(sim), 3);
  EXPECT_EQ(DGetSessionCacheCount(), 4);
  // A wrong password never gets a cached session of the right one.
  HSESSIONCTX h = nullptr;
  EXPECT_NE(Open(Pwd(sim, "alice", "wrong"), ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Connections(sim), 4);
}

TEST_F(SessionCacheE2E, IdleTimeoutClosesTheSessionOnTheNextLookup) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &h), D_SUCCESS);
  DWORD zero = 0;
  ASSERT_EQ(DSetSessionParam(h, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&zero), 4, 0), D_SUCCESS);
  DCloseSession(&h, 0);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &h), D_SUCCESS);
  held_.push_back(h);
  EXPECT_EQ(Connections(sim), 2);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  ASSERT_TRUE(sim.Wait("close_seen", 1));
  // The default time-out keeps the new one.
  DWORD len = 4, secs = 0;
  ASSERT_EQ(DGetSessionParam(h, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&secs), &len, 0), D_SUCCESS);
  EXPECT_EQ(secs, 180u);
}

TEST_F(SessionCacheE2E, SessionsThatCannotServeAgainAreClosedWhenGivenBack) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  struct Case {
    const char* what;
    std::function<void(HSESSIONCTX)> spoil;
    // Known unfit when given back; bytes still in the socket are found by
    // the one look at the connection made when it would be handed out.
    bool closed_when_given_back;
  } cases[] = {
      {"error reply 5002",
       [&](HSESSIONCTX h) {
         ASSERT_TRUE(sim.Script(R"({"kind": "error", "code": 5002})"));
         EXPECT_EQ(Probe(h), 5002);
       },
       true},
      {"unread reply",
       [&](HSESSIONCTX h) {
         ASSERT_TRUE(sim.Script(R"({"kind": "reply", "id": 0, "payload_size": 64})"));
         vq::wire::Request req(1);
         ASSERT_EQ(vq::wire::SendOnly(h, req), D_SUCCESS);
         ASSERT_TRUE(sim.Wait("requests", 2));
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
       },
       false},
      {"log receiver", [](HSESSIONCTX h) { AsSession(h)->nState = 2; }, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim.Clear());
    HSESSIONCTX h = nullptr;
    ASSERT_EQ(Open(rec, ENCRYPTED_CONN | CACHE_BYPASS, &h), D_SUCCESS);  // a fresh connection each time
    DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    ASSERT_EQ(Open(rec, CLEAR_CONN, &h), D_SUCCESS);
    c.spoil(h);
    DCloseSession(&h, 0);
    if (c.closed_when_given_back) {
      EXPECT_EQ(DGetSessionCacheCount(), 0) << c.what;
      EXPECT_TRUE(sim.Wait("ended", -1)) << c.what;
    }
    // The next caller never gets it: a new connection serves.
    ASSERT_EQ(Open(rec, CLEAR_CONN, &h), D_SUCCESS);
    EXPECT_EQ(Probe(h), D_SUCCESS) << c.what;
    EXPECT_EQ(Connections(sim), 3) << c.what;
    DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    EXPECT_EQ(DGetSessionCacheCount(), 0) << c.what;
    EXPECT_TRUE(sim.Wait("ended", -1)) << c.what;
  }
  // A healthy session is kept.
  OpenClose(rec, CLEAR_CONN);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
}

TEST_F(SessionCacheE2E, CloseFlagsAndHeldSessions) {
  Start();
  HsmSim& sim = *sims_[0];
  AUTH_PWD rec = Pwd(sim, "alice", kPassword);
  HSESSIONCTX a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &a), D_SUCCESS);
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &b), D_SUCCESS);
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &c), D_SUCCESS);
  EXPECT_EQ(Connections(sim), 3);
  HSESSIONCTX first = a, third = c;
  DCloseSession(&c, CLOSE_REMOVE_FROM_CACHE);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(DGetSessionCacheCount(), 2);
  ASSERT_TRUE(sim.Wait("close_seen", 1));
  DCloseSession(&b, 9);  // not exactly 8: given back
  DCloseSession(&a, 0);
  EXPECT_EQ(DGetSessionCacheCount(), 2);
  // The earlier one comes first.
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(h, first);
  held_.push_back(h);
  (void)third;
  EXPECT_EQ(Connections(sim), 3);
  // Shut-down closes every cached session; the held one is freed by its close.
  vq_test::StopLibrary(DFinalize);
  EXPECT_EQ(DGetSessionCacheCount(), 0);
  EXPECT_TRUE(sim.Wait("ended", -1));
}

// ------------------------------------------------------------ load balancing

TEST_F(SessionCacheE2E, RoundRobinSuspensionAndWrongPassword) {
  env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1, 2}).c_str());
  Start();
  ASSERT_EQ(Servers().size(), 3u);
  AUTH_PWD rec = Pwd(*sims_[0], "alice", kPassword);  // the address is not used
  // Uncached opens follow the round robin: second, third, first server.
  for (int i = 0; i < 3; ++i) OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{1, 1, 1}));
  // The second server refuses: suspended, the third one serves.
  ASSERT_TRUE(sims_[1]->Listen(false));
  OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{1, 1, 2}));
  EXPECT_NE(Servers()[1].tmNow, 0);
  // Suspended servers are skipped: third is done, then first.
  OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{2, 1, 2}));
  // A wrong password comes back at once; no other server is tried.
  Auth(*sims_[2], {{"op", "reset"}});
  HSESSIONCTX h = nullptr;
  int rv = Open(rec, ENCRYPTED_CONN | CACHE_BYPASS, &h);  // second skipped: third
  EXPECT_GT(rv, 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{2, 1, 3}));
  // LB_BYPASS uses the record's own address.
  OpenClose(Pwd(*sims_[0], "alice", kPassword), ENCRYPTED_CONN | CACHE_BYPASS | LB_BYPASS);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{3, 1, 3}));
}

TEST_F(SessionCacheE2E, UnusableListFileRefusesOpensWithItsFileAndLine) {
  struct Case {
    const char* name;
    std::string content;
    bool create;  // false: no file at all
    int line;
    const char* reason;
  };
  const std::string good = sims_[0]->addr() + " " + std::to_string(sims_[0]->port()) + "\n";
  const Case cases[] = {
      {"missing", "", false, 0, "No such file or directory"},
      {"comment", good + "# spare servers\n", true, 2, "no port, or a port that is not a number"},
      {"bad_port", good + "\n" + sims_[1]->addr() + " 0x10\n", true, 3, "no port, or a port that is not a number"},
      {"zero_port", good + sims_[1]->addr() + "\n 0\n", true, 2, "port not above 0"},
      {"empty", "\n\n", true, 0, "no usable server list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vq_test::TempDir logs;
    const std::string path = dir_.path() + "/" + c.name;
    if (c.create) std::ofstream(path) << c.content;
    env_.Set("HSM_LOAD_BALANCE_LIST", path.c_str());
    env_.Set("HSM_LOG_DIR", logs.path().c_str());
    Start();
    HSESSIONCTX h = nullptr;
    EXPECT_EQ(Open(Pwd(*sims_[2], "alice", kPassword), ENCRYPTED_CONN, &h), D_INVALID_PARAM);
    EXPECT_EQ(h, nullptr);
    // The record's own address is still there for whoever asks for it.
    HSESSIONCTX seen = OpenClose(Pwd(*sims_[2], "alice", kPassword), ENCRYPTED_CONN | LB_BYPASS);
    EXPECT_NE(seen, nullptr);
    vq_test::StopLibrary(DFinalize);
    const std::string log = vq_test::ReadFile(vq_test::LibLogFileIn(logs.path()));
    size_t at = log.find("Load balance list file(s) configured but not usable");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("load_balance_file_path=\"" + path), std::string::npos) << line;
    if (c.line > 0) {
      EXPECT_NE(line.find(" load_balance_line=" + std::to_string(c.line) + " "), std::string::npos) << line;
    }
    // The session's error context brings its own file= and line=.
    for (const char* key : {" file=", " line=", " load_balance_file_path=", " load_balance_line="}) {
      size_t count = 0;
      for (size_t p = line.find(key); p != std::string::npos; p = line.find(key, p + 1)) ++count;
      const bool no_file_line = std::string(key) == " load_balance_line=" && c.create && c.line == 0;
      EXPECT_EQ(count, no_file_line ? 0u : 1u) << key << " in " << line;
    }
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }
}

TEST_F(SessionCacheE2E, AllServersSuspendedGivesMinus18AndClearsTheMarks) {
  env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1}).c_str());
  Start();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sims_[i]->Listen(false));
  HSESSIONCTX h = nullptr;
  EXPECT_EQ(Open(Pwd(*sims_[0], "alice", kPassword), ENCRYPTED_CONN, &h), D_ALL_LOAD_BALANCE_HSM_FAILED);
  EXPECT_EQ(h, nullptr);
  for (const HSM_ADDR& s : Servers()) EXPECT_EQ(s.tmNow, 0);
  ASSERT_TRUE(sims_[0]->Listen(true));
  ASSERT_TRUE(sims_[1]->Listen(true));
  OpenClose(Pwd(*sims_[0], "alice", kPassword), ENCRYPTED_CONN);
  EXPECT_EQ(DGetSessionCacheCount(), 1);
}

TEST_F(SessionCacheE2E, RefreshAndChangedListsInvalidateCachedSessions) {
  std::string path = ListFile("lb", {0, 1});
  env_.Set("HSM_LOAD_BALANCE_LIST", path.c_str());
  env_.Set("HSM_LB_FILE_REFRESH_INTERVAL", "3600");
  Start();
  AUTH_PWD rec = Pwd(*sims_[2], "alice", kPassword);
  // Under load balancing the address is no part of the key: one connection
  // serves opens whatever the record's address.
  OpenClose(rec, ENCRYPTED_CONN);
  OpenClose(Pwd(*sims_[0], "alice", kPassword), ENCRYPTED_CONN);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(Servers()[1].nqtdcache, 1);
  // The same file read again (refresh due) keeps the cached session.
  auto make_due = [] {
    VQLibLock lock(kCodeSectionCache);
    GetLBLastUpdateTime()->store(GetLBLastUpdateTime()->load() - 7200);
  };
  make_due();
  OpenClose(rec, ENCRYPTED_CONN);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{0, 1, 0}));
  // A changed file is read when a new session is made; it replaces the lists,
  // so the idle session is closed by the next lookup and a new one is made to
  // the new list's server.
  ListFile("lb", {2});
  make_due();
  OpenClose(rec, ENCRYPTED_CONN | CACHE_BYPASS);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{0, 1, 1}));
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(rec, ENCRYPTED_CONN, &h), D_SUCCESS);
  held_.push_back(h);
  EXPECT_EQ(ConnectionCounts(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sims_[1]->Wait("close_seen", 1));
  EXPECT_EQ(DGetSessionCacheCount(), 1);
  // A held session whose list changes is closed when given back.
  HSM_ADDR other[1] = {};
  std::strcpy(other[0].szAddr, sims_[0]->addr().c_str());
  other[0].nPort = sims_[0]->port();
  LOAD_BALANCE_LIST lists[1] = {{other, 1}};
  ASSERT_EQ(DSetLBList(LB_PARAM_LIST, lists, 1, 0), D_SUCCESS);
  DCloseSession(&held_.back(), 0);
  EXPECT_EQ(DGetSessionCacheCount(), 0);
  EXPECT_TRUE(sims_[2]->Wait("close_seen", 2));
  // A refused list set leaves everything as it was.
  other[0].nPort = 0;
  EXPECT_EQ(DSetLBList(LB_PARAM_LIST, lists, 1, 0), D_SET_LOAD_BALANCE_LIST_ERROR);
  ASSERT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Servers()[0].nPort, sims_[0]->port());
}

TEST_F(SessionCacheE2E, EightThreadsNeverShareOrLoseASession) {
  // Without load balancing each thread works in a stripe of its own; with it
  // every command also takes the load balancer's lock. Both must keep the
  // books straight.
  for (bool load_balanced : {false, true}) {
    SCOPED_TRACE(load_balanced ? "load-balanced" : "one server");
    if (load_balanced) env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1}).c_str());
    for (HsmSim* sim : sims_) ASSERT_TRUE(sim->Clear());
    Start();
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::mutex mu;
    std::set<HSESSIONCTX> in_use;
    std::atomic<int> failures{0};
    auto open_probe_close = [&](const AUTH_PWD& rec, DWORD flags) {
      HSESSIONCTX h = nullptr;
      if (Open(rec, flags, &h) != D_SUCCESS) {
        ++failures;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!in_use.insert(h).second) ++failures;  // handed to two threads at once
      }
      if (Probe(h) != D_SUCCESS) ++failures;
      {
        std::lock_guard<std::mutex> lock(mu);
        in_use.erase(h);
      }
      DCloseSession(&h, 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        AUTH_PWD rec = t % 2 == 0 ? Pwd(*sims_[0], "alice", kPassword) : Pwd(*sims_[0], "bob", kBobPassword);
        for (int r = 0; r < kRounds; ++r) open_probe_close(rec, (t + r) % 3 == 0 ? CLEAR_CONN : ENCRYPTED_CONN);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every connection made is still in the cache: nothing lost, nothing closed.
    int connections = Connections(*sims_[0]) + Connections(*sims_[1]);
    EXPECT_EQ(DGetSessionCacheCount(), connections);
    EXPECT_LE(connections, kThreads * 2);
    EXPECT_EQ(Closed(*sims_[0]) + Closed(*sims_[1]), 0);

    // Threads that never opened anything, one after another, find the
    // sessions the others left.
    for (int t = 0; t < 4; ++t)
      std::thread([&] { open_probe_close(Pwd(*sims_[0], "alice", kPassword), ENCRYPTED_CONN); }).join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Connections(*sims_[0]) + Connections(*sims_[1]), connections) << "no new connection was needed";
    EXPECT_EQ(DGetSessionCacheCount(), connections);

    if (load_balanced) {
      int counted = 0;
      for (const HSM_ADDR& s : Servers()) counted += s.nqtdcache;
      EXPECT_EQ(counted, connections);
    }
    vq_test::StopLibrary(DFinalize);
  }
}

}  // namespace
