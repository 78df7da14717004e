// SPDX-License-Identifier: Apache-2.0
// The stream forms of the request path (lists, raw byte streams, chunked
// uploads) over a socket pair whose peer end the test plays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "core/session_context.h"
#include "socket_peer_test.h"
#include "transport/wire.h"

namespace {

using vq::wire::ListingHooks;
using vq::wire::ReplyHeader;
using vq::wire::Request;
using vq::wire::Upload;

// Lays out the eight header bytes as the id and then the length, each with its low byte first: the
// cast to char keeps the low eight bits of every shift. Id 40 with length 1 becomes 28 00 00 00 01
// 00 00 00. Flag bits go in already joined to `len`.
std::string WireStreamHdr(uint32_t id, uint32_t len) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(id >> (8 * i));
    out[4 + i] = static_cast<char>(len >> (8 * i));
  }
  return out;
}

// The length word is the bare payload size, so Item("") is a header with length 0: an empty item,
// not the end of a list.
std::string Item(const std::string& payload) { return WireStreamHdr(0, static_cast<uint32_t>(payload.size())) + payload; }
// The mark is told by its length word; the id beside it is just what this constant happens to use.
const std::string kEnd = WireStreamHdr(0, VQ_HDR_END_OF_LIST_LEN);

// The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd they repeat only after 256 bytes, so a
// payload shifted by fewer bytes than that no longer compares equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Adds the two outcomes a stream can have for its session. ExpectInStep proves that the next reply
// is read from its first byte; ExpectBroken proves that the session refuses further calls. Both
// need the peer to have read the test's own requests first, since they look at what arrives next.
class WireStream : public vq_test::SocketPeerTest {
 protected:
  HSESSIONCTX session() { return ctx_.get(); }

  // Writes from a thread, for replies larger than the socket buffer.
  std::thread PeerWriteLater(std::string bytes) {
    // The thread owns its copy of the bytes, as the argument is gone by the time it runs. It uses
    // the fixture, so the test has to join it before it ends.
    return std::thread([this, b = std::move(bytes)] { PeerWrite(b); });
  }

  // A plain exchange still works: the stream is in step.
  void ExpectInStep() {
    // The reply is queued before the request is sent, which lets one thread play both ends. Any
    // byte left over from the stream under test would be taken for this header and fail the
    // exchange.
    PeerWrite(WireStreamHdr(0, 0));
    Request r(77);
    EXPECT_EQ(vq::wire::Exchange(session(), r, vq::wire::CodeOnly{}), D_SUCCESS);
    // A request of an earlier step that the peer has not read yet would turn up here instead.
    EXPECT_EQ(PeerRead(8), WireStreamHdr(77, 0));
  }
  // The session refuses at once with `code` and sends nothing.
  void ExpectBroken(int code) {
    // The code is kept on the session itself, so it outlives the call, upload or stream object
    // that met the failure.
    EXPECT_EQ(ctx_->nStreamFault, code);
    EXPECT_EQ(ctx_->nRemovePhysically, 1);
    Request r(77);
    // A sender, a list reader and a raw reader must all give the stored code. None may touch the
    // socket, where the remains of the broken stream could pass for a reply.
    EXPECT_EQ(vq::wire::Exchange(session(), r, vq::wire::CodeOnly{}), code);
    std::vector<BYTE> item;
    EXPECT_EQ(vq::wire::NextItem(session(), &item), code);
    BYTE b;
    EXPECT_EQ(vq::wire::ReadRaw(session(), &b, 1), code);
    EXPECT_TRUE(PeerHasNothing());
  }

