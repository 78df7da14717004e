// SPDX-License-Identifier: Apache-2.0
// The certificate lists' paging operations, the naming rules of keys and
// certificate objects, the firmware comparison and the page label.
#include "hsm/hsm_cert_loaders.h"

#include <gtest/gtest.h>

#include "stores/cert_store.h"
#include "stores/settings_store.h"
#include "test_catalogue.h"
#include "test_cert_builder.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Small hand-made lists drive the paging, merging and matching functions, while the naming tests
// write the pattern_cert setting first and then ask for names. ListOf and Names are the shared
// helpers: one builds a list with certificates c0, c1 and so on, the other reduces records to
// their names, so one comparison covers order, duplicates and length. Records from ListOf have no
// bytes and a count of 0, so a test that needs content fills it in itself. The version and page
// label tests work on plain values and need no settings.
HsmCertList ListOf(std::vector<std::string> keys, int certificates) {
  HsmCertList list;
  for (const std::string& name : keys) {
    HsmKeyRecord key;
    key.name = name;
    list.keys.push_back(key);
  }
  for (int i = 0; i < certificates; ++i) {
    HsmCertRecord record;
    record.object_name = "c" + std::to_string(i);
    list.certificates.push_back(record);
  }
  return list;
}

std::vector<std::string> Names(const std::vector<HsmCertRecord>& records) {
  std::vector<std::string> names;
  for (const HsmCertRecord& record : records) names.push_back(record.object_name);
  return names;
}

TEST(CertificateListsTest, CopyMergeTrim) {
  HsmCertList all = ListOf({"a", "b"}, 5);
  HsmCertList page = ListOf({"old"}, 2);
  // The arguments are the offset and the page size: from offset 4 of five certificates just c4 is
  // left, although three were asked for. The page's former certificates go, and its keys become
  // those of the full list.
  CopyCertificatePage(&page, all, 4, 3);
  EXPECT_EQ(Names(page.certificates), std::vector<std::string>{"c4"});
  ASSERT_EQ(page.keys.size(), 2u);
  CopyCertificatePage(&page, all, 1, 2);
  EXPECT_EQ(Names(page.certificates), (std::vector<std::string>{"c1", "c2"}));
  // An offset past the end gives an empty page, not an error or the last page.
  CopyCertificatePage(&page, all, 7, 2);
  EXPECT_TRUE(page.certificates.empty());

  HsmCertList destination = ListOf({"a", "b"}, 1);
  HsmCertList source = ListOf({"b", "c", "c"}, 2);
  // Keys are merged by name: b is already there and the repeated c enters once. Certificates are
  // appended without that check, so c0 appears twice.
  MergeCertificateLists(&destination, source);
  std::vector<std::string> keys;
  for (const HsmKeyRecord& key : destination.keys) keys.push_back(key.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Names(destination.certificates), (std::vector<std::string>{"c0", "c0", "c1"}));

  // The number says how many certificates to drop from the end, not how many to keep: c0, c0, c1
  // less two leaves the first c0. More than the list holds empties it, and an empty list stays
  // empty.
  TrimCertificateList(&destination, 2);
  EXPECT_EQ(Names(destination.certificates), std::vector<std::string>{"c0"});
  TrimCertificateList(&destination, 5);
  EXPECT_TRUE(destination.certificates.empty());
  TrimCertificateList(&destination, 1);
  EXPECT_TRUE(destination.certificates.empty());
}

// The naming functions depend on a stored setting, so these tests need the console environment and
// not a plain TEST.
class CertificateNamesTest : public vq_test::ConsoleEnvTest {};

TEST_F(CertificateNamesTest, PatternCertNames) {
  struct Case {
    const char* pattern;
    const char* key;
    const char* object;
  };
  // Just "1" selects the _cer ending; "0", an empty value and "2" give _cert. A trailing comma on
  // the key name is dropped before the ending is added.
  for (const Case& c : {Case{"1", "key,", "key_cer"}, Case{"1", "key", "key_cer"}, Case{"0", "key", "key_cert"},
                        Case{"", "key,", "key_cert"}, Case{"2", "k", "k_cert"}}) {
    ASSERT_TRUE(WriteSetting("pattern_cert", "/general", c.pattern));
    EXPECT_EQ(CertificateObjectName(c.key), c.object) << c.pattern << " " << c.key;
  }
  ASSERT_TRUE(WriteSetting("pattern_cert", "/general", "1"));
  // The way back accepts both endings whatever the setting says. A name without an underscore
  // gives an empty key name, and my_key_cer keeps its inner underscore.
  EXPECT_EQ(KeyNameFromCertificateName("key_cer"), "key");
  EXPECT_EQ(KeyNameFromCertificateName("key_cert"), "key");
  EXPECT_EQ(KeyNameFromCertificateName("nounderscore"), "");
  ASSERT_TRUE(WriteSetting("pattern_cert", "/general", "0"));
  EXPECT_EQ(KeyNameFromCertificateName("key_cert"), "key");
  EXPECT_EQ(KeyNameFromCertificateName("my_key_cer"), "my_key");
  // The cut is at the first slash, so later slashes stay part of the name.
  EXPECT_EQ(StripObjectNamespace("ns/sub/name"), "sub/name");
  EXPECT_EQ(StripObjectNamespace("plain"), "plain");
}

