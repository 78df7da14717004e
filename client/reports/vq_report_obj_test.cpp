// SPDX-License-Identifier: Apache-2.0
// Object-report formatting over fixed records.
#include "reports/vq_report_obj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Pins the exact text that the object-report helpers produce for fixed inputs. The print helpers
// write to standard output, so those tests capture the stream, call the helper and compare either
// the whole text or chosen lines. The other tests check returned values directly, and in two
// places compare addresses to show that a lookup hands back one shared object. Labels are
// right-aligned to a width given by the caller, so the runs of blanks in the expected strings are
// part of what is checked.
TEST(ObjectReport, FormatTable) {
  const PrintSpecificObjInfoFormatTable t = GetPrintSpecificObjInfoFormatTable("35");
  EXPECT_STREQ(t.str, "%35s%s\n");
  EXPECT_STREQ(t.bit, "%35s%d bits\n");
  EXPECT_STREQ(t.unsig, "%35s%u\n");
  EXPECT_STREQ(t.hex, "%35s0x%x\n");
  EXPECT_STREQ(t.offset, "%35s");
  testing::internal::CaptureStdout();
  // The label has 10 characters, so a width of 35 puts 25 blanks in front of it. This proves that
  // the built string works as a real printf format.
  printf(t.bit, "Key size: ", 2048);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(25, ' ') + "Key size: 2048 bits\n");

  const std::string long_width(60, '1');
  // One '%', 60 digits and two more characters make 63, which leaves one byte for the terminator;
  // the rest of the pattern is cut off.
  const PrintSpecificObjInfoFormatTable cut = GetPrintSpecificObjInfoFormatTable(long_width.c_str());
  EXPECT_EQ(std::string(cut.str), "%" + long_width + "s%");  // 63 characters, terminated
  EXPECT_EQ(strlen(cut.hex), 63u);
  // Anything but a width never reaches a format.
  EXPECT_STREQ(GetPrintSpecificObjInfoFormatTable("%n").str, "%s%s\n");
  // A leading minus is accepted as part of a width and turns the label to left alignment.
  EXPECT_STREQ(GetPrintSpecificObjInfoFormatTable("-25").str, "%-25s%s\n");
}

TEST(ObjectReport, PostQuantumSetsAndKeptSecretNames) {
  EXPECT_STREQ(GetSlhDsaPrintInfo(0x80000000u | 511).alg, "SLH-DSA");
  // Comparing addresses shows that the top bit is dropped before the lookup, so both forms reach
  // the same entry.
  EXPECT_EQ(&GetSlhDsaPrintInfo(0x80000000u | 511), &GetSlhDsaPrintInfo(511));
  // An id with no entry still yields a usable record, with "Unknown" texts and level 0, so callers
  // can print it without a check.
  const PqcAlgInfo& unknown = GetSlhDsaPrintInfo(518);
  EXPECT_STREQ(unknown.alg, "Unknown");
  EXPECT_STREQ(unknown.hash_type, "Unknown");
  EXPECT_EQ(unknown.sec_level, 0);
  testing::internal::CaptureStdout();
  // 500 carries the top bit here and prints no hash or mode line, while 512 prints both. The label
  // with its colon and blank is 24 characters, hence the single blank before "NIST".
  PrintPqcKeyInfo(0x80000000u | 500, "%25s%s\n", "%25s%u\n");
  PrintPqcKeyInfo(512, "%25s%s\n", "%25s%u\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "              Algorithm: ML-DSA\n"
            " NIST Security Category: 2\n"
            "              Algorithm: SLH-DSA\n"
            "              Hash Type: SHA-256\n"
            "                   Mode: Fast\n"
            " NIST Security Category: 3\n");
  EXPECT_EQ(GetSKeepAuthType(5), "M of N, X.509");
  EXPECT_EQ(GetSKeepAuthType(0), "Not limited");
  // One value past the last named type gives an empty string, unlike the security level below,
  // which gives an error text.
  EXPECT_EQ(GetSKeepAuthType(8), "");
  EXPECT_EQ(GetSKeepSecLevelString(4), "128 bits");
  EXPECT_EQ(GetSKeepSecLevelString(6), "Invalid security level");
  // 0x800001F4 is the top bit plus 0x1F4, and 0x1F4 is 500.
  EXPECT_EQ(RemovePubKeyFlag(0x800001F4u), 500u);
}