  // `finals` counts the closing calls: 1 is expected after a list that ended, failed or was
  // stopped, and 0 after the callback itself refused.
  struct Listed {
    std::vector<std::string> items;
    int finals = 0;
  };
  // The hooks keep a reference to `out`, which must outlive the listing. The item is stored before
  // the stop test, so the size compared is at least 1 and the default of -1 never matches; with
  // stop_after 1 the first item is kept and the stop code returned.
  ListingHooks Collect(Listed& out, int stop_after = -1, int stop_code = D_INVALID_RESPONSE) {
    ListingHooks hooks;
    hooks.on_item = [&out, stop_after, stop_code](const ReplyHeader&, std::vector<BYTE>& item) {
      out.items.emplace_back(item.begin(), item.end());
      return static_cast<int>(out.items.size()) == stop_after ? stop_code : D_SUCCESS;
    };
    hooks.on_final = [&out] { ++out.finals; };
    return hooks;
  }
};

// ---------------------------------------------------------------- lists

TEST_F(WireStream, ListShortAndLongItemsUntilTheEndMark) {
  const std::string big = Pattern(300000);  // several read steps, more than the socket buffer
  // The empty item in the middle shows that length 0 does not end the list.
  std::thread peer = PeerWriteLater(Item("a") + Item("") + Item(big) + kEnd);
  Listed got;
  Request req(40);
  req.U8(1);
  EXPECT_EQ(vq::wire::RunListing(session(), req, Collect(got)), D_SUCCESS);
  peer.join();
  // Eight header bytes and the one body byte put by U8(1).
  EXPECT_EQ(PeerRead(9), WireStreamHdr(40, 1) + "\x01");
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(got.items[0], "a");
  EXPECT_EQ(got.items[1], "");
  EXPECT_EQ(got.items[2], big);
  EXPECT_EQ(got.finals, 1);
  ExpectInStep();
}

TEST_F(WireStream, ListWithoutEndMarkBreaksTheSession) {
  // One whole item, then the connection ends where the next header should begin.
  PeerWrite(Item("one"));
  PeerShutdownWrite();  // the HSM goes away before its end mark
  Listed got;
  Request req(40);
  EXPECT_EQ(vq::wire::RunListing(session(), req, Collect(got)), D_RECV_FAILED);
  EXPECT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.finals, 1);  // the caller's callback still gets its closing call
  // Takes the listing request off the peer's end, so that the later check for silence sees only
  // what a refused call might send.
  PeerRead(8);
  ExpectBroken(D_RECV_FAILED);
}

TEST_F(WireStream, ListStoppedByTheCallerIsDrainedToItsEnd) {
  // When the callback stops at the first item, two items and the end mark are still on their way.
  // They must be read and dropped, or the next exchange would take item "2" for its reply.
  PeerWrite(Item("1") + Item("2") + Item("3") + kEnd);
  Listed got;
  Request req(40);
  EXPECT_EQ(vq::wire::RunListing(session(), req, Collect(got, 1)), D_INVALID_RESPONSE);
  EXPECT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.finals, 1);
  PeerRead(8);
  ExpectInStep();

  // A refusing callback gets no closing call.
  PeerWrite(Item("1") + Item("2") + kEnd);
  Listed refused;
  // D_CALLBACK_ERROR is what holds back the closing call; the stop with D_INVALID_RESPONSE above
  // still got one. The rest of the list is drained in both cases.
  EXPECT_EQ(vq::wire::RunListing(session(), req, Collect(refused, 1, D_CALLBACK_ERROR)), D_CALLBACK_ERROR);
  EXPECT_EQ(refused.finals, 0);
  PeerRead(8);
  ExpectInStep();
}

