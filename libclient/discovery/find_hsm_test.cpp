// SPDX-License-Identifier: Apache-2.0
// DFindHSM against an SLPv2 responder on a loopback address of the test's own.
#include "discovery/find_hsm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datagram_peer.h"
#include "hsm_sim_fixture.h"
#include "result_code.h"
#include "time_bounds.h"

namespace {

using vq_test::IsCode;

// Answers service requests with the URLs it is given (in datagrams of at
// most 50 URLs), unless its address is on the request's responder list.
class SlpResponder {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. If the bind fails, the constructor returns early with port_ still 0, no thread started
  // and the agent target unchanged. The target is set last, once the port is known; its 300 is the
  // search's wait in milliseconds.
  explicit SlpResponder(std::vector<std::string> urls) : urls_(std::move(urls)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    addr_ = vq_test::LoopbackAddr();
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
    vq_slp::SetSlpAgentTarget({addr_, port_, 300});
  }
  // The thread is joined before the socket is closed because Serve polls and reads fd_ until it
  // sees stop_. The default target is then put back, so a later search does not go to this closed
  // port.
  ~SlpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    vq_slp::SetSlpAgentTarget({});
  }
  bool ok() const { return port_ != 0; }
  const std::string& addr() const { return addr_; }
  // What one request carried, in the order its fields stand on the wire: the flags from the
  // header, then the four strings.
  struct Seen {
    uint16_t flags;
    std::string lang, prlist, type, scopes;
  };
  // Returns a copy made under the lock, since Serve may append to the list while a test looks at
  // it.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Reads one string with a two-byte big-endian length in front and moves pos past it: the bytes
  // 0, 2, 'e', 'n' give "en" and advance pos by 4. A length that runs past the datagram gives an
  // empty string, not a read beyond the buffer.
  static std::string Str(const uint8_t* p, size_t n, size_t& pos) {
    if (pos + 2 > n) return {};
    size_t len = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    if (pos + len > n) return {};
    std::string s(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return s;
  }
  // Runs on thread_: takes one request at a time, records it, and replies to the sender unless the
  // request already lists this responder.
  void Serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when no request comes, so the
      // destructor's join returns soon.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // 14 bytes are the 12 fixed header bytes plus the length of the language tag. Version 2 with
      // function 1 is a service request; other datagrams are dropped unrecorded.
      if (n < 14 || buf[0] != 2 || buf[1] != 1) continue;
      size_t pos = 12;
      Seen s;
      s.flags = static_cast<uint16_t>((buf[5] << 8) | buf[6]);
      s.lang = Str(buf, n, pos);
      s.prlist = Str(buf, n, pos);
      s.type = Str(buf, n, pos);
      s.scopes = Str(buf, n, pos);
      {
        // Recorded before the responder list is looked at, so requests that get no answer show up
        // in seen() too.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
      }
      if (s.prlist.find(addr_) != std::string::npos) continue;
      // 200 URLs go out as four replies of 50. With an empty list the loop body never runs, so
      // such a responder records requests but stays silent.
      for (size_t first = 0; first < urls_.size(); first += 50) {
        // A reply header with the message length left at zero for now. It echoes the request's
        // transaction number from bytes 10 and 11, without which the search would discard it, and
        // ends with the language "en" and error code 0.
        std::vector<uint8_t> out = {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, buf[10], buf[11], 0, 2, 'e', 'n', 0, 0};
        const size_t count = std::min<size_t>(50, urls_.size() - first);
        out.push_back(static_cast<uint8_t>(count >> 8));
        out.push_back(static_cast<uint8_t>(count));
        for (size_t i = first; i < first + count; ++i) {
          const std::string& u = urls_[i];
          // One URL entry: a reserved byte, a lifetime of 60 seconds, the URL's length and its
          // text. The zero byte pushed after it says that no authentication blocks follow.
          out.insert(out.end(), {0, 0, 60, static_cast<uint8_t>(u.size() >> 8), static_cast<uint8_t>(u.size())});
          out.insert(out.end(), u.begin(), u.end());
          out.push_back(0);
        }
        // The 24-bit length covers the whole message, so it can be filled in only after the last
        // entry is in place.
        out[2] = static_cast<uint8_t>(out.size() >> 16);
        out[3] = static_cast<uint8_t>(out.size() >> 8);
        out[4] = static_cast<uint8_t>(out.size());
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  // Not changed after construction, so Serve reads it without the mutex.
  std::vector<std::string> urls_;
  std::string addr_;
  uint16_t port_ = 0;
  int fd_ = -1;
  // Atomic because the destructor sets it while the thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards seen_, which the responder's thread and the test's thread share.
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

struct Found {
  int rv;
  std::vector<SLP_SRVR_INFO> records;
};

// Runs one search and copies its records out before releasing the library's block. The outputs
// start as a non-null pointer and 12345, so a success that forgot to set them would show. On
// failure the records stay empty and only the code is of use.
Found Find(DWORD type, DWORD filter) {
  void* out = reinterpret_cast<void*>(1);
  DWORD count = 12345;
  Found f{DFindHSM(type, filter, &out, &count, 0), {}};
  if (f.rv == D_SUCCESS) {
    if (count == 0) {
      EXPECT_EQ(out, nullptr);
    }
    auto* recs = static_cast<SLP_SRVR_INFO*>(out);
    f.records.assign(recs, recs + count);
    DFree(out);
  }
  return f;
}

std::vector<std::string> Models(const Found& f) {
  std::vector<std::string> m;
  for (const auto& r : f.records) m.push_back(r.szModel);
  return m;
}

TEST(DFindHSM, TurnsServiceUrlsIntoRecords) {
  // 32 characters is the longest identifier expected to come through; 33 is one too many and its
  // record must be left out.
  const std::string id32(32, 'I'), id33(33, 'I');
  SlpResponder responder({
      "service:hsm.vqnet:ip://10.0.0.5:4433/RQB/A1B2C3",
      "service:hsm.vqnet:ip://10.0.0.6",
      "service:hsm.vqnet:ip://10.0.0.7:4433/SERIAL9",
      "service:hsm.vqnet:ip://[::1]:4433/RQE/V6",
      "service:hsm.vqnet:ip://[fe80::1234:5678:9abc:def0]:4433/RQE/LONG",  // address does not fit
      "service:hsm.vqnet:ip://255.255.255.255:1/RQA/" + id32,
      "service:hsm.vqnet:ip://10.0.0.8:1/RQA/" + id33,                      // identifier does not fit
      "service:hsm.vqnet:ip://10.0.0.9:1/" + std::string(33, 'M') + "/X",  // model does not fit
      "not a service url",
      "service:hsm.vqnet:ip://10.0.0.5:4433/RQB/A1B2C3",  // the same URL again
  });
  ASSERT_TRUE(responder.ok());
  Found f = Find(VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_ALL);
  ASSERT_EQ(f.rv, D_SUCCESS);
  struct Want {
    int port;
    const char* ip;
    std::string id;
    const char* model;
  };
  // Ten URLs go in and five records come out: three with an oversized field, one that is no URL
  // and one duplicate are gone. A missing port gives 0, and a lone path segment, as in "/SERIAL9",
  // counts as the identifier with the model left empty.
  const Want want[] = {{4433, "10.0.0.5", "A1B2C3", "RQB"},
                       {0, "10.0.0.6", "", ""},
                       {4433, "10.0.0.7", "SERIAL9", ""},
                       {4433, "::1", "V6", "RQE"},
                       {1, "255.255.255.255", id32, "RQA"}};
  ASSERT_EQ(f.records.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const SLP_SRVR_INFO& r = f.records[i];
    EXPECT_EQ(r.nPort, want[i].port) << i;
    EXPECT_STREQ(r.szIP, want[i].ip) << i;
    EXPECT_EQ(std::string(r.szId), want[i].id) << i;
    EXPECT_STREQ(r.szModel, want[i].model) << i;
    // Joined by OR so that either byte being non-zero fails the check.
    EXPECT_EQ(r.bReserved[0] | r.bReserved[1], 0) << i;
  }
  auto seen = responder.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].type, "hsm.vqnet:ip");
  EXPECT_EQ(seen[0].lang, "en");
  EXPECT_EQ(seen[0].scopes, "DEFAULT");
  EXPECT_EQ(seen[0].flags & 0x2000, 0) << "sent to one address, not the group";
  EXPECT_EQ(seen[0].prlist, "");
  // Sent again within the wait, naming the responders that answered.
  ASSERT_GE(seen.size(), 2u);
  // The 300 ms wait places sends at 0, 100 and 200 ms. The reply to the first has arrived by the
  // second, so this responder's address is listed there and it does not answer again.
  EXPECT_EQ(seen[1].prlist, responder.addr());
}

TEST(DFindHSM, ServiceTypeNamesTheQueriedType) {
  SlpResponder responder({});
  ASSERT_TRUE(responder.ok());
  const std::pair<DWORD, const char*> cases[] = {{VQ_FIND_SRVC_TYPE_IP, "hsm.vqnet:ip"},
                                                 {VQ_FIND_SRVC_TYPE_AAP, "hsm.vqnet:aap"},
                                                 {VQ_FIND_SRVC_TYPE_ALL, "hsm.vqnet"}};
  // Index of the first request of the current search. One search may send up to three requests and
  // seen() keeps those of earlier searches, so the position moves on after each case.
  size_t before = 0;
  for (const auto& [type, name] : cases) {
    Found f = Find(type, VQ_FIND_FILTER_TYPE_ALL);
    EXPECT_EQ(f.rv, D_SUCCESS);
    EXPECT_TRUE(f.records.empty()) << "no answer: success, no records";
    auto seen = responder.seen();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].type, name);
    before = seen.size();
  }
}