TEST(ObjectReport, CertificateLinesSplitNames) {
  CERT_X509_BASIC_INFO info{};
  // The version is stored counting from zero, so 2 is printed as V3.
  info.dwVersion = 2;
  strcpy(info.szSN, "0A1B");
  strcpy(info.szAlgId, "sha256WithRSAEncryption");
  strcpy(info.szIssuer, "C=BR/O=Velkor/CN=Root");
  strcpy(info.szSubject, "CN=leaf");
  // struct tm counts years from 1900 and months from 0, so 126 and 0 mean January 2026. The time
  // fields stay zero from the initializer and print as 00:00:00.
  info.tmNotBefore.tm_year = 126;
  info.tmNotBefore.tm_mon = 0;
  info.tmNotBefore.tm_mday = 2;
  info.tmNotAfter = info.tmNotBefore;
  BYTE pub[2] = {0xAB, 0x01};
  info.dbPublicKey.pvData = pub;
  info.dbPublicKey.dwDataLen = 2;
  testing::internal::CaptureStdout();
  // Each slash in the issuer starts a new line, indented by the same 25 columns so that the parts
  // line up under the first. The key bytes follow on a line of their own in lowercase hex.
  PrintCertBasicInfo(info, 25);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "                Version: V3\n"
            "          Serial Number: 0A1B\n"
            "    Signature algorithm: sha256WithRSAEncryption\n"
            "                 Issuer: C=BR\n"
            "                         O=Velkor\n"
            "                         CN=Root\n"
            "             Valid from: 2026-Jan-02 00:00:00 UTC +0000\n"
            "               Valid to: 2026-Jan-02 00:00:00 UTC +0000\n"
            "                Subject: CN=leaf\n"
            "             Public key: \n"
            "ab01\n");
}

TEST(ObjectReport, Pkcs11MapLines) {
  PKCS11_OBJ_MAP map{};
  strcpy(reinterpret_cast<char*>(map.target), "key1");
  strcpy(reinterpret_cast<char*>(map.associate), "cert1");
  map.Class = 3;
  // The first byte of the id is its length, so 2 means that the two bytes after it are the value.
  map.Id[0] = 2;
  map.Id[1] = 'i';
  map.Id[2] = 'd';
  map.Trusted = 1;
  map.KeyGenMechanism = 0x1040;
  testing::internal::CaptureStdout();
  // Empty texts still get their line. A width in printf is a minimum, so the two labels longer
  // than 25 characters are printed whole and push their values to the right.
  PrintP11MapRecord(map, "%25s%s\n", "%25s0x%x\n", "%25s", "%25s%u\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "                 Target: key1\n"
            "              Associate: cert1\n"
            "              CKA_CLASS: 0x3\n"
            "        CKA_APPLICATION: \n"
            "              CKA_LABEL: \n"
            "                 CKA_ID: id\n"
            "            CKA_TRUSTED: yes\n"
            "  CKA_WRAP_WITH_TRUSTED: no\n"
            "              CKA_LOCAL: no\n"
            "CKA_CERTIFICATE_CATEGORY: 0\n"
            "CKA_JAVA_MIDP_SECURITY_DOMAIN: 0\n"
            "  CKA_KEY_GEN_MECHANISM: 0x1040\n"
            "\n");
}

TEST(ObjectReport, AlgorithmLists) {
  EXPECT_EQ(GetHashAlgIdList().size(), 12u);
  EXPECT_EQ(GetSymAlgIdList(), (std::vector<int>{1, 2, 3, 91, 7, 8, 9, 10, 89}));
  EXPECT_EQ(GetAsymECDHAlgIdList().size(), 38u);
  // Sizes and the entry at index 17 are pinned together, so an insertion, a removal or a shift
  // before that index shows up.
  EXPECT_EQ(GetAsymAlgIdList().size(), 57u);
  EXPECT_EQ(GetAsymDHAlgIdList(), (std::vector<int>{152, 153, 154}));
  EXPECT_EQ(GetAsymAlgIdList()[17], 26);
  // Both calls must return a reference to the same list, not a fresh copy.
  EXPECT_EQ(&GetAsymAlgIdList(), &GetAsymAlgIdList());
}

}  // namespace

namespace {

TEST(ObjectReport, NamesInTheOneLineFormAndEmpty) {
  CERT_X509_BASIC_INFO info{};
  // The leading slash must not produce an empty first part: "C=BR" has to stand directly after the
  // label.
  strcpy(info.szIssuer, "/C=BR/CN=Root");
  testing::internal::CaptureStdout();
  PrintCertBasicInfo(info, 12);
  const std::string out = testing::internal::GetCapturedStdout();
  // With a width of 12, "Issuer: " gets 4 blanks and the continuation line gets 12. Only these
  // lines are searched for, so the dates of the zeroed record are not pinned.
  EXPECT_NE(out.find("    Issuer: C=BR\n            CN=Root\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   Subject: \n"), std::string::npos) << out;
}

}  // namespace