TEST_F(WireStream, ListEndsOnAnErrorReplyOrAnEndReplyTheCallerKnows) {
  // An error reply ends the list by itself, with no end mark after it. The result is the code
  // without the error bit, 5004, and the session stays usable.
  PeerWrite(Item("x") + WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5004));
  Listed got;
  Request req(40);
  EXPECT_EQ(vq::wire::RunListing(session(), req, Collect(got)), 5004);
  EXPECT_EQ(got.finals, 1);
  PeerRead(8);
  ExpectInStep();

  // A stream whose end reply has id 0 and a status in its length word.
  PeerWrite(WireStreamHdr(9, 2) + "ab" + WireStreamHdr(0, 1234));
  Listed ip;
  ListingHooks hooks = Collect(ip);
  // Without this flag the header (0, 1234) would announce 1234 payload bytes, and the listing
  // would wait for bytes that never come.
  hooks.recv_flags = VQ_RECV_ID0_NO_PAYLOAD;
  DWORD status = 0;
  // The end reply is recognised from its header alone and is not passed to on_item, which is why
  // only "ab" is collected. Its status reaches the caller through the capture; RunListing itself
  // still returns D_SUCCESS.
  hooks.is_end = [&](const ReplyHeader& h) {
    if (h.id != 0) return false;
    status = h.payload_len;
    return true;
  };
  EXPECT_EQ(vq::wire::RunListing(session(), req, hooks), D_SUCCESS);
  EXPECT_EQ(ip.items, std::vector<std::string>{"ab"});
  EXPECT_EQ(status, 1234u);
  PeerRead(8);
  ExpectInStep();
}

TEST_F(WireStream, ListItemOverTheBoundIsRefusedAndBreaksTheSession) {
  // One byte over the bound, with no payload behind it: the refusal has to come from the header,
  // before any attempt to read the item.
  PeerWrite(WireStreamHdr(0, vq::wire::kMaxPayloadLen + 1));
  std::vector<BYTE> item;
  EXPECT_EQ(vq::wire::NextItem(session(), &item), D_INVALID_PACKAGE_SIZE);
  EXPECT_TRUE(item.empty());
  ExpectBroken(D_INVALID_PACKAGE_SIZE);
}

TEST_F(WireStream, NextItemHandsOutItemsAndTheEndMark) {
  PeerWrite(WireStreamHdr(3, 2) + "hi" + kEnd);
  std::vector<BYTE> item;
  ReplyHeader h;
  ASSERT_EQ(vq::wire::NextItem(session(), &item, {.header = &h}), D_SUCCESS);
  EXPECT_EQ(std::string(item.begin(), item.end()), "hi");
  EXPECT_EQ(h.id, 3u);
  // The end mark is a normal result and not a fault: the session is in step after it. The null
  // item pointer on the next call is refused without harm to the stream either.
  EXPECT_EQ(vq::wire::NextItem(session(), &item), D_NO_MORE_OBJECT);
  EXPECT_EQ(vq::wire::NextItem(session(), nullptr), D_INVALID_PARAM);
  ExpectInStep();
}

// ---------------------------------------------------------------- raw streams

TEST_F(WireStream, RawStreamIntoASinkShortAndLong) {
  // Nothing at all, less than one piece, exactly one piece, and many: 250001 is 61 pieces of 4096
  // and a last one of 145.
  for (size_t n : {size_t{0}, size_t{5}, size_t{4096}, size_t{250001}}) {
    const std::string body = Pattern(n);
    std::thread peer = PeerWriteLater(body);
    std::string got;
    // Starts at a value that no round expects, so the round with n = 0 shows that the count is set
    // even when nothing is read.
    uint64_t received = 99;
    EXPECT_EQ(vq::wire::ReadRawTo(
                  session(), n, 4096,
                  [&](const BYTE* p, size_t k) {
                    EXPECT_LE(k, 4096u);
                    got.append(reinterpret_cast<const char*>(p), k);
                    return D_SUCCESS;
                  },
                  &received),
              D_SUCCESS)
        << n;
    peer.join();
    EXPECT_EQ(got, body) << n;
    EXPECT_EQ(received, n);
  }
  ExpectInStep();
}

