// SPDX-License-Identifier: Apache-2.0
// The cloud client's pieces that need no service: headers, error messages,
// the key digests and the Base64 conversion.
#include "cloud/cloud_client.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "stores/cloud_accounts.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"
#include "test_catalogue.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

class CloudClientTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    vq_test::ConsoleEnvTest::SetUp();
    AddCloudAccount("user@example.com");
  }
};

// The headers are compared as whole strings in order, so the missing space after "x-api-key:" is
// part of what is checked. An empty key must leave the second header out, not send it with no
// value.
TEST(CloudRequestHeadersTest, BearerAndOptionalApiKey) {
  EXPECT_EQ(CloudRequestHeaders("tok", ""), (HttpHeaders{"Authorization: Bearer tok"}));
  EXPECT_EQ(CloudRequestHeaders("tok", "key"), (HttpHeaders{"Authorization: Bearer tok", "x-api-key:key"}));
}

// Refused input and empty input both give "", so a caller cannot tell them apart by the result. In
// "AAF=" the F stands for 000101: three characters carry 18 bits, two bytes take 16, and the 01
// left over makes the text invalid. "AA=C" and "AA\nC" are four characters long, so the length
// check alone would let them through.
TEST(Base64ToHexTest, StrictDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AAEC", "000102"}, {"AAE=", "0001"}, {"AA==", "00"}, {"", ""}, {"/w==", "ff"},
      {"AAE", ""},        // not a multiple of four
      {"AA=C", ""},       // padding inside the group
      {"AAE=AAEC", ""},   // padding before the last group
      {"A===", ""},       // three padding characters
      {"AAF=", ""},       // bits under the padding set
      {"AA\nC", ""},      // a line break
      {"AA-_", ""},       // the URL alphabet
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64ToHex(in), out) << in;
}

TEST(BytesToLowerHexTest, LowerCaseTwoDigitsEach) {
  // The first two bytes show that leading zeros are kept, the last that letters come out in lower
  // case.
  const uint8_t bytes[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(BytesToLowerHex(bytes, 3), "000aff");
  // A length of zero still gives a full 32-byte digest; only its size is checked here.
  EXPECT_EQ(Sha256Digest(bytes, 0).size(), 32u);
}

// The function gives its result in two forms: a JSON array whose entries hold the SHA-256 of a
// public key information as numbers under "md", and a map from that digest in hex to the SHA-1 of
// the whole certificate in hex. The expected values are worked out separately with OpenSSL.
TEST(CollectCertKeyDigestsTest, DigestOfEachPublicKeyInformation) {
  vq_test::CertSpec first;
  first.subject = {{"CN", "first"}};
  vq_test::CertSpec second;
  second.subject = {{"CN", "second"}};
  // The bad entry sits between an RSA and an EC certificate, so the test fails if an undecodable
  // entry ends the run early or leaves a gap in the output.
  const std::vector<std::vector<uint8_t>> certs = {vq_test::MakeCert(first, vq_test::TestRsaKey()),
                                                   {0x30, 0x03, 0x02, 0x01, 0x01},  // not a certificate
                                                   vq_test::MakeCert(second, vq_test::TestEcKey())};
  std::map<std::string, std::string> digests;
  const nlohmann::json body = nlohmann::json::parse(CollectCertKeyDigests(certs, &digests));
  ASSERT_EQ(body.size(), 2u);
  ASSERT_EQ(digests.size(), 2u);
  // Counts entries of the output while i indexes the input: certificates 0 and 2 must appear as
  // entries 0 and 1.
  size_t at = 0;
  for (size_t i : {size_t{0}, size_t{2}}) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
    const unsigned char* p = certs[i].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certs[i].size()));
    ASSERT_NE(cert, nullptr);
    // Starting from null makes i2d_X509_PUBKEY allocate the buffer, which then has to be released
    // with OPENSSL_free. The key belongs to the certificate, so the certificate is freed only
    // after the encoding.
    unsigned char* spki = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    uint8_t expected[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<size_t>(length), expected);
    OPENSSL_free(spki);
    X509_free(cert);
    uint8_t thumb[SHA_DIGEST_LENGTH];
    SHA1(certs[i].data(), certs[i].size(), thumb);

    const nlohmann::json& md = body[at++]["md"];
    ASSERT_EQ(md.size(), 32u);
    for (size_t k = 0; k < 32; ++k) EXPECT_EQ(md[k].get<int>(), expected[k]);
    // A missing digest makes operator[] insert an empty string, so a wrong key shows up as a
    // failed comparison.
    EXPECT_EQ(digests[BytesToLowerHex(expected, sizeof expected)], BytesToLowerHex(thumb, sizeof thumb));
  }
  EXPECT_EQ(CollectCertKeyDigests({}, &digests), "[]");
}

