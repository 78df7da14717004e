// SPDX-License-Identifier: Apache-2.0
// SPB certificate fields read from crafted certificates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certs/spb_cert.h"
#include "test_cert_builder.h"
#include "vq_system_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vq_test::CertSpec;

// An authority key identifier from the table (CA code 4) and one that is not.
const Bytes kSerasaKeyId = {0x56, 0x75, 0xaf, 0x4a, 0x73, 0xb2, 0xd8, 0x08, 0xc4, 0x7d,
                            0xfb, 0x6c, 0x28, 0x1c, 0x11, 0xd5, 0xf7, 0xc1, 0xa8, 0xcc};
// Twenty bytes long, so it passes the length check in get_CIP1_CA and goes through the whole table
// before the common name is used.
const Bytes kUnknownKeyId(20, 0x42);

// Encodes the spec to DER and parses it back, so the tests read names and extensions as OpenSSL
// decodes them. The result is null when parsing fails, which is why callers assert on it first.
VQX509Ptr Cert(const CertSpec& spec) {
  Bytes der = vq_test::MakeCert(spec, vq_test::TestEcKey());
  // d2i_X509 advances the pointer it is given, so it gets a separate variable; der needs to live
  // only until the parse returns.
  const unsigned char* p = der.data();
  return VQX509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string Ispb(const char* p) { return p != nullptr ? std::string(p, kSpbIspbLen) : "<none>"; }

struct IspbCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> subject;
  std::string ispb;  // "<none>" when not found
  spb_pmode_t mode;
};

// Runs each subject through both GetX5092ISPB and SPB_MODE_ANY, which must agree. In
// "rsfn_wins_over_cip1" the bare code comes first in the subject and still loses, since the RSFN
// search covers all entries before CIP1 starts.
TEST(SpbCert, IspbInEitherLayout) {
  const IspbCase cases[] = {
      {"rsfn", {{"OU", "ISPB-12345678"}, {"CN", "bank"}}, "12345678", SPB_MODE_RSFN},
      {"rsfn_longer_value", {{"OU", "ISPB-12345678-extra"}}, "12345678", SPB_MODE_RSFN},
      {"rsfn_seven_digits", {{"OU", "ISPB-1234567"}}, "<none>", SPB_MODE_RSFN},
      {"cip1", {{"OU", "other"}, {"OU", "87654321"}}, "87654321", SPB_MODE_CIP1},
      {"cip1_letter", {{"OU", "8765432A"}}, "<none>", SPB_MODE_CIP1},
      {"cip1_nine_digits", {{"OU", "876543210"}}, "<none>", SPB_MODE_CIP1},
      {"rsfn_wins_over_cip1", {{"OU", "87654321"}, {"OU", "ISPB-12345678"}}, "12345678", SPB_MODE_RSFN},
      {"digits_in_cn_only", {{"CN", "87654321"}}, "<none>", SPB_MODE_RSFN},
  };
  for (const IspbCase& c : cases) {
    CertSpec spec;
    spec.subject = c.subject;
    VQX509Ptr cert = Cert(spec);
    ASSERT_NE(cert.Get(), nullptr) << c.name;
    // RAW is a value GetX5092ISPB never stores, so a matching mode afterwards shows that the
    // function wrote it.
    spb_pmode_t mode = SPB_MODE_RAW;
    EXPECT_EQ(Ispb(GetX5092ISPB(cert.Get(), &mode)), c.ispb) << c.name;
    // When no code is found the function leaves mode alone, so there is nothing to compare.
    if (c.ispb != "<none>") {
      EXPECT_EQ(mode, c.mode) << c.name;
    }
    EXPECT_EQ(Ispb(get_ISPB(SPB_MODE_ANY, cert.Get())), c.ispb) << c.name;
    EXPECT_EQ(Ispb(get_ISPB(SPB_MODE_RAW, cert.Get())), "ffffffff") << c.name;
    EXPECT_EQ(get_ISPB(static_cast<spb_pmode_t>(9), cert.Get()), nullptr) << c.name;
  }
}