// Models are compared whole: "RQEX" is not taken for the portable "RQE" and falls under OTHERS.
// OTHERS also covers models that have a bit of their own, such as RQA, and bits can be combined.
TEST(DFindHSM, IpFilterKeepsModelsByTheirOwnBits) {
  SlpResponder responder({"service:hsm.vqnet:ip://10.0.0.1:1/RQE/a", "service:hsm.vqnet:ip://10.0.0.2:1/RQA/b",
                          "service:hsm.vqnet:ip://10.0.0.3:1/RQB/c", "service:hsm.vqnet:ip://10.0.0.4:1/RQF/d",
                          "service:hsm.vqnet:ip://10.0.0.5:1/RQHS/e", "service:hsm.vqnet:ip://10.0.0.6:1/RQEX/f"});
  ASSERT_TRUE(responder.ok());
  struct Case {
    DWORD filter;
    std::vector<std::string> models;
  };
  // The expected models stand in the order of the URL list, because a search reports URLs in the
  // order they arrived.
  const Case cases[] = {
      {VQ_FIND_FILTER_TYPE_PORTABLE, {"RQE"}},
      {VQ_FIND_FILTER_TYPE_OTHERS, {"RQA", "RQB", "RQF", "RQHS", "RQEX"}},
      {VQ_FIND_FILTER_TYPE_RQA, {"RQA"}},
      {VQ_FIND_FILTER_TYPE_RQB, {"RQB"}},
      {VQ_FIND_FILTER_TYPE_RQF, {"RQF"}},
      {VQ_FIND_FILTER_TYPE_RQHS, {"RQHS"}},
      {VQ_FIND_FILTER_TYPE_RQA | VQ_FIND_FILTER_TYPE_RQF, {"RQA", "RQF"}},
      {VQ_FIND_FILTER_TYPE_PORTABLE | VQ_FIND_FILTER_TYPE_RQHS, {"RQE", "RQHS"}},
      {VQ_FIND_FILTER_TYPE_ALL, {"RQE", "RQA", "RQB", "RQF", "RQHS", "RQEX"}},
  };
  for (const Case& c : cases) {
    Found f = Find(VQ_FIND_SRVC_TYPE_IP, c.filter);
    ASSERT_EQ(f.rv, D_SUCCESS);
    EXPECT_EQ(Models(f), c.models) << "filter 0x" << std::hex << c.filter;
  }
}

