// SPDX-License-Identifier: Apache-2.0
// The issuance procedure with the simulated HSM behind every digest, key,
// request, signature and installation; the registration service is played
// in the test: it checks the hmac, the application token and the term
// signature the way the authority does and issues from the test CA.
#include "certificates/ca_issuance.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/cert_store.h"
#include "certificates/cert_store_helpers.h"
#include "console_sim_test.h"
#include "file_size_limit.h"
#include "form_fields.h"
#include "stores/csp_config.h"
#include "hsm/hsm_cert_loaders.h"
#include "hsm/hsm_keys.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "test_cert_builder.h"

namespace velkorcon {
namespace {

using nlohmann::json;

// Both sides must share this value: the tests put it in the context, and the authority hashes it
// into the hmac it expects.
constexpr const char* kRequestPassword = "req-pass";
// SetUp stores it under the test secret's key and Answer hashes it again, so a token built from
// another secret clears token_ok.
constexpr const char* kSecret = "test-secret-of-24-chars!";

// Gives lower-case hex text. The hmac and the token hash the hex text of inner digests, so a
// change of letter case here would break each comparison.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return vq::platform::HexLower(digest, sizeof digest);
}

using vq_test::FormFields;

// The authority's side of the issue request: the term signature must verify
// with the request's key; the answer is a certificate for that key.
struct Authority {
  // Sent to the client as 64 hex digits; Issue turns it back into 32 bytes before verifying the
  // signature over them.
  std::string term_hash = Sha256Hex("digital term");
  // This flag and token_ok start true and are cleared by a bad request, so one failure among
  // several requests is still visible at the end.
  bool hmac_ok = true;
  bool token_ok = true;
  // Starts false, unlike the two flags above, so an issue request that carries no term signature
  // fails the test as well.
  bool signature_ok = false;
  // Empty until Issue has run, which Answer takes to mean that nothing has been issued yet.
  std::string issued_pem;
  std::vector<std::string> paths;

