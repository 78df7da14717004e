// SPDX-License-Identifier: Apache-2.0
// Public-key algorithm identification, checked against keys made by the
// openssl command line.
#include "keys/pubkey_alg_id.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "openssl_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Runs the public-key identification and RSA conversion functions on real keys and on hand-built
// byte strings, and compares the answers with fixed identifiers. The fixture tests share one
// OpensslCli object, which lives from suite set-up to suite tear-down; a test asks for a key by a
// short name such as "rsa2048", Options turns the name into genpkey arguments, and Spki or Pkcs1
// reads back the DER file that Make had written. The plain TEST cases need no command line,
// because they build their input byte by byte to reach prefixes, truncations and oversized
// numbers.
constexpr DWORD kTop = 0x80000000u;

// The result is a negative int whenever the top bit is set, which is why callers cast it to DWORD,
// or cast the expected value to int, before comparing.
int AlgOf(const Bytes& der) { return PubKeyDER2AlgId(der.data(), static_cast<DWORD>(der.size())); }

// Keys are made on first use: each test makes only what it reads.
class PubKeyAlgIdTest : public ::testing::Test {
 protected:
  // One instance serves the whole suite, so files written by one test can be read by a later one;
  // tests must therefore not reuse a file name for different content.
  static void SetUpTestSuite() { cli_ = std::make_unique<OpensslCli>(); }
  static void TearDownTestSuite() { cli_.reset(); }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an unusable
  // command line.
  void SetUp() override { ASSERT_TRUE(cli_->ok()); }

  // genpkey options of each key; a DSA key first needs its parameters.
  static std::string Options(const std::string& name) {
    // rfind with position 0 is a starts-with test, and the digits after the prefix become the
    // option value: "rsa3072" gives rsa_keygen_bits:3072.
    if (name.rfind("rsa", 0) == 0) return "-algorithm RSA -pkeyopt rsa_keygen_bits:" + name.substr(3);
    if (name.rfind("dsa", 0) == 0) return "-paramfile " + name + ".param";
    if (name == "p256") return "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    if (name == "bp384r1") return "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP384r1";
    if (name == "k256") return "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1";
    // Must be tested before "dh", which "dhx2048" also starts with; the other order would ask for
    // the group "ffdhex2048". The digits of a dhx name are not read, since the RFC 5114 group
    // fixes the prime size.
    if (name.rfind("dhx", 0) == 0) return "-algorithm DHX -pkeyopt dh_rfc5114:2";
    if (name.rfind("dh", 0) == 0) return "-algorithm DH -pkeyopt group:ffdhe" + name.substr(2);
    return "-algorithm " + name;  // ED25519, X25519, ED448, X448
  }

  // The private key NAME.pem, its SubjectPublicKeyInfo NAME.spki.der and,
  // for RSA, its PKCS#1 public key NAME.pkcs1.der.
  static bool Make(const std::string& name) {
    // The lambda returns false at the first command that fails, and the callers report that
    // together with the key name.
    return cli_->Once(name, [&] {
      // The parameter file has to exist before genpkey runs, because Options points a DSA key at
      // NAME.param.
      if (name.rfind("dsa", 0) == 0 &&
          !cli_->Run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" + name.substr(3) + " -out " +
                     name + ".param"))
        return false;
      if (!cli_->Run("genpkey " + Options(name) + " -out " + name + ".pem") ||
          !cli_->Run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".spki.der"))
        return false;
      // Keys other than RSA are finished here and count as made; they have no PKCS#1 file, so
      // Pkcs1 is meant for "rsa" names.
      return name.rfind("rsa", 0) != 0 ||
             cli_->Run("rsa -in " + name + ".pem -RSAPublicKey_out -outform DER -out " + name + ".pkcs1.der");
    });
  }
  static Bytes Spki(const std::string& name) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(Make(name)) << name;
    return cli_->Read(name + ".spki.der");
  }
  static Bytes Pkcs1(const std::string& name) {
    EXPECT_TRUE(Make(name)) << name;
    return cli_->Read(name + ".pkcs1.der");
  }

  static std::unique_ptr<OpensslCli> cli_;
};

std::unique_ptr<OpensslCli> PubKeyAlgIdTest::cli_;

