// SPDX-License-Identifier: Apache-2.0
// A logged-in session whose HSM goes away and comes back, driven through the
// exported function list as an application drives it: the HSM drops every
// connection and stops listening, one call notices, the HSM listens again.
// An application that follows the return values signs again within three
// steps, and no two calls disagree about the login meanwhile; with automatic
// reconnection on and off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "p11_module_sim.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

class LostConnection : public vq_test::P11ModuleSimTest {
 protected:
  LostConnection() : P11ModuleSimTest("127.0.35.") {}

  void SetUp() override {
    P11ModuleSimTest::SetUp();
    ASSERT_EQ(::C_GetFunctionList(&f_), CKR_OK);
    // The fixture's own library session must not outlive the drop in the
    // library's cache.
    DCloseSession(&lib_, CLOSE_REMOVE_FROM_CACHE);
    lib_ = nullptr;
  }

  void Start(bool auto_reconnect) {
    setenv("MIRVAX_PKCS11_AUTO_RECONNECT", auto_reconnect ? "1" : "0", 1);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_), CKR_OK);
    ASSERT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(f_->C_GenerateKeyPair(h_, &gen, pub, 2, priv, 2, &pub_key_, &key_), CKR_OK);
    ASSERT_EQ(Sign(), CKR_OK);
  }

  CK_RV Sign() {
    CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
    CK_RV rv = f_->C_SignInit(h_, &m, key_);
    Bytes digest(32, 0x5A), sig(64);
    CK_ULONG len = sig.size();
    if (rv == CKR_OK) rv = f_->C_Sign(h_, digest.data(), digest.size(), sig.data(), &len);
    return rv;
  }

  // The private key (or the public one), found again (a logout releases
  // every object handle).
  CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY) {
    CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof(cls)};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(h_, &find, 1), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(h_, &found, 1, &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(h_), CKR_OK);
    EXPECT_EQ(count, 1u);
    return found;
  }

  // The HSM drops every connection and refuses new ones.
  void HsmGone() {
    ASSERT_TRUE(sim_->Listen(false));
    ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
  }

  // What the calls say about the login of the session and the token; none
  // may contradict another. While the HSM is away every call that needs it
  // gives the one answer CKR_DEVICE_REMOVED; once it is back they work.
  void ExpectOneLoginAnswer(const char* when, bool hsm_away) {
    SCOPED_TRACE(when);
    CK_SESSION_INFO info{};
    ASSERT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7),
              CKR_USER_ALREADY_LOGGED_IN);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0}, ecdsa{CKM_ECDSA, nullptr, 0}, aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof(cls)};
    CK_ULONG aes_len = 16;
    CK_ATTRIBUTE aes[] = {{CKA_VALUE_LEN, &aes_len, sizeof(aes_len)}};
    CK_BYTE random[8];
    CK_OBJECT_CLASS read = 0;
    CK_ATTRIBUTE attribute{CKA_CLASS, &read, sizeof(read)};
    CK_OBJECT_HANDLE made = 0;
    const struct {
      const char* call;
      CK_RV rv;
    } answers[] = {
        {"C_SignInit + C_Sign", Sign()},
        {"C_VerifyInit", f_->C_VerifyInit(h_, &ecdsa, pub_key_)},
        {"C_DigestInit", f_->C_DigestInit(h_, &sha)},
        {"C_FindObjectsInit", f_->C_FindObjectsInit(h_, &find, 1)},
        {"C_GenerateRandom", f_->C_GenerateRandom(h_, random, sizeof(random))},
        {"C_GetAttributeValue", f_->C_GetAttributeValue(h_, key_, &attribute, 1)},
        {"C_GenerateKey", f_->C_GenerateKey(h_, &aes_gen, aes, 1, &made)},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.call);
      if (hsm_away)
        EXPECT_EQ(a.rv, CKR_DEVICE_REMOVED);
      else
        EXPECT_EQ(a.rv, CKR_OK);
    }
    f_->C_FindObjectsFinal(h_);
    CK_BYTE digest[32];
    CK_ULONG digest_len = sizeof(digest);
    f_->C_Digest(h_, random, sizeof(random), digest, &digest_len);
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  CK_OBJECT_HANDLE pub_key_ = 0;
};