TEST_F(WireStream, RawSinkFailureLeavesTheRestUnreadAndBreaksTheSession) {
  // The pieces are 4096, 4096 and 1808 bytes. The sink refuses the second, which is already off
  // the socket and so counts as received: 8192. The last 1808 stay unread and would be taken for a
  // header, so the session is lost, with the sink's own code.
  PeerWrite(Pattern(10000));
  int calls = 0;
  uint64_t received = 0;
  EXPECT_EQ(vq::wire::ReadRawTo(
                session(), 10000, 4096, [&](const BYTE*, size_t) { return ++calls == 2 ? D_FILE_ACCESS_ERROR : 0; },
                &received),
            D_FILE_ACCESS_ERROR);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(received, 8192u);
  ExpectBroken(D_FILE_ACCESS_ERROR);
}

TEST_F(WireStream, RawSinkFailureOnTheLastPieceKeepsTheSessionInStep) {
  // All 100 bytes fit into one piece, so nothing is left unread when the sink fails. The call
  // reports the failure, but the next reply starts where it should.
  PeerWrite(Pattern(100));
  EXPECT_EQ(vq::wire::ReadRawTo(session(), 100, 4096, [](const BYTE*, size_t) { return D_FILE_ACCESS_ERROR; }),
            D_FILE_ACCESS_ERROR);
  EXPECT_EQ(ctx_->nStreamFault, 0);
  ExpectInStep();
}

TEST_F(WireStream, RawStreamCutShortBreaksTheSession) {
  PeerWrite(Pattern(10));
  PeerShutdownWrite();
  std::string got;
  uint64_t received = 0;
  // Ten bytes arrive for pieces of four: two whole pieces reach the sink, and the last two bytes
  // are neither handed on nor counted.
  EXPECT_EQ(vq::wire::ReadRawTo(
                session(), 20, 4,
                [&](const BYTE* p, size_t k) {
                  got.append(reinterpret_cast<const char*>(p), k);
                  return D_SUCCESS;
                },
                &received),
            D_RECV_FAILED);
  EXPECT_EQ(received, 8u);  // whole pieces only
  EXPECT_EQ(got, Pattern(8));
  ExpectBroken(D_RECV_FAILED);
}

