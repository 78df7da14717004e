// SPDX-License-Identifier: Apache-2.0
#include "voraxopenssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "engine_settings.h"
#include "key_record.h"
#include "velkor_err.h"
#include "test_paths.h"

namespace {

// Tests the engine in-process: the loader's version check, binding by id, control commands, error
// texts and key records. EngineObject owns one OpenSSL engine; freeing the last reference to a
// bound one runs velkor_destroy, so methods and texts go with the last such object. Settings and
// error texts are shared by the whole process, and the Control fixture therefore resets the
// settings around each of its tests. One test reads the engine's source files at run time and
// needs the source tree.
struct EngineObject {
  EngineObject() : e(ENGINE_new()) {}
  ~EngineObject() { ENGINE_free(e); }
  ENGINE* e;
};

// The last error as ERR_error_string_n prints it: "error:CODE:LIB:FUNC:REASON".
std::string LastError() {
  // Peeking leaves the error in the queue, so a test can format the same error again later.
  unsigned long code = ERR_peek_last_error_all(nullptr, nullptr, nullptr, nullptr, nullptr);
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// A null name becomes an empty string, because a std::string cannot be built from null.
std::string LastErrorFunction() {
  const char* func = nullptr;
  ERR_peek_last_error_func(&func);
  return func ? func : "";
}

TEST(VCheck, AcceptsLoadersFromTheOldestSupportedVersionOn) {
  EXPECT_EQ(v_check(OSSL_DYNAMIC_OLDEST - 1), 0u);
  EXPECT_EQ(v_check(0x20000), 0u);  // the 1.0.2 loader's version
  EXPECT_EQ(v_check(OSSL_DYNAMIC_OLDEST), OSSL_DYNAMIC_VERSION);
  // A newer loader is answered with the module's own version, not with the loader's.
  EXPECT_EQ(v_check(OSSL_DYNAMIC_VERSION + 0x10000), OSSL_DYNAMIC_VERSION);
}

TEST(Binding, BindsOnlyUnderItsOwnIdCaseSensitive) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not compile here.
  for (const char* id : {static_cast<const char*>(nullptr), "velkor"}) {
    // A new engine each round: the first is destroyed before the second is bound, so with no other
    // engine bound the methods are made anew.
    EngineObject o;
    ERR_clear_error();
    ASSERT_EQ(velkor::bind_helper(o.e, id), 1);
    EXPECT_STREQ(ENGINE_get_id(o.e), "velkor");
    EXPECT_STREQ(ENGINE_get_name(o.e), "Velkor engine support");
    EXPECT_NE(ENGINE_get_RSA(o.e), nullptr);
    EXPECT_NE(ENGINE_get_EC(o.e), nullptr);
    EXPECT_STREQ(RSA_meth_get0_name(ENGINE_get_RSA(o.e)), "Velkor PKCS#1 RSA");
    // Compares the whole flag word, so an additional flag on the method fails the test as well.
    EXPECT_EQ(RSA_meth_get_flags(ENGINE_get_RSA(o.e)), RSA_METHOD_FLAG_NO_CHECK);
  }
  for (const char* id : {"Velkor", "dynamic", ""}) {
    EngineObject o;
    ERR_clear_error();
    EXPECT_EQ(velkor::bind_helper(o.e, id), 0) << id;
    EXPECT_EQ(ERR_peek_error(), 0u);  // refused without an error of its own
  }
}

// Binds an engine but never initialises it, so velkor_init does not run and FillFromEnvironment is
// not called. What the tests read back comes from their own commands.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::ResetSettings();
    ASSERT_EQ(velkor::bind_helper(o_.e, "velkor"), 1);
    // Empties the queue after binding, so that the tests see only errors they cause themselves.
    ERR_clear_error();
  }
  void TearDown() override { velkor::ResetSettings(); }
  EngineObject o_;
};

