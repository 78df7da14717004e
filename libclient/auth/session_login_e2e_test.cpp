// SPDX-License-Identifier: Apache-2.0
// Authenticated sessions end to end against the simulated HSM: every login
// form, the login results, the tell-address gates, the probe, the session
// parameters and the firmware-version cache. The simulator checks every
// login digest it receives with its own computation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/authenticate.h"
#include "core_test_util.h"
#include "hsm_sim_fixture.h"
#include "time_bounds.h"
#include "velkor.h"
#include "vq_aap.h"
#include "vq_credential_helper.h"

namespace {

using nlohmann::json;

// Twelve characters, so Fill leaves zero bytes after it in the login field. kBobPassword below
// covers the other case, a field filled to its last byte.
constexpr const char* kPassword = "Pw-0f-Alice!";
constexpr const char* kOtp = "918273";
constexpr const char* kTokenKeyHex = "00112233445566778899aabbccddeeff";
constexpr const char* kBobPassword = "Bob-Secret-16chr";  // exactly 16 characters, no terminator

// One simulator serves the whole suite, while the library, its temporary directory and the users
// are set up afresh for each test. A test shapes the simulator's answers with Auth, logs in
// through Open, and then compares the returned code with what the simulator noted in Logins, Told
// and Records. Tests leave modes, firmware and result settings changed behind them, so they depend
// on the reset in SetUp.
class SessionLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new vq_test::HsmSim({.addr = "127.0.0.61"});
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // The order matters: the simulator is cleared and reset before the users are added, and the
  // environment is complete before Start initializes the library. A test that needs another
  // setting stops the library, changes the variable and calls Start again. Of the three users,
  // alice alone has a one-time code and a token key, and old alone is marked expired.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Clear());
    Auth({{"op", "reset"}});
    Auth({{"op", "add_user"}, {"name", "alice"}, {"password", kPassword}, {"otp", kOtp}, {"token_key", kTokenKeyHex}});
    Auth({{"op", "add_user"}, {"name", "bob"}, {"password", kBobPassword}});
    Auth({{"op", "add_user"}, {"name", "old"}, {"password", kPassword}, {"expired", true}});
    env_.Set("HSM_LOG_DIR", dir_.path().c_str());
    env_.Set("HSM_LOG_LEVEL", "4");
    env_.Set("HSM_LOG_FLUSH", "1");  // the tests read the log while the library runs
    env_.Set("HSM_RECV_TIMEOUT", "10000");
    env_.Set("HSM_SEND_TIMEOUT", "10000");
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
    Start();
  }
  void TearDown() override {
    // Open keeps every handle it receives, so sessions are closed here even when a test left early
    // at a failed ASSERT.
    for (HSESSIONCTX& h : open_) DCloseSession(&h, 0);
    vq_test::StopLibrary(DFinalize);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void Start() { ASSERT_EQ(DInitialize(0), D_SUCCESS); }

  // Takes the command by value because it adds the cmd member itself. An answer that is not ok is
  // recorded as a non-fatal failure, so the calling test runs on with whatever the answer holds.
  static json Auth(json command) {
    command["cmd"] = "auth";
    std::string answer = sim_->Control(command.dump());
    EXPECT_TRUE(vq_test::HsmSim::IsOk(answer)) << answer;
    return json::parse(answer);
  }
  static json Logins() { return Auth({{"op", "log"}})["logins"]; }
  static json Told() { return Auth({{"op", "log"}})["told"]; }
  static json Records() { return json::parse(sim_->Records())["records"]; }
  // Counts over all connections recorded since the last Clear, not just the latest one. SetUp
  // clears the simulator, so an expected 0 at the end of a test speaks for every login the test
  // made.
  static int CountRequests(DWORD code) {
    int n = 0;
    const json records = Records();
    for (const json& rec : records)
      for (const json& req : rec["requests"])
        if (req["code"] == code) ++n;
    return n;
  }

  // Zeroes the field and then copies at most size bytes, with no room kept for a terminator. A
  // 16-character password in a 16-byte field therefore ends without a zero byte, and a shorter one
  // is padded with zeros.
  static void Fill(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
  }
  AUTH_PWD Pwd(const char* user, const char* password) {
    AUTH_PWD rec{};
    Fill(rec.szAddr, sizeof(rec.szAddr), sim_->addr().c_str());
    rec.nPort = sim_->port();
    Fill(rec.szUserId, sizeof(rec.szUserId), user);
    Fill(rec.szPassword, sizeof(rec.szPassword), password);
    return rec;
  }
  AUTH_PWD_EX PwdEx(const char* user, const char* password, DWORD second, void* data, int len) {
    AUTH_PWD_EX rec{};
    AUTH_PWD base = Pwd(user, password);
    // Relies on AUTH_PWD_EX beginning with the same layout as AUTH_PWD; the copy fills that front
    // part and the lines after it set the second factor. The record only borrows data, so the
    // caller's buffer must live until the last Open that uses the record.
    std::memcpy(&rec, &base, sizeof(base));
    rec.dwAuthType = second;
    rec.pbStrongAuth = static_cast<BYTE*>(data);
    rec.nStrongAuthLen = len;
    return rec;
  }
  int Open(DWORD type, void* rec, DWORD len, DWORD flags, HSESSIONCTX* out_handle = nullptr) {
    HSESSIONCTX h = nullptr;
    int rv = DOpenSession(&h, type, static_cast<BYTE*>(rec), len, flags);
    // The handle decides, not the return code: a login with an expired password returns an error
    // together with a usable session, which must be closed too. On a failure without a session the
    // caller's handle is overwritten with null, so no older handle lingers in it.
    if (h != nullptr) open_.push_back(h);
    if (out_handle) *out_handle = h;
    return rv;
  }
  // The newest handle of the whole test, not of the latest Open. A null result therefore proves
  // that no call so far handed out a session, and it is of use only in tests where none succeeded.
  HSESSIONCTX Last() { return open_.empty() ? nullptr : open_.back(); }
  // Without rv_out the call is expected to succeed; with it the code is handed back for the test
  // to judge and nothing is checked here. The odd start value makes a parameter that was reported
  // as read but never written stand out from a real 0.
  static DWORD GetDword(HSESSIONCTX h, DWORD param, int* rv_out = nullptr) {
    DWORD value = 0xDEADBEEF, len = sizeof(value);
    int rv = DGetSessionParam(h, param, reinterpret_cast<BYTE*>(&value), &len, 0);
    if (rv_out) *rv_out = rv;
    else EXPECT_EQ(rv, D_SUCCESS) << "param " << param;
    return value;
  }
  std::string LogText() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      // XDG_CONFIG_HOME points into the same temporary directory, so the credential store lies
      // beside the logs. It has to be skipped: it is not log text, and its contents could upset
      // the searches for secrets.
      if (!entry.is_regular_file() || entry.path().string().find("/config/") != std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  static vq_test::HsmSim* sim_;
  vq_test::ScopedLibraryEnv env_;
  vq_test::TempDir dir_;
  std::vector<HSESSIONCTX> open_;
};

vq_test::HsmSim* SessionLoginTest::sim_ = nullptr;

// ------------------------------------------------------------------ modes

TEST_F(SessionLoginTest, LoginInEveryModeOverTlsAndClear) {
  struct Mode {
    const char* name;
    DWORD op_mode;
  } modes[] = {{"NRM", 0}, {"RM1", 1}, {"RM2", 2}, {"RM3", 3}};
  // Four modes over two transports make eight logins. The mode is set anew before each one, and
  // the number the session reports must match the name the simulator noted for that same login.
  for (DWORD flags : {DWORD{ENCRYPTED_CONN}, DWORD{CLEAR_CONN}}) {
    for (const Mode& m : modes) {
      Auth({{"op", "set"}, {"mode", m.name}});
      AUTH_PWD rec = Pwd("alice", kPassword);
      HSESSIONCTX h = nullptr;
      ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), flags, &h), D_SUCCESS) << m.name;
      EXPECT_EQ(GetDword(h, SP_HSM_OP_MODE), m.op_mode) << m.name;
      json last = Logins().back();
      EXPECT_TRUE(last["ok"].get<bool>()) << last.dump();
      EXPECT_EQ(last["mode"], m.name);
      EXPECT_EQ(last["user"], "alice");
    }
  }
  // A password of exactly 16 characters travels as those 16 bytes.
  AUTH_PWD bob = Pwd("bob", kBobPassword);
  // The loop ended with RM3 and nothing changes it back, so this login runs in that mode.
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &bob, sizeof(bob), ENCRYPTED_CONN), D_SUCCESS);
}

