// SPDX-License-Identifier: Apache-2.0
// DER/PEM conversions checked against files made by the openssl command line.
#include "vq_ossl_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "openssl_cli.h"
#include "velkor.h"

namespace {

// Checks the conversions against files that the openssl command line makes at run time, mostly by
// comparing bytes. The fixture shares one OpensslCli across the suite: SetUp makes the
// certificates, and tests that need keys call Keys() on top, which must come second because it
// reads the k1.pem made with the first certificate. The NID table test at the end needs no files
// and compares with literal numbers.
class OsslHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cli_ = std::make_unique<OpensslCli>(); }
  static void TearDownTestSuite() { cli_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(cli_->ok());
    // Files are made on first use (CTest runs each test in its own process).
    ASSERT_TRUE(cli_->Once("certificates", [] { return MakeCertificates(*cli_); }));
  }

  // Later commands read the files of earlier ones, so the order is fixed and the first failure
  // ends the run with false.
  static bool MakeCertificates(const OpensslCli& c) {
    // Two self-signed certificates, one chain file holding both.
    if (!c.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k1.pem -out c1.pem "
                      "-subj /CN=one -days 2")) return false;
    // Another subject and curve than the first, so the tests can tell the two apart and see their
    // order.
    if (!c.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout k2.pem -out c2.pem "
                      "-subj /CN=two -days 2")) return false;
    if (!c.Run("x509 -in c1.pem -outform DER -out c1.der")) return false;
    // c1 stands first; the chain tests depend on that order.
    if (!c.Shell("cat c1.pem c2.pem > chain.pem")) return false;
    if (!c.Run("crl2pkcs7 -nocrl -certfile chain.pem -out chain.p7b")) return false;
    if (!c.Run("pkcs7 -in chain.p7b -outform DER -out chain.p7b.der")) return false;
    // The tool's own listing of the chain, kept as the reference for the PKCS#7 that our code
    // builds.
    if (!c.Run("pkcs7 -in chain.p7b -print_certs -out chain.printed")) return false;
    // A CRL issued by the first certificate.
    if (!c.Shell("touch index.txt && echo 01 > crlnumber && printf '%s\\n' '[ca]' 'default_ca=d' '[d]' "
                        "'database=index.txt' 'crlnumber=crlnumber' 'default_md=sha256' 'default_crl_days=1' "
                        "> ca.cnf")) return false;
    // Needs the index, CRL number and configuration files made just above, besides the first
    // certificate and its key.
    if (!c.Run("ca -config ca.cnf -gencrl -keyfile k1.pem -cert c1.pem -out crl.pem")) return false;
    if (!c.Run("crl -in crl.pem -outform DER -out crl.der")) return false;
    return true;
  }

  // Each private key is made before the public forms derived from it. Most public keys are written
  // as PEM and DER, the DER file being the expected result for both.
  static bool MakeKeys(const OpensslCli& c) {
    // Public keys in each structure.
    if (!c.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem")) return false;
    if (!c.Run("pkey -in rsa.pem -pubout -out rsa_spki.pem")) return false;
    if (!c.Run("pkey -in rsa.pem -pubout -outform DER -out rsa_spki.der")) return false;
    // The same RSA key as in rsa_spki, in the other structure, so a conversion between the two
    // would show.
    if (!c.Run("rsa -in rsa.pem -RSAPublicKey_out -out rsa_pkcs1.pem")) return false;
    if (!c.Run("rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa_pkcs1.der")) return false;
    if (!c.Run("pkey -in k1.pem -pubout -out ec_spki.pem")) return false;
    if (!c.Run("pkey -in k1.pem -pubout -outform DER -out ec_spki.der")) return false;
    // DSA takes two steps: the key is generated from a parameter file that must exist first.
    if (!c.Run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa_param.pem")) return false;
    if (!c.Run("genpkey -paramfile dsa_param.pem -out dsa.pem")) return false;
    if (!c.Run("pkey -in dsa.pem -pubout -out dsa_spki.pem")) return false;
    if (!c.Run("pkey -in dsa.pem -pubout -outform DER -out dsa_spki.der")) return false;
    for (const char* ecx : {"ED25519", "X25519", "ED448", "X448"}) {
      const std::string n(ecx);
      if (!c.Run("genpkey -algorithm " + n + " -out " + n + ".pem")) return false;
      // The private key in DER, which PrivateKeyCurves reads; the public files below serve the
      // structure test.
      if (!c.Run("pkey -in " + n + ".pem -outform DER -out " + n + ".p8.der")) return false;
      if (!c.Run("pkey -in " + n + ".pem -pubout -out " + n + "_spki.pem")) return false;
      if (!c.Run("pkey -in " + n + ".pem -pubout -outform DER -out " + n + "_spki.der")) return false;
    }
    return true;
  }
  // Called by the two tests that use key files, so the others do not generate keys. It relies on
  // SetUp having made k1.pem.
  static bool Keys() { return cli_->Once("keys", [] { return MakeKeys(*cli_); }); }

  static ByteVector Read(const std::string& name) { return cli_->Read(name); }

  static std::unique_ptr<OpensslCli> cli_;
};

std::unique_ptr<OpensslCli> OsslHelperTest::cli_;

TEST_F(OsslHelperTest, CertificatePemAndDer) {
  const ByteVector der = Read("c1.der");
  // A failed conversion is an empty vector and would equal an empty reference, so the reference
  // must hold something for the comparisons to count.
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(Convert2Der(Read("c1.pem"), false), der);
  EXPECT_EQ(Convert2Der(der, false), der);
  // PEM output has to match the tool's text byte for byte, line breaks included, whether the input
  // was DER or already PEM.
  EXPECT_EQ(Convert2Pem(der), Read("c1.pem"));
  EXPECT_EQ(Convert2Pem(Read("c1.pem")), Read("c1.pem"));
}

TEST_F(OsslHelperTest, ChainWithoutChainFlagGivesTheFirstCertificate) {
  // The certificate reader succeeds on the first block, so the second certificate is never looked
  // at.
  EXPECT_EQ(Convert2Der(Read("chain.pem"), false), Read("c1.der"));
}

TEST_F(OsslHelperTest, PemChainBecomesPkcs7InFileOrder) {
  ByteVector p7 = Convert2Der(Read("chain.pem"), true);
  ASSERT_FALSE(p7.empty());
  ASSERT_TRUE(cli_->Write("ours.p7b.der", p7));
  ASSERT_TRUE(cli_->Run("pkcs7 -inform DER -in ours.p7b.der -print_certs -out ours.printed"));
  // Our structure is judged through the tool: it must print the same listing as the bundle the
  // tool built from the same chain.
  EXPECT_EQ(cli_->ReadText("ours.printed"), cli_->ReadText("chain.printed"));
  const std::string printed = cli_->ReadText("ours.printed");
  // Equal listings alone would not say which order both have; this pins it to the order in
  // chain.pem.
  EXPECT_LT(printed.find("CN = one"), printed.find("CN = two"));
}

TEST_F(OsslHelperTest, Pkcs7IsReturnedAsRead) {
  const ByteVector ref = Read("chain.p7b.der");
  // With the flag, the DER branch of BuffCertChain2OsslReader takes it. Without it, the
  // certificate attempt fails first and the PKCS#7 attempt follows, for DER and PEM alike.
  EXPECT_EQ(Convert2Der(ref, true), ref);
  EXPECT_EQ(Convert2Der(ref, false), ref);
  EXPECT_EQ(Convert2Der(Read("chain.p7b"), false), ref);
}

TEST_F(OsslHelperTest, TextWithoutCertificatesGivesAnEmptyChain) {
  const std::string text = "no certificate here\n";
  ByteVector p7 = ConvertCertChain2Der(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  // Chain mode succeeds on text without certificates and returns a PKCS#7 with none in it. The
  // last check shows the other mode giving an empty vector for the same text.
  ASSERT_FALSE(p7.empty());
  ASSERT_TRUE(cli_->Write("empty.p7b.der", p7));
  ASSERT_TRUE(cli_->Run("pkcs7 -inform DER -in empty.p7b.der -print_certs -out empty.printed"));
  EXPECT_EQ(cli_->ReadText("empty.printed").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_TRUE(Convert2Der(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), false).empty());
}

TEST_F(OsslHelperTest, Crl) {
  const ByteVector der = Read("crl.der");
  ASSERT_FALSE(der.empty());
  // CRLs are the last type tried, so this also shows that the certificate and PKCS#7 attempts let
  // one pass.
  EXPECT_EQ(Convert2Der(Read("crl.pem"), false), der);
  EXPECT_EQ(Convert2Der(der, false), der);
}

TEST_F(OsslHelperTest, PublicKeysKeepTheirStructure) {
  ASSERT_TRUE(Keys());
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"rsa_spki.pem", "rsa_spki.der"},     {"rsa_spki.der", "rsa_spki.der"},
      {"rsa_pkcs1.pem", "rsa_pkcs1.der"},   {"rsa_pkcs1.der", "rsa_pkcs1.der"},
      {"ec_spki.pem", "ec_spki.der"},       {"ec_spki.der", "ec_spki.der"},
      {"dsa_spki.pem", "dsa_spki.der"},     {"dsa_spki.der", "dsa_spki.der"},
      {"ED25519_spki.pem", "ED25519_spki.der"}, {"ED25519_spki.der", "ED25519_spki.der"},
      {"X25519_spki.pem", "X25519_spki.der"},   {"ED448_spki.der", "ED448_spki.der"},
  };
  // Every row must come back in the structure it went in with, from PEM as well as from DER.
  for (const Case& c : cases) {
    const ByteVector in = Read(c.input);
    const ByteVector expected = Read(c.expected);
    ASSERT_FALSE(expected.empty()) << c.expected;
    EXPECT_EQ(ConvertPubKey2Der(in.data(), static_cast<int>(in.size())), expected) << c.input;
  }
  // If both RSA references were the same bytes, the RSA rows above could not prove that the
  // structure is kept.
  EXPECT_NE(Read("rsa_spki.der"), Read("rsa_pkcs1.der"));
  const ByteVector cert = Read("c1.der");
  // A certificate contains a public key but is not one itself, so nothing may be extracted from
  // it.
  EXPECT_TRUE(ConvertPubKey2Der(cert.data(), static_cast<int>(cert.size())).empty());
}

