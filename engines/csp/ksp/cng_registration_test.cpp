// SPDX-License-Identifier: Apache-2.0
// The CNG registration store: the calls in this process, and as a host meets
// them (the library loaded with dlopen in a child of its own that runs as an
// unprivileged user and reads its settings from its own configuration file).
// The store is judged from outside: a snapshot of every entry under it, its
// kind, mode and bytes, before and after.
#include "ksp/cng_registration.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files/folder_lock.h"
#include "folder_lock_watch.h"
#include "ksp/ksp_helper.h"
#include "time_bounds.h"
#include "ksp/ksp_provider.h"

#ifndef VORAXCSP_LIBRARY
#error "VORAXCSP_LIBRARY names the provider library the host loads"
#endif

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kProvider = "Velkor HSM Cryptographic Provider";

std::string Read(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

void Own(const std::string& path) {
  const std::string own = "chown -R -h 65534:65534 '" + path + "'";
  ASSERT_EQ(std::system(own.c_str()), 0);
}

// Every entry under `root`, links not followed: its kind, permission bits
// and bytes (or where the link points).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                        const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[name] = "link -> " + std::filesystem::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      out[name] = std::string("file ") + mode + " " + Read(path);
    } else if (S_ISFIFO(st.st_mode)) {
      out[name] = std::string("fifo ") + mode;
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = std::string("folder ") + mode;
      for (const auto& entry : std::filesystem::directory_iterator(path))
        walk(entry.path().string(), name + "/" + entry.path().filename().string());
    } else {
      out[name] = "other";
    }
  };
  walk(root, ".");
  return out;
}

std::string Describe(const std::map<std::string, std::string>& snapshot) {
  std::string text;
  for (const auto& [name, what] : snapshot) text += name + ": " + what + "\n";
  return text;
}

// The exports as a host finds them by name.
enum class Call { kRegister, kRegisterOverwrite, kUnregister, kIsRegistered };

struct HostRun {
  pid_t pid = 0;
  bool returned = false;  // every call returned and the child ended by itself
  std::string answers;    // '1' or '0' per call
};

// The calls in order in one host process: a child that takes the user
// 65534, points the provider at `env`, loads the library with dlopen (its
// own copy, fresh, as a new host process has it) and calls the exports.
HostRun RunAsHost(const std::vector<Call>& calls, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& cwd) {
  HostRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (const char* name : {"HSM_LOG_DIR", "HSM_LOG_DEBUG", "HSM_LOG_LEVEL", "HSM_CSP_LOGLEVEL"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(100);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    void* lib = ::dlopen(VORAXCSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) ::_exit(102);
    for (Call call : calls) {
      bool answer = false;
      if (call == Call::kRegister) {
        auto fn = reinterpret_cast<bool (*)(bool)>(::dlsym(lib, "DRegisterCNGProvider"));
        if (fn == nullptr) ::_exit(103);
        answer = fn(false);
      } else {
        const char* name = call == Call::kRegisterOverwrite ? "DRegisterCNGProviderOverwrite"
                           : call == Call::kUnregister      ? "DUnregisterCNGProvider"
                                                            : "DIsRegisteredCNGProvider";
        auto fn = reinterpret_cast<bool (*)()>(::dlsym(lib, name));
        if (fn == nullptr) ::_exit(103);
        answer = fn();
      }
      const char c = answer ? '1' : '0';
      if (::write(fds[1], &c, 1) != 1) ::_exit(104);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return run;
  }
  run.pid = pid;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1) run.answers.push_back(c);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) run.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

class CngRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-cngreg-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    reg_ = dir_ + "/reg";
    record_ = reg_ + "/providers/" + kProvider;
    function_folder_ = reg_ + "/contexts/Default/00010001";
    ::setenv("HSM_CNG_REGISTRY_DIR", reg_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HSM_CNG_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string FunctionFile() { return function_folder_ + "/KEY_STORAGE"; }

  // The host's own settings: its configuration file with the log level
  // given (1000: off) and a log folder the host may write in.
  void UseHostSettings(int debug) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the host reaches the store through it
    std::filesystem::create_directories(dir_ + "/cfg/VelkorNetworks");
    std::ofstream(dir_ + "/cfg/VelkorNetworks/velkor_hsm_csp.ini")
        << "[general]\r\ndebug=" << debug << "\r\nlog_path=" << log_dir() << "/voraxcsp.log\r\n";
    std::filesystem::create_directories(log_dir());
    Own(dir_ + "/cfg");
    Own(log_dir());
  }
  std::string log_dir() const { return dir_ + "/log"; }
  std::vector<std::pair<std::string, std::string>> HostEnv() const {
    return {{"HSM_CNG_REGISTRY_DIR", reg_},
            {"XDG_CONFIG_HOME", dir_ + "/cfg"},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"HOME", dir_}};
  }
  // The provider's CNG log of one host process, named as the documentation
  // says: the configured file with "_cng" and the process id before its '.'.
  std::string HostLog(pid_t pid) const { return log_dir() + "/voraxcsp_cng_" + std::to_string(pid) + ".log"; }

  void Loop(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(std::filesystem::path(path).filename(), path);
  }

  std::string dir_, reg_, record_, function_folder_;
};

