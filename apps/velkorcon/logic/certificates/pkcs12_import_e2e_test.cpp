// SPDX-License-Identifier: Apache-2.0
// The certificates page's PKCS#12 import against the simulated HSM: when
// the import fails, what it made is taken back only while it still holds
// what the import put there. Another program (a second library session)
// changes the names while the take-back's first request is held at the
// simulator; what it put there must survive, and the box must say so.
// The files come from the openssl command line; what survives is read from
// the simulator's own records.
#include "certificates/pkcs12_import.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console_sim_test.h"
#include "openssl_cli.h"
#include "sim_login.h"
#include "stores/csp_config.h"
#include "velkor.h"

namespace velkorcon {
namespace {

using json = nlohmann::json;

constexpr const char* kPass = "pfx-pass";
constexpr const char* kHold = "take-back";
constexpr int kListNames = 16;
constexpr int kOpenObject = 4;
constexpr int kKeyImport = 19;
constexpr int kWriteObject = 25;
constexpr int kPublicExport = 9;
constexpr int kObjectExport = 20;
constexpr int kRemoveObject = 3;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class Pkcs12TakeBackSim : public vq_test::ConsoleSimTest {
 protected:
  void SetUp() override {
    ConsoleSimTest::SetUp();
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    ASSERT_TRUE(cli_.ok());
    // Ours, imported by the page; the other program's key and certificate.
    ASSERT_TRUE(cli_.Run("req -x509 -newkey rsa:2048 -nodes -keyout ours.key -out ours.pem -days 2 -subj /CN=ours"));
    ASSERT_TRUE(cli_.Run("pkcs12 -export -inkey ours.key -in ours.pem -out ours.p12 -passout pass:" +
                         std::string(kPass)));
    ASSERT_TRUE(cli_.Run("pkey -in ours.key -pubout -outform DER -out ours.spki"));
    ASSERT_TRUE(cli_.Run("req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
                         "-subj /CN=other"));
    ASSERT_TRUE(cli_.Run("pkcs12 -export -inkey other.key -in other.pem -out other.p12 -passout pass:other"));
    ASSERT_TRUE(cli_.Run("x509 -in other.pem -outform DER -out other.der"));
    ours_spki_ = Hex(cli_.Read("ours.spki"));
    ASSERT_FALSE(ours_spki_.empty());
  }

  // Every object of the user, as the simulator describes it (algorithm,
  // attributes, public half, metadata and a digest of its bytes).
  static json Objects() {
    json out = json::object();
    const json state = Control({{"cmd", "state"}})["state"]["objects"];
    for (auto it = state.begin(); it != state.end(); ++it)
      if (it.value()["owner"] == kUser) out[it.value()["name"].get<std::string>()] = it.value();
    return out;
  }

  OpensslCli cli_;
  std::string ours_spki_;
};

// The other program: its own session of the same user, as another process
// of the user would have.
struct OtherProgram {
  HSESSIONCTX session = nullptr;
  ~OtherProgram() {
    if (session != nullptr) DCloseSession(&session, 0);
  }
};

using Change = std::function<void(HSESSIONCTX, const OpensslCli&)>;

void Remove(HSESSIONCTX s, const char* name) {
  std::string id = name;
  ASSERT_EQ(DRemoveObj(s, id.data()), D_SUCCESS) << name;
}

void Generate(HSESSIONCTX s, const char* name, int alg) {
  std::string id = name;
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(s, id.data(), alg, 0, &key), D_SUCCESS) << name;
  DDestroyKey(&key, 0);
}

// kTheirsSameKey: the other program's object holds our public key, in
// another kind of object.
enum class Left { kRemoved, kTheirs, kTheirsSameKey, kOurs, kNone };

struct Row {
  const char* what;
  // The import's step made to fail: its reply lost after the HSM acted.
  int failing_code;
  // The take-back's request held while the other program acts.
  int held_code;
  Change change;
  // What the names hold afterwards: removed (the import's, taken back),
  // the other program's object, still the import's, nothing.
  Left key;
  Left cert;
  // Sentences the box must hold, and ones it must not.
  std::vector<std::string> said;
  std::vector<std::string> not_said;
  // A refusal of one of the take-back's requests: {code, error}.
  std::pair<int, int> refused = {0, 0};
  // A take-back request the HSM carries out whose reply is lost.
  int lost = 0;
};

const std::string kKeyRemoved = "The key imp the import made first was removed.";
const std::string kCertRemoved = "The certificate object imp_cert the import wrote was removed.";
const std::string kKeyReplaced =
    "The key imp was not removed: another program has put its own object under that name on that HSM since the "
    "import.";
const std::string kCertReplaced =
    "The certificate object imp_cert was not removed: another program has put its own object under that name on "
    "that HSM since the import.";
const std::string kKeyMaybeRemoved =
    "The key imp the import made first may have been removed: the HSM's reply to its removal was lost: Failed to "
    "receive data (error -14). Look for it among the HSM's objects.";
const std::string kKeyUnread =
    "The key imp may still be on that HSM: it could not be read back to check that it is still what the import "
    "made: ";

TEST_F(Pkcs12TakeBackSim, AnObjectAnotherProgramPutUnderTheNameAfterAFailedImportStays) {
  const Row rows[] = {
      {"nobody else changes anything", kWriteObject, kListNames, nullptr, Left::kRemoved, Left::kRemoved,
       {kKeyRemoved, kCertRemoved}, {"not removed", "no longer", "stays on"}},
      {"the key replaced by another key", kWriteObject, kListNames,
       [](HSESSIONCTX s, const OpensslCli&) {
         Remove(s, "imp");
         Generate(s, "imp", ALG_RSA_2048);
       },
       Left::kTheirs, Left::kRemoved, {kKeyReplaced, kCertRemoved}, {kKeyRemoved}},
      {"the certificate replaced by another certificate", kWriteObject, kListNames,
       [](HSESSIONCTX s, const OpensslCli& cli) {
         Remove(s, "imp_cert");
         std::vector<uint8_t> der = cli.Read("other.der");
         std::string id = "imp_cert";
         ASSERT_EQ(DWriteFileBuffer(s, id.data(), der.data(), static_cast<DWORD>(der.size()), 0), D_SUCCESS);
       },
       Left::kRemoved, Left::kTheirs, {kKeyRemoved, kCertReplaced}, {kCertRemoved}},
      {"both replaced by another PKCS#12 file's import", kWriteObject, kListNames,
       [](HSESSIONCTX s, const OpensslCli& cli) {
         Remove(s, "imp");
         Remove(s, "imp_cert");
         std::string key = "imp", cert = "imp_cert";
         ASSERT_EQ(DImportPKCS12(s, cli.Path("other.p12").c_str(), "other", key.c_str(), 0, cert.c_str()),
                   D_SUCCESS);
       },
       Left::kTheirs, Left::kTheirs, {kKeyReplaced, kCertReplaced}, {kKeyRemoved, kCertRemoved}},
      // A key under the certificate's name is not what was written, and its
      // bytes are never asked for to find that out.
      {"the certificate replaced by an exportable key", kWriteObject, kListNames,
       [](HSESSIONCTX s, const OpensslCli&) {
         Remove(s, "imp_cert");
         std::string id = "imp_cert";
         HKEYCTX key = nullptr;
         ASSERT_EQ(DGenerateKey(s, id.data(), ALG_AES_256, EXPORTABLE_KEY, &key), D_SUCCESS);
         DDestroyKey(&key, 0);
       },
       Left::kRemoved, Left::kTheirs, {kKeyRemoved, kCertReplaced}, {kCertRemoved}},
      // Listed by the take-back, gone before it is read: the HSM answers
      // as for an object it only cannot open, so the box cannot say gone.
      {"the key removed after the list", kWriteObject, kOpenObject,
       [](HSESSIONCTX s, const OpensslCli&) { Remove(s, "imp"); }, Left::kNone, Left::kRemoved,
       {kKeyUnread, "(error 5004).", kCertRemoved}, {kKeyRemoved, "no longer"}},
      {"the key replaced after the list", kWriteObject, kOpenObject,
       [](HSESSIONCTX s, const OpensslCli&) {
         Remove(s, "imp");
         Generate(s, "imp", ALG_RSA_2048);
       },
       Left::kTheirs, Left::kRemoved, {kKeyReplaced, kCertRemoved}, {kKeyRemoved}},
      // The key's import answered lost: only the key is the import's.
      {"the key replaced after a lost key import", kKeyImport, kListNames,
       [](HSESSIONCTX s, const OpensslCli&) {
         Remove(s, "imp");
         Generate(s, "imp", ALG_RSA_2048);
       },
       Left::kTheirs, Left::kNone, {kKeyReplaced}, {kKeyRemoved, "imp_cert"}},
      // The key's public half cannot be read: it stays, said so.
      {"the key's read refused", kWriteObject, kListNames, nullptr, Left::kOurs, Left::kRemoved,
       {kKeyUnread, "(error 5124).", kCertRemoved}, {kKeyRemoved}, {kPublicExport, 5124}},
      // Refused as an object the HSM cannot open while the key stays: it
      // may still be there, never said to be gone.
      {"the key's read refused as not opened", kWriteObject, kListNames, nullptr, Left::kOurs, Left::kRemoved,
       {kKeyUnread, "(error 5004).", kCertRemoved}, {kKeyRemoved, "no longer"}, {kPublicExport, 5004}},
      // The import made a private key: a public-key object holding its
      // public half is the other program's.
      {"the key replaced by a public-key object of the same key", kWriteObject, kListNames,
       [](HSESSIONCTX s, const OpensslCli& cli) {
         Remove(s, "imp");
         ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", "imp"},
                              {"alg", ALG_OBJ_PUBKEY_SPKI_RSA}, {"attrs", 0}, {"data_hex", Hex(cli.Read("ours.spki"))}})
                         .value("ok", false));
       },
       Left::kTheirsSameKey, Left::kRemoved, {kKeyReplaced, kCertRemoved}, {kKeyRemoved}},
      // The key's removal is carried out and its reply lost: it is gone,
      // and the box cannot say it stays.
      {"the key's removal answered lost", kWriteObject, kListNames, nullptr, Left::kRemoved, Left::kRemoved,
       {kKeyMaybeRemoved, kCertRemoved}, {kKeyRemoved, "stays on"}, {0, 0}, kRemoveObject},
      // Refused: it stays, and the box says why.
      {"the key's removal refused", kWriteObject, kListNames, nullptr, Left::kOurs, Left::kRemoved,
       {"The key imp the import made first stays on that HSM: it could not be removed: ", "(error 5004).",
        kCertRemoved},
       {kKeyRemoved, "may have been"}, {kRemoveObject, 5004}},
  };
  const std::string host = sim().addr();
  // One row's fatal failure ends that row only.
  auto run = [&](const Row& row) {
    Control({{"cmd", "keys"}, {"op", "clear"}});
    Control({{"cmd", "clear"}});
    json actions = json::array();
    // The list taken before the import passes; the import's step is done
    // by the HSM and its reply lost; the take-back's request is held.
    actions.push_back({{"kind", "pass"}, {"for_code", kListNames}});
    actions.push_back({{"kind", "acted"}, {"for_code", row.failing_code}});
    if (row.held_code == kOpenObject) actions.push_back({{"kind", "pass"}, {"for_code", kListNames}});
    actions.push_back({{"kind", "pass"}, {"for_code", row.held_code}, {"hold", kHold}});
    if (row.refused.first != 0) {
      actions.push_back({{"kind", "error"}, {"for_code", row.refused.first}, {"code", row.refused.second},
                         {"read_payload", true}});
    }
    if (row.lost != 0) actions.push_back({{"kind", "acted"}, {"for_code", row.lost}});
    ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", actions}}).value("ok", false));

    std::string words;
    int imported = D_SUCCESS;
    std::thread page([&] {
      imported = ImportPkcs12OrTakeBack(cli_.Path("ours.p12"), kPass, "imp", "imp_cert", &words);
    });
    const json held = Control({{"cmd", "held"}, {"name", kHold}, {"timeout_ms", 10000}});
    const bool holding = held.value("ok", false);
    // What the import made, as the simulator holds it.
    const json made = Objects();
    json theirs;
    if (holding && row.change) {
      OtherProgram other;
      const int opened = vq_test::OpenPasswordSession(sim(), kUser, kPassword, 0, &other.session);
      EXPECT_EQ(opened, D_SUCCESS);
      if (opened == D_SUCCESS) row.change(other.session, cli_);
    }
    theirs = Objects();
    Control({{"cmd", "release"}, {"name", kHold}});
    page.join();
    ASSERT_TRUE(holding) << held.dump() << " " << words;

    // The import made its key (ours) before it failed.
    ASSERT_TRUE(made.contains("imp")) << made.dump();
    EXPECT_EQ(made["imp"]["public_key_der"], ours_spki_);
    EXPECT_NE(imported, D_SUCCESS);
    const std::string step = row.failing_code == kKeyImport ? "importing its key" : "writing its certificate";
    EXPECT_EQ(words.rfind("Importing 'imp' to the HSM " + host + " failed while " + step + ": ", 0), 0u) << words;
    for (const std::string& sentence : row.said) EXPECT_NE(words.find(sentence), std::string::npos) << words;
    for (const std::string& sentence : row.not_said) EXPECT_EQ(words.find(sentence), std::string::npos) << words;

    const json now = Objects();
    auto check = [&](const char* name, Left left) {
      SCOPED_TRACE(name);
      switch (left) {
        case Left::kRemoved:
        case Left::kNone:
          EXPECT_FALSE(now.contains(name)) << now.dump();
          break;
        case Left::kTheirs:
          // The other program's object, whole, and not ours.
          ASSERT_TRUE(now.contains(name)) << now.dump();
          EXPECT_EQ(now[name], theirs[name]);
          EXPECT_NE(now[name], made.value(name, json()));
          EXPECT_NE(now[name]["public_key_der"], ours_spki_);
          break;
        case Left::kTheirsSameKey:
          ASSERT_TRUE(now.contains(name)) << now.dump();
          EXPECT_EQ(now[name], theirs[name]);
          EXPECT_NE(now[name]["alg"], made[name]["alg"]);
          break;
        case Left::kOurs:
          ASSERT_TRUE(now.contains(name)) << now.dump();
          EXPECT_EQ(now[name], made[name]);
          break;
      }
    };
    check("imp", row.key);
    check("imp_cert", row.cert);
    if (std::string(row.what) == "the certificate replaced by an exportable key") {
      EXPECT_EQ(Seen(kObjectExport), 0u) << "the key's bytes were asked for";
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    run(row);
  }
}

