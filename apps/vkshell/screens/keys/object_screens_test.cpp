// SPDX-License-Identifier: Apache-2.0
// Tables of the "Keys/Objects" screens that need no HSM: usage profiles,
// life-cycle texts, the certificate-request subject, PSKC output names, the
// grant sentence, the export rule of partition states and the mode of files
// that receive key material.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "screens/keys/clear_transfer.h"
#include "screens/keys/key_attributes.h"
#include "screens/keys/object_info.h"
#include "screens/keys/object_screen.h"
#include "screens/keys/permissions.h"

namespace {

// Checks the fixed tables and text builders behind the key and object screens by comparing them
// with literal expectations. Two helpers feed the cases: one reduces the usage profiles offered
// for an algorithm to plain profile numbers, the other captures the grant sentence from standard
// output. A change to a table or to a message's wording therefore has to be made here as well.
std::vector<unsigned long> OfferedProfiles(int alg) {
  std::vector<unsigned long> out;
  for (const auto& row : FilterAttributeUsageProfiles(UsageProfileList(), AllowedUsageProfiles(alg))) {
    // The profile number sits in the top byte of the flag word, so 0x04000000 is listed as 4.
    out.push_back(row.second >> 24);
  }
  return out;
}

TEST(UsageProfiles, RowsOfferedByAlgorithm) {
  EXPECT_EQ(OfferedProfiles(1), (std::vector<unsigned long>{2, 3, 4, 7, 26}));  // des
  EXPECT_EQ(OfferedProfiles(7), (std::vector<unsigned long>{2, 3, 7, 18, 23, 26}));  // aes-128
  EXPECT_EQ(OfferedProfiles(3).size(), 19u);                                       // 3des-168
  EXPECT_EQ(OfferedProfiles(6).size(), 11u);                                       // rsa-2048
  EXPECT_EQ(OfferedProfiles(30), (std::vector<unsigned long>{1, 3, 4, 5, 6, 8, 9, 17}));  // P-256
  // For these ids the filter removes nothing: all 26 profiles are offered.
  for (int alg : {91, 10, 89, 94, 501, 513}) EXPECT_EQ(OfferedProfiles(alg).size(), 26u) << alg;
  // Row 3 of the DES list is the MAC profile.
  EXPECT_EQ(FilterAttributeUsageProfiles(UsageProfileList(), AllowedUsageProfiles(1))[2].second, 0x04000000ul);
  // Index 25 is the 26th row, so this also pins the order of the list.
  EXPECT_EQ(UsageProfileList()[25].first, "EFT_X9_24_PART  - X9.24 (20044) annex C key component");
}

TEST(UsageProfiles, Descriptions) {
  EXPECT_STREQ(GetUsageProfileDescription(0x00000001), "any usage");
  EXPECT_STREQ(GetUsageProfileDescription(0x04000000), "MAC generation/verification");
  // Bits below the top byte do not change the text: 0x1A004000 is still described as profile 0x1A,
  // just as 0x00000001 counts as profile 0.
  EXPECT_STREQ(GetUsageProfileDescription(0x1A004000), "X9.24 (20044) annex C key component");
  // 0x1B is the first number past the last profile, 0x1A.
  EXPECT_STREQ(GetUsageProfileDescription(0x1B000000), "unknown");
  EXPECT_STREQ(GetUsageProfileDescription(0xFF000000), "unknown");
}

TEST(LifeCycleTexts, MasksStatesAndDates) {
  EXPECT_STREQ(KMIPMask2String(0), "none");
  EXPECT_STREQ(KMIPMask2String(0x3), "SIGN, VERIFY");
  EXPECT_STREQ(KMIPMask2String(0x80000), "TRANSLATE_UNWRAP");
  EXPECT_STREQ(KMIPMask2String(0x100000), "none");  // no name for the bit
  EXPECT_STREQ(KMIPState2String(2), "ACTIVE");
  EXPECT_STREQ(KMIPState2String(7), "UNKNOWN");
  EXPECT_STREQ(KMIPState2String(9), "UNKNOWN");
  EXPECT_STREQ(QWDateTime2String(0), "none");
  // One day plus 3661 seconds, which is 1 hour, 1 minute and 1 second, so day, hour, minute and
  // second are each seen to carry.
  EXPECT_STREQ(QWDateTime2String(86400 + 3661), "1970-01-02 01:01:01 GMT");
}

TEST(CertificateRequest, DefaultSubject) {
  // A name that already carries an owner is not prefixed again; a bare name gets the user in
  // front.
  EXPECT_EQ(DefaultCsrDn("alice", "alice/k1"), "/CN=alice_k1");
  EXPECT_EQ(DefaultCsrDn("bob", "k1"), "/CN=bob_k1");
  EXPECT_EQ(DefaultCsrDn("bob", "a/b/c"), "/CN=a_b/c");  // only the first slash
}

TEST(PskcOutput, KeyIdsThatNameFilesInsideTheDirectory) {
  struct Case {
    const char* id;
    bool plain;
  };
  // A leading ".." is refused as a whole name or before a slash, yet "..x" is an ordinary file
  // name.
  for (const Case& c : {Case{"12345678", true}, Case{"totp-0001", true}, Case{"..x", true}, Case{"", false},
                        Case{".", false}, Case{"..", false}, Case{"../x", false}, Case{"a/b", false},
                        Case{"/etc", false}, Case{"a\nb", false}, Case{"tab\t", false}}) {
    EXPECT_EQ(IsPlainKeyIdFileName(c.id), c.plain) << c.id;
  }
  EXPECT_EQ(OathBlobPath("out", "k1"), "out/k1");
  EXPECT_EQ(OathBlobPath("out/", "k1"), "out/k1");
  // A backslash is not taken for a separator, so the slash is still added.
  EXPECT_EQ(OathBlobPath("out\\", "k1"), "out\\/k1");
}

std::string Granted(DWORD mask) {
  testing::internal::CaptureStdout();
  PrintGrantedObjPermissions("alice", "bob", mask);
  return testing::internal::GetCapturedStdout();
}

TEST(Permissions, GrantSentence) {
  const std::string tail = " on keys/objects of user 'alice' successfully granted to user 'bob'.\n";
  EXPECT_EQ(Granted(0x2), "\nPermissions Read" + tail);
  EXPECT_EQ(Granted(0x6), "\nPermissions Create and Read" + tail);
  // 0xB is 0x8 + 0x2 + 0x1; the names come out in alphabetical order, not in bit order.
  EXPECT_EQ(Granted(0xB), "\nPermissions Delete, Read and Update" + tail);
  EXPECT_EQ(Granted(0xF), "\nPermissions Create, Delete, Read and Update" + tail);
  // 0x400 has no name in the sentence, so it alone reads as None.
  EXPECT_EQ(Granted(0x400), "\nPermissions None" + tail);
}

TEST(ExportRule, PartitionStates) {
  struct Case {
    DWORD state;
    DWORD acl;
    bool allowed;
  };
  // State 4 is the one tested both ways: access bit 0x4 turns its refusal into permission, while
  // state 2 stays refused even with that bit.
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, true}, Case{2, 0x4, false}, Case{3, 0, false},
                        Case{4, 0, false}, Case{4, 0x4, true}, Case{5, 0, true}}) {
    USER_PA_INFO info = {};
    info.dwState = c.state;
    info.dwACL = c.acl;
    EXPECT_EQ(CanUserExport(info), c.allowed) << c.state << " " << c.acl;
  }
}

}  // namespace
