// SPDX-License-Identifier: Apache-2.0
// The module's parts against the simulated HSM on port 4433 of a loopback
// address of their own: login, sessions, automatic reconnection, the clock
// and the token description.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <cstring>

#include "hsm_sim_fixture.h"
#include "module_init.h"
#include "module_state.h"
#include "object/hw_clock.h"
#include "object/key_objects.h"
#include "object/object_access.h"
#include "p11_module_sim.h"
#include "session/credentials.h"
#include "session/handle_table.h"
#include "vq_refused_passwords.h"
#include "session/login.h"
#include "session/session.h"
#include "session/slot_token.h"

namespace vp11 {
namespace {

constexpr const char* kUser = "operator";
constexpr const char* kPin = "p11-pin";

std::string StoredPasswordForm(const char* password) {
  uint8_t key[kPwdKeyLen];
  EXPECT_TRUE(LoadPwdCipherKey(key));
  return cipher_usr_pwd(password, key);
}

using vq_test::PortFree;

class ModuleSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's HSM is new: a refusal another test met is not this one's.
    vq::ForgetRefusedLogins();
    // 127.0.26.128-254; the end-to-end suite takes the lower half.
    for (int i = 0; i < 127 && !sim_; ++i) {
      const std::string addr = "127.0.26." + std::to_string(128 + (getpid() + i) % 127);
      if (!PortFree(addr)) continue;
      auto sim = std::make_unique<vq_test::HsmSim>(vq_test::HsmSimOptions{.addr = addr, .port = 4433});
      if (sim->Start()) sim_ = std::move(sim);
    }
    ASSERT_TRUE(sim_) << "no free loopback address for port 4433";
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "add_user", "name": "operator", "password": "p11-pin"})"));
    for (const char* v : {"MIRVAX_PKCS11_USER_PWD", "MIRVAX_PKCS11_SPECIAL_PWD", "MIRVAX_PKCS11_AUTO_RECONNECT",
                          "MIRVAX_PKCS11_LOG_PATH", "HSM_LOG_DIR", "HSM_LOG_DEBUG"})
      unsetenv(v);
    setenv("MIRVAX_PKCS11_USER", kUser, 1);
    setenv("MIRVAX_PKCS11_IP", sim_->addr().c_str(), 1);
    ASSERT_EQ(vp11::C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    vp11::C_Finalize(nullptr);
    sim_.reset();
  }
  bool Ok(const std::string& command) { return vq_test::HsmSim::IsOk(sim_->Control(command)); }
  void Reinitialize() {
    ASSERT_EQ(vp11::C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(vp11::C_Initialize(nullptr), CKR_OK);
  }
  CK_SESSION_HANDLE LoggedIn() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
    return h;
  }
  nlohmann::json Logins() { return nlohmann::json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"))["logins"]; }
  int Connections() { return nlohmann::json::parse(sim_->Records())["connections"].get<int>(); }
  void DropAfter(int requests) {
    for (int i = 0; i < requests; ++i) ASSERT_TRUE(sim_->Script(R"({"kind": "pass"})"));
    ASSERT_TRUE(sim_->Script(R"({"kind": "close"})"));
  }
  std::string ClockValue(CK_SESSION_HANDLE h, CK_RV* rv) {
    char value[16] = {};
    CK_ATTRIBUTE a{CKA_VALUE, value, sizeof(value)};
    *rv = GetHwClockAttributes(FindSession(h), &a, 1);
    return std::string(value, sizeof(value));
  }
  std::unique_ptr<vq_test::HsmSim> sim_;
};