TEST_F(SessionLoginTest, UnknownModeIdAndWrongChallengeLengthGive1006) {
  Auth({{"op", "set"}, {"mode_id", 5}});
  AUTH_PWD rec = Pwd("alice", kPassword);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), CLEAR_CONN), D_INVALID_RESPONSE);
  EXPECT_EQ(Last(), nullptr);
  // Null takes the forced mode id away again; otherwise the refusals below could come from the
  // mode and not from the challenge length.
  Auth({{"op", "set"}, {"mode_id", nullptr}});
  // 15 and 17 lie on either side of the right length, 16. 64 is the longest wrong length tried
  // that still counts as an invalid response; with 65 the failure changes to D_MORE_DATA.
  for (int len : {15, 17, 64}) {
    Auth({{"op", "set"}, {"challenge_len", len}});
    EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), CLEAR_CONN), D_INVALID_RESPONSE) << len;
  }
  Auth({{"op", "set"}, {"challenge_len", 65}});
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), CLEAR_CONN), D_MORE_DATA);
  EXPECT_TRUE(Logins().empty());  // no response ever reached the device
  EXPECT_EQ(Last(), nullptr);
}

// ----------------------------------------------------------- other logins

TEST_F(SessionLoginTest, OneTimePassword) {
  // The length 6 counts the digits only, without the terminator. The cast is needed because the
  // record's pointer is not const; it does not make the literal writable.
  AUTH_PWD_EX rec = PwdEx("alice", kPassword, STRONG_AUTH_OTP, const_cast<char*>(kOtp), 6);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(Logins().back()["kind"], "otp");
  // Only the one bit is compared, because the same value also carries bits for the transport, as
  // the check of 0x3 in ClientCertificate shows. AccessToken logs in over a clear connection and
  // can compare the whole value.
  EXPECT_EQ(Records().back()["session_type"].get<int>() & 0x8000, 0x8000);
  // Used up on the device: the same code again is refused.
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &rec, sizeof(rec), ENCRYPTED_CONN), D_ERR_ACCESS_DENIED);
  // A second factor the library does not know, and an over-long code.
  AUTH_PWD_EX odd = PwdEx("alice", kPassword, 3, nullptr, 0);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &odd, sizeof(odd), CLEAR_CONN), D_INVALID_PARAM);
  std::string long_otp(101, '7');
  AUTH_PWD_EX too_long = PwdEx("alice", kPassword, STRONG_AUTH_OTP, long_otp.data(), 101);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &too_long, sizeof(too_long), CLEAR_CONN), D_INVALID_DATA_LENGTH);
}

