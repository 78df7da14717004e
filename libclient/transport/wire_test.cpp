// SPDX-License-Identifier: Apache-2.0
// The request writer, the exchange and its sinks, and the reply reader, over
// a socket pair whose peer end the test writes and reads itself.
#include "transport/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/session_context.h"
#include "socket_peer_test.h"

namespace {

using vq::wire::CallerBuffer;
using vq::wire::CheckId;
using vq::wire::CodeOnly;
using vq::wire::Exact;
using vq::wire::ExactSize;
using vq::wire::Exchange;
using vq::wire::Grow;
using vq::wire::GrowSecure;
using vq::wire::IdRule;
using vq::wire::PutId;
using vq::wire::Reader;
using vq::wire::Request;

// Spells out the eight header bytes without using Request, so the writer is compared with bytes it
// did not make itself. Both words have their low byte first: id 28 with length 4 is 1C 00 00 00 04
// 00 00 00.
std::string WireHdr(uint32_t id, uint32_t len) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(id >> (8 * i));
    out[4 + i] = static_cast<char>(len >> (8 * i));
  }
  return out;
}

// Copies the whole request, header included; callers that want the body cut off the first eight
// characters.
std::string Bytes(const Request& r) { return std::string(reinterpret_cast<const char*>(r.data()), r.size()); }

// ---------------------------------------------------------------- writer

TEST(WireRequest, HeaderLengthFollowsBodyAndPutsAreLittleEndian) {
  // The four bytes of the id all differ, so a wrong byte order cannot go unnoticed.
  Request r(0x01020304);
  EXPECT_EQ(Bytes(r), WireHdr(0x01020304, 0));
  r.U8(0xAA).U16(0x1122).U32(0x33445566).U64(0x0102030405060708ull).Zeros(2).Bytes("xy", 2);
  // The count of 15 is the sum of the number fields, 1 + 2 + 4 + 8. With two zeros and "xy" the
  // body has 19 bytes, which the length word must show although the header was there before them.
  const std::string body = std::string("\xAA\x22\x11\x66\x55\x44\x33\x08\x07\x06\x05\x04\x03\x02\x01", 15) +
                           std::string(2, '\0') + "xy";
  EXPECT_EQ(Bytes(r), WireHdr(0x01020304, static_cast<uint32_t>(body.size())) + body);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.id(), 0x01020304u);
}

TEST(WireRequest, LengthFlagsStayOnTopOfTheLength) {
  Request r(9);
  // The flag is set while the body is still empty. Each later put must add to the length and leave
  // the flag alone: two words of four bytes give 0x10000008.
  r.LengthFlags(0x10000000).U32(1).U32(2);
  EXPECT_EQ(Bytes(r).substr(0, 8), WireHdr(9, 0x10000008));
}

TEST(WireRequest, LargeBodiesSpillOutOfTheInlineArea) {
  Request r(5);
  std::string big(5000, 'q');
  // The four bytes and the 5000 trailing ones must come out as one unbroken run behind the header,
  // with 5004 as the length.
  r.U32(7).Trailing(big.data(), big.size());
  ASSERT_EQ(r.status(), 0);
  EXPECT_EQ(Bytes(r), WireHdr(5, 5004) + std::string("\x07\0\0\0", 4) + big);
}

// The key-id rule, for every form of id field.
struct IdCase {
  const char* name;
  int chars;       // -1: null id
  size_t field;    // 0: ObjId (width follows the length)
  int status;      // expected status
  size_t width;    // bytes put when accepted
};

// GoogleTest calls this to show the parameter of a failed case; otherwise it would print the bytes
// of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class WireIdField : public ::testing::TestWithParam<IdCase> {};

