// SPDX-License-Identifier: Apache-2.0
// The engine's life cycle and its refusals, with the library's start-up and
// session opening replaced by counting stand-ins (this test binary defines
// them, so the engine code linked into it calls these instead of voraxlib's).
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_settings.h"
#include "velkor.h"
#include "velkor_err.h"
#include "vq_refused_passwords.h"
#include "voraxopenssl.h"

namespace {

int g_initialize_calls = 0;
int g_finalize_calls = 0;
int g_open_calls = 0;
int g_open_result = 0;
int g_key_result = 0;
// When not empty: the key openings' results in turn (the last one repeats).
std::vector<int> g_key_results;
size_t g_key_calls = 0;
DWORD g_last_open_flags = 0;
AUTH_PWD g_last_auth;
int g_fake_session = 0;

}  // namespace

extern "C" int DInitialize(DWORD) {
  ++g_initialize_calls;
  return 0;
}

extern "C" int DFinalize(void) {
  ++g_finalize_calls;
  return 0;
}

extern "C" int DOpenSession(HSESSIONCTX* phSession, DWORD, BYTE* pbData, DWORD dwDataLen, DWORD flags) {
  ++g_open_calls;
  g_last_open_flags = flags;
  *phSession = g_open_result == 0 ? &g_fake_session : nullptr;
  if (dwDataLen == sizeof(AUTH_PWD)) memcpy(&g_last_auth, pbData, sizeof(AUTH_PWD));
  return g_open_result;
}

extern "C" int DCloseSession(HSESSIONCTX* phSession, DWORD) {
  *phSession = nullptr;
  return 0;
}

extern "C" int DGetUserKey(HSESSIONCTX, char*, DWORD, HKEYCTX* phKey) {
  *phKey = nullptr;
  const size_t call = g_key_calls++;
  if (g_key_results.empty()) return g_key_result;
  return g_key_results[std::min(call, g_key_results.size() - 1)];
}

namespace {

class EngineOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's refused passwords: each test's fake HSM answers anew.
    vq::ForgetRefusedLogins();
    g_initialize_calls = g_finalize_calls = g_open_calls = g_open_result = g_key_result = 0;
    g_key_results.clear();
    g_key_calls = 0;
    velkor::ResetSettings();
    e_ = ENGINE_new();
    ASSERT_EQ(velkor::bind_helper(e_, "velkor"), 1);
    ERR_clear_error();
  }
  void TearDown() override {
    if (e_ != nullptr && initialised_) ENGINE_finish(e_);
    if (e_ != nullptr) ENGINE_free(e_);
    velkor::ResetSettings();
  }
  // A functional reference that TearDown gives back.
  bool Init() {
    initialised_ = ENGINE_init(e_) == 1;
    return initialised_;
  }
  // The engine's error comes first; OpenSSL's ENGINE layer may add its own after it.
  int LastReason() {
    const unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == velkor::LibraryCode() ? ERR_GET_REASON(code) : -1;
  }
  std::string LastText() {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return reason ? reason : "";
  }
  std::string LastData() {
    const char* data = nullptr;
    int flags = 0;
    ERR_peek_error_data(&data, &flags);
    return data != nullptr && (flags & ERR_TXT_STRING) != 0 ? data : "";
  }
  std::string LastFunction() {
    const char* func = nullptr;
    ERR_peek_error_func(&func);
    return func ? func : "";
  }
  ENGINE* e_ = nullptr;
  bool initialised_ = false;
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
  ASSERT_TRUE(Init());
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

  // Each cause has its own reason text, and the library's code as data.
  struct Case {
    int open_result;
    int key_result;
    int reason;
    const char* text;
  } cases[] = {
      {D_ERR_ACCESS_DENIED, 0, velkor::kReasonCredentialsCallerText,
       "HSM refused the user or password (password the application passed as callback data; every refused try "
       "counts toward blocking the user)"},
      {D_ERR_USR_NOT_FOUND, 0, velkor::kReasonCredentialsCallerText,
       "HSM refused the user or password (password the application passed as callback data; every refused try "
       "counts toward blocking the user)"},
      // The password may be right: the words must not send the user to it.
      {D_ERR_ACCESS_DENIED_USR_BLOCKED, 0, velkor::kReasonUserBlocked,
       "HSM user is blocked (too many refused logins, or by policy): every login fails, with any password, until "
       "an HSM administrator unblocks it"},
      {D_ERR_PWD_EXPIRED, 0, velkor::kReasonPasswordExpired, "HSM password expired: change it with the console"},
      {D_ERR_SERVER_BUSY, 0, velkor::kReasonSession, "failed to open HSM session"},
      {D_CONNECTION_REFUSED_ERROR, 0, velkor::kReasonSessionNetwork, "failed to open HSM session(Network)"},
      {D_CONNECT_FAILED, 0, velkor::kReasonSessionNetwork, "failed to open HSM session(Network)"},
      {0, D_ERR_CANNOT_OPEN_OBJ, velkor::kReasonKeyNotFound, "key not found in the HSM"},
      {0, D_ERR_ACCESS_DENIED, velkor::kReasonAccessKey, "failed to access user key"},
      {0, D_RECV_FAILED, velkor::kReasonConnectionLost, "connection to the HSM lost (closed or reset)"},
  };
  for (const auto& c : cases) {
    g_open_result = c.open_result;
    g_key_result = c.key_result;
    const int result = c.open_result != 0 ? c.open_result : c.key_result;
    SCOPED_TRACE(result);
    vq::ForgetRefusedLogins();  // each row is another HSM's first answer
    ERR_clear_error();
    EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
    EXPECT_EQ(LastReason(), c.reason);
    EXPECT_EQ(LastText(), c.text);
    EXPECT_EQ(LastData(), "library result=" + std::to_string(result));
    EXPECT_EQ(LastFunction(), "VELKOR_LOAD_PRIVATE_KEY");
  }
  g_open_result = D_ERR_ACCESS_DENIED;
  g_key_result = 0;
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

