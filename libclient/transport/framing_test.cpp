// SPDX-License-Identifier: Apache-2.0
// Framing edge cases over a socket pair: the peer end is written by the test
// directly, so every byte the client sees is known.
#include "transport/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "socket_peer_test.h"
#include "vq_memory.h"

namespace {

// Checks the framing layer byte by byte on one end of a socket pair while the test plays the HSM
// on the other. Replies are mostly written before the client call that reads them; they wait in
// the socket, so one thread can play both sides. Hdr and Filler build the wire bytes, the receive
// call under test takes them from ctx_, and PeerRead shows what the client sent. Many tests end
// with ExpectStreamInStep, which fails if the call before it left bytes behind or took too many.
std::string Hdr(uint32_t id, uint32_t len) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    // Least significant byte first, the id in bytes 0 to 3 and the length in 4 to 7: a length of
    // 100 becomes 64 00 00 00 in hex.
    out[i] = static_cast<char>(id >> (8 * i));
    out[4 + i] = static_cast<char>(len >> (8 * i));
  }
  return out;
}

// Bytes count up from base and wrap after 256, so a lost, repeated or shifted byte shows up in a
// comparison.
std::string Filler(size_t n, char base = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(base + static_cast<char>(i));
  return out;
}

class FramingPair : public vq_test::SocketPeerTest {
 protected:
  // Next request/reply must still work: the stream is in step.
  void ExpectStreamInStep() {
    // One stray byte left from an earlier reply would shift this header, and id 7 would no longer
    // match.
    PeerWrite(Hdr(7, 3) + "xyz");
    char buf[8] = {};
    int len = sizeof(buf);
    MSG_HEADER h{};
    EXPECT_EQ(RecvDataOutAlloc(ctx_.get(), h, buf, &len, 0), D_SUCCESS);
    EXPECT_EQ(h.dwID, 7u);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "xyz");
  }
};

TEST_F(FramingPair, SendWritesExactBytes) {
  MSG_HEADER h(0x11, 0xFFFFFFF3);
  EXPECT_EQ(SendData(ctx_.get(), &h, sizeof(h)), 8);
  EXPECT_EQ(PeerRead(8), Hdr(0x11, 0xFFFFFFF3));
}

