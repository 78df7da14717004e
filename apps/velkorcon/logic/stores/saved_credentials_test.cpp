// SPDX-License-Identifier: Apache-2.0
#include "stores/saved_credentials.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <map>

#include "stores/cloud_accounts.h"
#include "stores/credential_store.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "test_catalogue.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Drives the saved-login functions against a store file that the tests damage, open to other modes
// or give to another owner between calls, then checks return values, outputs, messages and the
// provider's login and host. Refusals arrive in `messages_` as "caption: text", while other store
// failures are looked for in the log or in a failure handler. The count of attempts is shared by
// the whole process, so a test that expects a further refusal to be said calls `BeginStoreAttempt`
// first. Tests that change a mode or owner and then read the entry back restore the store before
// that read.
class SavedCredentialsTest : public vq_test::ConsoleEnvTest {};

using vq_test::LogLines;

// `StoreFailureText` strips trailing periods from the reason in a loop and lets the format add
// one, so a reason ending in two periods still gives a line ending in one. An empty reason leaves
// the bare ": ." of the format.
TEST(StoreFailureText, OnePeriodWhateverTheReasonEndsWith) {
  const struct {
    const char* verb;
    const char* reason;
    const char* line;
  } cases[] = {
      {"Reading", "refusing to use it.", "Reading password for \"t\" failed: refusing to use it."},
      {"Writing", "credential store is corrupt", "Writing password for \"t\" failed: credential store is corrupt."},
      {"Deleting", "No configuration folder for the current user..",
       "Deleting password for \"t\" failed: No configuration folder for the current user."},
      {"Reading", "", "Reading password for \"t\" failed: ."},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreFailureText(c.verb, "t", c.reason), c.line);
}