TEST_F(Control, CommandsSetTheSettingsByNameAndNumber) {
  EXPECT_EQ(ENGINE_ctrl_cmd_string(o_.e, "IP", "127.0.29.9", 0), 1);
  EXPECT_EQ(ENGINE_ctrl_cmd_string(o_.e, "USR", "alice", 0), 1);
  EXPECT_EQ(ENGINE_ctrl_cmd_string(o_.e, "USR_PWD", "s3cret", 0), 1);
  // NO_TLS is declared numeric, so OpenSSL converts "1" to a long and velkor_ctrl gets it as its
  // number argument; the string commands above arrive through the pointer instead.
  EXPECT_EQ(ENGINE_ctrl_cmd_string(o_.e, "NO_TLS", "1", 0), 1);
  auto s = velkor::CurrentSettings();
  EXPECT_EQ(s.address, "127.0.29.9");
  EXPECT_EQ(s.user, "alice");
  EXPECT_STREQ(s.password.c_str(), "s3cret");
  EXPECT_EQ(s.open_flags, static_cast<DWORD>(CLEAR_CONN));
  // 2 must select the encrypted connection: only 1 is documented as turning TLS off, so a nonzero
  // value is not enough.
  EXPECT_EQ(ENGINE_ctrl(o_.e, velkor::kCmdNoTls, 2, nullptr, nullptr), 1);
  EXPECT_EQ(velkor::CurrentSettings().open_flags, static_cast<DWORD>(ENCRYPTED_CONN));
}