TEST_F(CngRegistration, RegisterUnregisterAndTest) {
  EXPECT_EQ(CngRegistryDir(), reg_);
  EXPECT_FALSE(DIsRegisteredCNGProvider());
  EXPECT_FALSE(DUnregisterCNGProvider());
  ASSERT_TRUE(DRegisterCNGProvider(false));
  EXPECT_TRUE(DIsRegisteredCNGProvider());
  const std::string record = Read(record_);
  EXPECT_NE(record.find("image=voraxcsp.dll"), std::string::npos) << record;
  EXPECT_NE(record.find("interface=0x00010001"), std::string::npos);
  EXPECT_NE(record.find("function=KEY_STORAGE"), std::string::npos);
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\nprovider=Velkor HSM Cryptographic Provider\n");

  // An existing registration without overwrite fails and changes nothing.
  EXPECT_FALSE(DRegisterCNGProvider(false));
  EXPECT_TRUE(DRegisterCNGProviderOverwrite());
  EXPECT_TRUE(DRegisterCNGProvider(true));
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\nprovider=Velkor HSM Cryptographic Provider\n");

  EXPECT_TRUE(DUnregisterCNGProvider());
  EXPECT_FALSE(DIsRegisteredCNGProvider());
  // The context function itself stays.
  EXPECT_EQ(Read(FunctionFile()), "priority=0xffffffff\n");
  EXPECT_FALSE(DUnregisterCNGProvider());
  EXPECT_TRUE(DRegisterCNGProviderOverwrite());
  EXPECT_TRUE(DIsRegisteredCNGProvider());
}