// A file that cannot be read stops the import before anything is sent, and
// the box says why. The causes are the system's words for each errno value.
TEST_F(Pkcs12TakeBackSim, AFileThatCannotBeReadIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(cli_.Shell("mkdir folder.p12 && mkfifo fifo.p12 && ln -s nowhere dangling.p12 && "
                         "truncate -s 16777217 big.p12"));
  const struct {
    std::string path;
    std::string cause;
  } rows[] = {
      {cli_.Path("missing.p12"), "No such file or directory"},
      {cli_.Path("folder.p12"), "Is a directory"},
      {cli_.Path("fifo.p12"), "not a regular file"},
      {cli_.Path("dangling.p12"), "No such file or directory"},
      {"/dev/zero", "not a regular file"},
      {cli_.Path("big.p12"), "it is larger than 16 MiB, the most this file can hold"},
  };
  const std::string host = sim().addr();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Control({{"cmd", "clear"}});
    std::string words;
    EXPECT_NE(ImportPkcs12OrTakeBack(row.path, kPass, "imp", "imp_cert", &words), D_SUCCESS);
    EXPECT_EQ(words, "Importing 'imp' to the HSM " + host + " failed: The file " + row.path +
                         " could not be read: " + row.cause + ". Nothing was sent to the HSM.");
    EXPECT_EQ(Connections(), 0u) << "the HSM was reached";
    EXPECT_TRUE(Objects().empty()) << Objects().dump();
  }
}

