// SPDX-License-Identifier: Apache-2.0
// The certificates page's rows with their store links, and the colour
// bands of the expiration date on a fixed clock.
#include "certificates/certificate_page.h"

#include <gtest/gtest.h>

#include "stores/csp_config.h"
#include "test_cert_builder.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Filled by the recording associator below and read by the tests. It outlives each test, so SetUp
// empties it.
std::vector<std::string> g_certificate_page_associations;
// Stands in for the real associator: it notes "key|certificate", drops the middle argument and
// returns 0, so a test can tell whether showing a page asked for an association.
int CertificatePageRecordAssociation(const std::string& key, const std::string&, const std::string& certificate) {
  g_certificate_page_associations.push_back(key + "|" + certificate);
  return 0;
}

TEST(ExpiryBandTest, ColourTable) {
  // The time of day matters: midnight of the same day is already 14.5 hours past at 14:30, yet
  // that row must be red and not struck, so a certificate counts as expired only from the next
  // day.
  const wxDateTime now(15, wxDateTime::Mar, 2026, 14, 30);
  struct Case {
    wxDateTime date;
    ExpiryBand band;
  };
  // The rows sit on both sides of each limit, counted in calendar months and days. From 15 March
  // one month ends on 15 April; 15 days more is 30 April, still amber, and 1 May is the first blue
  // day. 14 April falls short of a whole month and is red.
  const Case cases[] = {
      {wxDateTime(15, wxDateTime::Mar, 2026), ExpiryBand::kRed},        // today, at midnight
      {wxDateTime(14, wxDateTime::Mar, 2026), ExpiryBand::kRedStruck},  // yesterday
      {wxDateTime(1, wxDateTime::Jan, 2020), ExpiryBand::kRedStruck},
      {wxDateTime(1, wxDateTime::May, 2026), ExpiryBand::kBlue},        // 1 month 16 days
      {wxDateTime(30, wxDateTime::Apr, 2026), ExpiryBand::kAmber},      // 1 month 15 days
      {wxDateTime(15, wxDateTime::Apr, 2026), ExpiryBand::kAmber},      // one whole month
      {wxDateTime(14, wxDateTime::Apr, 2026), ExpiryBand::kRed},        // 30 days in a 31-day month
      {wxDateTime(15, wxDateTime::May, 2026), ExpiryBand::kNormal},     // two whole months
      {wxDateTime(1, wxDateTime::Jan, 2031), ExpiryBand::kNormal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyExpiry(c.date, now), c.band) << c.date.FormatISODate();
  }
}

// Builds one certificate and a key record and object record that both match it; each test then
// chooses which of them the page holds and whether the personal store has a copy.
class CertificateRowsTest : public vq_test::ConsoleEnvTest {
 protected:
  void SetUp() override {
    ConsoleEnvTest::SetUp();
    // Set before the personal store is opened, so that a data directory looked up through this
    // variable lies under the test's root.
    Save("XDG_DATA_HOME", root_ + "/data");
    // The associator is shared by the whole program; the one replaced is kept for TearDown to put
    // back.
    previous_ = SetKeyCertificateAssociator(CertificatePageRecordAssociation);
    g_certificate_page_associations.clear();
    page_store_ = vq::platform::OpenMemoryCertStore();
    view_store_ = vq::platform::OpenMemoryCertStore();
    personal_ = vq::platform::OpenPersonalCertStore();
    vq_test::CertSpec spec;
    spec.subject = {{"O", "Org"}, {"CN", "Ana"}};
    spec.not_after = {V_ASN1_GENERALIZEDTIME, "20300102010000Z"};
    der_ = vq_test::MakeCert(spec, vq_test::TestRsaKey());
    // The key record carries the certificate's own public key, so the two belong together by
    // content and not only by their names.
    std::vector<uint8_t> bits = vq::platform::SubjectPublicKeyBits(der_);
    key_.name = "ana_key";
    std::copy(bits.begin(), bits.end(), key_.public_key);
    key_.public_key_length = static_cast<uint32_t>(bits.size());
    record_.object_name = "ana_key_cert";
    record_.bytes = der_;
    record_.count = static_cast<uint32_t>(der_.size());
    record_.thumbprint = vq::platform::ReadCertificateInfo(der_)->sha1;
  }
  void TearDown() override {
    SetKeyCertificateAssociator(previous_);
    ConsoleEnvTest::TearDown();
  }
  // The stores are filled before the rows are built, because the rows are read against them. A
  // missing row is reported with EXPECT, as ASSERT cannot be used in a function returning a value,
  // and an empty row then avoids indexing an empty vector.
  CertificateRow Row(const HsmCertList& page) {
    FillPageStores(page, page_store_.get(), view_store_.get(), personal_.get());
    std::vector<CertificateRow> rows = BuildCertificateRows(page, personal_.get(), page_store_.get());
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? CertificateRow() : rows[0];
  }
  // Puts the same certificate in the personal store with no key link. The result points into
  // personal_, so it must not outlive the fixture.
  CertRef Personal() {
    StoredCertificate stored;
    EXPECT_TRUE(personal_->Add(der_, vq::platform::AddDisposition::kUseExisting, &stored));
    return CertRef{personal_.get(), stored};
  }

  KeyCertificateAssociator previous_ = nullptr;
  std::unique_ptr<CertStore> page_store_, view_store_, personal_;
  std::vector<uint8_t> der_;
  HsmKeyRecord key_;
  HsmCertRecord record_;
};

