// SPDX-License-Identifier: Apache-2.0
// The HSM's identity on TLS sessions that pin no certificate of their own,
// end to end against the simulated HSM: trust on first use with the
// known-HSMs file, a CA file, a pinned file, and no check. A refused HSM
// never sees a login.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "own_user_namespace.h"
#include "result_code.h"
#include "sim_login.h"
#include "velkor.h"

namespace {

using nlohmann::json;

constexpr const char* kTlsTrustUser = "alice";
constexpr const char* kTlsTrustPassword = "Pw-0f-Alice!";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificate's SHA-256 fingerprint as the openssl command line prints it.
std::string OpensslFingerprint(const std::string& cert_path) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + cert_path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  char line[256] = {};
  if (!pipe || std::fgets(line, sizeof(line), pipe.get()) == nullptr) return "";
  std::string text = line;
  text = text.substr(text.find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class TlsTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<vq_test::HsmSim>();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    AddUser(*sim_);
    dir_ = std::filesystem::temp_directory_path() / ("vq-tls-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    known_ = (dir_ / "known_hsms").string();
    env_.Set("HSM_LOG_DIR", dir_.c_str());
    env_.Set("HSM_LOG_LEVEL", "4");
    env_.Set("HSM_LOG_FLUSH", "1");
    env_.Set("HSM_RECV_TIMEOUT", "10000");
    saved_known_ = Getenv("HSM_KNOWN_HSMS");
    saved_trust_ = Getenv("HSM_TLS_TRUST");
    ::setenv("HSM_KNOWN_HSMS", known_.c_str(), 1);
    ::unsetenv("HSM_TLS_TRUST");
  }
  void TearDown() override {
    vq_test::StopLibrary(DFinalize);
    Restore("HSM_KNOWN_HSMS", saved_known_);
    Restore("HSM_TLS_TRUST", saved_trust_);
    std::filesystem::remove_all(dir_);
  }
  static std::string Getenv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string("=") + v : "";
  }
  static void Restore(const char* name, const std::string& saved) {
    if (saved.empty()) ::unsetenv(name);
    else ::setenv(name, saved.c_str() + 1, 1);
  }
  static void AddUser(vq_test::HsmSim& sim) {
    json cmd = {{"cmd", "auth"}, {"op", "add_user"}, {"name", kTlsTrustUser}, {"password", kTlsTrustPassword}};
    ASSERT_TRUE(vq_test::HsmSim::IsOk(sim.Control(cmd.dump())));
  }
  static int Logins(vq_test::HsmSim& sim) {
    json answer = json::parse(sim.Control(R"({"cmd": "auth", "op": "log"})"));
    return static_cast<int>(answer["logins"].size());
  }
  // One TLS session opened past the cache and closed for good.
  static int OpenClose(vq_test::HsmSim& sim) {
    HSESSIONCTX h = nullptr;
    int rv = vq_test::OpenPasswordSession(sim, kTlsTrustUser, kTlsTrustPassword, ENCRYPTED_CONN | CACHE_BYPASS, &h);
    if (h != nullptr) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    return rv;
  }
  // A session to the simulator asked by `host` rather than its address.
  static int OpenTo(const vq_test::HsmSim& sim, const char* host, DWORD flags, HSESSIONCTX* h) {
    AUTH_PWD rec = vq_test::PasswordRecord(sim, kTlsTrustUser, kTlsTrustPassword);
    std::memset(rec.szAddr, 0, sizeof(rec.szAddr));
    std::strncpy(rec.szAddr, host, sizeof(rec.szAddr) - 1);
    return DOpenSession(h, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  std::string Peer(const vq_test::HsmSim& sim) const { return sim.addr() + ":" + std::to_string(sim.port()); }
  std::string LogText() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().find(".log") != std::string::npos) all += ReadText(entry.path());
    return all;
  }