  // Answers one post; false stands for no answer. A failed check is noted in the flags and the
  // answer still goes out, so the procedure runs on and the test can tell which check failed. The
  // caller must not pass one string as both cookies and jar, since the session branch writes jar.
  bool Answer(const std::string& url, const std::string& body, const std::string& cookies, std::string* reply,
              std::string* jar) {
    const std::string path = url.substr(url.find("/", 8));
    paths.push_back(path);
    auto fields = FormFields(body);
    // Answered ahead of the hmac check, because the discovery body holds the request number alone
    // and has no hmac to compare.
    if (path == "/pool/busca-urls") {
      *reply = R"({"status":"ok","data":{"urls":["https://ra.example"]}})";
      return true;
    }
    // The inner text is nonce and password; the issue request, known by its cookie, adds the
    // counter "1" and the nonce2 "N2" handed out with the session. With nonce1 "71700000000" it is
    // "71700000000req-pass1N2".
    const std::string expected_inner =
        fields["nonce1"] + kRequestPassword + (path == "/webservice/emitir-certificado" && !cookies.empty() ? "1N2" : "");
    // The outer digest covers the inner digest's hex text followed by the message, so a message
    // altered after hashing is noticed too.
    if (fields["hmac"] != Sha256Hex(Sha256Hex(expected_inner) + fields["mensagem"])) {
      hmac_ok = false;
    }
    if (path == "/webservice/valida-dados-emissao") {
      // The stage follows from what was issued: "0" sends the procedure on to the session and the
      // request, "2" lets it fetch. The cnpj "123" below becomes the key name 00000000123 once
      // padded to 11 digits.
      const std::string stage = issued_pem.empty() ? "0" : "2";
      *reply = json{{"mensagem",
                     {{"emissao", {{"status", stage}, {"digitalterm_hash", term_hash}}},
                      {"certificado",
                       {{"cnpj", "123"},
                        {"email", "ana@example.org"},
                        {"validade", "2027-12-31"},
                        {"CN", "ANA:00000000123"},
                        {"nome", "Ana"},
                        {"categoria", "A1"}}}}}}
                   .dump();
      return true;
    }
    // No cookie means the session is being opened. The jar line has seven tab-separated fields,
    // with the cookie's name and value in the last two.
    if (path == "/webservice/emitir-certificado" && cookies.empty()) {
      *reply = R"({"nonce2":"N2"})";
      *jar = "ra.example\tFALSE\t/\tTRUE\t0\tPHPSESSID\tsess1";
      return true;
    }
    if (path == "/webservice/emitir-certificado") {
      // The cookie must come back as name, value and semicolon. A wrong one is counted under
      // hmac_ok, which has no separate flag for it.
      if (cookies != "PHPSESSID=sess1;") hmac_ok = false;
      const json message = json::parse(fields["mensagem"]);
      const std::string csr = message["csr"];
      // The secret enters the token only as a digest, next to the digest of the request, so the
      // token is bound to this CSR and this nonce.
      const std::string token = Sha256Hex("Tessel" + Sha256Hex(kSecret) + Sha256Hex(csr) + fields["nonce1"]);
      // The nonce inside the message must equal the form's nonce1; otherwise a token made for
      // another request would pass.
      if (message["app"]["token"] != token || message["app"]["nonce"] != fields["nonce1"]) token_ok = false;
      // A missing signature member becomes an empty string, which Issue skips, leaving
      // signature_ok false.
      Issue(csr, message.value("digitalterm_signature", ""));
      *reply = R"({"mensagem":{"contador":2}})";
      return true;
    }
    // The PEM goes out as plain text in "data"; it is empty if no request reached Issue before.
    if (path == "/webservice/recuperar-certificado") {
      *reply = json{{"mensagem", {{"status", "ok"}, {"data", issued_pem}}}}.dump();
      return true;
    }
    return false;
  }