// A page that is only shown writes nothing on the HSM: the association is
// Enable's, asked for.
TEST_F(CertificateRowsTest, KeyAndObjectInHsmNotInStoreAreShownAndNotAssociated) {
  HsmCertList page;
  page.keys.push_back(key_);
  page.certificates.push_back(record_);
  CertificateRow row = Row(page);
  EXPECT_EQ(row.cells[kColIssuedTo], "Ana");
  // "3" is expected with both the key and the object on the page; with the object alone, as in the
  // removed-key test below, it is "2".
  EXPECT_EQ(row.cells[kColHsm], "3");
  EXPECT_EQ(row.cells[kColWindows], "");
  // Day first: the certificate ends on 2 January 2030.
  EXPECT_EQ(row.cells[kColExpiration], "02/01/2030");
  EXPECT_EQ(row.cells[kColHsmKey], "ana_key");
  EXPECT_EQ(row.cells[kColFingerprint], record_.thumbprint);
  EXPECT_EQ(row.cells[kColObject], "ana_key_cert");
  EXPECT_EQ(row.cells[kColCloud], "");
  EXPECT_EQ(row.cells[kColCloudKey], "");
  EXPECT_TRUE(g_certificate_page_associations.empty());
  EXPECT_EQ(view_store_->Enumerate().size(), 1u);
}

TEST_F(CertificateRowsTest, StoreCopyWithoutLinkIsLinkedToTheHsmKey) {
  CertRef personal = Personal();
  HsmCertList page;
  page.keys.push_back(key_);
  page.certificates.push_back(record_);
  CertificateRow row = Row(page);
  EXPECT_EQ(row.cells[kColHsm], "3");
  EXPECT_EQ(row.cells[kColWindows], "2");
  EXPECT_EQ(row.cells[kColKeyProvider], kHsmProviderName);
  // The link is read back from the store after the row was built, which shows that it was stored
  // and not only displayed.
  EXPECT_EQ(row.cells[kColContainer], GetCertKeyProvInfo(personal)->container);
  EXPECT_FALSE(row.cells[kColContainer].empty());
  EXPECT_EQ(GetCspContainer(row.cells[kColContainer], false), "ana_key;ana_key");
}

TEST_F(CertificateRowsTest, HsmLinkWhoseKeyIsGoneIsRemoved) {
  CertRef personal = Personal();
  ASSERT_EQ(LinkCertificateToContainer(personal, "ana_key", false), kStoreLinked);
  HsmCertList page;  // the key was removed from the HSM
  page.certificates.push_back(record_);
  CertificateRow row = Row(page);
  EXPECT_EQ(row.cells[kColHsm], "2");
  EXPECT_EQ(row.cells[kColWindows], "2");
  EXPECT_EQ(row.cells[kColKeyProvider], "");
  EXPECT_EQ(row.cells[kColContainer], "");
  // The stored link must be emptied too, not just the row's cells.
  EXPECT_EQ(GetCertKeyProvInfo(personal)->provider, "");
}

TEST_F(CertificateRowsTest, CloudAndOtherProvidersKeepTheirLinks) {
  CertRef personal = Personal();
  // The page also holds the matching HSM key, so this shows that an existing cloud link is not
  // replaced by a link to that key.
  ASSERT_TRUE(personal_->SetKeyProvInfo(personal.cert.thumbprint, KeyProvInfo{"c1", kCloudProviderName, 1, 0, 2}));
  HsmCertList page;
  page.keys.push_back(key_);
  page.certificates.push_back(record_);
  CertificateRow row = Row(page);
  EXPECT_EQ(row.cells[kColKeyProvider], kCloudProviderName);
  EXPECT_EQ(row.cells[kColContainer], "c1");
  ASSERT_TRUE(personal_->SetKeyProvInfo(personal.cert.thumbprint, KeyProvInfo{"c2", "Another Provider", 1, 0, 2}));
  // Without the key an HSM link would be removed; the other provider's link must stay, with its
  // container "c2" left out of the row.
  page.keys.clear();
  row = Row(page);
  EXPECT_EQ(row.cells[kColWindows], "2");  // the other provider does not open here
  EXPECT_EQ(row.cells[kColKeyProvider], "Another Provider");
  EXPECT_EQ(row.cells[kColContainer], "");
}

}  // namespace
}  // namespace velkorcon

namespace velkorcon {
namespace {

TEST(FitColumnWidthsTest, KeepsPreferredWidthsWhenTheyFitAndHeadersWhole) {
  struct Case {
    const char* name;
    std::vector<int> preferred, minimum;
    int available;
    std::vector<int> expected;
  };
  // In the rounding row the minimums take 70 of 131, leaving 61 for spares of 60 and 21. Their
  // shares, 45.2 and 15.8, round down to 45 and 15, and the pixel left over goes to the first
  // column: 86 and 45, exactly 131. In the last row the minimums add up to 70 and are kept
  // although only 60 is available.
  const Case cases[] = {
      {"fits", {100, 50}, {40, 30}, 200, {100, 50}},
      {"a header wider than its column widens it", {100, 20}, {40, 45}, 200, {100, 45}},
      // 80 spare pixels above the minimums, 60 of room for them: each
      // column keeps three quarters of its own spare (60 of 60, 20 of 20).
      {"cut in proportion", {100, 50}, {40, 30}, 130, {85, 45}},
      {"cut with rounding", {100, 51}, {40, 30}, 131, {86, 45}},
      {"only the minimums", {100, 50}, {40, 30}, 60, {40, 30}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitColumnWidths(c.preferred, c.minimum, c.available), c.expected) << c.name;
}

}  // namespace
}  // namespace velkorcon
