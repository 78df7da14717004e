// SPDX-License-Identifier: Apache-2.0
// Keys, files, random bytes, the HSM log and the firmware pack against the
// simulated HSM.
#include "hsm/hsm_keys.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "console_sim_test.h"
#include "stores/csp_config.h"
#include "hsm/hsm_session.h"
#include "openssl_cli.h"
#include "scripted_interaction.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// Runs the key, object, random, log and firmware functions against a simulated HSM and checks the
// effect through the simulator's control channel as well as through the returned codes. The
// fixture stores the console's login and configures the provider's before each test, because the
// functions open sessions with either. Static helpers place and list objects directly on the
// simulator, so a test does not rely on the code it checks for its setup. Failures are provoked by
// deleting a stored login, damaging a pack or scripting the simulator's replies.
class HsmKeysSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
  }
  // Places an object of any owner and algorithm without going through the console's code. ASSERT
  // needs a function returning void, and a failure leaves only this helper, not the calling test.
  static void Put(const std::string& owner, const std::string& name, int alg, const std::string& hex = "00") {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", owner}, {"name", name}, {"alg", alg},
                         {"attrs", 0}, {"data_hex", hex}})
                    .value("ok", false));
  }
  static void Generate(const std::string& name, int alg) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", name}, {"alg", alg},
                         {"attrs", 0}})
                    .value("ok", false));
  }
  static std::map<std::string, int> Objects() {
    std::map<std::string, int> out;
    // Held in a local: a range over a member of a temporary would dangle.
    const nlohmann::json listed = Control({{"cmd", "keys"}, {"op", "list"}, {"user", kUser}});
    for (const auto& o : listed["objects"])
      if (o["owner"] == kUser) out[o["name"]] = o["alg"];
    return out;
  }
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, so bytes from 0x80 up do not turn into negative indexes. 0x3A gives digits[3] and
    // digits[10], which is "3a".
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
};

TEST_F(HsmKeysSim, GenerateReplacesNothing) {
  ASSERT_EQ(GenerateHsmKey("issued_key"), D_SUCCESS);
  EXPECT_EQ(Objects()["issued_key"], ALG_RSA_2048);
  // The second request must be refused, not replace the key made above.
  EXPECT_EQ(GenerateHsmKey("issued_key"), D_ERR_OBJ_ALREADY_EXISTS);
}

TEST_F(HsmKeysSim, RandomHexIsUpperCase) {
  std::string hex;
  // 4 bytes make 8 digits.
  RandomHex(&hex, 4);
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9A-F]{8}"))) << hex;
  std::string six;
  ASSERT_TRUE(RandomHex6(&six));
  EXPECT_TRUE(std::regex_match(six, std::regex("[0-9A-F]{12}"))) << six;
  uint8_t bytes[32] = {};
  // 32 bytes are fine here: the limit of 15 belongs to RandomHex, not to GetHsmRandom.
  EXPECT_TRUE(GetHsmRandom(bytes, sizeof(bytes)));
}

TEST_F(HsmKeysSim, ObjectListsByAlgorithm) {
  Generate("rsa_key", ALG_RSA_2048);
  Generate("aes_key", 19);  // not RSA
  Put(kUser, "cert_obj", ALG_OBJ_X509, "3082");
  Put(kUser, "blob_obj", ALG_OBJ_BLOB, "01");

  EXPECT_TRUE(HsmObjectExists("rsa_key"));
  // Another case and a mere prefix must both count as different names.
  EXPECT_FALSE(HsmObjectExists("RSA_KEY"));
  EXPECT_FALSE(HsmObjectExists("rsa"));

  // The entry already there must survive, since the function appends.
  std::vector<std::string> certs = {"kept"};
  ASSERT_EQ(ListHsmCertificateNames(&certs), D_SUCCESS);
  EXPECT_EQ(certs, (std::vector<std::string>{"kept", "cert_obj"}));

  std::vector<std::string> rsa;
  ASSERT_EQ(ListHsmRsaKeys(&rsa), D_SUCCESS);
  // The AES key, the certificate and the blob are all listed first and then filtered out by
  // algorithm.
  EXPECT_EQ(rsa, (std::vector<std::string>{"rsa_key"}));
}