TEST_F(PubKeyAlgIdTest, RsaBySize) {
  const std::pair<const char*, DWORD> rows[] = {
      {"rsa1024", 5}, {"rsa2048", 6}, {"rsa3072", 129}, {"rsa4096", 11}};
  for (auto [name, alg] : rows) {
    // Both encodings of the same key must lead to the same identifier: rsa2048 gives 0x80000006
    // from either.
    EXPECT_EQ(static_cast<DWORD>(AlgOf(Spki(name))), kTop | alg) << name;
    EXPECT_EQ(static_cast<DWORD>(AlgOf(Pkcs1(name))), kTop | alg) << name;
    // Starts at a value that is no identifier, so a call that leaves the output unwritten fails
    // the comparison below.
    int id = -1;
    const Bytes spki = Spki(name);
    EXPECT_EQ(RSAPubKeyDer2AlgId(spki.data(), static_cast<DWORD>(spki.size()), &id), D_SUCCESS);
    EXPECT_EQ(static_cast<DWORD>(id), alg);
  }
  // 1000 bits is 125 bytes: no identifier.
  EXPECT_EQ(AlgOf(Spki("rsa1000")), 0);
}

TEST_F(PubKeyAlgIdTest, EllipticCurves) {
  // Names in capitals are passed to genpkey as the algorithm itself, by the last line of Options;
  // the others select a named curve.
  const std::pair<const char*, DWORD> rows[] = {{"p256", 30}, {"bp384r1", 48}, {"k256", 29}, {"ED25519", 201},
                                                {"X25519", 203}, {"ED448", 202}, {"X448", 204}};
  for (auto [name, alg] : rows) {
    const Bytes spki = Spki(name);
    EXPECT_EQ(static_cast<DWORD>(AlgOf(spki)), kTop | alg) << name;
    EXPECT_EQ(static_cast<DWORD>(ECPubKeyDER2AlgID(spki.data(), static_cast<DWORD>(spki.size()))), alg) << name;
  }
  // An Edwards key carries no id-ecPublicKey, so the curve scan must answer 0 and leave it to the
  // ECX scan; ECPubKeyDER2AlgID above covers both.
  const Bytes ed = Spki("ED25519");
  EXPECT_EQ(ECCPubKeyDER2AlgID(ed.data(), static_cast<DWORD>(ed.size())), 0);
  EXPECT_EQ(ECXPubKeyDER2AlgID(ed.data(), static_cast<DWORD>(ed.size())), 201);
}

TEST_F(PubKeyAlgIdTest, DsaAndDhByPrimeSize) {
  // The two DH kinds have separate identifiers even at one prime size: dh2048 is 153 and dhx2048
  // is 152.
  const std::pair<const char*, DWORD> rows[] = {{"dsa1024", 150}, {"dsa3072", 151}, {"dh2048", 153},
                                                {"dh3072", 154},  {"dhx2048", 152}};
  for (auto [name, alg] : rows) {
    const Bytes spki = Spki(name);
    EXPECT_EQ(static_cast<DWORD>(DSADHPubKeyDER2AlgId(spki.data(), static_cast<DWORD>(spki.size()))), alg) << name;
    EXPECT_EQ(static_cast<DWORD>(AlgOf(spki)), kTop | alg) << name;
  }
  // A valid key whose prime size has no identifier gives 0, just as an absent input does.
  EXPECT_EQ(AlgOf(Spki("dh4096")), 0);
  EXPECT_EQ(DSADHPubKeyDER2AlgId(nullptr, 0), 0);
}

// ML-DSA and SLH-DSA keys are recognised by their first bytes alone; the
// key material behind the prefix does not matter.
Bytes WithPrefix(std::initializer_list<uint8_t> prefix, size_t total) {
  Bytes der(prefix);
  // total is the whole DER size, header included. For an outer length of 0x7b2 that means 4 header
  // bytes more, and for the short form 0x40 it means 2 more, giving 0x42.
  der.resize(total, 0x5A);
  return der;
}

TEST(PubKeyAlgIdPrefix, PostQuantum) {
  const Bytes ml_dsa_65 =
      WithPrefix({0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12},
                 0x7b2 + 4);
  EXPECT_EQ(AlgOf(ml_dsa_65), static_cast<int>(0x800001F5u));
  // One byte less than the outer length promises still matches, so the lookup compares the prefix
  // and not the input size with that length.
  Bytes cut(ml_dsa_65.begin(), ml_dsa_65.end() - 1);
  EXPECT_EQ(MlPubKeyDer2AlgId(cut.data(), static_cast<DWORD>(cut.size())), 501);
  Bytes other_size = ml_dsa_65;
  // Changes the low byte of the outer length from 0xb2 to 0xb3; the algorithm OID is intact, yet
  // the key must no longer match.
  other_size[3] = 0xb3;
  EXPECT_EQ(MlPubKeyDer2AlgId(other_size.data(), static_cast<DWORD>(other_size.size())), 0);
  // The prefix has 17 bytes, so 16 is the longest input that cannot hold it.
  EXPECT_EQ(MlPubKeyDer2AlgId(ml_dsa_65.data(), 16), 0);

  const Bytes ml_kem_1024 =
      WithPrefix({0x30, 0x82, 0x06, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03},
                 0x632 + 4);
  EXPECT_EQ(AlgOf(ml_kem_1024), static_cast<int>(kTop | 505));

  const Bytes slh_shake_192f =
      WithPrefix({0x30, 0x40, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1d}, 0x42);
  EXPECT_EQ(SlhPubKeyDer2AlgId(slh_shake_192f.data(), static_cast<DWORD>(slh_shake_192f.size())), 513);
  EXPECT_EQ(AlgOf(slh_shake_192f), static_cast<int>(kTop | 513));
}