  std::unique_ptr<vq_test::HsmSim> sim_;
  std::filesystem::path dir_;
  std::string known_, saved_known_, saved_trust_;
  vq_test::ScopedLibraryEnv env_;
};

TEST_F(TlsTrustTest, FirstSessionRecordsLaterOnesMustMatch) {
  const std::string fp = OpensslFingerprint(sim_->pki().server_cert);
  ASSERT_EQ(fp.size(), 95u);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  ASSERT_THAT(OpenClose(*sim_), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(ReadText(known_), Peer(*sim_) + " " + fp + "\n");
  ASSERT_THAT(OpenClose(*sim_), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(ReadText(known_), Peer(*sim_) + " " + fp + "\n");
  EXPECT_EQ(Logins(*sim_), 2);

  // The same certificate on another port of the same address is another
  // HSM: a second line.
  vq_test::HsmSim second({.addr = sim_->addr()});
  ASSERT_TRUE(second.Start()) << second.error();
  AddUser(second);
  ASSERT_THAT(OpenClose(second), vq_test::IsCode(D_SUCCESS));
  EXPECT_EQ(ReadText(known_), Peer(*sim_) + " " + fp + "\n" + Peer(second) + " " + fp + "\n");

  // Another certificate recorded for the address: the session fails before
  // the login, the file is left as it is, and the log says what to do.
  const std::string other_fp = OpensslFingerprint(sim_->pki().other_cert);
  const std::string seeded = "# kept\n" + Peer(*sim_) + " " + other_fp + "\n";
  {
    std::ofstream(known_, std::ios::binary | std::ios::trunc) << seeded;
  }
  EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(D_HSM_CERT_NOT_TRUSTED));
  EXPECT_EQ(Logins(*sim_), 2);
  EXPECT_EQ(ReadText(known_), seeded);
  const std::string log = LogText();
  EXPECT_NE(log.find("fingerprint=" + fp), std::string::npos);
  EXPECT_NE(log.find("known_fingerprint=" + other_fp), std::string::npos);
  EXPECT_NE(log.find("known_hsms_file=" + known_ + " known_hsms_line=2"), std::string::npos);
  // The error context adds the source's own file= and line=; the file of
  // known HSMs has keys of its own, so each key appears once.
  const size_t at = log.find("another certificate than the one recorded");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  for (const char* key : {" file=", " line=", " known_hsms_file=", " known_hsms_line="}) {
    size_t count = 0;
    for (size_t p = line.find(key); p != std::string::npos; p = line.find(key, p + 1)) ++count;
    EXPECT_EQ(count, 1u) << key << " in " << line;
  }

  // Fetching the certificate for the caller to confirm checks nothing and
  // sends no credential.
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  EXPECT_THAT(DGetHSMTLSCert(const_cast<char*>(sim_->addr().c_str()), sim_->port(), 2, &cert, &cert_len, 0), vq_test::IsCode(D_SUCCESS));
  DFree(cert);
}

TEST_F(TlsTrustTest, SettingChoosesTheCheck) {
  const auto& pki = sim_->pki();
  struct Case {
    std::string setting;
    int expected;
  };
  const Case cases[] = {
      {"ca:" + pki.ca_cert, D_SUCCESS},
      {"ca:" + pki.other_cert, D_HSM_CERT_NOT_TRUSTED},
      {"pin:" + pki.server_cert, D_SUCCESS},
      {"pin:" + pki.other_cert, D_HSM_CERT_NOT_TRUSTED},
      {"off", D_SUCCESS},
  };
  for (const Case& c : cases) {
    ::setenv("HSM_TLS_TRUST", c.setting.c_str(), 1);
    ASSERT_EQ(DInitialize(0), D_SUCCESS) << c.setting;
    const int logins = Logins(*sim_);
    EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(c.expected)) << c.setting;
    EXPECT_EQ(Logins(*sim_), logins + (c.expected == D_SUCCESS ? 1 : 0)) << c.setting;
    vq_test::StopLibrary(DFinalize);
  }
  // Only trust on first use writes the file.
  EXPECT_FALSE(std::filesystem::exists(known_));
  EXPECT_NE(LogText().find("TLS session opened without checking the HSM's certificate."), std::string::npos);
}