// Another program holds the store's folder and does not let go (stopped,
// or not ours): each call that changes the store gives up within the
// folder lock's bound and answers false, the store as it was; a look at it
// lists it as it is.
TEST_F(CngRegistration, ACallRefusesAStoreAnotherProgramKeepsWithinTheBound) {
  ASSERT_TRUE(DRegisterCNGProvider(false));
  const std::string record = Read(record_);
  struct Row {
    const char* name;
    std::function<bool()> call;
    bool answer;
  };
  const Row rows[] = {
      {"register with overwrite", [] { return DRegisterCNGProvider(true); }, false},
      {"unregister", [] { return DUnregisterCNGProvider(); }, false},
      {"is registered", [] { return DIsRegisteredCNGProvider(); }, true},
  };
  const auto bound =
      std::chrono::milliseconds(vq::platform::kFolderLockWaitMs) + vq_test::Bound(std::chrono::milliseconds(2000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vq_test::PausedHolder holder;
    ASSERT_TRUE(holder.Hold(reg_));
    auto answered = std::async(std::launch::async, row.call);
    const bool ended = answered.wait_for(bound) == std::future_status::ready;
    holder.End();  // lets a call that waits without a bound finish
    EXPECT_EQ(answered.get(), row.answer);
    EXPECT_TRUE(ended) << "the call waited for the holder past its bound";
    EXPECT_EQ(Read(record_), record) << "the store was changed without its lock";
  }
}

TEST_F(CngRegistration, DefaultFolderIsUnderTheMachineConfiguration) {
  ::unsetenv("HSM_CNG_REGISTRY_DIR");
  ::setenv("HSM_MACHINE_CONFIG_DIR", (dir_ + "/machine").c_str(), 1);
  EXPECT_EQ(CngRegistryDir(), dir_ + "/machine/VelkorNetworks/cng");
  ::unsetenv("HSM_MACHINE_CONFIG_DIR");
}

// A registration file put in place in a folder that cannot be synced (one
// its owner may write in but not open) is made, and the log, the only one
// there to hear it, names the file and why. The providers folder is such a
// folder only when it cannot be listed either: the provider would then not
// be found registered, so that registration is refused.
TEST_F(CngRegistration, ARegistrationWhoseFolderCannotBeSyncedIsMadeAndLogged) {
  struct Row {
    const char* name;
    std::function<void()> before;  // as root, after a first registration
    std::string folder;            // closed to reading
    std::string file;              // the file whose folder is not synced
    Call call;
    bool made;
    const char* also_said;
  };
  const Row rows[] = {
      {"the provider's record replaced", [] {}, reg_ + "/providers", record_, Call::kRegisterOverwrite, false,
       "Registration record written but not found among the registered providers."},
      {"the provider listed again for its function", [] { ASSERT_TRUE(DUnregisterCNGProvider()); },
       function_folder_, FunctionFile(), Call::kRegister, true, ""},
  };
  UseHostSettings(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(reg_);
    ASSERT_TRUE(DRegisterCNGProvider(true));
    row.before();
    Own(reg_);
    ASSERT_EQ(::chmod(row.folder.c_str(), 0300), 0);
    const HostRun run = RunAsHost({row.call}, HostEnv(), dir_);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.answers, row.made ? "1" : "0");
    ::chmod(row.folder.c_str(), 0700);
    EXPECT_TRUE(DIsRegisteredCNGProvider());
    const std::string said = Read(HostLog(run.pid));
    EXPECT_NE(said.find("Registration written, but its folder could not be synced."), std::string::npos) << said;
    EXPECT_NE(said.find("path='" + row.file + "' cause='Permission denied'"), std::string::npos) << said;
    EXPECT_NE(said.find(row.also_said), std::string::npos) << said;
  }
}

bool CallAsAHost(const std::function<bool()>& call) noexcept { return call(); }

// A store the calls cannot use (a looping link, a folder its user may not
// read or search) is an answer of false from every registration call, never
// the end of the host, and the store is left as it was: each call runs in a
// child as an unprivileged user, and must end by returning.
TEST_F(CngRegistration, AStoreThatCannotBeUsedFailsEveryCallAndEndsNoHost) {
  auto closed = [](const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  };
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string closed_folder;  // mode 0 once made, if any
  };
  const Row rows[] = {
      {"the store is a looping link", [&] { Loop(reg_); }, ""},
      {"the providers folder is a looping link", [&] { Loop(reg_ + "/providers"); }, ""},
      {"the provider's record is a looping link", [&] { Loop(record_); }, ""},
      {"the function file is a looping link", [&] { Loop(FunctionFile()); }, ""},
      {"the function folder is a looping link", [&] { Loop(function_folder_); }, ""},
      {"the providers folder cannot be read", [&] { closed(reg_ + "/providers"); }, reg_ + "/providers"},
      {"the function folder cannot be read", [&] { closed(function_folder_); }, function_folder_},
      {"the contexts folder cannot be read", [&] { closed(reg_ + "/contexts"); }, reg_ + "/contexts"},
  };
  const struct {
    const char* name;
    std::function<bool()> call;
  } calls[] = {
      {"DRegisterCNGProvider", [] { return DRegisterCNGProvider(false); }},
      {"DRegisterCNGProviderOverwrite", [] { return DRegisterCNGProviderOverwrite(); }},
      {"DUnregisterCNGProvider", [] { return DUnregisterCNGProvider(); }},
      {"DIsRegisteredCNGProvider", [] { return DIsRegisteredCNGProvider(); }},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  for (const Row& row : rows) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(row.name) + ", " + call.name);
      std::error_code ec;
      if (std::filesystem::is_symlink(reg_, ec)) std::filesystem::remove(reg_);
      std::filesystem::remove_all(reg_, ec);
      row.make();
      std::filesystem::create_directories(reg_, ec);  // no-op over the looping store
      Own(reg_);
      if (!row.closed_folder.empty()) {
        ASSERT_EQ(::chmod(row.closed_folder.c_str(), 0), 0);
      }
      const auto before = Snapshot(reg_);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          ::_exit(100);
        }
        // As a C host calls it: an exception leaving the call ends the process.
        ::_exit(CallAsAHost(call.call) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "answered true";
      EXPECT_EQ(Describe(Snapshot(reg_)), Describe(before));
      if (!row.closed_folder.empty()) ::chmod(row.closed_folder.c_str(), 0700);
    }
  }
}

