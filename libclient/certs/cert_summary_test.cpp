// SPDX-License-Identifier: Apache-2.0
// Certificate conversions and summaries checked against the openssl
// command line, and the date and text edge cases on crafted certificates.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "certs/cert_convert.h"
#include "certs/cert_summary.h"
#include "keys/cert_info.h"
#include "test_cert_builder.h"
#include "openssl_cli.h"
#include "velkor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vq_test::CertSpec;
using vq_test::CertTime;
using vq_test::MakeCert;

// The tests read the parts of this name back from the summary records: the ISPB- unit as szISPB
// "12345678", the CSPB- unit as szCA "05" and the last entry as szEmail. The certificate is
// self-signed, so the same text is expected as the issuer.
constexpr const char* kSubject =
    "/C=BR/O=Velkor Test Ltd/OU=ISPB-12345678/OU=CSPB-5/CN=cert test/emailAddress=ops@example.com";

// Strips line ends from the tail only. Other white space stays, so the comparisons with openssl
// output remain exact.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "name=value" line printed by openssl, without "name=".
std::string After(const std::string& line, const std::string& name) {
  const std::string prefix = name + "=";
  // "serial=FF\n" with name "serial" gives "FF". A line without the prefix comes back in angle
  // brackets, which makes the comparison fail and shows the odd line in the test report.
  return line.rfind(prefix, 0) == 0 ? Trim(line.substr(prefix.size())) : "<" + line + ">";
}

// The form `openssl x509 -dates` prints.
std::string OpensslDate(const struct tm& t) {
  char buf[64];
  // %e pads a one-digit day with a space, as openssl does. "GMT" is plain text in the format and
  // nothing is converted here, so the tm must already be in UTC.
  strftime(buf, sizeof(buf), "%b %e %H:%M:%S %Y GMT", &t);
  return buf;
}

// Makes c.pem (self-signed by key spec, serial 0x00FF) and the openssl views
// of it used by the tests below.
bool MakeOpensslCert(OpensslCli& cli, const std::string& newkey) {
  // The && chain stops at the first command that fails, and its order matters because later
  // commands read files made by earlier ones: c.pem gives c.der, which gives c2.pem, and pub.pem
  // gives pub.der. "-nameopt compat" selects the one-line /C=.../O=... form that the records use.
  // The text listing names the signature algorithm twice, so only the first match goes to alg.txt.
  return cli.Run("req -x509 -newkey " + newkey + " -nodes -keyout k.pem -out c.pem -days 30 -set_serial 0x00FF " +
                 "-subj '" + std::string(kSubject) + "'") &&
         cli.Run("x509 -in c.pem -outform DER -out c.der") &&
         cli.Run("x509 -in c.der -inform DER -outform PEM -out c2.pem") &&
         cli.Run("x509 -in c.pem -noout -subject -out subject.txt -nameopt compat") &&
         cli.Run("x509 -in c.pem -noout -issuer -out issuer.txt -nameopt compat") &&
         cli.Run("x509 -in c.pem -noout -startdate -out nb.txt") &&
         cli.Run("x509 -in c.pem -noout -enddate -out na.txt") &&
         cli.Run("x509 -in c.pem -noout -serial -out serial.txt") &&
         cli.Run("x509 -in c.pem -noout -pubkey -out pub.pem") &&
         cli.Run("pkey -pubin -in pub.pem -outform DER -out pub.der") &&
         cli.Shell("(openssl x509 -in c.pem -noout -text | sed -n 's/^ *Signature Algorithm: //p' | head -1) > alg.txt");
}

// Frees the blob when the scope ends, also when a failing ASSERT leaves the test early. It keeps a
// pointer into the record, so declare it after the record, and only once the call has succeeded
// and pvData is set.
struct DBlobOwner {
  DBLOB* blob;
  ~DBlobOwner() { DFree(blob->pvData); }
};

