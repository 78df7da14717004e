// SPDX-License-Identifier: Apache-2.0
// The certificates page against the simulated HSM (its load on the worker,
// the rows, the context menu's states, Enable and Disable) and the date
// renderer's colours on a fixed clock.
#include "certificates/certificate_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <algorithm>
#include <fstream>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/frame.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include "stores/cert_store.h"
#include "cloud_service_fixture.h"
#include "console_sim_test.h"
#include "file_size_limit.h"
#include "certificates/date_renderer.h"
#include "stores/csp_config.h"
#include "stores/settings_store.h"
#include "settings/client_library.h"
#include "scripted_interaction.h"
#include "test_cert_builder.h"
#include "widgets/theme.h"
#include "window/main_window.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Where the personal store keeps a certificate: its SHA-1 in lower-case
// hexadecimal, ".der".
std::string StoreFileOf(const std::vector<uint8_t>& der) {
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), hash);
  static const char kDigits[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : hash) name += {kDigits[b >> 4], kDigits[b & 15]};
  return vq::platform::PersonalCertStorePath() + "/" + name + ".der";
}

// The file layer's words for the provider's file past the size limit.
std::string ProviderFileTooLarge() {
  return "The file " + GetCspIniPath() + " could not be written: File too large.";
}

class CertificatePanelSim : public vq_test::ConsoleSimTest {
 protected:
  // The codes of the requests the simulator took since the last clear, in order.
  static std::vector<int> RequestCodes() {
    std::vector<int> codes;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) codes.push_back(q["code"].get<int>());
    return codes;
  }
  // The personal store's copy of a certificate: absent, or present with its
  // container and the container's entry ("" when it has none).
  struct StoreCopy {
    bool stored = false;
    std::string container;
    std::string entry;
  };
  static StoreCopy CopyOf(const std::vector<uint8_t>& der) {
    StoreCopy c;
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    for (const StoredCertificate& entry : personal->Enumerate()) {
      if (entry.der != der) continue;
      c.stored = true;
      if (entry.key_prov) c.container = entry.key_prov->container;
    }
    if (!c.container.empty()) c.entry = GetCspContainer(c.container, false);
    return c;
  }
  // A PKCS#12 file at `path` of a certificate (CN `cn`, `serial`) of the test
  // key, friendly name `friendly`, password "pfx-pass"; its certificate's DER.
  static std::vector<uint8_t> WritePfx(const std::string& path, const std::string& cn, uint8_t serial,
                                       const char* friendly) {
    vq_test::CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.serial = {serial};
    std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    PKCS12* p12 = PKCS12_create("pfx-pass", friendly, vq_test::TestRsaKey(), x, nullptr, 0, 0, 0, 0, 0);
    EXPECT_NE(p12, nullptr);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12, &out);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(out), length);
    OPENSSL_free(out);
    PKCS12_free(p12);
    X509_free(x);
    return der;
  }
  void SetUp() override {
    ConsoleSimTest::SetUp();
    Save("XDG_DATA_HOME", root_ + "/data");
    StoreLogin();
    ASSERT_EQ(ConfigureCspForHsm(sim().addr(), kUser, kPassword), 0);
    const nlohmann::json made = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", kUser}, {"name", "k1"},
                                         {"alg", 6}, {"attrs", 0}});
    std::vector<uint8_t> spki;
    ASSERT_TRUE(vq::platform::ParseHex(made.value("public_key_der", ""), &spki));
    vq_test::CertSpec spec;
    spec.subject = {{"CN", "Keyed"}};
    std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
    // The certificate of the HSM key: same public key, signed by the test CA.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const unsigned char* k = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &k, static_cast<long>(spki.size()));
    X509_set_pubkey(x, key);
    X509_sign(x, vq_test::TestRsaKey(), EVP_sha256());
    unsigned char* out = nullptr;
    const int length = i2d_X509(x, &out);
    keyed_.assign(out, out + length);
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    X509_free(x);
    Put("k1_cert", keyed_);
    spec.subject = {{"CN", "Alone"}};
    spec.serial = {2};
    Put("z_cert", vq_test::MakeCert(spec, vq_test::TestRsaKey()));
  }
  void TearDown() override {
    if (frame_ != nullptr) frame_->Destroy();
    vq_test::Settle(50);
    ConsoleSimTest::TearDown();
  }
  static void Put(const std::string& name, const std::vector<uint8_t>& der) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", 13},
                         {"attrs", 0}, {"data_hex", vq::platform::HexLower(der.data(), der.size())}})
                    .value("ok", false));
  }
  CertificatePanel* Open(const std::string& firmware, wxSize size = wxSize(1200, 700)) {
    record_.firmware = firmware;
    frame_ = new wxFrame(nullptr, wxID_ANY, "certificates", wxDefaultPosition, size);
    auto* page = new CertificatePanel(frame_, record_, cloud_);
    frame_->Show();
    vq_test::Settle(50);
    page->StartLoading();
    EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    return page;
  }

  MIClient record_;
  CloudAccount cloud_;
  wxFrame* frame_ = nullptr;
  std::vector<uint8_t> keyed_;
};

TEST_F(CertificatePanelSim, LoadsRowsAndLinksThroughTheMenu) {
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  EXPECT_EQ(page->GetPageLabel()->GetLabel(), "1");
  const CertificateRow& keyed = page->GetRows()[0];
  EXPECT_EQ(keyed.cells[kColObject], "k1_cert");
  EXPECT_EQ(keyed.cells[kColHsmKey], "k1");
  EXPECT_EQ(keyed.cells[kColHsm], "3");
  EXPECT_EQ(page->GetRows()[1].cells[kColHsm], "2");
  EXPECT_FALSE(page->GetNextButton()->IsEnabled());
  EXPECT_FALSE(page->GetPreviousButton()->IsEnabled());

  bool open = false, enable = false, disable = false;
  page->GetList()->SelectRow(1);
  page->MenuStates(&open, &enable, &disable);
  EXPECT_TRUE(open);
  EXPECT_FALSE(enable);
  EXPECT_FALSE(disable);

  page->GetList()->SelectRow(0);
  page->MenuStates(&open, &enable, &disable);
  EXPECT_TRUE(enable);
  EXPECT_FALSE(disable);
  page->EnableSelected();
  wxVariant provider, container;
  page->GetList()->GetValue(provider, 0, kColKeyProvider);
  page->GetList()->GetValue(container, 0, kColContainer);
  EXPECT_EQ(provider.GetString(), "Velkor HSM Cryptographic Provider");
  EXPECT_EQ(GetCspContainer(std::string(container.GetString().utf8_str()), false), "k1;k1");
  page->MenuStates(&open, &enable, &disable);
  EXPECT_FALSE(enable);
  EXPECT_TRUE(disable);
  page->DisableSelected();
  page->GetList()->GetValue(container, 0, kColContainer);
  EXPECT_EQ(container.GetString(), "");
  EXPECT_TRUE(vq::platform::OpenPersonalCertStore()->Enumerate().empty());
  EXPECT_TRUE(ListCspContainerNames(false).empty());
  EXPECT_TRUE(ui.messages.empty());
}

// Disable: 1 the provider's container entry deleted (the provider's file
// written), 2 the personal store's copy deleted (a file removed). A
// container entry that cannot be deleted is said with its cause in one box,
// and nothing changes: the copy stays, linked, and the row says so.
TEST_F(CertificatePanelSim, DisableEachStepFailsInTurn) {
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  // The provider's file larger than the size limit below.
  ASSERT_TRUE(WriteCspSetting("x_pad", std::string(6000, 'p')));
  struct Row {
    const char* step;
    bool store_fails;      // else the provider's file fails, when `container_fails`
    bool container_fails;
    bool in_store;
    bool container_kept;
    const char* words;
  };
  const Row rows[] = {
      {"none", false, false, false, false, ""},
      {"container deletion", false, true, true, true, ""},
  };
  auto stored_count = [] {
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    return personal ? personal->Enumerate().size() : 0u;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    page->GetList()->SelectRow(0);
    page->EnableSelected();
    wxVariant container;
    page->GetList()->GetValue(container, 0, kColContainer);
    const std::string name(container.GetString().utf8_str());
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(stored_count(), 1u);
    ui.messages.clear();
    // The file layer's own line about the failed write.
    vq_test::LogLines log;
    if (row.store_fails || row.container_fails) {
      vq_test::FileSizeLimit fault(4000);
      page->DisableSelected();
    } else {
      page->DisableSelected();
    }
    EXPECT_EQ(stored_count() == 1u, row.in_store);
    EXPECT_EQ(!GetCspContainer(name, false).empty(), row.container_kept);
    std::string words;
    for (const auto& m : ui.messages) words += m.Line() + "\n";
    if (row.container_fails) {
      EXPECT_EQ(words, "Error: Disabling the certificate of the key k1 on the HSM " + sim().addr() +
                           " failed: the provider's file could not drop the container " + name + ".\n\n" +
                           ProviderFileTooLarge() +
                           "\n\nNothing was changed: the certificate stays in the personal store, linked to its "
                           "key.\n");
    } else {
      EXPECT_TRUE(words.empty()) << words;
    }
    // The row shows what is: the container while it stays.
    page->GetList()->GetValue(container, 0, kColContainer);
    EXPECT_EQ(std::string(container.GetString().utf8_str()), row.container_kept ? name : "");
    // Put back for the next row.
    DeleteCspContainer(name, false);
    if (stored_count() != 0) page->DisableSelected();
  }
}