TEST_F(CngRegistration, AnUnwritableStoreFails) {
  ::setenv("HSM_CNG_REGISTRY_DIR", "/proc/no-such-store", 1);
  EXPECT_FALSE(DRegisterCNGProviderOverwrite());
  EXPECT_FALSE(DIsRegisteredCNGProvider());
}

// As a host meets them: each row's calls in one new host process as the
// user 65534, with the log its own configuration file asks for. A call that
// fails leaves the store as it found it (byte for byte, mode for mode),
// "register" answers true only when "is registered" then finds the provider,
// and the provider's CNG log names the path and the cause.
TEST_F(CngRegistration, AFailedCallLeavesTheStoreAsItWasAndSaysWhyInTheProvidersLog) {
  const std::string providers = reg_ + "/providers";
  struct Row {
    const char* name;
    std::function<void()> make;       // as root, before the store is handed to the user
    std::function<void()> close;      // as root, after
    std::vector<Call> calls;
    std::string answers;
    std::vector<std::string> said;    // each in the log
    int debug = 0;                    // the log level in the host's file
  };
  const Row rows[] = {
      {"the providers folder can be written but not listed: register with overwrite",
       [&] { std::filesystem::create_directories(providers); },
       [&] { ASSERT_EQ(::chmod(providers.c_str(), 0300), 0); },
       {Call::kRegisterOverwrite, Call::kIsRegistered},
       "00",
       {"path='" + providers + "' cause='Permission denied'",
        "Registration record written but not found among the registered providers."}},
      {"the providers folder can be written but not listed: register",
       [&] { std::filesystem::create_directories(providers); },
       [&] { ASSERT_EQ(::chmod(providers.c_str(), 0300), 0); },
       {Call::kRegister, Call::kIsRegistered},
       "00",
       {"path='" + providers + "' cause='Permission denied'"}},
      {"the same with the log off: nothing logged",
       [&] { std::filesystem::create_directories(providers); },
       [&] { ASSERT_EQ(::chmod(providers.c_str(), 0300), 0); },
       {Call::kRegisterOverwrite, Call::kIsRegistered},
       "00",
       {},
       1000},
      {"the function folder is a looping link", [&] { Loop(function_folder_); }, [] {},
       {Call::kRegisterOverwrite, Call::kIsRegistered, Call::kUnregister},
       "000",
       {"path='" + FunctionFile() + "' cause='Too many levels of symbolic links'"}},
      {"the function folder is a looping link, an older record of other bytes and mode stands",
       [&] {
         Loop(function_folder_);
         std::filesystem::create_directories(providers);
         std::ofstream(record_) << "mode=user\nimage=older.dll\n";
         ASSERT_EQ(::chmod(record_.c_str(), 0600), 0);
       },
       [] {},
       {Call::kRegisterOverwrite, Call::kIsRegistered},
       "01",
       {"path='" + FunctionFile() + "' cause='Too many levels of symbolic links'"}},
      {"the function file is a FIFO",
       [&] {
         std::filesystem::create_directories(function_folder_);
         ASSERT_EQ(::mkfifo(FunctionFile().c_str(), 0644), 0);
       },
       [] {},
       {Call::kRegisterOverwrite, Call::kIsRegistered},
       "00",
       {"path='" + FunctionFile() + "' cause='not a regular file'"}},
      {"the contexts folder is a file", [&] { std::ofstream(reg_ + "/contexts") << "x\n"; }, [] {},
       {Call::kRegisterOverwrite, Call::kIsRegistered},
       "00",
       {"cause='Not a directory'"}},
      {"unregister: the providers folder cannot be written",
       [&] { ASSERT_TRUE(DRegisterCNGProviderOverwrite()); },
       [&] { ASSERT_EQ(::chmod(providers.c_str(), 0500), 0); },
       {Call::kUnregister, Call::kIsRegistered},
       "01",
       {"path='" + record_ + "' cause='Permission denied'"}},
      {"unregister: the record is gone, the provider still listed for its function",
       [&] {
         ASSERT_TRUE(DRegisterCNGProviderOverwrite());
         std::filesystem::remove(record_);
       },
       [] {},
       {Call::kUnregister, Call::kIsRegistered},
       "00",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_ + "/cfg");
    std::filesystem::remove_all(log_dir());
    std::filesystem::remove_all(reg_);
    UseHostSettings(row.debug);
    ASSERT_TRUE(std::filesystem::create_directories(reg_));
    row.make();
    Own(reg_);
    row.close();
    const auto before = Snapshot(reg_);
    const HostRun run = RunAsHost(row.calls, HostEnv(), dir_);
    ASSERT_TRUE(run.returned) << run.answers;
    EXPECT_EQ(run.answers, row.answers);
    EXPECT_EQ(Describe(Snapshot(reg_)), Describe(before));
    const std::string said = Read(HostLog(run.pid));
    for (const std::string& line : row.said) EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    if (row.debug == 1000) {
      EXPECT_TRUE(std::filesystem::is_empty(log_dir())) << "a log was written with the log off";
    }
    std::error_code ec;
    std::filesystem::permissions(providers, std::filesystem::perms::owner_all, ec);
  }
}

