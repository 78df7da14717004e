// SPDX-License-Identifier: Apache-2.0
// The framing layer on live sessions against the simulated HSM: every
// special reply header, notification blocks, and every transport failure
// class, on clear and TLS connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hsm_sim_fixture.h"
#include "core/session_context.h"
#include "transport/framing.h"
#include "velkor.h"
#include "vq_memory.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using vq_test::HsmSim;

class FramingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every open here must make its own connection: no session cache.
    ::setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    ::unsetenv("HSM_DISABLE_SESSION_CACHE");
    sim_ = new HsmSim({.addr = "127.0.0.33"});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    DFinalize();
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Clear());
    ASSERT_TRUE(sim_->Control(R"({"cmd": "set", "tls_max": null})").find("true") != std::string::npos);
  }

  static AUTH_PWD Anonymous(const HsmSim& sim) {
    AUTH_PWD rec{};
    std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
    rec.nPort = sim.port();
    return rec;
  }
  // Each open makes its own connection (the session cache would hand back an
  // earlier one); flags 0 stays 0, as it has a meaning of its own.
  static int Open(HSESSIONCTX* h, DWORD flags) {
    if (flags != 0) flags |= CACHE_BYPASS;
    AUTH_PWD rec = Anonymous(*sim_);
    return DOpenSession(h, AUTH_TYPE_ANONYMOUS, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  static nlohmann::json LastRecord() {
    auto all = nlohmann::json::parse(sim_->Records());
    return all["records"].back();
  }
  // The probe {1, 0}: the simulator's plain round trip (or a scripted reply).
  static int SendProbe(HSESSIONCTX h) {
    MSG_HEADER req(1, 0);
    return SendData(h, &req, sizeof(req));
  }

  static HsmSim* sim_;
};
HsmSim* FramingE2E::sim_ = nullptr;

struct Session {
  HSESSIONCTX h = nullptr;
  ~Session() { DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE); }
};

