// SPDX-License-Identifier: Apache-2.0
// SPB message protection through the simulated HSM: streamed and
// single-shot protection and opening, the V3 extra and tag-only parts,
// padding removal, request fields, and refusals that leave the session in
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "result_code.h"
#include "sim_session_test.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;
using Bytes = std::vector<BYTE>;

// The values start 1, 9, 15, 23: i = 1 gives 8, which the OR makes 9. Zeros found after opening
// thus come from padding or were put in by the test itself.
Bytes Body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 1) | 1;  // never zero
  return b;
}

struct Protected {
  Bytes header;
  Bytes body;
  std::vector<DWORD> part_out;  // output length of each part
};

// One simulator serves the whole suite. Encode and Decode drive the streaming calls, and Log reads
// back the requests the simulator received.
class SpbE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    // The simulator outlives a single test; without this the size checks and the [0] entries would
    // also count requests of earlier tests.
    Control({{"cmd", "spb"}, {"op", "clear"}});
  }

  // Protects body in one stream: Init with the total length, Cont for each part, End for the
  // header. The entries of parts must add up to body.size(), because that total is announced first
  // and the loop takes n bytes at off as told.
  Protected Encode(const Bytes& body, const std::vector<size_t>& parts, DWORD flags, BYTE c4 = 0) {
    Protected p;
    HSPBCTX ctx = nullptr;
    EXPECT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", static_cast<DWORD>(body.size()), 0, c4, &ctx, flags),
                IsCode(D_SUCCESS));
    size_t off = 0;
    for (size_t n : parts) {
      // The 64 spare bytes cover what the last part adds: up to 8 bytes of padding, or the 16-byte
      // V3 tag.
      Bytes out(SPB_MAX_PART + 64);
      DWORD out_len = static_cast<DWORD>(out.size());
      EXPECT_THAT(DSPBEncodeCont(ctx, const_cast<BYTE*>(body.data()) + off, static_cast<DWORD>(n), out.data(), &out_len),
                  IsCode(D_SUCCESS));
      p.body.insert(p.body.end(), out.begin(), out.begin() + out_len);
      p.part_out.push_back(out_len);
      off += n;
    }
    p.header.resize(SPB_HEADER_LEN);
    DWORD hlen = SPB_HEADER_LEN;
    EXPECT_THAT(DSPBEncodeEnd(&ctx, p.header.data(), &hlen), IsCode(D_SUCCESS));
    EXPECT_EQ(hlen, SPB_HEADER_LEN);
    EXPECT_EQ(ctx, nullptr);
    return p;
  }

  // Opens a protected body in parts; each part's output length in *lens.
  Bytes Decode(const Protected& p, const std::vector<size_t>& parts, DWORD flags, std::vector<DWORD>* lens = nullptr) {
    HSPBCTX ctx = nullptr;
    Bytes out;
    // The length announced is that of the protected body with its padding or tag, such as 104 for
    // a message of 101 bytes.
    EXPECT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", const_cast<BYTE*>(p.header.data()),
                               static_cast<DWORD>(p.header.size()), 0, 0, static_cast<DWORD>(p.body.size()), &ctx,
                               flags),
                IsCode(D_SUCCESS));
    size_t off = 0;
    for (size_t n : parts) {
      // DSPBDecodeCont sets this pointer itself, so the bytes are copied into out before the next
      // call and nothing is freed here.
      BYTE* data = nullptr;
      DWORD len = 0;
      EXPECT_THAT(DSPBDecodeCont(ctx, const_cast<BYTE*>(p.body.data()) + off, static_cast<DWORD>(n), &data, &len),
                  IsCode(D_SUCCESS));
      if (len > 0) out.insert(out.end(), data, data + len);
      if (lens != nullptr) lens->push_back(len);
      off += n;
    }
    EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(D_SUCCESS));
    EXPECT_EQ(ctx, nullptr);
    return out;
  }

  // Split(250, 100) gives 100, 100, 50. An exact multiple gets no empty tail, and a total of 0
  // gives no parts.
  static std::vector<size_t> Split(size_t total, size_t step = SPB_MAX_PART) {
    std::vector<size_t> parts;
    for (size_t off = 0; off < total; off += step) parts.push_back(std::min(step, total - off));
    return parts;
  }

  json Log(int code) { return Control({{"cmd", "spb"}, {"op", "log"}, {"code", code}})["requests"]; }

  // Runs a complete encoding on the same session; a reply left unread by an earlier call would be
  // taken for the answer to this one. 10 bytes pad to 16, so 604 of the 700 bytes are used.
  void ExpectSessionUsable() {
    Bytes out(700);
    DWORD len = static_cast<DWORD>(out.size());
    Bytes body = Body(10);
    EXPECT_THAT(DSPBEncode(session_, "PART0001", "PART0002", body.data(), 10, 0, 0, out.data(), &len, 0),
                IsCode(D_SUCCESS));
  }
};

