// SPDX-License-Identifier: Apache-2.0
#include "files/folder_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "environment/user_environment.h"
#include "files/known_hsms.h"
#include "files/profile_ini.h"
#include "stores/credential_store.h"
#include "folder_lock_watch.h"
#include "time_bounds.h"

namespace vq::platform {
namespace {

class FolderLockFolder {
 public:
  FolderLockFolder() {
    char tmpl[] = "/tmp/vq_lock_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~FolderLockFolder() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether another holder could take the folder's lock now (a second open
// of the folder is a holder of its own, so this needs no other process).
bool Free(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The lock is on the folder of the file a write replaces: a program that
// reaches the file through a link and one that names it directly must
// exclude each other.
TEST(FolderLock, HeldOnTheFolderOfTheFileTheWriterReplaces) {
  struct Row {
    const char* name;
    std::function<void(const FolderLockFolder&)> prepare;
    std::string given;  // under the test folder
    std::string held;   // the folder that must be locked
    std::string free;   // a folder that must stay free
  };
  const Row rows[] = {
      {"the file itself", [](const FolderLockFolder& f) { ::close(::creat((f / "a/shared.ini").c_str(), 0600)); },
       "a/shared.ini", "a", "b"},
      {"a new file", [](const FolderLockFolder&) {}, "a/new.ini", "a", "b"},
      {"a link in another folder",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink("../a/shared.ini", (f / "b/to.ini").c_str());
       },
       "b/to.ini", "a", "b"},
      {"a chain of own links",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink((f / "a/shared.ini").c_str(), (f / "c/mid.ini").c_str());
         ::symlink("../c/mid.ini", (f / "b/to.ini").c_str());
       },
       "b/to.ini", "a", "b"},
      // The writer refuses this link, so the lock stays where it was named.
      {"a link of another user",
       [](const FolderLockFolder& f) {
         ::close(::creat((f / "a/shared.ini").c_str(), 0600));
         ::symlink("../a/shared.ini", (f / "b/to.ini").c_str());
         ASSERT_EQ(::lchown((f / "b/to.ini").c_str(), 65534, 65534), 0);
       },
       "b/to.ini", "b", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FolderLockFolder folder;
    for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(::mkdir((folder / sub).c_str(), 0700), 0);
    row.prepare(folder);
    for (const bool exclusive : {true, false}) {
      FolderLock lock;
      ASSERT_EQ(lock.Lock(folder / row.given, exclusive, kFolderLockWaitMs), 0);
      EXPECT_FALSE(Free(folder / row.held)) << "exclusive=" << exclusive;
      EXPECT_TRUE(Free(folder / row.free)) << "exclusive=" << exclusive;
      lock.Unlock();
      EXPECT_TRUE(Free(folder / row.held));
    }
  }
}

// A child of fork() that lives on without exec. A flock belongs to the open
// folder, which the child shares through its copy of the descriptor: if the
// child kept that copy, the folder would stay locked until the child ended,
// and every other process's change of a file there would wait for it.
class StayingChildren {
 public:
  ~StayingChildren() { EndAll(); }
  void EndAll() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }
  // Returns once the child is past its fork handlers.
  bool Fork() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid > 0) pids_.push_back(pid);
    return started;
  }