TEST_F(SessionLoginTest, AccessToken) {
  AUTH_ATOKEN rec{};
  Fill(rec.szAddr, sizeof(rec.szAddr), sim_->addr().c_str());
  rec.nPort = sim_->port();
  Fill(rec.stAToken.pcUserName, sizeof(rec.stAToken.pcUserName), "alice");
  // Each round reads two hex digits: for i = 1 it takes characters 2 and 3, "11", and stores 0x11.
  // The 32 digits fill the 16 key bytes.
  for (int i = 0; i < 16; ++i) rec.stAToken.pbKey[i] = static_cast<BYTE>(std::stoi(std::string(kTokenKeyHex + 2 * i, 2), nullptr, 16));
  for (const char* mode : {"NRM", "RM3"}) {
    Auth({{"op", "set"}, {"mode", mode}});
    ASSERT_EQ(Open(AUTH_TYPE_ATOKEN, &rec, sizeof(rec), CLEAR_CONN), D_SUCCESS) << mode;
    EXPECT_EQ(Logins().back()["kind"], "token");
    EXPECT_EQ(Records().back()["session_type"].get<int>(), 0x4000);
  }
  // Flipping bits in a single byte is enough to make it another key. The user name and the mode,
  // RM3 from the last round, stay as they were when the login succeeded, so the key alone explains
  // the refusal.
  rec.stAToken.pbKey[0] ^= 0x55;
  EXPECT_EQ(Open(AUTH_TYPE_ATOKEN, &rec, sizeof(rec), CLEAR_CONN), D_ERR_ACCESS_DENIED);
}

TEST_F(SessionLoginTest, ClientCertificate) {
  const auto& pki = sim_->pki();
  // The three strings own the bytes; info only points into them, and rec in turn points to info.
  // All of them have to outlive the Open calls.
  std::string key = vq_test::ReadFileBytes(pki.client_key);
  std::string cert = vq_test::ReadFileBytes(pki.client_cert);
  std::string hsm = vq_test::ReadFileBytes(pki.server_cert);
  TLS_MUTUAL_AUTH_INFO info{};
  info.dbPrivateKey = {key.data(), static_cast<DWORD>(key.size())};
  info.dbPrivateKeyCert = {cert.data(), static_cast<DWORD>(cert.size())};
  info.dbHSMCert = {hsm.data(), static_cast<DWORD>(hsm.size())};
  AUTH_PWD_EX rec = PwdEx("alice", kPassword, STRONG_AUTH_MTLS, &info, sizeof(info));
  // Client certificates always travel in TLS, even when the flags ask for clear.
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &rec, sizeof(rec), CLEAR_CONN, &h), D_SUCCESS);
  json record = Records().back();
  EXPECT_EQ(record["session_type"].get<int>() & 0x3, 0x3);
  EXPECT_EQ(record["client_cert_subject"], "commonName=hsm-sim client");
  EXPECT_TRUE(Logins().back()["client_cert"].get<bool>());

  // The pinned HSM certificate is checked.
  std::string other = vq_test::ReadFileBytes(pki.other_cert);
  // rec holds the address of info, so the exchanged certificate takes effect without building the
  // record again.
  info.dbHSMCert = {other.data(), static_cast<DWORD>(other.size())};
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &rec, sizeof(rec), ENCRYPTED_CONN), D_SSL_CONNECT_FAILED);
  // No certificate information at all: refused before connecting.
  sim_->Clear();
  AUTH_PWD_EX none = PwdEx("alice", kPassword, STRONG_AUTH_MTLS, nullptr, 0);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &none, sizeof(none), ENCRYPTED_CONN), D_INVALID_PARAM);
  EXPECT_EQ(json::parse(sim_->Records())["connections"], 0);
}

