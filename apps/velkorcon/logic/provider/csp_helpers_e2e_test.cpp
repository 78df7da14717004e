// SPDX-License-Identifier: Apache-2.0
// The backup, binding and provider-test helpers and the partition's key
// list, against the simulated HSM.
#include "provider/csp_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "hsm/hsm_key_cert_pairs.h"
#include "hsm/hsm_session.h"
#include "stores/saved_credentials.h"
#include "scripted_interaction.h"

namespace velkorcon {
namespace {

// Runs the helpers end to end against the simulated HSM. ScriptedInteraction supplies the typed
// answers and records prompts and messages, while Connections() and Seen() show what reached the
// simulator, so a test can prove that a refused action sent nothing. StoreLogin() gives the
// helpers the login they open their session with; tests that leave it out exercise the opener's
// failure. Control() talks to the simulator directly, to prepare keys or to read back state
// without going through the code under test.
constexpr int kBackupRequest = 13;
constexpr int kBackupExRequest = 65;
constexpr int kBindRequest = 522;
constexpr DWORD kVsBoundAttribute = 24;

class CspHelpersSim : public vq_test::ConsoleSimTest {
 protected:
  // Makes the key through the simulator's control channel. An answer without an "ok" field counts
  // as failure.
  static bool Generate(const std::string& name, int alg) {
    return Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name}, {"alg", alg},
                    {"attrs", 0}})
        .value("ok", false);
  }
  static void Put(const std::string& name, int alg) {
    const nlohmann::json put = Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name},
                                        {"alg", alg}, {"attrs", 0}, {"data_hex", "3082"}});
    // A fatal assertion in a helper leaves only the helper: the calling test runs on, though it is
    // marked failed.
    ASSERT_TRUE(put.value("ok", false)) << put.dump();
  }
  static bool FileExists(const std::string& path) {
    struct stat st {};
    // An empty file counts as absent, so a backup that only created its file does not pass.
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  }
  // The HSM's information document, as anyone may read it.
  static uint32_t VsBound() {
    // Each failure has its own value, so a failed check shows where it stopped: 99 for no session,
    // 98 for no information document, 97 for an attribute that was not filled in. None can be
    // mistaken for the 0 and 1 the tests expect.
    ScopedHsmSession session;
    if (OpenAnonymousSession(sim().addr(), session.out()) != D_SUCCESS) return 99;
    HP11ATTRCTX info = nullptr;
    if (DGetHSMP11Info(session.get(), &info, 0) != D_SUCCESS) return 98;
    uint32_t bound = 97;
    DWORD length = sizeof(bound);
    ReadP11InfoAttr(info, kVsBoundAttribute, &bound, &length);
    DDestroyHSMP11Info(&info, 0);
    return bound;
  }
};

TEST_F(CspHelpersSim, BackupPasswordRulesAndPrompts) {
  StoreLogin();
  const std::string file = root_ + "/hsm.bkp";
  vq_test::ScriptedInteraction ui;
  // Taken before the first call, so the later comparison covers just what the refused password
  // caused.
  const size_t connections = Connections();
  ui.texts = {std::string("1234567")};
  EXPECT_EQ(BackupHsmData(file, 0), -1);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Enter 8 or more caracters: Please enter a password with 8 or more caracters");
  EXPECT_EQ(Connections(), connections) << "a short password opens no session";
  EXPECT_FALSE(FileExists(file));
  // Fatal, because the next lines index the first prompt.
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(ui.prompts[0].text,
            "Please enter a password for the backup file with at least 8 caracters and maximum of 32");
  EXPECT_EQ(ui.prompts[0].title, "Enter password");

  // Eight characters is the lowest accepted length. The file written here is the one the restores
  // below read.
  ui.texts = {std::string("12345678")};
  ASSERT_EQ(BackupHsmData(file, 0), D_SUCCESS);
  EXPECT_TRUE(FileExists(file));

  // A restore asks with the shorter prompt and keeps the same minimum.
  ui.texts = {std::string("1234567")};
  EXPECT_EQ(BackupHsmData(file, 1), -1);
  EXPECT_EQ(ui.prompts.back().text, "Please enter the backup file password");
  ui.texts = {std::string("12345678")};
  EXPECT_EQ(BackupHsmData(file, 2), D_SUCCESS);
  // Same length as the right password, so it passes the local length checks and the failure has to
  // come from the restore itself.
  ui.texts = {std::string("12345679")};
  EXPECT_NE(BackupHsmData(file, 1), D_SUCCESS) << "a wrong password restores nothing";
  // An empty optional stands for a closed prompt, unlike a typed text that is too short.
  ui.texts = {std::nullopt};
  EXPECT_EQ(BackupHsmData(file, 1), -1) << "cancelled";
}