// For this service type the identifier decides, not the model: "$tessel" counts as portable and
// "other" does not.
TEST(DFindHSM, AapFilterLooksAtTheIdentifier) {
  SlpResponder responder({"service:hsm.vqnet:aap://10.0.0.1:4433/RQE/$tessel",
                          "service:hsm.vqnet:aap://10.0.0.2:4433/RQA/other"});
  ASSERT_TRUE(responder.ok());
  struct Case {
    DWORD filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{VQ_FIND_FILTER_TYPE_PORTABLE, {"$tessel"}},
                        {VQ_FIND_FILTER_TYPE_OTHERS, {"other"}},
                        {VQ_FIND_FILTER_TYPE_RQA, {}},  // model bits belong to the IP service type
                        {VQ_FIND_FILTER_TYPE_ALL, {"$tessel", "other"}}};
  for (const Case& c : cases) {
    Found f = Find(VQ_FIND_SRVC_TYPE_AAP, c.filter);
    ASSERT_EQ(f.rv, D_SUCCESS);
    std::vector<std::string> ids;
    for (const auto& r : f.records) ids.push_back(r.szId);
    EXPECT_EQ(ids, c.ids) << "filter 0x" << std::hex << c.filter;
  }
}

TEST(DFindHSM, CollectsAtMost160Records) {
  std::vector<std::string> urls;
  for (int i = 0; i < 200; ++i) urls.push_back("service:hsm.vqnet:ip://10.0." + std::to_string(i / 250) + "." +
                                               std::to_string(i % 250) + ":4433/RQB/HSM" + std::to_string(i));
  SlpResponder responder(urls);
  ASSERT_TRUE(responder.ok());
  Found f = Find(VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_ALL);
  ASSERT_EQ(f.rv, D_SUCCESS);
  // The limit falls inside the fourth reply: three replies bring 150 URLs and the next one
  // supplies the last ten records.
  ASSERT_EQ(f.records.size(), 160u);
  EXPECT_STREQ(f.records[0].szId, "HSM0");
  EXPECT_STREQ(f.records[159].szId, "HSM159");
}