TEST_F(OsslHelperTest, BadInputGivesEmpty) {
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01};
  EXPECT_TRUE(Convert2Der(junk, sizeof(junk), false).empty());
  EXPECT_TRUE(Convert2Der(nullptr, 10, false).empty());
  // Zero length in chain mode must be refused by the guard; unreadable bytes of positive length
  // would give an empty chain, not an empty vector.
  EXPECT_TRUE(Convert2Der(junk, 0, true).empty());
  EXPECT_TRUE(Convert2Pem(junk, sizeof(junk)).empty());
  EXPECT_TRUE(ConvertPubKey2Der(junk, -1).empty());
  // A null result leaves nothing to free here.
  EXPECT_EQ(BuffCertChain2OsslReader(nullptr, 5), nullptr);
}

TEST_F(OsslHelperTest, PrivateKeyCurves) {
  ASSERT_TRUE(Keys());
  struct Case {
    const char* curve;
    int nid;
  };
  // Literal NIDs, so the expected values do not come from the same headers as the code under test.
  const Case sec1[] = {{"secp256k1", 714}, {"prime256v1", 415}, {"secp112r1", 704},
                       {"brainpoolP384t1", 932}, {"prime239v2", 413}, {"secp521r1", 716}};
  for (const Case& c : sec1) {
    const std::string file = std::string(c.curve) + ".sec1.der";
    // -noout leaves out the parameters, so the file holds the private key alone.
    ASSERT_TRUE(cli_->Run(std::string("ecparam -name ") + c.curve + " -genkey -noout -outform DER -out " + file));
    const ByteVector der = Read(file);
    EXPECT_EQ(GetECCPrivKeyDerNid(der.data(), static_cast<int>(der.size())), c.nid) << c.curve;
    EXPECT_EQ(GetECPrivKeyDerNid(der.data(), static_cast<int>(der.size())), c.nid) << c.curve;
  }
  const Case ecx[] = {{"X25519", 1034}, {"ED25519", 1087}, {"X448", 1035}, {"ED448", 1088}};
  for (const Case& c : ecx) {
    const ByteVector der = Read(std::string(c.curve) + ".p8.der");
    // The SEC 1 reader must refuse these keys, as GetECPrivKeyDerNid reaches the second reader
    // only after a 0.
    EXPECT_EQ(GetECCPrivKeyDerNid(der.data(), static_cast<int>(der.size())), 0) << c.curve;
    EXPECT_EQ(GetECXPrivKeyDerNid(der.data(), static_cast<int>(der.size())), c.nid) << c.curve;
    EXPECT_EQ(GetECPrivKeyDerNid(der.data(), static_cast<int>(der.size())), c.nid) << c.curve;
  }
  const ByteVector rsa = Read("rsa_spki.der");
  // A public key is no private key of any kind tried, so both readers run and the answer is 0.
  EXPECT_EQ(GetECPrivKeyDerNid(rsa.data(), static_cast<int>(rsa.size())), 0);
  EXPECT_EQ(GetECPrivKeyDerNid(nullptr, 10), 0);
  EXPECT_EQ(GetECPrivKeyDerNid(rsa.data(), 0), 0);
}