TEST(CertConvert, MatchesOpensslX509InBothDirections) {
  OpensslCli cli;
  ASSERT_TRUE(MakeOpensslCert(cli, "ec -pkeyopt ec_paramgen_curve:P-256"));
  const Bytes pem = cli.Read("c.pem");
  const Bytes der = cli.Read("c.der");
  const Bytes pem_out = cli.Read("c2.pem");
  struct Case {
    // The cases refer to the vectors above without copying them, so those must outlive the array.
    // Together they cover PEM and DER input for both output formats, including input that already
    // has the requested format.
    const Bytes& in;
    DWORD format;
    const Bytes& expected;
  } cases[] = {{pem, kCertFormatDer, der}, {der, kCertFormatDer, der}, {der, kCertFormatPem, pem_out},
               {pem, kCertFormatPem, pem_out}};
  for (const Case& c : cases) {
    BYTE* out = nullptr;
    DWORD out_len = 0;
    ASSERT_EQ(ConvertCert(c.in.data(), static_cast<DWORD>(c.in.size()), c.format, &out, &out_len), D_SUCCESS);
    EXPECT_EQ(Bytes(out, out + out_len), c.expected) << "format " << c.format;
    DFree(out);
  }
  BYTE* out = nullptr;
  DWORD out_len = 0;
  // 3 is neither of the two formats converted above. The refusal must leave the output pointer
  // null, so that the caller has nothing to free.
  EXPECT_EQ(ConvertCert(der.data(), static_cast<DWORD>(der.size()), 3, &out, &out_len), D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  // PEM after white space is taken for DER, which does not decode.
  Bytes spaced{' ', '\n'};
  spaced.insert(spaced.end(), pem.begin(), pem.end());
  EXPECT_EQ(ConvertCert(spaced.data(), static_cast<DWORD>(spaced.size()), kCertFormatDer, &out, &out_len),
            D_INVALID_PARAM);
  // A cut DER certificate does not decode either.
  EXPECT_EQ(ConvertCert(der.data(), static_cast<DWORD>(der.size() - 1), kCertFormatDer, &out, &out_len),
            D_INVALID_PARAM);
}

// Reads one EC key from a plain and from an encrypted PEM text and expects the same key both
// times.
TEST(CertConvert, ReadPEMKeyWithAndWithoutPassword) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out plain.pem"));
  ASSERT_TRUE(cli.Run("pkey -in plain.pem -aes256 -passout pass:Key-Pass-1 -out enc.pem"));
  const Bytes plain = cli.Read("plain.pem");
  const Bytes enc = cli.Read("enc.pem");
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(ReadPEMKey(plain.data(), static_cast<DWORD>(plain.size()), &key, nullptr), D_SUCCESS);
  EVP_PKEY* key2 = nullptr;
  ASSERT_EQ(ReadPEMKey(enc.data(), static_cast<DWORD>(enc.size()), &key2, "Key-Pass-1"), D_SUCCESS);
  EXPECT_EQ(EVP_PKEY_eq(key, key2), 1);
  EVP_PKEY_free(key);
  EVP_PKEY_free(key2);
  // Cleared after the free, so that the last check proves the two refused reads stored no key.
  key = nullptr;
  // A wrong password and a missing one give the same error code, so a caller cannot tell them
  // apart by the result.
  EXPECT_EQ(ReadPEMKey(enc.data(), static_cast<DWORD>(enc.size()), &key, "wrong"), D_INVALID_PARAM);
  EXPECT_EQ(ReadPEMKey(enc.data(), static_cast<DWORD>(enc.size()), &key, nullptr), D_INVALID_PARAM);
  EXPECT_EQ(key, nullptr);
}

TEST(CertConvert, OctetStringDer) {
  // The content starts with 0x04, the octet string tag itself. It must still be wrapped as plain
  // data: tag 04, length 03, then the three bytes unchanged.
  const BYTE small[] = {0x04, 0xAB, 0xCD};
  BYTE* out = nullptr;
  DWORD len = 0;
  ASSERT_EQ(CreateASN1OctetString(small, sizeof(small), &out, &len), D_SUCCESS);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x04, 0x03, 0x04, 0xAB, 0xCD}));
  DFree(out);
  const Bytes big(200, 0x5A);
  ASSERT_EQ(CreateASN1OctetString(big.data(), static_cast<DWORD>(big.size()), &out, &len), D_SUCCESS);
  // 200 is above 127, so DER needs the long length form 81 C8. That makes 1 tag byte + 2 length
  // bytes + 200 content bytes = 203.
  ASSERT_EQ(len, 203u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x04, 0x81, 0xC8}));
  DFree(out);
}