TEST_F(SpbE2E, StreamedRoundTripOf100KB) {
  const Bytes body = Body(100 * 1024);
  const Protected p = Encode(body, Split(body.size()), 0);
  // 102400 is already a multiple of 8 and still gets a whole block: padding adds 1 to 8 bytes, not
  // 0 to 7.
  EXPECT_EQ(p.body.size(), body.size() + 8);  // padded to the next multiple of 8
  // The header opens with its own length, high byte first: 0x02 0x4C is 588. The third byte is 2
  // here and 3 with SPB_ENC_V3.
  EXPECT_EQ((p.header[0] << 8) | p.header[1], 588);
  EXPECT_EQ(p.header[2], 2);
  EXPECT_NE(p.body, Bytes(body.begin(), body.end()));
  EXPECT_EQ(Decode(p, Split(p.body.size()), SPB_DEC_REMOVE_PADDING), body);
  const json enc = Log(40001);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0]["src"], "PART0001");
  EXPECT_EQ(enc[0]["hash_mode"], 3);
  EXPECT_EQ(enc[0]["msg_len"], 100 * 1024);
}

// The limit is 32768 - 16 = 32752: up to there the last part and its tag fit in 32768 bytes, while
// 32753 + 16 = 32769 does not. DSPBEncodeCont joins both replies, so the caller sees one output
// either way.
TEST_F(SpbE2E, V3ExtraPartOnlyPast32752) {
  const Bytes at = Body(65520);
  const Protected p1 = Encode(at, {32768, 32752}, SPB_ENC_V3);
  EXPECT_EQ(p1.part_out, (std::vector<DWORD>{32768, 32752 + 16}));  // tag in the same reply
  EXPECT_EQ(p1.header[2], 3);
  EXPECT_EQ(Log(40001)[0]["hash_mode"], 131);
  EXPECT_EQ(Decode(p1, Split(p1.body.size()), 0), at);

  const Bytes past = Body(65521);
  const Protected p2 = Encode(past, {32768, 32753}, SPB_ENC_V3);
  EXPECT_EQ(p2.part_out, (std::vector<DWORD>{32768, 32753 + 16}));  // the extra reply appended
  EXPECT_EQ(Decode(p2, Split(p2.body.size()), 0), past);
}

TEST_F(SpbE2E, V3TagOnlyLastPart) {
  const Bytes body = Body(1000);
  const Protected p = Encode(body, {1000}, SPB_ENC_V3);
  ASSERT_EQ(p.body.size(), 1016u);
  std::vector<DWORD> lens;
  // The cut falls inside the tag: the first part holds the 1000 message bytes and 4 of the tag,
  // the second the other 12. The message ends at 1016 - 16, wherever the parts are cut.
  EXPECT_EQ(Decode(p, {1004, 12}, SPB_DEC_REMOVE_PADDING, &lens), body);
  EXPECT_EQ(lens, (std::vector<DWORD>{1000, 0}));
  ExpectSessionUsable();
}