// One certificate has an expected code for each mode, because the mode decides which fallback
// applies once the issuer has no usable "CSPB-" digit.
struct CaCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> issuer;
  Bytes key_id;
  BYTE rsfn, cip1, any, raw;
};

// Walks down the order of sources. "cspb_unit" also carries a key identifier for 4 and a name for
// 7, yet gives 5 in all modes; "key_id_19_bytes" is one byte short of a table match, so the name
// CAIXA gives 5. The rows around '0' and '9' use '/' and ':', the characters just outside the
// digits.
TEST(SpbCert, CaCodeByModeUnitKeyIdAndName) {
  const CaCase cases[] = {
      {"cspb_unit", {{"OU", "CSPB-5"}, {"CN", "AC SOLUTI"}}, kSerasaKeyId, 5, 5, 5, 5},
      {"key_id", {{"CN", "AC Raiz"}}, kSerasaKeyId, 0x17, 4, 4, 0},
      {"name_soluti", {{"CN", "AC SOLUTI Multipla v5"}}, kUnknownKeyId, 0x17, 7, 7, 0},
      {"name_order", {{"CN", "VALID SERPRO"}}, {}, 0x17, 6, 6, 0},
      {"key_id_19_bytes", {{"CN", "AC CAIXA"}}, Bytes(kSerasaKeyId.begin(), kSerasaKeyId.end() - 1), 0x17, 5, 5, 0},
      {"nothing_known", {{"CN", "Some Other CA"}}, kUnknownKeyId, 0x17, 0x17, 0x17, 0},
      {"no_cn", {{"O", "SERASA"}}, {}, 0x17, 0x17, 0x17, 0},
      {"cspb_too_short", {{"OU", "CSPB-"}, {"CN", "CAIXA"}}, {}, 0x17, 5, 5, 0},
      // Only a digit after the prefix is a CA number; anything else is none.
      {"cspb_smallest", {{"OU", "CSPB-0"}, {"CN", "CAIXA"}}, {}, 0, 0, 0, 0},
      {"cspb_largest", {{"OU", "CSPB-9"}, {"CN", "CAIXA"}}, {}, 9, 9, 9, 9},
      {"cspb_letter", {{"OU", "CSPB-A"}, {"CN", "CAIXA"}}, {}, 0x17, 5, 5, 0},
      {"cspb_below_digits", {{"OU", "CSPB-/"}, {"CN", "CAIXA"}}, {}, 0x17, 5, 5, 0},
      {"cspb_past_digits", {{"OU", "CSPB-:"}, {"CN", "CAIXA"}}, {}, 0x17, 5, 5, 0},
      {"cspb_sign", {{"OU", "CSPB--1"}, {"CN", "CAIXA"}}, {}, 0x17, 5, 5, 0},
  };
  for (const CaCase& c : cases) {
    CertSpec spec;
    // The subject stays the same in all cases because get_CA reads only the issuer and the key
    // identifier.
    spec.subject = {{"OU", "87654321"}};
    spec.issuer = c.issuer;
    spec.authority_key_id = c.key_id;
    VQX509Ptr cert = Cert(spec);
    ASSERT_NE(cert.Get(), nullptr) << c.name;
    EXPECT_EQ(get_CA(SPB_MODE_RSFN, cert.Get()), c.rsfn) << c.name;
    EXPECT_EQ(get_CA(SPB_MODE_CIP1, cert.Get()), c.cip1) << c.name;
    EXPECT_EQ(get_CA(SPB_MODE_ANY, cert.Get()), c.any) << c.name;
    EXPECT_EQ(get_CA(SPB_MODE_RAW, cert.Get()), c.raw) << c.name;
  }
}

