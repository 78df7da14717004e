// SPDX-License-Identifier: Apache-2.0
#include "stores/cloud_accounts.h"

#include "stores/credential_store.h"
#include "file_size_limit.h"
#include "stores/file_writes.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Checks the account functions by what they leave in the settings and credential stores of the
// console's test environment. The account tests build their accounts with AddCloudAccount, so the
// group numbers and the current account follow from the order of those calls. Where a case needs
// another starting point, the test writes "currentacc" itself. The failure case also limits the
// file size and gathers the reported texts through the failure handler.
class CloudAccountsTest : public vq_test::ConsoleEnvTest {};

TEST_F(CloudAccountsTest, ServiceUrlFollowsTheServerSetting) {
  const std::string base = kCloudServiceBase;
  // "Homologacao" with a capital matches no server name, so its address comes back as given. For
  // "local" only the base is replaced: its replacement ends in a slash and the path begins with
  // one, hence the double slash.
  struct Case {
    std::string server, address, want;
  } cases[] = {
      {"", base + "/account/login", base + "/account/login"},
      {"homologacao", base + "/account/login", "https://dev." + base.substr(8) + "/account/login"},
      {"Homologacao", base, base},
      // The local service is reached over HTTPS too: the transfer layer speaks nothing else.
      {"local", base, "https://localhost:8080/"},
      {"local", base + "/account/login", "https://localhost:8080//account/login"},
      {"local", "https://other.example/x", "https://other.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.address);
    ASSERT_TRUE(WriteSetting("server", "environment", c.server));
    EXPECT_EQ(GetServiceUrl(c.address), c.want);
  }
}

TEST_F(CloudAccountsTest, AccountsAreNumberedAndBecomeCurrent) {
  // With no current account the group path ends at the slash, and the e-mail and id are answered
  // empty.
  EXPECT_EQ(GetCloudAccountGroup(), "/services/");
  EXPECT_EQ(GetCloudAccountEmail(), "");
  EXPECT_EQ(GetCloudAccountId(), "");
  AddCloudAccount("a@x.com");
  EXPECT_EQ(GetCurrentCloudAccount(), "acc1");
  AddCloudAccount("b@x.com");
  EXPECT_EQ(GetCurrentCloudAccount(), "acc2");
  EXPECT_EQ(GetCloudAccountGroup(), "/services/acc2");
  EXPECT_EQ(GetCloudAccountEmail(), "b@x.com");
  ASSERT_TRUE(WriteSetting("accountid", GetCloudAccountGroup(), "id-2"));
  EXPECT_EQ(GetCloudAccountId(), "id-2");
  EXPECT_EQ(FindCloudAccountGroup("email", "a@x.com"), "/services/acc1");
  EXPECT_EQ(FindCloudAccountGroup("email", "A@x.com"), "");
  // A bind id is read from whatever group the caller names, here "SN9", not from the current
  // account's.
  ASSERT_TRUE(WriteSetting("bindid", "SN9", "bind-9"));
  EXPECT_EQ(GetCloudBindId("SN9"), "bind-9");
}

TEST_F(CloudAccountsTest, RemovingTheFirstOfTwoThenAddingGivesAcc3) {
  AddCloudAccount("a@x.com");
  AddCloudAccount("b@x.com");
  // Adding left acc2 current; acc1 is chosen so that the removal opens a gap below a higher
  // number.
  ASSERT_TRUE(WriteSetting("currentacc", "/services", "acc1"));
  ASSERT_EQ(vq::platform::CredStoreWrite("velkor_cloud_password_acc1", "a@x.com", "pw", 2), vq::platform::CredStatus::kOk);
  ASSERT_EQ(vq::platform::CredStoreWrite("velkor_cloud_apikey_acc1", "a@x.com", "key", 3), vq::platform::CredStatus::kOk);
  RemoveCurrentCloudAccount();
  EXPECT_EQ(GetCurrentCloudAccount(), "");
  vq::platform::StoredCredential cred;
  EXPECT_EQ(vq::platform::CredStoreRead("velkor_cloud_password_acc1", &cred), vq::platform::CredStatus::kNotFound);
  // Removing an account deletes its password only; the API key stored under the same account name
  // stays.
  EXPECT_EQ(vq::platform::CredStoreRead("velkor_cloud_apikey_acc1", &cred), vq::platform::CredStatus::kOk);

  AddCloudAccount("c@x.com");
  // The highest number left is 2, so the new account gets 3 and the gap at 1 is not filled.
  EXPECT_EQ(GetCurrentCloudAccount(), "acc3");
  EXPECT_EQ(ReadSetting("email", "/services/acc2"), "b@x.com");
  std::vector<std::string> emails;
  ListCloudAccountEmails(&emails);
  EXPECT_EQ(emails, (std::vector<std::string>{"b@x.com", "c@x.com"}));
  EXPECT_EQ(FindCloudAccountGroup("email", "b@x.com"), "/services/acc2");
  EXPECT_EQ(FindCloudAccountGroup("email", "c@x.com"), "/services/acc3");
}

// The account list's choice: answered false, the current account kept,
// when the setting cannot be written or the e-mail is not stored; one box
// says that the account was not made current and why.
TEST_F(CloudAccountsTest, ChoosingAnAccountThatCannotBecomeCurrentAnswersFalse) {
  AddCloudAccount("a@x.com");
  AddCloudAccount("b@x.com");
  std::vector<std::string> boxes;
  SetFileWriteFailureHandler([&boxes](const std::string& text, const std::string&) { boxes.push_back(text); });
  {
    // The limit covers this block only, as the later choice of the same account must be written.
    vq_test::FileSizeLimit limit(1);
    EXPECT_FALSE(MakeCloudAccountCurrent("a@x.com"));
  }
  // The handler holds a reference to the local list, so it is taken off before a failed assertion
  // can leave the test.
  SetFileWriteFailureHandler(nullptr);
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
  EXPECT_EQ(boxes[0].find("The cloud account a@x.com was not made the current one.\n\n"), 0u) << boxes[0];
  EXPECT_NE(boxes[0].find("velkorcon.ini"), std::string::npos) << boxes[0];
  InitSettingsStore();  // the file as it is
  EXPECT_EQ(GetCurrentCloudAccount(), "acc2");
  EXPECT_FALSE(MakeCloudAccountCurrent("z@x.com"));
  EXPECT_EQ(GetCurrentCloudAccount(), "acc2");
  EXPECT_TRUE(MakeCloudAccountCurrent("a@x.com"));
  // Loading the settings again shows that the choice reached the file.
  InitSettingsStore();
  EXPECT_EQ(GetCurrentCloudAccount(), "acc1");
}

TEST_F(CloudAccountsTest, RemovingWithNoCurrentAccountDeletesNothing) {
  AddCloudAccount("a@x.com");
  // The account's group stays while the choice is emptied, so a removal that went on without a
  // name would reach "/services/" and acc1 beneath it.
  ASSERT_TRUE(WriteSetting("currentacc", "/services", ""));
  RemoveCurrentCloudAccount();
  EXPECT_EQ(ReadSetting("email", "/services/acc1"), "a@x.com");
}

}  // namespace
}  // namespace velkorcon