using vq_test::Way;
using vq_test::WayName;

// What the error table says of each way a request fails, as a box gives it
// after the step: the HSM's refusal (5004), the connection dropped or its
// reply lost (-14), the reply past the client's time-out (-21).
std::string WayCause(Way way) {
  switch (way) {
    case Way::kError: return ": Object could not be opened (error 5004)";
    case Way::kLate: return ": Connection timedout (error -21)";
    default: return ": Failed to receive data (error -14)";
  }
}

// `words` with `way`'s cause at the end of the sentence that names the step
// (the box's first sentence).
std::string WithCause(const std::string& words, Way way) {
  const size_t end = words.find(".\n");
  return end == std::string::npos ? words : words.substr(0, end) + WayCause(way) + words.substr(end);
}

// Enable, and the link a page load repairs: 1 the HSM's association of the
// key with its certificate object (metadata, request 54), asked before any
// local write; 2 the personal store's copy (a file); 3 its container entry
// (the provider's file). Each failure is said with its cause, a load's once; the row checks
// the words, the personal store's copy and the container entry.
TEST_F(CertificatePanelSim, EnableEachStepFailsInTurn) {
  // The metadata of the key and of its certificate object before anything
  // associated them (the page's load associates a certificate the personal
  // store does not hold).
  nlohmann::json unassociated_meta[] = {
      Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1"}})["doc"],
      Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1_cert"}})["doc"]};
  // A certificate object with an empty label is one the console associates.
  unassociated_meta[1]["CKA_LABEL"] = "";
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  // The provider's file larger than the size limit of the container rows.
  ASSERT_TRUE(WriteCspSetting("x_pad", std::string(6000, 'p')));
  const std::string enabling = "Error: Enabling the certificate of the key k1 on the HSM " + sim().addr() + " failed: ";
  struct Row {
    std::string step;
    bool on_load;      // the page's load links a copy the store holds, else Enable
    rlim_t file_limit; // 0: none
    int association;   // how the HSM's association (request 54) fails: a vq_test::Way, or -1
    std::string words;
    bool stored;
    bool entry;  // the copy has a container entry in the provider's file
    bool leftover = false;       // the provider's file holds a container for the certificate from before
    bool held_unlinked = false;  // the personal store holds a copy without a link (Enable is offered on it)
  };
  const Row rows[] = {
      {"none", false, 0, -1, "", true, true},
      // A copy the store holds without its link is linked by Enable.
      {"copy held without a link", false, 0, -1, "", true, true, false, true},
      {"container entry at load", true, 4000, -1,
       "Error: The personal store's copies of the certificates of these keys on the HSM " + sim().addr() +
           " could not be linked to them: k1 (the provider's file could not take the container that links it to "
           "its key).\n\n" + ProviderFileTooLarge(),
       true, false},
      // Said once: the next load that retries it is silent.
      {"container entry at the next load", true, 4000, -1, "", true, false},
      {"store copy", false, 200, -1,
       enabling + "the store could not write " + StoreFileOf(keyed_) + ": File too large.", false, false},
      // The copy made goes again.
      {"container entry", false, 4000, -1,
       enabling + "the provider's file could not take the container that links it to its key.\n\n" +
           ProviderFileTooLarge(),
       false, false},
  };
  // The HSM answers before the first local write. The key was associated by
  // the first row, so the page's read of the certificate object's label
  // (request 54) is what fails here: nothing was sent to associate, and
  // nothing local is kept, whatever became of the read's reply.
  const std::string unread = enabling + "could not read the attributes of the key and its certificate object on "
                             "the HSM, so the association was not sent: nothing was associated.\n\nNothing was "
                             "kept: the personal store and the provider's file are as they were.";
  std::vector<Row> table(std::begin(rows), std::end(rows));
  for (Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
    table.push_back({WayName(way), false, 0, static_cast<int>(way), unread, false, false});
    // A container left in the provider's file does not hide the HSM's failure.
    table.push_back({"over a leftover container, " + std::string(WayName(way)), false, 0, static_cast<int>(way),
                     unread, false, false, true});
  }
  auto put_back = [] {
    Control({{"cmd", "clear"}});
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    for (const StoredCertificate& entry : personal->Enumerate()) personal->Delete(entry.thumbprint);
    for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.step);
    put_back();
    if (row.on_load) {
      std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
      ASSERT_TRUE(personal->Add(keyed_, vq::platform::AddDisposition::kAddNew, nullptr));
    }
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(keyed_.data(), keyed_.size(), hash);
    const std::string prefix = ContainerPrefixFromHash(hash, sizeof hash);
    if (row.leftover) {
      ASSERT_TRUE(SetCspContainer(prefix + "_left", "k1;k1", false));
    }
    if (row.held_unlinked) {
      std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
      ASSERT_TRUE(personal->Add(keyed_, vq::platform::AddDisposition::kAddNew, nullptr));
    }
    if (row.association >= 0) {
      nlohmann::json actions = vq_test::FailAtRequest(0, static_cast<Way>(row.association));
      actions[0]["for_code"] = 54;
      ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", actions}}).value("ok", false));
    }
    const bool late = row.association == static_cast<int>(Way::kLate);
    std::unique_ptr<vq_test::LateReplies> slow;
    if (late) {
      slow = std::make_unique<vq_test::LateReplies>();
      ASSERT_TRUE(slow->started());
    }
    ui.messages.clear();
    // The file layer's own line about a failed write.
    vq_test::LogLines log;
    {
      std::unique_ptr<vq_test::FileSizeLimit> limit;
      if (row.file_limit != 0) limit = std::make_unique<vq_test::FileSizeLimit>(row.file_limit);
      if (row.on_load) {
        page->ReloadRows();
      } else {
        page->GetList()->SelectRow(0);
        page->EnableSelected();
      }
    }
    if (late) {
      slow.reset();
      FinishLateWork();
    }
    std::string words;
    for (const auto& m : ui.messages) words += m.Line() + "\n";
    const std::string expected =
        row.association >= 0 ? WithCause(row.words + "\n", static_cast<Way>(row.association)) : row.words + "\n";
    EXPECT_EQ(words, row.words.empty() ? "" : expected);
    EXPECT_EQ(words.find("success"), std::string::npos);
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    bool stored = false;
    std::string entry;
    for (const StoredCertificate& copy : personal->Enumerate()) {
      if (copy.der != keyed_) continue;
      stored = true;
      if (copy.key_prov && !copy.key_prov->container.empty()) entry = GetCspContainer(copy.key_prov->container, false);
    }
    EXPECT_EQ(stored, row.stored);
    EXPECT_EQ(entry, row.entry ? "k1;k1" : "");
    if (row.leftover) {
      EXPECT_EQ(GetCspContainer(prefix + "_left", false), "k1;k1") << "not this Enable's to remove";
    }
  }
  put_back();

  // Every request Enable makes, counted in a measuring run over a
  // certificate object the HSM has not associated yet (its metadata
  // emptied): the session (17, the probe 1 and the address report 544),
  // the read of its label (54), then the association's own requests (the
  // key opened, its algorithm, the two metadata reads, and the writes of the
  // certificate's and the key's metadata, 54).
  auto unassociate = [&] {
    const char* names[] = {"k1", "k1_cert"};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", names[i]},
                           {"doc", unassociated_meta[i]}})
                      .value("ok", false));
    }
  };
  put_back();
  unassociate();
  ui.messages.clear();
  page->GetList()->SelectRow(0);
  page->EnableSelected();
  const std::vector<int> codes = RequestCodes();
  EXPECT_TRUE(ui.messages.empty());
  ASSERT_EQ(codes, (std::vector<int>{17, 1, 544, 54, 4, 54, 54, 54, 54}));
  const nlohmann::json whole_meta[] = {
      Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1"}})["doc"],
      Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1_cert"}})["doc"]};
  ASSERT_TRUE(whole_meta[0].contains("CKA_ID"));
  ASSERT_EQ(whole_meta[0]["CKA_ID"], whole_meta[1]["CKA_ID"]);
  // The association's first write: the certificate's metadata (the seventh
  // 54 is the key's).
  const size_t first_write = 7;
  const std::string lost = enabling + "the HSM's reply to the association of the key with its certificate object "
                           "was lost: it may have been written.\n\nThe certificate may have been associated with "
                           "the key k1 on the HSM. The personal store and the provider's file were not changed.";
  const std::string refused = enabling + "the HSM did not associate the key with its certificate object.\n\n"
                              "Nothing was kept: the personal store and the provider's file are as they were.";
  const std::string half_refused =
      enabling + "the HSM wrote the metadata of the certificate object (its label and id) but refused the key's, so "
                 "the key is not yet associated with its certificate object.\n\nThe personal store and the provider's "
                 "file were not changed. Enabling the certificate of the key k1 again completes its association on "
                 "the HSM.";
  const std::string half_lost =
      enabling + "the HSM wrote the metadata of the certificate object (its label and id), but its reply to the key's "
                 "metadata was lost: the key may not be associated with its certificate object.\n\nThe personal "
                 "store and the provider's file were not changed. Enabling the certificate of the key k1 again "
                 "completes its association on the HSM.";
  const std::string no_session = enabling + "could not open a session with the HSM, so the association was not "
                                 "sent: nothing was associated.\n\nNothing was kept: the personal store and the "
                                 "provider's file are as they were.";
  for (size_t k = 0; k < codes.size(); ++k) {
    for (const Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
      // The probe and the address report are best effort: an error answer
      // to them is passed over by the library.
      const bool best_effort = codes[k] == 1 || codes[k] == 544;
      if (way == Way::kError && best_effort) continue;
      SCOPED_TRACE("request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + ") / " + WayName(way));
      put_back();
      unassociate();
      Control({{"cmd", "clear"}});
      ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", vq_test::FailAtRequest(k, way)}}).value("ok", false));
      std::unique_ptr<vq_test::LateReplies> slow;
      if (way == Way::kLate) {
        slow = std::make_unique<vq_test::LateReplies>();
        ASSERT_TRUE(slow->started());
      }
      ui.messages.clear();
      page->GetList()->SelectRow(0);
      page->EnableSelected();
      if (slow) {
        slow.reset();
        FinishLateWork();
      }
      std::string expected = unread;
      // A connection lost at any request of the opening fails the opening.
      if (codes[k] == 17 || (best_effort && way != Way::kError)) {
        expected = no_session;
      } else if (k == codes.size() - 1) {
        // The key's write, after the certificate object's went through.
        expected = way == Way::kError ? half_refused : half_lost;
      } else if (k >= first_write) {
        expected = way == Way::kError ? refused : lost;
      }
      std::string said;
      for (const auto& m : ui.messages) said += m.Line() + "\n";
      EXPECT_EQ(said, WithCause(expected + "\n", way));
      std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
      EXPECT_TRUE(personal->Enumerate().empty()) << "nothing kept";
      EXPECT_TRUE(ListCspContainerNames(false).empty()) << "nothing kept";
      // Enable again, nothing failing: the key and its certificate object
      // end associated, whatever the failed one left half written.
      Control({{"cmd", "clear"}});
      ui.messages.clear();
      page->EnableSelected();
      EXPECT_TRUE(ui.messages.empty()) << ui.messages[0].Line();
      const nlohmann::json now[] = {
          Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1"}})["doc"],
          Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1_cert"}})["doc"]};
      EXPECT_EQ(now[0], whole_meta[0]);
      EXPECT_EQ(now[1], whole_meta[1]);
    }
  }
  put_back();
}

// Enable of a certificate whose association was never made: every request
// of the action (counted in a measuring run) fails in turn, each way; and
// the provider's file holding a container of the certificate from before.
// Each row checks the words, the personal store's copy with its container
// entry and the HSM's metadata of the certificate object and of the key;
// then a second Enable, nothing failing, must end whole: both halves of the
// association written, the copy linked.
TEST_F(CertificatePanelSim, EnableAssociationEachRequestFailsInTurn) {
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  const std::string enabling = "Error: Enabling the certificate of the key k1 on the HSM " + sim().addr() + " failed: ";
  const std::string nothing_kept = "\n\nNothing was kept: the personal store and the provider's file are as they were.";
  const std::string no_session = enabling + "could not open a session with the HSM, so the association was not "
                                 "sent: nothing was associated." + nothing_kept;
  const std::string unread = enabling + "could not read the attributes of the key and its certificate object on "
                             "the HSM, so the association was not sent: nothing was associated." + nothing_kept;
  const std::string refused = enabling + "the HSM did not associate the key with its certificate object." +
                              nothing_kept;
  const std::string unknown = enabling + "the HSM's reply to the association of the key with its certificate "
                              "object was lost: it may have been written.\n\nThe certificate may have been "
                              "associated with the key k1 on the HSM. The personal store and the provider's file "
                              "were not changed.";
  const std::string again = "\n\nThe personal store and the provider's file were not changed. Enabling the "
                            "certificate of the key k1 again completes its association on the HSM.";
  const std::string half = enabling + "the HSM wrote the metadata of the certificate object (its label and id) but "
                           "refused the key's, so the key is not yet associated with its certificate object." + again;
  const std::string key_unknown = enabling + "the HSM wrote the metadata of the certificate object (its label and "
                                  "id), but its reply to the key's metadata was lost: the key may not be associated "
                                  "with its certificate object." + again;
  // The id the association gives both: SHA-1 of the key's modulus, in
  // upper-case hexadecimal.
  std::string expected_id;
  {
    const nlohmann::json doc = Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", "k1"}})["doc"];
    std::vector<uint8_t> modulus;
    ASSERT_TRUE(vq::platform::ParseHex(doc.value("CKA_MODULUS", ""), &modulus)) << doc.dump();
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(modulus.data(), modulus.size(), hash);
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : hash) expected_id += {kDigits[b >> 4], kDigits[b & 15]};
  }
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(keyed_.data(), keyed_.size(), hash);
  const std::string prefix = ContainerPrefixFromHash(hash, sizeof hash);
  auto meta = [](const std::string& name) {
    return Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}})["doc"];
  };
  auto set_meta = [](const std::string& name, const nlohmann::json& doc) {
    ASSERT_TRUE(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", name}, {"doc", doc}})
                    .value("ok", false));
  };
  // Neither half written: the certificate object's label empty, no id on either.
  auto unassociate = [&] {
    nlohmann::json certificate = meta("k1_cert");
    certificate.erase("HSM_ASSOCIATE");
    certificate.erase("CKA_ID");
    certificate["CKA_LABEL"] = "";
    set_meta("k1_cert", certificate);
    nlohmann::json key = meta("k1");
    key.erase("CKA_ID");
    set_meta("k1", key);
  };
  auto put_back = [&] {
    Control({{"cmd", "clear"}});
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    for (const StoredCertificate& entry : personal->Enumerate()) personal->Delete(entry.thumbprint);
    for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
    unassociate();
  };
  auto local = [&] { return CopyOf(keyed_); };
  auto enable = [&] {
    ui.messages.clear();
    page->GetList()->SelectRow(0);
    page->EnableSelected();
    std::string words;
    for (const auto& m : ui.messages) words += m.Line() + "\n";
    return words;
  };

  // The measuring run.
  put_back();
  ASSERT_EQ(enable(), "");
  const std::vector<int> codes = RequestCodes();
  ASSERT_EQ(meta("k1").value("CKA_ID", ""), expected_id);
  ASSERT_EQ(meta("k1_cert").value("CKA_ID", ""), expected_id);
  // Where the association's writes sit among the action's requests: the
  // 4th and 5th metadata requests (the certificate object's, then the key's).
  std::vector<size_t> metadata;
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == 54) metadata.push_back(i);
  ASSERT_EQ(metadata.size(), 5u) << ::testing::PrintToString(codes);
  const size_t certificate_write = metadata[3], key_write = metadata[4];

  struct Row {
    std::string step;
    int at = -1;  // the request that fails, -1 for none
    Way way = Way::kError;
    std::string leftover;  // a container of the certificate in the provider's file, its entry
    std::string words;
    bool certificate_half;  // the certificate object's label and id written
    bool key_half;          // the key's id written
    bool stored;
    std::string container;  // the copy's container ("" for a new one, when stored)
  };
  std::vector<Row> table;
  for (size_t k = 0; k < codes.size(); ++k) {
    for (Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
      const bool acted = way == Way::kActed || way == Way::kLate;
      Row row{"request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + "), " + WayName(way),
              static_cast<int>(k), way, "", "", false, false, false, ""};
      const bool opening = codes[k] == 17 || ((codes[k] == 1 || codes[k] == 544) && way != Way::kError);
      if (k < metadata[0] && opening) {
        row.words = no_session;
      } else if (k < metadata[0] && way == Way::kLate) {
        // A best-effort report held past the time-out: whether the session
        // goes on with the late reply or drops it is the library's timing.
        continue;
      } else if (k < metadata[0] && way == Way::kError) {
        // After the login the session's reports are best effort: a refusal
        // is passed over.
        row.words = "";
        row.certificate_half = row.key_half = row.stored = true;
      } else if (k < certificate_write) {
        row.words = unread;
      } else if (k == certificate_write) {
        row.words = way == Way::kError ? refused : unknown;
        row.certificate_half = acted;
      } else if (k == key_write) {
        row.words = way == Way::kError ? half : key_unknown;
        row.certificate_half = true;
        row.key_half = acted;
      } else {
        row.words = "";
        row.certificate_half = row.key_half = row.stored = true;
      }
      table.push_back(row);
    }
  }
  // A container of the certificate from before that names the key is the
  // link; one that names another key blocks it, before anything is sent.
  table.push_back({"over a leftover container of the key", -1, Way::kError, "k1;k1", "", true, true, true,
                   prefix + "_leftover"});
  table.push_back({"over a leftover container of another key", -1, Way::kError, "k9;k9",
                   enabling + "the provider's file already has the container " + prefix +
                       "_leftover for this certificate, linked to another key, so nothing was sent to the HSM." +
                       nothing_kept,
                   false, false, false, ""});
  table.push_back({"over a leftover container of the key, the key's metadata refused", static_cast<int>(key_write),
                   Way::kError, "k1;k1", half, true, false, false, ""});

  for (const Row& row : table) {
    SCOPED_TRACE(row.step);
    put_back();
    if (!row.leftover.empty()) {
      ASSERT_TRUE(SetCspContainer(prefix + "_leftover", row.leftover, false));
    }
    if (row.at >= 0) {
      ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", vq_test::FailAtRequest(row.at, row.way)}}).value("ok",
                                                                                                            false));
    }
    const bool late = row.at >= 0 && row.way == Way::kLate;
    std::unique_ptr<vq_test::LateReplies> slow;
    if (late) {
      slow = std::make_unique<vq_test::LateReplies>();
      ASSERT_TRUE(slow->started());
    }
    vq_test::LogLines log;
    const std::string words = enable();
    if (late) {
      slow.reset();
      FinishLateWork();
    }
    const std::string expected = row.at >= 0 ? WithCause(row.words + "\n", row.way) : row.words + "\n";
    EXPECT_EQ(words, row.words.empty() ? "" : expected);
    const nlohmann::json certificate = meta("k1_cert");
    EXPECT_EQ(!certificate.value("CKA_LABEL", "").empty(), row.certificate_half) << certificate.dump();
    EXPECT_EQ(certificate.value("CKA_ID", ""), row.certificate_half ? expected_id : "");
    EXPECT_EQ(meta("k1").value("CKA_ID", ""), row.key_half ? expected_id : "");
    const StoreCopy now = local();
    EXPECT_EQ(now.stored, row.stored);
    if (row.stored) {
      EXPECT_EQ(now.entry, "k1;k1");
      if (!row.container.empty()) {
        EXPECT_EQ(now.container, row.container);
      }
    } else {
      EXPECT_EQ(now.container, "");
    }
    if (!row.leftover.empty()) {
      EXPECT_EQ(GetCspContainer(prefix + "_leftover", false), row.leftover) << "not this Enable's to remove";
    }
    EXPECT_EQ(ListCspContainerNames(false).size(), row.leftover.empty() ? (row.stored ? 1u : 0u) : 1u);
    if (row.stored || row.leftover == "k9;k9") continue;
    // Whatever the failure left, the next Enable completes the association.
    Control({{"cmd", "clear"}});
    EXPECT_EQ(enable(), "") << "the next Enable";
    EXPECT_EQ(meta("k1").value("CKA_ID", ""), expected_id) << "the next Enable";
    EXPECT_EQ(meta("k1_cert").value("CKA_ID", ""), expected_id) << "the next Enable";
    const StoreCopy after = local();
    EXPECT_TRUE(after.stored) << "the next Enable";
    EXPECT_EQ(after.entry, "k1;k1") << "the next Enable";
  }
  put_back();
}