// A stored login whose secret is not UTF-8 text (no program of the system
// writes one) is refused where it is read, with the store's words, and
// nothing is copied from it: the provider's login stays as it was.
TEST_F(SavedCredentialsTest, ALoginWhoseSecretIsNotUtf8IsRefusedWhereItIsRead) {
  // This target is neither an HSM login nor a cloud password, so `SaveSecret` writes one entry and
  // no provider login. The last check in the loop depends on the provider having none.
  ASSERT_TRUE(SaveSecret("x", "y", "velkor_other"));  // the folder and the file with their modes
  // The store file holds target, user and secret as hex pairs, so "t" (0x74) becomes "74". The
  // loop variable is unsigned because a byte such as 0xff held in a signed char would give a
  // negative index into `digits`.
  auto hex = [](std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  // `whole` tells whether the bytes are valid UTF-8, and so whether the login may be read at all.
  // The first valid row mixes sequences of two, three and four bytes, so the check must not pass
  // ASCII alone.
  const struct {
    const char* secret;
    bool whole;
  } rows[] = {
      {"Op-\xff\xfe", false},
      {"\xc3", false},             // cut inside a character
      {"\xed\xa0\x80pw", false},   // a UTF-16 surrogate written as UTF-8
      {"\xc0\xafpw", false},       // an over-long form
      {"Op-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"plain-pw", true},
  };
  for (const auto& row : rows) {
    // The trace is in hex because several of the secrets are not printable text.
    SCOPED_TRACE(hex(row.secret));
    // The entry is written straight into the file because `SaveSecret` refuses a secret that is
    // not UTF-8. The write replaces the whole content, so the HSM login becomes the sole entry.
    vq_test::WriteWholeFile(vq::platform::CredentialStorePath(),
                            "velkor-credentials 1\n" + hex(kHsmUserTarget) + " " + hex("op@10.0.0.5") + " " +
                                hex(row.secret) + "\n");
    messages_.clear();
    // Each row needs an attempt of its own, or the refusal of the second bad row would count as
    // already said and `messages_` would stay empty.
    BeginStoreAttempt();
    // Both outputs start with a marker. `LoadSecret` returns before clearing them when the store
    // is refused, so "before" must survive a bad row.
    std::string user = "before";
    vq::SecureString password("before");
    EXPECT_EQ(LoadSecret(kHsmUserTarget, &user, &password), row.whole);
    // `SecretStoreUsable` works by reading the console's own HSM login, so a damaged secret in
    // that entry makes the answer false even though the file itself parses.
    EXPECT_EQ(SecretStoreUsable(), row.whole);
    EXPECT_EQ(GetSecretUser(kHsmUserTarget), row.whole ? "op@10.0.0.5" : "");
    EXPECT_EQ(GetStoredHsmAddress(), row.whole ? "10.0.0.5" : "");
    if (row.whole) {
      EXPECT_TRUE(messages_.empty());
      EXPECT_EQ(GetSecretPassword(kHsmUserTarget).view(), row.secret);
      continue;
    }
    EXPECT_EQ(user, "before");
    EXPECT_EQ(password.view(), "before");
    EXPECT_TRUE(GetSecretPassword(kHsmUserTarget).empty());
    // The entry is in the file, but `ReadStored` turns its status into `kCorruptStore`, and
    // `SecretExists` answers true for `kOk` alone.
    EXPECT_FALSE(SecretExists(kHsmUserTarget));
    // Said once for the attempt, in the store's words.
    EXPECT_EQ(messages_, std::vector<std::string>{
                             "Credential store not read: The credential store could not be read.\nCredential "
                             "velkor_hsmuser is damaged (Credential secret is not valid UTF-8 text.); it is not used."});
    // What the pages copy into the provider is what they read: nothing.
    EXPECT_EQ(ConfigureCspForHsm(GetStoredHsmAddress(), GetSecretUser(kHsmUserTarget),
                                 GetSecretPassword(kHsmUserTarget).view()),
              -1);
    // The platform's read is used directly because its status tells a missing entry from a refused
    // store, which an empty user name from `GetSecretUser` would not.
    vq::platform::StoredCredential provider;
    EXPECT_EQ(vq::platform::CredStoreRead(kCspHsmTarget, &provider), vq::platform::CredStatus::kNotFound);
  }
}

// A refused store is one state: a write, a renewal, reads and a delete in
// one attempt are said once, by the store's box (never again as a log line,
// which would reach the person as another box), and each call answers
// false or reads as "no stored login".
TEST_F(SavedCredentialsTest, ARefusedStoreIsSaidOncePerAttemptAndNeverInTheLog) {
  // The provider's target does not contain `velkor_hsmuser`, so the save writes this entry and
  // nothing follows from it.
  ASSERT_TRUE(SaveSecret("csp", "very-secret-pw", kCspHsmTarget));
  const std::string path = vq::platform::CredentialStorePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  LogLines log;
  // This is the first refusal of the attempt: it marks the attempt as told, and the calls below
  // find the mark and add no message of their own.
  EXPECT_FALSE(SaveSecret("csp", "other-pw", kCspHsmTarget));
  // The old password given here is the right one, so the false comes from the refused read. The
  // renewal stops there and does not reach its write.
  EXPECT_FALSE(RenewSecretPassword(kCspHsmTarget, "csp", "very-secret-pw", "new-pw"));
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
  EXPECT_TRUE(GetSecretPassword(kCspHsmTarget).empty());
  EXPECT_FALSE(SecretExists(kCspHsmTarget));
  EXPECT_FALSE(DeleteSecret(kCspHsmTarget));
  EXPECT_FALSE(SecretStoreUsable());
  // wxLog may hold lines back until it is flushed; without this the next check could pass while a
  // line was still waiting.
  wxLog::FlushActive();
  // The streamed `front()` is evaluated when the check fails, that is, when there is a line to
  // show, so the empty vector is not touched.
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
  const std::string refusal = "Credential store not read: The credential store could not be read.\nCredential store folder " +
                              folder + " must be owned by the user with mode 0700 (has 0755); refusing to use it.";
  EXPECT_EQ(messages_, std::vector<std::string>{refusal});
  // The next attempt says it again, once.
  BeginStoreAttempt();
  // `messages_` is not cleared between the two attempts. These two calls together add one message,
  // which makes two in all.
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
  EXPECT_FALSE(DeleteSecret(kCspHsmTarget));
  EXPECT_EQ(messages_, (std::vector<std::string>{refusal, refusal}));
  // The mode must be right again before the entry is read, or the read would be refused and would
  // not show what the store holds.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::string user;
  vq::SecureString password;
  ASSERT_TRUE(LoadSecret(kCspHsmTarget, &user, &password));
  EXPECT_EQ(password.view(), "very-secret-pw") << "nothing was written while refused";
  EXPECT_TRUE(SecretStoreUsable());
}

// An HSM login the store refuses points the provider at nothing: its
// address, user and password stay as they were.
TEST_F(SavedCredentialsTest, ARefusedHsmLoginWritesNothingOfTheProvider) {
  // An address after "@" makes this save write three things: the HSM login, the provider's login
  // "old" with the same password, and the provider's host 10.0.0.1.
  ASSERT_TRUE(SaveSecret("old@10.0.0.1", "old-pw", kHsmUserTarget));
  ASSERT_EQ(GetCspHost(), "10.0.0.1");
  const std::string path = vq::platform::CredentialStorePath();
  // The provider's host is in its own configuration file and its login is in the credential store,
  // so both files are copied here. The store's copy is also what repairs it after the loop.
  const std::string csp_before = vq_test::ReadWholeFile(GetCspIniPath());
  const std::string store_before = vq_test::ReadWholeFile(path);
  // The two passes reach the two refused states: 0644 is refused for its mode, and 0600 with
  // foreign content is refused as damaged. The second pass corrects the mode first, so that the
  // content alone is the cause.
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (mode == 0600) vq_test::WriteWholeFile(path, "not a store\n");
    BeginStoreAttempt();
    // For an HSM login `SaveSecret` first holds the present entry, so it can be put back later.
    // That read is refused here, and the call returns before writing anything.
    EXPECT_FALSE(SaveSecret("new@10.0.0.2", "new-pw", kHsmUserTarget));
    EXPECT_FALSE(SaveHsmSecret("op", "pw", "SN1"));
    EXPECT_NE(ConfigureCspForHsm("10.0.0.3", "csp", "pw"), 0);
    EXPECT_NE(ConfigureCspForHsm("", "", ""), 0);
    EXPECT_EQ(vq_test::ReadWholeFile(GetCspIniPath()), csp_before);
  }
  // The second pass replaced the store's content, so the saved copy goes back before the
  // provider's login can be read.
  vq_test::WriteWholeFile(path, store_before);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(GetCspUser(), "old");
  EXPECT_EQ(GetCspPassword().view(), "old-pw");
}

TEST_F(SavedCredentialsTest, EveryTargetRoundTrips) {
  ASSERT_TRUE(WriteSetting("currentacc", "/services", "acc1"));
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"velkor_hsmuser", {"master@10.0.0.1", "pw-1"}},
      {"velkor_hsmuserSN123", {"master", "58206914"}},
      {"velkor_csphsm", {"csp", "pw-csp"}},
      {"velkor_p11hsm", {"p11", ""}},
      {"velkor_cspcloud", {"a@x.com", "api-key"}},
      {"velkor_cloud_apikey_acc1", {"a@x.com", "api-key"}},
      {"velkor_cloud_masterkey_acc1", {"a@x.com", "master-key \xc3\xa9"}},
      {"velkor_cloud_password_acc1", {"a@x.com", "cloud pw"}},
  };
  // Each entry is read back right after its own save because rows affect one another: the two HSM
  // rows also write `velkor_csphsm` with the user "master", which the third row then replaces with
  // "csp".
  for (const auto& [target, cred] : cases) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(SaveSecret(cred.first, cred.second, target));
    std::string user;
    vq::SecureString password;
    ASSERT_TRUE(LoadSecret(target, &user, &password));
    EXPECT_EQ(user, cred.first);
    EXPECT_EQ(password.view(), cred.second);
    EXPECT_EQ(GetSecretUser(target), cred.first);
    EXPECT_EQ(GetSecretPassword(target).view(), cred.second);
    EXPECT_TRUE(SecretExists(target));
  }
  // Saving an HSM login reads entries that may not exist yet. A missing entry is no failure, so it
  // must not leave a message.
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SavedCredentialsTest, HsmLoginBecomesTheCspLoginAndPointsTheCspAtItsHsm) {
  // The last address is the fallback of `SaveSecret`. It is set to a value of its own so that the
  // checks can tell which source the provider's host came from.
  ASSERT_TRUE(WriteSetting("lastip", "/general", "10.9.9.9"));
  SaveSecret("master@10.0.0.1", "pw", kHsmUserTarget);
  EXPECT_EQ(GetCspUser(), "master");
  EXPECT_EQ(GetCspPassword().view(), "pw");
  EXPECT_EQ(GetCspHost(), "10.0.0.1");
  EXPECT_EQ(GetCspPort(), "4433");

  // "op" carries no address, so the serial is taken from the target: `velkor_hsmuserSN7` without
  // its prefix gives "SN7", and the `IP` setting of that serial gives 10.0.0.7.
  ASSERT_TRUE(WriteSetting("IP", "SN7", "10.0.0.7"));
  // A port other than the expected one is set first, to show that saving an HSM login brings the
  // port back to 4433 along with the new host.
  ASSERT_TRUE(SetCspPort("1"));
  EXPECT_TRUE(SaveHsmSecret("op", "pw7", "SN7"));
  EXPECT_EQ(GetCspUser(), "op");
  EXPECT_EQ(GetCspHost(), "10.0.0.7");
  EXPECT_EQ(GetCspPort(), "4433");

  // Neither an address nor a known serial: the last address.
  EXPECT_TRUE(SaveHsmSecret("op", "pw8", "SN8"));
  EXPECT_EQ(GetCspHost(), "10.9.9.9");
}