// One key type for BasicSummary. newkey goes as it stands into the openssl -newkey option, and
// name becomes the suffix of the test name, so it may hold only letters, digits and underscores.
struct BasicCase {
  const char* name;
  const char* newkey;
  int alg_id;
};

class BasicSummary : public ::testing::TestWithParam<BasicCase> {};

TEST_P(BasicSummary, MatchesOpensslX509) {
  OpensslCli cli;
  ASSERT_TRUE(MakeOpensslCert(cli, GetParam().newkey));
  Bytes pem = cli.Read("c.pem");
  Bytes der = cli.Read("c.der");
  // The same certificate is passed as PEM and as DER, and both must fill the record with the same
  // values.
  for (Bytes* input : {&pem, &der}) {
    CERT_X509_BASIC_INFO info;
    // Filled with a non-zero byte first, so that a field left unwritten or a text left without its
    // terminator shows up in the checks below.
    memset(&info, 0x7F, sizeof(info));
    ASSERT_EQ(DCert2CertInfo(input->data(), static_cast<DWORD>(input->size()), P2C_CERT_BASIC_INFO, &info, 0),
              D_SUCCESS);
    DBlobOwner owner{&info.dbPublicKey};
    // X.509 counts versions from zero, so a version 3 certificate carries the value 2.
    EXPECT_EQ(info.dwVersion, 2u);
    EXPECT_EQ(std::string(info.szAlgId), Trim(cli.ReadText("alg.txt")));
    EXPECT_EQ(std::string(info.szSubject), After(cli.ReadText("subject.txt"), "subject"));
    EXPECT_EQ(std::string(info.szIssuer), After(cli.ReadText("issuer.txt"), "issuer"));
    EXPECT_EQ(std::string(info.szSN), After(cli.ReadText("serial.txt"), "serial"));
    // The serial was set as 0x00FF. The leading zero byte is dropped here, while the SPB record
    // pads the same serial to 32 digits.
    EXPECT_EQ(std::string(info.szSN), "FF");
    EXPECT_EQ(OpensslDate(info.tmNotBefore), After(cli.ReadText("nb.txt"), "notBefore"));
    EXPECT_EQ(OpensslDate(info.tmNotAfter), After(cli.ReadText("na.txt"), "notAfter"));
    // In this record the key is SubjectPublicKeyInfo DER, for any key type. The SPB record holds
    // PEM text instead.
    EXPECT_EQ(Bytes(static_cast<BYTE*>(info.dbPublicKey.pvData),
                    static_cast<BYTE*>(info.dbPublicKey.pvData) + info.dbPublicKey.dwDataLen),
              cli.Read("pub.der"));
    EXPECT_EQ(info.nPubKeyHSMAlgId, GetParam().alg_id);
    EXPECT_EQ(std::string(info.szEmail), "ops@example.com");
  }
}

// The expected ids have the top bit set, so they are written as unsigned values and cast to int,
// the type of alg_id. They become negative numbers with the same bits.
INSTANTIATE_TEST_SUITE_P(Keys, BasicSummary,
                         ::testing::Values(BasicCase{"rsa2048", "rsa:2048", static_cast<int>(0x80000006u)},
                                           BasicCase{"p256", "ec -pkeyopt ec_paramgen_curve:P-256",
                                                     static_cast<int>(0x80000000u | 30)},
                                           BasicCase{"ed25519", "ed25519", static_cast<int>(0x80000000u | 201)}),
                         [](const auto& info) { return info.param.name; });