// Showing the page, in both listings (objects, and blobs with the
// associations): every request that reads one object (opening it, its
// public key, a certificate's bytes, its metadata), counted in a measuring
// run, made to fail in turn, each way (an error answer, the connection
// dropped before it, the reply lost after the HSM acted). An error answer:
// the page shows the certificates it could read and says, in one box, how
// many objects it could not and the first with its cause. A failed
// connection: the read ends on the object it failed on, the page shows the
// certificates read whole before it, and the box names that object and the
// cause. Nothing when every read went through.
TEST_F(CertificatePanelSim, ShowingThePageSaysTheObjectsItCouldNotRead) {
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  ASSERT_TRUE(ui.messages.empty());
  auto reload = [&] {
    ui.messages.clear();
    page->StartLoading();
    EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    std::string words;
    for (const auto& m : ui.messages) words += m.Line() + "\n";
    return words;
  };
  // The object a request names: its name field, NUL-padded, in the payload.
  auto object_of = [](const std::string& payload_hex) -> std::string {
    for (const char* name : {"k1_cert", "z_cert", "k1"}) {
      const std::string field =
          vq::platform::HexLower(reinterpret_cast<const uint8_t*>(name), std::strlen(name)) + "00";
      if (payload_hex.find(field) != std::string::npos) return name;
    }
    return "";
  };
  // Each row shown: its object and its HSM column.
  auto shown = [&] {
    std::map<std::string, std::string> rows;
    for (const CertificateRow& row : page->GetRows()) rows[row.cells[kColObject]] = row.cells[kColHsm];
    return rows;
  };
  constexpr int kMetadataRead = 54;  // the certificate itself was read before it
  const std::string lead = "Error: Not every object of the HSM " + sim().addr() + " could be read: ";
  for (const char* firmware : {"5.0.38.0", "5.1"}) {
    record_.firmware = firmware;
    // The certificate of k1 is shown with its key only in the listing of
    // objects, where the key is listed too (no association is written here).
    const bool key_listed = std::string(firmware) == "5.0.38.0";
    Control({{"cmd", "clear"}});
    ASSERT_EQ(reload(), "") << firmware;
    ASSERT_EQ(shown(), (std::map<std::string, std::string>{{"k1_cert", key_listed ? "3" : "2"}, {"z_cert", "2"}}))
        << firmware;
    struct Request {
      int code;
      std::string object;
    };
    std::vector<Request> requests;
    const nlohmann::json records = nlohmann::json::parse(sim().Records());
    for (const auto& r : records["records"])
      for (const auto& q : r["requests"]) requests.push_back({q["code"].get<int>(), object_of(q.value("payload_hex", ""))});
    size_t per_object = 0;
    for (size_t k = 0; k < requests.size(); ++k) {
      if (requests[k].object.empty()) continue;
      ++per_object;
      for (Way way : {Way::kError, Way::kDropped, Way::kActed}) {
        SCOPED_TRACE(std::string(firmware) + ", request " + std::to_string(k) + " (code " +
                     std::to_string(requests[k].code) + ", " + requests[k].object + "), " + WayName(way));
        // An error answer fails that request alone; without the connection
        // the read ends there.
        std::set<std::string> unread;
        std::set<std::string> lost;  // certificates whose own reads failed
        std::map<std::string, std::string> rows;
        if (way == Way::kError) {
          unread.insert(requests[k].object);
          if (requests[k].code != kMetadataRead) lost.insert(requests[k].object);
          for (const char* certificate : {"k1_cert", "z_cert"}) {
            if (lost.count(certificate) != 0) continue;
            rows[certificate] =
                std::string(certificate) == "k1_cert" && key_listed && unread.count("k1") == 0 ? "3" : "2";
          }
        } else {
          // The listed object each request is read for: with the
          // associations, the key's reads belong to its certificate. A
          // certificate is shown when its last read came before the failed one.
          auto owner = [&](size_t i) { return requests[i].object == "k1" && !key_listed ? "k1_cert" : requests[i].object; };
          for (const char* certificate : {"k1_cert", "z_cert"}) {
            size_t last = 0;
            for (size_t i = 0; i < requests.size(); ++i)
              if (owner(i) == certificate) last = i;
            if (last < k) rows[certificate] = std::string(certificate) == "k1_cert" && key_listed ? "3" : "2";
          }
        }
        const std::string cause =
            way == Way::kError ? "Object could not be opened (error 5004)" : "Failed to receive data (error -14)";
        Control({{"cmd", "clear"}});
        nlohmann::json actions = vq_test::FailAtRequest(k, way);
        // The answer stands in for the handler, which reads its own payload
        // for some requests: the payload is taken, not read as a next request.
        if (way == Way::kError) actions[k]["read_payload"] = true;
        ASSERT_TRUE(Control({{"cmd", "script"}, {"actions", actions}}).value("ok", false));
        if (way == Way::kError) {
          EXPECT_EQ(reload(), lead + std::to_string(unread.size()) + " could not (the first, " + requests[k].object +
                                  ": " + cause + "). The page shows the others.\n");
        } else {
          EXPECT_EQ(reload(), "Error: The connection to the HSM " + sim().addr() + " failed while " +
                                  requests[k].object + " was read: " + cause +
                                  ". The page shows what was read before it; \">\" reads on from there, and "
                                  "Refresh reads the page again.\n");
        }
        EXPECT_EQ(shown(), rows);
      }
    }
    // Opening and reading the bytes of each certificate, and the key or the metadata.
    EXPECT_EQ(per_object, 6u) << firmware;
  }
  Control({{"cmd", "clear"}});
}