// A session handed out by the library's cache may hold a connection the HSM
// closed since (a restart): the key opening, its first request, fails on
// the transport, and one fresh connection tells that from an HSM gone. A
// refusal is an answer, and is never asked twice.
TEST_F(EngineOps, AKeyOpeningThatLostItsConnectionIsTriedOnceOnAFreshOne) {
  ASSERT_TRUE(Init());
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "IP", "127.0.29.7", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR", "alice", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", "s3cret", 0), 1);
  const struct {
    std::vector<int> key_results;
    int opens;
    int reason;
    int data;
  } cases[] = {
      {{D_RECV_FAILED, D_ERR_CANNOT_OPEN_OBJ}, 2, velkor::kReasonKeyNotFound, D_ERR_CANNOT_OPEN_OBJ},
      {{D_SEND_FAILED, D_RECV_FAILED}, 2, velkor::kReasonConnectionLost, D_RECV_FAILED},
      {{D_ERR_ACCESS_DENIED}, 1, velkor::kReasonAccessKey, D_ERR_ACCESS_DENIED},
      {{D_ERR_CANNOT_OPEN_OBJ}, 1, velkor::kReasonKeyNotFound, D_ERR_CANNOT_OPEN_OBJ},
      // A silent HSM: the wait is not doubled, and the words say what happened.
      {{D_CONNECTION_TIMEDOUT_ERROR}, 1, velkor::kReasonNoAnswer, D_CONNECTION_TIMEDOUT_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_results.front());
    g_key_results = c.key_results;
    g_key_calls = 0;
    g_open_calls = 0;
    ERR_clear_error();
    EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, nullptr), nullptr);
    EXPECT_EQ(g_open_calls, c.opens);
    EXPECT_EQ(g_key_calls, static_cast<size_t>(c.opens));
    EXPECT_EQ(LastReason(), c.reason);
    EXPECT_EQ(LastData(), "library result=" + std::to_string(c.data));
    // The second connection is a new one, not another from the cache.
    if (c.opens == 2) {
      EXPECT_NE(g_last_open_flags & CACHE_BYPASS, 0u);
    } else {
      EXPECT_EQ(g_last_open_flags & CACHE_BYPASS, 0u);
    }
  }
  ERR_clear_error();
}

}  // namespace