TEST_F(PubKeyAlgIdTest, EveryNamedCurveOid) {
  // The identifiers run from 18 to 51 without a gap, but the rows go by curve name: 26 and 30
  // stand among the prime curves.
  const std::pair<const char*, int> curves[] = {
      {"secp112r1", 18},       {"secp112r2", 19},       {"secp128r1", 20},       {"secp128r2", 21},
      {"secp160k1", 22},       {"secp160r1", 23},       {"secp160r2", 24},       {"secp192k1", 25},
      {"secp224k1", 27},       {"secp224r1", 28},       {"secp256k1", 29},       {"secp384r1", 31},
      {"secp521r1", 32},       {"prime192v1", 26},      {"prime192v2", 33},      {"prime192v3", 34},
      {"prime239v1", 35},      {"prime239v2", 36},      {"prime239v3", 37},      {"prime256v1", 30},
      {"brainpoolP160r1", 38}, {"brainpoolP160t1", 39}, {"brainpoolP192r1", 40}, {"brainpoolP192t1", 41},
      {"brainpoolP224r1", 42}, {"brainpoolP224t1", 43}, {"brainpoolP256r1", 44}, {"brainpoolP256t1", 45},
      {"brainpoolP320r1", 46}, {"brainpoolP320t1", 47}, {"brainpoolP384r1", 48}, {"brainpoolP384t1", 49},
      {"brainpoolP512r1", 50}, {"brainpoolP512t1", 51}};
  for (auto [curve, alg] : curves) {
    const std::string file = std::string(curve) + ".oid.der";
    // With only a name, ecparam writes the curve's OBJECT IDENTIFIER and nothing else, which is
    // the form the function expects.
    ASSERT_TRUE(cli_->Run(std::string("ecparam -name ") + curve + " -outform DER -out " + file)) << curve;
    const Bytes oid = cli_->Read(file);
    EXPECT_EQ(ECParamNamedCurve2AlgId(oid.data(), static_cast<DWORD>(oid.size())), alg) << curve;
  }
  const std::pair<const char*, int> ecx[] = {
      {"1.3.101.112", 201}, {"1.3.101.113", 202}, {"1.3.101.110", 203}, {"1.3.101.111", 204}};
  for (auto [oid_text, alg] : ecx) {
    const std::string file = std::string(oid_text) + ".der";
    ASSERT_TRUE(cli_->Run(std::string("asn1parse -genstr OID:") + oid_text + " -noout -out " + file));
    const Bytes oid = cli_->Read(file);
    EXPECT_EQ(ECParamNamedCurve2AlgId(oid.data(), static_cast<DWORD>(oid.size())), alg) << oid_text;
  }
}

TEST_F(PubKeyAlgIdTest, CurveOidMustMatchWhole) {
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -outform DER -out p256.oid.der"));
  Bytes oid = cli_->Read("p256.oid.der");
  // A trailing byte makes the input longer than the identifier, so a comparison of the leading
  // bytes alone would wrongly accept it.
  oid.push_back(0x00);
  EXPECT_EQ(ECParamNamedCurve2AlgId(oid.data(), static_cast<DWORD>(oid.size())), 0);
  // Explicit parameters describe the same curve as a SEQUENCE of numbers; without the identifier
  // it is not recognised.
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -param_enc explicit -outform DER -out p256.explicit.der"));
  const Bytes explicit_params = cli_->Read("p256.explicit.der");
  EXPECT_EQ(ECParamNamedCurve2AlgId(explicit_params.data(), static_cast<DWORD>(explicit_params.size())), 0);
  // A well-formed curve identifier that is not in the table above.
  ASSERT_TRUE(cli_->Run("asn1parse -genstr OID:1.3.132.0.36 -noout -out sect409k1.der"));
  const Bytes unlisted = cli_->Read("sect409k1.der");
  EXPECT_EQ(ECParamNamedCurve2AlgId(unlisted.data(), static_cast<DWORD>(unlisted.size())), 0);
  // The pointer decides here: a non-zero length with a null pointer must give 0 without a read.
  EXPECT_EQ(ECParamNamedCurve2AlgId(nullptr, 10), 0);
}