TEST_P(WireIdField, FitsOrIsRefusedNeverCut) {
  const IdCase& c = GetParam();
  // A null id still needs a string object here, so it gets an empty one, and `p` alone carries the
  // difference between null and empty.
  std::string id(c.chars < 0 ? 0 : static_cast<size_t>(c.chars), 'k');
  const char* p = c.chars < 0 ? nullptr : id.c_str();
  Request r(3);
  if (c.field == 0)
    r.ObjId(p);
  else
    r.IdField(p, c.field);
  ASSERT_EQ(r.status(), c.status) << c.name;
  if (c.status != 0) {
    EXPECT_EQ(r.body_size(), 0u) << "nothing of a refused id is written";
    return;
  }
  ASSERT_EQ(r.body_size(), c.width);
  std::string field = Bytes(r).substr(8);
  // An accepted field is wider than its id, so the zeros checked after it also hold the
  // terminator.
  EXPECT_EQ(field.substr(0, id.size()), id);
  EXPECT_EQ(field.substr(id.size()), std::string(c.width - id.size(), '\0')) << "zero-filled and terminated";
}

// The rows sit on both sides of each limit. One byte must remain for the terminator, so 32
// characters are the most for a field of 33 and 49 for one of 50. ObjId moves from the short to
// the long width between 32 and 33 characters and refuses 50.
INSTANTIATE_TEST_SUITE_P(
    Table, WireIdField,
    ::testing::Values(IdCase{"null", -1, 0, D_INVALID_PARAM, 0}, IdCase{"empty", 0, 0, D_INVALID_KEY_ID, 0},
                      IdCase{"one", 1, 0, 0, 33}, IdCase{"32", 32, 0, 0, 33}, IdCase{"33", 33, 0, 0, 50},
                      IdCase{"49", 49, 0, 0, 50}, IdCase{"50", 50, 0, D_INVALID_KEY_ID, 0},
                      IdCase{"80", 80, 0, D_INVALID_KEY_ID, 0}, IdCase{"32 in 33", 32, 33, 0, 33},
                      IdCase{"33 in 33", 33, 33, D_INVALID_KEY_ID, 0}, IdCase{"49 in 50", 49, 50, 0, 50},
                      IdCase{"50 in 50", 50, 50, D_INVALID_KEY_ID, 0}, IdCase{"empty in 50", 0, 50, D_INVALID_KEY_ID, 0},
                      IdCase{"null in 50", -1, 50, D_INVALID_PARAM, 0}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in such names, so "32 in 33" becomes
      // 32_in_33. The names must still differ after the change.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// What a sender's rule changes: the codes, empty or null fields, an id that
// fills its field, and the long form marked in the length word.
TEST(WireRequest, IdRuleOptions) {
  struct Case {
    const char* what;
    const char* id;
    size_t field;  // 0: ObjId
    IdRule rule;
    int status;
    size_t width;
    bool flagged;
  };
  // The rows hold pointers into these strings, which must therefore live as long as the table.
  const std::string s33(33, 'm'), s34(34, 'm'), s40(40, 'l'), s50(50, 'x');
  const Case cases[] = {
      {"own code for too long",
       s50.c_str(),
       0,
       {.too_long_code = D_INVALID_DATA_LENGTH},
       D_INVALID_DATA_LENGTH,
       0,
       false},
      {"own code for empty", "", 0, {.empty_code = D_INVALID_PARAM}, D_INVALID_PARAM, 0, false},
      {"null allowed", nullptr, 33, {.null_ok = true}, 0, 33, false},
      {"empty still refused when only null is allowed", "", 33, {.null_ok = true}, D_INVALID_KEY_ID, 0, false},
      {"empty allowed", "", 33, {.empty_ok = true}, 0, 33, false},
      {"33 fills 33", s33.c_str(), 33, {.may_fill = true}, 0, 33, false},
      {"34 does not fill 33", s34.c_str(), 33, {.may_fill = true}, D_INVALID_KEY_ID, 0, false},
      {"short form unflagged", "k", 0, {.flag_long = true}, 0, 33, false},
      {"long form flagged", s40.c_str(), 0, {.flag_long = true}, 0, 50, true},
      {"always long", "k", 0, {.flag_long = true, .always_long = true}, 0, 50, true},
  };
  for (const Case& c : cases) {
    Request r(3);
    if (c.field == 0)
      r.ObjId(c.id, c.rule);
    else
      r.IdField(c.id, c.field, c.rule);
    ASSERT_EQ(r.status(), c.status) << c.what;
    if (c.status != 0) continue;
    ASSERT_EQ(r.body_size(), c.width) << c.what;
    const std::string body = Bytes(r).substr(8);
    // A null id that the rule allows counts as length 0 and leaves a field of zeros.
    const size_t len = c.id == nullptr ? 0 : strlen(c.id);
    // In the row where 33 characters fill 33 no zeros are left over, so that field has no
    // terminator.
    EXPECT_EQ(body, std::string(c.id == nullptr ? "" : c.id, len) + std::string(c.width - len, '\0')) << c.what;
    DWORD length_word = 0;
    // The length word starts at byte 4 of the request, behind the id. The flag belongs to it and
    // not to the body, so the body compared above is the same with or without it.
    memcpy(&length_word, r.data() + 4, sizeof(length_word));
    EXPECT_EQ((length_word & VQ_LEN_LONG_FORM_BIT) != 0, c.flagged) << c.what;
  }
}

TEST(WireRequest, PutIdIntoARecordField) {
  char field[33];
  // Filled with a letter, so that bytes left alone can be told from bytes set to zero.
  memset(field, 'z', sizeof(field));
  // 33 characters leave no room for the terminator. The check comes before the copy, so a refused
  // id leaves the old field whole.
  EXPECT_EQ(PutId(field, sizeof(field), std::string(33, 'a').c_str()), D_INVALID_KEY_ID);
  EXPECT_EQ(field[0], 'z') << "nothing written for a refused id";
  ASSERT_EQ(PutId(field, sizeof(field), "abc"), 0);
  EXPECT_EQ(std::string(field, sizeof(field)), std::string("abc") + std::string(30, '\0'));
  // CheckId applies the same rule without a destination.
  EXPECT_EQ(CheckId(nullptr, 33), D_INVALID_PARAM);
}

TEST(WireRequest, UnterminatedIdIsNotReadPastItsField) {
  // 60 characters and no terminator within the field width: refused after
  // looking at no more than the field.
  char id[60];
  memset(id, 'u', sizeof(id));
  Request r(3);
  // The array has 60 bytes and the field 50, so stopping at the width keeps the search for a
  // terminator inside the array.
  r.IdField(id, 50);
  EXPECT_EQ(r.status(), D_INVALID_KEY_ID);
}

TEST(WireRequest, FirstFailureIsKeptAndLaterPutsDoNothing) {
  Request r(3);
  // Only U32(1) gets into the body, hence the size of 4. The id is refused whole, the next put
  // does nothing, and neither Fail nor the text field replaces the first code.
  r.U32(1).IdField(std::string(50, 'x').c_str(), 50).U32(2).Fail(D_INVALID_PARAM).TextField("abc", 4, 1099);
  EXPECT_EQ(r.status(), D_INVALID_KEY_ID);
  EXPECT_EQ(r.body_size(), 4u);
}

TEST(WireRequest, TextFieldRefusesWithTheGivenCode) {
  Request ok(1);
  // "abc" with its terminator fills four bytes, and the allowed null text gives three zeros: seven
  // in all.
  ok.TextField("abc", 4, 1099).TextField(nullptr, 3, 1099, true);
  EXPECT_EQ(Bytes(ok).substr(8), std::string("abc\0\0\0\0", 7));
  Request too_long(1);
  too_long.TextField("abcd", 4, 1099);
  EXPECT_EQ(too_long.status(), 1099);
  Request null_text(1);
  // The caller's code 1099 is for text that is too long; a null that is not allowed has its own
  // code.
  null_text.TextField(nullptr, 4, 1099);
  EXPECT_EQ(null_text.status(), D_INVALID_PARAM);
}

// ---------------------------------------------------------------- reader

TEST(WireReader, ReadsLittleEndianAndRemembersTheFirstFailure) {
  const BYTE data[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEE};
  Reader rd(data, sizeof(data));
  EXPECT_EQ(rd.U8(), 0x01);
  EXPECT_EQ(rd.U16(), 0x1234);
  EXPECT_EQ(rd.U32(), 0x12345678u);
  // Finish only reports and does not store the failure, so the reader can still be used after it.
  EXPECT_EQ(rd.Finish(), D_INVALID_RESPONSE) << "one byte left over";
  // Four bytes are asked for and one is left. The failed read gives up that byte as well, which is
  // why the next U8 finds nothing.
  EXPECT_EQ(rd.U32(), 0u) << "short read";
  EXPECT_EQ(rd.status(), D_INVALID_RESPONSE);
  EXPECT_EQ(rd.U8(), 0u) << "a later read fails too, though a byte was there";
  // After a failure even an empty read gives null, because the stored status is looked at before
  // the size.
  EXPECT_EQ(rd.Bytes(0), nullptr);
  EXPECT_EQ(rd.remaining(), 0u);
}

TEST(WireReader, ExactConsumptionFinishesClean) {
  std::vector<BYTE> v = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  Reader rd(v);
  EXPECT_EQ(rd.U32(), 1u);
  EXPECT_EQ(rd.U64(), 2u);
  char ab[2];
  EXPECT_TRUE(rd.CopyTo(ab, 2));
  EXPECT_EQ(rd.Finish(), 0);
  // A null buffer counts as empty whatever length comes with it, so the read below fails on the
  // length and does not follow the pointer.
  Reader empty(nullptr, 10);
  EXPECT_EQ(empty.remaining(), 0u);
  EXPECT_EQ(empty.Bytes(1), nullptr);
  EXPECT_EQ(empty.status(), D_INVALID_RESPONSE);
}

TEST(WireReader, EmptyReadOfAnEmptyReplySucceeds) {
  // An empty reply has no buffer at all; reading nothing from it is no failure.
  Reader rd(nullptr, 0);
  char none[1];
  EXPECT_TRUE(rd.CopyTo(none, 0));
  // The pointer is valid but has nothing behind it; null is kept for failures, so callers can test
  // the pointer alone.
  EXPECT_NE(rd.Bytes(0), nullptr);
  EXPECT_EQ(rd.status(), 0);
  EXPECT_EQ(rd.Finish(), 0);
}

// ---------------------------------------------------------------- exchange

class WirePair : public vq_test::SocketPeerTest {
 protected:
  // A request/reply still works: the stream is in step.
  void ExpectInStep() {
    // The reply is queued before the request goes out. Its payload makes the check cover the body
    // as well as the header: leftover bytes would upset either one.
    PeerWrite(WireHdr(0, 3) + "xyz");
    Request r(77);
    BYTE buf[3];
    EXPECT_EQ(Exchange(ctx_.get(), r, ExactSize{buf, 3}), 0);
    EXPECT_EQ(PeerRead(8), WireHdr(77, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
  }
};

TEST_F(WirePair, WholeRequestGoesOutInOneWrite) {
  // Record boundaries survive on a packet socket: one packet is one write.
  Open(SOCK_SEQPACKET);
  std::string trailing(6000, 't');
  Request r(21);
  // The packet has 8 + 4 + 33 + 6000 = 6045 bytes. Sent in two writes, the trailing data would
  // arrive as a second packet.
  r.U32(0xABCD).IdField("key", 33).Trailing(trailing.data(), trailing.size());
  PeerWrite(WireHdr(0, 0));
  ASSERT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), 0);
  // Asks for more than the request holds, so that extra bytes in the packet would show in its
  // size.
  std::string packet = PeerReadPacket(20000);
  ASSERT_EQ(packet.size(), r.size());
  EXPECT_EQ(packet, Bytes(r));
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(WirePair, RefusedRequestSendsNothing) {
  Request r(3);
  r.ObjId(std::string(50, 'x').c_str());
  // The request's own failure comes back before anything is sent, so the session stays unmarked.
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), D_INVALID_KEY_ID);
  EXPECT_TRUE(PeerHasNothing());
  EXPECT_EQ(ctx_->nStreamFault, 0);
  // The request is a refused one here too, yet the answer is about the session: that is checked
  // first.
  EXPECT_EQ(Exchange(nullptr, r, CodeOnly{}), D_INVALID_CONTEXT);
}

TEST_F(WirePair, CallerBufferShortAndLongReplies) {
  BYTE buf[10] = {};
  // `len` is the room in the buffer on the way in and the length of the reply on the way out, so
  // it is set again before each exchange.
  DWORD len = sizeof(buf);
  PeerWrite(WireHdr(0, 4) + "abcd");
  Request r(4);
  ASSERT_EQ(Exchange(ctx_.get(), r, CallerBuffer{buf, &len}), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");

  // A longer reply: 1005 with the needed length, the payload drained.
  PeerWrite(WireHdr(0, 20) + std::string(20, 'z'));
  len = sizeof(buf);
  EXPECT_EQ(Exchange(ctx_.get(), r, CallerBuffer{buf, &len}), D_MORE_DATA);
  EXPECT_EQ(len, 20u);
  // A size query (no buffer) answers the same way.
  PeerWrite(WireHdr(0, 20) + std::string(20, 'z'));
  len = 0;
  EXPECT_EQ(Exchange(ctx_.get(), r, CallerBuffer{nullptr, &len}), D_MORE_DATA);
  EXPECT_EQ(len, 20u);
  // Three requests of eight bytes each; they must be gone before the check below reads its own.
  PeerRead(3 * 8);
  ExpectInStep();
}

TEST_F(WirePair, ExactSizeRefusesOtherSizesAndStaysInStep) {
  KEY_INFO info{};
  // The record has 12 bytes; none, one too few and one too many are refused alike. The payload is
  // sent in full each time and has to be drained, or the next round would start inside it.
  for (uint32_t wrong : {0u, 11u, 13u}) {
    PeerWrite(WireHdr(0, wrong) + std::string(wrong, 'w'));
    Request r(4);
    EXPECT_EQ(Exchange(ctx_.get(), r, Exact{&info}), D_INVALID_RESPONSE) << wrong;
    PeerRead(8);
  }
  // Three words with the low byte first: 1, 2 and 3. The first is the key version and the third
  // the attributes, so a shifted copy would show.
  PeerWrite(WireHdr(0, 12) + std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12));
  Request r(4);
  ASSERT_EQ(Exchange(ctx_.get(), r, Exact{&info}), 0);
  EXPECT_EQ(info.dwKeyVersion, 1u);
  EXPECT_EQ(info.dwKeyAttr, 3u);
  PeerRead(8);
  ExpectInStep();
}

TEST_F(WirePair, CodeOnlyDrainsAndHeaderRulesApply) {
  Request r(4);
  PeerWrite(WireHdr(0, 5) + "12345");
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), 0);
  // The end mark counts whatever its id: 9 is not the id of this request, and the answer is still
  // D_NO_MORE_OBJECT.
  PeerWrite(WireHdr(9, VQ_HDR_END_OF_LIST_LEN));
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), D_NO_MORE_OBJECT);
  // Header-only replies: id 0xFFFFFFF3 always, id 0 with receive flag 1.
  std::vector<BYTE> out;
  // The length says 50 but no bytes follow; a reader that trusted it would wait for them.
  PeerWrite(WireHdr(VQ_HDR_ONLY_ID, 50));
  EXPECT_EQ(Exchange(ctx_.get(), r, Grow{&out}), 0);
  EXPECT_TRUE(out.empty());
  vq::wire::ReplyHeader seen;
  PeerWrite(WireHdr(0, 100));
  // The header given back keeps the length word, 100, although no payload was read: for such
  // replies the word is the caller's to interpret.
  EXPECT_EQ(Exchange(ctx_.get(), r, Grow{&out}, {.recv_flags = VQ_RECV_ID0_NO_PAYLOAD, .header = &seen}), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(seen.payload_len, 100u);
  PeerWrite(WireHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | 5013));
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), 5013);
  PeerRead(5 * 8);
  ExpectInStep();
}

