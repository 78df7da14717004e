// SPDX-License-Identifier: Apache-2.0
#include "files/known_hsms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "own_user_namespace.h"

namespace {

using vq::platform::KnownHsmCheckOrRecord;
using vq::platform::KnownHsmStatus;
using vq_test::InOwnUserNamespace;

const std::string kFpA = "AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
const std::string kFpB = "BB:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";

// "refused" for a file refused with a message containing `why`; otherwise
// what happened.
std::string Outcome(const vq::platform::KnownHsmResult& r, const std::string& why) {
  switch (r.status) {
    case KnownHsmStatus::kMatch: return "match";
    case KnownHsmStatus::kRecorded: return "recorded";
    case KnownHsmStatus::kMismatch: return "mismatch";
    case KnownHsmStatus::kUnusable: break;
  }
  return r.error.find(why) != std::string::npos ? "refused" : "unusable: " + r.error;
}

class KnownHsmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-known-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/known_hsms";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

TEST_F(KnownHsmsTest, RecordsFirstThenMatchesOrRefuses) {
  auto r = KnownHsmCheckOrRecord(path_, "10.1.2.3:4433", kFpA);
  EXPECT_EQ(r.status, KnownHsmStatus::kRecorded) << r.error;
  EXPECT_EQ(Read(), "10.1.2.3:4433 " + kFpA + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = KnownHsmCheckOrRecord(path_, "10.1.2.3:4433", kFpA);
  EXPECT_EQ(r.status, KnownHsmStatus::kMatch);
  EXPECT_EQ(r.line, 1);

  r = KnownHsmCheckOrRecord(path_, "10.1.2.3:4433", kFpB);
  EXPECT_EQ(r.status, KnownHsmStatus::kMismatch);
  EXPECT_EQ(r.known_fingerprint, kFpA);
  EXPECT_EQ(r.line, 1);
  EXPECT_EQ(Read(), "10.1.2.3:4433 " + kFpA + "\n");  // a mismatch never rewrites the file

  // The same address on another port is another HSM.
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.1.2.3:4434", kFpB).status, KnownHsmStatus::kRecorded);
  EXPECT_EQ(Read(), "10.1.2.3:4433 " + kFpA + "\n10.1.2.3:4434 " + kFpB + "\n");
}

TEST_F(KnownHsmsTest, HandWrittenLinesAreKept) {
  // Comments, blank lines, a fingerprint pasted without colons in lower case,
  // and no final newline.
  std::string plain;
  for (char c : kFpA)
    if (c != ':') plain.push_back(static_cast<char>(std::tolower(c)));
  Write("# seeded by hand\n\n10.0.0.9:4433 " + plain);
  auto r = KnownHsmCheckOrRecord(path_, "10.0.0.9:4433", kFpA);
  EXPECT_EQ(r.status, KnownHsmStatus::kMatch) << r.error;
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.8:4433", kFpB).status, KnownHsmStatus::kRecorded);
  EXPECT_EQ(Read(), "# seeded by hand\n\n10.0.0.9:4433 " + plain + "\n10.0.0.8:4433 " + kFpB + "\n");
}

TEST_F(KnownHsmsTest, UnusableFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"garbage line", "not a known-hsm line\n", 0600},
      {"short fingerprint", "10.0.0.1:4433 AA:BB\n", 0600},
      {"port out of range", "10.0.0.1:70000 " + kFpA + "\n", 0600},
      {"writable by others", "10.0.0.1:4433 " + kFpA + "\n", 0622},
  };
  for (const Case& c : cases) {
    Write(c.content, c.mode);
    auto r = KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpA);
    EXPECT_EQ(r.status, KnownHsmStatus::kUnusable) << c.name;
    EXPECT_NE(r.error.find(path_), std::string::npos) << c.name << ": " << r.error;
    EXPECT_EQ(Read(), c.content) << c.name;
  }
}