TEST(PubKeyAlgIdScan, OnlyTheFirstEcPublicKeyOidCounts) {
  const Bytes ec_oid = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  const Bytes p256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  // The outer length 0 is deliberately wrong for the content; the scan looks for the OID bytes and
  // does not depend on it.
  Bytes der = {0x30, 0x00};
  der.insert(der.end(), ec_oid.begin(), ec_oid.end());
  der.insert(der.end(), p256.begin(), p256.end());
  EXPECT_EQ(ECCPubKeyDER2AlgID(der.data(), static_cast<DWORD>(der.size())), 30);
  // The curve must lie within the input.
  EXPECT_EQ(ECCPubKeyDER2AlgID(der.data(), static_cast<DWORD>(der.size() - 1)), 0);
  // The first id-ecPublicKey is followed by 0x05 and not by a curve. A complete pair comes later,
  // but the scan must not go on to it, so the answer is 0.
  Bytes twice = {0x30, 0x00};
  twice.insert(twice.end(), ec_oid.begin(), ec_oid.end());
  twice.push_back(0x05);
  twice.insert(twice.end(), ec_oid.begin(), ec_oid.end());
  twice.insert(twice.end(), p256.begin(), p256.end());
  EXPECT_EQ(ECCPubKeyDER2AlgID(twice.data(), static_cast<DWORD>(twice.size())), 0);

  // Unlike the EC scan, this one continues after a miss: 06 03 2b 65 01 names no supported key,
  // and the next 06 03 2b 65 6f is X448, 204.
  const Bytes ecx = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x01, 0x06, 0x03, 0x2b, 0x65, 0x6f, 0x00};
  EXPECT_EQ(ECXPubKeyDER2AlgID(ecx.data(), static_cast<DWORD>(ecx.size())), 204);
  // The four prefix bytes end the input, so there is no last byte to choose the key type from; the
  // call after it passes even fewer bytes than the prefix has.
  const Bytes at_end = {0x30, 0x2a, 0x06, 0x03, 0x2b, 0x65};
  EXPECT_EQ(ECXPubKeyDER2AlgID(at_end.data(), static_cast<DWORD>(at_end.size())), 0);
  EXPECT_EQ(ECXPubKeyDER2AlgID(at_end.data(), 2), 0);
}

TEST_F(PubKeyAlgIdTest, RsaNumbers) {
  const Bytes spki = Spki("rsa2048");
  const DWORD len = static_cast<DWORD>(spki.size());
  DWORD size = 0;
  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, kRsaInfoPubExponent, nullptr, &size), D_SUCCESS);
  // The exponent is 65537, or 01 00 01, hence three bytes.
  EXPECT_EQ(size, 3u);
  BYTE exponent[8] = {};
  size = sizeof(exponent);
  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, kRsaInfoPubExponent, exponent, &size), D_SUCCESS);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(exponent[0], 0x01);
  EXPECT_EQ(exponent[1], 0x00);
  EXPECT_EQ(exponent[2], 0x01);

  BYTE modulus[300] = {};
  // Too small on purpose: the call fails but still reports the 256 bytes needed. That count leaves
  // out the sign zero that DER puts before a modulus with its top bit set.
  size = 100;
  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, kRsaInfoModulus, modulus, &size), D_MORE_DATA);
  EXPECT_EQ(size, 256u);
  size = sizeof(modulus);
  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, kRsaInfoModulus, modulus, &size), D_SUCCESS);
  EXPECT_EQ(size, 256u);

  VQ_RSA_PUB_KEY_INFO info;
  // Filled with a pattern so that lengths left unwritten cannot pass for results.
  memset(&info, 0xEE, sizeof(info));
  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, kRsaInfoWhole, &info, nullptr), D_SUCCESS);
  EXPECT_EQ(info.bnModulus.dwDataLen, 256u);
  EXPECT_EQ(memcmp(info.bnModulus.pbData, modulus, 256), 0);
  EXPECT_EQ(info.bnPubExponent.dwDataLen, 3u);

  // The modulus as the openssl command line prints it.
  ASSERT_TRUE(cli_->Run("rsa -in rsa2048.pem -modulus -noout -out rsa2048.modulus"));
  std::string printed = cli_->ReadText("rsa2048.modulus");
  static const char kHex[] = "0123456789ABCDEF";
  std::string ours = "Modulus=";
  for (DWORD i = 0; i < 256; ++i) {
    ours += kHex[modulus[i] >> 4];
    ours += kHex[modulus[i] & 15];
  }
  // Only the expected length is compared, since the printed line may end with a newline.
  EXPECT_EQ(printed.substr(0, ours.size()), ours);

  EXPECT_EQ(GetDERRSAPubKeyInfo(spki.data(), len, 7, modulus, &size), D_INVALID_PARAM);
  const Bytes ec = Spki("p256");
  // Even a size query decodes the key first, so an EC key fails here despite the null output.
  EXPECT_EQ(GetDERRSAPubKeyInfo(ec.data(), static_cast<DWORD>(ec.size()), kRsaInfoModulus, nullptr, &size),
            D_BAD_DATA);
}

