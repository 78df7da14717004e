// SPDX-License-Identifier: Apache-2.0
// Load balancing as a long-running service meets it, against three simulated
// HSMs: a server that fails at any step of the opening (login included)
// hands the open to the next one, list files edited under a busy program,
// and where a stored credential may go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/code_section_lock.h"
#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "session/load_balance.h"
#include "sim_login.h"
#include "time_bounds.h"
#include "transport/wire.h"
#include "vq_credential_helper.h"
#include "velkor.h"

namespace lb_service_e2e {

using nlohmann::json;
using vq_test::HsmSim;

constexpr const char* kPassword = "Pw-0f-Alice!";

class LoadBalanceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (HsmSim*& sim : sims_) {
      sim = new HsmSim();
      ASSERT_TRUE(sim->Start()) << sim->error();
    }
  }
  static void TearDownTestSuite() {
    for (HsmSim*& sim : sims_) {
      delete sim;
      sim = nullptr;
    }
  }
  void SetUp() override {
    for (HsmSim* sim : sims_) {
      ASSERT_NE(sim, nullptr);
      ResetSim(*sim);
    }
    env_.Set("HSM_RECV_TIMEOUT", "10000");
    env_.Set("HSM_SEND_TIMEOUT", "10000");
    env_.Set("HSM_DISABLE_TELL_ADDR", "1");
    env_.Set("HSM_LOG_DIR", dir_.path().c_str());
    env_.Set("HSM_LOG_LEVEL", "4");
    env_.Set("HSM_LOG_FLUSH", "1");
  }
  void TearDown() override {
    vq_test::StopLibrary(DFinalize);
    for (HsmSim* sim : sims_) sim->Control(R"({"cmd": "release", "name": "login"})");
  }
  static void ResetSim(HsmSim& sim) {
    sim.Control(R"({"cmd": "release", "name": "login"})");
    ASSERT_TRUE(sim.Clear());
    ASSERT_TRUE(sim.Listen(true));
    Auth(sim, {{"op", "reset"}});
    Auth(sim, {{"op", "add_user"}, {"name", "alice"}, {"password", kPassword}});
  }
  static void Start() { ASSERT_EQ(DInitialize(0), D_SUCCESS); }
  static json Auth(HsmSim& sim, json command) {
    command["cmd"] = "auth";
    std::string answer = sim.Control(command.dump());
    EXPECT_TRUE(HsmSim::IsOk(answer)) << answer;
    return json::parse(answer);
  }
  static int Connections(HsmSim& sim) { return json::parse(sim.Records())["connections"].get<int>(); }
  // Requests of one code the simulator read, over all its connections.
  static int Requests(HsmSim& sim, int code) {
    int n = 0;
    const json all = json::parse(sim.Records());
    for (const json& rec : all["records"])
      for (const json& req : rec["requests"])
        if (req["code"].get<int>() == code) ++n;
    return n;
  }
  static int Probe(HSESSIONCTX h) {
    vq::wire::Request req(1);
    return vq::wire::Exchange(h, req, vq::wire::CodeOnly{});
  }
  static int Open(DWORD flags, HSESSIONCTX* h) {
    // Under load balancing the record's address is not used.
    AUTH_PWD rec = vq_test::PasswordRecord(*sims_[0], "alice", kPassword);
    return DOpenSession(h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  std::string ListFile(const std::string& name, std::initializer_list<int> sims) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream out(path, std::ios::trunc);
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
  static void MakeRefreshDue() {
    VQLibLock lock(kCodeSectionCache);
    GetLBLastUpdateTime()->store(GetLBLastUpdateTime()->load() - 7200);
  }

  static HsmSim* sims_[3];
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
};
HsmSim* LoadBalanceE2E::sims_[3] = {};

TEST_F(LoadBalanceE2E, AServerFailingAtAnyOpeningStepHandsTheOpenToTheNext) {
  // The login's silence must end well before the test's own bounds.
  const std::string recv_ms = std::to_string(vq_test::Bound(std::chrono::milliseconds(1500)).count());
  env_.Set("HSM_RECV_TIMEOUT", recv_ms.c_str());
  const std::string helo_stall = R"({"kind": "stall", "ms": )" + std::to_string(std::stoll(recv_ms) * 3) + "}";
  struct Fault {
    const char* name;
    const char* connect_fault;  // a connection action, or null
    const char* request;        // an action on the first request (the login), or null
    bool refuse;                // the server does not listen
  };
  const Fault faults[] = {
      {"silent at the opening handshake", helo_stall.c_str(), nullptr, false},
      {"refused", nullptr, nullptr, true},
      {"reset at accept", R"({"kind": "reset", "at": "accept"})", nullptr, false},
      {"closed at the opening handshake", R"({"kind": "close"})", nullptr, false},
      {"half an answer to the opening handshake", R"({"kind": "partial_answer", "bytes": 2})", nullptr, false},
      {"silent at login", nullptr, R"({"kind": "pass", "hold": "login"})", false},
      {"closed at login", nullptr, R"({"kind": "close"})", false},
      {"reset at login", nullptr, R"({"kind": "reset"})", false},
  };
  for (DWORD flags : {DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN}}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(f.name) + (flags == CLEAR_CONN ? " (clear)" : " (TLS)"));
      for (HsmSim* sim : sims_) ResetSim(*sim);
      env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1, 2}).c_str());
      Start();
      // The first selection after the lists are installed is the second
      // server: that one fails.
      HsmSim& failing = *sims_[1];
      if (f.refuse) {
        ASSERT_TRUE(failing.Listen(false));
      }
      if (f.connect_fault != nullptr) {
        ASSERT_TRUE(failing.ConnectFault(f.connect_fault));
      }
      if (f.request != nullptr) {
        ASSERT_TRUE(failing.Script(f.request));
      }
      HSESSIONCTX h = nullptr;
      ASSERT_EQ(Open(flags, &h), D_SUCCESS);
      EXPECT_EQ(Probe(h), D_SUCCESS);
      EXPECT_EQ(Connections(*sims_[2]), 1) << "the next server serves";
      EXPECT_EQ(Requests(*sims_[2], 1), 1);
      // Only the server that failed is suspended.
      const std::vector<HSM_ADDR> servers = Servers();
      ASSERT_EQ(servers.size(), 3u);
      EXPECT_EQ(servers[0].tmNow, 0);
      EXPECT_NE(servers[1].tmNow, 0);
      EXPECT_EQ(servers[2].tmNow, 0);
      DCloseSession(&h, 0);
      vq_test::StopLibrary(DFinalize);
    }
  }
}