  // Returns void because the ASSERT macros need it; the results go to signature_ok and issued_pem.
  // A failed ASSERT leaves this method alone, so issued_pem stays empty and the later stages show
  // it.
  void Issue(const std::string& csr_pem, const std::string& armoured) {
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(request, nullptr);
    // This call returns a reference of its own, released separately from the request at the end.
    EVP_PKEY* key = X509_REQ_get_pubkey(request);
    // The request must be signed with the private half of the key it carries, which shows that the
    // HSM made it with the new key.
    ASSERT_EQ(X509_REQ_verify(request, key), 1);
    // The term signature: PKCS#1 v1.5 block type 1 over the bare term hash
    // (no DigestInfo), with the new key.
    const std::string begin = "-----BEGIN PKCS1-----\n";
    const std::string end = "\n-----END PKCS1-----";
    // The strict size test keeps the length passed to substr from wrapping below zero and leaves
    // at least one base64 character.
    if (armoured.rfind(begin, 0) == 0 && armoured.size() > begin.size() + end.size()) {
      const std::string b64 = armoured.substr(begin.size(), armoured.size() - begin.size() - end.size());
      std::vector<unsigned char> signature(b64.size());
      const int n = EVP_DecodeBlock(signature.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                    static_cast<int>(b64.size()));
      // EVP_DecodeBlock counts the padding as data bytes.
      size_t length = n > 0 ? static_cast<size_t>(n) : 0;
      // Each four characters count as three bytes, so a 256-byte signature arrives as 344
      // characters, decodes to 258 and loses two for its "==". The verification needs the exact
      // length.
      for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && length > 0; --i) --length;
      std::vector<uint8_t> hash;
      // The signature covers the 32 raw bytes, not the 64 hex digits that travelled in the answer.
      vq::platform::ParseHex(term_hash, &hash);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      EVP_PKEY_verify_init(ctx);
      // No digest is set on the context, so OpenSSL compares the recovered block with the bare
      // hash. Setting SHA-256 here would make it expect a DigestInfo and refuse the signature.
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      // The result is 1 for a match, 0 for a mismatch and may be negative on an error, hence the
      // comparison with 1.
      signature_ok = EVP_PKEY_verify(ctx, signature.data(), length, hash.data(), hash.size()) == 1;
      EVP_PKEY_CTX_free(ctx);
    }
    vq_test::CertSpec spec;
    spec.subject = {{"CN", "ANA:00000000123"}};
    spec.serial = {7};
    std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The built certificate carries the test key; swapping in the request's key is what lets the
    // HSM key be found from the certificate later.
    X509_set_pubkey(cert, key);
    // Signing must come after the key is swapped, since the first signature no longer fits the
    // changed content.
    X509_sign(cert, vq_test::TestRsaKey(), EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
    issued_pem.assign(data, static_cast<size_t>(size));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_REQ_free(request);
  }
};

// Runs the default services against the simulator and replaces just two of them: posts go to
// authority_ and waits return at once.
class IssuanceSim : public vq_test::ConsoleSimTest {
 protected:
  // The base fixture comes first, because the address, the root directory and the login used below
  // depend on it.
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, ConsoleSimTest::kPassword), 0);
    Save("XDG_DATA_HOME", root_ + "/data");
    // The test environment goes with the test keys below: the pool address and the secret are
    // stored under those keys alone.
    WriteSetting("server", "environment", "homologacao");
    WriteSetting(kRegistrationUrlsTestKey, kIssuanceSettingsGroup, "https://pool.example/");
    WriteSetting(kAppSecretTestKey, kIssuanceSettingsGroup, kSecret);
    IssuanceServices services = DefaultIssuanceServices();
    services.post = [this](const std::string& url, const HttpHeaders&, const std::string& body, std::string* reply,
                           std::string* cookies) {
      // The cookies string is both input and output. It is copied first, so that writing the jar
      // cannot change the cookies the authority is still reading.
      const std::string sent = *cookies;
      return authority_.Answer(url, body, sent, reply, cookies);
    };
    services.wait = [](int) {};
    previous_ = SetIssuanceServices(std::move(services));
  }
  // The replaced services hold a pointer to this fixture, so they are taken out before it is torn
  // down.
  void TearDown() override {
    SetIssuanceServices(std::move(previous_));
    ConsoleSimTest::TearDown();
  }

  Authority authority_;
  IssuanceServices previous_;
};

// The whole path with an older key in the way: rename, new key, request, term signature,
// installation in the HSM and in the personal store.
TEST_F(IssuanceSim, UseMyCpfRenamesTheOldKeyAndInstallsTheCertificate) {
  ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "00000000123"},
                       {"alg", 6}, {"attrs", 0}})
                  .contains("public_key_der"));
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();  // the certificate data
  IssuanceContext context;
  context.request = "12 34";
  context.requestPassword = vq::SecureString(kRequestPassword);
  ASSERT_TRUE(RunIssuance(&context, "SERIAL1", [] { return KeyNameChoice::kUseCpf; }));
  EXPECT_TRUE(authority_.hmac_ok);
  EXPECT_TRUE(authority_.token_ok);
  EXPECT_TRUE(authority_.signature_ok);
  // One message in all: the rename notice, and no failure box beside it.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].title, "Key renamed");
  const std::string prefix = "This key name already exists, your old key has been renamed to: 00000000123_old_";
  ASSERT_EQ(ui.messages[0].text.rfind(prefix, 0), 0u);
  const std::string old_name = ui.messages[0].text.substr(ui.messages[0].text.find("00000000123_old_"));
  // 11 digits of the CPF, 5 characters of "_old_" and 8 random hex digits make 24.
  EXPECT_EQ(old_name.size(), 11u + 5u + 8u);
  EXPECT_TRUE(HsmObjectExists(old_name));
  EXPECT_TRUE(HsmObjectExists("00000000123"));

  HsmCertList list;
  ASSERT_EQ(ReadHsmCertificate(&list.certificates, "00000000123_cert"), D_SUCCESS);
  ASSERT_EQ(ReadHsmKeyPublicInfo(&list, "00000000123"), D_SUCCESS);
  // Looks the key up by the certificate's public key. The renamed key has another public key, so
  // finding the CPF name proves that the certificate belongs to the new one.
  EXPECT_EQ(FindKeyByPublicKey(list, vq::platform::SubjectPublicKeyBits(list.certificates[0].bytes)), "00000000123");
  auto personal = vq::platform::OpenPersonalCertStore();
  ASSERT_EQ(personal->Enumerate().size(), 1u);
  EXPECT_EQ(personal->Enumerate()[0].key_prov->provider, kHsmProviderName);
  EXPECT_EQ(OpenSessions(0), 0);
}