// With an empty serial the target would be exactly `velkor_hsmuser`. `SaveHsmSecret` returns
// before it calls `SaveSecret`, so neither that entry nor the provider's login changes.
TEST_F(SavedCredentialsTest, PerHsmTargetWithEmptySerialIsRefused) {
  SaveSecret("master@10.0.0.1", "pw", kHsmUserTarget);
  EXPECT_FALSE(SaveHsmSecret("other", "x", ""));
  EXPECT_EQ(GetSecretUser(kHsmUserTarget), "master@10.0.0.1");
  EXPECT_EQ(GetCspUser(), "master");
}

TEST_F(SavedCredentialsTest, CloudPasswordKeepsOrDropsTheApiKeyByEmail) {
  ASSERT_TRUE(WriteSetting("currentacc", "/services", "acc1"));
  // `SaveSecret` builds this same name from the password's target: it cuts
  // `velkor_cloud_password_` off and puts `velkor_cloud_apikey_` before the remaining "acc1".
  const std::string api = std::string(kCloudApiKeyPrefix) + "acc1";
  SaveSecret("a@x.com", "key", api);
  SaveSecret("a@x.com", "pw", std::string(kCloudPasswordPrefix) + "acc1");
  EXPECT_TRUE(SecretExists(api));
  SaveSecret("b@x.com", "pw", std::string(kCloudPasswordPrefix) + "acc1");
  EXPECT_FALSE(SecretExists(api));
  // With no key stored, its user reads as empty and differs from the e-mail, so a delete is still
  // tried. It finds nothing, which `DeleteSecret` does not report.
  SaveSecret("b@x.com", "pw", std::string(kCloudPasswordPrefix) + "acc1");  // none there: nothing to delete
  EXPECT_FALSE(SecretExists(api));
}

