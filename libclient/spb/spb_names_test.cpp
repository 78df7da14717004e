// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_names.h"

#include "core/lib_lifecycle.h"
#include "core_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Checks the identifier parser and the name builders against literal results, and against MD5
// digests computed here directly with OpenSSL rather than through the code under test. Parsing is
// covered by a table of accepted and refused identifiers, by the log line each refusal leaves, and
// by the length limit. The name tests then cover owners, missing domains, upper-casing in place
// and aliased buffers, with a fixed time wherever the whole stamp is compared. Only the log test
// starts and stops the library itself, because it has to read the log file afterwards.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02X", md[i]);
    hex += b;
  }
  return hex;
}

// One table row. For a refused identifier only rv is compared, so its other columns are
// placeholders.
struct ParseCase {
  const char* id;
  int rv;
  int type;
  const char* ispb;
  const char* domain;
  const char* user;
  const char* server;  // null: the map name of ca/sn below
  const char* ca;
  const char* sn;
};

TEST(SpbParse, Table) {
  // Serials are expected left-padded with zeros to 32 digits, so "1F" becomes 30 zeros and "1F",
  // and an empty serial becomes 32 zeros.
  const std::string zeros30(30, '0');
  const std::string sn1f = zeros30 + "1F";
  const std::string sn_empty(32, '0');
  const ParseCase cases[] = {
      {"PART0001", 0, 1, "PART0001", "", "", "PART0001", "", ""},
      {"part0001", 0, 1, "PART0001", "", "", "PART0001", "", ""},
      {"op/PART0001", 0, 1, "PART0001", "", "op", "op/PART0001", "", ""},
      {"/PART0001", 0, 1, "PART0001", "", "", "PART0001", "", ""},
      {"PART0001@abc", 0, 1, "PART0001", "ABC", "", "PART0001@abc", "", ""},
      {"op/part0001@abc", 0, 1, "PART0001", "ABC", "op", "op/part0001@abc", "", ""},
      {"PART0001@", 0, 1, "PART0001", "", "", "PART0001@", "", ""},
      {"0A@1F", 0, 2, "", "", "", nullptr, "0A", sn1f.c_str()},
      {"0a@1f", 0, 2, "", "", "", nullptr, "0A", sn1f.c_str()},
      {"0A@", 0, 2, "", "", "", nullptr, "0A", sn_empty.c_str()},
      {"PART0001@ABCDEF", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"PART-001", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"PART001", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"0A", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"0G@1F", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"0A@1G", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"ABC@1", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"PART0001@A-C", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"0A@123456789012345678901234567890123", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
      {"abcdefghijklmnopq/PART0001", D_INVALID_SPB_ID, 0, "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the identifier in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.id);
    tag_SPB_PARSE p;
    // Filling the struct with a non-zero byte first proves that the parser clears it: a field left
    // alone would not compare equal to "".
    memset(&p, 0x55, sizeof(p));
    ASSERT_EQ(ParseSPBId(c.id, &p), c.rv);
    if (c.rv != 0) continue;
    EXPECT_EQ(p.nType, c.type);
    EXPECT_STREQ(p.szISPB, c.ispb);
    EXPECT_STREQ(p.szDomain, c.domain);
    EXPECT_STREQ(p.szUserId, c.user);
    EXPECT_STREQ(p.szCA, c.ca);
    EXPECT_STREQ(p.szSN, c.sn);
    // Certificate rows have no literal name; the expected one is the digest of CA and padded
    // serial joined without a separator.
    if (c.server != nullptr)
      EXPECT_STREQ(p.szOutServerString, c.server);
    else
      EXPECT_EQ(p.szOutServerString, Md5Hex(std::string(c.ca) + c.sn));
  }
}

// Every refusal is logged with its reason, at error level.
TEST(SpbParse, FailureMessages) {
  // The library is stopped first so that LibInitialize below runs with HSM_LOG_DIR already
  // pointing at the temporary directory.
  vq_test::StopLibrary();
  vq_test::ScopedLibraryEnv env;
  vq_test::TempDir dir;
  env.Set("HSM_LOG_DIR", dir.path().c_str());
  ASSERT_EQ(LibInitialize(0, LibStartList{}), D_SUCCESS);
  // One identifier for each message. The first has 6 * 8 + 5 = 53 characters, one over the limit.
  const struct {
    const char* id;
    const char* message;
  } cases[] = {
      {"PART0001PART0001PART0001PART0001PART0001PART0001PART0", "Error. ID lenght too big."},
      {"abcdefghijklmnopq/PART0001", "Invalid User ID."},
      {"0A", "Error. Certificate Serial Number(SN) is required for CA@SN type SPB IDs."},
      {"PART001", "Invalid ISPB format."},
      {"0G@1F", "Invalid CA or DOMAIN format."},
      {"0A@123456789012345678901234567890123", "Certificate Serial Number(SN) is invalid"},
      {"PART0001@ABCDEF", "Invalid ISPB or DOMAIN format."},
      {"ABC@1", "Invalid ID."},
  };
  tag_SPB_PARSE p{};
  for (const auto& c : cases) EXPECT_EQ(ParseSPBId(c.id, &p), D_INVALID_SPB_ID) << c.id;
  // The log is read only after the library has been shut down.
  LibFinalize(LibStartList{});
  const std::string log = vq_test::ReadFile(vq_test::LibLogFileIn(dir.path()));
  for (const auto& c : cases) {
    const std::string line = std::string("msg=\"") + c.message + "\"";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << c.message;
    // Finds the start of the line holding the message. On the first line of the file rfind returns
    // npos, and adding 1 wraps that to 0, which is the right start.
    const size_t start = log.rfind('\n', at) + 1;
    // The text before the message must carry the level and the name ParseSPBId, which the parser
    // passes explicitly because its steps run in a lambda.
    EXPECT_NE(log.substr(start, at - start).find(" error ParseSPBId "), std::string::npos) << c.message;
  }
}

TEST(SpbParse, LengthLimitAndOwnerOnMapName) {
  tag_SPB_PARSE p{};
  // 52 characters parse (an owner of 16 and a domain identifier that is
  // otherwise valid would be shorter, so use an owner and a long serial).
  std::string id52 = "op/0A@" + std::string(32, '1');  // 38
  // substr(2) drops "op" and keeps the slash, so the owner ends up as "ab" and 14 times 'u', 16
  // characters in all.
  id52 = std::string(14, 'u') + id52.substr(2);          // 14 + 36 = 50
  id52 = "ab" + id52;                                    // 52
  ASSERT_EQ(id52.size(), 52u);
  EXPECT_EQ(ParseSPBId(id52.c_str(), &p), 0);
  // Owner, slash and digest make 16 + 1 + 32 = 49 characters, so this also shows that the longest
  // map name is not cut.
  EXPECT_EQ(p.szOutServerString, std::string(16, 'u').replace(0, 2, "ab") + "/" + Md5Hex("0A" + std::string(32, '1')));
  // The extra digit brings the text to 53 characters, and the length is checked before anything is
  // split.
  EXPECT_EQ(ParseSPBId((id52 + "1").c_str(), &p), D_INVALID_SPB_ID);
  EXPECT_EQ(ParseSPBId(nullptr, &p), D_INVALID_PARAM);
}

TEST(SpbNames, MapNameUpperCasesInPlace) {
  char ca[] = "0a";
  std::string sn_s = std::string(30, '0') + "ff";
  char sn[33];
  memcpy(sn, sn_s.c_str(), 33);
  char out[kSpbNameBufLen];
  // An empty owner must act like none, with no leading slash in the name.
  ASSERT_EQ(CalculateCA_SN_MapName("", ca, sn, out), 0);
  EXPECT_STREQ(ca, "0A");
  EXPECT_EQ(std::string(sn), std::string(30, '0') + "FF");
  EXPECT_EQ(std::string(out), Md5Hex("0A" + std::string(30, '0') + "FF"));
  // ca and sn are upper-case by now, left so by the first call; the digest stays the same and only
  // the owner is added.
  ASSERT_EQ(CalculateCA_SN_MapName("op", ca, sn, out), 0);
  EXPECT_EQ(std::string(out), "op/" + Md5Hex("0A" + std::string(30, '0') + "FF"));
}

TEST(SpbNames, KeyNamesUnderFixedClock) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so these values mean 5 March 2024, 07:08:09.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // timegm reads the fields as UTC, matching the gmtime_r in the encoder, so the result does not
  // depend on the machine's time zone.
  const time_t when = timegm(&t);
  char out[kSpbNameBufLen];
  EXPECT_STREQ(EncodeSPBObjectNameAt(nullptr, "PART0001", "ABC", 1, out, when), "k_PART0001_ABC_20240305070809");
  EXPECT_STREQ(EncodeSPBObjectNameAt("", "PART0001", "ABC", 1, out, when), "k_PART0001_ABC_20240305070809");
  EXPECT_STREQ(EncodeSPBObjectNameAt("op", "PART0001", "ABC", 1, out, when), "op/k_PART0001_ABC_20240305070809");
  // The null domain leaves two underscores in a row.
  EXPECT_STREQ(EncodeSPBObjectNameAt(nullptr, "PART0001", nullptr, 1, out, when), "k_PART0001__20240305070809");
  EXPECT_STREQ(EncodeSPBObjectNameAt(nullptr, "PART0001", "ABC", 2, out, when), "c_PART0001_ABC_20240305070809");
  // The longest owner still fits the 49 characters.
  EXPECT_STREQ(EncodeSPBObjectNameAt("abcdefghijklmnop", "PART0001", "ABCDE", 2, out, when),
               "abcdefghijklmnop/c_PART0001_ABCDE_20240305070809");
}

TEST(SpbNames, CalculateObjectIdExport) {
  char out[kSpbNameBufLen] = {};
  ASSERT_EQ(DSPBCalculateObjectId("PART0001", "ABC", 1, out, 0), 0);
  // This call takes no time argument, so only the prefix and the total length can be compared.
  // rfind with position 0 matches at the start alone.
  EXPECT_EQ(std::string(out).rfind("k_PART0001_ABC_", 0), 0u);
  EXPECT_EQ(strlen(out), strlen("k_PART0001_ABC_20240305070809"));
  // Types other than 1 and 2 are refused by this call, whereas EncodeSPBObjectNameAt would give
  // them the letter 'k'.
  EXPECT_EQ(DSPBCalculateObjectId("PART0001", "ABC", 3, out, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBCalculateObjectId("PART0001", "ABC", 0, out, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBCalculateObjectId("PART0001", "ABC", 2, nullptr, 0), D_INVALID_PARAM);
}

TEST(SpbNames, ActiveMapNames) {
  char out[kSpbNameBufLen];
  EXPECT_STREQ(EncodeActiveMAPName("op", "PART0001", "ABC", out, false), "op/PART0001@ABC");
  EXPECT_STREQ(EncodeActiveMAPName("op", "PART0001", "ABC", out, true), "op/PART0001_ABC");
  // With an empty domain both forms give the same name, without '@' or '_'.
  EXPECT_STREQ(EncodeActiveMAPName("op", "PART0001", "", out, false), "op/PART0001");
  EXPECT_STREQ(EncodeActiveMAPName("op", "PART0001", "", out, true), "op/PART0001");
  EXPECT_STREQ(EncodeActiveMAPName("", "PART0001", nullptr, out, true), "PART0001");
}

TEST(SpbNames, MemberNames) {
  char out[kSpbNameBufLen];
  EXPECT_STREQ(EncodeMAPMemberName("op", "CERT_1", out), "op/CERT_1");
  // An object that already names an owner keeps it, and "op" is not put in front.
  EXPECT_STREQ(EncodeMAPMemberName("op", "x/CERT_1", out), "x/CERT_1");
  // An invalid user is dropped and the object stands alone, but an invalid object, as in the next
  // case, gives an empty name.
  EXPECT_STREQ(EncodeMAPMemberName("o p", "CERT_1", out), "CERT_1");
  EXPECT_STREQ(EncodeMAPMemberName("op", "CERT-1", out), "");
  EXPECT_EQ(EncodeMAPMemberName("op", "CERT_1", nullptr), nullptr);
  // The same buffer is input and output, so the object must have been read before out is written.
  char alias[kSpbNameBufLen] = "CERT_1";
  EXPECT_STREQ(EncodeMAPMemberName("op", alias, alias), "op/CERT_1");
}

TEST(SpbNames, RequestParticipantField) {
  char field[50];
  // Zeroed before each successful call because the function writes no terminator; otherwise the
  // string comparisons could read leftover bytes.
  memset(field, 0, sizeof(field));
  ASSERT_EQ(ParseEncDecSPBObjName("part0001", field, sizeof(field), false), 0);
  EXPECT_STREQ(field, "PART0001");
  memset(field, 0, sizeof(field));
  ASSERT_EQ(ParseEncDecSPBObjName("part0001", field, sizeof(field), true), 0);
  // With is_id_only set the text is not parsed, so it stays in lower case.
  EXPECT_STREQ(field, "part0001");
  memset(field, 0, sizeof(field));
  EXPECT_EQ(ParseEncDecSPBObjName("0G@1", field, sizeof(field), false), D_INVALID_SPB_ID);
  // Verbatim texts that would fill the field are refused, not left open.
  const std::string t49(49, 'a'), t50(50, 'a');
  EXPECT_EQ(ParseEncDecSPBObjName(t49.c_str(), field, sizeof(field), true), 0);
  // 49 characters fill bytes 0 to 48, and the last byte is still the zero from the memset.
  EXPECT_EQ(field[49], '\0');
  EXPECT_EQ(ParseEncDecSPBObjName(t50.c_str(), field, sizeof(field), true), D_INVALID_SPB_ID);
}

}  // namespace