// An address and port given twice: the same fingerprint says nothing new,
// another one leaves no way to tell which certificate is the HSM's.
TEST_F(KnownHsmsTest, AddressGivenTwice) {
  std::string plain_a;
  for (char c : kFpA)
    if (c != ':') plain_a.push_back(static_cast<char>(std::tolower(c)));
  const std::string a = "10.0.0.1:4433 " + kFpA + "\n";
  const std::string other = "10.0.0.7:4433 " + kFpB + "\n";
  const struct {
    const char* name;
    std::string content;
    const std::string& fingerprint;  // what the HSM at 10.0.0.1:4433 presents
    std::string outcome;             // match/mismatch with the line reported, or refused
  } cases[] = {
      {"same line twice", a + a, kFpA, "match 1"},
      {"same line twice, another certificate", a + a, kFpB, "mismatch 1"},
      {"same fingerprint written without colons", a + "10.0.0.1:4433 " + plain_a + "\n", kFpA, "match 1"},
      {"repeated after other lines", "# mine\n" + other + a + other + a, kFpA, "match 3"},
      {"two fingerprints", a + "10.0.0.1:4433 " + kFpB + "\n", kFpA, "refused lines 1 and 2"},
      {"two fingerprints after a repeat", a + a + other + "10.0.0.1:4433 " + kFpB + "\n", kFpA,
       "refused lines 1 and 4"},
      {"another address twice with two fingerprints", a + other + "10.0.0.7:4433 " + kFpA + "\n", kFpA,
       "refused lines 2 and 3"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    auto r = KnownHsmCheckOrRecord(path_, "10.0.0.1:4433", c.fingerprint);
    std::string got;
    if (r.status == KnownHsmStatus::kUnusable) {
      const size_t at = r.error.find("(lines ");
      got = "refused " + (at == std::string::npos ? r.error : r.error.substr(at + 1, r.error.find(')', at) - at - 1));
      EXPECT_NE(r.error.find("two fingerprints"), std::string::npos) << c.name << ": " << r.error;
    } else {
      got = Outcome(r, "") + " " + std::to_string(r.line);
    }
    EXPECT_EQ(got, c.outcome) << c.name;
    EXPECT_EQ(Read(), c.content) << c.name << ": never rewritten";
    // The reader without recording sees the same file.
    const auto found = vq::platform::KnownHsmFind(path_, "10.0.0.1:4433");
    EXPECT_EQ(found.error.empty(), c.outcome.rfind("refused", 0) != 0) << c.name << ": " << found.error;
  }
  // A usable file with a repeat is still added to, repeat and all.
  Write(a + a);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpB).status, KnownHsmStatus::kRecorded);
  EXPECT_EQ(Read(), a + a + "10.0.0.2:4433 " + kFpB + "\n");
}

// Whoever may write the file's folder may delete the file; only a folder of
// the user's (or root's) that nobody else may write, or a sticky one, guards it.
TEST_F(KnownHsmsTest, FolderOthersMayWriteIsRefused) {
  const std::string line = "10.0.0.1:4433 " + kFpA + "\n";
  const struct {
    const char* name;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"0700", 0700, true}, {"0755", 0755, true}, {"0777", 0777, false},
      {"0770", 0770, false}, {"0722", 0722, false}, {"sticky 01777", 01777, true},
  };
  for (const auto& c : cases) {
    Write(line);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    auto r = KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpB);
    if (c.usable) {
      EXPECT_EQ(r.status, KnownHsmStatus::kRecorded) << c.name << ": " << r.error;
    } else {
      EXPECT_EQ(r.status, KnownHsmStatus::kUnusable) << c.name;
      EXPECT_NE(r.error.find(dir_), std::string::npos) << c.name << ": " << r.error;
      EXPECT_EQ(Read(), line) << c.name << ": never rewritten";
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
}

