// SPDX-License-Identifier: Apache-2.0
// Certificates in HSM: an Enable writes its outcome into the row that shows
// its certificate when the work ends, wherever the list put that row while
// the HSM answered (a page rebuilt under the wait moves rows).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <wx/frame.h>

#include <functional>
#include <string>
#include <vector>

#include "certificates/certificate_panel.h"
#include "console_sim_test.h"
#include "hsm/hsm_work.h"
#include "scripted_interaction.h"
#include "stores/csp_config.h"
#include "test_cert_builder.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Runs once, right after the first HSM work of the operation under test is
// over and before the page goes on: what another handler did meanwhile.
std::function<void()> g_after_first_work;

void RunThenMoveRows(const std::function<void()>& work) {
  work();
  if (g_after_first_work) {
    std::function<void()> once = std::move(g_after_first_work);
    g_after_first_work = nullptr;
    once();
  }
}

class CertificateRowsAcrossWork : public vq_test::ConsoleSimTest {
 protected:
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
    // The HSM key's certificate: its public key, signed by the test CA.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const unsigned char* k = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &k, static_cast<long>(spki.size()));
    X509_set_pubkey(x, key);
    X509_sign(x, vq_test::TestRsaKey(), EVP_sha256());
    unsigned char* out = nullptr;
    const int length = i2d_X509(x, &out);
    Put("k1_cert", std::vector<uint8_t>(out, out + length));
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    X509_free(x);
    spec.subject = {{"CN", "Alone"}};
    spec.serial = {2};
    Put("z_cert", vq_test::MakeCert(spec, vq_test::TestRsaKey()));
  }
  void TearDown() override {
    g_after_first_work = nullptr;
    SetHsmWorkRunner(nullptr);
    if (frame_ != nullptr) frame_->Destroy();
    vq_test::Settle(50);
    ConsoleSimTest::TearDown();
  }
  static void Put(const std::string& name, const std::vector<uint8_t>& der) {
    ASSERT_TRUE(Control({{"cmd", "keys"}, {"op", "put"}, {"owner", kUser}, {"name", name}, {"alg", 13},
                         {"attrs", 0}, {"data_hex", vq::platform::HexLower(der.data(), der.size())}})
                    .value("ok", false));
  }
  static std::string Text(wxDataViewListCtrl* list, int row, int column) {
    wxVariant value;
    list->GetValue(value, static_cast<unsigned>(row), static_cast<unsigned>(column));
    return std::string(value.GetString().utf8_str());
  }

  MIClient record_;
  CloudAccount cloud_;
  wxFrame* frame_ = nullptr;
};

// The list as it stands before the Enable's first answer: k1_cert on row 0.
// While the HSM answers, a row is put in front of it (as a page rebuilt in
// another order would): the container and provider land on k1_cert's row,
// now row 1, and the row put in front keeps its empty cells.
TEST_F(CertificateRowsAcrossWork, EnableFindsItsRowAgainByFingerprint) {
  vq_test::ScriptedInteraction ui;
  record_.firmware = "5.0.38.0";
  frame_ = new wxFrame(nullptr, wxID_ANY, "certificates", wxDefaultPosition, wxSize(1200, 700));
  auto* page = new CertificatePanel(frame_, record_, cloud_);
  frame_->Show();
  vq_test::Settle(50);
  page->StartLoading();
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return !page->IsLoading(); }, 10000));
  wxDataViewListCtrl* list = page->GetList();
  ASSERT_EQ(list->GetItemCount(), 2u);
  ASSERT_EQ(Text(list, 0, kColObject), "k1_cert");
  const std::string fingerprint = Text(list, 0, kColFingerprint);
  ASSERT_EQ(fingerprint.size(), 40u);

  list->SelectRow(0);
  SetHsmWorkRunner(RunThenMoveRows);
  g_after_first_work = [list] {
    wxVector<wxVariant> values;
    for (unsigned column = 0; column < list->GetColumnCount(); ++column) {
      wxVariant value;
      list->GetValue(value, 1, column);
      values.push_back(value);
    }
    list->InsertItem(0, values);
  };
  page->EnableSelected();
  ASSERT_FALSE(g_after_first_work) << "the Enable did no HSM work";

  ASSERT_EQ(list->GetItemCount(), 3u);
  ASSERT_EQ(Text(list, 1, kColFingerprint), fingerprint);
  EXPECT_EQ(Text(list, 1, kColKeyProvider), "Velkor HSM Cryptographic Provider");
  EXPECT_EQ(GetCspContainer(Text(list, 1, kColContainer), false), "k1;k1");
  EXPECT_EQ(Text(list, 0, kColObject), "z_cert");
  EXPECT_EQ(Text(list, 0, kColKeyProvider), "");
  EXPECT_EQ(Text(list, 0, kColContainer), "");
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace velkorcon
