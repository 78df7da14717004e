// The engine's life cycle and its refusals, with the library's start-up and
// session opening replaced by counting stand-ins (this test binary defines
// them, so the engine code linked into it calls these instead of voraxlib's).
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "engine_settings.h"
#include "velkor.h"
#include "velkor_err.h"
#include "voraxopenssl.h"

namespace {

int g_initialize_calls = 0;
int g_finalize_calls = 0;
int g_open_calls = 0;
int g_open_result = 0;
AUTH_PWD g_last_auth;

}  // namespace

extern "C" int DInitialize(DWORD) {
  ++g_initialize_calls;
  return 0;
}

extern "C" int DFinalize(void) {
  ++g_finalize_calls;
  return 0;
}

extern "C" int DOpenSession(HSESSIONCTX* phSession, DWORD, BYTE* pbData, DWORD dwDataLen, DWORD) {
  ++g_open_calls;
  *phSession = nullptr;
  if (dwDataLen == sizeof(AUTH_PWD)) memcpy(&g_last_auth, pbData, sizeof(AUTH_PWD));
  return g_open_result;
}

namespace {

class EngineOps : public ::testing::Test {
 protected:
  void SetUp() override {
    g_initialize_calls = g_finalize_calls = g_open_calls = g_open_result = 0;
    velkor::ResetSettings();
    e_ = ENGINE_new();
    ASSERT_EQ(velkor::bind_helper(e_, "velkor"), 1);
    ERR_clear_error();
  }
  void TearDown() override {
    if (e_ != nullptr) ENGINE_free(e_);
    velkor::ResetSettings();
  }
  // The engine's error comes first; OpenSSL's ENGINE layer may add its own after it.
  int LastReason() {
    const unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == velkor::LibraryCode() ? ERR_GET_REASON(code) : -1;
  }
  std::string LastFunction() {
    const char* func = nullptr;
    ERR_peek_error_func(&func);
    return func ? func : "";
  }
  ENGINE* e_ = nullptr;
};

TEST_F(EngineOps, LibraryIsStartedOncePerEngineObjectAndStoppedAtDestroy) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ENGINE_init(e_), 1);
    ASSERT_EQ(ENGINE_finish(e_), 1);
  }
  EXPECT_EQ(g_initialize_calls, 1);
  EXPECT_EQ(g_finalize_calls, 0);
  ENGINE* other = ENGINE_new();
  ASSERT_EQ(velkor::bind_helper(other, nullptr), 1);
  ASSERT_EQ(ENGINE_init(other), 1);
  ENGINE_finish(other);
  EXPECT_EQ(g_initialize_calls, 2);
  ENGINE_free(other);
  EXPECT_EQ(g_finalize_calls, 1);
  ENGINE_free(e_);
  e_ = nullptr;
  EXPECT_EQ(g_finalize_calls, 2);
}

TEST_F(EngineOps, AnEngineNeverInitialisedDoesNotStopTheLibrary) {
  ENGINE_free(e_);
  e_ = nullptr;
  EXPECT_EQ(g_initialize_calls, 0);
  EXPECT_EQ(g_finalize_calls, 0);
}

TEST_F(EngineOps, KeyLoadingReasonsBeforeAndAtTheSessionOpening) {
  ASSERT_EQ(ENGINE_init(e_), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "IP", "127.0.29.7", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR", "alice", 0), 1);

  // No password from the caller and none from USR_PWD: nothing is sent.
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, nullptr), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonNoPassword);
  EXPECT_EQ(LastFunction(), "VELKOR_LOAD_PRIVATE_KEY");
  EXPECT_EQ(g_open_calls, 0);

  // A password or key id that does not fit is refused, never cut.
  char long_password[] = "01234567890123456";
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, long_password), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonTooLong);
  char password[] = "s3cret";
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, std::string(51, 'k').c_str(), nullptr, password), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonTooLong);
  EXPECT_EQ(g_open_calls, 0);

  // The HSM refuses (positive code) or the transport fails (negative).
  struct Case {
    int result;
    int reason;
  } cases[] = {{D_ERR_ACCESS_DENIED, velkor::kReasonSession}, {-20, velkor::kReasonSessionNetwork}};
  for (const auto& c : cases) {
    g_open_result = c.result;
    ERR_clear_error();
    EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
    EXPECT_EQ(LastReason(), c.reason) << c.result;
  }
  // What the session was opened with: the settings, port 4433 and the caller's password.
  EXPECT_STREQ(g_last_auth.szAddr, "127.0.29.7");
  EXPECT_EQ(g_last_auth.nPort, 4433);
  EXPECT_EQ(std::string(g_last_auth.szUserId, strnlen(g_last_auth.szUserId, 16)), "alice");
  EXPECT_EQ(std::string(g_last_auth.szPassword, strnlen(g_last_auth.szPassword, 16)), "s3cret");

  // An empty text as callback data falls back to USR_PWD.
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", "fromcommand", 0), 1);
  char empty[] = "";
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, empty), nullptr);
  EXPECT_EQ(std::string(g_last_auth.szPassword, strnlen(g_last_auth.szPassword, 16)), "fromcommand");
  ERR_clear_error();
}

TEST_F(EngineOps, AnEnvironmentAddressLongerThanTheRecordFieldIsRefused) {
  ::setenv(velkor::kEnvAddress, std::string(128, 'h').c_str(), 1);
  ASSERT_EQ(ENGINE_init(e_), 1);
  ::unsetenv(velkor::kEnvAddress);
  char password[] = "s3cret";
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonTooLong);
  EXPECT_EQ(g_open_calls, 0);
  ERR_clear_error();
}

TEST_F(EngineOps, PrivateOperationsRefuseOtherPaddingsAndKeysWithoutARecord) {
  ASSERT_EQ(ENGINE_init(e_), 1);
  RSA* rsa = RSA_new_method(e_);
  ASSERT_NE(rsa, nullptr);
  unsigned char in[32] = {}, out[512] = {};
  for (int padding : {RSA_NO_PADDING, RSA_PKCS1_OAEP_PADDING, RSA_PKCS1_PSS_PADDING}) {
    ERR_clear_error();
    EXPECT_EQ(RSA_meth_get_priv_enc(RSA_get_method(rsa))(sizeof(in), in, out, rsa, padding), -1);
    EXPECT_EQ(LastReason(), velkor::kReasonSession);
    EXPECT_EQ(LastFunction(), "VELKOR_PRIVATE_ENCRYPT");
    ERR_clear_error();
    EXPECT_EQ(RSA_meth_get_priv_dec(RSA_get_method(rsa))(sizeof(in), in, out, rsa, padding), -1);
    EXPECT_EQ(LastReason(), velkor::kReasonSession);
    EXPECT_EQ(LastFunction(), "VELKOR_PRIVATE_DECRYPT");
  }
  // A key of this method that the loader did not build: a failure, no error, no session.
  ERR_clear_error();
  EXPECT_EQ(RSA_meth_get_priv_enc(RSA_get_method(rsa))(sizeof(in), in, out, rsa, RSA_PKCS1_PADDING), -1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  RSA_free(rsa);

  EC_KEY* ec = EC_KEY_new_method(e_);
  ASSERT_NE(ec, nullptr);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_set_group(ec, group), 1);
  EC_GROUP_free(group);
  EXPECT_EQ(ECDSA_do_sign(in, sizeof(in), ec), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonNoKeyRecord);
  EC_KEY_free(ec);
  EXPECT_EQ(g_open_calls, 0);
  ERR_clear_error();
}

}  // namespace