TEST(SpbSummary, MatchesOpensslX509) {
  OpensslCli cli;
  ASSERT_TRUE(MakeOpensslCert(cli, "rsa:2048"));
  Bytes pem = cli.Read("c.pem");
  SPB_CERT_X509_INFO info;
  memset(&info, 0x7F, sizeof(info));
  ASSERT_EQ(DCert2CertInfo(pem.data(), static_cast<DWORD>(pem.size()), P2C_SPB_CERT_INFO, &info, 0), D_SUCCESS);
  DBlobOwner owner{&info.dbPublicKey};
  EXPECT_EQ(info.dwVersion, 2u);
  EXPECT_EQ(std::string(info.szAlgId), "sha256WithRSAEncryption");
  EXPECT_EQ(std::string(info.szISPB), "12345678");
  // "CSPB-5" in the issuer is padded to two digits.
  EXPECT_EQ(std::string(info.szCA), "05");
  // The serial is filled with zeros on the left up to 32 digits: 30 zeros and "FF".
  EXPECT_EQ(std::string(info.szSN), std::string(30, '0') + "FF");
  EXPECT_EQ(std::string(info.szSubject), kSubject);
  EXPECT_EQ(std::string(info.szIssuer), kSubject);
  EXPECT_EQ(OpensslDate(info.tmNotAfter), After(cli.ReadText("na.txt"), "notAfter"));
  // The PEM text is built from dwDataLen and not read up to a terminator, so the length must match
  // pub.pem exactly, line ends included.
  EXPECT_EQ(std::string(static_cast<char*>(info.dbPublicKey.pvData), info.dbPublicKey.dwDataLen),
            cli.ReadText("pub.pem"));
}

TEST(SpbSummary, NonRsaKeyIsRefusedAndLeavesNothingAllocated) {
  OpensslCli cli;
  ASSERT_TRUE(MakeOpensslCert(cli, "ec -pkeyopt ec_paramgen_curve:P-256"));
  Bytes der = cli.Read("c.der");
  SPB_CERT_X509_INFO info;
  // The basic record accepts a P-256 key, but this one takes RSA only. The record is not
  // initialised before the call, so the null pointer checked next must have been written by the
  // failing call itself.
  EXPECT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_SPB_CERT_INFO, &info, 0),
            D_INVALID_KEY_ALG);
  EXPECT_EQ(info.dbPublicKey.pvData, nullptr);
  CERT_X509_BASIC_INFO basic;
  EXPECT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), 3, &basic, 0), D_INVALID_PARAM);
  EXPECT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_CERT_BASIC_INFO, nullptr, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DCert2CertInfo(nullptr, 10, P2C_CERT_BASIC_INFO, &basic, 0), D_INVALID_PARAM);
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate. It shows that correct
  // encoding alone is not enough.
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(DCert2CertInfo(const_cast<BYTE*>(junk), sizeof(junk), P2C_CERT_BASIC_INFO, &basic, 0), D_INVALID_PARAM);
}

// Expected values follow struct tm: years count from 1900 and months from 0, so July 2051 is 151
// and 6. Rows with ok false are not compared field by field, and their zeros mean nothing.
struct DateCase {
  const char* name;
  CertTime not_before;
  bool ok;
  int year, month, day, hour, minute, second;  // tm fields of notBefore
};

