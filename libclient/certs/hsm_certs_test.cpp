// SPDX-License-Identifier: Apache-2.0
// Local parts of the certificate material made in the HSM: the user
// certificate record, the PEM form of a certificate request and the
// certificate encoding conversion, checked against the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "certs/cns_cert.h"
#include "certs/hsm_csr.h"
#include "result_code.h"
#include "openssl_cli.h"

namespace {

using vq_test::IsCode;

// Checks the record by byte offset and not by field name, so a change of layout or padding fails
// here: 32 bytes of id, two 4-byte numbers, 128 of signature and 24 of date make 192.
TEST(CnsCertificate, RecordAroundTheSignature) {
  std::tm when{};
  when.tm_sec = 9;
  when.tm_min = 7;
  when.tm_hour = 14;
  when.tm_mday = 5;
  when.tm_mon = 2;
  when.tm_year = 131;  // 5 March 2031, 14:07:09
  std::vector<BYTE> sig(100, 0x3C);
  CNS_HL_CERTIFICATE cert;
  // Bytes that the fill leaves unwritten would keep 0xEE and fail the zero checks.
  std::memset(&cert, 0xEE, sizeof(cert));
  FillCnsCertificate(sig.data(), static_cast<DWORD>(sig.size()), when, &cert);
  const auto* raw = reinterpret_cast<const BYTE*>(&cert);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 32), std::string("ROOT") + std::string(28, '\0'));
  DWORD size, type;
  std::memcpy(&size, raw + 32, 4);
  std::memcpy(&type, raw + 36, 4);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(std::vector<BYTE>(raw + 40, raw + 140), sig);
  // The 100-byte signature leaves 28 of its 128 bytes over, and these must be zero.
  EXPECT_EQ(std::vector<BYTE>(raw + 140, raw + 168), std::vector<BYTE>(28, 0));
  int32_t date[6];
  std::memcpy(date, raw + 168, sizeof(date));
  // Seconds come first and the year last, with no offset added: 2 is March and 131 is 2031.
  EXPECT_EQ(std::vector<int32_t>(date, date + 6), (std::vector<int32_t>{9, 7, 14, 5, 2, 131}));
}

TEST(HsmCsr, PemFormIsOpensslsAndGarbageIsRefused) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -subj /CN=pem "
                      "-outform DER -out req.der"));
  ASSERT_TRUE(cli.Run("req -inform DER -in req.der -out req.pem"));
  std::vector<BYTE> pem;
  ASSERT_THAT(CsrDerToPem(cli.Read("req.der"), &pem), IsCode(D_SUCCESS));
  EXPECT_EQ(std::string(pem.begin(), pem.end()), cli.ReadText("req.pem"));
  // The decoder stops at the end of the first request, so the extra byte is found by comparing the
  // end position with the buffer's end.
  std::vector<BYTE> der = cli.Read("req.der");
  der.push_back(0);  // trailing bytes: not one request
  EXPECT_THAT(CsrDerToPem(der, &pem), IsCode(D_BAD_DATA));
  // A SEQUENCE whose length is right but whose three content bytes are no request, so decoding
  // itself fails.
  EXPECT_THAT(CsrDerToPem({0x30, 0x03, 1, 2, 3}, &pem), IsCode(D_BAD_DATA));
}

TEST(CertEncoding, DerAndPemBothWays) {
  OpensslCli cli;
  ASSERT_TRUE(cli.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -subj /CN=conv "
                      "-days 2 -out c.pem"));
  ASSERT_TRUE(cli.Run("x509 -in c.pem -outform DER -out c.der"));
  // The call is told only the output format and must recognise the input from its bytes. DER to
  // DER has to return the same bytes.
  struct Case {
    const char* in;
    DWORD format;
    const char* want;
  } cases[] = {{"c.der", CERT_OUT_PEM, "c.pem"}, {"c.pem", CERT_OUT_DER, "c.der"}, {"c.der", CERT_OUT_DER, "c.der"}};
  for (const auto& c : cases) {
    std::vector<BYTE> in = cli.Read(c.in);
    BYTE* out = nullptr;
    DWORD out_len = 0;
    ASSERT_THAT(DCertEncodingConvert(in.data(), static_cast<DWORD>(in.size()), c.format, &out, &out_len, 0),
                IsCode(D_SUCCESS));
    EXPECT_EQ(std::vector<BYTE>(out, out + out_len), cli.Read(c.want)) << c.in;
    DFree(out);
  }
  BYTE junk[] = {1, 2, 3};
  BYTE* out = nullptr;
  DWORD out_len = 0;
  // Any error code will do; what counts is that the output pointer stays null.
  EXPECT_NE(DCertEncodingConvert(junk, sizeof(junk), CERT_OUT_PEM, &out, &out_len, 0), D_SUCCESS);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