TEST(PubKeyAlgIdRsa, NumberLongerThanItsFieldIsRefused) {
  // PKCS#1 RSAPublicKey with a 1100-byte modulus: fits the 2048-byte work
  // buffer, not the 1024-byte field.
  // Built at its final size: growing a 9-byte vector by inserts trips a
  // false array-bounds warning of g++ 12.
  const Bytes head = {0x30, 0x82, 0x04, 0x56, 0x02, 0x82, 0x04, 0x4d, 0x00};
  const Bytes exponent = {0x02, 0x03, 0x01, 0x00, 0x01};
  Bytes der(head.size() + 1100 + exponent.size(), 0xC3);
  std::copy(head.begin(), head.end(), der.begin());
  std::copy(exponent.begin(), exponent.end(), der.end() - static_cast<std::ptrdiff_t>(exponent.size()));
  ASSERT_EQ(der.size(), 0x456u + 4);
  // The canary lies directly behind the structure, so a write past its end shows up as a changed
  // byte.
  struct Guarded {
    VQ_RSA_PUB_KEY_INFO info;
    BYTE canary[64];
  } out;
  memset(&out, 0xA5, sizeof(out));
  EXPECT_EQ(GetDERRSAPubKeyInfo(der.data(), static_cast<DWORD>(der.size()), kRsaInfoWhole, &out.info, nullptr),
            D_BAD_DATA);
  for (BYTE b : out.canary) ASSERT_EQ(b, 0xA5);
  DWORD size = 0;
  // The field limit applies to the whole structure only; asked for alone, the same modulus is
  // accepted and its size is given without the leading zero.
  EXPECT_EQ(GetDERRSAPubKeyInfo(der.data(), static_cast<DWORD>(der.size()), kRsaInfoModulus, nullptr, &size),
            D_SUCCESS);
  EXPECT_EQ(size, 1100u);
}

TEST_F(PubKeyAlgIdTest, TranslateToPkcs1) {
  const Bytes pkcs1 = Pkcs1("rsa2048");
  const Bytes spki = Spki("rsa2048");
  BYTE out[2048];
  DWORD out_len = sizeof(out);
  ASSERT_EQ(TranslateToHSMRSAPubkeyFormat(spki.data(), static_cast<DWORD>(spki.size()), out, &out_len), D_SUCCESS);
  EXPECT_EQ(Bytes(out, out + out_len), pkcs1);
  // out_len is both capacity and result, so it must be set again before each call.
  out_len = sizeof(out);
  ASSERT_EQ(TranslateToHSMRSAPubkeyFormat(pkcs1.data(), static_cast<DWORD>(pkcs1.size()), out, &out_len), D_SUCCESS);
  EXPECT_EQ(Bytes(out, out + out_len), pkcs1);
  // Twenty bytes are too few on both routes: the straight copy of PKCS#1 here and the re-encoding
  // of the SubjectPublicKeyInfo below.
  out_len = 20;
  EXPECT_EQ(TranslateToHSMRSAPubkeyFormat(pkcs1.data(), static_cast<DWORD>(pkcs1.size()), out, &out_len),
            D_INVALID_DATA_LENGTH);
  out_len = 20;
  EXPECT_EQ(TranslateToHSMRSAPubkeyFormat(spki.data(), static_cast<DWORD>(spki.size()), out, &out_len),
            D_INVALID_DATA_LENGTH);
  const Bytes ec = Spki("p256");
  out_len = sizeof(out);
  EXPECT_EQ(TranslateToHSMRSAPubkeyFormat(ec.data(), static_cast<DWORD>(ec.size()), out, &out_len), D_BAD_DATA);
}

}  // namespace