// The record carries only address and port, so the same one serves every step and each Open looks
// the user and password up again. All refusals here share the code D_INVALID_PARAM, which is why
// some steps need a second proof: the connection count or the log text.
TEST_F(SessionLoginTest, StoredCredential) {
  AUTH_WIN_CREDENTIAL rec{};
  Fill(rec.szAddr, sizeof(rec.szAddr), sim_->addr().c_str());
  rec.nPort = sim_->port();
  // No entry for the address: refused, and the HSM never sees a connection.
  EXPECT_EQ(Open(AUTH_TYPE_WIN_CREDENTIAL, &rec, sizeof(rec), ENCRYPTED_CONN), D_INVALID_PARAM);
  EXPECT_EQ(json::parse(sim_->Records())["connections"], 0);

  ASSERT_TRUE(write_windows_credential(sim_->addr().c_str(), "alice", kPassword));
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_WIN_CREDENTIAL, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(Logins().back()["user"], "alice");
  EXPECT_TRUE(Logins().back()["ok"].get<bool>());

  // A stored password longer than the login field is refused, never cut.
  ASSERT_TRUE(write_windows_credential(sim_->addr().c_str(), "alice", "seventeen-chars-x"));
  // The password has 17 characters, one more than the 16-byte field holds.
  EXPECT_EQ(Open(AUTH_TYPE_WIN_CREDENTIAL, &rec, sizeof(rec), ENCRYPTED_CONN), D_INVALID_PARAM);
  // A store others may read is not used.
  ASSERT_TRUE(write_windows_credential(sim_->addr().c_str(), "alice", kPassword));
  // A fitting password was written back just before, so the changed permission is the only thing
  // left that can cause the refusal. The log line checked below confirms that reason.
  std::filesystem::permissions(dir_.path() + "/config/velkor/credentials", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(Open(AUTH_TYPE_WIN_CREDENTIAL, &rec, sizeof(rec), ENCRYPTED_CONN), D_INVALID_PARAM);
  EXPECT_NE(LogText().find("refusing to use it"), std::string::npos);
}

// -------------------------------------------------------- login results

TEST_F(SessionLoginTest, SessionIdentifierReachesSessionAndLog) {
  Auth({{"op", "set"}, {"cid", 0x0001ABCD}});
  AUTH_PWD rec = Pwd("alice", kPassword);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(GetDword(h, SP_SESSION_CID), 0x0001ABCDu);
  // Lines about this session carry the identifier in their cid field.
  DWORD v = 0, len = 4;
  DGetSessionParam(h, SP_SESSION_CID, reinterpret_cast<BYTE*>(&v), &len, 0);
  EXPECT_NE(LogText().find(" 0001ABCD debug DGetSessionParam"), std::string::npos);

  Auth({{"op", "set"}, {"result", "plain"}});
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_SUCCESS);
  EXPECT_EQ(GetDword(h, SP_SESSION_CID), 0u);
  Auth({{"op", "set"}, {"result", "plain_payload"}});
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS);
}

TEST_F(SessionLoginTest, UnexpectedResultHeaderFailsAndClosesOnce) {
  Auth({{"op", "set"}, {"result", "bogus"}});
  AUTH_PWD rec = Pwd("alice", kPassword);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), CLEAR_CONN), D_AUTH_FAILED);
  EXPECT_EQ(Last(), nullptr);
  // The simulator notices the closed connection on its own side, possibly after Open has returned.
  // Without this wait the record could be read before its end_reason is set.
  ASSERT_TRUE(sim_->Wait("ended", 1));
  EXPECT_EQ(Records().back()["end_reason"], "peer closed");
}

TEST_F(SessionLoginTest, WrongPasswordAndUnknownUser) {
  AUTH_PWD wrong = Pwd("alice", "not-the-password");
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &wrong, sizeof(wrong), ENCRYPTED_CONN), D_ERR_ACCESS_DENIED);
  AUTH_PWD nobody = Pwd("mallory", kPassword);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &nobody, sizeof(nobody), CLEAR_CONN), D_ERR_USR_NOT_FOUND);
  EXPECT_EQ(Last(), nullptr);
  EXPECT_EQ(CountRequests(VQ_REQ_TELL_ADDR), 0);
}