// The owner half of the folder rule, for any user running the tests: root's
// folders guard the user's file (/tmp, sticky), and the same folders seen by
// a process to which root is another user guard nothing.
TEST_F(KnownHsmsTest, FolderOfAnotherUserIsRefused) {
  const std::string name = "vq-known-hsms-" + std::to_string(::getpid());
  const std::string in_tmp = "/tmp/" + name;
  ::unlink(in_tmp.c_str());
  auto r = KnownHsmCheckOrRecord(in_tmp, "10.0.0.2:4433", kFpB);
  EXPECT_EQ(r.status, KnownHsmStatus::kRecorded) << "root's sticky /tmp: " << r.error;
  ::unlink(in_tmp.c_str());

  // /tmp (sticky, as above) and /etc (written by its owner only), root's.
  const std::string seen = InOwnUserNamespace([&] {
    std::string out;
    for (const std::string folder : {"/tmp", "/etc"}) {
      auto other = KnownHsmCheckOrRecord(folder + "/" + name, "10.0.0.2:4433", kFpB);
      out += folder + ": " + Outcome(other, "The folder " + folder + " of the known-HSMs file") + "\n";
    }
    return out;
  });
  ::unlink(in_tmp.c_str());
  EXPECT_EQ(seen, "/tmp: refused\n/etc: refused\n");
}

// The library writes the known-HSMs file, so it is the user's own: one of
// root's, even in a folder of root's that nobody else may write, is refused
// to a plain user (a list or trust file of root's would be taken).
TEST_F(KnownHsmsTest, AFileOfRootsIsNotThePlainUsers) {
  ASSERT_EQ(::geteuid(), 0u) << "a file of root's for a plain user: this row runs as root";
  const std::string folder = "/tmp/vq-known-hsms-root-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/known_hsms";
  std::ofstream(file) << "";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string seen = vq_test::AsPlainUser([&] {
    return Outcome(KnownHsmCheckOrRecord(file, "10.0.0.2:4433", kFpA), "belongs to user id 0") + "; " +
           (vq::platform::KnownHsmsFileFault(file).find("belongs to user id 0") != std::string::npos ? "said" : "not said");
  });
  EXPECT_EQ(seen, "refused; said");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  std::filesystem::remove_all(folder);
}

TEST_F(KnownHsmsTest, OnlyPlainFilesAndOwnLinksAreFollowed) {
  // A FIFO in the file's place is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpA).status, KnownHsmStatus::kUnusable);
  ::unlink(path_.c_str());

  // A link of ours is followed, and the file it names is updated.
  const std::string target = dir_ + "/real_file";
  std::ofstream(target) << "";
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpA).status, KnownHsmStatus::kRecorded);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_NE(Read().find("10.0.0.2:4433"), std::string::npos);

  // A link owned by somebody else is refused: one of root's, seen by a
  // process to which root is another user.
  const std::string link = vq_test::RootOwnedLink();
  ASSERT_FALSE(link.empty()) << "no symbolic link of root's found";
  const std::string seen = InOwnUserNamespace([&] {
    return Outcome(KnownHsmCheckOrRecord(link, "10.0.0.3:4433", kFpA), "is a link owned by another user");
  });
  EXPECT_EQ(seen, "refused") << link;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(KnownHsmsTest, ProcessesRecordingAtOnceLoseNoLine) {
  constexpr int kProcs = 4, kEach = 25;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string peer = "10.0." + std::to_string(p) + "." + std::to_string(i + 1) + ":4433";
        if (KnownHsmCheckOrRecord(path_, peer, kFpA).status != KnownHsmStatus::kRecorded) ++bad;
      }
      ::_exit(bad);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = Read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kProcs * kEach);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0." + std::to_string(p) + "." + std::to_string(i + 1) + ":4433", kFpA)
                    .status,
                KnownHsmStatus::kMatch);
}

}  // namespace

namespace {

// A file its owner made read-only keeps its mode when a first contact
// adds a line.
TEST_F(KnownHsmsTest, ARecordingKeepsAReadOnlyFileReadOnly) {
  Write("10.0.0.1:4433 " + kFpA + "\n", 0400);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpB).status, KnownHsmStatus::kRecorded);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpB).status, KnownHsmStatus::kMatch);
}