// Enable reads the certificate object's label whole, whatever its length:
// labels about the edge of 64 bytes, in ASCII and with a character of two
// or three bytes across it, each with the association not yet made and
// already made. Enable ends whole each time: no words, the association on
// both objects, the personal store's copy linked.
TEST_F(CertificatePanelSim, EnableReadsTheCertificateLabelWhole) {
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  auto meta = [](const std::string& name) {
    return Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}})["doc"];
  };
  auto set_meta = [](const std::string& name, const nlohmann::json& doc) {
    ASSERT_TRUE(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", name}, {"doc", doc}})
                    .value("ok", false));
  };
  // The id the association gives both: SHA-1 of the key's modulus, in
  // upper-case hexadecimal.
  std::string expected_id;
  {
    std::vector<uint8_t> modulus;
    ASSERT_TRUE(vq::platform::ParseHex(meta("k1").value("CKA_MODULUS", ""), &modulus));
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(modulus.data(), modulus.size(), hash);
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : hash) expected_id += {kDigits[b >> 4], kDigits[b & 15]};
  }
  const std::string e_acute = "\xC3\xA9";      // two bytes
  const std::string euro = "\xE2\x82\xAC";     // three bytes
  struct Row {
    std::string why;
    std::string label;
    size_t bytes;  // the label's length, counted apart
  };
  const Row rows[] = {
      {"63 bytes", std::string(63, 'a'), 63},
      {"64 bytes", std::string(64, 'b'), 64},
      {"65 bytes", std::string(65, 'c'), 65},
      {"255 bytes", std::string(255, 'd'), 255},
      {"a two-byte character ending at byte 64", std::string(62, 'e') + e_acute, 64},
      {"a two-byte character ending at byte 65", std::string(63, 'f') + e_acute, 65},
      {"a three-byte character across byte 64", std::string(62, 'g') + euro, 65},
      {"a three-byte character ending at byte 64", std::string(61, 'h') + euro, 64},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.label.size(), row.bytes) << row.why;
    for (const bool associated : {false, true}) {
      SCOPED_TRACE(row.why + (associated ? ", already associated" : ", not yet associated"));
      std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
      for (const StoredCertificate& entry : personal->Enumerate()) personal->Delete(entry.thumbprint);
      for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
      nlohmann::json certificate = meta("k1_cert");
      nlohmann::json key = meta("k1");
      certificate["CKA_LABEL"] = row.label;
      if (associated) {
        certificate["CKA_ID"] = expected_id;
        key["CKA_ID"] = expected_id;
      } else {
        certificate.erase("CKA_ID");
        key.erase("CKA_ID");
      }
      set_meta("k1_cert", certificate);
      set_meta("k1", key);
      ui.messages.clear();
      page->GetList()->SelectRow(0);
      page->EnableSelected();
      std::string words;
      for (const auto& m : ui.messages) words += m.Line() + "\n";
      EXPECT_EQ(words, "");
      EXPECT_EQ(meta("k1_cert").value("CKA_ID", ""), expected_id);
      EXPECT_EQ(meta("k1").value("CKA_ID", ""), expected_id);
      const StoreCopy now = CopyOf(keyed_);
      EXPECT_TRUE(now.stored);
      EXPECT_EQ(now.entry, "k1;k1");
    }
  }
}