TEST_F(SessionLoginTest, PasswordExpiredSessionIsUsable) {
  AUTH_PWD rec = Pwd("old", kPassword);
  HSESSIONCTX h = nullptr;
  // The one login here that returns an error and still hands out a session. A caller that drops
  // the handle on every code other than D_SUCCESS would leak it.
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_ERR_PWD_EXPIRED);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(AsSession(h)->engine->Mod_Core_Probe(h, 0), D_SUCCESS);
  EXPECT_EQ(CountRequests(VQ_REQ_TELL_ADDR), 0);  // never after 5178
  EXPECT_EQ(GetDword(h, SP_HSM_OP_MODE), 0u);
}

// ------------------------------------------------------ tell the address

TEST_F(SessionLoginTest, TellAddressSentAfterLoginOnSupportedFirmware) {
  for (const char* fw : {"6.10.0.0", "5.12.3.0", "7.0.0.0"}) {
    Auth({{"op", "set"}, {"firmware", fw}});
    // Empties the log between rounds, so that exactly one entry is expected each time.
    Auth({{"op", "reset_log"}});
    AUTH_PWD rec = Pwd("alice", kPassword);
    ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS) << fw;
    json told = Told();
    ASSERT_EQ(told.size(), 1u) << fw;
    EXPECT_EQ(told[0]["addr"], "127.0.0.1");
    EXPECT_EQ(told[0]["user"], "alice");
  }
}

TEST_F(SessionLoginTest, TellAddressGates) {
  AUTH_PWD rec = Pwd("alice", kPassword);
  // Bypass flag.
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN | TELL_ADDR_BYPASS), D_SUCCESS);
  // Anonymous sessions.
  ASSERT_EQ(Open(AUTH_TYPE_ANONYMOUS, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS);
  // Firmware 6.0 up to 6.9 does not take the request.
  for (const char* fw : {"6.5.0.0", "6.0.0.0", "5.11.9.9"}) {
    Auth({{"op", "set"}, {"firmware", fw}});
    ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS) << fw;
  }
  // One count covers all five sessions opened above.
  EXPECT_EQ(CountRequests(VQ_REQ_TELL_ADDR), 0);
  EXPECT_TRUE(Told().empty());
  // Switched off by the configuration.
  Auth({{"op", "set"}, {"firmware", "6.10.0.0"}});
  vq_test::StopLibrary(DFinalize);
  env_.Set("HSM_DISABLE_TELL_ADDR", "1");
  Start();
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS);
  EXPECT_EQ(CountRequests(VQ_REQ_TELL_ADDR), 0);
}

// Every step of the opening is answered, or the open fails: a login, a
// firmware-version probe or a tell-address request the HSM leaves without
// a reply ends the open at the receive time-out with the time-out's code,
// and hands out no session. An error reply to the two advisory steps after
// the login leaves the session open and usable.
TEST_F(SessionLoginTest, EachStepOfTheOpeningAnsweredOrTheOpenFails) {
  // The stalls below last 4000 ms, well past this time-out. An open that gives up on time ends
  // after about 1000 ms, and the limit checked is nominally 1000 + 1500 = 2500 ms, so waiting for
  // the late reply would fail the row.
  const std::chrono::milliseconds time_out(1000);
  vq_test::StopLibrary(DFinalize);
  env_.Set("HSM_RECV_TIMEOUT", std::to_string(time_out.count()).c_str());
  Start();
  Auth({{"op", "set"}, {"firmware", "6.10.0.0"}});
  struct Row {
    const char* step;
    DWORD code;
    const char* action;  // the answer to that request
    int expected;
  } rows[] = {
      {"login", VQ_REQ_LOGIN, R"({"kind": "stall", "ms": 4000})", D_CONNECTION_TIMEDOUT_ERROR},
      {"version probe", 1, R"({"kind": "stall", "ms": 4000})", D_CONNECTION_TIMEDOUT_ERROR},
      {"address", VQ_REQ_TELL_ADDR, R"({"kind": "stall", "ms": 4000})", D_CONNECTION_TIMEDOUT_ERROR},
      {"version probe", 1, R"({"kind": "error", "code": 5000})", D_SUCCESS},
      {"address", VQ_REQ_TELL_ADDR, R"({"kind": "error", "code": 5000})", D_SUCCESS},
  };
  for (DWORD flags : {DWORD{CLEAR_CONN}, DWORD{ENCRYPTED_CONN}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.step) + " " + row.action + (flags == ENCRYPTED_CONN ? " TLS" : " clear"));
      json action = json::parse(row.action);
      // Ties the action to one request code, so the steps before it are answered as usual and the
      // opening really gets as far as the step under test.
      action["for_code"] = row.code;
      ASSERT_TRUE(sim_->Clear());
      ASSERT_TRUE(sim_->Script(action.dump()));
      AUTH_PWD rec = Pwd("alice", kPassword);
      HSESSIONCTX h = nullptr;
      const auto start = std::chrono::steady_clock::now();
      const int rv = Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), flags | CACHE_BYPASS, &h);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(rv, row.expected);
      EXPECT_LT(took, time_out + vq_test::Bound(std::chrono::milliseconds(1500)));
      // Shows that the step was sent, and sent once: a silent retry would count 2. The check has
      // to come before the probe at the end of the loop, because a probe also uses code 1.
      EXPECT_EQ(CountRequests(row.code), 1);
      if (row.expected != D_SUCCESS) {
        EXPECT_EQ(h, nullptr);
        continue;
      }
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(AsSession(h)->engine->Mod_Core_Probe(h, 0), D_SUCCESS);
    }
  }
}