TEST_F(CertificateNamesTest, CommonNamesAndDescriptions) {
  vq_test::CertSpec spec;
  spec.subject = {{"C", "BR"}, {"O", "Org"}, {"CN", "Maria"}};
  // The time is 01:00 UTC, so the expected 02-01-2030 is the encoded day, written day first; a
  // shift to a zone two hours behind would give 01-01-2030.
  spec.not_after = {V_ASN1_GENERALIZEDTIME, "20300102010000Z"};
  std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
  HsmCertRecord record;
  record.object_name = "mk_cert";
  record.bytes = der;
  // The count must be set along with the bytes, because a record with count 0 is taken as
  // unreadable, as the blocked record below shows.
  record.count = static_cast<uint32_t>(der.size());
  std::string name, common_name, expiry;
  DescribeCertificateRecord(&name, &common_name, &expiry, record);
  EXPECT_EQ(name, "mk_cert");
  EXPECT_EQ(common_name, "Maria");
  EXPECT_EQ(expiry, "02-01-2030");
  std::string found = "none";
  FindCertificateCommonName(&found, "mk", {record});
  EXPECT_EQ(found, "Maria");
  FindCertificateCommonName(&found, "other", {record});
  EXPECT_EQ(found, "Maria");  // no match leaves it
  EXPECT_EQ(CommonNameOfSubject("O=Org, OU=Unit"), "");
  HsmCertRecord blocked;
  blocked.object_name = "b";
  DescribeCertificateRecord(&name, &common_name, &expiry, blocked);
  EXPECT_EQ(common_name, "Blocked certificate");
  EXPECT_EQ(expiry, "-");
  std::string status = "Disabled";
  // The status passed in is overwritten: an unreadable record turns "Disabled" into "Blocked".
  GetStoreCertificateStatus("b", &status, blocked);
  EXPECT_EQ(status, "Blocked");
}

TEST(CertificateMatchTest, KeysByPublicPartAndObjectsByEncoding) {
  // k1 has the same first byte but length 2, so it does not match a three-byte key. k2 and k3 are
  // equal, and the first in list order wins.
  HsmCertList list = ListOf({"k1", "k2", "k3"}, 2);
  list.keys[0].public_key_length = 2;
  list.keys[0].public_key[0] = 1;
  list.keys[1].public_key_length = 3;
  list.keys[1].public_key[0] = 1;
  list.keys[2].public_key_length = 3;
  list.keys[2].public_key[0] = 1;
  EXPECT_EQ(FindKeyByPublicKey(list, {1, 0, 0}), "k2");
  EXPECT_EQ(FindKeyByPublicKey(list, {2, 0, 0}), "");
  // The count limits the comparison, not the vector's size: c0 holds three bytes but counts two,
  // so it matches {9, 9} and not {9, 9, 9}.
  list.certificates[0].bytes = {9, 9, 9};
  list.certificates[0].count = 2;
  list.certificates[1].bytes = {9, 9};
  list.certificates[1].count = 2;
  EXPECT_EQ(FindCertificateObjectByEncoding(list, {9, 9}), "c0");
  EXPECT_EQ(FindCertificateObjectByEncoding(list, {9, 9, 9}), "");
}

TEST(FirmwareVersionTest, ParseAndCompare) {
  EXPECT_EQ(ParseVersionNumbers("5.0.38.1"), (std::vector<long>{5, 0, 38, 1}));
  EXPECT_EQ(ParseVersionNumbers(""), std::vector<long>{});
  // A part without leading digits reads as 0, a sign is kept, and text after the digits is
  // ignored, so 7b gives 7.
  EXPECT_EQ(ParseVersionNumbers("5.x.-2.7b"), (std::vector<long>{5, 0, -2, 7}));
  struct Case {
    const char* firmware;
    bool blobs;
  };
  for (const Case& c : {Case{"5.0.38.1", true}, Case{"5.1", true}, Case{"5.0.38.0.1", true}, Case{"5.0.38.0", false},
                        Case{"5.0.38", false}, Case{"", false}, Case{"4.9", false}, Case{"5.0.37.9", false}}) {
    EXPECT_EQ(UsesBlobListing(c.firmware), c.blobs) << c.firmware;
  }
  EXPECT_FALSE(IsVersionGreater({1, 2}, {1, 2}));
  // When the shared numbers are equal the longer version is greater, even if its extra number is
  // zero.
  EXPECT_TRUE(IsVersionGreater({1, 2, 0}, {1, 2}));
}

TEST(PageLabelTest, Forms) {
  struct Case {
    PageLabelState state;
    const char* text;
  };
  // With the first flag off the label is the bare page number. With it on, the second flag chooses
  // the total: on shows the fifth value with an asterisk (40*), off shows the last value, so 25
  // appears and 40 is ignored.
  const Case cases[] = {
      {{false, 3, 21, 25, 40, true, 25}, "3"},
      {{false, 1, 0, 0, 0, false, 0}, "1"},
      {{true, 2, 11, 20, 40, true, 20}, "11-20 of 40*"},
      {{true, 3, 21, 25, 40, false, 25}, "21-25 of 25"},
      {{true, 1, 0, 0, 3, false, 0}, "0-0 of 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageLabelText(c.state), c.text);
}

// The counter's words and the order of its numbers are the catalogue's.
TEST(PageLabelTest, TheCatalogueHoldsTheFormat) {
  // The second translation uses numbered arguments, so the total is printed first; filling the
  // values in by order of appearance would give "total 11*".
  vq_test::TestCatalogue catalogue({{"%d-%d of %d", "%d-%d de %d"}, {"%d-%d of %d*", "total %3$d*: %1$d a %2$d"}});
  EXPECT_EQ(PageLabelText({true, 1, 0, 0, 3, false, 0}), "0-0 de 0");
  EXPECT_EQ(PageLabelText({true, 2, 11, 20, 40, true, 20}), "total 40*: 11 a 20");
  EXPECT_EQ(PageLabelText({false, 3, 21, 25, 40, true, 25}), "3");
}

}  // namespace
}  // namespace velkorcon