TEST_F(ModuleSimTest, ClockObjectValueIsTheHsmDate) {
  ASSERT_TRUE(Ok(R"({"cmd": "info", "op": "set_date", "seconds": 951827696})"));
  const CK_SESSION_HANDLE h = LoggedIn();
  CK_RV rv = 0;
  EXPECT_EQ(ClockValue(h, &rv), "2000022912345600");
  EXPECT_EQ(rv, CKR_OK);
  // A device whose block stops before the date: no clock, a device error.
  ASSERT_TRUE(Ok(R"({"cmd": "info", "op": "set_block_len", "length": 4199})"));
  ClockValue(h, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
  // A session without a library session cannot read it.
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(vp11::C_Logout(h), CKR_OK);
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  ClockValue(other, &rv);
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ModuleSimTest, DroppedConnectionIsProbedReopenedAndRetriedOnce) {
  ASSERT_TRUE(Ok(R"({"cmd": "info", "op": "set_date", "seconds": 0})"));
  const CK_SESSION_HANDLE h = LoggedIn();
  const int before = Connections();
  DropAfter(1);
  CK_RV rv = 0;
  EXPECT_EQ(ClockValue(h, &rv), "1970010100000000");  // served
  EXPECT_EQ(ClockValue(h, &rv), "1970010100000000");  // dropped, reopened, retried
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(Connections(), before + 1);
  const nlohmann::json logins = Logins();
  EXPECT_TRUE(logins.back()["ok"].get<bool>());
}

// A call that fails with a positive code on a library session that no longer
// answers (broken for good: every request fails at once) is treated as a lost
// connection: reopened and run once more. On a working session the same code
// is the HSM's answer and stands.
TEST_F(ModuleSimTest, ABrokenSessionIsReopenedWhateverItsCode) {
  const CK_SESSION_HANDLE h = LoggedIn();
  P11Session* s = FindSession(h);
  ASSERT_NE(s, nullptr);
  const int before = Connections();
  int calls = 0;
  int code = 0;
  // The session answers the call with a positive code, then fails its probe.
  ASSERT_TRUE(sim_->Script(R"({"kind": "close"})"));
  EXPECT_EQ(AutoReconnect(&code, s, nullptr, "test", [&] { return ++calls == 1 ? D_INVALID_RESPONSE : 0; }), CKR_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Connections(), before + 1);
  // A working session: the refusal stands, nothing is reopened.
  calls = 0;
  EXPECT_EQ(AutoReconnect(&code, s, nullptr, "test", [&] { return ++calls, D_ERR_INVALID_KEY; }), CKR_OK);
  EXPECT_EQ(code, D_ERR_INVALID_KEY);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Connections(), before + 1);
  // Without automatic reconnection a broken session is left as it is.
  setenv("MIRVAX_PKCS11_AUTO_RECONNECT", "0", 1);
  Reinitialize();
  const CK_SESSION_HANDLE h2 = LoggedIn();
  calls = 0;
  EXPECT_EQ(AutoReconnect(&code, FindSession(h2), nullptr, "test", [&] { return ++calls, D_INVALID_RESPONSE; }),
            CKR_OK);
  EXPECT_EQ(calls, 1);
}

TEST_F(ModuleSimTest, WithoutReconnectionALostConnectionIsReportedAtOnce) {
  setenv("MIRVAX_PKCS11_AUTO_RECONNECT", "0", 1);
  Reinitialize();
  const CK_SESSION_HANDLE h = LoggedIn();
  const int before = Connections();
  DropAfter(0);
  CK_RV rv = 0;
  ClockValue(h, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  EXPECT_EQ(Connections(), before);
}

TEST_F(ModuleSimTest, AFailedReopenIsDeviceRemoved) {
  const CK_SESSION_HANDLE h = LoggedIn();
  DropAfter(0);
  ASSERT_TRUE(sim_->Listen(false));
  CK_RV rv = 0;
  ClockValue(h, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  // Logged in, its connection lost: the state stays the login's, the
  // device error tells the loss.
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  EXPECT_GT(info.ulDeviceError, 10000u);
}

TEST_F(ModuleSimTest, SessionInfoProbesAndReportsAnUnreachableHsm) {
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(vp11::C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.ulDeviceError, 0u);
  ASSERT_TRUE(sim_->Listen(false));
  ASSERT_EQ(vp11::C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_GT(info.ulDeviceError, 10000u);  // 10000 plus the size of the transport code
}

// A PIN with a trailing NUL or newline (as some applications pass it) is
// presented once, without that character: the right PIN logs in with one
// login at the HSM, and a mistyped one costs exactly one refused login, as
// the HSM's own log of logins counts them.
TEST_F(ModuleSimTest, EachCLoginCostsOneLoginAtTheHsm) {
  struct PinCase {
    const char* name;
    std::string pin;
    CK_RV rv;
  };
  const PinCase cases[] = {
      {"right, as typed", kPin, CKR_OK},
      {"right, with a newline", std::string(kPin) + "\n", CKR_OK},
      {"right, with a NUL", std::string(kPin) + std::string(1, '\0'), CKR_OK},
      {"wrong", std::string(kPin) + "x", CKR_PIN_INCORRECT},
      {"wrong, with a newline", std::string(kPin) + "x\n", CKR_PIN_INCORRECT},
      {"wrong, with a NUL", std::string(kPin) + "x" + std::string(1, '\0'), CKR_PIN_INCORRECT},
      // 16 characters and the newline: the password field holds them.
      {"wrong, 16 and a newline", std::string(16, 'p') + "\n", CKR_PIN_INCORRECT},
  };
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Its failed logins start again: a row never meets a blocked user.
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "add_user", "name": "operator", "password": "p11-pin"})"));
    const size_t before = Logins().size();
    std::string pin = c.pin;
    EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), c.rv);
    const nlohmann::json logins = Logins();
    ASSERT_EQ(logins.size(), before + 1) << "C_Login made other than one login at the HSM";
    EXPECT_EQ(logins.back()["ok"].get<bool>(), c.rv == CKR_OK);
    if (c.rv == CKR_OK) {
      ASSERT_EQ(vp11::C_Logout(h), CKR_OK);
    } else {
      EXPECT_EQ(g_qvAuth.auth.szPassword[0], '\0');  // a failed login leaves no PIN behind
      EXPECT_FALSE(IsLoggedIn());
    }
  }
  std::string pin(17, 'p');
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_PIN_LEN_RANGE);
}