TEST_F(LostConnection, TheApplicationFollowsTheCodesBackToASignature) {
  for (bool auto_reconnect : {true, false}) {
    SCOPED_TRACE(auto_reconnect ? "automatic reconnection on" : "automatic reconnection off");
    Start(auto_reconnect);
    HsmGone();
    // One call notices: the device error shows the lost connection.
    CK_SESSION_INFO info{};
    ASSERT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
    EXPECT_GT(info.ulDeviceError, 10000u);
    ExpectOneLoginAnswer("HSM away", true);
    ASSERT_TRUE(sim_->Listen(true));

    // The application: sign; on a removed device or an unknown session
    // reopen the session; on a missing login log in.
    std::vector<CK_RV> seen;
    for (int step = 0; step < 3; ++step) {
      const CK_RV rv = Sign();
      seen.push_back(rv);
      if (rv == CKR_OK) break;
      if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) {
        f_->C_CloseSession(h_);
        ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_), CKR_OK);
      } else if (rv == CKR_USER_NOT_LOGGED_IN) {
        // Closing the last session logged the token out: the application
        // logs in and looks its keys up again.
        ASSERT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
        key_ = FindKey();
        pub_key_ = FindKey(CKO_PUBLIC_KEY);
      }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), CKR_OK) << "answers: " << testing::PrintToString(seen);
    // With reconnection on, the next call reconnects: no step is needed.
    if (auto_reconnect) {
      EXPECT_EQ(seen.size(), 1u);
    }
    ExpectOneLoginAnswer("HSM back", false);
    EXPECT_EQ(Sign(), CKR_OK);
  }
}

// Logging out needs no HSM: a session whose connection is lost logs out,
// and the login that follows once the HSM is back works.
TEST_F(LostConnection, ALostSessionLogsOutAndInAgain) {
  for (bool auto_reconnect : {true, false}) {
    SCOPED_TRACE(auto_reconnect ? "automatic reconnection on" : "automatic reconnection off");
    Start(auto_reconnect);
    HsmGone();
    CK_SESSION_INFO info{};
    ASSERT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
    EXPECT_EQ(f_->C_Logout(h_), CKR_OK);
    ASSERT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(Sign(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(f_->C_Logout(h_), CKR_USER_NOT_LOGGED_IN);
    ASSERT_TRUE(sim_->Listen(true));
    ASSERT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7), CKR_OK);
    key_ = FindKey();
    EXPECT_EQ(Sign(), CKR_OK);
  }
}


class LostLogin : public LostConnection {
 protected:
  CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin) {
    return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       static_cast<CK_ULONG>(strlen(pin)));
  }
  CK_STATE StateOf(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  int RefusedLogins() {
    const nlohmann::json log = nlohmann::json::parse(sim_->Control(R"({"cmd": "auth", "op": "log"})"));
    int refused = 0;
    for (const auto& l : log["logins"]) refused += l.value("ok", false) ? 0 : 1;
    return refused;
  }
  void SetUser(const nlohmann::json& extra) {
    nlohmann::json command = {{"cmd", "auth"}, {"op", "add_user"}, {"name", kUser}};
    command.update(extra);
    ASSERT_TRUE(Ok(command.dump()));
  }
};

