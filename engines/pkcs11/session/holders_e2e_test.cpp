// SPDX-License-Identifier: Apache-2.0
// What one holder does meets what another did meanwhile, driven through the
// exported function list: the user's password changed while C_Login opens
// the application's other sessions, a key replaced under its HSM name by
// another program, a removal the HSM refuses on a working connection.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;
using nlohmann::json;

class Holders : public vq_test::P11ModuleSimTest {
 protected:
  Holders() : P11ModuleSimTest("127.0.41.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_EQ(::C_GetFunctionList(&f_), CKR_OK);
    DCloseSession(&lib_, CLOSE_REMOVE_FROM_CACHE);
    lib_ = nullptr;
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin) {
    return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       static_cast<CK_ULONG>(strlen(pin)));
  }
  CK_STATE StateOf(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  int RefusedLogins() {
    const json log = json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"));
    int refused = 0;
    for (const auto& l : log["logins"]) refused += l.value("ok", false) ? 0 : 1;
    return refused;
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    const json store = json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
    for (const auto& o : store["objects"]) out.insert(o["name"].get<std::string>());
    return out;
  }
  json Object(const std::string& name) {
    const json store = json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
    for (const auto& o : store["objects"])
      if (o["name"] == name) return o;
    return {};
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// The password changes on the HSM between C_Login's own login and the
// opening of the application's other sessions: the first refusal ends the
// presentations (the account's limit of failed logins counts every one),
// the token is logged out and C_Login answers the HSM's refusal; the next
// C_Login with the new password connects every session.
TEST_F(Holders, APasswordChangedDuringCLoginCostsOneRefusal) {
  constexpr int kSessions = 6;
  std::vector<CK_SESSION_HANDLE> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(Open());
  ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
  // The login exchange of C_Login's own session passes; the next one waits.
  ASSERT_TRUE(Ok(json{{"cmd", "script"},
                      {"actions", {{{"kind", "pass"}, {"for_code", 17}},
                                   {{"kind", "pass"}, {"for_code", 17}, {"hold", "second"}}}}}.dump()));
  auto login = std::async(std::launch::async, [&] { return LoginWith(sessions[0], kPin); });
  const json held = json::parse(sim_->Control(R"({"cmd": "held", "name": "second", "timeout_ms": 20000})"));
  ASSERT_TRUE(held.value("held", false)) << "C_Login opened no other session";
  ASSERT_TRUE(Ok(json{{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}, {"password", "changed"}}.dump()));
  ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "second"})"));
  EXPECT_EQ(login.get(), static_cast<CK_RV>(CKR_PIN_INCORRECT));
  EXPECT_EQ(RefusedLogins(), 1);
  for (CK_SESSION_HANDLE h : sessions) EXPECT_EQ(StateOf(h), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION)) << h;
  CK_BYTE random[8];
  EXPECT_EQ(f_->C_GenerateRandom(sessions[3], random, sizeof(random)), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(RefusedLogins(), 1);
  ASSERT_EQ(LoginWith(sessions[1], "changed"), CKR_OK);
  for (CK_SESSION_HANDLE h : sessions) {
    EXPECT_EQ(StateOf(h), static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS)) << h;
    EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof(random)), CKR_OK) << h;
  }
  EXPECT_EQ(RefusedLogins(), 1);
}