TEST_F(LoadBalanceE2E, ASilentServerIsSkippedWhateverTheRefreshInterval) {
  // The lists are read again (unchanged) while the open waits on the silent
  // server: its time-out is longer than the refresh interval.
  const std::string recv_ms = std::to_string(vq_test::Bound(std::chrono::milliseconds(2500)).count());
  env_.Set("HSM_RECV_TIMEOUT", recv_ms.c_str());
  env_.Set("HSM_LB_FILE_REFRESH_INTERVAL", "1");
  const std::string helo_stall = R"({"kind": "stall", "ms": )" + std::to_string(std::stoll(recv_ms) * 3) + "}";
  struct Silence {
    const char* name;
    const char* connect_fault;
    const char* request;
  };
  const Silence rows[] = {
      {"silent at the opening handshake", helo_stall.c_str(), nullptr},
      {"silent at login", nullptr, R"({"kind": "pass", "hold": "login"})"},
  };
  for (DWORD flags : {DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN}}) {
    for (const Silence& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (flags == CLEAR_CONN ? " (clear)" : " (TLS)"));
      for (HsmSim* sim : sims_) ResetSim(*sim);
      env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1, 2}).c_str());
      Start();
      // The first selection is the second server: that one is silent.
      HsmSim& silent = *sims_[1];
      if (row.connect_fault != nullptr) {
        ASSERT_TRUE(silent.ConnectFault(row.connect_fault));
      }
      if (row.request != nullptr) {
        ASSERT_TRUE(silent.Script(row.request));
      }
      HSESSIONCTX h = nullptr;
      ASSERT_EQ(Open(flags | CACHE_BYPASS, &h), D_SUCCESS);
      EXPECT_EQ(Probe(h), D_SUCCESS);
      DCloseSession(&h, 0);
      EXPECT_EQ(Connections(*sims_[2]), 1) << "the next server serves";
      EXPECT_EQ(Connections(silent), 1);
      // Later opens, each after a re-read of the same lists, go round the
      // two servers that answer: the silent one stays suspended.
      for (int i = 0; i < 4; ++i) {
        MakeRefreshDue();
        ASSERT_EQ(Open(flags | CACHE_BYPASS, &h), D_SUCCESS) << i;
        EXPECT_EQ(Probe(h), D_SUCCESS);
        DCloseSession(&h, 0);
      }
      EXPECT_EQ(Connections(silent), 1) << "the suspended server is not tried again";
      EXPECT_EQ(Connections(*sims_[0]) + Connections(*sims_[2]), 5);
      EXPECT_GE(Connections(*sims_[0]), 2) << "the round robin goes on";
      const std::vector<HSM_ADDR> servers = Servers();
      ASSERT_EQ(servers.size(), 3u);
      EXPECT_NE(servers[1].tmNow, 0);
      vq_test::StopLibrary(DFinalize);
      silent.Control(R"({"cmd": "release", "name": "login"})");
    }
  }
}