TEST(CertSummary, DateEdgeCases) {
  // UTCTIME has two-digit years: 50 to 99 mean 19xx and 00 to 49 mean 20xx. The first two rows sit
  // on both sides of that border, 49 giving 2049 (tm_year 149) and 50 giving 1950 (tm_year 50).
  // Missing seconds count as 0.
  const DateCase cases[] = {
      {"utc_2049", {V_ASN1_UTCTIME, "491231235959Z"}, true, 149, 11, 31, 23, 59, 59},
      {"utc_1950", {V_ASN1_UTCTIME, "500101000000Z"}, true, 50, 0, 1, 0, 0, 0},
      {"utc_no_seconds", {V_ASN1_UTCTIME, "2401311200Z"}, true, 124, 0, 31, 12, 0, 0},
      {"generalized_2051", {V_ASN1_GENERALIZEDTIME, "20510715083009Z"}, true, 151, 6, 15, 8, 30, 9},
      {"generalized_no_seconds", {V_ASN1_GENERALIZEDTIME, "205107150830Z"}, true, 151, 6, 15, 8, 30, 0},
      {"utc_month_13", {V_ASN1_UTCTIME, "241301000000Z"}, false, 0, 0, 0, 0, 0, 0},
      {"generalized_month_13", {V_ASN1_GENERALIZEDTIME, "20241301000000Z"}, false, 0, 0, 0, 0, 0, 0},
      {"utc_month_0", {V_ASN1_UTCTIME, "240001000000Z"}, false, 0, 0, 0, 0, 0, 0},
      {"utc_too_short", {V_ASN1_UTCTIME, "24010112Z"}, false, 0, 0, 0, 0, 0, 0},
      {"utc_letters", {V_ASN1_UTCTIME, "2401AB120000Z"}, false, 0, 0, 0, 0, 0, 0},
  };
  for (const DateCase& c : cases) {
    CertSpec spec;
    spec.not_before = c.not_before;
    Bytes der = MakeCert(spec, vq_test::TestEcKey());
    CERT_X509_BASIC_INFO info;
    const int rv = DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_CERT_BASIC_INFO, &info, 0);
    if (!c.ok) {
      // A bad date fails the whole summary and leaves no key blob behind. The PKCS#11 reader below
      // must refuse the same certificate with the same code.
      EXPECT_EQ(rv, D_CERTIFICATE_PARSE_FAILED) << c.name;
      EXPECT_EQ(info.dbPublicKey.pvData, nullptr) << c.name;
      CERT_X509_INFO p11;
      EXPECT_EQ(X509ToCERT_X509_INFO(der.data(), static_cast<DWORD>(der.size()), &p11), D_CERTIFICATE_PARSE_FAILED);
      continue;
    }
    ASSERT_EQ(rv, D_SUCCESS) << c.name;
    DBlobOwner owner{&info.dbPublicKey};
    const struct tm& t = info.tmNotBefore;
    EXPECT_EQ(t.tm_year, c.year) << c.name;
    EXPECT_EQ(t.tm_mon, c.month) << c.name;
    EXPECT_EQ(t.tm_mday, c.day) << c.name;
    EXPECT_EQ(t.tm_hour, c.hour) << c.name;
    EXPECT_EQ(t.tm_min, c.minute) << c.name;
    EXPECT_EQ(t.tm_sec, c.second) << c.name;
    EXPECT_EQ(t.tm_isdst, 0) << c.name;
    // Normalised as UTC: the weekday is filled in.
    struct tm copy = t;
    // timegm may rewrite its argument, so it works on a copy. gmtime_r then computes weekday and
    // day of year afresh, for comparison with those in the record.
    const time_t when = timegm(&copy);
    struct tm check {};
    gmtime_r(&when, &check);
    EXPECT_EQ(t.tm_wday, check.tm_wday) << c.name;
    EXPECT_EQ(t.tm_yday, check.tm_yday) << c.name;
  }
}

TEST(CertSummary, P11DateAndSerialBytes) {
  CertSpec spec;
  spec.not_before = {V_ASN1_UTCTIME, "240305120000Z"};
  // The two bytes stand for the positive number 255, and the record is expected to hold the single
  // byte FF without the leading zero.
  spec.serial = {0x00, 0xFF};
  Bytes der = MakeCert(spec, vq_test::TestEcKey());
  CERT_X509_INFO p11;
  ASSERT_EQ(X509ToCERT_X509_INFO(der.data(), static_cast<DWORD>(der.size()), &p11), D_SUCCESS);
  // P11_DATE is eight characters, year, month and day, without a terminator, so the string is
  // built from its size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p11.dtNotBefore), sizeof(P11_DATE)), "20240305");
  ASSERT_EQ(p11.dbSerialNumber.dwDataLen, 1u);
  EXPECT_EQ(static_cast<BYTE*>(p11.dbSerialNumber.pvData)[0], 0xFF);
  DCleanCERT_X509_INFO(&p11);
  CERT_X509_BASIC_INFO info;
  ASSERT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_CERT_BASIC_INFO, &info, 0), D_SUCCESS);
  EXPECT_EQ(std::string(info.szSN), "FF");
  EXPECT_EQ(std::string(info.szEmail), "");
  DFree(info.dbPublicKey.pvData);
}