// The token stays logged in while any session of the application is open,
// connected or lost, and returns to public when the last one closes.
TEST_F(LostLogin, TheLoginEndsWithTheLastSession) {
  Start(false);
  HsmGone();
  EXPECT_EQ(Sign(), CKR_DEVICE_REMOVED);
  ASSERT_TRUE(sim_->Listen(true));
  const CK_SESSION_HANDLE b = Open();
  EXPECT_EQ(StateOf(b), static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  EXPECT_EQ(f_->C_CloseSession(b), CKR_OK);
  // The lost session still holds the login.
  EXPECT_EQ(StateOf(h_), static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  EXPECT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 7),
            CKR_USER_ALREADY_LOGGED_IN);
  // Closing the last one, lost as it is, logs the token out.
  EXPECT_EQ(f_->C_CloseSession(h_), CKR_OK);
  h_ = Open();
  EXPECT_EQ(StateOf(h_), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  ASSERT_EQ(LoginWith(h_, kPin), CKR_OK);
  key_ = FindKey();
  EXPECT_EQ(Sign(), CKR_OK);
}

// The HSM comes back with the user's password changed: the module presents
// the password it remembers once, logs the token out when it is refused,
// and never again; the application's C_Login with the new PIN works.
TEST_F(LostLogin, RefusedCredentialsArePresentedOnce) {
  for (bool auto_reconnect : {true, false}) {
    SCOPED_TRACE(auto_reconnect ? "automatic reconnection on" : "automatic reconnection off");
    SetUser({{"password", kPin}});
    Start(auto_reconnect);
    const CK_SESSION_HANDLE other = Open();
    HsmGone();
    SetUser({{"password", "changed"}});
    ASSERT_TRUE(Ok(R"({"cmd": "auth", "op": "reset_log"})"));
    ASSERT_TRUE(sim_->Listen(true));
    // Whatever the application calls, on whichever session.
    CK_BYTE random[8];
    for (int i = 0; i < 4; ++i) {
      CK_SESSION_INFO info{};
      EXPECT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
      const CK_RV rv = f_->C_GenerateRandom(i % 2 ? other : h_, random, sizeof(random));
      EXPECT_TRUE(rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_DEVICE_REMOVED) << rv;
      CK_SESSION_HANDLE more = 0;
      // A new session never answers with a PIN code.
      EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &more), CKR_OK);
      EXPECT_EQ(f_->C_CloseSession(more), CKR_OK);
    }
    EXPECT_LE(RefusedLogins(), 1);
    EXPECT_EQ(StateOf(h_), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(f_->C_GenerateRandom(h_, random, sizeof(random)), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LoginWith(h_, "changed"), CKR_OK);
    EXPECT_EQ(f_->C_GenerateRandom(other, random, sizeof(random)), CKR_OK);
    key_ = FindKey();
    EXPECT_EQ(Sign(), CKR_OK);
    EXPECT_EQ(RefusedLogins(), 1);
    EXPECT_EQ(f_->C_CloseSession(other), CKR_OK);
  }
}

