// SPDX-License-Identifier: Apache-2.0
// How a streamed SPB operation ends when something goes wrong on the way:
// the HSM refusing the stream at its start or in the middle, a part's reply
// that adds up past the size bound, a caller that stops before the length it
// announced (a local read error). After each the context is gone and the
// session is either in step or lost for good: its next request fails at
// once, and a new session works. No call waits for a reply that will not
// come (the receive time-out only turns such a wait into a failure).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "result_code.h"
#include "sim_session_test.h"
#include "spb/plain_buffer.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;
using json = nlohmann::json;
using Bytes = std::vector<BYTE>;

Bytes SpbStreamFaultsBody(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 1) | 1;  // never zero
  return b;
}

class SpbStreamFaults : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim({.env = {{"HSM_RECV_TIMEOUT", "5000"}}}); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    Control({{"cmd", "spb"}, {"op", "clear"}});
  }

  // A protected message of n body bytes: {security header, body}.
  std::pair<Bytes, Bytes> Protect(size_t n) {
    Bytes msg(n + 8 + SPB_HEADER_LEN);
    DWORD len = static_cast<DWORD>(msg.size());
    Bytes body = SpbStreamFaultsBody(n);
    EXPECT_THAT(DSPBEncode(session_, "PART0001", "PART0002", body.data(), static_cast<DWORD>(n), 0, 0, msg.data(),
                           &len, 0),
                IsCode(D_SUCCESS));
    return {Bytes(msg.begin(), msg.begin() + SPB_HEADER_LEN), Bytes(msg.begin() + SPB_HEADER_LEN, msg.begin() + len)};
  }

  // The session after a failed stream: lost means its next request fails at
  // once with the cause and a new session works.
  void ExpectLost(int cause = D_ERROR_NOTIFY) {
    BYTE random[8];
    EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(cause));
    ReopenSession();
    EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(D_SUCCESS));
  }
  // Requests the simulator has seen on every connection.
  static size_t Requests() {
    size_t n = 0;
    const json records = json::parse(sim().Records());
    for (const auto& r : records["records"]) n += r["requests"].size();
    return n;
  }

  void ExpectInStep() {
    BYTE random[8];
    EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(D_SUCCESS));
  }
};

// Each row: the fault, the parts the caller sends (a failing part's code,
// then End's), and what the session is afterwards.
struct Row {
  const char* what;
  bool decode;
  std::function<void()> fault;
  std::vector<size_t> parts;  // sent in order until one fails
  size_t announced;           // body length told at Init
  int part_code;              // the failing part's result (0: every part passes)
  int end_code;
  int lost;  // the cause later requests fail with; 0: the session is in step
};

