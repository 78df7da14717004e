// SPDX-License-Identifier: Apache-2.0
// The HSM log through the simulated HSM: the listener with events pushed
// while it listens, the stored log's size, slices and streamed download,
// and its truncation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_session_test.h"
#include "vq_aap.h"
#include "velkor.h"

namespace {

using nlohmann::json;
using vq_test::IsCode;

// Drives the client library's log calls against a simulated HSM, steered through JSON control
// commands. For the event stream, the blocking listener runs on a second thread and fills an
// Events object, while the test thread waits until the simulator counts the listener and then ends
// the stream. The collected texts are read without the lock only once the future is ready, when
// the callback can no longer run. The stored-log tests fetch sizes, slices and downloads on the
// fixture's session, and several send a further request to show that replies still match requests.
struct Events {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<bool> finals;
};

// Copies the text, because ReceiveLog reuses one buffer for its events and passes its closing text
// from a local array; neither pointer may be kept after the callback returns.
int Collect(char* text, void* param, BOOL final_flag) {
  auto* events = static_cast<Events*>(param);
  std::lock_guard<std::mutex> lock(events->mu);
  events->texts.emplace_back(text);
  events->finals.push_back(final_flag != FALSE);
  return 0;
}

class HsmLogE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    // One simulator serves the whole suite, so log state set by one test would otherwise reach the
    // next.
    Control({{"cmd", "hsmlog"}, {"op", "reset"}});
  }

  static void SetLog(const std::string& text) { Control({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", text}}); }
  // Polls up to 200 times with 25 ms pauses, so it gives up after roughly 5 seconds. Without this
  // wait a test could end the stream before the listener has been accepted.
  static bool WaitForListeners(int n) {
    for (int i = 0; i < 200; ++i) {
      if (Control({{"cmd", "hsmlog"}, {"op", "get"}})["listeners"] == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Runs DGetLogEvents on its own thread (it returns only when the stream ends).
  std::future<int> Listen(HSESSIONCTX session, Events* events) {
    // The future from std::async waits for its task when destroyed. Events must therefore be
    // declared before the future, so that it is destroyed after it and the callback still has a
    // valid target when an ASSERT leaves the test early.
    return std::async(std::launch::async, [session, events] { return DGetLogEvents(session, Collect, events); });
  }
};

TEST_F(HsmLogE2E, ListenerGetsPushedEventsThenTheSessionIsRefused) {
  Events events;
  std::future<int> done = Listen(session_, &events);
  ASSERT_TRUE(WaitForListeners(1));
  // The empty string is an event of its own: a payload of length 0 still has to reach the
  // callback, as an empty text.
  Control({{"cmd", "hsmlog"}, {"op", "push"}, {"events", {"first event", ""}}});
  Control({{"cmd", "hsmlog"}, {"op", "push"}, {"events", {std::string(5000, 'x')}}});
  Control({{"cmd", "hsmlog"}, {"op", "end"}, {"how", "close"}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(done.get(), 0) << "the connection closed";

  ASSERT_EQ(events.texts.size(), 4u);
  EXPECT_EQ(events.texts[0], "first event") << "no byte of the event is lost to the terminator";
  EXPECT_EQ(events.texts[1], "");
  EXPECT_EQ(events.texts[2], std::string(5000, 'x'));
  EXPECT_EQ(events.texts[3], "Can't receive server data.");
  // Only the library's own closing text carries the final flag; the three pushed events come with
  // FALSE.
  EXPECT_EQ(events.finals, (std::vector<bool>{false, false, false, true}));

  // A listening session carries nothing else.
  EXPECT_THAT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_INVALID_STATE));
}

// Events that wait when the listener is accepted come in the same send as
// the acceptance: they are the listener's first events, in clear and in TLS.
TEST_F(HsmLogE2E, EventsInTheSameSendAsTheAcceptance) {
  for (const DWORD flags : {DWORD{0}, DWORD{ENCRYPTED_CONN}}) {
    // How the bytes of the two messages fall into separate reads can differ from run to run, hence
    // the repetition.
    for (int run = 0; run < 20; ++run) {
      HSESSIONCTX session = nullptr;
      ASSERT_THAT(vq_test::OpenPasswordSession(sim(), options_.user, options_.password, flags, &session),
                  IsCode(D_SUCCESS));
      // Pushed before anyone listens, so both events are already waiting when the listen request
      // arrives.
      Control({{"cmd", "hsmlog"}, {"op", "push"}, {"events", {"waiting one", std::string(3000, 'w')}}});
      Events events;
      std::future<int> done = Listen(session, &events);
      ASSERT_TRUE(WaitForListeners(1));
      Control({{"cmd", "hsmlog"}, {"op", "end"}, {"how", "close"}});
      ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_LT(done.get(), 0) << "the connection closed";
      EXPECT_EQ(events.texts, (std::vector<std::string>{"waiting one", std::string(3000, 'w'),
                                                        "Can't receive server data."}))
          << "flags " << flags << " run " << run;
      DCloseSession(&session, 0);
      // The next run waits for a count of 1, which would be met at once if this run's listener
      // were still counted.
      ASSERT_TRUE(WaitForListeners(0));
    }
  }
}

TEST_F(HsmLogE2E, NonEventReplyEndsTheStream) {
  Events events;
  std::future<int> done = Listen(session_, &events);
  ASSERT_TRUE(WaitForListeners(1));
  Control({{"cmd", "hsmlog"}, {"op", "push"}, {"events", {"one"}}});
  // This ending sends a reply whose id is not the event id, which ReceiveLog answers by breaking
  // the stream and giving its other closing text.
  Control({{"cmd", "hsmlog"}, {"op", "end"}, {"how", "bogus"}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(done.get(), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(events.texts, (std::vector<std::string>{"one", "Invalid server response."}));
  EXPECT_EQ(events.finals, (std::vector<bool>{false, true}));
}

// Peak resident set of this process, in KiB.
long PeakRssKib() {
  // VmHWM is a high-water mark, so the difference of two readings shows how far the peak rose in
  // between. The 6 skips "VmHWM:", and atol passes over the blanks and stops at the unit. The
  // result is -1 when the line is not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(HsmLogE2E, AnEventThatAnnouncesMoreThanArrivesCostsOnlyWhatArrives) {
  Events events;
  const long before = PeakRssKib();
  ASSERT_GT(before, 0);
  std::future<int> done = Listen(session_, &events);
  ASSERT_TRUE(WaitForListeners(1));
  Control({{"cmd", "hsmlog"}, {"op", "end"}, {"how", "lie"}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(done.get(), 0) << "the connection closed inside the event";
  // The limit is 16 * 1024 KiB, that is 16 MiB. ReceiveLog enlarges its text by at most 64 KiB
  // before each read, so a missing payload costs little.
  EXPECT_LT(PeakRssKib() - before, 16 * 1024) << "memory followed the announced length";
  EXPECT_EQ(events.texts, (std::vector<std::string>{"Can't receive server data."}));
}

TEST_F(HsmLogE2E, ErrorReplyEndsTheStreamWithItsCode) {
  Events events;
  std::future<int> done = Listen(session_, &events);
  ASSERT_TRUE(WaitForListeners(1));
  Control({{"cmd", "hsmlog"}, {"op", "end"}, {"how", "error"}, {"code", D_ERR_CANNOT_ALLOC_RES}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(done.get(), IsCode(D_ERR_CANNOT_ALLOC_RES));
  // The closing text is the same as for a lost connection; only the return value tells the HSM's
  // error code apart.
  EXPECT_EQ(events.texts, (std::vector<std::string>{"Can't receive server data."}));
}

TEST_F(HsmLogE2E, SecondListenerIsRefused) {
  // With a limit of 0 even the first listener is one too many, so the refusal can be tested with a
  // single session.
  Control({{"cmd", "hsmlog"}, {"op", "set_max_listeners"}, {"n", 0}});
  Events events;
  EXPECT_THAT(DGetLogEvents(session_, Collect, &events), IsCode(D_RECEIVE_LOG_ERROR));
  EXPECT_TRUE(events.texts.empty()) << "no stream, no callback";
  // Refused, the session stays ready.
  EXPECT_THAT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_SUCCESS));
  EXPECT_THAT(DGetLogEvents(session_, nullptr, nullptr), IsCode(D_INVALID_CALLBACK));
}

TEST_F(HsmLogE2E, SizeAndSlices) {
  const std::string log = "0123456789abcdefghij";
  SetLog(log);
  DWORD size = 0;
  ASSERT_THAT(DGetStatLogSize(session_, &size), IsCode(D_SUCCESS));
  EXPECT_EQ(size, log.size());

  // The offset is a length added to start. {15, 100} asks for an end of 115, past the 20
  // characters, and yields the last five. {0, 0} yields the whole log. {1, 0xFFFFFFFF} wraps to an
  // end of 0 and yields nothing, and so does a start of 30, beyond the end.
  const struct {
    DWORD start, offset;
    std::string expect;
  } cases[] = {{0, 5, "01234"}, {15, 100, "fghij"}, {0, 0, log}, {1, 0xFFFFFFFF, ""}, {30, 4, ""}};
  for (const auto& c : cases) {
    // The odd starting values 99 and 1 show that the call overwrites both outputs, even when the
    // slice is empty.
    DWORD got_len = 99;
    BYTE* got = reinterpret_cast<BYTE*>(1);
    ASSERT_THAT(DGetStatLog(session_, c.start, c.offset, &got_len, &got), IsCode(D_SUCCESS)) << c.start;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), got_len), c.expect) << c.start << "+" << c.offset;
    if (c.expect.empty()) {
      EXPECT_EQ(got, nullptr);
    }
    DFree(got);
  }
  // The end travels as start + offset modulo 2^32.
  const json ranges = Control({{"cmd", "hsmlog"}, {"op", "get"}})["ranges"];
  EXPECT_EQ(ranges[2], json::array({0, 0}));
  EXPECT_EQ(ranges[3], json::array({1, 0}));
}

TEST_F(HsmLogE2E, SizeReplyOfTheWrongLength) {
  // Five bytes arrive where the size takes four. GetStatLogSize takes in the whole reply before it
  // checks the length, so the next request finds the start of its own reply.
  Script({{"kind", "reply"}, {"for_code", VQ_REQ_LOG_SIZE}, {"payload_hex", "0102030405"}});
  DWORD size = 7;
  EXPECT_THAT(DGetStatLogSize(session_, &size), IsCode(D_INVALID_RESPONSE));
  EXPECT_EQ(size, 0u);
  EXPECT_THAT(DGetStatLogSize(session_, &size), IsCode(D_SUCCESS)) << "the session stays in step";
}

TEST_F(HsmLogE2E, DownloadInCallerSizedChunks) {
  SetLog("0123456789");
  HLOGCTX ctx = nullptr;
  ASSERT_THAT(DGetHSMLogInit(session_, 0, 10, &ctx, 0), IsCode(D_SUCCESS));
  std::vector<DWORD> sizes;
  std::string got;
  for (int i = 0; i < 6; ++i) {
    BYTE buf[4];
    // The size is capacity on the way in and byte count on the way out, so it has to be set again
    // before each call.
    DWORD n = sizeof(buf);
    ASSERT_THAT(DGetHSMLogCont(ctx, buf, &n), IsCode(D_SUCCESS));
    sizes.push_back(n);
    got.append(reinterpret_cast<char*>(buf), n);
    if (n == 0) break;
  }
  // Ten bytes through a buffer of four give 4, 4 and 2; the end is then told by success with 0
  // bytes.
  EXPECT_EQ(sizes, (std::vector<DWORD>{4, 4, 2, 0}));
  EXPECT_EQ(got, "0123456789");
  EXPECT_THAT(DGetHSMLogEnd(&ctx), IsCode(D_SUCCESS));
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(HsmLogE2E, EmptyRangeAndZeroCapacity) {
  HLOGCTX ctx = nullptr;
  // The start lies beyond the log, so the reply has no payload and the first read already reports
  // the end.
  ASSERT_THAT(DGetHSMLogInit(session_, 500, 10, &ctx, 0), IsCode(D_SUCCESS));
  BYTE buf[8];
  DWORD n = sizeof(buf);
  EXPECT_THAT(DGetHSMLogCont(ctx, buf, &n), IsCode(D_SUCCESS));
  EXPECT_EQ(n, 0u);
  // A count of 0 on return marks the end of the download, which a call with no capacity could not
  // be told from.
  n = 0;
  EXPECT_THAT(DGetHSMLogCont(ctx, buf, &n), IsCode(D_INVALID_PARAM)) << "capacity 0 is refused";
  EXPECT_THAT(DGetHSMLogEnd(&ctx), IsCode(D_SUCCESS));
  EXPECT_THAT(DGetHSMLogEnd(&ctx), IsCode(D_SUCCESS)) << "a nulled handle is harmless";
}

TEST_F(HsmLogE2E, EarlyStopLeavesNothingUnread) {
  SetLog(std::string(20000, 'L'));
  HLOGCTX ctx = nullptr;
  ASSERT_THAT(DGetHSMLogInit(session_, 0, 20000, &ctx, 0), IsCode(D_SUCCESS));
  // Takes 100 of 20000 bytes and leaves 19900 for DGetHSMLogEnd to read and drop.
  BYTE buf[100];
  DWORD n = sizeof(buf);
  ASSERT_THAT(DGetHSMLogCont(ctx, buf, &n), IsCode(D_SUCCESS));
  EXPECT_EQ(n, sizeof(buf));
  EXPECT_THAT(DGetHSMLogEnd(&ctx), IsCode(D_SUCCESS));
  EXPECT_EQ(ctx, nullptr);
  // The next request gets its own reply, not log bytes.
  DWORD size = 0;
  EXPECT_THAT(DGetStatLogSize(session_, &size), IsCode(D_SUCCESS));
  EXPECT_EQ(size, 20000u);
}

TEST_F(HsmLogE2E, DownloadRefusedByTheHsm) {
  Script({{"kind", "error"}, {"for_code", VQ_REQ_LOG_RANGE}, {"code", D_ERR_CANNOT_ALLOC_RES}});
  // A recognizable non-null value shows that the handle is assigned only on success. After a
  // failure there is no context to end, since GetHSMLogInit has freed its own.
  HLOGCTX ctx = reinterpret_cast<HLOGCTX>(0x1);
  EXPECT_THAT(DGetHSMLogInit(session_, 0, 10, &ctx, 0), IsCode(D_ERR_CANNOT_ALLOC_RES));
  EXPECT_EQ(ctx, reinterpret_cast<HLOGCTX>(0x1)) << "not handed out on failure";
}

TEST_F(HsmLogE2E, Truncate) {
  EXPECT_THAT(DTruncateLog(session_), IsCode(D_SUCCESS));
  DWORD size = 1;
  EXPECT_THAT(DGetStatLogSize(session_, &size), IsCode(D_SUCCESS));
  EXPECT_EQ(size, 0u);
}

TEST_F(HsmLogE2E, StoredLinesFormatForDisplay) {
  DWORD size = 0;
  BYTE* log = nullptr;
  // A range of 0, 0 asks for the whole log, here the one in place after the reset.
  ASSERT_THAT(DGetStatLog(session_, 0, 0, &size, &log), IsCode(D_SUCCESS));
  // The returned block holds just the log bytes without a terminator, so the length has to be
  // passed.
  const std::string text(reinterpret_cast<char*>(log), size);
  DFree(log);
  // Without a newline find gives npos, and substr then takes the whole text.
  const std::string first = text.substr(0, text.find('\n'));
  char out[256] = {};
  ASSERT_THAT(DLogLineFormat(const_cast<char*>(first.c_str()), out), IsCode(D_SUCCESS));
  EXPECT_STREQ(out, "2026/12/13 12:00:00 INFO     00000001 A1B2C3D4 Server started.");
}

}  // namespace