TEST_F(SpbE2E, PaddingRemoval) {
  // 101 bytes: three zeros of padding, dropped with the flag only.
  const Bytes body = Body(101);
  const Protected p = Encode(body, {101}, 0);
  ASSERT_EQ(p.body.size(), 104u);
  EXPECT_EQ(Decode(p, {104}, SPB_DEC_REMOVE_PADDING), body);
  EXPECT_EQ(Decode(p, {104}, 0).size(), 104u);
  // A last part of eight padding zeros comes back empty.
  const Bytes whole = Body(96);
  const Protected q = Encode(whole, {96}, 0);
  std::vector<DWORD> lens;
  EXPECT_EQ(Decode(q, {96, 8}, SPB_DEC_REMOVE_PADDING, &lens), whole);
  EXPECT_EQ(lens.back(), 0u);
  // A compressed message keeps its zeros.
  const Protected z = Encode(body, {101}, 0, 0x02);
  // Decode passes 0 where Encode was given 0x02, so the mark must come from the protected header.
  EXPECT_EQ(Decode(z, {104}, SPB_DEC_REMOVE_PADDING).size(), 104u);
}

TEST_F(SpbE2E, ZerosInsideTheMessageSurvivePaddingRemoval) {
  // Parts that end in zero bytes, and zeros inside a part: only the padding
  // after the last part may go.
  Bytes body = Body(3 * SPB_MAX_PART + 101);
  // Zeroes the last 8 bytes of each full part: a remover that trimmed each part by itself would
  // take them for padding and shorten the message.
  for (size_t end = SPB_MAX_PART; end < body.size(); end += SPB_MAX_PART)
    std::fill(body.begin() + static_cast<long>(end) - 8, body.begin() + static_cast<long>(end), 0);
  // Bytes 992 to 999 end the first part when decoding in steps of 1000; bytes 5000 to 5002 open
  // the sixth.
  std::fill(body.begin() + 992, body.begin() + 1000, 0);
  std::fill(body.begin() + 5000, body.begin() + 5003, 0);
  const Protected p = Encode(body, Split(body.size()), 0);
  ASSERT_EQ(p.body.size(), body.size() + 3);
  for (size_t step : {size_t{SPB_MAX_PART}, size_t{1000}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Decode(p, Split(p.body.size(), step), SPB_DEC_REMOVE_PADDING), body);
  }
}

TEST_F(SpbE2E, Gen01AndFamilies) {
  const Bytes body = Body(16);
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, nullptr, nullptr, 16, 0, 0, &ctx, SPB_ENC_GEN01), IsCode(D_SUCCESS));
  Bytes out(64), header(588);
  DWORD len = 64, hlen = 588;
  ASSERT_THAT(DSPBEncodeCont(ctx, const_cast<BYTE*>(body.data()), 16, out.data(), &len), IsCode(D_SUCCESS));
  ASSERT_THAT(DSPBEncodeEnd(&ctx, header.data(), &hlen), IsCode(D_SUCCESS));
  // The raw field is logged as hex: 49 bytes of 0xAA and a closing zero, 50 bytes in all.
  const std::string gen01 = std::string(98, 'a') + "00";
  EXPECT_EQ(Log(40001)[0]["src_raw"], gen01);
  EXPECT_EQ(Log(40001)[0]["dst_raw"], gen01);

  // Without GEN01 a null participant is refused before anything is sent.
  EXPECT_THAT(DSPBEncodeInit(session_, nullptr, "PART0002", 16, 0, 0, &ctx, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 16, 0, 0, &ctx, 0x60000000), IsCode(D_INVALID_PARAM));
  EXPECT_EQ(ctx, nullptr);

  // Each family has its own pair of request codes. The raw one sends the participant as written;
  // the other three turn part0001 into PART0001.
  const struct {
    DWORD flags;
    int enc;
    int dec;
    const char* src;
  } families[] = {{0, 40001, 40002, "PART0001"},
                  {SPB_FAMILY_CIP, 40006, 40007, "PART0001"},
                  {SPB_FAMILY_RAW, 45000, 45001, "part0001"},
                  {SPB_FAMILY_ALT, 49000, 49001, "PART0001"}};
  for (const auto& f : families) {
    SCOPED_TRACE(f.enc);
    // The streamed call above has already logged a 40001 request, which would spoil the count for
    // the first row.
    Control({{"cmd", "spb"}, {"op", "clear"}});
    Bytes msg(700);
    DWORD msg_len = static_cast<DWORD>(msg.size());
    ASSERT_THAT(DSPBEncode(session_, "part0001", "op/PART0002", const_cast<BYTE*>(body.data()), 16, 0, 0, msg.data(),
                           &msg_len, f.flags),
                IsCode(D_SUCCESS));
    ASSERT_EQ(Log(f.enc).size(), 1u);
    EXPECT_EQ(Log(f.enc)[0]["src"], f.src);
    // The "op/" prefix stays in lower case in all four families, even where the source is
    // upper-cased.
    EXPECT_EQ(Log(f.enc)[0]["dst"], "op/PART0002");
    Bytes opened(msg_len);
    DWORD opened_len = msg_len;
    // A null source is accepted for opening and travels as the same fixed field; encoding refuses
    // it unless SPB_ENC_GEN01 is set.
    ASSERT_THAT(DSPBDecode(session_, nullptr, "part0002", msg.data(), msg_len, 0, 0, opened.data(), &opened_len,
                           f.flags | SPB_DEC_REMOVE_PADDING),
                IsCode(D_SUCCESS));
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + opened_len), body);
    const json dec = Log(f.dec);
    ASSERT_EQ(dec.size(), 1u);
    EXPECT_EQ(dec[0]["src_raw"], gen01);
    EXPECT_EQ(dec[0]["dst"], f.enc == 45000 ? "part0002" : "PART0002");
  }
}