TEST_F(HsmKeysSim, FilesWrittenReplacedAndRead) {
  HsmCertRecord record;
  record.bytes = {1, 2, 3, 4};
  record.count = 4;
  ASSERT_EQ(WriteHsmFile("issued_cert", record), D_SUCCESS);
  record.bytes = {7, 8};
  record.count = 2;
  ASSERT_EQ(WriteHsmFile("issued_cert", record), D_SUCCESS);  // 5022, removal, written again

  std::vector<HsmCertRecord> records;
  // A name the HSM did not hand over is said by its code: an empty record
  // alone reads like no certificate, and a page would upload the rest as
  // if all were there.
  EXPECT_EQ(ListHsmCertificateFiles({"issued_cert", "missing"}, &records), D_ERR_CANNOT_OPEN_OBJ);
  // The name that failed still has its record, in its place.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].object_name, "issued_cert");
  EXPECT_EQ(records[0].bytes, (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(records[0].count, 2u);
  EXPECT_EQ(records[1].object_name, "missing");
  EXPECT_EQ(records[1].count, 0u);

  records.clear();
  EXPECT_EQ(ListHsmCertificateFiles({"issued_cert"}, &records), D_SUCCESS);

  HsmCertList list;
  CollectHsmFileRecords({"issued_cert"}, &list);
  ASSERT_EQ(list.certificates.size(), 1u);
  EXPECT_EQ(list.certificates[0].count, 2u);

  // A removal that fails leaves the old object and gives its code.
  ASSERT_TRUE(DeleteSecret(kCspHsmTarget));
  record.bytes = {9};
  record.count = 1;
  EXPECT_NE(WriteHsmFile("issued_cert", record), D_SUCCESS);
  records.clear();
  ListHsmCertificateFiles({"issued_cert"}, &records);
  EXPECT_EQ(records.at(0).bytes, (std::vector<uint8_t>{7, 8}));

  // No session: the session's code, and nothing read.
  ASSERT_TRUE(DeleteSecret(kHsmUserTarget));
  // This takes away the console's login too, which the reading functions use.
  records.clear();
  EXPECT_NE(ListHsmCertificateFiles({"issued_cert"}, &records), D_SUCCESS);
  EXPECT_TRUE(records.empty());
}

TEST_F(HsmKeysSim, Pkcs12ImportedWithAnEmptyPassword) {
  OpensslCli cli;
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=console"));
  ASSERT_TRUE(cli.Run("pkcs12 -export -inkey k.pem -in c.pem -out empty.p12 -passout pass:"));
  const size_t before = Connections();
  // The empty certificate name is refused by the argument check; the unchanged connection count
  // below shows that no session was tried.
  EXPECT_EQ(ImportPkcs12ToHsm(cli.Path("empty.p12"), "", "p12_key", ""), D_ERR_UNKNOWN);
  EXPECT_EQ(Connections(), before);
  ASSERT_EQ(ImportPkcs12ToHsm(cli.Path("empty.p12"), "", "p12_key", "p12_cert"), D_SUCCESS);
  const auto objects = Objects();
  EXPECT_TRUE(objects.count("p12_key"));
  EXPECT_TRUE(objects.count("p12_cert"));
}

TEST_F(HsmKeysSim, IntegrationFileReadWholeEveryTime) {
  AddUser("IntegracaoAD", "Ad-Pass-0001");
  std::string text(70000, 'x');  // more than the old fixed buffer held
  // Five characters replace five, so the text stays 70000 long and has a recognizable start.
  text.replace(0, 5, "dc=ad");
  Put("IntegracaoAD", "addb", ALG_OBJ_BLOB, Hex(text));
  ScopedHsmSession session;
  ASSERT_EQ(OpenHsmSession(sim().addr(), "IntegracaoAD", "Ad-Pass-0001", session.out(), true, false), D_SUCCESS);
  // Text already in the string must stay in front of what is read.
  std::string first = "[";
  std::string second;
  ASSERT_EQ(ReadAdIntegrationFile(session.get(), &first), D_SUCCESS);
  // A second read on the same session must give the whole file again, with nothing carried over
  // from the first.
  ASSERT_EQ(ReadAdIntegrationFile(session.get(), &second), D_SUCCESS);
  EXPECT_EQ(first, "[" + text);
  EXPECT_EQ(second, text);
}

TEST_F(HsmKeysSim, HsmLogCopiedToTheFile) {
  const std::string log_text = "line one\nline two\n";
  ASSERT_TRUE(Control({{"cmd", "hsmlog"}, {"op", "set_log"}, {"text", log_text}}).value("ok", false));
  const std::string path = root_ + "/hsm.log";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ScopedHsmSession session;
  ASSERT_EQ(OpenStoredSession(false, session.out()), D_SUCCESS);
  EXPECT_EQ(DumpHsmLog(session.get(), file), D_SUCCESS);
  // Closed before the comparison, so that buffered output reaches the file.
  std::fclose(file);
  EXPECT_EQ(vq_test::ReadWholeFile(path), log_text);
  Control({{"cmd", "hsmlog"}, {"op", "reset"}});
}

// A pack the simulator accepts: its signature field starts with the SHA-512
// of version, description and body.
std::string MakePack(uint32_t version, const std::string& description) {
  // The header is 516 bytes: the version in bytes 0 to 3, the description in the 256 from 4, and
  // the signature field in the 256 from 260. The body follows.
  std::string pack(516, '\0');
  std::memcpy(pack.data(), &version, 4);
  // At most 255 bytes are copied, so the description field keeps a zero at its end.
  std::memcpy(pack.data() + 4, description.data(), std::min<size_t>(description.size(), 255));
  const std::string body(3000, 'b');
  // The hash covers the 260 bytes before the signature field and the 3000 of the body. The digest
  // fills the first 64 bytes of the field; the rest stays zero.
  std::string signed_part = pack.substr(0, 260) + body;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), digest);
  std::memcpy(pack.data() + 260, digest, sizeof(digest));
  return pack + body;
}