// Every special reply header, read on a live session with scripted replies.
TEST_F(FramingE2E, SpecialReplyHeaders) {
  for (DWORD flags : {DWORD(CLEAR_CONN), DWORD(ENCRYPTED_CONN)}) {
    Session s;
    ASSERT_EQ(Open(&s.h, flags), D_SUCCESS);
    SESSION_CTX* ctx = AsSession(s.h);

    ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5013})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    EXPECT_EQ(RecvReturnCodeOnly(s.h, 0), 5013);
    EXPECT_EQ(ctx->nRemovePhysically, 0);

    ASSERT_TRUE(sim_->Script(R"({"kind": "end_of_list", "id": 77})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    std::vector<BYTE> v;
    EXPECT_EQ(RecvDataInAlloc(s.h, v, 0), D_NO_MORE_OBJECT);

    ASSERT_TRUE(sim_->Script(R"({"kind": "header", "id": 4294967283, "len": 50})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    char buf[16];
    int len = sizeof(buf);
    EXPECT_EQ(RecvDataOutAlloc(s.h, buf, &len, 0), D_SUCCESS);
    EXPECT_EQ(len, 0);

    ASSERT_TRUE(sim_->Script(R"({"kind": "header", "id": 0, "len": 100})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    char* out = nullptr;
    ASSERT_EQ(RecvData(s.h, &out, &len, 1), D_SUCCESS);
    EXPECT_EQ(len, 8);
    Free(out);

    ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "id": 0, "payload_size": 100})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    ASSERT_EQ(RecvData(s.h, &out, &len, 0), D_SUCCESS);
    EXPECT_EQ(len, 108);
    EXPECT_EQ(static_cast<BYTE>(out[8 + 99]), 99);
    Free(out);

    ASSERT_TRUE(sim_->Script(R"({"kind": "reply", "payload_size": 20, "split": [3, 9]})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    len = 10;
    EXPECT_EQ(RecvDataOutAlloc(s.h, buf, &len, 0), D_MORE_DATA);
    EXPECT_EQ(len, 20);
    ASSERT_EQ(SendProbe(s.h), 8);  // drained: the next request works
    EXPECT_EQ(RecvReturnCodeOnly(s.h, 0), D_SUCCESS);

    ASSERT_TRUE(sim_->Script(R"({"kind": "chunks", "sizes": [100, 50]})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    MSG_HEADER h{};
    char* acc = nullptr;
    int total = 0;
    BOOL more = TRUE;
    while (more) ASSERT_EQ(RecvDataDecode(s.h, &h, &acc, &total, &more), D_SUCCESS);
    EXPECT_EQ(total, 150);
    Free(acc);

    ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5002})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    EXPECT_EQ(RecvReturnCodeOnly(s.h, 0), 5002);
    EXPECT_EQ(ctx->nRemovePhysically, 1);
  }
}

TEST_F(FramingE2E, NotificationBlocks) {
  Session s;
  ASSERT_EQ(Open(&s.h, ENCRYPTED_CONN), D_SUCCESS);
  std::string block(32768, 'b');
  ASSERT_TRUE(sim_->Script(R"({"kind": "notify", "payload_size": 32768})"));
  std::string reply(32768, '\0');
  DWORD len = static_cast<DWORD>(reply.size());
  ASSERT_EQ(SendRecvNotifyData(AsSession(s.h), block.data(), 32768, reply.data(), &len), D_SUCCESS);
  EXPECT_EQ(len, 32768u);
  auto rec = LastRecord();
  EXPECT_EQ(rec["requests"].back()["code"], 0xFFFFFFFCu);
  EXPECT_EQ(rec["requests"].back()["payload_len"], 32768);
  std::string too_big(32769, 'b');
  EXPECT_EQ(SendRecvNotifyData(AsSession(s.h), too_big.data(), 32769, reply.data(), &len), D_INVALID_DATA_LENGTH);
  // A reply past the caller's buffer is drained, not left on the wire.
  ASSERT_TRUE(sim_->Script(R"({"kind": "notify", "payload_size": 40000})"));
  len = static_cast<DWORD>(reply.size());
  EXPECT_EQ(SendRecvNotifyData(AsSession(s.h), block.data(), 16, reply.data(), &len), D_MORE_DATA);
  EXPECT_EQ(len, 40000u);
  ASSERT_EQ(SendProbe(s.h), 8);
  EXPECT_EQ(RecvReturnCodeOnly(s.h, 0), D_SUCCESS);
}

// Each failure class, on clear and TLS sessions.
TEST_F(FramingE2E, TransportFailureClasses) {
  struct Case {
    const char* action;
    DWORD flags;
    int expected;
  } cases[] = {
      {R"({"kind": "close"})", CLEAR_CONN, D_RECV_FAILED},
      {R"({"kind": "close"})", ENCRYPTED_CONN, D_RECV_FAILED},
      {R"({"kind": "close_mid_header", "bytes": 5})", CLEAR_CONN, D_RECV_FAILED},
      {R"({"kind": "close_mid_header", "bytes": 3})", ENCRYPTED_CONN, D_RECV_FAILED},
      {R"({"kind": "reset"})", CLEAR_CONN, D_RESET_BY_PEER_ERROR},
      {R"({"kind": "reset"})", ENCRYPTED_CONN, D_RESET_BY_PEER_ERROR},
      {R"({"kind": "tls_close"})", ENCRYPTED_CONN, D_SSL_ZERO_RETURN_ERROR},
      {R"({"kind": "stall", "ms": 1500})", CLEAR_CONN, D_CONNECTION_TIMEDOUT_ERROR},
      {R"({"kind": "stall", "ms": 1500})", ENCRYPTED_CONN, D_CONNECTION_TIMEDOUT_ERROR},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_EQ(Open(&s.h, c.flags), D_SUCCESS);
    DWORD timeout = 300;
    ASSERT_EQ(DSetSessionParam(s.h, SP_RECV_TIMEOUT, reinterpret_cast<BYTE*>(&timeout), sizeof(timeout), 0),
              D_SUCCESS);
    ASSERT_TRUE(sim_->Script(c.action));
    ASSERT_EQ(SendProbe(s.h), 8);
    EXPECT_EQ(RecvReturnCodeOnly(s.h, 0), c.expected) << c.action << " flags=" << c.flags;
    EXPECT_EQ(AsSession(s.h)->nRemovePhysically, 1) << c.action;
  }
}

TEST_F(FramingE2E, PeerVanishingMidSend) {
  for (DWORD flags : {DWORD(CLEAR_CONN), DWORD(ENCRYPTED_CONN)}) {
    Session s;
    ASSERT_EQ(Open(&s.h, flags), D_SUCCESS);
    ASSERT_TRUE(sim_->Script(R"({"kind": "reset", "when": "header"})"));
    std::vector<char> req(8 + (8 << 20));
    MSG_HEADER hdr(1, static_cast<DWORD>(req.size() - 8));
    std::memcpy(req.data(), &hdr, sizeof(hdr));
    int rv = SendData(s.h, req.data(), static_cast<int>(req.size()));
    if (rv > 0) rv = RecvReturnCodeOnly(s.h, 0);  // the kernel took it all before the reset
    EXPECT_LT(rv, 0) << flags;
    EXPECT_EQ(AsSession(s.h)->nRemovePhysically, 1);
  }
}

}  // namespace