// An application's UI, as `openssl` builds its own: a default-password
// prompt is answered from the application's record, anything else fails
// (no terminal here). It counts the prompts it was shown.
namespace {

struct AppRecord {
  const char* password;
};
int g_prompts = 0;

int AnswerFromRecord(UI* ui, UI_STRING* uis) {
  ++g_prompts;
  const auto* record = static_cast<const AppRecord*>(UI_get0_user_data(ui));
  if ((UI_get_input_flags(uis) & UI_INPUT_FLAG_DEFAULT_PWD) == 0 || record == nullptr || record->password == nullptr)
    return 0;
  return UI_set_result(ui, uis, record->password) == 0 ? 1 : 0;
}

struct AppUi {
  AppUi() : method(UI_create_method("application")) { UI_method_set_reader(method, AnswerFromRecord); }
  ~AppUi() { UI_destroy_method(method); }
  UI_METHOD* method;
};

TEST_F(EngineOps, WithAUiMethodTheCallbackDataIsTheUisAndNeverAPassword) {
  ASSERT_TRUE(Init());
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "IP", "127.0.29.7", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR", "alice", 0), 1);
  g_open_result = D_ERR_ACCESS_DENIED;
  AppUi ui;
  auto sent = [] { return std::string(g_last_auth.szPassword, strnlen(g_last_auth.szPassword, 16)); };

  // The application's password arrives through its UI, not as the record's bytes.
  AppRecord record{"typed-in"};
  g_prompts = 0;
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", ui.method, &record), nullptr);
  EXPECT_EQ(g_prompts, 1);
  EXPECT_EQ(g_open_calls, 1);
  EXPECT_EQ(sent(), "typed-in");
  EXPECT_EQ(LastReason(), velkor::kReasonCredentialsAsked);

  // A UI that has nothing to answer: nothing is sent.
  const struct {
    AppRecord record;
    int reason;
  } refusals[] = {
      {{nullptr}, velkor::kReasonNoPassword},
      {{""}, velkor::kReasonNoPassword},
      {{"01234567890123456"}, velkor::kReasonTooLong},
  };
  for (const auto& c : refusals) {
    g_open_calls = 0;
    ERR_clear_error();
    AppRecord copy = c.record;
    EXPECT_EQ(ENGINE_load_private_key(e_, "key", ui.method, &copy), nullptr);
    EXPECT_EQ(LastReason(), c.reason);
    EXPECT_EQ(g_open_calls, 0);
  }

  // No callback data at all: the UI is asked, has nothing, nothing is sent.
  g_open_calls = 0;
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", ui.method, nullptr), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonNoPassword);
  EXPECT_EQ(g_open_calls, 0);

  // USR_PWD, when set, is the password: the UI is not asked, so a
  // configured program never prompts.
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", "fromcommand", 0), 1);
  g_prompts = 0;
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", ui.method, &record), nullptr);
  EXPECT_EQ(g_prompts, 0);
  EXPECT_EQ(sent(), "fromcommand");
  EXPECT_EQ(LastReason(), velkor::kReasonCredentialsUsrPwd);
  ERR_clear_error();
}

TEST_F(EngineOps, AnOverlongPasswordCommandIsRefusedWithoutItsValue) {
  ASSERT_TRUE(Init());
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "IP", "127.0.29.7", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR", "alice", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", "earlier", 0), 1);
  const std::string secret = "Overlong-s3cret-value";
  // Reported as applied (OpenSSL's configuration module would quote a
  // failed command's value), with an error that carries no value.
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", secret.c_str(), 0), 1);
  EXPECT_EQ(LastReason(), velkor::kReasonTooLong);
  EXPECT_EQ(LastFunction(), "CIPHER_DES_CBC_CODE");
  EXPECT_EQ(LastData().find("s3cret"), std::string::npos);
  // Neither the refused value nor the earlier one is used.
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, nullptr), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonPasswordRefused);
  EXPECT_EQ(LastText(), "USR_PWD was refused (longer than 16 characters); no password set");
  EXPECT_EQ(g_open_calls, 0);
  // A password that fits is taken again.
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR_PWD", "fits", 0), 1);
  g_open_result = D_ERR_ACCESS_DENIED;
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, nullptr), nullptr);
  EXPECT_EQ(std::string(g_last_auth.szPassword, strnlen(g_last_auth.szPassword, 16)), "fits");
  ERR_clear_error();
}