// Showing the page writes nothing on the HSM: a certificate object with no
// copy in the personal store is associated by Enable, not by the load.
TEST_F(CertificatePanelSim, ShowingThePageWritesNothingOnTheHsm) {
  vq_test::ScriptedInteraction ui;
  auto meta = [](const std::string& name) {
    return Control({{"cmd", "meta"}, {"op", "get"}, {"user", kUser}, {"name", name}})["doc"];
  };
  nlohmann::json certificate = meta("k1_cert");
  certificate["CKA_LABEL"] = "";
  ASSERT_TRUE(Control({{"cmd", "meta"}, {"op", "set"}, {"user", kUser}, {"name", "k1_cert"}, {"doc", certificate}})
                  .value("ok", false));
  const nlohmann::json key_before = meta("k1");
  Control({{"cmd", "clear"}});
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  EXPECT_EQ(page->GetRows()[0].cells[kColHsm], "3");
  EXPECT_EQ(meta("k1_cert"), certificate);
  EXPECT_EQ(meta("k1"), key_before);
  const nlohmann::json records = nlohmann::json::parse(sim().Records());
  for (const auto& r : records["records"])
    for (const auto& q : r["requests"]) EXPECT_NE(q["code"].get<int>(), 54) << "no metadata request on load";
  EXPECT_TRUE(ui.messages.empty());
}

