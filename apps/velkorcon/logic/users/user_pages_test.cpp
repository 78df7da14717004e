// SPDX-License-Identifier: Apache-2.0
#include "users/user_pages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stores/credential_store.h"

#include "hsm/hsm_users.h"
#include "stores/csp_config.h"
#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

using Names = std::vector<std::string>;

// Trusted users and the CSP user are filtered out by HSM name, and only then are the lists mapped
// to account names. In the "mapped" row hsm2 leaves the untrusted list, hsm1 becomes alice, and
// master and hsm3, which have no mapping entry, keep their own names.
TEST(ShareListsBuild, AllMinusTrustedMinusCspUserThenMapped) {
  const AdMapping mapping = ParseAdMapping("hsm1 alice x\nhsm2 bob y\n");
  // The CSP user is taken out of the untrusted list only, as the trusted list is copied whole: op
  // stays in it when it is already trusted. An empty CSP user equals none of the names, so it
  // removes nothing.
  const struct {
    const char* name;
    Names all, trusted;
    std::string csp;
    bool ad;
    Names untrusted, shown_trusted;
  } cases[] = {
      {"plain", {"master", "op", "hsm1", "hsm2"}, {"hsm2"}, "op", false, {"master", "hsm1"}, {"hsm2"}},
      {"CSP user never offered", {"op", "x"}, {}, "op", false, {"x"}, {}},
      {"trusted CSP user stays trusted", {"op", "x"}, {"op"}, "op", false, {"x"}, {"op"}},
      {"no CSP user", {"a", "b"}, {"b"}, "", false, {"a"}, {"b"}},
      {"mapped", {"master", "hsm1", "hsm2", "hsm3"}, {"hsm2"}, "", true, {"master", "alice", "hsm3"}, {"bob"}},
      {"without the flag unmapped", {"hsm1"}, {"hsm2"}, "", false, {"hsm1"}, {"hsm2"}},
  };
  for (const auto& c : cases) {
    const ShareLists lists = BuildShareLists(c.all, c.trusted, c.csp, c.ad, mapping);
    // The vectors are compared element by element, so the order of the input has to survive both
    // the filter and the mapping.
    EXPECT_EQ(lists.untrusted, c.untrusted) << c.name;
    EXPECT_EQ(lists.trusted, c.shown_trusted) << c.name;
  }
}

// An entry with an empty account name differs from having no entry: hsm1 maps to nothing and
// disappears from the trusted list, while hsm3 is not in the mapping and is shown under its HSM
// name.
TEST(ShareListsBuild, EmptyMappedNamesAreDropped) {
  AdMapping mapping = {{"hsm1", "", ""}, {"hsm2", "bob", ""}};
  const ShareLists lists = BuildShareLists({"hsm1", "hsm2", "hsm3"}, {"hsm1"}, "", true, mapping);
  EXPECT_EQ(lists.untrusted, (Names{"bob", "hsm3"}));
  EXPECT_TRUE(lists.trusted.empty());
}

