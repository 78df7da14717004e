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

#include "anonymous_sim_test.h"
#include "hsm_sim_fixture.h"
#include "core/session_context.h"
#include "transport/framing.h"
#include "velkor.h"
#include "vq_memory.h"


namespace {

using vq_test::HsmSim;

// Drives live sessions through the send and receive calls of the framing layer and checks both the
// result and the removal mark nRemovePhysically. The order of each step is fixed: a reply or fault
// is scripted first, the probe is sent next, and the receive call under test then meets what was
// scripted. A probe sent with no script waiting gets an ordinary successful reply, so it doubles
// as proof that the earlier reply was read to its last byte. Tests that loop over the connection
// flags run the same steps on clear and TLS sessions.
class FramingE2E : public vq_test::AnonymousSimTest<FramingE2E> {
 public:
  static constexpr const char* kAddr = "127.0.0.33";

 protected:
  // The probe {1, 0}: the simulator's plain round trip (or a scripted reply).
  static int SendProbe(HSESSIONCTX h) {
    MSG_HEADER req(1, 0);
    // The header announces no payload, so it is the whole request and a full send returns 8.
    return SendData(h, &req, sizeof(req));
  }
};

struct Session {
  HSESSIONCTX h = nullptr;
  // Runs after an early ASSERT return as well, and asks for removal from the cache so that a
  // session with a scripted fault is not handed to a later open.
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
    // An error reply is complete in itself and 5013 leaves the session usable; 5002 at the end of
    // the loop does set the mark.
    EXPECT_EQ(ctx->nRemovePhysically, 0);

    ASSERT_TRUE(sim_->Script(R"({"kind": "end_of_list", "id": 77})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    std::vector<BYTE> v;
    EXPECT_EQ(RecvDataInAlloc(s.h, v, 0), D_NO_MORE_OBJECT);

    // 4294967283 is 0xFFFFFFF3, an id whose announced length is not followed by bytes. Waiting for
    // the 50 would stall, so the read must stop after the header and report length 0.
    ASSERT_TRUE(sim_->Script(R"({"kind": "header", "id": 4294967283, "len": 50})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    char buf[16];
    int len = sizeof(buf);
    EXPECT_EQ(RecvDataOutAlloc(s.h, buf, &len, 0), D_SUCCESS);
    EXPECT_EQ(len, 0);

    ASSERT_TRUE(sim_->Script(R"({"kind": "header", "id": 0, "len": 100})"));
    ASSERT_EQ(SendProbe(s.h), 8);
    char* out = nullptr;
    // Params 1 makes id 0 header-only too: the 100 is ignored and the buffer holds just the 8
    // header bytes.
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
    // Room for 10 bytes of a 20-byte payload: the call reports the full size and discards what did
    // not fit.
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
    // Starts TRUE to enter the loop. Each call appends to acc and adds to total, so 100 and then
    // 50 give 150, and the end of the stream clears it.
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
    // 300 ms is well under the 1500 ms stall, so the time-out comes before the peer acts.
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
    // An 8-byte header and 8 MiB of payload, 8388616 bytes, more than socket buffers normally take
    // at once, so the reset can strike while the send is still running.
    std::vector<char> req(8 + (8 << 20));
    MSG_HEADER hdr(1, static_cast<DWORD>(req.size() - 8));
    std::memcpy(req.data(), &hdr, sizeof(hdr));
    int rv = SendData(s.h, req.data(), static_cast<int>(req.size()));
    if (rv > 0) rv = RecvReturnCodeOnly(s.h, 0);  // the kernel took it all before the reset
    // Only the sign is checked, since timing decides which call meets the reset and with which
    // error.
    EXPECT_LT(rv, 0) << flags;
    EXPECT_EQ(AsSession(s.h)->nRemovePhysically, 1);
  }
}

}  // namespace