TEST_F(CloudClientTest, ReportCloudErrorByStatusAndDetail) {
  struct Case {
    int status;
    std::string detail;
    std::string shown;  // "title: text", empty for nothing
    MessageKind kind;
  };
  // The 403 row spells its detail with capitals and gets a plain warning; the lower-case "account
  // not active" used in later tests brings up a question instead. Status -1 drops its detail,
  // while 401 and 404 share one text that gains the "Details" part only when there is a detail.
  const std::vector<Case> cases = {
      {-1, "x", "Error: Could not create account.", MessageKind::kError},
      {403, "Account Not Active",
       "Error: Error communicating with VELKOR Nimbral.\nEmail: user@example.com\n\nError message: Account Not Active",
       MessageKind::kWarning},
      {406, "", "Account already exists: You account already exists, we will try to login.", MessageKind::kWarning},
      {407, "", "Error: Wrong Password", MessageKind::kError},
      {500, "boom", "Error: Internal error\n\nDetails: boom", MessageKind::kError},
      // Every other error status is said too, with the service's words.
      {401, "login denied", "Error: VELKOR Nimbral refused the request (error 401).\n\nDetails: login denied",
       MessageKind::kError},
      {404, "", "Error: VELKOR Nimbral refused the request (error 404).", MessageKind::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    vq_test::ScriptedInteraction ui;
    ReportCloudError(c.status, c.detail);
    EXPECT_TRUE(ui.questions.empty());
    if (c.shown.empty()) {
      EXPECT_TRUE(ui.messages.empty());
    } else {
      // An assertion that stops the test, because the next lines index the first message.
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].Line(), c.shown);
      EXPECT_EQ(ui.messages[0].kind, c.kind);
    }
  }
}

// The fixed texts come out of the catalogue one by one, around the values
// (the account's e-mail, the service's detail); the label before the
// service's own words stays as it is.
TEST_F(CloudClientTest, MessagesComeFromTheCatalogue) {
  // The mark shows where each looked-up piece begins: a text built from two pieces carries it
  // twice, and one that bypasses the catalogue lacks it.
  auto pt = [](const std::string& english) { return "[pt]" + english; };
  std::map<std::string, std::string> texts;
  // "\n\nError message: " is listed although the expected texts show it unmarked: if the code
  // looked it up, the mark would appear and the comparison would fail.
  for (const char* english :
       {"Error", "Could not create account.", "Error communicating with VELKOR Nimbral.\nEmail: ",
        "Account already exists", "You account already exists, we will try to login.", "Wrong Password",
        "Internal error\n\nDetails: ", "Inactive account", "Your cloud account is inactive, please access ",
        " and activate your account", "OK", "Send activation e-mail again", "Access Denied", "Access Denied\nDo you want to try it again?",
        "Activate telemetry",
        "Your HSM does not have telemetry activate yet, it will not be possible to generate certificate usage "
        "reports.\n Do you want to activate telemetry now?",
        "Error creating API key, please make sure you master key is correct.\n",
        "\nIf you used VELKORcon to create the account your masterkey is saved in your documents folder.\n\n",
        "Cloud Account: ", "\n\nDo you want to add the master key and try again?", "Please enter your master key",
        "Enter master key", "\n\nError message: "})
    texts[english] = pt(english);
  vq_test::TestCatalogue catalogue(texts);
  const std::string email = "user@example.com";

  struct Case {
    int status;
    std::string detail;
    std::string title;
    std::string text;
  };
  const std::vector<Case> shown = {
      {-1, "", pt("Error"), pt("Could not create account.")},
      {403, "denied",
       pt("Error"), pt("Error communicating with VELKOR Nimbral.\nEmail: ") + email + "\n\nError message: denied"},
      {406, "", pt("Account already exists"), pt("You account already exists, we will try to login.")},
      {407, "", pt("Error"), pt("Wrong Password")},
      {500, "boom", pt("Error"), pt("Internal error\n\nDetails: ") + "boom"},
  };
  for (const Case& c : shown) {
    SCOPED_TRACE(c.status);
    vq_test::ScriptedInteraction ui;
    ReportCloudError(c.status, c.detail);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].title, c.title);
    EXPECT_EQ(ui.messages[0].text, c.text);
  }

  struct Question {
    std::function<void()> run;
    std::string title;
    std::string text;
  };
  // Declared before the table because the lambdas hold it by reference.
  CloudAccount account;
  const std::vector<Question> asked = {
      {[] { ReportCloudError(403, "account not active"); }, pt("Inactive account"),
       pt("Your cloud account is inactive, please access ") + email + pt(" and activate your account")},
      {[&account] { PromptCloudLoginRetry(&account); }, pt("Access Denied"),
       pt("Access Denied\nDo you want to try it again?")},
      {[&account] { PromptActivateTelemetry(&account, "127.0.0.1", "S1"); }, pt("Activate telemetry"),
       pt("Your HSM does not have telemetry activate yet, it will not be possible to generate certificate usage "
          "reports.\n Do you want to activate telemetry now?")},
      {[] { PromptCloudMasterKey("bad key"); }, pt("Error"),
       pt("Error creating API key, please make sure you master key is correct.\n") +
           pt("\nIf you used VELKORcon to create the account your masterkey is saved in your documents folder.\n\n") +
           pt("Cloud Account: ") + email + "\n\nError message: bad key" +
           pt("\n\nDo you want to add the master key and try again?")},
  };
  for (const Question& q : asked) {
    SCOPED_TRACE(q.title);
    vq_test::ScriptedInteraction ui;
    // The answer is queued before the call, since the prompt asks for it while running.
    ui.AnswerNo();
    q.run();
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0].title, q.title);
    EXPECT_EQ(ui.questions[0].text, q.text);
  }

  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();
  ReportCloudError(403, "account not active");
  // The recorded labels are joined by "|", with the button for yes first.
  EXPECT_EQ(ui.labels, std::vector<std::string>{pt("OK") + "|" + pt("Send activation e-mail again")});
}