TEST_F(ModuleSimTest, NoLoginWithoutACheckedPin) {
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(vp11::C_Login(h, CKU_SO, nullptr, 0), CKR_PIN_INCORRECT);
  EXPECT_FALSE(IsLoggedIn());
  EXPECT_EQ(vp11::C_Login(h, 3, nullptr, 0), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7),
            CKR_USER_ALREADY_LOGGED_IN);
}

TEST_F(ModuleSimTest, UnknownUserAndWrongConfiguredPassword) {
  setenv("MIRVAX_PKCS11_USER", "nobody", 1);
  Reinitialize();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_PIN_INCORRECT);

  // A configured password that the HSM refuses: C_OpenSession has no PIN
  // answer, so the session opens public, and the password is not presented
  // again by the sessions that follow.
  setenv("MIRVAX_PKCS11_USER", kUser, 1);
  setenv("MIRVAX_PKCS11_USER_PWD", StoredPasswordForm("wrong").c_str(), 1);
  Reinitialize();
  ASSERT_TRUE(vq_test::HsmSim::IsOk(sim_->Control(R"({"cmd": "auth", "op": "reset_log"})")));
  for (int i = 0; i < 3; ++i) {
    CK_SESSION_HANDLE refused = 0;
    EXPECT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &refused), CKR_OK);
    ASSERT_NE(FindSession(refused), nullptr);
    EXPECT_EQ(FindSession(refused)->ctx, nullptr);
  }
  const nlohmann::json log = nlohmann::json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"));
  EXPECT_EQ(log["logins"].size(), 1u);

  setenv("MIRVAX_PKCS11_USER_PWD", StoredPasswordForm(kPin).c_str(), 1);
  Reinitialize();
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_NE(FindSession(h)->ctx, nullptr);  // connected at once
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("other")), 5), CKR_PIN_INCORRECT);
  EXPECT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
}

TEST_F(ModuleSimTest, ClosingTheLastConnectedSessionLogsOut) {
  const CK_SESSION_HANDLE a = LoggedIn();
  CK_SESSION_HANDLE b = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &b), CKR_OK);
  EXPECT_EQ(vp11::C_CloseSession(a), CKR_OK);
  EXPECT_TRUE(IsLoggedIn());  // b is still connected
  EXPECT_EQ(vp11::C_CloseSession(b), CKR_OK);
  EXPECT_FALSE(IsLoggedIn());
  EXPECT_EQ(vp11::C_CloseAllSessions(1), CKR_OK);
}