TEST_F(SpbStreamFaults, EveryFailureLeavesTheSessionInStepOrLost) {
  const auto refuse_part = [](int n, int code) {
    return [n, code] { Control({{"cmd", "spb"}, {"op", "fault"}, {"refuse_part", n}, {"code", code}}); };
  };
  const auto oversize_part = [](int n) {
    return [n] { Control({{"cmd", "spb"}, {"op", "fault"}, {"oversize_part", n}}); };
  };
  const auto refuse_request = [](int code) {
    return [code] { Script({{"kind", "error"}, {"code", D_ERR_INVALID_SPB_DOMAIN}, {"for_code", code}}); };
  };
  const std::vector<Row> rows = {
      {"encode refused at its start", false, refuse_request(40001), {100}, 100, D_ERR_INVALID_SPB_DOMAIN,
       D_ERR_INVALID_SPB_DOMAIN, D_ERROR_NOTIFY},
      {"encode refused in the middle", false, refuse_part(2, D_ERR_INVALID_SPB_MSG_LEN), {1000, 1000, 1000}, 3000,
       D_ERR_INVALID_SPB_MSG_LEN, D_ERR_INVALID_SPB_MSG_LEN, D_ERROR_NOTIFY},
      {"encode stopped before its length", false, [] {}, {1000}, 3000, 0, D_INVALID_DATA_LENGTH, D_ERROR_NOTIFY},
      {"encode stopped before any part", false, [] {}, {}, 3000, 0, D_INVALID_DATA_LENGTH, D_ERROR_NOTIFY},
      {"decode refused at its start", true, refuse_request(40002), {104}, 104, D_ERR_INVALID_SPB_DOMAIN,
       D_ERR_INVALID_SPB_DOMAIN, D_ERROR_NOTIFY},
      {"decode refused in the middle", true, refuse_part(2, D_ERR_INVALID_SPB_MSG_LEN), {40, 40, 24}, 104,
       D_ERR_INVALID_SPB_MSG_LEN, D_ERR_INVALID_SPB_MSG_LEN, D_ERROR_NOTIFY},
      {"decode reply past the size bound", true, oversize_part(1), {104}, 104, D_INVALID_PACKAGE_SIZE,
       D_INVALID_PACKAGE_SIZE, D_INVALID_PACKAGE_SIZE},
      {"decode stopped before its length", true, [] {}, {40}, 104, 0, D_INVALID_DATA_LENGTH, D_ERROR_NOTIFY},
      {"decode refused at its end", true, [] {}, {104}, 104, 0, 5601, 0},
  };
  const auto [header, body] = Protect(100);
  ASSERT_EQ(body.size(), 104u);
  Bytes changed = body;
  changed[7] ^= 1;  // opened all the same; the signature check at the end refuses it
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.fault();
    HSPBCTX ctx = nullptr;
    const Bytes& in = r.end_code == 5601 ? changed : body;
    if (r.decode) {
      ASSERT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", const_cast<BYTE*>(header.data()), SPB_HEADER_LEN,
                                 0, 0, static_cast<DWORD>(r.announced), &ctx, 0),
                  IsCode(D_SUCCESS));
    } else {
      ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", static_cast<DWORD>(r.announced), 0, 0, &ctx, 0),
                  IsCode(D_SUCCESS));
    }
    size_t at = 0;
    int rv = D_SUCCESS;
    for (size_t n : r.parts) {
      if (r.decode) {
        BYTE* out = nullptr;
        DWORD out_len = 0;
        rv = DSPBDecodeCont(ctx, const_cast<BYTE*>(in.data()) + at, static_cast<DWORD>(n), &out, &out_len);
      } else {
        Bytes src = SpbStreamFaultsBody(n), out(n + 64);
        DWORD out_len = static_cast<DWORD>(out.size());
        rv = DSPBEncodeCont(ctx, src.data(), static_cast<DWORD>(n), out.data(), &out_len);
      }
      at += n;
      if (rv != D_SUCCESS) break;
    }
    EXPECT_THAT(rv, IsCode(r.part_code));
    if (r.decode) {
      EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(r.end_code));
      EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(D_INVALID_CONTEXT));
    } else {
      BYTE hdr[SPB_HEADER_LEN];
      DWORD hdr_len = sizeof(hdr);
      EXPECT_THAT(DSPBEncodeEnd(&ctx, hdr, &hdr_len), IsCode(r.end_code));
      EXPECT_THAT(DSPBEncodeEnd(&ctx, hdr, &hdr_len), IsCode(D_INVALID_CONTEXT));
    }
    EXPECT_EQ(ctx, nullptr);
    if (r.lost != 0)
      ExpectLost(r.lost);
    else
      ExpectInStep();
  }
}