// The length is taken from the first field and the two must also be equal. With "123456789" and
// "12345678" the nine characters pass a minimum of 8, and the comparison then refuses them. Two
// empty fields pass a minimum of 0, since the rule has no separate check for empty.
TEST(PasswordChangeRule, FirstFieldAtLeastTheMinimumAndBothEqual) {
  const struct {
    std::string first, second;
    int min;
    bool allowed;
  } cases[] = {
      {"", "", 0, true},           {"1234567", "1234567", 8, false}, {"12345678", "12345678", 8, true},
      {"12345678", "12345679", 8, false}, {"123456789", "12345678", 8, false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9", 3, true},  // characters, not bytes
      {"abcdef", "abcdef", kDefaultMinPasswordLength, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordChangeAllowed(c.first, c.second, c.min), c.allowed) << c.first << "/" << c.second;
  }
}

// Adds nothing to its base and only names the suite. The tests of pure lists, rules and texts use
// plain TEST instead.
class UserPagesTest : public vq_test::ConsoleEnvTest {};

// The checks run in a fixed order: empty fields, then the repeat, then the lengths. The too-long
// passwords are therefore repeated exactly, or the mismatch would be reported first. The nine
// two-byte letters make 18 bytes, which shows that the limit of 16 counts bytes and not
// characters.
TEST_F(UserPagesTest, NewUserChecksComeBeforeAnyStoreOrSession) {
  const struct {
    std::string user, password, repeat, message;
  } cases[] = {
      {"", "pw", "pw", "Empty fields: Username and Password can't be empty."},
      {"new", "", "", "Empty fields: Username and Password can't be empty."},
      {"new", "pw-1", "pw-2", "Empty fields: Passwords do not match."},
      {"new", "pw", "PW", "Empty fields: Passwords do not match."},
      // Past the library's 16-byte fields: refused with the field and its
      // limit, the dialog open, nothing read or sent.
      {std::string(17, 'u'), "pw", "pw",
       "New user: The user name is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some "
       "symbols 3 or 4)."},
      {"\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", "pw", "pw",
       "New user: The user name is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some "
       "symbols 3 or 4)."},
      {"new", std::string(17, 'p'), std::string(17, 'p'),
       "New user: The password is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some symbols "
       "3 or 4)."},
  };
  for (const auto& c : cases) {
    // A new interaction for each row keeps the message count to that row alone.
    vq_test::ScriptedInteraction ui;
    EXPECT_EQ(SubmitNewUser(c.user, c.password, c.repeat), DialogOutcome::kStayOpen);
    // ASSERT rather than EXPECT: the test must stop here if there was no message, because the next
    // line reads the first element.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), c.message);
  }
}

TEST_F(UserPagesTest, CredentialDialogWithAnEmptyFieldCancelsAndStoresNothing) {
  // The literals have different array lengths, but std::pair deduces const char* for them, so both
  // pairs have one type and can share the initializer list.
  for (const auto& [user, password] : {std::pair{"", "pw"}, std::pair{"user", ""}}) {
    vq_test::ScriptedInteraction ui;
    // The empty-field check comes before the serial and login checks and returns without a
    // message, unlike the new-user dialog, which warns and stays open.
    EXPECT_EQ(SubmitSecretConfig(user, password, "SN1"), DialogOutcome::kCancelled);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_FALSE(SecretExists(std::string(kHsmUserTarget) + "SN1"));
  }
}

// A password the library's login field cannot hold (16 bytes) is refused
// with its limit before anything is sent or stored.
TEST_F(UserPagesTest, APasswordPastTheLoginFieldIsRefusedWithItsLimitBeforeAnyLogin) {
  // Both calls below reach the check in TryLogin, which titles its box "Error". SubmitNewUser
  // shows the same text under "New user".
  const std::string refused =
      "Error: The password is too long: the HSM takes at most 16 bytes (an accented letter takes 2, some symbols 3 "
      "or 4).";
  // The rows are 17, 20 and 18 bytes long. The last two have only five and nine characters, so a
  // limit counted in characters would let them through.
  const struct {
    const char* name;
    std::string password;
  } cases[] = {
      {"17 ASCII", std::string(17, 'a')},
      {"five 4-byte characters", "\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e"},
      {"nine 2-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vq_test::ScriptedInteraction ui;
      EXPECT_FALSE(ChangeToUser("op", c.password, "SN1"));
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), refused);
    }
    {
      vq_test::ScriptedInteraction ui;
      // The serial is given, so the call passes the missing-serial check and it is the password
      // length that stops it.
      EXPECT_EQ(SubmitSecretConfig("op", c.password, "SN1"), DialogOutcome::kStayOpen);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), refused);
    }
    // Checked after both calls, since either of them would store its login under this same target.
    EXPECT_FALSE(SecretExists(std::string(kHsmUserTarget) + "SN1"));
  }
}

// The comparison comes first in SubmitPasswordChange, so neither the length check nor the change
// on the HSM is reached.
TEST_F(UserPagesTest, MismatchedNewPasswordsStayOpen) {
  vq_test::ScriptedInteraction ui;
  EXPECT_EQ(SubmitPasswordChange("pw-1", "pw-2", "SN1", "10.0.0.5"), DialogOutcome::kStayOpen);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Empty fields: Passwords do not match.");
}