// A typed PIN is kept for the login only: after C_Logout, and after the last
// session's close, the connection record holds no password (nothing waits
// for its removal here), so neither a core file nor swap of a service that
// logged out holds it.
TEST_F(ModuleSimTest, NoCopyOfTheTypedPinOutlivesTheLogin) {
  auto record_empty = [] { return vp11::g_qvAuth.auth.szPassword[0] == '\0'; };
  struct Row {
    const char* what;
    bool by_logout;
  } rows[] = {{"C_Logout", true}, {"the last session's close", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CK_SESSION_HANDLE h = LoggedIn();
    ASSERT_FALSE(record_empty());
    if (row.by_logout) {
      EXPECT_EQ(vp11::C_Logout(h), CKR_OK);
      EXPECT_TRUE(record_empty());
      EXPECT_EQ(vp11::C_CloseSession(h), CKR_OK);
    } else {
      EXPECT_EQ(vp11::C_CloseSession(h), CKR_OK);
      EXPECT_TRUE(record_empty());
    }
  }
}

TEST_F(ModuleSimTest, FinalizeReleasesSessionsAndLogin) {
  const CK_SESSION_HANDLE h = LoggedIn();
  Reinitialize();
  EXPECT_FALSE(IsLoggedIn());
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

// Past the handle table's first pass (more than 16,384 handles given out,
// as a server that opens a session per request reaches in minutes), a
// closed session's handle and a destroyed object's handle stay invalid:
// the next session and the next object get other handles.
TEST_F(ModuleSimTest, AClosedHandleStaysInvalidAfterTheFirstPass) {
  std::vector<CK_SESSION_HANDLE> kept(20);
  for (CK_SESSION_HANDLE& h : kept) ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  for (size_t i = 0; i < kHandleTableSize + 100; ++i) {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(vp11::C_CloseSession(h), CKR_OK);
  }
  const CK_SESSION_HANDLE closed = kept[10];
  ASSERT_EQ(vp11::C_CloseSession(closed), CKR_OK);
  CK_SESSION_HANDLE next = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &next), CKR_OK);
  EXPECT_NE(next, closed);
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(closed, &info), CKR_SESSION_HANDLE_INVALID);

  ASSERT_EQ(vp11::C_Login(next, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  const auto make = [&](const char* label, CK_OBJECT_HANDLE* object) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof(data)},
                           {CKA_TOKEN, &no, sizeof(no)},
                           {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))},
                           {CKA_VALUE, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))}};
    return vp11::C_CreateObject(next, tmpl, 4, object);
  };
  CK_OBJECT_HANDLE old_object = 0, new_object = 0;
  ASSERT_EQ(make("first", &old_object), CKR_OK);
  ASSERT_EQ(vp11::C_DestroyObject(next, old_object), CKR_OK);
  ASSERT_EQ(make("second", &new_object), CKR_OK);
  EXPECT_NE(new_object, old_object);
  // Made and done: nothing left on the list of makings every search walks.
  EXPECT_EQ(HM_SessionObjectMakingCount(), 0u);
  char label[16] = {};
  CK_ATTRIBUTE read{CKA_LABEL, label, sizeof(label)};
  EXPECT_EQ(vp11::C_GetAttributeValue(next, old_object, &read, 1), CKR_OBJECT_HANDLE_INVALID) << label;
  ASSERT_EQ(vp11::C_DestroyObject(next, new_object), CKR_OK);
}

// The token's session counts are this application's open sessions, and
// its most is what can be opened.
TEST_F(ModuleSimTest, TokenInfoCountsTheOpenSessionsAndItsMostCanBeOpened) {
  CK_TOKEN_INFO token{};
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(token.ulSessionCount, 0u);
  std::vector<CK_SESSION_HANDLE> opened;
  for (CK_FLAGS flags : {CKF_SERIAL_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKF_SERIAL_SESSION}) {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(vp11::C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
    opened.push_back(h);
  }
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(token.ulSessionCount, 3u);
  EXPECT_EQ(token.ulRwSessionCount, 1u);
  ASSERT_EQ(vp11::C_CloseSession(opened[1]), CKR_OK);
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(token.ulSessionCount, 2u);
  EXPECT_EQ(token.ulRwSessionCount, 0u);
  // Opened until the module says no more: as many as it says.
  CK_ULONG open = 2;
  for (;;) {
    CK_SESSION_HANDLE h = 0;
    const CK_RV rv = vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK) {
      EXPECT_EQ(rv, CKR_SESSION_COUNT);
      break;
    }
    ++open;
  }
  EXPECT_EQ(token.ulMaxSessionCount, open);
  EXPECT_EQ(token.ulMaxRwSessionCount, open);
  EXPECT_EQ(vp11::C_CloseAllSessions(1), CKR_OK);
}

TEST_F(ModuleSimTest, TokenOfAnUnreachableHsm) {
  CK_TOKEN_INFO token{};
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), "SIM HSM" + std::string(25, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.model), 16), std::string(16, ' '));
  ASSERT_TRUE(sim_->Listen(false));
  EXPECT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_DEVICE_REMOVED);
  EXPECT_EQ(token.flags, CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED);
  // The slot is the module's: described without the HSM, by the token's
  // fixed texts.
  CK_SLOT_INFO slot{};
  EXPECT_EQ(vp11::C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.manufacturerID), 32), "Velkor networks" + std::string(17, ' '));
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(slot.firmwareVersion.major, 0);
  EXPECT_EQ(vp11::C_GetTokenInfo(2, &token), CKR_SLOT_ID_INVALID);
}