TEST_F(TlsTrustTest, SettingOfAnotherFormStopsTheStart) {
  const std::string two = (dir_ / "two.pem").string();
  {
    std::ofstream(two) << ReadText(sim_->pki().server_cert) << ReadText(sim_->pki().other_cert);
  }
  for (const std::string& setting :
       {std::string("TOFU"), std::string("ca:"), std::string("pin:/nonexistent/hsm.pem"), "pin:" + two,
        std::string("on"), std::string("")}) {
    ::setenv("HSM_TLS_TRUST", setting.c_str(), 1);
    EXPECT_THAT(DInitialize(0), vq_test::IsCode(D_INVALID_PARAM)) << setting;
    vq_test::StopLibrary(DFinalize);
  }
  EXPECT_NE(LogText().find("setting=HSM_TLS_TRUST"), std::string::npos);
}

TEST_F(TlsTrustTest, UnusableKnownFileIsNeverGuessed) {
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  {
    std::ofstream(known_) << "this is not a known-HSMs line\n";
  }
  EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(D_KNOWN_HSMS_UNUSABLE));
  EXPECT_EQ(ReadText(known_), "this is not a known-HSMs line\n");
  std::filesystem::remove(known_);

  // A folder others may write lets them delete the file: refused, file or
  // not, and nothing is recorded.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(D_KNOWN_HSMS_UNUSABLE));
  EXPECT_FALSE(std::filesystem::exists(known_));
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(Logins(*sim_), 0);
  EXPECT_NE(LogText().find("The file of known HSMs cannot be used; nothing was sent."), std::string::npos);
  EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(D_SUCCESS)) << "a private folder is used again";
}

// A line written again (by hand after a first session, or by a recipe run
// twice) says nothing new; one address with two fingerprints is refused,
// and the log names both lines.
TEST_F(TlsTrustTest, AddressGivenTwice) {
  const std::string fp = OpensslFingerprint(sim_->pki().server_cert);
  const std::string other_fp = OpensslFingerprint(sim_->pki().other_cert);
  const std::string line = Peer(*sim_) + " " + fp + "\n";
  const struct {
    const char* name;
    std::string content;
    int code;
    const char* logged;  // in the refusal's log line, or null
  } cases[] = {
      {"same line twice", line + "# again\n" + line, D_SUCCESS, nullptr},
      {"two fingerprints", line + Peer(*sim_) + " " + other_fp + "\n", D_KNOWN_HSMS_UNUSABLE, "(lines 1 and 2)"},
      {"two fingerprints, the other first", Peer(*sim_) + " " + other_fp + "\n\n" + line, D_KNOWN_HSMS_UNUSABLE,
       "(lines 1 and 3)"},
  };
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  int logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(known_, std::ios::binary | std::ios::trunc) << c.content;
    }
    EXPECT_THAT(OpenClose(*sim_), vq_test::IsCode(c.code));
    if (c.code == D_SUCCESS) ++logins;
    EXPECT_EQ(Logins(*sim_), logins) << "nothing is sent to a refused HSM";
    EXPECT_EQ(ReadText(known_), c.content);
    if (c.logged != nullptr) {
      const std::string log = LogText();
      const size_t at = log.rfind("The file of known HSMs cannot be used");
      ASSERT_NE(at, std::string::npos);
      const std::string logged = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
      EXPECT_NE(logged.find(known_), std::string::npos) << logged;
    }
  }
}