// A registration cut between its record and its function line (its process
// killed there: before the first one made the function file, or before it
// wrote the line) is still the provider's to take away: unregistering
// removes the record alone and says so, and the provider is then not
// registered. Row: what the cut left of the function file (nullptr: none).
TEST_F(CngRegistration, UnregisteringARecordWithoutItsFunctionLineRemovesTheRecord) {
  struct Row {
    const char* name;
    const char* function_text;
  };
  const Row rows[] = {
      {"the function file without the provider's line", "priority=0xffffffff\n"},
      {"no function file yet", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseHostSettings(0);
    ASSERT_TRUE(DRegisterCNGProviderOverwrite());
    const std::string function_file = FunctionFile();
    if (row.function_text != nullptr) {
      std::ofstream(function_file, std::ios::trunc) << row.function_text;
    } else {
      ASSERT_TRUE(std::filesystem::remove(function_file));
    }
    Own(reg_);
    const HostRun run = RunAsHost({Call::kIsRegistered, Call::kUnregister, Call::kIsRegistered}, HostEnv(), dir_);
    ASSERT_TRUE(run.returned) << run.answers;
    EXPECT_EQ(run.answers, "110");
    EXPECT_FALSE(std::filesystem::exists(record_));
    if (row.function_text != nullptr) {
      EXPECT_EQ(Read(function_file), row.function_text);
    } else {
      EXPECT_FALSE(std::filesystem::exists(function_file));
    }
    EXPECT_NE(Read(HostLog(run.pid)).find("its record alone is removed"), std::string::npos);
  }
}

// What a failed call takes back is only what it wrote and only while it is
// still as it wrote it: an entry another program changed in between stays,
// and the log says so.
TEST_F(CngRegistration, TakingBackLeavesWhatAnotherProgramChangedMeanwhile) {
  const std::string folder = reg_ + "/a/b";
  const std::string file = folder + "/entry";
  struct Row {
    const char* name;
    std::function<void()> before;     // the store before the write
    bool exclusive;
    std::function<void()> meanwhile;  // another program, between the write and the take-back
    std::map<std::string, std::string> after;  // as the snapshot words it; empty: as before the write
    const char* said;
  };
  const Row rows[] = {
      {"a new entry, untouched: removed with the folders made for it", [] {}, true, [] {}, {}, nullptr},
      {"an entry of other bytes and mode replaced, untouched: put back",
       [&] {
         std::filesystem::create_directories(folder);
         std::ofstream(file) << "older\n";
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       false, [] {}, {}, nullptr},
      {"a new entry replaced by another program with the same bytes: stays", [] {}, true,
       [&] {
         std::filesystem::remove(file);
         std::ofstream(file) << "written\n";
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       {{".", "folder 0755"},
        {"./a", "folder 0755"},
        {"./a/b", "folder 0755"},
        {"./a/b/entry", "file 0644 written\n"}},
       "changed by another program since this call wrote it"},
      {"a new entry that another program added to: stays", [] {}, true,
       [&] { std::ofstream(file, std::ios::app) << "more\n"; },
       {{".", "folder 0755"},
        {"./a", "folder 0755"},
        {"./a/b", "folder 0755"},
        {"./a/b/entry", "file 0644 written\nmore\n"}},
       "changed by another program since this call wrote it"},
      {"a new entry removed by another program, who put a file in its folder: the folder stays", [] {}, true,
       [&] {
         std::filesystem::remove(file);
         std::ofstream(folder + "/theirs") << "t\n";
       },
       {{".", "folder 0755"}, {"./a", "folder 0755"}, {"./a/b", "folder 0755"}, {"./a/b/theirs", "file 0644 t\n"}},
       "Directory not empty"},
  };
  const std::string log = dir_ + "/take-back.log";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(reg_);
    std::filesystem::remove_all(dir_ + "/" + "take-back_" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(std::filesystem::create_directories(reg_));
    ::umask(022);
    row.before();
    const auto before = Snapshot(reg_);
    VQFileLog sink;
    sink.Init(log.c_str(), true);
    CNGLogger().Init(&sink, Logger::kError);
    CngStoreChanges changes;
    ASSERT_TRUE(CngStoreWrite("test", file, "written\n", row.exclusive, &changes));
    EXPECT_EQ(Read(file), "written\n");
    row.meanwhile();
    changes.TakeBack("test");
    EXPECT_TRUE(changes.empty());
    CNGLogger().Init(&sink, Logger::kDisabled);
    CNGLogger().Close();
    EXPECT_EQ(Describe(Snapshot(reg_)), Describe(row.after.empty() ? before : row.after));
    const std::string said = Read(dir_ + "/take-back_" + std::to_string(::getpid()) + ".log");
    if (row.said != nullptr) {
      EXPECT_NE(said.find("Left in the registration store by a call that failed."), std::string::npos) << said;
      EXPECT_NE(said.find(row.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// The function file as people edit it by hand (CR LF endings, a byte-order
// mark, blanks, comments, blanks around the '=', no last line ending): the
// provider named in any of those forms is found, and a save keeps byte for
// byte every line it does not change. The bytes after are written out here.
TEST_F(CngRegistration, AHandEditedFunctionFileIsReadAsWrittenAndKeptByteForByte) {
  const std::string line = std::string("provider=") + kProvider;
  struct Row {
    const char* name;
    std::string before;
    Call call;
    bool answer;
    std::string after;
  };
  const Row rows[] = {
      {"CR LF, listed: register adds nothing", "priority=0xffffffff\r\n" + line + "\r\n", Call::kRegisterOverwrite,
       true, "priority=0xffffffff\r\n" + line + "\r\n"},
      {"CR LF, not listed: register adds a CR LF line", "priority=0xffffffff\r\n", Call::kRegisterOverwrite, true,
       "priority=0xffffffff\r\n" + line + "\r\n"},
      {"CR LF, blanks around the '=' and the name: unregister removes that line alone",
       "priority=0xffffffff\r\n\r\n Provider = " + std::string(kProvider) + "\t\r\n# end\r\n", Call::kUnregister, true,
       "priority=0xffffffff\r\n\r\n# end\r\n"},
      {"blank lines and comments: register keeps them",
       "# machine list\n\npriority=0xffffffff\n\nprovider=Other\n  \n", Call::kRegisterOverwrite, true,
       "# machine list\n\npriority=0xffffffff\n\nprovider=Other\n  \n" + line + "\n"},
      {"a byte-order mark before the listed line: register adds nothing",
       "\xEF\xBB\xBF" + line + "\npriority=0xffffffff\n", Call::kRegisterOverwrite, true,
       "\xEF\xBB\xBF" + line + "\npriority=0xffffffff\n"},
      {"a byte-order mark before the listed line: unregister keeps the mark",
       "\xEF\xBB\xBF" + line + "\npriority=0xffffffff\n", Call::kUnregister, true, "\xEF\xBB\xBFpriority=0xffffffff\n"},
      {"no ending on the last line: register ends it first", "priority=0xffffffff\nprovider=Other",
       Call::kRegisterOverwrite, true, "priority=0xffffffff\nprovider=Other\n" + line + "\n"},
      {"another provider's name that begins with this one's: unregister leaves its line",
       "priority=0xffffffff\n" + line + " 2\n", Call::kUnregister, true, "priority=0xffffffff\n" + line + " 2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(reg_);
    std::filesystem::create_directories(function_folder_);
    std::filesystem::create_directories(reg_ + "/providers");
    std::ofstream(FunctionFile(), std::ios::binary) << row.before;
    std::ofstream(record_) << "mode=user\n";
    const bool answer = row.call == Call::kUnregister ? DUnregisterCNGProvider() : DRegisterCNGProviderOverwrite();
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(Read(FunctionFile()), row.after);
  }
}

// Two and three processes registering and unregistering at once, each round
// started together: every registration is made (none fails on finding its
// record taken by an unregistration meanwhile), and afterwards the record
// and the function file's line are there together or gone together.
TEST_F(CngRegistration, CallsOfSeveralProcessesAtOnceLeaveNoHalfRegistration) {
  struct Row {
    const char* name;
    std::vector<Call> calls;  // one process each
  };
  const Row rows[] = {
      {"unregister and register", {Call::kUnregister, Call::kRegisterOverwrite}},
      {"unregister and two registers", {Call::kUnregister, Call::kRegisterOverwrite, Call::kRegisterOverwrite}},
      {"two unregisters and a register", {Call::kUnregister, Call::kUnregister, Call::kRegisterOverwrite}},
  };
  const std::string line = std::string("provider=") + kProvider + "\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(reg_);
    ASSERT_TRUE(DRegisterCNGProviderOverwrite());
    for (int round = 0; round < 80; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      int start[2];
      ASSERT_EQ(::pipe(start), 0);
      std::vector<std::pair<pid_t, Call>> children;
      for (Call call : row.calls) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(start[1]);
          char c = 0;
          if (::read(start[0], &c, 1) != 0) ::_exit(100);  // all start when the pipe closes
          ::_exit((call == Call::kUnregister ? DUnregisterCNGProvider() : DRegisterCNGProviderOverwrite()) ? 1 : 0);
        }
        children.emplace_back(pid, call);
      }
      ::close(start[0]);
      ::close(start[1]);
      for (const auto& [pid, call] : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (call != Call::kUnregister) {
          EXPECT_EQ(WEXITSTATUS(status), 1) << "a registration failed";
        }
      }
      const bool record = std::filesystem::exists(record_);
      const bool listed = Read(FunctionFile()).find(line) != std::string::npos;
      ASSERT_EQ(record, listed) << "record " << record << ", line " << listed;
      if (!record) {
        ASSERT_TRUE(DRegisterCNGProviderOverwrite());
      }
    }
  }
}

}  // namespace