TEST_F(KnownHsmsTest, FindReadsWithoutRecording) {
  using vq::platform::KnownHsmFind;
  EXPECT_FALSE(KnownHsmFind(path_, "10.0.0.1:4433").found) << "a missing file records nothing";
  EXPECT_FALSE(std::filesystem::exists(path_)) << "and is not created";
  Write("# kept\n10.0.0.1:4433 " + kFpA + "\n10.0.0.2:4433 " + kFpB + "\n");
  auto e = KnownHsmFind(path_, "10.0.0.2:4433");
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.line, 3);
  EXPECT_EQ(e.fingerprint, kFpB);
  EXPECT_FALSE(KnownHsmFind(path_, "10.0.0.2:4434").found);
  Write("10.0.0.1:4433 " + kFpA + "\n", 0666);
  e = KnownHsmFind(path_, "10.0.0.1:4433");
  EXPECT_FALSE(e.found);
  EXPECT_NE(e.error.find("may be written by its group or by others (mode 0666"), std::string::npos) << e.error;
}

}  // namespace

namespace {

// One peer has one form: the port as a number and the address without
// regard to letter case, so a second certificate for the same HSM written
// another way is still seen. Blank means what the documentation says: a
// line of blanks, blanks at a line's end and CR LF line ends; the rest of a
// line is exact.
TEST_F(KnownHsmsTest, PeersInOneFormAndBlankLines) {
  const std::string a = "hsm.example:4433 " + kFpA;
  const struct {
    const char* name;
    std::string content;
    const char* peer;   // what the session reached
    std::string outcome;  // with the fingerprint kFpA presented
  } cases[] = {
      {"leading zero in the port asked", a + "\n", "hsm.example:04433", "match 1"},
      {"leading zero in the port written", "hsm.example:004433 " + kFpA + "\n", "hsm.example:4433", "match 1"},
      {"upper-case host written", "HSM.Example:4433 " + kFpB + "\n", "hsm.example:4433", "mismatch 1"},
      {"upper-case host asked", "hsm.example:4433 " + kFpB + "\n", "HSM.EXAMPLE:4433", "mismatch 1"},
      {"line of spaces", "   \n" + a + "\n", "hsm.example:4433", "match 2"},
      {"line of a tab", "\t\n" + a + "\n", "hsm.example:4433", "match 2"},
      {"trailing blanks", a + " \t \n", "hsm.example:4433", "match 1"},
      {"CR LF line ends", "# mine\r\n\r\n" + a + "\r\n", "hsm.example:4433", "match 3"},
      {"two forms, two fingerprints", a + "\nHSM.EXAMPLE:04433 " + kFpB + "\n", "hsm.example:4433", "refused"},
      {"blank before the address", " " + a + "\n", "hsm.example:4433", "refused"},
      {"two blanks before the fingerprint", "hsm.example:4433  " + kFpA + "\n", "hsm.example:4433", "refused"},
      {"signed port", "hsm.example:+4433 " + kFpA + "\n", "hsm.example:4433", "refused"},
      {"port zero", "hsm.example:0 " + kFpA + "\n", "hsm.example:4433", "refused"},
      {"port past 65535", "hsm.example:065536 " + kFpA + "\n", "hsm.example:4433", "refused"},
      {"comment after the blank", "# x\n  # y\n", "hsm.example:4433", "refused"},
      {"byte-order mark before a pin", "\xEF\xBB\xBFhsm.example:4433 " + kFpB + "\n", "hsm.example:4433",
       "mismatch 1"},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# mine\r\n" + a + "\r\n", "hsm.example:4433", "match 2"},
  };
  for (const auto& c : cases) {
    Write(c.content);
    auto r = KnownHsmCheckOrRecord(path_, c.peer, kFpA);
    const std::string got =
        r.status == KnownHsmStatus::kUnusable ? "refused" : Outcome(r, "") + " " + std::to_string(r.line);
    EXPECT_EQ(got, c.outcome) << c.name << ": " << r.error;
    if (c.outcome != "refused") {
      EXPECT_EQ(Read(), c.content) << c.name;
      const auto found = vq::platform::KnownHsmFind(path_, c.peer);
      EXPECT_TRUE(found.found) << c.name << ": " << found.error;
    }
  }
  // A first contact is written in the one form.
  std::filesystem::remove(path_);
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "HSM.Example:04433", kFpA).status, KnownHsmStatus::kRecorded);
  EXPECT_EQ(Read(), "hsm.example:4433 " + kFpA + "\n");
  EXPECT_EQ(KnownHsmCheckOrRecord(path_, "hsm.EXAMPLE:4433", kFpA).status, KnownHsmStatus::kMatch);
}