TEST_F(HsmKeysSim, FirmwarePackAskedBeforeAndAfterThePush) {
  // FirmwarePackPath builds on this variable, so the pack is read from the test's own folder.
  Save("XDG_CACHE_HOME", root_ + "/cache");
  ASSERT_TRUE(MakeFolderPath(root_ + "/cache/velkor"));
  vq_test::WriteWholeFile(FirmwarePackPath(), MakePack(7, "pack seven"));
  // The pack the simulator last took, null when none has arrived since the reset.
  auto pushed = [] { return Control({{"cmd", "tools"}, {"op", "get"}})["upack"]; };
  Control({{"cmd", "tools"}, {"op", "reset"}});

  // A No to the first question sends nothing and ends there. After a Yes the pack is sent and the
  // second answer is the result, so kAnswerNo appears both with and without a push.
  const struct {
    std::deque<bool> answers;
    int result;
    size_t questions;
    bool sent;
  } cases[] = {{{false}, kAnswerNo, 1, false}, {{true, false}, kAnswerNo, 2, true}, {{true, true}, kAnswerYes, 2, true}};
  for (const auto& c : cases) {
    // Forgets the pack of the previous case, which would otherwise make an unsent one look sent.
    Control({{"cmd", "tools"}, {"op", "reset"}});
    vq_test::ScriptedInteraction ui;
    ui.answers = c.answers;
    EXPECT_EQ(UploadFirmwarePack(sim().addr(), kUser, kPassword), c.result);
    ASSERT_EQ(ui.questions.size(), c.questions);
    EXPECT_EQ(ui.questions[0].title, "Update Firmware");
    EXPECT_EQ(ui.questions[0].text, "Warning!!!\n\nDo you really want update your firmware now?");
    EXPECT_EQ(pushed().is_null(), !c.sent);
  }
  // The last case sent its pack, and no reset has followed.
  EXPECT_EQ(pushed()["version"], 7);

  // A refused pack gives the HSM's code after Yes, and no second question.
  std::string bad = MakePack(8, "bad");
  // Byte 600 lies in the body, which starts at 516, so the digest made beforehand no longer
  // matches.
  bad[600] ^= 1;
  vq_test::WriteWholeFile(FirmwarePackPath(), bad);
  vq_test::ScriptedInteraction ui;
  // A second answer is on hand, so the count of one question shows that the reboot was not asked
  // about, not that the script ran out.
  ui.answers = {true, true};
  EXPECT_EQ(UploadFirmwarePack(sim().addr(), kUser, kPassword), 5034);
  EXPECT_EQ(ui.questions.size(), 1u);

  // A push whose reply is lost after the device took the pack (or before
  // it could) says the device may have it, naming the device; a refusal
  // never does.
  vq_test::WriteWholeFile(FirmwarePackPath(), MakePack(9, "pack nine"));
  // `taken` is what the simulator holds afterwards, `may_have` whether the warning must appear.
  // The dropped connection differs in the two: nothing arrived, yet the console cannot know that.
  const struct {
    const char* name;
    nlohmann::json action;
    bool taken;
    bool may_have;
  } faults[] = {
      {"reply lost after the push", {{"kind", "acted"}, {"for_code", 504}}, true, true},
      {"connection dropped at the push", {{"kind", "close"}, {"for_code", 504}}, false, true},
      {"push refused", {{"kind", "error"}, {"code", 5034}, {"for_code", 504}}, false, false},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // The reset comes before the script, so a pack taken in the previous row does not count for
    // this one.
    Control({{"cmd", "tools"}, {"op", "reset"}});
    Control({{"cmd", "script"}, {"actions", {f.action}}});
    vq_test::ScriptedInteraction lost;
    lost.answers = {true, true};
    EXPECT_NE(UploadFirmwarePack(sim().addr(), kUser, kPassword), kAnswerYes);
    EXPECT_EQ(lost.questions.size(), 1u) << "no reboot is offered";
    EXPECT_EQ(!pushed().is_null(), f.taken);
    std::string shown;
    for (const auto& m : lost.messages) shown += m.Line() + "\n";
    EXPECT_EQ(shown.find("Update Firmware: The reply of the HSM " + sim().addr() +
                        " to the firmware update was lost: the device may have the new firmware pack.") !=
                  std::string::npos,
              f.may_have)
        << shown;
  }

  // A short pack is refused before any question.
  vq_test::WriteWholeFile(FirmwarePackPath(), std::string(100, 'x'));
  vq_test::ScriptedInteraction quiet;
  // 100 bytes are fewer than the 516 of the header but enough for ReadPack, which turns away only
  // empty or unreadable files. The refusal comes from reading the header, ahead of the first
  // question.
  EXPECT_EQ(UploadFirmwarePack(sim().addr(), kUser, kPassword), D_MEMORY_ALLOC);
  EXPECT_TRUE(quiet.questions.empty());
}

}  // namespace
}  // namespace velkorcon