TEST_F(FramingPair, HeaderSpecialValues) {
  struct Case {
    uint32_t id, len;
    int expected;
    int removal_mark;
  } cases[] = {
      {0xFFFFFFFF, 0x80000000u | 5002, 5002, 1},
      {0xFFFFFFFF, 0x80000000u | 5019, 5019, 1},
      {0xFFFFFFFF, 0x80000000u | 5123, 5123, 1},
      {0xFFFFFFFF, 0x80000000u | 5013, 5013, 0},
      {0x12345678, 0x7FFFFFFF, D_NO_MORE_OBJECT, 0},
      {0, 0x7FFFFFFF, D_NO_MORE_OBJECT, 0},
      {3, 0, D_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    // The mark stays set once an error sets it, so it is cleared for each case to show that case's
    // own effect.
    ctx_->nRemovePhysically = 0;
    PeerWrite(Hdr(c.id, c.len));
    MSG_HEADER h{};
    // Bit 31 flags an error and the remaining bits are the code: 0x80000000 | 5002 comes back as
    // 5002. Error and end-of-list headers carry no payload, which is why the cases can follow each
    // other on one stream.
    EXPECT_EQ(RecvHeader(ctx_.get(), h, FALSE), c.expected) << std::hex << c.id << " " << c.len;
    EXPECT_EQ(ctx_->nRemovePhysically, c.removal_mark) << std::hex << c.len;
  }
  ExpectStreamInStep();
}

TEST_F(FramingPair, HeaderOnlyForms) {
  struct Case {
    uint32_t id, len;
    DWORD params;
    int expected_total;  // RecvData's buffer size
  } cases[] = {
      {0, 100, 1, 8},
      {0xFFFFFFF3, 50, 0, 8},
      {0xFFFFFFF3, 50, 2, 8},
      {0, 100, 0, 108},
      {0, 100, 3, 108},  // only the whole value 1 makes id 0 header-only
  };
  for (const auto& c : cases) {
    std::string reply = Hdr(c.id, c.len);
    // For header-only cases the announced bytes are withheld, so a read that trusted the length
    // would block. The others return 8 + 100 = 108 bytes.
    if (c.expected_total > 8) reply += Filler(c.len);
    PeerWrite(reply);
    char* out = nullptr;
    int len = 0;
    ASSERT_EQ(RecvData(ctx_.get(), &out, &len, c.params), D_SUCCESS);
    EXPECT_EQ(len, c.expected_total);
    EXPECT_EQ(std::string(out, 8), Hdr(c.id, c.len));
    Free(out);
  }
  ExpectStreamInStep();
}

TEST_F(FramingPair, SmallBufferGetsMoreDataAndDrains) {
  PeerWrite(Hdr(1, 20) + Filler(20));
  char buf[10];
  int len = sizeof(buf);
  EXPECT_EQ(RecvDataOutAlloc(ctx_.get(), buf, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 20);
  ExpectStreamInStep();

  PeerWrite(Hdr(1, 20) + Filler(20));
  len = sizeof(buf);
  // With this flag a short buffer is no error: the first 10 bytes are kept, the length stays 10
  // and the other 10 are drained.
  EXPECT_EQ(RecvDataOutAlloc(ctx_.get(), buf, &len, VQ_RECV_DRAIN_NO_MORE_DATA), D_SUCCESS);
  EXPECT_EQ(len, 10);
  ExpectStreamInStep();

  PeerWrite(Hdr(1, 5000) + Filler(5000));
  // No caller buffer exists here, so all 5000 payload bytes have to be read and dropped before the
  // next reply.
  EXPECT_EQ(RecvReturnCodeOnly(ctx_.get(), 0), D_SUCCESS);
  ExpectStreamInStep();
  EXPECT_EQ(ctx_->nRemovePhysically, 0);
}

TEST_F(FramingPair, ReplyServedFromOneRead) {
  // Header and payload go out in one write of 12 bytes; the header read takes them all from the
  // socket and keeps the 4 it does not need.
  PeerWrite(Hdr(9, 4) + "abcd");
  MSG_HEADER h{};
  ASSERT_EQ(RecvHeader(ctx_.get(), h, FALSE), D_SUCCESS);
  // The payload is already in the receive buffer; close the peer so a second
  // socket read could only fail.
  EXPECT_EQ(ctx_->i_buff_len, 4);
  ClosePeer();
  char buf[4];
  ASSERT_EQ(RecvPayload(ctx_.get(), 4, buf, FALSE), D_SUCCESS);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(FramingPair, VectorAndAllocatingForms) {
  PeerWrite(Hdr(2, 6) + "vector");
  std::vector<BYTE> v;
  ASSERT_EQ(RecvDataInAlloc(ctx_.get(), v, 0), D_SUCCESS);
  EXPECT_EQ(std::string(v.begin(), v.end()), "vector");

  PeerWrite(Hdr(0xFFFFFFF3, 50));
  // The old contents must be gone after a header-only reply, or a caller would take 1, 2, 3 for
  // the payload.
  vq::SecureVector sv{1, 2, 3};
  ASSERT_EQ(RecvDataInAlloc(ctx_.get(), sv, 0), D_SUCCESS);
  EXPECT_TRUE(sv.empty());

  PeerWrite(Hdr(2, 3) + "abc");
  char* out = nullptr;
  int len = 0;
  MSG_HEADER h{};
  ASSERT_EQ(RecvDataInAlloc(ctx_.get(), &h, &out, &len), D_SUCCESS);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  Free(out);
  ExpectStreamInStep();
}

TEST_F(FramingPair, OversizedLengthRefusedAndMarked) {
  // 0x50000000 is above kMaxReplyPayloadLen (0x3FFFFFFF), so it is refused before any payload is
  // read or stored.
  PeerWrite(Hdr(2, 0x50000000));
  std::vector<BYTE> v;
  EXPECT_EQ(RecvDataInAlloc(ctx_.get(), v, 0), D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
  EXPECT_TRUE(v.empty());

  ctx_->nRemovePhysically = 0;
  // One below the end-of-list value 0x7FFFFFFF, so it counts as a length and is refused as too
  // large.
  PeerWrite(Hdr(2, 0x7FFFFFFE));
  char* out = nullptr;
  int len = 0;
  EXPECT_EQ(RecvData(ctx_.get(), &out, &len, 0), D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
}

TEST_F(FramingPair, StreamedChunksCollected) {
  // Bit 30 says another header follows, the lower bits give the chunk's size: 0x40000000 | 100 is
  // 100 bytes with more to come. The last header has the bit clear and length 0, which ends the
  // stream.
  PeerWrite(Hdr(0xFFFFFFFC, 0x40000000 | 100) + Filler(100) + Hdr(0xFFFFFFFC, 0x40000000 | 50) + Filler(50, 7) +
            Hdr(0xFFFFFFFC, 0));
  char* out = nullptr;
  DWORD out_len = 0;
  BYTE* out2 = nullptr;
  DWORD out2_len = 0;
  ASSERT_EQ(SendRecvNotifyDataInAlloc(ctx_.get(), "in", 2, &out, &out_len, &out2, &out2_len, 1), D_SUCCESS);
  EXPECT_EQ(out_len, 150u);
  EXPECT_EQ(out2_len, 150u);
  // Both outputs point at the same buffer, so it is freed once.
  EXPECT_EQ(reinterpret_cast<char*>(out2), out);
  EXPECT_EQ(std::string(out, 100), Filler(100));
  EXPECT_EQ(std::string(out + 100, 50), Filler(50, 7));
  Free(out);
  EXPECT_EQ(PeerRead(10), Hdr(0xFFFFFFFC, 2) + "in");
}

TEST_F(FramingPair, StreamEndingWithOtherIdFails) {
  PeerWrite(Hdr(0xFFFFFFFC, 0x40000000 | 100) + Filler(100) + Hdr(0xFFFFFFFC, 0x40000000 | 50) + Filler(50) +
            Hdr(0x1234, 0));
  char* out = nullptr;
  DWORD out_len = 0;
  // The 150 bytes already collected are given up when the closing header has a different id, and
  // the caller has nothing to free.
  EXPECT_EQ(SendRecvNotifyDataInAlloc(ctx_.get(), "x", 1, &out, &out_len, nullptr, nullptr, 1), D_ERROR_NOTIFY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
}

TEST_F(FramingPair, NotificationSizeLimit) {
  std::string data(32768, 'n');
  PeerWrite(Hdr(0xFFFFFFFC, 2) + "ok");
  char buf[16];
  DWORD len = sizeof(buf);
  ASSERT_EQ(SendRecvNotifyData(ctx_.get(), data.data(), 32768, buf, &len), D_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(PeerRead(8), Hdr(0xFFFFFFFC, 32768));
  EXPECT_EQ(PeerRead(32768), data);

  std::string too_big(32769, 'n');
  len = sizeof(buf);
  EXPECT_EQ(SendRecvNotifyData(ctx_.get(), too_big.data(), 32769, buf, &len), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(SendRecvNotifyDataInAlloc(ctx_.get(), too_big.data(), 32769, nullptr, nullptr, nullptr, nullptr, 1),
            D_INVALID_DATA_LENGTH);
  // Nothing was sent for the refused blocks.
  PeerWrite(Hdr(0x55, 0));
  MSG_HEADER h{};
  char unused[1];
  int n = 0;
  EXPECT_EQ(RecvDataOutAlloc(ctx_.get(), h, unused, &n, 0), D_SUCCESS);
  EXPECT_EQ(h.dwID, 0x55u);
}

TEST_F(FramingPair, NotificationReplyWithOtherId) {
  PeerWrite(Hdr(0x20, 1) + "z");
  char buf[4];
  DWORD len = sizeof(buf);
  // The wrong id is an error, yet its one payload byte is still consumed, which keeps the session
  // usable.
  EXPECT_EQ(SendRecvNotifyData(ctx_.get(), "a", 1, buf, &len), D_ERROR_NOTIFY);
  ExpectStreamInStep();
}

TEST_F(FramingPair, PeerCloseMidHeader) {
  PeerWrite(Hdr(1, 4).substr(0, 3));
  ClosePeer();
  MSG_HEADER h{};
  EXPECT_EQ(RecvHeader(ctx_.get(), h, FALSE), D_RECV_FAILED);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
  // The 3 header bytes that did arrive are discarded, so they cannot be taken for the start of a
  // later reply.
  EXPECT_EQ(ctx_->i_buff_len, 0);
}

TEST_F(FramingPair, PeerCloseMidPayloadReleasesBuffer) {
  PeerWrite(Hdr(1, 100) + Filler(10));
  ClosePeer();
  // A non-null start value proves that the failing call itself sets the pointer to null; a caller
  // that frees it on error relies on that.
  char* out = reinterpret_cast<char*>(0x1);
  int len = 0;
  EXPECT_EQ(RecvData(ctx_.get(), &out, &len, 0), D_RECV_FAILED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FramingPair, ReceiveTimeout) {
  // Seconds and microseconds: 100 ms, with the peer silent but still connected.
  ClientRecvTimeout({0, 100 * 1000});
  MSG_HEADER h{};
  EXPECT_EQ(RecvHeader(ctx_.get(), h, FALSE), D_CONNECTION_TIMEDOUT_ERROR);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
}

TEST_F(FramingPair, SendToVanishedPeerDoesNotKillProcess) {
  ClosePeer();
  std::string big(1 << 20, 'q');
  int rv = SendData(ctx_.get(), big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(rv, D_RESET_BY_PEER_ERROR);  // EPIPE, not SIGPIPE
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
}

TEST_F(FramingPair, SendFailureMarksOnlyWhenAsked) {
  ClosePeer();
  MSG_HEADER h(1, 0);
  // FALSE leaves the marking to the caller: the send fails but nRemovePhysically stays 0.
  EXPECT_LT(SendDataEx(ctx_.get(), &h, sizeof(h), FALSE), 0);
  EXPECT_EQ(ctx_->nRemovePhysically, 0);
}

TEST_F(FramingPair, RawBlocksAndDecode) {
  PeerWrite("rawdata!");
  char buf[8];
  int len = 8;
  ASSERT_EQ(RecvDataOnly(ctx_.get(), buf, &len), D_SUCCESS);
  EXPECT_EQ(std::string(buf, 8), "rawdata!");

  PeerWrite(Hdr(0x77, 0x40000000 | 3) + "abc");
  MSG_HEADER h{};
  char* acc = nullptr;
  int total = 0;
  BOOL more = FALSE;
  ASSERT_EQ(RecvDataDecode(ctx_.get(), &h, &acc, &total, &more), D_SUCCESS);
  EXPECT_TRUE(more);
  // The more flag is stripped from the returned header: 0x40000003 becomes 3.
  EXPECT_EQ(h.dwPayloadLen, 3u);
  PeerWrite(Hdr(0x77, 0));
  // acc and total carry over from the first call. The empty closing chunk adds nothing, so total
  // stays 3.
  ASSERT_EQ(RecvDataDecode(ctx_.get(), &h, &acc, &total, &more), D_SUCCESS);
  EXPECT_FALSE(more);
  EXPECT_EQ(total, 3);
  Free(acc);

  PeerWrite(Hdr(0x99, 0x40000000 | 2) + "zz");
  char* spb = nullptr;
  // Header and payload come back together, 8 + 2 = 10 bytes, and the header copy has bit 30
  // cleared.
  ASSERT_EQ(RecvSPBDecodeEnd(ctx_.get(), &spb, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(std::string(spb, 8), Hdr(0x99, 2));
  Free(spb);
}

TEST(MsgHeader, Operations) {
  MSG_HEADER h(5, 0);
  // The argument counts the header: 20 - 8 leaves a payload of 12, and the send size adds the 8
  // back.
  h.SetPayloadLenMinusHeader(20);
  EXPECT_EQ(h.dwPayloadLen, 12u);
  EXPECT_EQ(h.GetSendSize(), 20u);
  h.SetID(9);
  h.SetPayloadLen(3);
  EXPECT_EQ(h.dwID, 9u);
  EXPECT_EQ(h.GetSendSize(), 11u);
  EXPECT_TRUE(IsIgnoreHeaderPayload(0, 1));
  EXPECT_FALSE(IsIgnoreHeaderPayload(0, 3));
  EXPECT_TRUE(IsIgnoreHeaderPayload(0xFFFFFFF3, 0));
  EXPECT_FALSE(IsIgnoreHeaderPayload(1, 1));
}

}  // namespace