TEST_F(WireStream, RawStepOutsideItsRangeIsRefused) {
  auto sink = [](const BYTE*, size_t) { return D_SUCCESS; };
  // The step must lie between 1 and 65536. Both wrong steps and the empty sink are refused before
  // anything is read, so the session keeps a clean mark.
  EXPECT_EQ(vq::wire::ReadRawTo(session(), 10, 0, sink), D_INVALID_PARAM);
  EXPECT_EQ(vq::wire::ReadRawTo(session(), 10, (64u << 10) + 1, sink), D_INVALID_PARAM);
  EXPECT_EQ(vq::wire::ReadRawTo(session(), 10, 16, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(ctx_->nStreamFault, 0);
}

TEST_F(WireStream, HeaderThenPayloadReadAsAStream) {
  PeerWrite(WireStreamHdr(0xFFFFFFF0u, 4) + "evnt" + WireStreamHdr(0xFFFFFFF0u, 3) + "abc");
  ReplyHeader h;
  ASSERT_EQ(vq::wire::ReadHeader(session(), &h), D_SUCCESS);
  EXPECT_EQ(h.id, 0xFFFFFFF0u);
  EXPECT_EQ(h.payload_len, 4u);
  char text[4];
  ASSERT_EQ(vq::wire::ReadPayload(session(), text, 4), D_SUCCESS);
  EXPECT_EQ(std::string(text, 4), "evnt");
  ASSERT_EQ(vq::wire::ReadHeader(session(), &h), D_SUCCESS);
  // A null destination still takes the three bytes off the stream; skipping the call would leave
  // "abc" to be read as the next header.
  EXPECT_EQ(vq::wire::ReadPayload(session(), nullptr, h.payload_len), D_SUCCESS);  // dropped
  ExpectInStep();

  PeerWrite(WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5013) + kEnd);
  // An error reply and an end mark become return codes and have no payload to fetch, so the
  // following header can be read at once.
  EXPECT_EQ(vq::wire::ReadHeader(session(), &h), 5013);
  EXPECT_EQ(vq::wire::ReadHeader(session(), &h), D_NO_MORE_OBJECT);
  // The length is the caller's here, not one from a header just read, yet one over the bound
  // breaks the session all the same.
  EXPECT_EQ(vq::wire::ReadPayload(session(), nullptr, vq::wire::kMaxPayloadLen + 1), D_INVALID_PACKAGE_SIZE);
  ExpectBroken(D_INVALID_PACKAGE_SIZE);
}

// A reply followed by a stream, both in the peer's one send: the stream's
// first bytes arrive in the same read as the reply. Declared, they are left
// to the reader that follows; undeclared, or behind a failure, they break
// the session.
TEST_F(WireStream, StreamInTheSameSendAsItsReply) {
  const std::string stream = Pattern(5000);
  // `len` always has eight bytes, so `sink_size` may not be more than that. The captured session()
  // call is made anew each time, after any Open.
  const auto exchange = [&](bool more_follows, int sink_size) {
    BYTE len[8];
    Request req(65);
    return vq::wire::Exchange(session(), req, vq::wire::ExactSize{len, static_cast<size_t>(sink_size)},
                              {.more_follows = more_follows});
  };
  // The rounds share one session, so a byte lost or left over in one of them would spoil the reply
  // of the next.
  for (int run = 0; run < 20; ++run) {
    PeerWrite(Item("12345678") + stream);
    ASSERT_EQ(exchange(true, 8), D_SUCCESS) << "run " << run;
    std::string got(stream.size(), '\0');
    ASSERT_EQ(vq::wire::ReadRaw(session(), got.data(), got.size()), D_SUCCESS);
    EXPECT_EQ(got, stream);
    EXPECT_EQ(PeerRead(8), WireStreamHdr(65, 0));
  }
  ExpectInStep();

  // In each case stream bytes lie behind a reply with nobody left to read them. Without such bytes
  // a reply of another size or an error reply would leave the session in step.
  const struct {
    const char* name;
    std::string answer;
    bool more_follows;
    int sink_size;
    int rv;
  } cases[] = {
      {"stream not declared", Item("12345678") + stream, false, 8, D_INVALID_RESPONSE},
      {"reply of another size", Item("1234") + stream, true, 8, D_INVALID_RESPONSE},
      {"error reply", WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5013) + stream, true, 8, 5013},
  };
  for (const auto& c : cases) {
    // A new pair for each case, since the one before ended with a broken session.
    Open(SOCK_STREAM);
    PeerWrite(c.answer);
    EXPECT_EQ(exchange(c.more_follows, c.sink_size), c.rv) << c.name;
    PeerRead(8);
    // The session's code is the same in all three cases, even where the call itself answered the
    // HSM's 5013.
    ExpectBroken(D_INVALID_RESPONSE);
  }
}

// ---------------------------------------------------------------- uploads

TEST_F(WireStream, UploadGoesOutInChunksOfAtMostTheLimit) {
  Open(SOCK_SEQPACKET);  // one write is one packet
  const std::string body = Pattern(10000);
  Upload up(session(), 4096);
  // All cuts its data by the limit into 4096, 4096 and 1808 bytes. Chunk sends its two bytes as a
  // write of their own and does not join them to the short piece before.
  up.All(body.data(), body.size()).Chunk("xy", 2);
  EXPECT_EQ(up.status(), D_SUCCESS);
  EXPECT_EQ(up.sent(), 10002u);
  EXPECT_EQ(PeerReadPacket(20000), body.substr(0, 4096));
  EXPECT_EQ(PeerReadPacket(20000), body.substr(4096, 4096));
  EXPECT_EQ(PeerReadPacket(20000), body.substr(8192));
  EXPECT_EQ(PeerReadPacket(20000), "xy");
  PeerWrite(WireStreamHdr(0, 0));
  EXPECT_EQ(up.Reply(), D_SUCCESS);
  PeerWrite(WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5020));
  // Each Reply reads one header, so a protocol with several answers can call it again; an error
  // reply gives its code.
  EXPECT_EQ(up.Reply(), 5020);
}