TEST_F(UserPagesTest, APasswordChangeRenewsEveryCopyOfThatLoginOnly) {
  ASSERT_TRUE(SetCspHost("10.0.0.5"));
  struct Stored {
    const char* target;
    const char* user;
    const char* password;
    const char* after;  // the password expected afterwards
  };
  // A copy is renewed only if it also held the old password: velkor_p11hsm has the right user but
  // "Other-pw", and has to keep it.
  const Stored cases[] = {
      {"velkor_hsmuser", "operator@10.0.0.5", "Old-pw-1", "New-pw-22"},  // the console's own login
      {"velkor_hsmuserSN1", "operator", "Old-pw-1", "New-pw-22"},        // the per-HSM login of that user
      {"velkor_csphsm", "operator", "Old-pw-1", "New-pw-22"},            // same user, same HSM
      {"velkor_p11hsm", "operator", "Other-pw", "Other-pw"},             // another password: kept
  };
  // Written as the platform keeps them: SaveSecret would also rewrite the
  // provider's login.
  for (const Stored& c : cases)
    ASSERT_EQ(vq::platform::CredStoreWrite(c.target, c.user, c.password, std::strlen(c.password)),
              vq::platform::CredStatus::kOk);
  RenewStoredPasswords("operator@10.0.0.5", "Old-pw-1", "New-pw-22", "SN1");
  for (const Stored& c : cases) {
    EXPECT_EQ(GetSecretUser(c.target), c.user) << c.target;
    EXPECT_EQ(GetSecretPassword(c.target).view(), c.after) << c.target;
  }
  // Another user, or the same user on another HSM, is never touched.
  ASSERT_TRUE(SaveSecret("auditor", "Old-pw-1", "velkor_csphsm"));
  // The auditor login holds exactly the old password passed here, so the user name is the only
  // thing that can keep it from being renewed.
  RenewStoredPasswords("operator@10.0.0.5", "Old-pw-1", "Third-pw-3", "SN1");
  EXPECT_EQ(GetSecretPassword("velkor_csphsm").view(), "Old-pw-1");
  ASSERT_TRUE(SaveSecret("operator", "New-pw-22", "velkor_csphsm"));
  RenewStoredPasswords("operator@10.0.0.6", "New-pw-22", "Fourth-pw-4", "SN1");
  EXPECT_EQ(GetSecretPassword("velkor_csphsm").view(), "New-pw-22");
}