// The bare OU selects CIP1, and with neither a "CSPB-" unit nor a key identifier set in the spec,
// SOLUTI in the issuer gives 7, printed as "07".
TEST(SpbCert, InfoSerialIspbAndCaText) {
  CertSpec spec;
  spec.subject = {{"OU", "87654321"}};
  spec.issuer = {{"CN", "AC SOLUTI"}};
  spec.serial = {0x1A, 0x2B};
  VQX509Ptr cert = Cert(spec);
  char serial[kSpbSerialLen + 1];
  // Deliberately without room for a terminator, so the comparison below passes the size
  // explicitly.
  char ispb[kSpbIspbLen];
  // Two hexadecimal digits and the terminator.
  char ca[3];
  ASSERT_EQ(GetX509CertSPBInfo(cert.Get(), serial, ispb, ca, sizeof(ca)), D_SUCCESS);
  EXPECT_EQ(std::string(serial), std::string(28, '0') + "1A2B");
  EXPECT_EQ(std::string(ispb, sizeof(ispb)), "87654321");
  EXPECT_EQ(std::string(ca), "07");
  // No participant code: refused, whatever the other fields say.
  spec.subject = {{"CN", "no code"}};
  VQX509Ptr plain = Cert(spec);
  EXPECT_EQ(GetX509CertSPBInfo(plain.Get(), serial, ispb, ca, sizeof(ca)), D_CERTIFICATE_PARSE_FAILED);
  // A serial of 17 bytes (34 hexadecimal digits) does not fit an SPB id.
  spec.subject = {{"OU", "87654321"}};
  spec.serial = Bytes(17, 0x11);
  VQX509Ptr long_serial = Cert(spec);
  EXPECT_EQ(GetX509CertSPBInfo(long_serial.Get(), serial, nullptr, nullptr, 0), D_INVALID_SPB_ID);
  // The same certificate succeeds once serial_out is null, since the serial is then not looked at.
  EXPECT_EQ(GetX509CertSPBInfo(long_serial.Get(), nullptr, ispb, nullptr, 0), D_SUCCESS);
}

// Covers lengths 0, 4, 32 and 33: the first three fit, and 33 is the first length refused.
TEST(SpbCert, SerialPadding) {
  char out[kSpbSerialLen + 1];
  ASSERT_EQ(SPBSNPadding("1A2B", out), D_SUCCESS);
  EXPECT_EQ(std::string(out), std::string(28, '0') + "1A2B");
  ASSERT_EQ(SPBSNPadding("", out), D_SUCCESS);
  EXPECT_EQ(std::string(out), std::string(32, '0'));
  const std::string full(32, 'F');
  ASSERT_EQ(SPBSNPadding(full.c_str(), out), D_SUCCESS);
  EXPECT_EQ(std::string(out), full);
  const std::string too_long(33, 'A');
  EXPECT_EQ(SPBSNPadding(too_long.c_str(), out), D_INVALID_SPB_ID);
}

// The input words have top bits already set, to show that they are cleared before the mode's bit
// is added; ANY turns 0xFFFFFFFF into 0x3FFFFFFF.
TEST(SpbCert, ModeBitsAndMemmem) {
  struct {
    spb_pmode_t mode;
    DWORD in, out;
  } cases[] = {{SPB_MODE_RSFN, 0xC0000005, 0x00000005}, {SPB_MODE_CIP1, 0xC0000005, 0x80000005},
               {SPB_MODE_CIP1, 0x40000000, 0x80000000}, {SPB_MODE_ANY, 0xFFFFFFFF, 0x3FFFFFFF}};
  for (const auto& c : cases) {
    DWORD word = c.in;
    SetSPBMode(c.mode, &word);
    EXPECT_EQ(word, c.out);
  }
  const BYTE hay[] = {'a', 'b', 'c', 'a', 'b', 'd'};
  const BYTE abd[] = {'a', 'b', 'd'};
  // The "ab" at position 0 is followed by 'c', so the search must go on after a partial match and
  // find 3.
  EXPECT_EQ(vq_memmem(hay, sizeof(hay), abd, sizeof(abd)), hay + 3);
  // Only 2 bytes of hay are offered for a 3-byte needle, so the length guard returns before any
  // comparison.
  EXPECT_EQ(vq_memmem(hay, 2, abd, sizeof(abd)), nullptr);
  EXPECT_EQ(vq_memmem(nullptr, 6, abd, 3), nullptr);
  EXPECT_EQ(vq_memmem(hay, 6, nullptr, 3), nullptr);
}

}  // namespace