// A link owned by another user could point the library at a file of their
// choosing, so it is refused before it is followed: one of root's, seen by
// a process to which root is another user, whoever runs the tests. The
// library runs in that process, logging into a folder of its own.
TEST_F(TlsTrustTest, KnownFileLinkOfAnotherUserIsRefused) {
  const std::string link = vq_test::RootOwnedLink();
  ASSERT_FALSE(link.empty()) << "no symbolic link of root's found";
  const std::string seen = vq_test::InOwnUserNamespace([&] {
    char log_dir[] = "/tmp/vq-tls-trust-link-XXXXXX";
    if (::mkdtemp(log_dir) == nullptr) return std::string("no log folder");
    ::setenv("HSM_LOG_DIR", log_dir, 1);
    ::setenv("HSM_KNOWN_HSMS", link.c_str(), 1);
    int rv = DInitialize(0);
    if (rv == D_SUCCESS) rv = OpenClose(*sim_);
    DFinalize();
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) log += ReadText(entry.path());
    std::filesystem::remove_all(log_dir);
    const std::string reason = "The known-HSMs file " + link + " is a link owned by another user";
    if (rv == D_KNOWN_HSMS_UNUSABLE && log.find(reason) != std::string::npos) return std::string("refused");
    std::string errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" error ") != std::string::npos) errors += line + "\n";
    return "code " + std::to_string(rv) + ", logged errors:\n" + errors;
  });
  EXPECT_EQ(seen, "refused") << link;
  EXPECT_EQ(Logins(*sim_), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The HSM is known by what the user wrote: a session to a host name is
// checked under that name and port (in any letter case) and under the
// address it resolved to; a first contact records the name. An entry of a
// load-balancing list is known by the name written in the list. The
// simulator listens on 127.0.0.1, which `localhost` resolves to.
TEST_F(TlsTrustTest, KnownByTheNameTheUserWrote) {
  vq_test::HsmSim local({.addr = "127.0.0.1"});
  ASSERT_TRUE(local.Start()) << local.error();
  AddUser(local);
  const std::string port = std::to_string(local.port());
  const std::string fp = OpensslFingerprint(local.pki().server_cert);
  const std::string other_fp = OpensslFingerprint(local.pki().other_cert);
  ASSERT_EQ(fp.size(), 95u);
  const std::string by_name = "localhost:" + port + " " + fp + "\n";
  const std::string by_address = "127.0.0.1:" + port + " " + fp + "\n";
  const std::string lb_list = (dir_ / "lb").string();
  {
    std::ofstream(lb_list) << "LocalHost " << port << "\n";
  }
  enum class Way { kName, kOtherCase, kAddress, kLoadBalancing };
  const char* way_names[] = {"by name", "by another case", "by address", "through a load-balancing list"};
  const struct {
    const char* name;
    std::string content;  // the known-HSMs file before ("" for none)
    Way way;
    int code;
    std::string after;  // the file afterwards
  } cases[] = {
      {"no file", "", Way::kName, D_SUCCESS, by_name},
      {"no file", "", Way::kOtherCase, D_SUCCESS, by_name},
      {"no file", "", Way::kAddress, D_SUCCESS, by_address},
      {"no file", "", Way::kLoadBalancing, D_SUCCESS, by_name},
      {"name pinned", by_name, Way::kName, D_SUCCESS, by_name},
      {"name pinned", by_name, Way::kOtherCase, D_SUCCESS, by_name},
      {"name pinned", by_name, Way::kLoadBalancing, D_SUCCESS, by_name},
      {"name pinned", by_name, Way::kAddress, D_SUCCESS, by_name + by_address},
      {"another certificate pinned by name", "localhost:" + port + " " + other_fp + "\n", Way::kName,
       D_HSM_CERT_NOT_TRUSTED, ""},
      {"another certificate pinned by name in capitals", "LOCALHOST:0" + port + " " + other_fp + "\n", Way::kName,
       D_HSM_CERT_NOT_TRUSTED, ""},
      {"another certificate pinned by name", "localhost:" + port + " " + other_fp + "\n", Way::kOtherCase,
       D_HSM_CERT_NOT_TRUSTED, ""},
      // A server of the list that the trust refuses counts as unreachable.
      {"another certificate pinned by name", "localhost:" + port + " " + other_fp + "\n", Way::kLoadBalancing,
       D_ALL_LOAD_BALANCE_HSM_FAILED, ""},
      {"another certificate pinned by address", "127.0.0.1:" + port + " " + other_fp + "\n", Way::kName,
       D_HSM_CERT_NOT_TRUSTED, ""},
      {"another certificate pinned by address", "127.0.0.1:" + port + " " + other_fp + "\n", Way::kLoadBalancing,
       D_ALL_LOAD_BALANCE_HSM_FAILED, ""},
      {"address pinned", by_address, Way::kName, D_SUCCESS, by_address},
  };
  int logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + way_names[static_cast<int>(c.way)]);
    std::filesystem::remove(known_);
    if (!c.content.empty()) std::ofstream(known_, std::ios::binary) << c.content;
    if (c.way == Way::kLoadBalancing) {
      env_.Set("HSM_LOAD_BALANCE_LIST", lb_list.c_str());
    } else {
      ::unsetenv("HSM_LOAD_BALANCE_LIST");
    }
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    const char* host = c.way == Way::kName ? "localhost" : c.way == Way::kOtherCase ? "LocalHost" : "127.0.0.1";
    HSESSIONCTX h = nullptr;
    const int rv = OpenTo(local, host, ENCRYPTED_CONN | CACHE_BYPASS, &h);
    if (h != nullptr) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    vq_test::StopLibrary(DFinalize);
    EXPECT_THAT(rv, vq_test::IsCode(c.code));
    if (c.code == D_SUCCESS) ++logins;
    EXPECT_EQ(Logins(local), logins) << "nothing is sent to a refused HSM";
    EXPECT_EQ(ReadText(known_), c.after.empty() ? c.content : c.after);
  }
  // The refusals name the line that differs, under the form it was written in.
  const std::string log = LogText();
  EXPECT_NE(log.find("hsm=localhost:" + port + " address=127.0.0.1:" + port + " known_hsms_entry=localhost:" + port),
            std::string::npos);
  EXPECT_NE(log.find("known_hsms_entry=127.0.0.1:" + port + " fingerprint=" + fp + " known_fingerprint=" + other_fp),
            std::string::npos);
  ::unsetenv("HSM_LOAD_BALANCE_LIST");

  // A cached session keeps the name it was opened by: a session asked by
  // the address is not served by it, and is checked under the address.
  std::filesystem::remove(known_);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  HSESSIONCTX h = nullptr;
  ASSERT_THAT(OpenTo(local, "localhost", ENCRYPTED_CONN, &h), vq_test::IsCode(D_SUCCESS));
  DCloseSession(&h, 0);
  {
    std::ofstream(known_, std::ios::binary | std::ios::trunc) << by_name << "127.0.0.1:" << port << " " << other_fp
                                                              << "\n";
  }
  HSESSIONCTX by_addr = nullptr;
  EXPECT_THAT(OpenTo(local, "127.0.0.1", ENCRYPTED_CONN, &by_addr), vq_test::IsCode(D_HSM_CERT_NOT_TRUSTED));
  if (by_addr != nullptr) DCloseSession(&by_addr, CLOSE_REMOVE_FROM_CACHE);
  vq_test::StopLibrary(DFinalize);
  EXPECT_EQ(Logins(local), logins + 1);
}

TEST_F(TlsTrustTest, TwoProcessesMeetingNewHsmsAtOnceBothRecord) {
  vq_test::HsmSim second;
  ASSERT_TRUE(second.Start()) << second.error();
  AddUser(second);
  vq_test::HsmSim* sims[] = {sim_.get(), &second};
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      int rv = DInitialize(0);
      if (rv == D_SUCCESS) rv = OpenClose(*sims[i]);
      ::_exit(rv == D_SUCCESS ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = ReadText(known_);
  EXPECT_NE(text.find(Peer(*sim_) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(Peer(second) + " "), std::string::npos) << text;
}

}  // namespace