TEST_F(WireStream, UploadChunkOverTheLimitKeepsTheFirstFailure) {
  Upload up(session(), 16);
  up.Chunk("0123456789", 10);
  const std::string too_long(17, 'z');
  // Chunk does not split as All does: 17 bytes against a limit of 16 are refused whole. From then
  // on the chained calls do nothing, so "ok" is not sent and Fail does not replace the code.
  up.Chunk(too_long.data(), too_long.size()).Chunk("ok", 2).Fail(D_FILE_ACCESS_ERROR);
  EXPECT_EQ(up.status(), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(up.sent(), 10u);
  EXPECT_EQ(PeerDrain(), "0123456789");  // nothing after the refused chunk
  // Its reply is not read: the failure is the result.
  EXPECT_EQ(up.Reply(), D_INVALID_DATA_LENGTH);
  ExpectBroken(D_INVALID_DATA_LENGTH);
}

TEST_F(WireStream, UploadSourceFailureBreaksTheSession) {
  Upload up(session(), 16);
  // Fail is how a caller reports that its own data ran out or could not be read. Three bytes are
  // already with the peer, which still expects more, so the session cannot be used again.
  up.Chunk("abc", 3).Fail(D_FILE_ACCESS_ERROR);
  EXPECT_EQ(up.status(), D_FILE_ACCESS_ERROR);
  EXPECT_EQ(up.Reply(), D_FILE_ACCESS_ERROR);
  PeerRead(3);
  ExpectBroken(D_FILE_ACCESS_ERROR);
}

TEST_F(WireStream, UploadOnABrokenSessionSendsNothing) {
  // Sets the mark by hand; the upload takes it over as its status instead of trying to send.
  ctx_->nStreamFault = D_RECV_FAILED;
  Upload up(session(), 16);
  up.Chunk("abc", 3);
  EXPECT_EQ(up.status(), D_RECV_FAILED);
  EXPECT_EQ(up.sent(), 0u);
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(WireStream, UploadSendFailureStillReadsThePeersReply) {
  // The peer refused part-way: it answered and stopped reading.
  PeerWrite(WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5030));
  // The order matters: the reply is written first, while the peer can still write. The shutdown
  // and close then make the client's send fail, but bytes already queued for the client can still
  // be read.
  shutdown(fds_[1], SHUT_RD);
  ::close(fds_[1]);
  // The number is closed and may be given out again, so it must not stay in the fixture.
  fds_[1] = -1;
  Upload up(session(), 1 << 20);
  const std::string body = Pattern(4 << 20);
  up.All(body.data(), body.size());
  EXPECT_LT(up.status(), 0);
  EXPECT_TRUE(up.send_failed());
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
  // The reply the peer left on the connection says why.
  EXPECT_EQ(up.Reply(), 5030);
}

// ------------------------------------------------------ notification streams

using vq::wire::NotifyStream;

// With `more` set the length word also says that another chunk of the same reply follows:
// Notify("ab", true) and Notify("c") form one reply of three bytes.
std::string Notify(const std::string& data, bool more = false) {
  return WireStreamHdr(VQ_HDR_NOTIFY_ID, static_cast<uint32_t>(data.size()) | (more ? VQ_HDR_MORE_CHUNKS_BIT : 0)) + data;
}

// Where a reply goes in these tests: a buffer of cap bytes.
NotifyStream::Place Into(std::string* out, size_t cap) {
  // The buffer is sized here, before the stream runs, and the returned function keeps the pointer,
  // so `out` must outlive the stream's use of it.
  out->assign(cap, '\0');
  return [out, cap](uint64_t at, size_t n, BYTE** dest) {
    // `at` is the position in the buffer. With a cap of 4, two bytes at 0 and one at 2 fit, while
    // eight bytes at 0 give D_MORE_DATA; the stream then has to read the reply to its end all the
    // same.
    if (at + n > cap) return D_MORE_DATA;
    *dest = reinterpret_cast<BYTE*>(out->data()) + at;
    return D_SUCCESS;
  };
}

// Every way a stream can end, with what the peer answers: the session is in
// step afterwards, or lost with the stream's own refusal of later calls.
TEST_F(WireStream, NotifyStreamEndsInStepOrLost) {
  struct Row {
    const char* what;
    std::string answer;  // the peer's bytes after the block
    int block_rv;        // the block's result
    int finish_rv;       // Finish's (after a failed block: the stream's code)
    int cause;           // the session's mark afterwards, 0 when in step
  };
  const std::string header(588, 'h');
  // The caller's code and the session's mark can differ: an error reply to a block gives the HSM's
  // 5592, but the session keeps D_ERROR_NOTIFY. In the row of chunks past the bound, the second
  // chunk alone is below 0x40000000, but 16 + 0x3FFFFFF8 is 0x40000008, so the bound applies to
  // the sum.
  const Row rows[] = {
      {"reply and closing reply", Notify("abc") + Item(header), D_SUCCESS, D_SUCCESS, 0},
      {"reply in chunks", Notify("ab", true) + Notify("c") + Item(header), D_SUCCESS, D_SUCCESS, 0},
      {"reply too long for the place: read whole", Notify("abcdefgh", true) + Notify("ij") + Item(header),
       D_MORE_DATA, D_SUCCESS, 0},
      {"closing error reply: the HSM's verdict", Notify("abc") + WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5601),
       D_SUCCESS, 5601, 0},
      {"error reply for the block", WireStreamHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5592), 5592, 5592, D_ERROR_NOTIFY},
      {"end mark for the block", WireStreamHdr(VQ_HDR_NOTIFY_ID, VQ_HDR_END_OF_LIST_LEN), D_NO_MORE_OBJECT, D_NO_MORE_OBJECT,
       D_ERROR_NOTIFY},
      {"another id for the block", WireStreamHdr(0, 3) + "abc", D_ERROR_NOTIFY, D_ERROR_NOTIFY, D_ERROR_NOTIFY},
      {"chunks past the bound: refused at the header",
       Notify(std::string(16, 'x'), true) + WireStreamHdr(VQ_HDR_NOTIFY_ID, VQ_HDR_MORE_CHUNKS_BIT | 0x3FFFFFF8),
       D_INVALID_PACKAGE_SIZE, D_INVALID_PACKAGE_SIZE, D_INVALID_PACKAGE_SIZE},
      {"closing reply in chunks", Notify("abc") + WireStreamHdr(0, VQ_HDR_MORE_CHUNKS_BIT | 4) + "abcd" + Item(""), D_SUCCESS,
       D_ERROR_NOTIFY, D_ERROR_NOTIFY},
      {"closing reply of another id", Notify("abc") + WireStreamHdr(VQ_HDR_NOTIFY_ID, 0), D_SUCCESS, D_ERROR_NOTIFY,
       D_ERROR_NOTIFY},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Open(SOCK_STREAM);
    PeerWrite(r.answer);
    NotifyStream stream;
    Request req(40001);
    req.U32(3);
    // The announced length equals the three bytes of the block below, so Finish may go on to the
    // closing reply.
    ASSERT_EQ(stream.Open(session(), req, 3), D_SUCCESS);
    std::string out;
    uint64_t len = 0;
    EXPECT_EQ(stream.Block("xyz", 3, Into(&out, 4), &len), r.block_rv);
    vq::SecureVector closing;
    EXPECT_EQ(stream.Finish(&closing), r.finish_rv);
    if (r.finish_rv == D_SUCCESS) {
      EXPECT_EQ(std::string(closing.begin(), closing.end()), header);
    }
    // The opening request takes 8 + 4 bytes and the block 8 + 3. Nothing else is sent, so Finish
    // only reads.
    EXPECT_EQ(PeerRead(12 + 11), WireStreamHdr(40001, 4) + std::string("\x03\0\0\0", 4) + WireStreamHdr(VQ_HDR_NOTIFY_ID, 3) + "xyz");
    if (r.cause == 0) {
      EXPECT_EQ(ctx_->nStreamFault, 0);
      ExpectInStep();
    } else {
      // A lost stream repeats the code that ended it: the block's if the block failed, otherwise
      // the one from Finish.
      EXPECT_EQ(stream.Block("xyz", 3, Into(&out, 4), &len), r.block_rv == D_SUCCESS ? r.finish_rv : r.block_rv);
      ExpectBroken(r.cause);
    }
  }
}

