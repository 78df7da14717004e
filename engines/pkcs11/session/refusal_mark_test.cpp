// SPDX-License-Identifier: Apache-2.0
// The count of refused remembered logins shared by a user's processes, as a
// person or a crash may leave its file: whatever is there, a process that
// noted no refusal before sees one (the safe side), and the next refusal
// leaves a count that the next reader takes as it is. The reference is the
// file's bytes and its name written here from the user and address.
#include "session/refusal_mark.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>

#include <openssl/evp.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "log/p11_log.h"
#include "writer_rows.h"

namespace vp11 {
namespace {

constexpr char kUser[] = "operator";
constexpr char kAddress[] = "127.0.0.1";
constexpr char kPassword[] = "right-pin";

// The digest naming a password in the record: HMAC-SHA256 keyed with the
// salt, built here from plain SHA-256 by the published construction
// H((K ^ opad) || H((K ^ ipad) || m)).
std::string Sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

std::string DigestOf(const std::string& salt_hex, const std::string& password) {
  if (salt_hex.size() != 32 || salt_hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    return "no salt: " + salt_hex;
  std::string inner(64, '\x36'), outer(64, '\x5c');
  for (size_t i = 0; i < 16; ++i) {
    const auto byte = static_cast<char>(std::stoi(salt_hex.substr(2 * i, 2), nullptr, 16));
    inner[i] = static_cast<char>(inner[i] ^ byte);
    outer[i] = static_cast<char>(outer[i] ^ byte);
  }
  const std::string out = Sha256(outer + Sha256(inner + password));
  std::string hex;
  char two[3];
  for (unsigned char c : out) {
    std::snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  return hex;
}

constexpr char kSalt[] = "00112233445566778899aabbccddeeff";

// A record as the module writes it: total, salt, then "<digest> <count>".
std::string RecordOf(uint64_t total, const std::vector<std::pair<std::string, uint64_t>>& counts) {
  std::string text = std::to_string(total) + "\nsalt " + kSalt + "\n";
  for (const auto& [password, count] : counts) text += DigestOf(kSalt, password) + " " + std::to_string(count) + "\n";
  return text;
}

std::string HexOf(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

class RefusalMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/refusal-mark-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    runtime_ = templ;
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_EQ(::mkdir((runtime_ + "/velkor").c_str(), 0700), 0);
    mark_ = runtime_ + "/velkor/p11-refused-" + HexOf(kUser) + "-" + HexOf(kAddress);
  }
  void TearDown() override {
    if (had_old_)
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
  std::string Read() const {
    std::ifstream in(mark_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Another process that takes the marks' folder lock and never lets go;
  // returns once it holds it (the caller kills it).
  pid_t HoldFolderInAnotherProcess() const {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const std::string folder = runtime_ + "/velkor";
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      const char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char got = 0;
    const bool held = holder > 0 && read(ready[0], &got, 1) == 1;
    close(ready[0]);
    return held ? holder : -1;
  }
  std::string runtime_, mark_, old_;
  bool had_old_ = false;
};

struct MarkCase {
  const char* name;
  std::string content;  // what the file holds before
  bool file;            // false: no file at all
  bool damaged;         // not a record a reader can take as it is
  uint64_t count;       // this password's refusals read, when not damaged
  uint64_t total;       // the record's total, when not damaged
};

TEST_F(RefusalMarkTest, EveryFormOfTheFileIsReadAsACountOrAsARefusalAndTheNextRefusalWritesARecord) {
  std::vector<std::pair<std::string, uint64_t>> full;
  for (int i = 0; i < 32; ++i) full.emplace_back("other-" + std::to_string(i), 1);
  const MarkCase cases[] = {
      {"no file", "", false, false, 0, 0},
      // A count an earlier version wrote names no password.
      {"a count alone", "7\n", true, false, 0, 7},
      {"blanks and CR LF", "  3 \r\n", true, false, 0, 3},
      {"this password's refusals", RecordOf(5, {{"other", 2}, {kPassword, 3}}), true, false, 3, 5},
      {"another password's only", RecordOf(2, {{"old-pin", 2}}), true, false, 0, 2},
      {"32 other passwords", RecordOf(32, full), true, false, 0, 32},
      {"not a number", "abc\n", true, true, 0, 0},
      {"negative", "-5\n", true, true, 0, 0},
      {"empty", "", true, true, 0, 0},
      {"past 2^64", "99999999999999999999999999\n", true, true, 0, 0},
      {"1 KiB of bytes", std::string(1024, '\x01'), true, true, 0, 0},
      {"no salt line", "1\n" + DigestOf(kSalt, kPassword) + " 1\n", true, true, 0, 0},
      {"a salt of upper-case digits", "1\nsalt 00112233445566778899AABBCCDDEEFF\n", true, true, 0, 0},
      {"a cut digest", "1\nsalt " + std::string(kSalt) + "\nabc 1\n", true, true, 0, 0},
      {"a digest without its count", "1\nsalt " + std::string(kSalt) + "\n" + DigestOf(kSalt, kPassword) + "\n", true,
       true, 0, 0},
      {"33 passwords", RecordOf(33, [&] {
         auto more = full;
         more.emplace_back("one-more", 1);
         return more;
       }()),
       true, true, 0, 0},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(mark_.c_str());
    if (c.file) {
      std::ofstream(mark_, std::ios::binary) << c.content;
      ASSERT_EQ(::chmod(mark_.c_str(), 0600), 0);
    }
    uint64_t seen = 0;
    {
      SharedRefusals shared(kUser, kAddress, kPassword);
      ASSERT_TRUE(shared.usable());
      seen = shared.Count();
      if (c.damaged) {
        // A process that noted no refusal (0), or the count a person
        // may have meant, never takes it for its own.
        EXPECT_NE(seen, 0u);
        EXPECT_NE(seen, 1u);
      } else {
        EXPECT_EQ(seen, c.count);
      }
      shared.AddRefusal();
    }
    const std::string after = Read();
    // The salt kept when the record had one, drawn anew else.
    std::istringstream lines(after);
    std::string total, salt_word, salt, digest, count, rest;
    lines >> total >> salt_word >> salt;
    EXPECT_EQ(salt_word, "salt");
    ASSERT_EQ(salt.size(), 32u);
    if (!c.damaged && c.content.find("\nsalt ") != std::string::npos) {
      EXPECT_EQ(salt, kSalt);
    }
    EXPECT_EQ(total, std::to_string(c.damaged ? seen + 1 : c.total + 1));
    // This password's count comes last; the others' stay (the oldest goes
    // past 32), and nothing of the password itself is there.
    std::string last_digest, last_count;
    size_t entries = 0;
    while (lines >> digest >> count) {
      last_digest = digest;
      last_count = count;
      ++entries;
    }
    EXPECT_EQ(last_digest, DigestOf(salt, kPassword));
    EXPECT_EQ(last_count, std::to_string(seen + 1));
    EXPECT_LE(entries, 32u);
    EXPECT_EQ(after.find(kPassword), std::string::npos);
    EXPECT_EQ(after.find(HexOf(kPassword)), std::string::npos);
    SharedRefusals again(kUser, kAddress, kPassword);
    EXPECT_TRUE(again.usable());
    EXPECT_EQ(again.Count(), seen + 1);
  }
}

// Processes of one user at one HSM with different passwords (a service with
// the new password, a program with the old one or a typo): a refusal counts
// against the password it refused only.
TEST_F(RefusalMarkTest, ARefusalCountsAgainstThePasswordItRefusedOnly) {
  const uint64_t right_before = SharedRefusals(kUser, kAddress, kPassword).Count();
  for (const char* other : {"old-pin", "right-pi", "right-pin\n", "typo"}) {
    SCOPED_TRACE(other);
    SharedRefusals refused(kUser, kAddress, other);
    const uint64_t before = refused.Count();
    ASSERT_TRUE(refused.AddRefusal());
    EXPECT_EQ(SharedRefusals(kUser, kAddress, other).Count(), before + 1);
    EXPECT_EQ(SharedRefusals(kUser, kAddress, kPassword).Count(), right_before)
        << "another password's refusal counted against this one";
  }
  SharedRefusals right(kUser, kAddress, kPassword);
  ASSERT_TRUE(right.AddRefusal());
  EXPECT_EQ(SharedRefusals(kUser, kAddress, kPassword).Count(), right_before + 1);
}

// What stands in the mark's place and is no file a count can be read
// from: a process that noted no refusal before sees one, before and after
// a refusal meant to write over it.
TEST_F(RefusalMarkTest, APathThatIsNoReadableFileCountsAsARefusal) {
  struct PathCase {
    const char* name;
    std::function<bool(const std::string& mark)> make;
  };
  const PathCase cases[] = {
      {"a folder", [](const std::string& mark) { return ::mkdir(mark.c_str(), 0700) == 0; }},
      {"a FIFO", [](const std::string& mark) { return ::mkfifo(mark.c_str(), 0600) == 0; }},
      {"a socket", [](const std::string& mark) { return vq::test::writer_rows_detail::MakeSocket(mark); }},
      // A link that names nothing is not "no file": nothing can be written
      // through it either, so read as none every process counted alone.
      {"a dangling link", [](const std::string& mark) { return ::symlink("nothing", mark.c_str()) == 0; }},
      {"a link to a zero device",
       [this](const std::string& mark) {
         return vq::test::writer_rows_detail::MakeZeroDevice(runtime_ + "/velkor/zero") &&
                ::symlink("zero", mark.c_str()) == 0;
       }},
      {"a file whose read fails", [](const std::string& mark) { return ::symlink("/proc/self/mem", mark.c_str()) == 0; }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(runtime_ + "/velkor", ec);
    ASSERT_EQ(::mkdir((runtime_ + "/velkor").c_str(), 0700), 0);
    ASSERT_TRUE(c.make(mark_));
    for (bool after_a_refusal : {false, true}) {
      SCOPED_TRACE(after_a_refusal ? "after a refusal" : "before");
      SharedRefusals shared(kUser, kAddress, kPassword);
      ASSERT_TRUE(shared.usable());
      EXPECT_NE(shared.Count(), 0u);
      EXPECT_NE(shared.Count(), 1u);
      if (!after_a_refusal) shared.AddRefusal();
    }
  }
}

int64_t BootMsNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A process id that names no process: a child that has ended and been reaped.
pid_t EndedPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// The record of a presentation in flight beside the count: what is no
// other live process's presentation younger than the turn is not waited
// for, and this process's own turn replaces it; one that is, is waited for
// to the end of the turn and then replaced. Ending the turn removes the
// record only while it is this process's own.
TEST_F(RefusalMarkTest, OnlyAnotherLiveProcesssRecentPresentationIsWaitedForAndOnlyTheOwnRecordIsRemoved) {
  const std::string turn = runtime_ + "/velkor/p11-presenting-" + HexOf(kUser) + "-" + HexOf(kAddress);
  const int64_t now = BootMsNow();
  const std::string other = std::to_string(getppid());
  struct TurnCase {
    const char* name;
    std::string record;  // "" for none
    bool waited;
  };
  const TurnCase cases[] = {
      {"no record", "", false},
      {"a process that has ended", std::to_string(EndedPid()) + " " + std::to_string(now) + "\n", false},
      {"this process (a record left by an earlier one of its id)",
       std::to_string(getpid()) + " " + std::to_string(now) + "\n", false},
      {"older than the turn", other + " " + std::to_string(now - kPresentationTurnMs - 1) + "\n", false},
      {"started after now (another clock)", other + " " + std::to_string(now + 60000) + "\n", false},
      {"not a record", "abc\n", false},
      {"no start", other + "\n", false},
      {"another live process, now", other + " " + std::to_string(now) + "\n", true},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(turn.c_str());
    if (!c.record.empty()) std::ofstream(turn, std::ios::binary) << c.record;
    const auto start = std::chrono::steady_clock::now();
    {
      SharedRefusals shared(kUser, kAddress, kPassword);
      ASSERT_TRUE(shared.usable());
      shared.TakeTurn();
      const auto waited_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (c.waited) {
        // The whole turn, counted from the other's start.
        EXPECT_GE(waited_ms, kPresentationTurnMs - (BootMsNow() - now) - 50);
      } else {
        EXPECT_LT(waited_ms, kPresentationTurnMs / 2);
      }
      std::ifstream in(turn, std::ios::binary);
      std::string pid;
      in >> pid;
      EXPECT_EQ(pid, std::to_string(getpid()));
    }
    EXPECT_NE(access(turn.c_str(), F_OK), 0) << "the turn's record outlived it";
  }
  // Another process took the turn over (this one's ran out): its record stays.
  {
    SharedRefusals shared(kUser, kAddress, kPassword);
    shared.TakeTurn();
    std::ofstream(turn, std::ios::binary | std::ios::trunc) << other << " " << BootMsNow() << "\n";
  }
  EXPECT_EQ(access(turn.c_str(), F_OK), 0) << "another process's record was removed";
}

// A waiter behind a chain of other processes' presentations (a service's
// workers, each presenting as the one before ends or runs out): each new
// presenter's turn is young, but the waiter's own wait is bounded from its
// start, so it presents within one turn, not after the whole chain.
TEST_F(RefusalMarkTest, AWaiterBehindAChainOfPresentersEndsWithinItsOwnTurn) {
  const char* scale_text = std::getenv("VQ_TEST_TIME_SCALE");
  const int scale = scale_text != nullptr && scale_text[0] >= '1' && scale_text[0] <= '8' && scale_text[1] == '\0'
                        ? scale_text[0] - '0'
                        : 1;
  const std::string turn = runtime_ + "/velkor/p11-presenting-" + HexOf(kUser) + "-" + HexOf(kAddress);
  // Live processes that present one after another.
  constexpr int kPresenters = 4;
  std::vector<pid_t> presenters;
  for (int i = 0; i < kPresenters; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    presenters.push_back(pid);
  }
  const auto record = [&](pid_t pid) {
    const std::string part = turn + ".part";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << pid << " " << BootMsNow() << "\n";
    ::rename(part.c_str(), turn.c_str());
  };
  record(presenters[0]);
  // The chain: each presenter takes the turn over 4/5 of a turn after the
  // one before, so a turn is always young while the chain lasts.
  std::atomic<bool> stop{false};
  std::thread chain([&] {
    for (int i = 1; i < kPresenters && !stop.load(); ++i) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPresentationTurnMs * 4 / 5);
      while (!stop.load() && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!stop.load()) record(presenters[i]);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  {
    SharedRefusals shared(kUser, kAddress, kPassword);
    ASSERT_TRUE(shared.usable());
    shared.TakeTurn();
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  stop.store(true);
  chain.join();
  for (pid_t pid : presenters) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_LT(waited.count(), kPresentationTurnMs + 1500 * scale) << "the waiter waited through the chain";
  EXPECT_GE(waited.count(), kPresentationTurnMs - 100) << "the waiter did not wait for the presenters at all";
}

// A process that holds the marks' folder locked and does not let go (one
// stopped in the middle of its file work, a program of the user that is not
// ours): a login never waits on it past the turn. The mark is then not used
// (refusals counted per process), a refusal is not recorded, the turn is not
// waited for, and each call ends within the turn.
TEST_F(RefusalMarkTest, AFolderHeldByAProcessThatDoesNotLetGoHoldsNoLoginPastTheTurn) {
  const char* scale_text = std::getenv("VQ_TEST_TIME_SCALE");
  const int scale = scale_text != nullptr && scale_text[0] >= '1' && scale_text[0] <= '8' && scale_text[1] == '\0'
                        ? scale_text[0] - '0'
                        : 1;
  const auto bound = std::chrono::milliseconds(kPresentationTurnMs + 2000 * scale);
  enum class Step { kRead, kTurn, kRecord, kReadAgain };
  struct HeldCase {
    const char* name;
    Step step;  // the call that meets the held folder; the count was read before the others
  };
  const HeldCase cases[] = {{"reading the count", Step::kRead},
                            {"taking the turn", Step::kTurn},
                            {"recording a refusal", Step::kRecord},
                            // a process that opens many sessions, or reopens
                            // them after a loss, reads the count at each
                            {"reading the count again while it is still held", Step::kReadAgain}};
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SharedRefusals> before;
    if (c.step != Step::kRead) {
      before = std::make_unique<SharedRefusals>(kUser, kAddress, kPassword);
      ASSERT_TRUE(before->usable());
    }
    const pid_t holder = HoldFolderInAnotherProcess();
    ASSERT_GT(holder, 0);
    struct Outcome {
      bool usable, recorded;
      std::chrono::milliseconds again{0};  // the second reading's wait
    };
    auto attempt = std::async(std::launch::async, [&] {
      Outcome out{};
      if (c.step == Step::kTurn) {
        before->TakeTurn();
        before.reset();
      } else if (c.step == Step::kRecord) {
        out.recorded = before->AddRefusal();
        before.reset();
      } else {
        SharedRefusals shared(kUser, kAddress, kPassword);
        out.usable = shared.usable();
        shared.TakeTurn();
        out.recorded = shared.AddRefusal();
        if (c.step == Step::kReadAgain) {
          const auto start = std::chrono::steady_clock::now();
          SharedRefusals again(kUser, kAddress, kPassword);
          out.usable = out.usable || again.usable();
          out.again = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
      }
      return out;
    });
    const bool ended = attempt.wait_for(bound) == std::future_status::ready;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const Outcome out = attempt.get();
    EXPECT_TRUE(ended) << "a login waited on the held folder past the turn";
    if (c.step == Step::kRead || c.step == Step::kReadAgain) {
      EXPECT_FALSE(out.usable) << "a mark that could not be read is used";
    }
    if (c.step == Step::kReadAgain) {
      EXPECT_LT(out.again, std::chrono::milliseconds(kPresentationTurnMs / 2))
          << "each reading waited the whole bound again on a holder that had not let go";
    }
    EXPECT_FALSE(out.recorded) << "a refusal said recorded without the folder's lock";
    EXPECT_EQ(access(mark_.c_str(), F_OK), -1) << "the count was written without the folder's lock";
    // Once the holder is gone the mark is used again.
    SharedRefusals after(kUser, kAddress, kPassword);
    EXPECT_TRUE(after.usable());
  }
}

// What the module's log says when the marks' folder is held past the turn:
// that another program holds it, the file and the wait, in the words every
// file lock of the product uses, and for the later readings that the lock
// was tried once; never a bare error number.
TEST_F(RefusalMarkTest, AFolderHeldPastTheTurnIsLoggedAsHeldByAnotherProgram) {
  const std::string log_path = runtime_ + "/voraxp11.log";
  OpenLog(log_path.c_str(), kLogDebug, 1, false);
  const pid_t holder = HoldFolderInAnotherProcess();
  ASSERT_GT(holder, 0);
  bool first_usable = true, again_usable = true;
  {
    SharedRefusals first(kUser, kAddress, kPassword);
    first_usable = first.usable();
  }
  {
    SharedRefusals again(kUser, kAddress, kPassword);
    again_usable = again.usable();
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Had again: the next test's readings wait in full.
  EXPECT_TRUE(SharedRefusals(kUser, kAddress, kPassword).usable());
  CloseLog();
  EXPECT_FALSE(first_usable);
  EXPECT_FALSE(again_usable);
  std::ifstream in(BuildLogFileName(log_path, getpid()));
  std::ostringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("Could not lock the shared login refusals to read the count: Another program holds the lock on "
                     "the folder of " + mark_ + "; gave up after 5 s."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not lock the shared login refusals to read the count: another program still holds the "
                     "lock on the folder of " + mark_ + ", which it kept past the bound before; tried once without "
                     "waiting."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("(error "), std::string::npos) << log;
}

// The mark's place in a row's folder: the folder is the runtime folder.
std::string MarkIn(const std::string& folder) {
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ::mkdir((folder + "/velkor").c_str(), 0700);
  return folder + "/velkor/p11-refused-" + HexOf(kUser) + "-" + HexOf(kAddress);
}

TEST_F(RefusalMarkTest, WriterRow) {
  std::string written;  // the record the row's writes go to
  vq::test::CheckWriterRow({WRITER_ROW("engines/pkcs11/session/refusal_mark.cpp"),
                            [&written](const std::string& folder) { return written = MarkIn(folder); },
                            [](const std::string&, const std::string&) {
                              SharedRefusals shared(kUser, kAddress, kPassword);
                              return shared.usable() && shared.AddRefusal();
                            },
                            [&written](const std::string&, const std::string& old) {
                              // The old bytes are no record: read as 2^32 - 1
                              // refusals, one more is written over them,
                              // with the salt drawn for it.
                              std::ifstream in(written, std::ios::binary);
                              std::ostringstream bytes;
                              bytes << in.rdbuf();
                              const std::string got = bytes.str();
                              const size_t at = got.find("\nsalt ");
                              const std::string salt = at == std::string::npos ? "" : got.substr(at + 6, 32);
                              const std::string n = old.empty() ? "1" : "4294967296";
                              return n + "\nsalt " + salt + "\n" + DigestOf(salt, kPassword) + " " + n + "\n";
                            },
                            0600, false, /*fixed_name=*/true,
                            // A count is a few bytes: the limit falls inside it.
                            /*size_limit=*/4});
}

TEST_F(RefusalMarkTest, ReaderRow) {
  vq::test::CheckReaderRow({READER_ROW("engines/pkcs11/session/refusal_mark.cpp"), MarkIn,
                            [] { return RecordOf(6, {{"old-pin", 1}, {kPassword, 5}}); },
                            [](const std::string&) {
                              SharedRefusals shared(kUser, kAddress, kPassword);
                              return shared.usable() && shared.Count() == 5;
                            },
                            /*fixed_name=*/true});
}

}  // namespace
}  // namespace vp11