TEST_F(SavedCredentialsTest, AbsentTarget) {
  // The outputs start filled because an absent entry must clear them and still return true,
  // whereas a refused store returns false and leaves them alone.
  std::string user = "u";
  vq::SecureString password(std::string("p"));
  EXPECT_FALSE(SecretExists("velkor_p11hsm"));
  EXPECT_TRUE(LoadSecret("velkor_p11hsm", &user, &password));
  EXPECT_EQ(user, "");
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(GetStoredHsmAddress(), "");
  // False here means that nothing was deleted. `DeleteSecret` gives the same answer for a refused
  // store, so the result alone does not tell the two apart.
  EXPECT_FALSE(DeleteSecret("velkor_p11hsm"));
}

// The platform's causes reach a Portuguese reader inside Portuguese
// sentences: the damaged store's parenthesis and a refused write's reason.
TEST_F(SavedCredentialsTest, TheStoresCausesAreTranslatedInsideTheSentence) {
  const std::string damaged = "O repositório %s está danificado (%s).";
  // The keys must match the English forms in saved_credentials.cpp letter for letter, as the
  // translation is looked up by the full English text. The translated sentence keeps its "%s"
  // places in the same order, because `Fill` replaces them from left to right.
  vq_test::TestCatalogue catalogue({
      {"The credential store could not be read.", "Falha."},
      {"Credential store not read", "Erro"},
      {"Credential store %s is damaged (%s); it is not used.", damaged},
      {"cut short", "cortado"},
      {"data after its end", "dados após o fim"},
      {"entry %s fails its checksum", "a entrada %s falha na soma de verificação"},
      {"Writing password for \"%s\" failed: %s.", "Falha ao gravar \"%s\": %s."},
      // ASCII only: the log of a test runs in the C locale.
      {"Credential secret is not valid UTF-8 text.", "O segredo nao e texto UTF-8 valido."},
  });
  const std::string path = vq::platform::CredentialStorePath();
  ASSERT_TRUE(SaveSecret("csp", "pw", kCspHsmTarget));
  // A store of this form ends with a line "end N". The rows put text after that line, leave out
  // its final newline, and give entry 1 a checksum that does not match. The last cause also shows
  // a number carried over into the translated words.
  const struct {
    const char* content;
    const char* cause;
  } cases[] = {
      {"velkor-credentials 2\nend 0\nafter\n", "dados após o fim"},
      {"velkor-credentials 2\nend 0", "cortado"},
      {"velkor-credentials 2\n74 75 76 00000000\nend 1\n", "a entrada 1 falha na soma de verificação"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    vq_test::WriteWholeFile(path, c.content);
    ::chmod(path.c_str(), 0600);
    messages_.clear();
    BeginStoreAttempt();
    EXPECT_FALSE(SecretStoreUsable());
    // Two translations are nested here: the refusal's sentence is split into path and cause, and
    // the cause is then translated by itself before both are filled in.
    const std::string want = "Erro: Falha.\nO repositório " + path + " está danificado (" + c.cause + ").";
    EXPECT_EQ(messages_, std::vector<std::string>{want});
  }
  // A well-formed store with no entries is put back so that the next save fails because of its
  // secret and not because the store is damaged.
  vq_test::WriteWholeFile(path, "velkor-credentials 2\nend 0\n");
  ::chmod(path.c_str(), 0600);
  LogLines log;
  // The length is given, so exactly the two invalid bytes are passed. This failure is no refusal
  // of the store, so it is reported as a failed write and is expected in the log instead of in
  // `messages_`.
  EXPECT_FALSE(SaveSecret("csp", std::string_view("\xff\xfe", 2), kCspHsmTarget));
  wxLog::FlushActive();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Falha ao gravar \"velkor_csphsm\": O segredo nao e texto UTF-8 valido."),
            std::string::npos)
      << log.lines[0];
}