// A stream given up before its announced length: nothing is read (the HSM
// still waits for bytes), the session is lost; so is one destroyed open.
TEST_F(WireStream, NotifyStreamShortOfItsLengthIsGivenUp) {
  {
    NotifyStream stream;
    Request req(40001);
    ASSERT_EQ(stream.Open(session(), req, 100), D_SUCCESS);
    std::string out;
    PeerWrite(Notify("abc"));
    ASSERT_EQ(stream.Block("xyz", 3, Into(&out, 4), nullptr), D_SUCCESS);
    vq::SecureVector closing;
    // Only 3 of 100 bytes were sent. The caller learns about the length, while the session is
    // marked with D_ERROR_NOTIFY.
    EXPECT_EQ(stream.Finish(&closing), D_INVALID_DATA_LENGTH);
    PeerRead(8 + 11);
    ExpectBroken(D_ERROR_NOTIFY);
  }
  Open(SOCK_STREAM);
  {
    NotifyStream stream;
    Request req(40002);
    // Nothing is due after an announced length of 0, but the closing reply is still outstanding.
    // Leaving the scope without Finish therefore costs the session.
    ASSERT_EQ(stream.Open(session(), req, 0), D_SUCCESS);
  }
  PeerRead(8);
  ExpectBroken(D_ERROR_NOTIFY);
}