TEST_F(CloudClientTest, InactiveAccountQuestionOkSendsNothing) {
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();  // the "OK" button
  ReportCloudError(403, "account not active");
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].Line(),
            "Inactive account: Your cloud account is inactive, please access user@example.com and activate your account");
  EXPECT_EQ(ui.labels, std::vector<std::string>{"OK|Send activation e-mail again"});
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CloudClientTest, UnsetHostsSendNothing) {
  EXPECT_EQ(CloudServiceUrl(CloudService::kAccount, "/account/login"), "");
  WriteSetting(kCloudAccountHostKey, "/general", "cloud.example:8443");
  EXPECT_EQ(CloudServiceUrl(CloudService::kAccount, "/account/login"), "https://cloud.example:8443/account/login");
  // Each service has its own host setting; the account host does not stand in for the key API.
  EXPECT_EQ(CloudServiceUrl(CloudService::kKeyApi, "/api/key"), "");
  // A host with a space and a path is refused, giving the same empty URL as an unset one.
  WriteSetting(kCloudKeyApiHostKey, "/general", "bad host/x");
  EXPECT_EQ(CloudServiceUrl(CloudService::kKeyApi, "/api/key"), "");
  // The local environment takes precedence over the stored key API host, even the refused one.
  WriteSetting("server", "environment", "local");
  EXPECT_EQ(CloudServiceUrl(CloudService::kKeyApi, "/api/key"), "https://localhost:8080/api/key");

  CloudAccount account;
  SaveCloudAccount("user@example.com", "pw");
  // Clears the local environment again, so the login below depends on the stored account host.
  WriteSetting("server", "environment", "");
  vq_test::ScriptedInteraction ui;
  EXPECT_EQ(CloudLogin(&account), -1);
  EXPECT_FALSE(account.loggedIn);
  // The account service's host is set but not reached: the failed login
  // is said.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(),
            "Error: Error accessing VELKOR Nimbral, the service might be offline, please try again later.");
  // With no host at all nothing is sent, and nothing is said.
  WriteSetting(kCloudAccountHostKey, "/general", "");
  EXPECT_EQ(CloudLogin(&account), -1);
  // The same interaction is still recording, so a count of one means the second login added no
  // message.
  EXPECT_EQ(ui.messages.size(), 1u);
}

}  // namespace
}  // namespace velkorcon