// Import, after its dialogs: 1 the PKCS#12 import on the HSM (its session
// and the import request, through the provider's login); reads of the new
// objects for the page's rows; 2 the personal store's copy; 3 the copy's
// container entry in the provider's file; 4 the HSM's association of the key
// with its certificate object (a session of the console's login). Every
// request made to fail in turn (counted in a measuring run: an error answer,
// the connection dropped before it, the reply lost after the HSM acted), and
// each local write. Each row checks the words, the HSM's objects and the
// personal store's copy with its container.
TEST_F(CertificatePanelSim, ImportEachStepFailsInTurn) {
  const std::string pfx = root_ + "/imported.pfx";
  const std::vector<uint8_t> der = WritePfx(pfx, "Imported", 9, "imported");
  ASSERT_FALSE(der.empty());
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);
  // The provider's file larger than the size limit of the container row.
  ASSERT_TRUE(WriteCspSetting("x_pad", std::string(6000, 'p')));
  const std::string host = sim().addr();
  const std::string success = "OK: The certificate was imported successfully.";
  const std::string partial = "Error: The certificate was imported to the HSM " + host +
                              " as the key imp and the certificate imp_cert, but its copy in the personal store is "
                              "not usable: ";

  auto hsm_objects = [] {
    std::set<std::string> names;
    const nlohmann::json listed = Control({{"cmd", "keys"}, {"op", "list"}, {"user", kUser}});
    for (const auto& o : listed["objects"]) {
      const std::string name = o["name"];
      if (name == "imp" || name == "imp_cert") names.insert(name);
    }
    return names;
  };
  auto copy = [&der] { return CopyOf(der); };
  auto put_back = [&] {
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    Control({{"cmd", "clear"}});
    for (const std::string& name : hsm_objects())
      Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}});
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    for (const StoredCertificate& entry : personal->Enumerate())
      if (entry.der == der) personal->Delete(entry.thumbprint);
    for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
    ui.messages.clear();
  };
  auto words = [&ui] {
    std::string all;
    for (const auto& m : ui.messages) all += m.Line() + "\n";
    return all;
  };

  // The measuring run: every step succeeds.
  Control({{"cmd", "clear"}});
  EXPECT_TRUE(page->ImportPfx(pfx, "pfx-pass", "imp"));
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
  const std::vector<int> with_reload = RequestCodes();
  EXPECT_EQ(words(), success + "\n");
  EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp", "imp_cert"}));
  StoreCopy whole = copy();
  EXPECT_TRUE(whole.stored);
  EXPECT_EQ(whole.entry, "imp;imp");
  // The page's reload that follows is a load of its own: its requests are
  // counted apart and are no step of the import.
  Control({{"cmd", "clear"}});
  page->StartLoading();
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
  const size_t reload = RequestCodes().size();
  ASSERT_GT(with_reload.size(), reload);
  const std::vector<int> codes(with_reload.begin(), with_reload.end() - static_cast<long>(reload));
  // The import's own session ends with the certificate object's write (25);
  // the association's session is the last one (its login, 17).
  const size_t import_end = static_cast<size_t>(std::find(codes.begin(), codes.end(), 25) - codes.begin());
  const size_t associate_from =
      static_cast<size_t>(std::find(codes.rbegin(), codes.rend(), 17).base() - codes.begin()) - 1;
  ASSERT_LT(import_end, codes.size());
  // The import's own session: the first login after the listing's.
  const size_t import_from = static_cast<size_t>(std::find(codes.begin() + 1, codes.end(), 17) - codes.begin());
  ASSERT_LT(import_from, import_end);
  ASSERT_GT(associate_from, import_end);
  put_back();

  // The probe (1) and the address report after a login (544) are best
  // effort: an error answer to them is passed over by the library.
  for (size_t k = 0; k < codes.size(); ++k) {
    // Late, at every request: the reply comes after the client's time-out
    // and the HSM acts then (for the certificate object's write, 25, after
    // the page looked at what the failed import left).
    for (const Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
      if (way == Way::kError && (codes[k] == 1 || codes[k] == 544)) continue;
      SCOPED_TRACE("request " + std::to_string(k) + " (code " + std::to_string(codes[k]) + ") / " + WayName(way));
      // A connection lost at any request of a session's opening fails it.
      const bool opening = codes[k] == 17 || codes[k] == 1 || codes[k] == 544;
      Control({{"cmd", "clear"}});
      Control({{"cmd", "script"}, {"actions", vq_test::FailAtRequest(k, way)}});
      bool done = true;
      if (way == Way::kLate) {
        const vq_test::LateReplies late;
        ASSERT_TRUE(late.started());
        done = page->ImportPfx(pfx, "pfx-pass", "imp");
        ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
      } else {
        done = page->ImportPfx(pfx, "pfx-pass", "imp");
      }
      ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
      if (way == Way::kLate) FinishLateWork();
      if (way == Way::kLate && codes[k] == 25) {
        const std::string said = words();
        // The key it knows it made is removed; the certificate object the
        // HSM wrote after the look is said to be maybe written, by name,
        // and is there.
        EXPECT_FALSE(done);
        EXPECT_EQ(ui.messages.size(), 1u) << said;
        EXPECT_EQ(said.rfind("Error: Importing 'imp' to the HSM " + host +
                                 " failed while writing its certificate: Connection timedout (error -21).",
                             0),
                  0u)
            << said;
        EXPECT_NE(said.find("The key imp the import made first was removed."), std::string::npos) << said;
        EXPECT_NE(said.find("The HSM did not answer in time and may still be at work: the certificate object "
                            "imp_cert may have been written on that HSM. Look for it among the HSM's objects."),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("Nothing of it was left"), std::string::npos) << said;
        EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp_cert"}));
        EXPECT_FALSE(copy().stored);
        put_back();
        continue;
      }
      const std::string said = words();
      const StoreCopy now = copy();
      if (k < import_from) {
        // The names listed first, to tell later what a failed import made:
        // without them nothing is sent.
        EXPECT_FALSE(done);
        EXPECT_EQ(ui.messages.size(), 1u) << said;
        EXPECT_EQ(said.rfind("Error: Importing 'imp' to the HSM " + host +
                                 " failed: its objects could not be listed before the import: ",
                             0),
                  0u)
            << said;
        EXPECT_NE(said.find(way == Way::kError ? "(error 5004). Nothing was imported.\n" : "). Nothing was imported.\n"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(hsm_objects().empty()) << said;
        EXPECT_FALSE(now.stored);
      } else if (k <= import_end) {
        // Nothing imported: what a half-done import made is removed again;
        // after a time-out, what the HSM may still make is named instead.
        EXPECT_FALSE(done);
        const bool key_late = way == Way::kLate && codes[k] == 19;
        EXPECT_EQ(hsm_objects(), key_late ? std::set<std::string>{"imp"} : std::set<std::string>{}) << said;
        // A session that did not open sent nothing that could make the key.
        if (way == Way::kLate && !opening) {
          EXPECT_NE(said.find("The HSM did not answer in time and may still be at work: the key imp may have been "
                              "made on that HSM."),
                    std::string::npos)
              << said;
        }
        if (opening) {
          EXPECT_NE(said.find("Nothing of it was left on that HSM."), std::string::npos) << said;
        }
        EXPECT_FALSE(now.stored);
        EXPECT_EQ(said.find(success), std::string::npos) << said;
        EXPECT_EQ(said.find(partial), std::string::npos) << said;
        EXPECT_EQ(ui.messages.size(), 1u) << said;
        // The box names the step that failed, with its cause, whatever the
        // HSM holds after it: a key import whose reply was lost leaves the
        // key, as a failed certificate write does. A connection lost at
        // any request of the opening (the login, the probe, the address
        // report) fails the session's opening.
        std::string step = "importing its key";
        if (opening) step = "opening a session with it";
        if (codes[k] == 25) step = "writing its certificate";
        EXPECT_EQ(said.rfind("Error: Importing 'imp' to the HSM " + host + " failed while " + step + ": ", 0), 0u)
            << said;
        const std::string step_cause = way == Way::kError  ? "Object could not be opened (error 5004)."
                                       : way == Way::kLate ? "Connection timedout (error -21)."
                                                           : "(error -";
        EXPECT_NE(said.find(step_cause), std::string::npos) << said;
        if (codes[k] == 19 && way == Way::kActed) {
          // The HSM made the key though its reply was lost: it is removed.
          EXPECT_NE(said.find("The key imp the import made first was removed."), std::string::npos) << said;
        }
        // Before the certificate's write was sent, no certificate object is
        // this import's: none is named as written or maybe written.
        if (codes[k] != 25) {
          EXPECT_EQ(said.find("imp_cert"), std::string::npos) << said;
        }
        if (codes[k] == 25) {
          // The key was made first: the certificate's write failed, and the
          // key (and a certificate the HSM wrote) was removed again.
          const std::string cause = way == Way::kError ? "Object could not be opened (error 5004)" : "(error -";
          EXPECT_EQ(said.rfind("Error: Importing 'imp' to the HSM " + host +
                                   " failed while writing its certificate: ", 0),
                    0u)
              << said;
          EXPECT_NE(said.find(cause), std::string::npos) << said;
          EXPECT_NE(said.find("The key imp the import made first was removed."), std::string::npos) << said;
          EXPECT_EQ(said.find("The certificate object imp_cert the import wrote was removed.") != std::string::npos,
                    way == Way::kActed)
              << said;
        }
      } else if (k >= associate_from) {
        // Imported and stored, but the HSM did not confirm the association.
        EXPECT_FALSE(done);
        EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp", "imp_cert"}));
        // A refusal is certain; a connection lost in the association's
        // session leaves it unknown, and the words say it may be written.
        // A session never opened, or the read of the certificate object's
        // label before the association, sent nothing to associate.
        // (A connection lost at the probe or the address report fails the
        // opening: only their error answers are passed over.)
        // The association's metadata requests: four reads (the certificate
        // object's label and the key's id, then the library's own), the
        // certificate object's write, the key's write.
        const bool best_effort = codes[k] == 1 || codes[k] == 544;
        const bool session = opening;
        const long metadata_before = std::count(codes.begin() + associate_from, codes.begin() + k, 54);
        const bool key_write = codes[k] == 54 && metadata_before == 5;
        const bool label_read = best_effort || !(codes[k] == 54 && metadata_before >= 4);
        std::string cause = way == Way::kError ? "the HSM did not associate the key with its certificate object.\n"
                                               : "the HSM's reply to the association of the key with its "
                                                 "certificate object was lost: it may have been written.\n";
        if (key_write) {
          cause = way == Way::kError
                      ? "the HSM wrote the metadata of the certificate object (its label and id) but refused the "
                        "key's, so the key is not yet associated with its certificate object.\n"
                      : "the HSM wrote the metadata of the certificate object (its label and id), but its reply to "
                        "the key's metadata was lost: the key may not be associated with its certificate object.\n";
        } else if (session) {
          cause = "could not open a session with the HSM, so the association was not sent: nothing was associated.\n";
        } else if (label_read) {
          cause = "could not read the attributes of the key and its certificate object on the HSM, so the "
                  "association was not sent: nothing was associated.\n";
        }
        EXPECT_EQ(said, partial + WithCause(cause, way));
        // The association is asked before the copy is made: none is left.
        EXPECT_FALSE(now.stored);
        EXPECT_EQ(now.entry, "");
      } else {
        // The page's reads of the new objects (a failed one says so): the
        // import is whole.
        EXPECT_TRUE(done);
        ASSERT_GE(said.size(), success.size() + 1);
        EXPECT_EQ(said.substr(said.size() - success.size() - 1), success + "\n") << said;
        EXPECT_EQ(said.find(partial), std::string::npos) << said;
        EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp", "imp_cert"}));
        EXPECT_TRUE(now.stored);
        EXPECT_EQ(now.entry, "imp;imp");
      }
      put_back();
    }
  }

  // The page's reload after a whole import lists the HSM's objects again
  // (the import's second listing, 16): its failure, any way, is the load's
  // own box after the import's, and the page shows no rows rather than
  // passing for an HSM without certificates.
  for (const Way way : {Way::kError, Way::kDropped, Way::kActed, Way::kLate}) {
    SCOPED_TRACE(std::string("the reload's listing / ") + WayName(way));
    Control({{"cmd", "clear"}});
    nlohmann::json actions = vq_test::FailAtRequest(1, way);
    for (auto& action : actions) action["for_code"] = 16;
    Control({{"cmd", "script"}, {"actions", actions}});
    std::unique_ptr<vq_test::LateReplies> late;
    if (way == Way::kLate) {
      late = std::make_unique<vq_test::LateReplies>();
      ASSERT_TRUE(late->started());
    }
    const bool done = page->ImportPfx(pfx, "pfx-pass", "imp");
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    if (late) {
      late.reset();
      FinishLateWork();
    }
    const std::string said = words();
    EXPECT_TRUE(done);
    ASSERT_EQ(ui.messages.size(), 2u) << said;
    EXPECT_EQ(ui.messages[0].Line(), success);
    const std::string listing = "Error: The objects of the HSM " + host + " could not be listed: ";
    EXPECT_EQ(ui.messages[1].Line().rfind(listing, 0), 0u) << said;
    EXPECT_NE(ui.messages[1].Line().find(way == Way::kError ? "(error 5004). " : "(error -"), std::string::npos)
        << said;
    EXPECT_NE(ui.messages[1].Line().find(". The page shows none of its certificates."), std::string::npos) << said;
    EXPECT_TRUE(page->GetRows().empty());
    EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp", "imp_cert"}));
    const StoreCopy now = copy();
    EXPECT_TRUE(now.stored);
    EXPECT_EQ(now.entry, "imp;imp");
    put_back();
  }

  // The local writes: the store's copy (a limit below the certificate's
  // file), the container's entry (a limit below the provider's file).
  struct Local {
    const char* step;
    rlim_t limit;
    std::string cause;
    bool stored;
  };
  const std::string store_file = StoreFileOf(der);
  const std::string container_cause =
      "the provider's file could not take the container that links it to its key.\n\n" + ProviderFileTooLarge();
  const Local locals[] = {
      {"personal store copy", 200, "the store could not write " + store_file + ": File too large.", false},
      // The copy made goes again.
      {"container entry", 4000, container_cause, false},
  };
  for (const Local& local : locals) {
    SCOPED_TRACE(local.step);
    bool done = true;
    StoreCopy now;
    {
      vq_test::LogLines log;
      vq_test::FileSizeLimit fault(local.limit);
      done = page->ImportPfx(pfx, "pfx-pass", "imp");
      // As the words say, before the page's reload below links a copy again.
      now = copy();
      EXPECT_TRUE(ListCspContainerNames(false).empty());
    }
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    EXPECT_FALSE(done);
    EXPECT_EQ(words(), partial + local.cause + "\n");
    EXPECT_EQ(hsm_objects(), (std::set<std::string>{"imp", "imp_cert"}));
    EXPECT_EQ(now.stored, local.stored);
    EXPECT_EQ(now.container, "");
    put_back();
  }
}

// An imported certificate keeps its personal store copy's link through the
// page's reloads on either listing. The blob listing names no keys: a
// certificate whose object's metadata names none is no sign that its key is
// gone. The object listing names every key: there a key removed from the HSM
// takes the copy's link with it.
TEST_F(CertificatePanelSim, AnImportStaysLinkedThroughReloadsOnEitherListing) {
  const std::string pfx = root_ + "/kept.pfx";
  const std::vector<uint8_t> der = WritePfx(pfx, "Kept", 11, "kept");
  ASSERT_FALSE(der.empty());
  const std::string provider_name = "Velkor HSM Cryptographic Provider";
  struct Case {
    const char* firmware;
    bool key_removed;  // the key taken off the HSM before the reloads
    bool linked;       // the copy still linked after them
  };
  const Case cases[] = {
      {"5.0.38.0", false, true},
      {"5.1", false, true},
      {"5.0.38.0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + (c.key_removed ? " / key removed" : ""));
    if (frame_ != nullptr) {
      frame_->Destroy();
      frame_ = nullptr;
      vq_test::Settle(50);
    }
    vq_test::ScriptedInteraction ui;
    CertificatePanel* page = Open(c.firmware);
    ASSERT_TRUE(page->ImportPfx(pfx, "pfx-pass", "imp"));
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].Line(), "OK: The certificate was imported successfully.");
    const StoreCopy imported = CopyOf(der);
    ASSERT_TRUE(imported.stored);
    ASSERT_FALSE(imported.container.empty());
    EXPECT_EQ(imported.entry, "imp;imp");
    if (c.key_removed) Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", "imp"}});
    for (int reload = 1; reload <= 2; ++reload) {
      SCOPED_TRACE("reload " + std::to_string(reload));
      page->StartLoading();
      ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
      const StoreCopy now = CopyOf(der);
      EXPECT_TRUE(now.stored);
      EXPECT_EQ(now.container, c.linked ? imported.container : "");
      EXPECT_EQ(now.entry, c.linked ? "imp;imp" : "");
      const CertificateRow* shown = nullptr;
      for (const CertificateRow& row : page->GetRows())
        if (row.cells[kColObject] == "imp_cert") shown = &row;
      ASSERT_NE(shown, nullptr);
      EXPECT_EQ(shown->cells[kColKeyProvider], c.linked ? provider_name : "");
      EXPECT_EQ(shown->cells[kColContainer], c.linked ? imported.container : "");
    }
    EXPECT_EQ(ui.messages.size(), 1u);
    // Put back for the next case.
    for (const char* name : {"imp", "imp_cert"})
      Control({{"cmd", "keys"}, {"op", "remove"}, {"owner", kUser}, {"name", name}});
    std::unique_ptr<CertStore> personal = vq::platform::OpenPersonalCertStore();
    for (const StoredCertificate& entry : personal->Enumerate()) personal->Delete(entry.thumbprint);
    for (const std::string& name : ListCspContainerNames(false)) DeleteCspContainer(name, false);
  }
}