// Address and user hold no secret: refused outright, by name. OpenSSL's
// configuration module reads nothing of the section after a refused
// command, so every key load names the refused setting too, before any
// connection, and never falls back to another address.
TEST_F(EngineOps, AnOverlongAddressOrUserIsNamedAtTheCommandAndAtEveryKeyLoad) {
  ASSERT_TRUE(Init());
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "IP", "127.0.29.7", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, "USR", "alice", 0), 1);
  const struct {
    const char* command;
    std::string value;
    int reason;
    const char* text;
    const char* good;
  } cases[] = {
      {"IP", std::string(40, '1'), velkor::kReasonAddressRefused, "IP was refused (longer than 32 characters); no address set",
       "127.0.29.8"},
      {"USR", std::string(17, 'u'), velkor::kReasonUserRefused, "USR was refused (longer than 16 characters); no user set",
       "bob"},
  };
  char password[] = "s3cret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ERR_clear_error();
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e_, c.command, c.value.c_str(), 0), 0);
    EXPECT_EQ(LastReason(), c.reason);
    EXPECT_EQ(LastText(), c.text);
    for (int load = 0; load < 2; ++load) {
      ERR_clear_error();
      EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
      EXPECT_EQ(LastReason(), c.reason);
    }
    EXPECT_EQ(g_open_calls, 0);
    // A value that fits clears the refusal.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e_, c.command, c.good, 0), 1);
  }
  g_open_result = D_ERR_ACCESS_DENIED;
  ERR_clear_error();
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
  EXPECT_EQ(g_open_calls, 1);
  EXPECT_STREQ(g_last_auth.szAddr, "127.0.29.8");
  EXPECT_STREQ(g_last_auth.szUserId, "bob");
  ERR_clear_error();
}

TEST_F(EngineOps, AnEnvironmentAddressLongerThanTheRecordFieldIsRefused) {
  ::setenv(velkor::kEnvAddress, std::string(128, 'h').c_str(), 1);
  ASSERT_TRUE(Init());
  ::unsetenv(velkor::kEnvAddress);
  char password[] = "s3cret";
  EXPECT_EQ(ENGINE_load_private_key(e_, "key", nullptr, password), nullptr);
  EXPECT_EQ(LastReason(), velkor::kReasonTooLong);
  EXPECT_EQ(g_open_calls, 0);
  ERR_clear_error();
}

TEST_F(EngineOps, PrivateOperationsRefuseOtherPaddingsAndKeysWithoutARecord) {
  ASSERT_TRUE(Init());
  RSA* rsa = RSA_new_method(e_);
  ASSERT_NE(rsa, nullptr);
  unsigned char in[32] = {}, out[512] = {};
  for (int padding : {RSA_NO_PADDING, RSA_PKCS1_OAEP_PADDING, RSA_PKCS1_PSS_PADDING}) {
    ERR_clear_error();
    EXPECT_EQ(RSA_meth_get_priv_enc(RSA_get_method(rsa))(sizeof(in), in, out, rsa, padding), -1);
    EXPECT_EQ(LastReason(), velkor::kReasonBadPadding);
    EXPECT_EQ(LastText(), "unsupported padding: the engine signs and decrypts with PKCS#1 v1.5 only");
    EXPECT_EQ(LastFunction(), "VELKOR_PRIVATE_ENCRYPT");
    ERR_clear_error();
    EXPECT_EQ(RSA_meth_get_priv_dec(RSA_get_method(rsa))(sizeof(in), in, out, rsa, padding), -1);
    EXPECT_EQ(LastReason(), velkor::kReasonBadPadding);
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