// Past 32 characters the password is refused with a message, for backup
// and restore alike, and nothing reaches the HSM; 32 is taken whole.
TEST_F(CspHelpersSim, BackupPasswordOverThirtyTwoCharactersIsRefusedNeverCut) {
  StoreLogin();
  const std::string file = root_ + "/long.bkp";
  const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
  vq_test::ScriptedInteraction ui;
  const size_t connections = Connections();
  for (int direction : {0, 1}) {
    // Cleared each round, so the count of one message belongs to this direction alone.
    ui.messages.clear();
    ui.texts = {typed};
    EXPECT_EQ(BackupHsmData(file, direction), -1) << direction;
    ASSERT_EQ(ui.messages.size(), 1u) << direction;
    EXPECT_EQ(ui.messages[0].Line(), "Enter password: Answer too long! At most 32 characters may be typed.");
  }
  EXPECT_EQ(Connections(), connections) << "a refused password opens no session";
  EXPECT_FALSE(FileExists(file));

  // Exactly 32 is taken whole: the file opens with all of it and not with
  // one character less.
  const std::string exact = typed.substr(0, 32);
  ui.texts = {exact};
  ASSERT_EQ(BackupHsmData(file, 0), D_SUCCESS);
  // 31 characters lie within the 8 to 32 allowed, so the length checks let them through. Had the
  // backup dropped the last character, this password would have opened the file.
  ui.texts = {exact.substr(0, 31)};
  EXPECT_NE(BackupHsmData(file, 2), D_SUCCESS);
  ui.texts = {exact};
  EXPECT_EQ(BackupHsmData(file, 2), D_SUCCESS) << "the whole typed password opens the file";
}

TEST_F(CspHelpersSim, BackupWithoutStoredLoginReturnsTheOpenersCode) {
  vq_test::ScriptedInteraction ui;
  // A valid password takes the call past the prompt. The result then differs from -1, which shows
  // that it came from opening the session and not from a refusal.
  ui.texts = {std::string("12345678")};
  const int rv = BackupHsmData(root_ + "/none.bkp", 0);
  EXPECT_NE(rv, D_SUCCESS);
  EXPECT_NE(rv, -1);
  // Both request numbers are summed, so a backup sent under either would be noticed.
  EXPECT_EQ(Seen(kBackupRequest) + Seen(kBackupExRequest), 0u);
}

TEST_F(CspHelpersSim, BindMarksTheHsmBoundAndUnbindClearsIt) {
  // No stored console login: the opener's code, nothing sent.
  const int unbound = UnbindHsm();
  EXPECT_NE(unbound, D_SUCCESS);
  ScopedHsmSession probe;
  // Opening the same session directly yields the expected code, so the test need not fix its
  // number.
  EXPECT_EQ(unbound, OpenStoredSession(false, probe.out()));
  EXPECT_EQ(Seen(kBindRequest), 0u);

  StoreLogin();
  EXPECT_EQ(VsBound(), 0u);
  // The fields are separated by "|"; the second and third come back below as the simulator's "hsm"
  // and "account".
  ASSERT_EQ(BindHsm("1|HSM 0001|acct42|00112233445566778899AABBCCDDEEFF|https://vs.example.test/api"), D_SUCCESS);
  EXPECT_EQ(VsBound(), 1u);
  const nlohmann::json tools = Control({{"cmd", "tools"}, {"op", "get"}});
  EXPECT_EQ(tools["binding"]["hsm"], "HSM 0001");
  EXPECT_EQ(tools["binding"]["account"], "acct42");
  ASSERT_EQ(UnbindHsm(), D_SUCCESS);
  EXPECT_EQ(VsBound(), 0u);
  // Binding and unbinding travel under the same request number, so one of each makes 2. The
  // unbinding tried without a login added none.
  EXPECT_EQ(Seen(kBindRequest), 2u);
  Control({{"cmd", "tools"}, {"op", "reset"}});
}