// With special PINs and no configured address the token is there to log in
// to (the PIN names the HSM); without special PINs there is no HSM to reach.
TEST_F(ModuleSimTest, SpecialPinWithoutAConfiguredAddress) {
  const std::string label_fallback = "Velkor HSM" + std::string(22, ' ');
  unsetenv("MIRVAX_PKCS11_IP");
  unsetenv("MIRVAX_PKCS11_USER");
  setenv("MIRVAX_PKCS11_SPECIAL_PWD", "1", 1);
  Reinitialize();
  CK_SLOT_INFO slot{};
  EXPECT_EQ(vp11::C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(token.flags, kTokenFlags);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), label_fallback);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  std::string pin = std::string(kUser) + ":" + kPin + "@" + sim_->addr();
  ASSERT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  // The PIN's address now names the HSM the token stands for.
  ASSERT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), "SIM HSM" + std::string(25, ' '));
  ASSERT_TRUE(sim_->Listen(false));
  EXPECT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_DEVICE_REMOVED) << "a named HSM that does not answer is lost";

  setenv("MIRVAX_PKCS11_USER", kUser, 1);
  unsetenv("MIRVAX_PKCS11_SPECIAL_PWD");
  Reinitialize();
  EXPECT_EQ(vp11::C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(vp11::C_GetTokenInfo(1, &token), CKR_DEVICE_REMOVED);
  EXPECT_EQ(token.flags, CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED);
}

TEST_F(ModuleSimTest, InitializeArguments) {
  EXPECT_EQ(vp11::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  int reserved = 0;
  EXPECT_EQ(vp11::C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(vp11::C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(vp11::C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &reserved;
  EXPECT_EQ(vp11::C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args.pReserved = nullptr;
  args.LockMutex = reinterpret_cast<CK_LOCKMUTEX>(+[](void*) -> CK_RV { return CKR_OK; });
  EXPECT_EQ(vp11::C_Initialize(&args), CKR_ARGUMENTS_BAD);  // one mutex function without the others
  EXPECT_FALSE(g_bInitialized.load());
  unsetenv("MIRVAX_PKCS11_USER");
  EXPECT_EQ(vp11::C_Initialize(nullptr), CKR_GENERAL_ERROR);  // no user and no special PINs
  EXPECT_FALSE(g_bInitialized.load());
  setenv("MIRVAX_PKCS11_USER", kUser, 1);
  args.LockMutex = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(vp11::C_Initialize(&args), CKR_OK);
}

// The application's mutex functions alone (no CKF_OS_LOCKING_OK): the module
// cannot lock with them only, so it says so and stays uninitialised; with
// the flag beside them it locks its own way. The functions are never called.
int g_mutex_calls = 0;
CK_RV FakeCreateMutex(CK_VOID_PTR_PTR mutex) {
  ++g_mutex_calls;
  *mutex = &g_mutex_calls;
  return CKR_OK;
}
CK_RV FakeMutexCall(CK_VOID_PTR) {
  ++g_mutex_calls;
  return CKR_OK;
}

TEST_F(ModuleSimTest, ApplicationMutexesWithoutOsLockingCannotLock) {
  ASSERT_EQ(vp11::C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = FakeCreateMutex;
  args.DestroyMutex = FakeMutexCall;
  args.LockMutex = FakeMutexCall;
  args.UnlockMutex = FakeMutexCall;
  g_mutex_calls = 0;
  EXPECT_EQ(vp11::C_Initialize(&args), CKR_CANT_LOCK);
  EXPECT_FALSE(g_bInitialized.load());
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(vp11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(vp11::C_Initialize(&args), CKR_OK);
  const CK_SESSION_HANDLE logged_in = LoggedIn();
  CK_SESSION_INFO info{};
  EXPECT_EQ(vp11::C_GetSessionInfo(logged_in, &info), CKR_OK);
  EXPECT_EQ(g_mutex_calls, 0);
}

// A logout ends every object handle: the newest one, the highest in the
// table, as well as the others.
TEST_F(ModuleSimTest, ALogoutEndsEveryObjectHandleTheNewestIncluded) {
  const CK_SESSION_HANDLE h = LoggedIn();
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char value[] = "kept on the HSM";
  CK_ATTRIBUTE kept[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, sizeof(yes)},
                         {CKA_VALUE, value, sizeof(value) - 1}};
  CK_OBJECT_HANDLE objects[2] = {};
  for (CK_OBJECT_HANDLE& object : objects) ASSERT_EQ(vp11::C_CreateObject(h, kept, 3, &object), CKR_OK);
  ASSERT_EQ(vp11::C_Logout(h), CKR_OK);
  ASSERT_EQ(vp11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
  for (const CK_OBJECT_HANDLE object : objects) {
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(vp11::C_GetAttributeValue(h, object, &label, 1), CKR_OBJECT_HANDLE_INVALID) << object;
  }
}

}  // namespace
}  // namespace vp11