// -------------------------------------------------- probe and firmware

TEST_F(SessionLoginTest, ProbeWithBothFlagValues) {
  AUTH_PWD rec = Pwd("alice", kPassword);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN | TELL_ADDR_BYPASS, &h), D_SUCCESS);
  const LibEngine* engine = AsSession(h)->engine;
  // Only 0 and 0xFFFFF6BD are taken as flags here. This call is refused inside the library, which
  // the request count below confirms.
  EXPECT_EQ(engine->Mod_Core_Probe(h, 1), D_INVALID_PARAM);
  EXPECT_EQ(engine->Mod_Core_Probe(h, 0), D_SUCCESS);
  EXPECT_EQ(engine->Mod_Core_Probe(h, 0xFFFFF6BD), D_SUCCESS);
  // The session still works after both replies were consumed.
  EXPECT_EQ(engine->Mod_Core_Probe(h, 0), D_SUCCESS);
  json reqs = Records().back()["requests"];
  ASSERT_EQ(reqs.size(), 4u);  // login, then three probes: the refused flag sent nothing
  EXPECT_EQ(reqs[0]["code"], 17);
  EXPECT_EQ(reqs[1]["code"], 1);
  EXPECT_EQ(reqs[1]["len"], 0);
  EXPECT_EQ(reqs[2]["code"], 1);
  // The probe's flag travels in the request's len field, which is how the two kinds of probe are
  // told apart in the records.
  EXPECT_EQ(reqs[2]["len"], 0xFFFFF6BDu);
}

TEST_F(SessionLoginTest, FirmwareVersionIsAskedOncePerSession) {
  Auth({{"op", "set"}, {"firmware", "5.12.3.0-7"}});
  AUTH_PWD rec = Pwd("alice", kPassword);
  HSESSIONCTX h = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN, &h), D_SUCCESS);
  int rv = -1;
  EXPECT_EQ(AsSession(h)->GetFirmwareVersion(rv), 5012003000ULL);
  EXPECT_EQ(rv, D_SUCCESS);
  EXPECT_EQ(AsSession(h)->GetFirmwareVersion(rv), 5012003000ULL);
  int info_queries = 0;
  // Kept in a local on purpose: before C++23, a loop over Records().back()["requests"] would walk
  // through a temporary that is already destroyed.
  const json records = Records();
  for (const json& req : records.back()["requests"])
    if (req["code"] == 1 && req["len"] == 0xFFFFF6BDu) ++info_queries;
  // The opening asked already, to decide about the tell-address request, so both calls above were
  // answered from the remembered value.
  EXPECT_EQ(info_queries, 1);

  // A failed query is remembered as version 1 and not repeated.
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN | TELL_ADDR_BYPASS, &h), D_SUCCESS);
  // The session was opened with TELL_ADDR_BYPASS, so its opening did not ask for the version and
  // the scripted error meets the first query.
  ASSERT_TRUE(sim_->Script(R"({"kind": "error", "code": 5000})"));
  EXPECT_EQ(AsSession(h)->GetFirmwareVersion(rv), 1u);
  EXPECT_EQ(rv, 5000);
  EXPECT_EQ(AsSession(h)->GetFirmwareVersion(rv), 1u);
  // Only the first call passes on the device's code 5000. Afterwards rv reports success, and the
  // version 1 is the only sign left that the query failed.
  EXPECT_EQ(rv, D_SUCCESS);
}

// ------------------------------------------------------ session parameters