// What the HSM says of the user is what C_Login answers.
TEST_F(LostLogin, ABlockedOrExpiredUserHasItsOwnCode) {
  const struct {
    const char* what;
    nlohmann::json user;
    CK_RV rv;
  } cases[] = {
      {"wrong password", {{"password", "other"}}, CKR_PIN_INCORRECT},
      {"blocked", {{"password", kPin}, {"blocked", true}}, CKR_PIN_LOCKED},
      {"expired", {{"password", kPin}, {"expired", true}}, CKR_PIN_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    SetUser(c.user);
    h_ = Open();
    EXPECT_EQ(LoginWith(h_, kPin), c.rv);
    EXPECT_EQ(StateOf(h_), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  }
  SetUser({{"password", kPin}});
  EXPECT_EQ(LoginWith(h_, kPin), CKR_OK);
}

// A key the HSM lost while it was away shows at the *Init that names it.
TEST_F(LostLogin, AKeyDeletedMeanwhileIsAnInvalidHandleAtInit) {
  Start(true);
  HsmGone();
  const nlohmann::json store = nlohmann::json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
  for (const auto& o : store["objects"])
    ASSERT_TRUE(Ok(nlohmann::json{{"cmd", "keys"}, {"op", "remove"}, {"owner", o["owner"]}, {"name", o["name"]}}.dump()));
  ASSERT_TRUE(sim_->Listen(true));
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(h_, &m, key_), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f_->C_VerifyInit(h_, &m, pub_key_), CKR_KEY_HANDLE_INVALID);
}

// The HSM unwraps, then the connection goes without its answer: the call
// reconnects and asks again. A session key lived on the old connection and
// the HSM forgot it with that one, so the unwrap cannot be made again under
// it; a token key can.
TEST_F(LostLogin, AnUnwrapAskedAgainAfterACutNamesAForgottenSessionKey) {
  Start(true);
  const struct {
    const char* kek;
    CK_BBOOL token;
    CK_RV rv;
  } rows[] = {
      {"session key", CK_FALSE, CKR_UNWRAPPING_KEY_HANDLE_INVALID},
      {"token key", CK_TRUE, CKR_OK},
  };
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG len32 = 32;  // the length the unwrap asks the HSM for first
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ATTRIBUTE target_t[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                             {CKA_TOKEN, &yes, 1}};
  const auto names = [&] {
    std::set<std::string> out;
    const nlohmann::json store = nlohmann::json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
    for (const auto& o : store["objects"]) out.insert(o["name"].get<std::string>());
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kek);
    CK_BBOOL token = row.token;
    CK_ATTRIBUTE kek_t[] = {{CKA_TOKEN, &token, 1}, {CKA_VALUE_LEN, &len32, sizeof(len32)},
                            {CKA_EXTRACTABLE, &yes, 1}, {CKA_SENSITIVE, &no, 1}};
    CK_OBJECT_HANDLE kek = 0, unwrapped = 0;
    ASSERT_EQ(f_->C_GenerateKey(h_, &aes_gen, kek_t, 4, &kek), CKR_OK);
    Bytes wrapped(64);
    CK_ULONG wrapped_len = wrapped.size();
    ASSERT_EQ(f_->C_WrapKey(h_, &ecb, kek, kek, wrapped.data(), &wrapped_len), CKR_OK);
    const std::set<std::string> before = names();
    ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "acted", "for_code": 42}]})"));
    EXPECT_EQ(f_->C_UnwrapKey(h_, &ecb, kek, wrapped.data(), wrapped_len, target_t, 3, &unwrapped), row.rv);
    EXPECT_EQ(unwrapped != 0, row.rv == CKR_OK);
    // The HSM keeps only what the call handed out.
    CK_BYTE random[4];
    EXPECT_EQ(f_->C_GenerateRandom(h_, random, sizeof(random)), CKR_OK);
    size_t made = 0;
    for (const std::string& name : names()) made += before.count(name) ? 0 : 1;
    EXPECT_EQ(made, row.rv == CKR_OK ? 1u : 0u);
    ASSERT_TRUE(sim_->Clear());
  }
}