// The first text typed is in use on the HSM, so the procedure must ask again and carry on with the
// second.
TEST_F(IssuanceSim, TypeNewIdAsksAgainWhileTheNameIsTaken) {
  Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "taken"}, {"alg", 6}, {"attrs", 0}});
  vq_test::ScriptedInteraction ui;
  ui.AnswerYes();
  ui.texts = {std::string("taken"), std::string("fresh")};
  IssuanceContext context;
  context.request = "1";
  context.requestPassword = vq::SecureString(kRequestPassword);
  ASSERT_TRUE(RunIssuance(&context, "", [] { return KeyNameChoice::kTypeNew; }));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Already Exists: This key name already exists, please enter another name");
  EXPECT_TRUE(HsmObjectExists("fresh_cert"));
}


// The HSM's steps of an issuance answered "use my CPF" while a key of that
// name exists, each made to fail by the simulator (an error answer or the
// reply lost after it acted), and the personal store's file that cannot
// grow. Each row checks the words, the result, the HSM's objects of the
// procedure's names and the personal store.
TEST_F(IssuanceSim, HsmAndStoreStepsFailInTurn) {
  using nlohmann::json;
  // "error" makes the HSM refuse with 5004, whose text the rows expect as "Object could not be
  // opened."; "acted" lets it do the work and loses the reply. for_code selects the request that
  // is hit.
  auto fault = [](const char* kind, int code) {
    json action = {{"kind", kind}, {"for_code", code}};
    if (std::string(kind) == "error") action["code"] = 5004;
    return action;
  };
  struct Row {
    const char* step;
    json actions;
    bool store_full;
    // Fragments and not whole texts, since the random suffix and the store's path differ from run
    // to run.
    std::vector<std::string> words;  // each in the one failure box
    std::set<std::string> objects;   // "_old_" stands for the renamed key
    size_t in_store;
    // The request is held past the client's time-out; the HSM acts after
    // the procedure's checks, and the objects are read once it did.
    bool late = false;
  };
  auto late = [](int code) {
    return json{{"kind", "pass"}, {"for_code", code}, {"hold", vq_test::kLateHold}};
  };
  const std::string stopped_rename =
      "Issuing the certificate stopped: the key 00000000123 on the HSM SER1 could not be renamed";
  // Worded apart from stopped_rename: a refusal is certain, while after a lost or late reply the
  // HSM may have renamed the key.
  const std::string rename_unconfirmed =
      "Issuing the certificate stopped: the HSM SER1 did not confirm the renaming of the key 00000000123 to make "
      "room for the new key.";
  const std::string stopped_make = "Issuing the certificate stopped: the key 00000000123 could not be made on the HSM "
                                   "SER1.";
  const std::string not_written = "Error installing certificate: the certificate issued for the key 00000000123 could "
                                  "not be written to the HSM SER1.";
  const std::string on_hsm = "The certificate was issued and written to the HSM SER1: the key 00000000123 and the "
                             "certificate 00000000123_cert are on that HSM, but ";
  const std::string removed = "The key 00000000123 made for the certificate was removed from the HSM SER1.";
  // The first request 2 finds the name taken and starts the rename, so the rows for the second
  // generation let one such request pass before the fault. Until the request is issued the older
  // key gets its name back; afterwards it keeps the "_old_" name.
  const Row rows[] = {
      {"rename refused", json::array({fault("error", 53)}), false,
       {stopped_rename, "Object could not be opened."}, {"00000000123"}, 0},
      {"rename reply lost", json::array({fault("acted", 53)}), false,
       {rename_unconfirmed, "The HSM's reply was lost after it renamed the key to 00000000123_old_",
        ": the key got its name 00000000123 back."},
       {"00000000123"}, 0},
      {"rename late, the HSM renaming after the check", json::array({late(53)}), false,
       {rename_unconfirmed, "Connection timedout.",
        "The HSM did not answer in time and may still be at work: the key 00000000123 may have been renamed to "
        "00000000123_old_",
        " on the HSM SER1. Look for both names among the HSM's keys."},
       {"_old_"}, 0, true},
      {"second key generation late, the HSM making it after the old key got its name back",
       json::array({{{"kind", "pass"}, {"for_code", 2}}, late(2)}), false,
       {stopped_make, "Connection timedout.", "Your old key got its name 00000000123 back."}, {"00000000123"}, 0,
       true},
      {"second key generation refused", json::array({{{"kind", "pass"}, {"for_code", 2}}, fault("error", 2)}), false,
       {stopped_make, "Object could not be opened.", "Your old key got its name 00000000123 back."},
       {"00000000123"}, 0},
      {"second key generation reply lost", json::array({{{"kind", "pass"}, {"for_code", 2}}, fault("acted", 2)}),
       false, {stopped_make, "Your old key got its name 00000000123 back."}, {"00000000123"}, 0},
      {"certificate request refused", json::array({fault("error", 44)}), false,
       {"Issuing the certificate stopped: the HSM SER1 could not make the certificate request for the key "
        "00000000123.",
        "Object could not be opened.", removed, "Your old key got its name 00000000123 back."},
       {"00000000123"}, 0},
      {"term signature refused", json::array({fault("error", 7)}), false,
       {"Issuing the certificate stopped: the key 00000000123 on the HSM SER1 could not sign the authority's term.",
        "Object could not be opened.", removed, "Your old key got its name 00000000123 back."},
       {"00000000123"}, 0},
      {"term signature reply lost", json::array({fault("acted", 7)}), false,
       {"could not sign the authority's term.", removed, "Your old key got its name 00000000123 back."},
       {"00000000123"}, 0},
      {"certificate write refused", json::array({fault("error", 25)}), false,
       {not_written, "Object could not be opened."}, {"00000000123", "_old_"}, 0},
      {"certificate write reply lost", json::array({fault("acted", 25)}), false,
       {not_written, "The HSM's reply was lost: the certificate may be on that HSM as 00000000123_cert."},
       {"00000000123", "00000000123_cert", "_old_"}, 0},
      // The first request 54 is the read of the certificate object's label
      // before the association: whatever became of it, nothing was sent to
      // associate.
      {"metadata read refused", json::array({fault("error", 54)}), false,
       {on_hsm + "could not read the attributes of the key and its certificate object on the HSM, so no "
                 "association was sent", "the metadata is not written."},
       {"00000000123", "00000000123_cert", "_old_"}, 1},
      {"metadata read reply lost", json::array({fault("acted", 54)}), false,
       {on_hsm + "could not read the attributes of the key and its certificate object on the HSM, so no "
                 "association was sent", "the metadata is not written."},
       {"00000000123", "00000000123_cert", "_old_"}, 1},
      {"personal store full", json::array(), true,
       {on_hsm + "the personal store could not write /", "/velkor/certstore/my/",
        ".der (File too large): the certificate is not in the personal store."},
       {"00000000123", "00000000123_cert", "_old_"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    // A fresh authority has issued nothing and reports stage "0"; with the last row's certificate
    // kept it would report "2" and skip the steps under test.
    authority_ = Authority();
    Control({{"cmd", "keys"}, {"op", "clear"}});
    // The older key's public key is kept to tell later which of two keys holds the CPF name.
    const std::string original = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser},
                                          {"name", "00000000123"}, {"alg", 6}, {"attrs", 0}})
                                     .value("public_key_der", "");
    ASSERT_FALSE(original.empty());
    {
      auto personal = vq::platform::OpenPersonalCertStore();
      // Emptied so that in_store counts what this row added.
      for (const auto& entry : personal->Enumerate()) personal->Delete(entry.thumbprint);
    }
    IssuanceServices services = CurrentIssuanceServices();
    const IssuanceServices kept = services;
    if (row.store_full) {
      services.install = [](const std::string& pem, const std::string& key_name, int* store_result) {
        // The limit spans the installation alone, so files written by earlier steps are not cut
        // off at 64 bytes.
        vq_test::FileSizeLimit full(64);
        return InstallIssuedCertificate(pem, key_name, store_result);
      };
    }
    SetIssuanceServices(services);
    if (!row.actions.empty()) {
      ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", row.actions}}).value("ok", false));
    }
    vq_test::ScriptedInteraction ui;
    ui.AnswerYes();
    IssuanceContext context;
    context.request = "12 34";
    context.requestPassword = vq::SecureString(kRequestPassword);
    if (row.late) {
      // Must live for the whole run, as the held replies are needed while the procedure waits for
      // them.
      const vq_test::LateReplies late_replies;
      ASSERT_TRUE(late_replies.started());
      EXPECT_FALSE(RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; }));
    } else {
      EXPECT_FALSE(RunIssuance(&context, "SER1", [] { return KeyNameChoice::kUseCpf; }));
    }
    // Put back before the checks, because a failed ASSERT would leave the test with the size limit
    // still installed.
    SetIssuanceServices(kept);
    // Lets the held request finish first; listing the objects earlier would miss what the HSM does
    // after the procedure has ended.
    if (row.late) FinishLateWork();
    Control({{"cmd", "clear"}});
    std::vector<std::string> failures;
    // The rename notice is no failure, so it does not count towards the one box allowed.
    for (const auto& m : ui.messages)
      if (m.title != "Key renamed") failures.push_back(m.text);
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
    for (const std::string& words : row.words) EXPECT_NE(failures[0].find(words), std::string::npos) << failures[0];
    for (const auto& m : ui.messages) EXPECT_EQ(m.text.find("success"), std::string::npos);
    std::set<std::string> objects;
    std::string holder;  // the public key of the key that has the CPF name
    const json listed = Control({{"cmd", "keys"}, {"op", "list"}, {"user", kUser}});
    for (const auto& o : listed["objects"]) {
      const std::string name = o["name"];
      if (name.rfind("00000000123", 0) != 0) continue;
      if (name == "00000000123") holder = o.value("public_key_der", "");
      // The random suffix is folded to "_old_", so the set can be compared with the row's fixed
      // names.
      objects.insert(name.find("_old_") != std::string::npos ? "_old_" : name);
    }
    EXPECT_EQ(objects, row.objects);
    // With no renamed key left, the CPF name is the older key's again.
    if (objects.count("_old_") == 0 && objects.count("00000000123") != 0) {
      // A name alone cannot show which key is behind it: a new key left under the CPF name would
      // give the same set, but another public key.
      EXPECT_EQ(holder, original);
    }
    EXPECT_EQ(vq::platform::OpenPersonalCertStore()->Enumerate().size(), row.in_store);
  }
}

}  // namespace
}  // namespace velkorcon