// Pairs of NID and expected algorithm identifier, covering each value the two maps accept.
TEST(OsslNidMap, EveryListedNid) {
  const std::pair<int, int> rows[] = {
      {409, 26},  {410, 33},  {411, 34},  {412, 35},  {413, 36},  {414, 37},  {415, 30},   {704, 18},
      {705, 19},  {706, 20},  {707, 21},  {708, 22},  {709, 23},  {710, 24},  {711, 25},   {712, 27},
      {713, 28},  {714, 29},  {715, 31},  {716, 32},  {921, 38},  {922, 39},  {923, 40},   {924, 41},
      {925, 42},  {926, 43},  {927, 44},  {928, 45},  {929, 46},  {930, 47},  {931, 48},   {932, 49},
      {933, 50},  {934, 51},  {1034, 203}, {1035, 204}, {1087, 201}, {1088, 202}};
  for (auto [nid, alg] : rows) {
    EXPECT_EQ(ECNid2AlgId(nid), alg) << nid;
    // Identifiers below 201 belong to ECCNid2AlgId and the rest to ECXNid2AlgId. NID 415 with 30
    // must be known to the first map only, NID 1034 with 203 to the second only; the OR in
    // ECNid2AlgId needs this split.
    EXPECT_EQ(ECCNid2AlgId(nid) != 0, alg < 201) << nid;
    EXPECT_EQ(ECXNid2AlgId(nid) != 0, alg >= 201) << nid;
  }
  // Mostly the direct neighbours of the accepted ranges, such as 920 and 935 around 921 to 934,
  // where an off-by-one in the range check would show.
  for (int nid : {0, 1, 408, 416, 703, 717, 920, 935, 1033, 1036, 1086, 1089, 6})
    EXPECT_EQ(ECNid2AlgId(nid), 0) << nid;
}

}  // namespace