TEST_F(CspHelpersSim, KeyListHoldsTheAsymmetricKeys) {
  StoreLogin();
  ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
  ASSERT_TRUE(Generate("rsa_key", ALG_RSA_2048));
  // The symmetric key is there to be left out: three keys are generated and two are expected in
  // the list.
  ASSERT_TRUE(Generate("aes_key", ALG_AES_256));
  ASSERT_TRUE(Generate("ec_key", ALG_ECC_SECP256R1));
  Put("rsa_key_cert", 13);
  HsmCertList list;
  // A leftover record, to show that loading replaces the list: appending would give three keys,
  // not two.
  list.keys.push_back({});
  vq_test::ScriptedInteraction ui;
  ASSERT_TRUE(LoadHsmKeyCertPairs(&list, false, true));
  ASSERT_EQ(list.keys.size(), 2u);
  std::map<std::string, const HsmKeyRecord*> by_name;
  // The map points into list.keys, so its entries may be used only until the list is loaded again
  // or changed.
  for (const HsmKeyRecord& key : list.keys) by_name[key.name] = &key;
  ASSERT_EQ(by_name.count("rsa_key"), 1u);
  ASSERT_EQ(by_name.count("ec_key"), 1u);
  EXPECT_EQ(by_name["rsa_key"]->algorithm, static_cast<uint32_t>(ALG_RSA_2048));
  // A lower bound instead of an exact size, which would depend on the encoding: a 2048-bit modulus
  // alone takes 256 bytes.
  EXPECT_GT(by_name["rsa_key"]->public_key_length, 200u);
  EXPECT_EQ(by_name["ec_key"]->algorithm, static_cast<uint32_t>(ALG_ECC_SECP256R1));
  EXPECT_GT(by_name["ec_key"]->public_key_length, 50u);
  EXPECT_TRUE(list.certificates.empty());
  EXPECT_TRUE(ui.messages.empty());

  // With the two flags swapped the same list receives the certificates, which the first load left
  // empty.
  ASSERT_TRUE(LoadHsmKeyCertPairs(&list, true, false));
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(list.certificates[0].object_name, "rsa_key_cert");
  EXPECT_EQ(list.certificates[0].count, 2u);
}

TEST_F(CspHelpersSim, KeyListWithoutSessionTellsAndKeepsTheList) {
  HsmCertList list;
  list.keys.push_back({});
  list.keys[0].name = "earlier";
  vq_test::ScriptedInteraction ui;
  // No login was stored, so the session cannot open. The load must say so once and leave the
  // earlier entry in place.
  EXPECT_FALSE(LoadHsmKeyCertPairs(&list, false, true));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "ERROR: Could not connect to HSM.");
  ASSERT_EQ(list.keys.size(), 1u);
  // This form reports the missing session through its return value; the message count stays at the
  // one shown by the call before.
  EXPECT_EQ(ReadHsmKeyCertPairs(&list, false, true), KeyLoadResult::kNoSession);
  EXPECT_EQ(ui.messages.size(), 1u) << "the worker's form shows nothing";
}

TEST_F(CspHelpersSim, ProviderTestReadsTheChildsStatus) {
  // The child: a script standing in for the console in its test modes.
  const std::string program = root_ + "/console.sh";
  // A null message means the error dialog is expected, with the code somewhere in its text. The
  // first two scripts exit with 100 only when given the right argument and otherwise with 3, so a
  // mixed-up argument fails the case. Exit status 255 is expected back as -1, the same byte read
  // as a signed number.
  struct Case {
    const char* script;
    bool cloud;
    int code;
    const char* message;
  } cases[] = {
      {"[ \"$1\" = /csp_call_test ] && exit 100; exit 3", false, 100, "OK: Connection OK!"},
      {"[ \"$1\" = /cloud_call_test ] && exit 100; exit 3", true, 100, "OK: Connection OK!"},
      {"exit 0", false, 0, nullptr},
      {"exit 255", false, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    vq_test::WriteWholeFile(program, std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod(program.c_str(), 0700);
    SetHsmCallTestProgram(program);
    // A fresh recorder for each case, so exactly one message is expected every time.
    vq_test::ScriptedInteraction ui;
    EXPECT_EQ(TestCspConnection(c.cloud), c.code);
    ASSERT_EQ(ui.messages.size(), 1u);
    if (c.message != nullptr) {
      EXPECT_EQ(ui.messages[0].Line(), c.message);
    } else {
      EXPECT_EQ(ui.messages[0].kind, MessageKind::kError);
      EXPECT_NE(ui.messages[0].text.find(std::to_string(c.code)), std::string::npos) << ui.messages[0].text;
    }
  }
  SetHsmCallTestProgram("");
}

}  // namespace
}  // namespace velkorcon