// A store write that fails is the console's own failure box: its caption,
// the whole line and the system's cause in the person's language, never the
// log's box. Run in a child under a file-size limit (SIGXFSZ ignored, as the
// window programs have it), so the store's write fails part way.
TEST_F(SavedCredentialsTest, AFailedStoreWriteIsTheFailureBoxInThePersonsLanguage) {
  ASSERT_TRUE(SaveSecret("csp", "pw", kCspHsmTarget));
  // The size limit, the ignored signal and the failure handler apply to a whole process. A child
  // keeps them away from the tests that follow, and an unprivileged process could not raise the
  // hard limit again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vq_test::TestCatalogue catalogue({
        {"Writing password for \"%s\" failed: %s.", "Falha ao gravar \"%s\": %s."},
        {"Cannot write the credential store: %s", "Nao foi possivel gravar o repositorio: %s"},
        {"File too large", "Arquivo grande demais"},
        {"File not saved", "Arquivo nao salvo"},
    });
    std::vector<std::string> said;
    SetFileWriteFailureHandler([&](const std::string& text, const std::string& caption) {
      said.push_back(caption + ": " + text);
    });
    LogLines log;
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // The store's first line, "velkor-credentials" with its version, is already 20 characters
    // long, so a limit of 16 bytes stops the write inside that line.
    limit.rlim_cur = limit.rlim_max = 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool saved = SaveSecret("csp", std::string(64, 'x'), kCspHsmTarget);
    wxLog::FlushActive();
    // The text is built in three layers: the failed write, the store's cause and the system's own
    // words. The child can hand back just its exit status, so that is 0 when the save failed, this
    // text was the single report and the log stayed empty. `_exit` skips the test framework's
    // cleanup in the child.
    const std::vector<std::string> want{
        "Arquivo nao salvo: Falha ao gravar \"velkor_csphsm\": Nao foi possivel gravar o repositorio: Arquivo grande "
        "demais."};
    ::_exit(!saved && said == want && log.lines.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The write that stopped part way must not have harmed the stored login: the parent still reads
  // the first password.
  EXPECT_EQ(GetSecretPassword(kCspHsmTarget).view(), "pw");
}