// An HSM reached by a name is known by that name and port, and by the
// address the name resolved to where the file holds a line for it: a line
// under either form with another fingerprint is a mismatch, and a first
// contact records the name (lower case, plain port), never the address.
TEST_F(KnownHsmsTest, KnownByTheNameAndByTheAddressItResolvedTo) {
  const std::string name_a = "hsm.example:4433 " + kFpA + "\n";
  const std::string name_b = "hsm.example:4433 " + kFpB + "\n";
  const std::string addr_a = "192.0.2.7:4433 " + kFpA + "\n";
  const std::string addr_b = "192.0.2.7:4433 " + kFpB + "\n";
  const std::vector<std::string> by_name = {"hsm.example:4433", "192.0.2.7:4433"};
  const std::vector<std::string> by_other_case = {"HSM.Example:04433", "192.0.2.7:4433"};
  const std::vector<std::string> by_address = {"192.0.2.7:4433", "192.0.2.7:4433"};
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> peers;  // as the session was asked, then as resolved
    std::string outcome;             // with kFpA presented: status, line, the line's HSM
    std::string after;               // the file afterwards
  } cases[] = {
      {"first contact by name", "", by_name, "recorded hsm.example:4433", name_a},
      {"first contact by another case", "", by_other_case, "recorded hsm.example:4433", name_a},
      {"first contact by address", "", by_address, "recorded 192.0.2.7:4433", addr_a},
      {"name pinned, reached by name", name_a, by_name, "match 1 hsm.example:4433", name_a},
      {"name pinned, reached by another case", name_a, by_other_case, "match 1 hsm.example:4433", name_a},
      {"name pinned in upper case", "HSM.EXAMPLE:4433 " + kFpA + "\n", by_name, "match 1 hsm.example:4433",
       "HSM.EXAMPLE:4433 " + kFpA + "\n"},
      {"another certificate pinned by name", name_b, by_name, "mismatch 1 hsm.example:4433", name_b},
      {"another certificate pinned by name, reached by another case", name_b, by_other_case,
       "mismatch 1 hsm.example:4433", name_b},
      {"another certificate pinned by address, reached by name", addr_b, by_name, "mismatch 1 192.0.2.7:4433", addr_b},
      {"address pinned, reached by name", addr_a, by_name, "match 1 192.0.2.7:4433", addr_a},
      {"name right, address wrong", name_a + addr_b, by_name, "mismatch 2 192.0.2.7:4433", name_a + addr_b},
      {"address right, name wrong", addr_a + name_b, by_name, "mismatch 2 hsm.example:4433", addr_a + name_b},
      {"a name's line is not the address's", name_b, by_address, "recorded 192.0.2.7:4433", name_b + addr_a},
      {"another port of the name", "hsm.example:4434 " + kFpB + "\n", by_name, "recorded hsm.example:4433",
       "hsm.example:4434 " + kFpB + "\n" + name_a},
  };
  for (const auto& c : cases) {
    if (c.content.empty()) {
      std::filesystem::remove(path_);
    } else {
      Write(c.content);
    }
    const auto r = KnownHsmCheckOrRecord(path_, c.peers, kFpA);
    std::string got = Outcome(r, "");
    if (r.status == KnownHsmStatus::kMatch || r.status == KnownHsmStatus::kMismatch) got += " " + std::to_string(r.line);
    got += " " + r.peer;
    EXPECT_EQ(got, c.outcome) << c.name << ": " << r.error;
    if (r.status == KnownHsmStatus::kMismatch) {
      EXPECT_EQ(r.known_fingerprint, kFpB) << c.name;
    }
    EXPECT_EQ(Read(), c.after) << c.name;
  }
}