// Every write that follows a password change: a login whose user is empty
// or unknown is never overwritten, and none is created.
TEST_F(UserPagesTest, APasswordChangeNeverWritesALoginWhoseUserIsUnknown) {
  ASSERT_TRUE(SetCspHost("10.0.0.5"));
  // In the first three rows the console login names both user and address, and the per-HSM login
  // varies. In the last three the console login lacks a user, an address or both, so no stored
  // password may change.
  const struct {
    const char* what;
    const char* console;  // the console's own login; null: none stored
    const char* csp_user;
    const char* per_hsm;  // the per-HSM login's user; null: none stored
  } cases[] = {
      {"no per-HSM login", "operator@10.0.0.5", "operator", nullptr},
      {"a per-HSM login without a user", "operator@10.0.0.5", "operator", ""},
      {"a per-HSM login of another user", "operator@10.0.0.5", "operator", "auditor"},
      {"a console login without a user", "@10.0.0.5", "", "operator"},
      {"a console login without an address", "operator", "operator", "operator"},
      {"no console login", nullptr, "operator", "operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts with none of the four logins. Without this the last row, which stores no
    // console login, would still find the one written by the row before.
    for (const char* target : {kHsmUserTarget, kCspHsmTarget, kP11HsmTarget, "velkor_hsmuserSN1"})
      DeleteSecret(target);
    // The 8 is the length of "Old-pw-1" in bytes. ASSERT_EQ can be used here because the lambda
    // returns void, but a failure leaves only the lambda, not the test.
    auto put = [](const std::string& target, const std::string& user) {
      ASSERT_EQ(vq::platform::CredStoreWrite(target, user, "Old-pw-1", 8), vq::platform::CredStatus::kOk);
    };
    if (c.console != nullptr) put(kHsmUserTarget, c.console);
    put(kCspHsmTarget, c.csp_user);
    put(kP11HsmTarget, c.csp_user);
    if (c.per_hsm != nullptr) put("velkor_hsmuserSN1", c.per_hsm);
    const std::string console = c.console != nullptr ? c.console : "";
    RenewStoredPasswords(console, "Old-pw-1", "New-pw-22", "SN1");
    const bool known = console == "operator@10.0.0.5";
    EXPECT_EQ(GetSecretPassword(kCspHsmTarget).view(), known ? "New-pw-22" : "Old-pw-1");
    EXPECT_EQ(GetSecretUser(kCspHsmTarget), c.csp_user);
    EXPECT_EQ(GetSecretUser(kP11HsmTarget), c.csp_user);
    // Holds in both directions: a per-HSM login that was stored is not deleted, and one that was
    // missing is not created.
    EXPECT_EQ(SecretExists("velkor_hsmuserSN1"), c.per_hsm != nullptr);
    if (c.per_hsm != nullptr) {
      EXPECT_EQ(GetSecretUser("velkor_hsmuserSN1"), c.per_hsm);
      // With a known console user, the per-HSM login still has to name that same user: "auditor"
      // and the empty user keep "Old-pw-1".
      const bool same_user = known && std::string(c.per_hsm) == "operator";
      EXPECT_EQ(GetSecretPassword("velkor_hsmuserSN1").view(), same_user ? "New-pw-22" : "Old-pw-1");
    }
    // Without a user to name nothing reaches the HSM: no session, -1.
    if (!known) {
      vq_test::ScriptedInteraction ui;
      const PasswordChange change = ChangeConsoleUserPassword("New-pw-22", "SN1");
      EXPECT_EQ(change.code, -1);
      EXPECT_TRUE(change.user.empty());
      // A change that failed must leave the stored logins alone, or they would hold a password the
      // HSM never took.
      EXPECT_EQ(GetSecretPassword(kCspHsmTarget).view(), "Old-pw-1");
    }
  }
}

// No login is stored for SN1 in this test. Any result of GetHsmPasswordPolicy other than success
// gives the default.
TEST_F(UserPagesTest, WithoutAPolicyTheMinimumIsEight) {
  EXPECT_EQ(MinimumPasswordLength("127.0.0.1", "SN1"), kDefaultMinPasswordLength);
}

TEST_F(UserPagesTest, RemovingWithoutASelectionAsksForOne) {
  vq_test::ScriptedInteraction ui;
  Names trusted = {"a"};
  // Returns 0 although nothing was removed, because the empty selection is answered before
  // ApplyReadTrust is called. The code alone therefore does not tell a caller that rows went away.
  EXPECT_EQ(RemoveTrustedRows({}, false, &trusted), 0);
  EXPECT_EQ(trusted, Names{"a"});
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Select one or more: Select one or more users to remove from trusted list.");
}

// Each step of a failed creation names the user and the HSM and says the
// cause in words with its code; only a lost answer no login could check
// says the user may have been made.
TEST(NewUserFailure, EachStepSaysWhatTheHsmHolds) {
  // Step and code choose the text together. At kCreate, -14 counts as a lost answer and leaves the
  // outcome open, while 5013 is an answer and so a refusal. The same -14 at kNotCreated is
  // definite, because a login has settled it. The login user "op" appears only at kLogin.
  const struct {
    int code;
    CreateUserStep step;
    const char* want;
  } rows[] = {
      {-14, CreateUserStep::kCreate,
       "The answer of the HSM 10.0.0.9 to the creation of the user ann was lost: Failed to receive data (error -14). "
       "The user may have been created on that HSM; nothing else was done. Look for it in the list of users before "
       "creating it again."},
      {5013, CreateUserStep::kCreate,
       "The HSM 10.0.0.9 refused to create the user ann: User already exists (error 5013). Nothing was changed on "
       "the HSM."},
      {-14, CreateUserStep::kNotCreated,
       "The user ann was not created on the HSM 10.0.0.9: Failed to receive data (error -14). Nothing was changed "
       "on the HSM."},
      {5002, CreateUserStep::kLogin,
       "The user ann was not created: the login as op on the HSM 10.0.0.9 failed: Security subsystem access-denied "
       "(error 5002). Nothing was changed on the HSM."},
      {1001, CreateUserStep::kNotSent,
       "The user ann was not created on the HSM 10.0.0.9: Invalid parameter passed to the API (error 1001). "
       "Nothing was sent to the HSM."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(NewUserFailureText(row.code, row.step, "ann", "op", "10.0.0.9"), row.want);
  }
}

// A withdrawal stopped by a failure says, per name, what the HSM holds.
TEST(ShareFailure, AWithdrawalSaysEachNamesState) {
  // The codes of ann and cid are not printed: only the "maybe" and "not done" states name a cause.
  const std::vector<ShareNameResult> results = {
      {"ann", ShareNameResult::kDone, 0},
      {"bob", ShareNameResult::kMaybe, -14},
      {"cid", ShareNameResult::kNotTried, 0},
  };
  // The false selects the withdrawal wording. Names follow in the order of the results, each after
  // a line break, so the text does not end with one.
  EXPECT_EQ(ShareFailureText(results, false, "10.0.0.9"),
            "Read access could not be withdrawn from every selected user on the HSM 10.0.0.9. What the HSM now "
            "holds:\nann: read access withdrawn.\nbob: read access may have been withdrawn; the HSM's answer was "
            "lost: Failed to receive data (error -14).\ncid: not changed (not tried after the failure).");
}

}  // namespace
}  // namespace velkorcon