TEST_F(LoadBalanceE2E, ListFileEditedUnderABusyProgramStopsRequestsToTheRemovedServer) {
  const std::string path = ListFile("lb", {0, 1});
  env_.Set("HSM_LOAD_BALANCE_LIST", path.c_str());
  env_.Set("HSM_LB_FILE_REFRESH_INTERVAL", "3600");
  Start();
  // Two sessions held at once: one on each server; from then on the cache
  // answers every open.
  auto busy_round = [] {
    HSESSIONCTX a = nullptr, b = nullptr;
    ASSERT_EQ(Open(ENCRYPTED_CONN, &a), D_SUCCESS);
    ASSERT_EQ(Open(ENCRYPTED_CONN, &b), D_SUCCESS);
    EXPECT_EQ(Probe(a), D_SUCCESS);
    EXPECT_EQ(Probe(b), D_SUCCESS);
    DCloseSession(&a, 0);
    DCloseSession(&b, 0);
  };
  for (int i = 0; i < 4; ++i) busy_round();
  EXPECT_EQ(Requests(*sims_[0], 1), 4);
  EXPECT_EQ(Requests(*sims_[1], 1), 4);
  EXPECT_EQ(DGetSessionCacheCount(), 2);

  // The operator replaces the file by one without the second server.
  ListFile("lb", {0});
  MakeRefreshDue();
  for (int i = 0; i < 6; ++i) busy_round();
  EXPECT_EQ(Requests(*sims_[1], 1), 4) << "no request reaches the removed server";
  EXPECT_EQ(Requests(*sims_[0], 1), 4 + 12);
  ASSERT_TRUE(sims_[1]->Wait("close_seen", 1));
  ASSERT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Servers()[0].nPort, sims_[0]->port());
}

TEST_F(LoadBalanceE2E, ListFileUnusableAtStartIsReadAgainOnceMended) {
  // What an operator may leave behind at a service's start: an empty file
  // (an editor's save caught half-way) or a line without its port.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"no port", sims_[1]->addr() + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim(*sims_[0]);
    ResetSim(*sims_[1]);
    const std::string path = dir_.path() + "/lb";
    std::ofstream(path, std::ios::trunc) << row.text;
    env_.Set("HSM_LOAD_BALANCE_LIST", path.c_str());
    env_.Set("HSM_LB_FILE_REFRESH_INTERVAL", "3600");
    Start();
    HSESSIONCTX h = nullptr;
    EXPECT_EQ(Open(ENCRYPTED_CONN | CACHE_BYPASS, &h), D_INVALID_PARAM);
    ListFile("lb", {1});
    MakeRefreshDue();
    ASSERT_EQ(Open(ENCRYPTED_CONN | CACHE_BYPASS, &h), D_SUCCESS) << "the mended file is read at its refresh";
    EXPECT_EQ(Probe(h), D_SUCCESS);
    DCloseSession(&h, 0);
    EXPECT_EQ(Requests(*sims_[1], 1), 1);
    EXPECT_EQ(Connections(*sims_[0]), 0) << "the record's address is not used";
    vq_test::StopLibrary(DFinalize);
  }
}

TEST_F(LoadBalanceE2E, AStoredCredentialGoesOnlyToTheHsmItWasSavedFor) {
  ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
  env_.Set("HSM_LOAD_BALANCE_LIST", ListFile("lb", {0, 1}).c_str());
  Start();
  HsmSim& named = *sims_[2];
  ASSERT_TRUE(write_windows_credential(named.addr().c_str(), "alice", kPassword));
  AUTH_WIN_CREDENTIAL rec{};
  std::strncpy(rec.szAddr, named.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = named.port();
  for (DWORD flags : {DWORD{ENCRYPTED_CONN}, DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN | CACHE_BYPASS}}) {
    HSESSIONCTX h = nullptr;
    ASSERT_EQ(DOpenSession(&h, AUTH_TYPE_WIN_CREDENTIAL, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags),
              D_SUCCESS);
    EXPECT_EQ(Probe(h), D_SUCCESS);
    DCloseSession(&h, 0);
  }
  EXPECT_EQ(Connections(*sims_[0]), 0);
  EXPECT_EQ(Connections(*sims_[1]), 0);
  EXPECT_EQ(Requests(named, 1), 3);
  // A password given in the record still goes to the lists' servers, and
  // the log names the server each open took.
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(ENCRYPTED_CONN | CACHE_BYPASS, &h), D_SUCCESS);
  DCloseSession(&h, 0);
  EXPECT_EQ(Connections(*sims_[1]), 1);
  const std::string log = vq_test::ReadFile(vq_test::LibLogFileIn(dir_.path()));
  const std::string taken = "server_address=\"" + sims_[1]->addr() + "\" server_port=" + std::to_string(sims_[1]->port());
  EXPECT_NE(log.find(taken), std::string::npos) << "the open logs the server it took";
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace lb_service_e2e