// Calls velkor_ctrl directly, so that a null text and an unknown command number reach it. The long
// texts exceed their limits: 40 characters against 32 for the address, 17 against 16 for the user
// and 20 against 16 for the password.
TEST_F(Control, RefusalsRaiseTheEnginesErrorAndChangeNothing) {
  ASSERT_EQ(ENGINE_ctrl_cmd_string(o_.e, "IP", "127.0.29.9", 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd_string(o_.e, "USR_PWD", "s3cret", 0), 1);
  struct Case {
    int command;
    const char* text;
    int reason;
    int result;
  } cases[] = {
      // Named by their setting: OpenSSL reads nothing of the section after them.
      {velkor::kCmdAddress, "0123456789012345678901234567890123456789", velkor::kReasonAddressRefused, 0},
      {velkor::kCmdUser, "01234567890123456", velkor::kReasonUserRefused, 0},
      {velkor::kCmdAddress, nullptr, velkor::kReasonNoString, 0},
      {ENGINE_CMD_BASE + 4, nullptr, velkor::kReasonUnknownCommand, 0},
      // Reported as applied so that OpenSSL's configuration module never
      // quotes it; no password is left in force.
      {velkor::kCmdUserPassword, "01234567890123456789", velkor::kReasonTooLong, 1},
  };
  for (const auto& c : cases) {
    // Without this, an error left by the previous case could satisfy the checks of the next one.
    ERR_clear_error();
    EXPECT_EQ(velkor::velkor_ctrl(o_.e, c.command, 0, const_cast<char*>(c.text), nullptr), c.result) << c.command;
    const unsigned long code = ERR_peek_last_error();
    EXPECT_EQ(ERR_GET_LIB(code), velkor::LibraryCode());
    EXPECT_EQ(ERR_GET_REASON(code), c.reason);
    EXPECT_EQ(LastErrorFunction(), "CIPHER_DES_CBC_CODE");
  }
  // The address set at the start survives its refused replacement, but a refused password also
  // drops the earlier "s3cret", so no password is left to log in with.
  const auto s = velkor::CurrentSettings();
  EXPECT_EQ(s.address, "127.0.29.9");
  EXPECT_FALSE(s.has_password);
  EXPECT_TRUE(s.password_refused);
  // The refused password shows nowhere in the error.
  EXPECT_EQ(LastError().find("0123456789"), std::string::npos);
}

TEST_F(Control, ReasonTextsAndTheLibraryNameAreRegistered) {
  VELKOR_RAISE(velkor::kFuncLoadPrivateKey, velkor::kReasonNoPassword);
  EXPECT_NE(LastError().find(":velkor engine:"), std::string::npos) << LastError();
  EXPECT_NE(LastError().find("password not informed"), std::string::npos) << LastError();
  EXPECT_EQ(LastErrorFunction(), "VELKOR_LOAD_PRIVATE_KEY");
  VELKOR_RAISE(velkor::kFuncCtrl, velkor::kReasonUnknownCommand);
  // Code 125 has no row in the reason table, so OpenSSL prints the bare number.
  EXPECT_NE(LastError().find("reason(125)"), std::string::npos) << LastError();
  // Unloading and loading again registers the texts again.
  ERR_unload_VELKOR_strings();
  // Raised while the texts are unloaded. The same queued error prints without its text first and
  // with it after the reload, because the lookup happens at printing.
  VELKOR_RAISE(velkor::kFuncPrivateEncrypt, velkor::kReasonPrivateEncrypt);
  EXPECT_EQ(LastError().find("private encrypt failed"), std::string::npos);
  ERR_load_VELKOR_strings();
  EXPECT_NE(LastError().find("private encrypt failed"), std::string::npos) << LastError();
  ERR_clear_error();
}

// Every function code the engine's sources raise names its operation in
// ERR_print_errors: the rows are the codes the sources use.
TEST(ErrorTable, EveryRaisedFunctionHasAText) {
  // Maps names found in the source text to their values, which C++ cannot do at run time. A newly
  // raised code needs a row here.
  const std::map<std::string, int> codes = {
      {"kFuncLoadPrivateKey", velkor::kFuncLoadPrivateKey}, {"kFuncPrivateDecrypt", velkor::kFuncPrivateDecrypt},
      {"kFuncPrivateEncrypt", velkor::kFuncPrivateEncrypt}, {"kFuncCtrl", velkor::kFuncCtrl},
      {"kFuncEcdsaSign", velkor::kFuncEcdsaSign},           {"kFuncModExp", velkor::kFuncModExp},
      {"kFuncPublicDecrypt", velkor::kFuncPublicDecrypt},   {"kFuncPublicEncrypt", velkor::kFuncPublicEncrypt},
  };
  // Raised directly or handed to the session helper that raises with it.
  const std::regex raise(R"(\b(kFunc\w+)\b)");
  std::map<std::string, std::string> raised;  // code name -> first file raising it
  for (const auto& entry : std::filesystem::directory_iterator(std::string(vq_test::SourceDir()) + "/engines/engine_openssl")) {
    const std::string name = entry.path().filename().string();
    // velkor_err.cpp is skipped because its table names codes whether or not they are raised, and
    // test files because they raise codes of their own.
    if (entry.path().extension() != ".cpp" || name.find("_test") != std::string::npos || name == "velkor_err.cpp")
      continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    // Must be a named string that outlives the loop: the regex iterators point into it.
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), raise), end; m != end; ++m)
      raised.emplace((*m)[1].str(), name);
  }
  // Guards against an empty scan, with which the loop below would pass without checking anything.
  ASSERT_TRUE(raised.count("kFuncEcdsaSign")) << "no raising statement found in the sources";
  for (const auto& [code, file] : raised) {
    // Must be an ASSERT: going on with a missing name would make codes.at throw.
    ASSERT_TRUE(codes.count(code)) << code << " (" << file << ") is missing from this table";
    const char* text = velkor::FunctionText(codes.at(code));
    EXPECT_TRUE(text != nullptr && *text != '\0') << code << " raised in " << file << " has no function text";
  }
  ERR_clear_error();
  VELKOR_RAISE(velkor::kFuncEcdsaSign, velkor::kReasonDigestAlgorithm);
  EXPECT_EQ(LastErrorFunction(), "VELKOR_ECDSA_SIGN");
  ERR_clear_error();
}

// Tests both limits from each side: a 50-character key name and a 16-character password are kept
// whole, while 51 and 17 give null instead of a shortened text.
TEST(KeyRecord, KeepsWholeTextsAndRefusesLongerOnes) {
  const std::string id50(50, 'k'), pwd16(16, 'p');
  velkor::PRIV_KEY_VOR_APP_DATA* record = velkor::NewKeyRecord(id50.c_str(), pwd16.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->szKeyName), id50);
  EXPECT_EQ(std::string(record->szUsrPwd), pwd16);
  velkor::PRIV_KEY_VOR_APP_DATA* copy = velkor::CopyKeyRecord(record);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->szKeyName), id50);
  // The copy is a record of its own, so each of the two needs its own FreeKeyRecord.
  velkor::FreeKeyRecord(copy);
  velkor::FreeKeyRecord(record);
  EXPECT_EQ(velkor::NewKeyRecord(std::string(51, 'k').c_str(), "p"), nullptr);
  EXPECT_EQ(velkor::NewKeyRecord("k", std::string(17, 'p').c_str()), nullptr);
}

}  // namespace