TEST_F(SessionLoginTest, SessionParameters) {
  ASSERT_TRUE(sim_->Control(R"({"cmd": "set", "tls_max": "1.2"})").find("true") != std::string::npos);
  AUTH_PWD rec = Pwd("alice", kPassword);
  HSESSIONCTX tls = nullptr, clear = nullptr;
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), 0, &tls), D_SUCCESS);  // flags 0: TLS
  // With both flags given, clear wins.
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN | CLEAR_CONN, &clear), D_SUCCESS);
  // The simulator outlives this test, so the TLS limit is lifted again once the two sessions are
  // open.
  sim_->Control(R"({"cmd": "set", "tls_max": null})");

  EXPECT_EQ(GetDword(tls, SP_SESSION_TYPE), static_cast<DWORD>(SESSION_TYPE_TLS12));
  EXPECT_EQ(GetDword(clear, SP_SESSION_TYPE), static_cast<DWORD>(SESSION_TYPE_CLEAR));

  for (DWORD param : {DWORD{SP_SEND_TIMEOUT}, DWORD{SP_RECV_TIMEOUT}}) {
    DWORD ms = 5000;
    EXPECT_EQ(DSetSessionParam(tls, param, reinterpret_cast<BYTE*>(&ms), 4, 0), D_SUCCESS);
    EXPECT_EQ(GetDword(tls, param), 5000u);
    // The length must be exactly 4: a wider integer is refused even though its value would fit.
    QWORD wide = 5000;
    EXPECT_EQ(DSetSessionParam(tls, param, reinterpret_cast<BYTE*>(&wide), 8, 0), D_INVALID_DATA_LENGTH);
  }
  DWORD secs = 30;
  EXPECT_EQ(DSetSessionParam(tls, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&secs), 4, 0), D_SUCCESS);
  EXPECT_EQ(GetDword(tls, SP_SESSION_CACHE_TIMEOUT), 30u);
  EXPECT_EQ(DSetSessionParam(tls, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&secs), 2, 0),
            D_INVALID_DATA_LENGTH);
  // Read-only parameters and unknown ones.
  for (DWORD param : {DWORD{SP_SESSION_CID}, DWORD{SP_SESSION_TYPE}, DWORD{SP_SESSION_CIPHER}, DWORD{SP_HSM_OP_MODE},
                      DWORD{SP_SESSION_PIX_HTTP_RET}, DWORD{8}})
    EXPECT_EQ(DSetSessionParam(tls, param, reinterpret_cast<BYTE*>(&secs), 4, 0), D_INVALID_TYPE) << param;
  EXPECT_EQ(DSetSessionParam(nullptr, SP_SEND_TIMEOUT, reinterpret_cast<BYTE*>(&secs), 4, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DSetSessionParam(tls, SP_SEND_TIMEOUT, nullptr, 4, 0), D_INVALID_PARAM);

  // Fixed-size parameters: size query and short buffer.
  DWORD len = 0;
  // A null buffer turns the call into a size query: it succeeds and len, 0 on entry, comes back as
  // the size needed.
  EXPECT_EQ(DGetSessionParam(tls, SP_HSM_OP_MODE, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 4u);
  BYTE small[2];
  len = 2;
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CID, small, &len, 0), D_MORE_DATA);
  EXPECT_EQ(GetDword(tls, SP_HSM_OP_MODE), 0u);
  // This test sets no identifier; the value is the one the simulator hands out by default.
  EXPECT_EQ(GetDword(tls, SP_SESSION_CID), 0x0001ABCDu);

  // Cipher: length with terminator, short buffer, clear session.
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CIPHER, nullptr, &len, 0), D_SUCCESS);
  ASSERT_GT(len, 1u);
  std::vector<char> name(len);
  // len counts the terminator, so one byte less has room for every character of the name and must
  // still be refused, not cut. A separate variable keeps the full length for the call that
  // follows.
  DWORD short_len = len - 1;
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(name.data()), &short_len, 0),
            D_MORE_DATA);
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(name.data()), &len, 0), D_SUCCESS);
  EXPECT_EQ(std::strlen(name.data()) + 1, len);
  EXPECT_EQ(DGetSessionParam(clear, SP_SESSION_CIPHER, nullptr, &len, 0), D_SUCCESS);
  // No cipher means length 0, without even a terminator, so a caller must not read the buffer as a
  // string then.
  EXPECT_EQ(len, 0u);

  // PIX parameters without a PIX request, unknown parameter, null handle.
  int rv = 0;
  // Passing rv keeps GetDword from demanding success, since the error code is the expected result.
  GetDword(tls, SP_SESSION_PIX_HTTP_RET, &rv);
  EXPECT_EQ(rv, D_INVALID_CONTEXT);
  PIX_HTTP_REQUEST_DETAILS details{};
  len = sizeof(details);
  EXPECT_EQ(DGetSessionParam(tls, SP_SESSION_PIX_HTTP_REQ_DETAILS, reinterpret_cast<BYTE*>(&details), &len, 0),
            D_INVALID_CONTEXT);
  GetDword(tls, 8, &rv);
  EXPECT_EQ(rv, D_INVALID_TYPE);
  GetDword(nullptr, SP_SESSION_CID, &rv);
  EXPECT_EQ(rv, D_INVALID_CONTEXT);
}