TEST_F(WirePair, GrowCollectsLongRepliesAcrossSteps) {
  const size_t n = 300 * 1024 + 17;
  std::string payload(n, '\0');
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
  // The payload can be larger than the socket buffer, so writing it from the test's own thread
  // could block before Exchange starts to read.
  std::thread peer([&] { PeerWrite(WireHdr(0, static_cast<uint32_t>(n)) + payload); });
  Request r(28);
  vq::SecureVector out;
  int rv = Exchange(ctx_.get(), r, GrowSecure{&out});
  // Joined before the first ASSERT, which leaves the function on failure; destroying a thread that
  // is still joinable ends the program.
  peer.join();
  ASSERT_EQ(rv, 0);
  ASSERT_EQ(out.size(), n);
  EXPECT_EQ(std::string(out.begin(), out.end()), payload);
  PeerRead(8);
  ExpectInStep();
}

TEST_F(WirePair, LyingLengthCostsOnlyWhatArrives) {
  // 0x3FFFFFFF announced, 100 bytes sent, then the peer goes away.
  PeerWrite(WireHdr(0, 0x3FFFFFFF) + std::string(100, 'l'));
  PeerShutdownWrite();
  Request r(28);
  std::vector<BYTE> out;
  // The announced length is still within the bound, so it is not refused. Memory may grow only as
  // data comes in, and the 100 bytes that did arrive are not handed out as a reply.
  EXPECT_LT(Exchange(ctx_.get(), r, Grow{&out}), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_LE(out.capacity(), 128u * 1024u) << "memory follows what arrived, not the header";
  // Beyond the largest meaningful length: refused before reading anything.
  Open(SOCK_STREAM);
  PeerWrite(WireHdr(0, 0x40000001));
  EXPECT_EQ(Exchange(ctx_.get(), r, Grow{&out}), D_INVALID_PACKAGE_SIZE);
  // The unread payload stays on the socket, so the session is marked as lost and not only the call
  // as failed.
  EXPECT_EQ(ctx_->nStreamFault, D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
}

TEST_F(WirePair, LateReplyAfterTimeOutIsNeverTaken) {
  // The socket's limit, 200 * 1000 microseconds, and the session's 200 milliseconds are the same
  // time.
  ClientRecvTimeout({0, 200 * 1000});
  ctx_->nRecvTimeoutMs = 200;
  Request first(14);
  BYTE sig[16];
  DWORD len = sizeof(sig);
  EXPECT_EQ(Exchange(ctx_.get(), first, CallerBuffer{sig, &len}), D_CONNECTION_TIMEDOUT_ERROR);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
  // Removes the first request, so that the silence checked at the end can only be about the
  // second.
  PeerRead(8);
  // The reply to the first request arrives late; the next request on the
  // session must fail without sending and without taking it.
  PeerWrite(WireHdr(0, 4) + "late");
  Request second(14);
  len = sizeof(sig);
  EXPECT_EQ(Exchange(ctx_.get(), second, CallerBuffer{sig, &len}), D_CONNECTION_TIMEDOUT_ERROR);
  // `len` still has its input value of 16. Had the late reply been taken, it would be 4.
  EXPECT_EQ(len, sizeof(sig));
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(WirePair, ErrorAfterWhichTheHsmClosesEndsTheSession) {
  PeerWrite(WireHdr(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | D_ERR_ACCESS_DENIED));
  Request r(4);
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), D_ERR_ACCESS_DENIED);
  PeerRead(8);
  // The first call passes on the HSM's own code. After this particular error the connection counts
  // as finished, so the next call fails before it sends; after an error such as 5013 the session
  // could still be used.
  EXPECT_EQ(Exchange(ctx_.get(), r, CodeOnly{}), D_SEND_FAILED);
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(WirePair, PeerCloseMidPayloadFailsAndMarks) {
  // Ten bytes are announced and three arrive before the end, so the reply can never become
  // complete.
  PeerWrite(WireHdr(0, 10) + "abc");
  PeerShutdownWrite();
  BYTE buf[10];
  Request r(4);
  EXPECT_EQ(Exchange(ctx_.get(), r, ExactSize{buf, 10}), D_RECV_FAILED);
  EXPECT_EQ(ctx_->nStreamFault, D_RECV_FAILED);
  EXPECT_EQ(ctx_->nRemovePhysically, 1);
}

// A reply that breaks the stream: the call that met it and every later call
// on the session answer one code, the one the session keeps, and nothing
// more is sent.
TEST_F(WirePair, EveryCallAfterABrokenStreamAnswersTheCodeThatBrokeIt) {
  // `code` is what the session keeps, and so what every later call must answer; the first call can
  // differ from it in one kind of row.
  struct Row {
    const char* name;
    std::string reply;
    bool wants_header;
    int code;
  };
  // With both a foreign id and a length beyond the largest, the code depends on the sender. One
  // that does not read the header has the id judged first and gets D_ERROR_NOTIFY; one that does
  // is left to judge the id itself, so the length is what fails.
  const Row rows[] = {
      {"a length beyond the largest", WireHdr(0, 0x40000001), false, D_INVALID_PACKAGE_SIZE},
      {"another request's id", WireHdr(999, 3) + "xyz", false, D_ERROR_NOTIFY},
      {"another request's id, to a sender that reads the header", WireHdr(999, 3) + "xyz", true, D_ERROR_NOTIFY},
      {"another request's id and a length beyond the largest, to a sender that reads the header",
       WireHdr(999, 0x40000001), true, D_INVALID_PACKAGE_SIZE},
      {"another request's id and a length beyond the largest", WireHdr(999, 0x40000001), false, D_ERROR_NOTIFY},
      {"bytes behind the reply", WireHdr(0, 3) + "xyz" + "more", false, D_INVALID_RESPONSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Open(SOCK_STREAM);
    PeerWrite(row.reply);
    Request r(28);
    vq::wire::ReplyHeader header;
    vq::wire::Options opt;
    // Asking for the header is all that makes a sender one that reads it.
    if (row.wants_header) opt.header = &header;
    std::vector<BYTE> out;
    const int first = Exchange(ctx_.get(), r, Grow{&out}, opt);
    // The request itself did go out. Reading it here means that the silence checked after the
    // second call is about that call alone.
    EXPECT_EQ(PeerRead(8), WireHdr(28, 0));
    EXPECT_EQ(ctx_->nStreamFault, row.code);
    EXPECT_EQ(Exchange(ctx_.get(), r, Grow{&out}, opt), ctx_->nStreamFault) << "the next call";
    EXPECT_TRUE(PeerHasNothing()) << "a request went out on the broken session";
    // The call itself answers the code the session keeps; a sender that
    // reads the header refuses another id with its own code once the
    // payload is in (the session's code then follows it).
    if (!row.wants_header || row.code == D_INVALID_PACKAGE_SIZE) {
      EXPECT_EQ(first, row.code);
    }
  }
}

}  // namespace