// A block over 32768 bytes is refused before anything goes out, and a block
// whose reply is left for later is read and dropped by Finish.
TEST_F(WireStream, NotifyStreamBlockLimitAndRepliesLeftForLater) {
  NotifyStream stream;
  Request req(40002);
  ASSERT_EQ(stream.Open(session(), req, 5), D_SUCCESS);
  // Clears the opening request from the peer's end, so that the silence checked below is about the
  // refused block alone.
  PeerRead(8);
  const std::string big(VQ_NOTIFY_MAX_DATA + 1, 'b');
  std::string out;
  EXPECT_EQ(stream.Block(big.data(), big.size(), Into(&out, 4), nullptr), D_INVALID_DATA_LENGTH);
  EXPECT_TRUE(PeerHasNothing());
  // A block refused for its size does not end the stream; the blocks below go on as if it had not
  // been tried.
  EXPECT_EQ(stream.status(), D_SUCCESS);
  PeerWrite(Notify("ab") + Notify("") + Item(""));
  ASSERT_EQ(stream.Block("ab", 2, Into(&out, 4), nullptr), D_SUCCESS);
  // Past the announced 5 bytes, in either form: refused, nothing goes out.
  EXPECT_EQ(stream.Block("wxyz", 4, Into(&out, 4), nullptr), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(stream.BlockNoReply("wxyz", 4), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(stream.status(), D_SUCCESS);
  ASSERT_EQ(stream.BlockNoReply("xyz", 3), D_SUCCESS);
  EXPECT_EQ(stream.BlockNoReply("z", 1), D_INVALID_DATA_LENGTH);
  vq::SecureVector closing;
  // Two replies are waiting: the empty one of the second block and the closing one. Taking the
  // first for the closing reply would fail on its id.
  EXPECT_EQ(stream.Finish(&closing), D_SUCCESS);
  PeerRead(10 + 11);
  ExpectInStep();
}

}  // namespace