TEST_F(CertificatePanelSim, NoSessionIsToldAndThePageStaysEmpty) {
  ASSERT_EQ(ConfigureCspForHsm("127.0.0.254", kUser, kPassword), 0);
  StoreLogin();
  velkorcon::SaveSecret(std::string(kUser) + "@127.0.0.254", kPassword, velkorcon::kHsmUserTarget);
  vq_test::ScriptedInteraction ui;
  CertificatePanel* page = Open("5.1");
  EXPECT_TRUE(page->GetRows().empty());
  ASSERT_GE(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "ERROR: Could not connect to HSM.");
}

// The date cell's colour band: pixels of the colour drawn into a bitmap.
int CountNear(const wxImage& image, const wxColour& colour) {
  int n = 0;
  for (int y = 0; y < image.GetHeight(); ++y) {
    for (int x = 0; x < image.GetWidth(); ++x) {
      if (std::abs(image.GetRed(x, y) - colour.Red()) < 30 && std::abs(image.GetGreen(x, y) - colour.Green()) < 30 &&
          std::abs(image.GetBlue(x, y) - colour.Blue()) < 30) {
        ++n;
      }
    }
  }
  return n;
}

TEST(DateRenderer, ColoursOnAFixedClock) {
  const wxDateTime now(15, wxDateTime::Mar, 2026, 12, 0);
  MyCustomDateColumnRenderer::SetClock([now] { return now; });
  struct Case {
    wxDateTime date;
    bool dark;
    wxColour colour;
  };
  const Case cases[] = {
      {wxDateTime(14, wxDateTime::Mar, 2026), false, wxColour(176, 0, 32)},
      {wxDateTime(15, wxDateTime::Mar, 2026), true, wxColour(255, 107, 107)},
      {wxDateTime(30, wxDateTime::Apr, 2026), false, wxColour(138, 90, 0)},
      {wxDateTime(30, wxDateTime::Apr, 2026), true, wxColour(252, 163, 17)},
      {wxDateTime(1, wxDateTime::May, 2026), false, wxColour(0, 0, 255)},
  };
  for (const Case& c : cases) {
    SetDarkTheme(c.dark);
    MyCustomDateColumnRenderer renderer;
    renderer.SetValue(wxVariant(c.date));
    wxBitmap bitmap(140, 30);
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(c.dark ? wxBrush(wxColour(25, 25, 25)) : *wxWHITE_BRUSH);
      dc.Clear();
      const wxFont font = dc.GetFont();
      const wxColour before(10, 20, 30);
      dc.SetTextForeground(before);
      renderer.Render(wxRect(0, 0, 140, 30), &dc, 0);
      EXPECT_EQ(dc.GetTextForeground(), before) << "the context's colour is given back";
    }
    EXPECT_GT(CountNear(bitmap.ConvertToImage(), c.colour), 5) << c.date.FormatISODate() << " dark " << c.dark;
  }
  SetDarkTheme(false);
  MyCustomDateColumnRenderer::SetClock(nullptr);
}