// Sizes are header plus padded body: 100 and 96 both pad to 104, giving 692, and an empty body
// counts one block of 8, giving 596.
TEST_F(SpbE2E, SingleShotSizes) {
  for (const auto& [in, expected] : std::vector<std::pair<DWORD, DWORD>>{{100, 692}, {96, 692}, {0, 596}}) {
    DWORD len = 0;
    ASSERT_THAT(DSPBEncode(session_, "PART0001", "PART0002", nullptr, 0, 0, 0, nullptr, &len, 0), IsCode(D_SUCCESS));
    Bytes body = Body(in);
    ASSERT_THAT(DSPBEncode(session_, "PART0001", "PART0002", body.data(), in, 0, 0, nullptr, &len, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(len, expected);
    len = expected - 1;
    Bytes out(expected);
    EXPECT_THAT(DSPBEncode(session_, "PART0001", "PART0002", body.data(), in, 0, 0, out.data(), &len, 0),
                IsCode(D_MORE_DATA));
    EXPECT_EQ(len, expected);
    ASSERT_THAT(DSPBEncode(session_, "PART0001", "PART0002", body.data(), in, 0, 0, out.data(), &len, 0),
                IsCode(D_SUCCESS));
    // For an empty body the size answered is an upper bound: 596 is told, but the bare 588-byte
    // header is written.
    EXPECT_EQ(len, in == 0 ? 588u : expected);
    DWORD opened_len = 0;
    ASSERT_THAT(DSPBDecode(session_, "PART0001", "PART0002", out.data(), len, 0, 0, nullptr, &opened_len, 1),
                IsCode(D_SUCCESS));
    EXPECT_EQ(opened_len, len - 588);
    // The extra byte keeps data() from being null when opened_len is 0, since a null output asks
    // for the size alone.
    Bytes opened(opened_len + 1);
    ASSERT_THAT(DSPBDecode(session_, "PART0001", "PART0002", out.data(), len, 0, 0, opened.data(), &opened_len, 1),
                IsCode(D_SUCCESS));
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + opened_len), body);
  }
  Bytes small(588, 0);
  DWORD len = 0;
  EXPECT_THAT(DSPBDecode(session_, "PART0001", "PART0002", small.data(), 587, 0, 0, nullptr, &len, 1),
              IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DSPBDecode(session_, "PART0001", "PART0002", small.data(), 588, 0, 0, nullptr, &len, 1),
              IsCode(D_SUCCESS));
  EXPECT_EQ(len, 0u);
  len = 0;
  // Single-shot opening into a buffer refuses flags 0, which the streamed calls take.
  EXPECT_THAT(DSPBDecode(session_, "PART0001", "PART0002", small.data(), 588, 0, 0, small.data(), &len, 0),
              IsCode(D_INVALID_FLAG));
}