// The file is rewritten by another program while the import runs: what is
// compared is the file the import began with, so what the import made is
// still taken back, and nothing is said to be another program's.
TEST_F(Pkcs12TakeBackSim, TheFileRewrittenDuringTheImportStillTakesBackWhatItMade) {
  ASSERT_TRUE(cli_.Shell("cp ours.p12 file.p12"));
  json actions = json::array();
  actions.push_back({{"kind", "pass"}, {"for_code", kListNames}});
  actions.push_back({{"kind", "acted"}, {"for_code", kWriteObject}, {"hold", kHold}});
  ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", actions}}).value("ok", false));
  std::string words;
  std::thread page([&] { ImportPkcs12OrTakeBack(cli_.Path("file.p12"), kPass, "imp", "imp_cert", &words); });
  const bool holding = Control({{"cmd", "held"}, {"name", kHold}, {"timeout_ms", 10000}}).value("ok", false);
  // Another PKCS#12 file under the same name, of the same password.
  EXPECT_TRUE(cli_.Run("pkcs12 -export -inkey other.key -in other.pem -out next.p12 -passout pass:" +
                       std::string(kPass)));
  EXPECT_TRUE(cli_.Shell("mv next.p12 file.p12"));
  Control({{"cmd", "release"}, {"name", kHold}});
  page.join();
  ASSERT_TRUE(holding) << words;
  EXPECT_NE(words.find(kKeyRemoved), std::string::npos) << words;
  EXPECT_NE(words.find(kCertRemoved), std::string::npos) << words;
  EXPECT_EQ(words.find("another program"), std::string::npos) << words;
  EXPECT_TRUE(Objects().empty()) << Objects().dump();
}

}  // namespace
}  // namespace velkorcon