TEST(DFindHSM, ArgumentErrorsBeforeAnyTraffic) {
  SlpResponder responder({"service:hsm.vqnet:ip://10.0.0.1:1/RQE/a"});
  ASSERT_TRUE(responder.ok());
  struct Case {
    DWORD type;
    DWORD filter;
  };
  // Asking for all service types is refused here with the portable filter, though the same type
  // with the ALL filter succeeds in an earlier test. The other rows hold filter values 0 and 0x20
  // and service types 0 and 4.
  const Case cases[] = {{VQ_FIND_SRVC_TYPE_ALL, VQ_FIND_FILTER_TYPE_PORTABLE},
                        {VQ_FIND_SRVC_TYPE_IP, 0},
                        {VQ_FIND_SRVC_TYPE_IP, 0x20},
                        {0, VQ_FIND_FILTER_TYPE_ALL},
                        {4, VQ_FIND_FILTER_TYPE_ALL}};
  for (const Case& c : cases) {
    // Recognisable values, so that a refused call that cleared or overwrote its outputs would be
    // noticed.
    void* out = reinterpret_cast<void*>(0x1);
    DWORD count = 77;
    EXPECT_THAT(DFindHSM(c.type, c.filter, &out, &count, 0), IsCode(D_INVALID_PARAM));
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "output left untouched";
    EXPECT_EQ(count, 77u);
  }
  DWORD count = 0;
  void* out = nullptr;
  EXPECT_THAT(DFindHSM(VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_ALL, nullptr, &count, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DFindHSM(VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_ALL, &out, nullptr, 0), IsCode(D_INVALID_PARAM));
  EXPECT_TRUE(responder.seen().empty());
}

// Whether a process is held in poll, from /proc.
bool InPoll(pid_t pid) {
  // The first field of this file is the number of the system call the process is blocked in. For a
  // running process it is the word "running", which fails to parse as a number and so gives false.
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long n = -1;
  return static_cast<bool>(f >> n) && (n == SYS_poll || n == SYS_ppoll);
}

// A search whose loop wakes late: the process is stopped right after its
// first request and continued past the second send's time, as a stop and
// `fg` or a loaded machine does. It must end by its own bound all the same,
// with nothing found from an address that never answers.
TEST(DFindHSM, ALoopThatWakesLateStillEndsByItsBound) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // A bound socket that nobody replies from: requests queue up in it and can be counted, but the
  // search hears nothing.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::string addr = vq_test::LoopbackAddr();
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The search's own wait, fixed: the row waits it out (the search ends by
  // it), so a wait grown with the load made the row that much longer on an
  // idle machine. A stop that lands too late on a busy one is made again.
  constexpr int wait_ms = 1500;
  // Set before the fork, so the child inherits it. With 1500 ms the sends fall due at 0, 500 and
  // 1000 ms.
  vq_slp::SetSlpAgentTarget({addr, ntohs(a.sin_port), wait_ms});
  auto requests_now = [&] { return vq_test::TakeWaitingDatagrams(fd); };
  bool woke_late = false;
  // The stop must land between the first and the second request; on a busy
  // machine it may come too late, and the run is made again.
  for (int attempt = 0; attempt < 5 && !woke_late; ++attempt) {
    // Empties the queue of requests from an earlier attempt, so the count below covers this child
    // alone.
    requests_now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* out = nullptr;
      DWORD count = 0;
      const int rv = DFindHSM(VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_ALL, &out, &count, 0);
      // The child reports through its exit status and leaves by _exit, which skips the exit
      // handlers and buffered output it inherited from the test process.
      _exit(rv == D_SUCCESS && count == 0 ? 0 : 1);
    }
    pollfd p{fd, POLLIN, 0};
    // Waits for the first request without reading it, so it is still queued when the requests are
    // counted after the stop.
    const bool asked = ::poll(&p, 1, static_cast<int>(vq_test::Bound(milliseconds(5000)).count())) == 1;
    const auto first = Clock::now();
    // Stopped inside its wait for replies, with the time-out of that wait
    // already computed.
    const auto give_up = first + vq_test::Bound(milliseconds(5000));
    while (asked && !InPoll(child) && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    kill(child, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child as well as an ended one. Waiting for that
    // report means the child can send nothing more while the requests are counted.
    const bool stopped = asked && waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
    // Exactly 1 means the stop landed after the first send and before the second; any other count
    // makes the attempt unusable.
    const int before_stop = requests_now();
    if (stopped && before_stop == 1) {
      // Continued past the second send's time (two thirds of the wait) and
      // before the end: the loop finds its next send already due.
      std::this_thread::sleep_until(first + milliseconds(wait_ms * 5 / 6));
      woke_late = true;
    }
    // Sent even when the attempt was unusable, as the child may be stopped and could not finish
    // otherwise.
    kill(child, SIGCONT);
    // Once continued, the search has at most its own wait left; the rest is slack for a loaded
    // machine.
    const auto bound = Clock::now() + milliseconds(wait_ms) + vq_test::Bound(milliseconds(3000));
    pid_t ended = 0;
    // With WNOHANG the result is 0 while the child still runs, so the loop ends on its exit or at
    // the bound.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < bound)
      std::this_thread::sleep_for(milliseconds(10));
    if (ended == 0) {
      // The child is killed and reaped so that a search that hangs fails the test instead of
      // outliving it.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the search never ended after its loop woke late (attempt " << attempt << ")";
      break;
    }
    ASSERT_EQ(ended, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_TRUE(woke_late) << "the stop never landed between the first two requests";
  // Puts the default target back, as later tests in this process share it.
  vq_slp::SetSlpAgentTarget({});
  ::close(fd);
}

// With every filter bit set, a result of 0 can come only from the null text or the wrong service
// type. The last two rows show that a longer or shorter text than "RQE" is no match either.
TEST(FilterTests, NullTextsAndOtherServiceTypesNeverMatch) {
  EXPECT_EQ(IsMatchFindHSMIPFilter(nullptr, VQ_FIND_SRVC_TYPE_IP, 0xFFFFFFFF), 0);
  EXPECT_EQ(IsMatchFindHSMIPFilter("RQE", VQ_FIND_SRVC_TYPE_AAP, 0xFFFFFFFF), 0);
  EXPECT_EQ(IsMatchFindHSMAAPFilter(nullptr, VQ_FIND_SRVC_TYPE_AAP, 0xFFFFFFFF), 0);
  EXPECT_EQ(IsMatchFindHSMAAPFilter("$tessel", VQ_FIND_SRVC_TYPE_IP, 0xFFFFFFFF), 0);
  EXPECT_EQ(IsMatchFindHSMIPFilter("RQEE", VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_PORTABLE), 0);
  EXPECT_EQ(IsMatchFindHSMIPFilter("RQ", VQ_FIND_SRVC_TYPE_IP, VQ_FIND_FILTER_TYPE_PORTABLE), 0);
}

}  // namespace

TEST(ParseSlpDestination, AddressAndPortOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  } cases[] = {{"127.0.0.9:4270", true, "127.0.0.9", 4270}, {"239.255.255.253:427", true, "239.255.255.253", 427},
               {"127.0.0.9", false, "", 0},                {"127.0.0.9:", false, "", 0},
               {":427", false, "", 0},                      {"127.0.0.9:0", false, "", 0},
               {"127.0.0.9:65536", false, "", 0},           {"127.0.0.9:42x", false, "", 0},
               {"hsm.example:427", false, "", 0},           {"", false, "", 0},
               {"127.0.0.9:1", true, "127.0.0.9", 1},       {"127.0.0.9:65535", true, "127.0.0.9", 65535},
               {"127.0.0.9:00427", true, "127.0.0.9", 427}, {"127.0.0.9:-1", false, "", 0},
               {"127.0.0.9:-0", false, "", 0},              {"127.0.0.9:+1", false, "", 0},
               {"127.0.0.9: 7", false, "", 0},              {"127.0.0.9:7 ", false, "", 0},
               {"127.0.0.9:0x10", false, "", 0},            {"127.0.0.9:1e3", false, "", 0},
               {"127.0.0.9:4294967297", false, "", 0},     {"127.0.0.9:18446744073709551616", false, "", 0}};
  // Refused rows expect the starting values, which shows that the outputs were not written. The
  // two largest ports are there for wrap-around: 4294967297 would become 1 in 32 bits, and
  // 18446744073709551616 would become 0 in 64.
  for (const Case& c : cases) {
    std::string address = "";
    uint16_t port = 0;
    EXPECT_EQ(ParseSlpDestination(c.text, &address, &port), c.ok) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  EXPECT_FALSE(ParseSlpDestination(nullptr, nullptr, nullptr));
  std::string address;
  uint16_t port = 0;
  // A port of 300 nines fits no integer type and must be refused like the shorter overflows.
  EXPECT_FALSE(ParseSlpDestination(("127.0.0.9:" + std::string(300, '9')).c_str(), &address, &port));
}