TEST_F(SpbE2E, RefusalsLeaveTheSessionInStep) {
  // Streamed decoding refuses a 300-byte security header before sending.
  Bytes header(588, 0);
  HSPBCTX ctx = nullptr;
  EXPECT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", header.data(), 300, 0, 0, 10, &ctx, 0),
              IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_EQ(ctx, nullptr);
  EXPECT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", nullptr, 588, 0, 0, 10, &ctx, 0),
              IsCode(D_INVALID_PARAM));
  ExpectSessionUsable();

  // Single-shot decoding: a header length other than 332 or 588.
  Bytes msg(700, 0);
  // Here the length is read from the message itself, high byte first, while the streamed call
  // above takes it as a parameter.
  msg[0] = 0x01;
  msg[1] = 0x2C;  // 300
  DWORD len = 700;
  Bytes out(700);
  EXPECT_THAT(DSPBDecode(session_, "PART0001", "PART0002", msg.data(), 700, 0, 0, out.data(), &len, 1),
              IsCode(D_INVALID_DATA_LENGTH));
  ExpectSessionUsable();

  // A participant text that does not fit its field.
  const std::string long_id(50, 'a');
  len = 700;
  Bytes body = Body(8);
  // 50 characters plus the closing zero do not fit the 50-byte field, so at most 49 can.
  EXPECT_THAT(DSPBEncode(session_, long_id.c_str(), "PART0002", body.data(), 8, 0, 0, out.data(), &len,
                         SPB_FAMILY_RAW),
              IsCode(D_INVALID_SPB_ID));
  EXPECT_THAT(DSPBEncodeInit(session_, "PART0001", "0G@1", 8, 0, 0, &ctx, 0), IsCode(D_INVALID_SPB_ID));
  ExpectSessionUsable();
}

TEST_F(SpbE2E, EncodeEndReleasesTheContextWhateverItReturns) {
  const Bytes body = Body(40);
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 40, 0, 0, &ctx, 0), IsCode(D_SUCCESS));
  Bytes out(64);
  DWORD len = 0;
  // An empty part sends nothing and writes 0.
  len = 64;
  ASSERT_THAT(DSPBEncodeCont(ctx, nullptr, 0, out.data(), &len), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 0u);
  // The length is refused before the input is read: out holds 64 bytes, far fewer than announced.
  // The context survives and takes the next part.
  EXPECT_THAT(DSPBEncodeCont(ctx, out.data(), SPB_MAX_PART + 1, out.data(), &len), IsCode(D_INVALID_DATA_LENGTH));
  len = 64;
  ASSERT_THAT(DSPBEncodeCont(ctx, const_cast<BYTE*>(body.data()), 40, out.data(), &len), IsCode(D_SUCCESS));
  EXPECT_EQ(len, 48u);
  // A header buffer of 100 bytes: the header is read and lost, its length
  // told, and the context is gone.
  Bytes header(588);
  DWORD hlen = 100;
  EXPECT_THAT(DSPBEncodeEnd(&ctx, header.data(), &hlen), IsCode(D_MORE_DATA));
  EXPECT_EQ(hlen, 588u);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_THAT(DSPBEncodeEnd(&ctx, header.data(), &hlen), IsCode(D_INVALID_CONTEXT));
  EXPECT_THAT(DSPBEncodeCont(ctx, out.data(), 8, out.data(), &len), IsCode(D_INVALID_CONTEXT));
  // A non-null pointer that no Init returned must be refused too, so a null check alone would not
  // do.
  HSPBCTX bogus = &len;
  EXPECT_THAT(DSPBDecodeEnd(&bogus), IsCode(D_INVALID_CONTEXT));
  ExpectSessionUsable();
}

// 32760 lies between 32752 and 32768, so a single part is enough to bring on the extra reply.
TEST_F(SpbE2E, ShortPartBufferKeepsTheStreamInStep) {
  // V3 last part past 32752 bytes with too small a buffer: both replies
  // are read off, the needed length told, and End still gets the header.
  const Bytes body = Body(32760);
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 32760, 0, 0, &ctx, SPB_ENC_V3), IsCode(D_SUCCESS));
  Bytes out(100);
  DWORD len = 100;
  EXPECT_THAT(DSPBEncodeCont(ctx, const_cast<BYTE*>(body.data()), 32760, out.data(), &len), IsCode(D_MORE_DATA));
  // The stream has moved past this part: 32776 is told, and End follows directly without a second
  // Cont.
  EXPECT_EQ(len, 32760u + 16);
  Bytes header(588);
  DWORD hlen = 588;
  EXPECT_THAT(DSPBEncodeEnd(&ctx, header.data(), &hlen), IsCode(D_SUCCESS));
  EXPECT_EQ(hlen, 588u);
  ExpectSessionUsable();
}