// Every call that makes an object, its connection closed by the HSM at the
// write of the new object's metadata and the HSM gone for good (automatic
// reconnection on: the reopen fails). The call fails, nothing reaches the
// closed library session (the sanitizer build watches), and the object it
// made is removed once the HSM is back and a session opens again.
TEST_F(LostLogin, AFailedCreationLeavesNothingBehind) {
  Start(true);
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG len16 = 16;
  char kek_id[] = "kek";
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE kek_t[] = {{CKA_TOKEN, &yes, 1}, {CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_ID, kek_id, 3},
                          {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE kek = 0, ec = 0, ec_pub = 0;
  ASSERT_EQ(f_->C_GenerateKey(h_, &aes_gen, kek_t, 4, &kek), CKR_OK);
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE ec_pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof(p256)}};
  CK_ATTRIBUTE ec_st[] = {{CKA_TOKEN, &yes, 1}, {CKA_DERIVE, &yes, 1}};
  CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  ASSERT_EQ(f_->C_GenerateKeyPair(h_, &ec_gen, ec_pt, 2, ec_st, 2, &ec_pub, &ec), CKR_OK);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  Bytes wrapped(64);
  CK_ULONG wrapped_len = wrapped.size();
  ASSERT_EQ(f_->C_WrapKey(h_, &ecb, kek, kek, wrapped.data(), &wrapped_len), CKR_OK);
  Bytes point(65);
  CK_ATTRIBUTE point_a{CKA_EC_POINT, nullptr, 0};
  ASSERT_EQ(f_->C_GetAttributeValue(h_, ec_pub, &point_a, 1), CKR_OK);
  Bytes point_der(point_a.ulValueLen);
  point_a.pValue = point_der.data();
  ASSERT_EQ(f_->C_GetAttributeValue(h_, ec_pub, &point_a, 1), CKR_OK);
  point.assign(point_der.begin() + 2, point_der.end());  // the key agrees with itself

  CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data_class = CKO_DATA;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG len32 = 32;
  CK_BYTE value[] = {'v', 'a', 'l', 'u', 'e'};
  CK_ATTRIBUTE secret_t[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                             {CKA_TOKEN, &yes, 1}, {CKA_VALUE_LEN, &len32, sizeof(len32)}};
  CK_ATTRIBUTE data_t[] = {{CKA_CLASS, &data_class, sizeof(data_class)}, {CKA_TOKEN, &yes, 1},
                           {CKA_VALUE, value, sizeof(value)}};
  CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof(ecdh)};
  const struct {
    const char* call;
    std::function<CK_RV(CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)> make;
  } makers[] = {
      {"C_GenerateKey", [&](CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         return f_->C_GenerateKey(h_, &aes_gen, kek_t, 2, a);
       }},
      {"C_GenerateKeyPair", [&](CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE* b) {
         return f_->C_GenerateKeyPair(h_, &ec_gen, ec_pt, 2, ec_st, 2, a, b);
       }},
      {"C_CreateObject", [&](CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) { return f_->C_CreateObject(h_, data_t, 3, a); }},
      {"C_UnwrapKey", [&](CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         return f_->C_UnwrapKey(h_, &ecb, kek, wrapped.data(), wrapped_len, secret_t, 3, a);
       }},
      {"C_DeriveKey", [&](CK_OBJECT_HANDLE* a, CK_OBJECT_HANDLE*) {
         return f_->C_DeriveKey(h_, &derive, ec, secret_t, 4, a);
       }},
  };
  const auto names = [&] {
    std::set<std::string> out;
    const nlohmann::json store = nlohmann::json::parse(sim_->Control(R"({"cmd": "keys", "op": "list"})"));
    for (const auto& o : store["objects"]) out.insert(o["name"].get<std::string>());
    return out;
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.call);
    const std::set<std::string> before = names();
    ASSERT_TRUE(Ok(R"({"cmd": "script", "actions": [{"kind": "close", "for_code": 54, "hold": "meta"}]})"));
    CK_OBJECT_HANDLE a = 0, b = 0;
    auto call = std::async(std::launch::async, [&] { return m.make(&a, &b); });
    const nlohmann::json held =
        nlohmann::json::parse(sim_->Control(R"({"cmd": "held", "name": "meta", "timeout_ms": 20000})"));
    EXPECT_TRUE(held.value("held", false)) << "no metadata write";
    ASSERT_TRUE(sim_->Listen(false));
    ASSERT_TRUE(Ok(R"({"cmd": "drop"})"));
    ASSERT_TRUE(Ok(R"({"cmd": "release", "name": "meta"})"));
    const CK_RV rv = call.get();
    EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    ASSERT_TRUE(sim_->Clear());
    ASSERT_TRUE(sim_->Listen(true));
    // The application reopens; the module removes what the failed call made.
    CK_BYTE random[4];
    EXPECT_EQ(f_->C_GenerateRandom(h_, random, sizeof(random)), CKR_OK);
    std::set<std::string> left;
    for (const std::string& name : names())
      if (!before.count(name)) left.insert(name);
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

}  // namespace
}  // namespace vp11