// Another program removes a key and makes one of another algorithm under
// its HSM name. The handle's next operation fails with the device error of
// its list, once: the module finds the name holding another key and drops
// the handle, so the next *Init answers CKR_KEY_HANDLE_INVALID and the
// application finds its keys again; it never answers CKR_OK at every
// *Init and a device error at every signature.
TEST_F(Holders, AKeyReplacedUnderItsNameIsAnInvalidHandleAfterOneFailure) {
  const struct {
    const char* what;
    int new_alg;
  } rows[] = {{"RSA-2048 replaced by P-256", ALG_ECC_SECP256R1}, {"RSA-2048 replaced by RSA-1024", ALG_RSA_1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* flag : {"1", "0"}) {
      SCOPED_TRACE(std::string("MIRVAX_PKCS11_AUTO_RECONNECT=") + flag);
      setenv("MIRVAX_PKCS11_AUTO_RECONNECT", flag, 1);
      ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
      const CK_SESSION_HANDLE h = Open();
      ASSERT_EQ(LoginWith(h, kPin), CKR_OK);
      const std::set<std::string> before = Names();
      CK_BBOOL yes = CK_TRUE;
      CK_ULONG bits = 2048;
      CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
      CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
      CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      ASSERT_EQ(f_->C_GenerateKeyPair(h, &gen, pt, 2, st, 2, &pub, &priv), CKR_OK);
      CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
      Bytes data(20, 0x33), sig(512);
      const auto sign = [&]() {
        CK_RV rv = f_->C_SignInit(h, &m, priv);
        CK_ULONG len = sig.size();
        if (rv == CKR_OK) rv = f_->C_Sign(h, data.data(), data.size(), sig.data(), &len);
        return rv;
      };
      ASSERT_EQ(sign(), CKR_OK);
      std::string key_name;
      for (const std::string& n : Names())
        if (!before.count(n) && Object(n)["alg"].get<int>() == ALG_RSA_2048) key_name = n;
      ASSERT_FALSE(key_name.empty());
      ASSERT_TRUE(Ok(json{{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", key_name}}.dump()));
      ASSERT_TRUE(Ok(json{{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", key_name},
                          {"alg", row.new_alg}}.dump()));
      ASSERT_EQ(f_->C_SignInit(h, &m, priv), CKR_OK);  // learning it here would cost every *Init a request
      CK_ULONG len = sig.size();
      EXPECT_EQ(f_->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_DEVICE_ERROR);
      EXPECT_EQ(f_->C_SignInit(h, &m, priv), CKR_KEY_HANDLE_INVALID);
      EXPECT_EQ(f_->C_SignInit(h, &m, priv), CKR_KEY_HANDLE_INVALID);
      ASSERT_EQ(f_->C_CloseSession(h), CKR_OK);
    }
  }
}

// A call that made an object fails on a later request (an error reply to
// the metadata write), and the HSM also refuses the removal with an error
// reply on the working connection: the object is kept as pending, and the
// next call on a working session removes it, as one a cut left behind.
TEST_F(Holders, ARemovalRefusedByAnErrorReplyIsTriedAgain) {
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(LoginWith(h, kPin), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BYTE value[] = {'v', 'a', 'l', 'u', 'e'};
  CK_ATTRIBUTE data_t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &yes, 1},
                           {CKA_VALUE, value, sizeof(value)}};
  const std::set<std::string> before = Names();
  ASSERT_TRUE(Ok(json{{"cmd", "script"},
                      {"actions", {{{"kind", "error"}, {"for_code", 54}, {"code", 5003}},
                                   {{"kind", "error"}, {"for_code", 3}, {"code", 5005}}}}}.dump()));
  CK_OBJECT_HANDLE made = 0;
  EXPECT_NE(f_->C_CreateObject(h, data_t, 3, &made), CKR_OK);
  EXPECT_EQ(made, 0u);
  const auto left = [&] {
    std::set<std::string> out;
    for (const std::string& n : Names())
      if (!before.count(n)) out.insert(n);
    return out;
  };
  // The next calls on the working session try again (at most every 250 ms;
  // the end of the failed call is the first of them).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  CK_BYTE random[4];
  while (!left().empty() && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(f_->C_GenerateRandom(h, random, sizeof(random)), CKR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left().empty()) << testing::PrintToString(left());
  size_t removals = 0;
  const json records = json::parse(sim_->Records());
  for (const auto& conn : records["records"])
    for (const auto& req : conn["requests"]) removals += req["code"].get<int>() == 3;
  EXPECT_EQ(removals, 2u) << "the refused removal and the one that was tried again";
}

// A session object whose removal the HSM refuses when its session closes is
// a pending removal: the application's other session, searching while it is
// still on the HSM, lists it no more than another application's.
TEST_F(Holders, ASessionObjectLeftPendingByItsClosedSessionIsNotListed) {
  const CK_SESSION_HANDLE maker = Open();
  ASSERT_EQ(LoginWith(maker, kPin), CKR_OK);
  const CK_SESSION_HANDLE other = Open();
  CK_BBOOL no = CK_FALSE;
  CK_OBJECT_CLASS data_class = CKO_DATA;
  char label[] = "left pending";
  CK_BYTE value[] = {'v', 'a', 'l', 'u', 'e'};
  CK_ATTRIBUTE data_t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &no, 1},
                           {CKA_LABEL, label, sizeof(label) - 1}, {CKA_VALUE, value, sizeof(value)}};
  const std::set<std::string> before = Names();
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(f_->C_CreateObject(maker, data_t, 4, &made), CKR_OK);
  const std::set<std::string> after = Names();
  ASSERT_EQ(after.size(), before.size() + 1);
  // Every removal the search's calls may try again is refused as well.
  json refusals = json::array();
  for (int i = 0; i < 8; ++i) refusals.push_back({{"kind", "error"}, {"for_code", 3}, {"code", 5005}});
  ASSERT_TRUE(Ok(json{{"cmd", "script"}, {"actions", refusals}}.dump()));
  ASSERT_EQ(f_->C_CloseSession(maker), CKR_OK);
  ASSERT_EQ(Names(), after) << "the refused removal left the object";
  CK_ATTRIBUTE by_label = {CKA_LABEL, label, sizeof(label) - 1};
  CK_OBJECT_HANDLE found[4] = {};
  CK_ULONG count = 0;
  ASSERT_EQ(f_->C_FindObjectsInit(other, &by_label, 1), CKR_OK);
  ASSERT_EQ(f_->C_FindObjects(other, found, 4, &count), CKR_OK);
  ASSERT_EQ(f_->C_FindObjectsFinal(other), CKR_OK);
  EXPECT_EQ(count, 0u) << "handle " << found[0];
}

}  // namespace
}  // namespace vp11