// A store its owner cannot read is refused for what it is, as a store open
// to others is, rather than failing with the system's bare words.
TEST_F(SavedCredentialsTest, AStoreItsOwnerCannotReadIsRefused) {
  ASSERT_TRUE(SaveSecret("csp", "pw", kCspHsmTarget));
  const std::string path = vq::platform::CredentialStorePath();
  // Mode 0200 takes the owner's own read permission away. The message must name the mode, not
  // repeat the system's error for a failed open.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
  EXPECT_EQ(messages_, std::vector<std::string>{"Credential store not read: The credential store could not be read.\n"
                                                "Credential store " + path +
                                                " must be owned by the user with mode 0600 (has 0200); refusing to "
                                                "use it."});
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// A store or folder of another owner is refused naming that owner and the
// one it must have, in English and in the person's language; the mode
// alone would not tell what is wrong.
TEST_F(SavedCredentialsTest, AStoreOfAnotherOwnerNamesBothOwners) {
  ASSERT_TRUE(SaveSecret("csp", "pw", kCspHsmTarget));
  const std::string path = vq::platform::CredentialStorePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // The text is copied before `getpwnam` is called, because that call may reuse the static record
  // `me` points to.
  const std::string mine = std::string(me->pw_name) + " (uid " + std::to_string(::geteuid()) + ")";
  const struct passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr) << "the system's daemon account";
  const uid_t daemon_uid = daemon->pw_uid;
  // A known account is shown by name and number, while an owner without an account is shown by the
  // number alone. The last row changes the folder, whose message asks for mode 0700 instead of
  // 0600.
  const struct {
    std::string changed;  // the store file or its folder
    uid_t owner;
    std::string owner_text;
    bool folder;
  } rows[] = {
      {path, daemon_uid, "daemon (uid " + std::to_string(daemon_uid) + ")", false},
      {path, 54321, "uid 54321", false},
      {folder, 54321, "uid 54321", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changed + " owned by " + row.owner_text);
    // A group of -1 leaves the group as it is, so the owner is the one thing that differs from a
    // store that is accepted.
    ASSERT_EQ(::chown(row.changed.c_str(), row.owner, static_cast<gid_t>(-1)), 0) << "needs the right to chown";
    const std::string english =
        row.folder ? "Credential store folder " + folder + " is owned by " + row.owner_text +
                         " with mode 0700; it must be owned by " + mine + " with mode 0700; refusing to use it."
                   : "Credential store " + path + " is owned by " + row.owner_text + " with mode 0600; it must be "
                                                                                     "owned by " +
                         mine + " with mode 0600; refusing to use it.";
    messages_.clear();
    BeginStoreAttempt();
    EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
    // The first line says the store could not be read; the second, why.
    EXPECT_EQ(messages_, std::vector<std::string>{
                             "Credential store not read: The credential store could not be read.\n" + english});
    {
      vq_test::TestCatalogue catalogue({
          {"Credential store %s is owned by %s with mode %s; it must be owned by %s with mode 0600; refusing to use "
           "it.",
           "O repositorio %s pertence a %s (modo %s); deve pertencer a %s (modo 0600)."},
          {"Credential store folder %s is owned by %s with mode %s; it must be owned by %s with mode 0700; refusing "
           "to use it.",
           "A pasta %s pertence a %s (modo %s); deve pertencer a %s (modo 0700)."},
      });
      const std::string translated =
          row.folder ? "A pasta " + folder + " pertence a " + row.owner_text + " (modo 0700); deve pertencer a " +
                           mine + " (modo 0700)."
                     : "O repositorio " + path + " pertence a " + row.owner_text + " (modo 0600); deve pertencer a " +
                           mine + " (modo 0600).";
      // "Credential store %s" would also match the start of the folder's sentence. The ending
      // tells them apart, as the file's form requires mode 0600 and the folder's 0700, so each
      // text finds its own translation.
      EXPECT_EQ(TranslatedRefusal(english), translated);
    }
    // The owner is put back before the next row, which otherwise would meet two faults at once,
    // and before the final read of the password.
    ASSERT_EQ(::chown(row.changed.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
  EXPECT_EQ(GetSecretPassword(kCspHsmTarget).view(), "pw") << "nothing was written while refused";
}

TEST_F(SavedCredentialsTest, StoredHsmAddress) {
  // The address is what follows the first "@", so "a@b@c" gives "b@c". For "master@" the cut
  // starts at the end of the text, which is allowed and gives an empty string.
  struct Case {
    std::string user, want;
  } cases[] = {{"master", ""}, {"master@", ""}, {"master@10.0.0.1", "10.0.0.1"}, {"a@b@c", "b@c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // The platform's write is used so that the user name is stored as given, without the
    // provider's login and host that `SaveSecret` would derive from it.
    ASSERT_EQ(vq::platform::CredStoreWrite(kHsmUserTarget, c.user, "pw", 2), vq::platform::CredStatus::kOk);
    EXPECT_EQ(GetStoredHsmAddress(), c.want);
  }
}

TEST_F(SavedCredentialsTest, EmptyPasswordIsAnEmptySecret) {
  SaveSecret("p11", "", kP11HsmTarget);
  // `GetSecretPassword` returns empty text for an absent entry too, so this check is what shows
  // that the entry was stored.
  EXPECT_TRUE(SecretExists(kP11HsmTarget));
  EXPECT_TRUE(GetSecretPassword(kP11HsmTarget).empty());
}

TEST_F(SavedCredentialsTest, StoreWithWiderPermissionsIsRefusedWithoutTheSecret) {
  SaveSecret("csp", "very-secret-pw", kCspHsmTarget);
  const std::string path = vq::platform::CredentialStorePath();
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::string user = "before";
  vq::SecureString password(std::string("untouched"));
  EXPECT_FALSE(LoadSecret(kCspHsmTarget, &user, &password));
  EXPECT_EQ(user, "before");
  EXPECT_EQ(password.view(), "untouched");
  EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
  EXPECT_FALSE(DeleteSecret(kCspHsmTarget));
  EXPECT_FALSE(SecretExists(kCspHsmTarget));
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(messages_.empty());
  for (const std::string& m : messages_) {
    // Searching backwards from position 0 can match there alone, so this tests how the message
    // starts.
    EXPECT_EQ(m.rfind("Credential store not read: The credential store could not be read.\nCredential store ", 0), 0u)
        << m;
    EXPECT_NE(m.find(path), std::string::npos) << m;
    EXPECT_NE(m.find("0600"), std::string::npos) << m;
    EXPECT_EQ(m.find("very-secret-pw"), std::string::npos);
  }
}

TEST_F(SavedCredentialsTest, AFolderOpenToOthersIsNamedWithTheModeItNeedsEveryTime) {
  SaveSecret("csp", "very-secret-pw", kCspHsmTarget);
  const std::string path = vq::platform::CredentialStorePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  // As "mkdir -p" leaves it under a usual umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The second pass shows that a refusal is said again when a new attempt begins, even though the
  // cause has not changed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    BeginStoreAttempt();
    messages_.clear();
    EXPECT_EQ(GetSecretUser(kCspHsmTarget), "");
    ASSERT_EQ(messages_.size(), 1u) << attempt;
    EXPECT_EQ(messages_[0], "Credential store not read: The credential store could not be read.\nCredential store folder " +
                                folder + " must be owned by the user with mode 0700 (has 0755); refusing to use it.");
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// A password change renews the saved entry only for the login it holds: an
// entry saved without a user, or without a password, is nobody's login and
// is never rewritten by a change whose user or old password is empty.
TEST_F(SavedCredentialsTest, RenewingNeverMatchesAnEmptyUserOrPassword) {
  // In the last three rows the stored and given values are equal, so a plain comparison would
  // match them. They fail because `RenewSecretPassword` turns down an empty user or old password
  // before it reads the store.
  const struct {
    const char* what;
    const char* saved_user;
    const char* saved_password;
    const char* user;
    const char* old_password;
    bool renewed;
  } cases[] = {
      {"the login it holds", "op1", "Old-pass-1", "op1", "Old-pass-1", true},
      {"another user", "op1", "Old-pass-1", "op2", "Old-pass-1", false},
      {"another old password", "op1", "Old-pass-1", "op1", "Old-pass-2", false},
      {"an empty user on an entry without one", "", "Old-pass-1", "", "Old-pass-1", false},
      {"an empty old password on an entry without one", "op1", "", "op1", "", false},
      {"both empty on an empty entry", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved_password = c.saved_password;
    ASSERT_EQ(vq::platform::CredStoreWrite(kCspHsmTarget, c.saved_user, saved_password.data(), saved_password.size()),
              vq::platform::CredStatus::kOk);
    EXPECT_EQ(RenewSecretPassword(kCspHsmTarget, c.user, c.old_password, "New-pass-9"), c.renewed);
    // The entry is read back through the platform, so the check sees what is stored: the new
    // password after a renewal, the old one otherwise, and the same user in both cases.
    vq::platform::StoredCredential stored;
    ASSERT_EQ(vq::platform::CredStoreRead(kCspHsmTarget, &stored), vq::platform::CredStatus::kOk);
    EXPECT_EQ(stored.user, c.saved_user) << "the user stays";
    const std::string now(reinterpret_cast<const char*>(stored.secret.data()), stored.secret.size());
    EXPECT_EQ(now, c.renewed ? std::string("New-pass-9") : saved_password);
  }
}

}  // namespace
}  // namespace velkorcon

namespace velkorcon {
namespace {

// A damaged store is named in the person's language, its reason included:
// the platform's English reason never reaches a translated box.
class DamagedStoreTextTest : public vq_test::ConsoleEnvTest {};

TEST_F(DamagedStoreTextTest, TheReasonIsTranslatedToo) {
  // The map serves both the catalogue and the expected text, which is looked up by the English
  // reason, so the two cannot drift apart.
  const std::map<std::string, std::string> pt = {
      {"Credential store %s is damaged (%s); it is not used.", "Repositorio %s danificado (%s); nao usado."},
      {"The credential store could not be read.", "Falha no repositorio."},
      {"cut short", "interrompido"},
      {"not in the expected format", "fora do formato"},
      {"data after its end", "dados depois do fim"},
      {"entries missing", "faltam entradas"},
      {"two entries for one target", "duas entradas"},
      {"entry %s fails its checksum", "entrada %s com soma errada"},
      {"entry %s is malformed", "entrada %s malformada"},
  };
  // The first content has no newline at its end and counts as cut short. The second is a complete
  // line, but not one a store begins with.
  const struct {
    const char* content;
    const char* english;  // the platform's reason
  } cases[] = {
      {"velkor credentials", "cut short"},
      {"this is no store\n", "not in the expected format"},
  };
  // A real save first creates the folder and file with the modes the store accepts, so that the
  // content is what gets refused below.
  ASSERT_TRUE(SaveSecret("u", "p", kCspHsmTarget));
  const std::string store = vq::platform::CredentialStorePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    vq_test::WriteWholeFile(store, c.content);
    vq_test::TestCatalogue catalogue(pt);
    messages_.clear();
    BeginStoreAttempt();
    std::string user;
    vq::SecureString password;
    EXPECT_FALSE(LoadSecret(kCspHsmTarget, &user, &password));
    ASSERT_EQ(messages_.size(), 1u);
    // The parentheses are part of the search, so the translated reason must stand in its place
    // inside the sentence. The next check makes sure that the English reason is not there as well.
    EXPECT_NE(messages_[0].find("(" + pt.at(c.english) + ")"), std::string::npos) << messages_[0];
    EXPECT_EQ(messages_[0].find(c.english), std::string::npos) << messages_[0];
  }
}

}  // namespace
}  // namespace velkorcon