// A check that finds its peer only reads: it must go on while another
// process holds the folder's lock shared (as every other check does).
TEST_F(KnownHsmsTest, AKnownPeerIsCheckedUnderASharedLock) {
  Write("10.0.0.1:4433 " + kFpA + "\n");
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_SH), 0);
  auto check = std::async(std::launch::async, [&] { return KnownHsmCheckOrRecord(path_, "10.0.0.1:4433", kFpA).status; });
  const bool done = check.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(dir);  // lets a check that wrongly waits for it finish
  EXPECT_TRUE(done) << "the check waited for a reader";
  EXPECT_EQ(check.get(), KnownHsmStatus::kMatch);
}

// A holder that keeps the folder locked and does not let go (a process
// stopped in the middle of its write, a program of the user that is not
// ours): a first contact ends by the lock's bound, saying why, with the file
// as it was, and a reading reads the file as it is.
TEST_F(KnownHsmsTest, AFolderHeldByAHolderThatDoesNotLetGoEndsTheCheckByItsBound) {
  const char* scale_text = std::getenv("VQ_TEST_TIME_SCALE");
  const int scale = scale_text != nullptr && scale_text[0] >= '1' && scale_text[0] <= '8' && scale_text[1] == '\0'
                        ? scale_text[0] - '0'
                        : 1;
  const auto bound = std::chrono::milliseconds(vq::platform::kKnownHsmsLockWaitMs + 2000 * scale);
  const std::string before = "10.0.0.1:4433 " + kFpA + "\n";
  Write(before);
  struct HeldCase {
    const char* name;
    int held;  // the other holder's kind
  };
  const HeldCase cases[] = {{"held alone (a writer)", LOCK_EX}, {"held shared (a reader)", LOCK_SH}};
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, c.held), 0);
    auto first = std::async(std::launch::async, [&] { return KnownHsmCheckOrRecord(path_, "10.0.0.2:4433", kFpB); });
    std::chrono::milliseconds found_took{0};
    auto found = std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      auto e = vq::platform::KnownHsmFind(path_, "10.0.0.1:4433");
      found_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return e;
    });
    const bool first_ended = first.wait_for(bound) == std::future_status::ready;
    const bool found_ended = found.wait_for(bound) == std::future_status::ready;
    ::close(dir);  // lets a check that waits without a bound finish
    const auto r = first.get();
    const auto entry = found.get();
    EXPECT_TRUE(first_ended) << "a first contact waited on the held folder past its bound";
    EXPECT_TRUE(found_ended) << "a reading waited on the held folder past its bound";
    EXPECT_TRUE(entry.found);
    // It reads the file as it is whatever the lock says, so it does not wait
    // for the lock first.
    EXPECT_LT(found_took, std::chrono::milliseconds(vq::platform::kKnownHsmsLockWaitMs / 2))
        << "a reading waited on the held folder, then read the file as it is";
    if (c.held == LOCK_EX) {
      EXPECT_EQ(Outcome(r, "holds the lock on the folder of"), "refused");
      EXPECT_EQ(Read(), before) << "the file was written without its folder's lock";
    } else {
      EXPECT_EQ(Outcome(r, "holds the lock on the folder of"), "refused") << "a first contact wrote under a reader's lock";
    }
  }
}

}  // namespace