// ------------------------------------------------------ record checks

TEST_F(SessionLoginTest, RecordChecksBeforeAnyConnection) {
  AUTH_PWD rec = Pwd("alice", kPassword);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, 131, ENCRYPTED_CONN), D_INVALID_PARAM);
  // At least 132 bytes but shorter than the type's record.
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &rec, sizeof(rec), ENCRYPTED_CONN), D_INVALID_PARAM);
  // 150 bytes pass the general minimum of 132 but are fewer than AUTH_PWD needs, so the second
  // check, against the type's own record, has to refuse them.
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, 150, ENCRYPTED_CONN), D_INVALID_PARAM);
  // An authentication type the library does not know.
  EXPECT_EQ(Open(3, &rec, sizeof(rec), ENCRYPTED_CONN), D_INVALID_PARAM);
  // An empty service record goes to the service engine, which refuses it.
  AUTH_HTTP http{};
  EXPECT_EQ(Open(AUTH_TYPE_HTTP, &http, sizeof(http), ENCRYPTED_CONN), D_INVALID_PARAM);
  EXPECT_EQ(Open(AUTH_TYPE_HTTP, &http, sizeof(http), ENCRYPTED_CONN | VS_BYPASS), D_INVALID_PARAM);
  // Stands for all six calls above, as SetUp cleared the simulator and no login ran in between.
  EXPECT_EQ(json::parse(sim_->Records())["connections"], 0);
}

// With the service configured, sessions go to the service engine (no
// login reaches the HSM); bypassing it logs in natively.
TEST_F(SessionLoginTest, ConfiguredServiceEngineAndItsBypass) {
  vq_test::StopLibrary(DFinalize);
  env_.Set("HSM_VS_ADDRESS", "https://127.0.0.1:1/");
  env_.Set("HSM_VS_API_KEY", "api-key-that-must-not-leak");
  Start();
  AUTH_PWD rec = Pwd("alice", kPassword);
  // Comparing the number of logins shows that the first open added none; looking at the last entry
  // alone could not tell a new login from an old one.
  const size_t logins_before = Logins().size();
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS);
  EXPECT_EQ(Logins().size(), logins_before);
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN | VS_BYPASS), D_SUCCESS);
  EXPECT_TRUE(Logins().back()["ok"].get<bool>());
  EXPECT_EQ(LogText().find("api-key-that-must-not-leak"), std::string::npos);
}

// --------------------------------------------------- secrets in the log

TEST_F(SessionLoginTest, NoSecretReachesTheLogAtLevel4) {
  AUTH_PWD rec = Pwd("alice", kPassword);
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD, &rec, sizeof(rec), ENCRYPTED_CONN), D_SUCCESS);
  AUTH_PWD_EX otp = PwdEx("alice", kPassword, STRONG_AUTH_OTP, const_cast<char*>(kOtp), 6);
  ASSERT_EQ(Open(AUTH_TYPE_USER_PWD_EX, &otp, sizeof(otp), CLEAR_CONN), D_SUCCESS);
  ASSERT_TRUE(write_windows_credential(sim_->addr().c_str(), "bob", kBobPassword));
  AUTH_WIN_CREDENTIAL stored{};
  Fill(stored.szAddr, sizeof(stored.szAddr), sim_->addr().c_str());
  stored.nPort = sim_->port();
  ASSERT_EQ(Open(AUTH_TYPE_WIN_CREDENTIAL, &stored, sizeof(stored), ENCRYPTED_CONN), D_SUCCESS);
  AUTH_PWD wrong = Pwd("alice", "Wrong-Secret-99");
  EXPECT_EQ(Open(AUTH_TYPE_USER_PWD, &wrong, sizeof(wrong), ENCRYPTED_CONN), D_ERR_ACCESS_DENIED);
  // Stopping the library first means the log is complete before it is read.
  vq_test::StopLibrary(DFinalize);

  std::string log = LogText();
  // This has to be checked first: in an empty log, or one of a lower level, none of the secrets
  // would be found and the loop below would prove nothing.
  ASSERT_NE(log.find("Authentication type: User and Password"), std::string::npos) << "level 4 log missing";
  // "Bob-Secret" is the start of bob's password and would also catch a line that prints only part
  // of it.
  for (const char* secret : {kPassword, kOtp, kBobPassword, "Wrong-Secret-99", kTokenKeyHex, "Bob-Secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