TEST(CertSummary, LongTextsAreCutAndTerminatedWithinTheirFields) {
  CertSpec spec;
  spec.subject.clear();
  // Each unit takes 64 characters in the one-line form, "/OU=" and 60 letters, so 24 of them make
  // 1536, more than szSubject holds.
  for (int i = 0; i < 24; ++i) spec.subject.push_back({"OU", std::string(60, static_cast<char>('a' + i))});
  spec.subject.push_back({"OU", "ISPB-12345678"});
  spec.subject.push_back({"emailAddress", std::string(100, 'm') + "@example.com"});
  // An RSA key, because the same certificate is also read into the SPB record, which refuses other
  // keys.
  Bytes der = MakeCert(spec, vq_test::TestRsaKey());
  CERT_X509_BASIC_INFO basic;
  memset(&basic, 0x7F, sizeof(basic));
  ASSERT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_CERT_BASIC_INFO, &basic, 0), D_SUCCESS);
  EXPECT_EQ(strnlen(basic.szSubject, sizeof(basic.szSubject)), sizeof(basic.szSubject) - 1);
  EXPECT_EQ(std::string(basic.szSubject, 4), "/OU=");
  // Unit 15, counted from 0, has the letter 'p' and starts at 15 * 64 = 960. The text ends after
  // 1023 characters, so positions 1000 to 1022 are 23 times 'p'.
  EXPECT_EQ(std::string(basic.szSubject).substr(1000), std::string(23, 'p'));  // cut inside an entry
  EXPECT_EQ(strnlen(basic.szIssuer, sizeof(basic.szIssuer)), sizeof(basic.szIssuer) - 1);
  // The address comes last in the name, far behind the cut, yet it is complete. It must therefore
  // come from the certificate and not from the shortened szSubject.
  EXPECT_EQ(std::string(basic.szEmail), std::string(100, 'm') + "@example.com");
  DFree(basic.dbPublicKey.pvData);
  SPB_CERT_X509_INFO spb;
  memset(&spb, 0x7F, sizeof(spb));
  ASSERT_EQ(DCert2CertInfo(der.data(), static_cast<DWORD>(der.size()), P2C_SPB_CERT_INFO, &spb, 0), D_SUCCESS);
  EXPECT_EQ(strnlen(spb.szSubject, sizeof(spb.szSubject)), sizeof(spb.szSubject) - 1);
  EXPECT_EQ(std::string(spb.szISPB), "12345678");
  EXPECT_EQ(std::string(spb.szCA), "17");  // RSFN certificate without a CSPB- issuer unit
  DFree(spb.dbPublicKey.pvData);
}

}  // namespace

namespace {

// Every cut of a certificate is refused cleanly, in both record types.
TEST(CertSummary, CutCertificatesAreRefused) {
  CertSpec spec;
  spec.subject = {{"OU", "ISPB-12345678"}, {"CN", "cut"}};
  const Bytes der = MakeCert(spec, vq_test::TestRsaKey());
  // Tries the lengths 1, 8, 15 and so on, staying below the full size. Only "not D_SUCCESS" is
  // asked for, since the error code may depend on where the cut falls. Nothing is freed, because a
  // failed call leaves nothing allocated in the record.
  for (size_t len = 1; len < der.size(); len += 7) {
    CERT_X509_BASIC_INFO basic;
    SPB_CERT_X509_INFO spb;
    // A copy of exactly len bytes, so that a read past the cut leaves the buffer instead of
    // finding the rest of the certificate.
    Bytes cut(der.begin(), der.begin() + static_cast<long>(len));
    EXPECT_NE(DCert2CertInfo(cut.data(), static_cast<DWORD>(len), P2C_CERT_BASIC_INFO, &basic, 0), D_SUCCESS) << len;
    EXPECT_NE(DCert2CertInfo(cut.data(), static_cast<DWORD>(len), P2C_SPB_CERT_INFO, &spb, 0), D_SUCCESS) << len;
  }
}

}  // namespace