// The size a single-shot encoding answers is the size it then writes: a
// body padded to the next multiple of 8, or a V3 body (unpadded) with its
// 16-byte tag, behind the 588-byte header. The two-call pattern thus takes
// two calls, and never writes past the buffer it was given.
TEST_F(SpbE2E, SingleShotSizeAnswerIsTheSizeWritten) {
  // Length 8 shows the difference between the modes: V3 adds just its 16-byte tag, while the
  // default pads 8 to 16.
  const struct {
    DWORD flags;
    DWORD len;
    DWORD want;
  } cases[] = {
      {SPB_ENC_V3, 1, 588 + 1 + 16},         {SPB_ENC_V3, 8, 588 + 8 + 16},
      {SPB_ENC_V3, 100, 588 + 100 + 16},     {SPB_ENC_V3, 32760, 588 + 32760 + 16},
      {SPB_ENC_V3, 40000, 588 + 40000 + 16}, {0, 100, 588 + 104},
      {0, 8, 588 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags=" << c.flags << " len=" << c.len);
    const Bytes body = Body(c.len);
    DWORD len = 0;
    ASSERT_THAT(DSPBEncode(session_, "PART0001", "PART0002", const_cast<BYTE*>(body.data()), c.len, 0, 0, nullptr,
                           &len, c.flags),
                IsCode(D_SUCCESS));
    EXPECT_EQ(len, c.want);
    // The buffer is 64 bytes longer than the len passed with it, so a write past the announced
    // size would show up in the 0xEE bytes.
    Bytes out(len + 64, 0xEE);
    ASSERT_THAT(DSPBEncode(session_, "PART0001", "PART0002", const_cast<BYTE*>(body.data()), c.len, 0, 0, out.data(),
                           &len, c.flags),
                IsCode(D_SUCCESS));
    EXPECT_EQ(len, c.want);
    EXPECT_EQ(out[c.want], 0xEE);
    Bytes opened(len);
    DWORD opened_len = len;
    ASSERT_THAT(DSPBDecode(session_, "PART0001", "PART0002", out.data(), len, 0, 0, opened.data(), &opened_len, 2),
                IsCode(D_SUCCESS));
    // Opening may leave padding in place, 104 bytes for a message of 100, so at most c.len bytes
    // are compared.
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + std::min<DWORD>(opened_len, c.len)), body);
  }
  // One byte short of it: refused, the right size answered, nothing written past.
  const Bytes body = Body(100);
  Bytes out(800, 0xEE);
  DWORD len = 588 + 100 + 16 - 1;
  EXPECT_THAT(DSPBEncode(session_, "PART0001", "PART0002", const_cast<BYTE*>(body.data()), 100, 0, 0, out.data(), &len,
                         SPB_ENC_V3),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(len, 588u + 100 + 16);
  // 703 of the 704 bytes needed were offered, so index 703 is the first byte outside the offered
  // size.
  EXPECT_EQ(out[588 + 100 + 16 - 1], 0xEE);
  ExpectSessionUsable();
}

TEST_F(SpbE2E, ChangedBodyIsRefusedByTheHsm) {
  const Bytes body = Body(64);
  Protected p = Encode(body, {64}, 0);
  // With one bit flipped, Init and Cont still succeed and the HSM's refusal comes with End. Opened
  // data must therefore not be relied on before DSPBDecodeEnd returns D_SUCCESS.
  p.body[3] ^= 1;
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", p.header.data(), 588, 0, 0,
                             static_cast<DWORD>(p.body.size()), &ctx, 1),
              IsCode(D_SUCCESS));
  BYTE* data = nullptr;
  DWORD len = 0;
  ASSERT_THAT(DSPBDecodeCont(ctx, p.body.data(), static_cast<DWORD>(p.body.size()), &data, &len), IsCode(D_SUCCESS));
  EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(5601));
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