TEST_F(CertificatePanelSim, AtTheDefaultWindowSizeEveryHeaderIsWholeInEveryLanguageAndTheme) {
  const char* binary = std::getenv("VQ_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const wxString catalogs = wxString::FromUTF8(binary) + "/apps/velkorcon/app/locale";
  struct Case {
    const char* name;
    bool portuguese;
    bool dark;
  } cases[] = {
      {"English, light", false, false},
      {"English, dark", false, true},
      {"Brazilian Portuguese, light", true, false},
      {"Brazilian Portuguese, dark", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxLocale> locale;
    if (c.portuguese) {
      locale = std::make_unique<wxLocale>();
      {
        wxLogNull quiet;  // the system may lack the locale; the catalogue is what counts
        locale->Init(wxLANGUAGE_PORTUGUESE_BRAZILIAN, 0);
      }
      wxLocale::AddCatalogLookupPathPrefix(catalogs);
      ASSERT_TRUE(locale->AddCatalog("VelkorCon"));
      ASSERT_EQ(wxGetTranslation("Fingerprint"), wxString::FromUTF8("Impress\u00e3o digital"));
    }
    WriteSetting("theme_option", "/general", c.dark ? "dark" : "light");
    auto* window = new MainWindow(nullptr, wxID_ANY, "certificates", wxDefaultPosition, wxDefaultSize,
                                  wxDEFAULT_FRAME_STYLE, locale.get());
    window->GetMiClient().firmware = "5.0.38.0";
    window->Show();
    window->SwitchMode(kModeCertificates);
    CertificatePanel* page = window->GetCertificatePage();
    ASSERT_NE(page, nullptr);
    page->StartLoading();
    EXPECT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
    vq_test::Settle(200);
    EXPECT_EQ(IsDarkTheme(), c.dark);

    wxDataViewListCtrl* list = page->GetList();
    const wxFont bold = list->GetFont().Bold();
    int total = 0;
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
      wxDataViewColumn* column = list->GetColumn(i);
      if (column->IsHidden()) continue;
      int title = 0;
      list->GetTextExtent(column->GetTitle(), &title, nullptr, nullptr, nullptr, &bold);
      EXPECT_GT(column->GetWidth(), title + 12) << column->GetTitle();
      total += column->GetWidth();
    }
    const int display = wxDisplay::GetFromWindow(window);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    EXPECT_LE(window->GetSize().GetWidth(), area.GetWidth());
    if (window->GetSize().GetWidth() < area.GetWidth()) {
      // Room to spare on the display: the last column shows beside the others.
      EXPECT_LE(total, list->GetClientSize().GetWidth()) << "window " << window->GetSize().GetWidth();
    } else {
      // A display too narrow for them: the window takes all of its width and
      // the list scrolls, its headers still whole.
      EXPECT_GT(total, list->GetClientSize().GetWidth()) << "window " << window->GetSize().GetWidth();
    }
    window->Destroy();
    vq_test::Settle(50);
    // The window's construction started the client library once more: given
    // back as the console does at its close, so the suite's own start (its
    // settings) stays the one in force.
    FinalizeClientLibrary();
    locale.reset();
  }
  WriteSetting("theme_option", "/general", "light");
  SetDarkTheme(false);
}

TEST_F(CertificatePanelSim, CloudKeysMatchUploadAndProviderChange) {
  vq_test::ScriptedInteraction ui;
  vq_test::CloudService cloud;
  ASSERT_TRUE(cloud.Start()) << cloud.error();
  ASSERT_TRUE(WriteSetting("cloud_keyapi_host", "/general", cloud.host()));
  ASSERT_TRUE(WriteSetting("cloud_account_host", "/general", cloud.host()));
  ASSERT_TRUE(WriteSetting("http_ca_file", "/general", cloud.ca_path()));
  cloud_.token = "tok-1";
  cloud_.loggedIn = true;
  CertificatePanel* page = Open("5.0.38.0");
  ASSERT_EQ(page->GetRows().size(), 2u);

  // Every certificate's key digest goes to the service; "type" 3 names the
  // cloud key, any other type still puts the certificate into the cloud store.
  page->MatchCloudKeys();
  ASSERT_EQ(page->GetCloudMatches().size(), 2u);
  EXPECT_EQ(page->GetCloudMatches()[0].cloud_key_id.empty(), false);
  for (const CertificateRow& row : page->GetRows()) EXPECT_TRUE(page->IsInCloudStore(row.cells[kColFingerprint]));
  cloud.Write("checkmd_type", "1");
  page->MatchCloudKeys();
  ASSERT_EQ(page->GetCloudMatches().size(), 2u);
  EXPECT_TRUE(page->GetCloudMatches()[0].cloud_key_id.empty());
  const std::vector<nlohmann::json> sent = cloud.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["path"], "/api/checkmd");
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>()).size(), 2u);

  // The upload's label is the record's name and the pattern's suffix.
  cloud.ClearRequests();
  page->GetList()->SelectRow(0);
  wxCommandEvent upload(wxEVT_MENU, CertificatePanel::kIdUploadToCloud);
  page->GetEventHandler()->ProcessEvent(upload);
  std::vector<nlohmann::json> imports = cloud.Requests();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["path"], "/api/certificate/import");
  EXPECT_EQ(nlohmann::json::parse(imports[0]["body"].get<std::string>())["certlabel"], "k1_cert_cert");
  EXPECT_EQ(page->GetRows()[0].cells[kColCloud], "2");

  // Nothing selected: the upload asks for a row.
  page->GetList()->UnselectAll();
  page->GetEventHandler()->ProcessEvent(upload);
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages.back().Line(), "ERROR: Please select a certificate.");
}

}  // namespace
}  // namespace velkorcon