 private:
  std::vector<pid_t> pids_;
};

// Runs `change` in a process of its own; whether it succeeded within the
// bound (a change takes milliseconds; one that waits on a lock a staying
// child keeps would wait for as long as the child lives). Called with no
// other thread of this process at work: a child forked while another thread
// allocates can find the allocator's lock held for ever (the address
// sanitizer's allocator has no fork handlers), which would say nothing of
// the folder's lock.
bool ChangesInAnotherProcessWithinBound(const std::function<bool()>& change) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(change() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + vq_test::Bound(std::chrono::seconds(20));
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// A bounded wait ends by its bound while another holder keeps the folder,
// takes the lock as soon as no holder of the other kind is left, and never
// waits for a holder of its own kind when both only look.
TEST(FolderLock, ABoundedWaitEndsByItsBoundAndTakesAFreeFolderAtOnce) {
  FolderLockFolder f;
  ASSERT_EQ(::mkdir((f / "a").c_str(), 0700), 0);
  struct Row {
    const char* name;
    int held;        // the other holder's kind: LOCK_EX, LOCK_SH, or 0 for none
    bool exclusive;  // the kind this wait asks for
    int expected;    // 0 or ETIMEDOUT
  };
  const Row rows[] = {
      {"free, exclusive", 0, true, 0},
      {"free, shared", 0, false, 0},
      {"held exclusive, exclusive", LOCK_EX, true, ETIMEDOUT},
      {"held exclusive, shared", LOCK_EX, false, ETIMEDOUT},
      {"held shared, exclusive", LOCK_SH, true, ETIMEDOUT},
      {"held shared, shared", LOCK_SH, false, 0},
  };
  constexpr int64_t kBoundMs = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int other = ::open((f / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (row.held != 0) {
      ASSERT_EQ(::flock(other, row.held), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    FolderLock lock;
    const int err = lock.Lock(f / "a/file", row.exclusive, kBoundMs);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(err, row.expected);
    if (row.expected == ETIMEDOUT) {
      EXPECT_GE(took, kBoundMs);
      EXPECT_EQ(lock.fd(), -1) << "a wait that ran out keeps its descriptor";
    } else {
      EXPECT_LT(took, kBoundMs) << "a folder no holder of the other kind keeps was waited for";
      EXPECT_GE(lock.fd(), 0);
    }
    lock.Unlock();
    ::close(other);
  }
}

TEST(FolderLock, AChildForkedWhileTheLockIsHeldKeepsNoneOfIt) {
  FolderLockFolder folder;
  ASSERT_EQ(::mkdir((folder / "a").c_str(), 0700), 0);
  StayingChildren children;
  for (const bool exclusive : {true, false}) {
    FolderLock lock;
    ASSERT_EQ(lock.Lock(folder / "a/file", exclusive, kFolderLockWaitMs), 0);
    ASSERT_TRUE(children.Fork());
    lock.Unlock();
    EXPECT_TRUE(Free(folder / "a")) << "exclusive=" << exclusive;
  }
}

// Every caller that changes (or reads) a file under its folder's lock, as
// the rows of one table: while another process holds the folder and does not
// let go, the caller gives up within its bound and says so, in the words a
// person or a program reading it sees, and never waits for the holder.
TEST(FolderLock, EveryCallerRefusesAFolderAnotherProcessKeepsWithinItsBound) {
  struct Outcome {
    bool ok = false;
    std::string words;  // what the caller says (its text, or errno's name)
  };
  struct Row {
    const char* name;
    std::string held;  // under the test folder
    std::function<Outcome(const FolderLockFolder&)> call;
    std::string says;  // in the words
  };
  const std::string fingerprint =
      "AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
  const auto errno_words = [](bool ok) { return Outcome{ok, ok ? "" : std::strerror(errno)}; };
  const auto cred_write = [](const FolderLockFolder&) {
    std::string error;
    const bool ok = CredStoreWrite("target", "user", "secret", 6, &error) == CredStatus::kOk;
    return Outcome{ok, error};
  };
  const auto cred_read = [](const FolderLockFolder&) {
    std::string error;
    StoredCredential cred;
    const bool ok = CredStoreRead("target", &cred, &error) == CredStatus::kOk;
    return Outcome{ok, error};
  };
  const Row rows[] = {
      {"credential store, a write", "config/velkor", cred_write,
       "Another program holds the lock on the folder of "},
      {"credential store, a read", "config/velkor", cred_read,
       "Another program holds the lock on the folder of "},
      {"environment writer", "config/environment.d",
       [&](const FolderLockFolder&) { return errno_words(SetUserEnvironmentValue("VQ_HELD_ROW", "2")); },
       std::strerror(ETIMEDOUT)},
      {"profile section", "ini",
       [&](const FolderLockFolder& f) {
         return errno_words(WritePrivateProfileSection("s", "a=2\0", (f / "ini/p.ini").c_str()) != FALSE);
       },
       std::strerror(ETIMEDOUT)},
      {"known HSMs, a first contact", "config/velkor",
       [&](const FolderLockFolder& f) {
         const auto r = KnownHsmCheckOrRecord(f / "config/velkor/known_hsms", "10.9.0.2:4433", fingerprint);
         return Outcome{r.status == KnownHsmStatus::kRecorded, r.error};
       },
       "Another program holds the lock on the folder of "},
  };
  // Each refusal comes at the bound; the slack is for a loaded machine.
  const auto bound = std::chrono::milliseconds(kFolderLockWaitMs) + vq_test::Bound(std::chrono::milliseconds(2000));
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = old_config != nullptr ? old_config : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FolderLockFolder folder;
    for (const char* sub : {"config", "config/velkor", "config/environment.d", "ini"})
      ASSERT_EQ(::mkdir((folder / sub).c_str(), 0700), 0);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    // The caller works while the folder is free (a read finds what a write
    // stored).
    ASSERT_TRUE(cred_write(folder).ok);
    const Outcome free = row.call(folder);
    ASSERT_TRUE(free.ok) << free.words;
    vq_test::PausedHolder holder;
    ASSERT_TRUE(holder.Hold(folder / row.held, LOCK_EX));
    const auto start = std::chrono::steady_clock::now();
    auto held = std::async(std::launch::async, [&] { return row.call(folder); });
    const bool ended = held.wait_for(bound) == std::future_status::ready;
    holder.End();  // lets a caller that waits without a bound finish
    const Outcome got = held.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended) << "the caller waited for the holder past its bound";
    EXPECT_FALSE(got.ok) << "the caller did its file work without the folder's lock";
    EXPECT_NE(got.words.find(row.says), std::string::npos) << got.words;
    // The store's words whole, the bound's figure as docs/configuration.md
    // gives it to people: a bound grown, or its seconds counted otherwise,
    // shows here.
    if (std::string(row.name).rfind("credential store", 0) == 0) {
      EXPECT_EQ(got.words,
                "Another program holds the lock on the folder of " + CredentialStorePath() + "; gave up after 5 s.");
    }
    if (ended) {
      EXPECT_GE(took, std::chrono::milliseconds(kFolderLockWaitMs) - std::chrono::milliseconds(50));
    }
  }
  if (old_config != nullptr) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// Every caller that changes a file under its folder's lock, as the rows of
// one table: a thread of this process changes the file again and again while
// children that live on are forked at moments of its work; another process's
// change must then finish within its bound.
TEST(FolderLock, EveryFileLockIsLeftBehindByAForkedChild) {
  struct Row {
    const char* name;
    // One change of the file, numbered so that each is a new one.
    std::function<bool(const FolderLockFolder&, int)> change;
  };
  const std::string fingerprint =
      "AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
  const Row rows[] = {
      // A first contact with an HSM records its certificate.
      {"known HSMs",
       [&](const FolderLockFolder& f, int n) {
         const std::string peer = "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + ":4433";
         return KnownHsmCheckOrRecord(f / "config/velkor/known_hsms", peer, fingerprint).status ==
                KnownHsmStatus::kRecorded;
       }},
      {"credential store",
       [](const FolderLockFolder&, int n) {
         const std::string secret = "secret-" + std::to_string(n);
         return CredStoreWrite("target-" + std::to_string(n), "user", secret.data(), secret.size(), nullptr) ==
                CredStatus::kOk;
       }},
      {"environment writer",
       [](const FolderLockFolder&, int n) {
         return SetUserEnvironmentValue("VQ_FORK_ROW_" + std::to_string(n), std::to_string(n));
       }},
  };
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = old_config != nullptr ? old_config : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FolderLockFolder folder;
    ASSERT_EQ(::mkdir((folder / "config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder / "config/velkor").c_str(), 0700), 0);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ASSERT_TRUE(row.change(folder, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::atomic<int> failures{0};
    std::atomic<bool> changer_done{false};
    std::thread changer([&] {
      for (int n = 1; !stop.load(); ++n) {
        if (!row.change(folder, n)) failures.fetch_add(1);
        changes.fetch_add(1);
      }
      changer_done.store(true);
    });
    StayingChildren children;
    bool forked = true;
    bool moving = true;
    for (int i = 0; i < 20 && forked && moving; ++i) {
      // Each fork comes at another moment of a change. A changer that stops
      // moving waits on a lock a child kept.
      const int seen = changes.load();
      const auto give_up = std::chrono::steady_clock::now() + vq_test::Bound(std::chrono::seconds(10));
      while (changes.load() == seen && (moving = std::chrono::steady_clock::now() < give_up))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 7)));
      forked = children.Fork();
    }
    stop.store(true);
    // The changer's last change ends before the other process is forked; one
    // that does not end waits on a lock the last child kept.
    const auto give_up = std::chrono::steady_clock::now() + vq_test::Bound(std::chrono::seconds(10));
    while (!changer_done.load() && (moving = std::chrono::steady_clock::now() < give_up))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(forked);
    EXPECT_TRUE(moving) << "this process's own changes waited on a lock a child kept";
    if (moving) {
      // Past its last change, so its end waits for nothing; it is joined
      // first, as a thread's end gives its allocations back too.
      changer.join();
      EXPECT_TRUE(ChangesInAnotherProcessWithinBound([&] { return row.change(folder, 100000); }))
          << "a child forked during a change kept its folder locked";
    }
    children.EndAll();  // lets a changer that waits on a kept lock go
    if (changer.joinable()) changer.join();
    EXPECT_EQ(failures.load(), 0);
  }
  if (old_config != nullptr) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vq::platform