// An HSM that refuses the security header answers with its error and closes
// the connection with the header's bytes unread, which resets it. A part
// sent after the reset arrived fails to go out; the HSM's reply, already
// received, still says why, and the session is lost.
TEST_F(SpbStreamFaults, AHeaderRefusedWithTheConnectionClosedGivesTheHsmsCode) {
  auto [header, body] = Protect(100);
  header[0] = 0x01;  // a security header length of 257, which no header has
  header[1] = 0x01;
  const auto ended = [] {
    int n = 0;
    // The parsed document must outlive the loop over its records.
    const json doc = json::parse(sim().Records());
    for (const auto& r : doc["records"]) n += r["ended"].get<bool>() ? 1 : 0;
    return n;
  };
  const int before = ended();
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", header.data(), SPB_HEADER_LEN, 0, 0,
                             static_cast<DWORD>(body.size()), &ctx, 0),
              IsCode(D_SUCCESS));
  ASSERT_TRUE(sim().Wait("ended", before + 1));
  BYTE* out = nullptr;
  DWORD out_len = 0;
  EXPECT_THAT(DSPBDecodeCont(ctx, body.data(), static_cast<DWORD>(body.size()), &out, &out_len),
              IsCode(D_ERR_INVALID_SPB_HDR_LEN));
  EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(D_ERR_INVALID_SPB_HDR_LEN));
  EXPECT_EQ(ctx, nullptr);
  // Lost by the reset, or by the refusal when the part went out before the
  // reset came: either way its next request fails at once.
  BYTE random[8];
  const int next = DGetRandom(session_, random, sizeof(random));
  EXPECT_TRUE(next == D_RESET_BY_PEER_ERROR || next == D_ERROR_NOTIFY) << next;
  ReopenSession();
  EXPECT_THAT(DGetRandom(session_, random, sizeof(random)), IsCode(D_SUCCESS));
}

// A stream that failed sends nothing more: a later part is refused at once
// with the code that ended it.
TEST_F(SpbStreamFaults, FailedStreamSendsNothingMore) {
  Control({{"cmd", "spb"}, {"op", "fault"}, {"refuse_part", 1}, {"code", D_ERR_INVALID_SPB_MSG_LEN}});
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 64, 0, 0, &ctx, 0), IsCode(D_SUCCESS));
  Bytes part = SpbStreamFaultsBody(32), out(64);
  DWORD len = 64;
  EXPECT_THAT(DSPBEncodeCont(ctx, part.data(), 32, out.data(), &len), IsCode(D_ERR_INVALID_SPB_MSG_LEN));
  const size_t before = Requests();
  len = 64;
  EXPECT_THAT(DSPBEncodeCont(ctx, part.data(), 32, out.data(), &len), IsCode(D_ERR_INVALID_SPB_MSG_LEN));
  EXPECT_EQ(Requests(), before);
  BYTE hdr[SPB_HEADER_LEN];
  DWORD hdr_len = sizeof(hdr);
  EXPECT_THAT(DSPBEncodeEnd(&ctx, hdr, &hdr_len), IsCode(D_ERR_INVALID_SPB_MSG_LEN));
  ExpectLost();
}

// End releases the context whatever it returns; a header buffer too small
// for the security header reads it all the same (the session stays in step)
// and tells the length it needed.
TEST_F(SpbStreamFaults, EncodeEndReleasesTheContextWhenTheHeaderDoesNotFit) {
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 40, 0, 0, &ctx, 0), IsCode(D_SUCCESS));
  Bytes part = SpbStreamFaultsBody(40), out(64);
  DWORD len = 64;
  ASSERT_THAT(DSPBEncodeCont(ctx, part.data(), 40, out.data(), &len), IsCode(D_SUCCESS));
  BYTE hdr[100];
  DWORD hdr_len = sizeof(hdr);
  EXPECT_THAT(DSPBEncodeEnd(&ctx, hdr, &hdr_len), IsCode(D_MORE_DATA));
  EXPECT_EQ(hdr_len, static_cast<DWORD>(SPB_HEADER_LEN));
  EXPECT_EQ(ctx, nullptr);
  ExpectInStep();
}

// Every buffer that held opened bytes is zero when its memory goes back.
struct FreedPlain {
  static inline size_t buffers = 0;
  static inline size_t bytes = 0;
  static inline size_t nonzero = 0;
  static void Hook(const BYTE* data, size_t written) {
    ++buffers;
    bytes += written;
    for (size_t i = 0; i < written; ++i) nonzero += data[i] != 0;
  }
};

TEST_F(SpbStreamFaults, OpenedPlainTextIsWipedBeforeItsMemoryIsFreed) {
  const auto [header, body] = Protect(3 * SPB_MAX_PART + 100);
  vq::spb::SetPlainFreeHook(&FreedPlain::Hook);
  struct Unhook {
    ~Unhook() { vq::spb::SetPlainFreeHook(nullptr); }
  } unhook;
  // Parts of growing size, so the buffer grows (and its old storage goes)
  // while the message is opened.
  const std::vector<size_t> parts = {100, SPB_MAX_PART, SPB_MAX_PART, SPB_MAX_PART, 4};
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", const_cast<BYTE*>(header.data()), SPB_HEADER_LEN, 0,
                             0, static_cast<DWORD>(body.size()), &ctx, SPB_DEC_REMOVE_PADDING),
              IsCode(D_SUCCESS));
  size_t at = 0;
  Bytes opened;
  for (size_t n : parts) {
    BYTE* out = nullptr;
    DWORD out_len = 0;
    ASSERT_THAT(DSPBDecodeCont(ctx, const_cast<BYTE*>(body.data()) + at, static_cast<DWORD>(n), &out, &out_len),
                IsCode(D_SUCCESS));
    opened.insert(opened.end(), out, out + out_len);
    at += n;
  }
  EXPECT_EQ(opened, SpbStreamFaultsBody(3 * SPB_MAX_PART + 100));
  ASSERT_THAT(DSPBDecodeEnd(&ctx), IsCode(D_SUCCESS));
  EXPECT_GE(FreedPlain::buffers, 1u);
  EXPECT_GE(FreedPlain::bytes, size_t{SPB_MAX_PART});
  EXPECT_EQ(FreedPlain::nonzero, 0u);
}

// A part past the length told at Init is refused before it is sent: the
// stream goes on, ends with its header or verdict, and the session is in
// step (a message file that grew after its size was taken).
TEST_F(SpbStreamFaults, APartPastTheAnnouncedLengthIsRefusedAndTheStreamGoesOn) {
  HSPBCTX ctx = nullptr;
  ASSERT_THAT(DSPBEncodeInit(session_, "PART0001", "PART0002", 1000, 0, 0, &ctx, 0), IsCode(D_SUCCESS));
  for (const auto& [n, code] : std::vector<std::pair<size_t, int>>{
           {600, D_SUCCESS}, {600, D_INVALID_DATA_LENGTH}, {400, D_SUCCESS}, {1, D_INVALID_DATA_LENGTH}}) {
    SCOPED_TRACE(n);
    Bytes part = SpbStreamFaultsBody(n), out(n + 64);
    DWORD len = static_cast<DWORD>(out.size());
    EXPECT_THAT(DSPBEncodeCont(ctx, part.data(), static_cast<DWORD>(n), out.data(), &len), IsCode(code));
  }
  BYTE hdr[SPB_HEADER_LEN];
  DWORD hdr_len = sizeof(hdr);
  EXPECT_THAT(DSPBEncodeEnd(&ctx, hdr, &hdr_len), IsCode(D_SUCCESS));
  EXPECT_EQ(hdr_len, static_cast<DWORD>(SPB_HEADER_LEN));
  ExpectInStep();

  const auto [header, body] = Protect(100);
  ASSERT_EQ(body.size(), 104u);
  ASSERT_THAT(DSPBDecodeInit(session_, "PART0001", "PART0002", const_cast<BYTE*>(header.data()), SPB_HEADER_LEN, 0,
                             0, 104, &ctx, 0),
              IsCode(D_SUCCESS));
  Bytes longer = body;
  longer.resize(112, 1);
  BYTE* out = nullptr;
  DWORD out_len = 0;
  EXPECT_THAT(DSPBDecodeCont(ctx, longer.data(), 100, &out, &out_len), IsCode(D_SUCCESS));
  EXPECT_THAT(DSPBDecodeCont(ctx, longer.data() + 100, 12, &out, &out_len), IsCode(D_INVALID_DATA_LENGTH));
  EXPECT_THAT(DSPBDecodeCont(ctx, longer.data() + 100, 4, &out, &out_len), IsCode(D_SUCCESS));
  EXPECT_THAT(DSPBDecodeEnd(&ctx), IsCode(D_SUCCESS));
  ExpectInStep();
}

}  // namespace
