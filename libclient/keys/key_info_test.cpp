// SPDX-License-Identifier: Apache-2.0
// Key-information conversions through the exported functions, checked
// against what the openssl command line makes and prints.
// ToRsa hands out OpenSSL's RSA object, whose release function is deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/key_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "openssl_cli.h"
#include "velkor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The hex block that follows "label" in openssl's -text output, as bytes
// without leading zeros.
Bytes PrintedNumber(const std::string& text, const std::string& label) {
  // The leading newline ties the label to the start of a line, so a short label such as "A:" does
  // not match inside other text. A missing label gives an empty result.
  size_t at = text.find("\n" + label);
  if (at == std::string::npos) return {};
  at = text.find('\n', at + 1);
  std::string hex;
  // openssl indents the digits by four spaces, so the first line without that indent ends the
  // block. Text on the label's own line is skipped.
  while (at != std::string::npos && text.compare(at + 1, 4, "    ") == 0) {
    size_t end = text.find('\n', at + 1);
    // Colons and spaces are dropped here. If the last line has no newline, end is npos and the
    // size test is what stops the loop.
    for (size_t i = at + 1; i < end && i < text.size(); ++i)
      if (isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    at = end;
  }
  Bytes out;
  // Two digits make one byte. openssl prints a 00 in front of a number whose top bit is set, so
  // "00:c1:05" becomes c1 05 once the zeros are removed, matching the records, which store numbers
  // without padding.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  while (!out.empty() && out.front() == 0) out.erase(out.begin());
  return out;
}

// Right for the binary form alone: in the hex form dwDataLen counts characters, not bytes.
Bytes Num(const VQ_EC_BIG_NUMBER& bn) { return Bytes(bn.pbData, bn.pbData + bn.dwDataLen); }

// Upper case and two digits for each byte, the same text the hex form of a record holds: the byte
// 01 gives "01".
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Copies the bytes, so the result stays valid after the blob is freed.
Bytes FromBlob(const DBLOB& blob) {
  const auto* p = static_cast<const uint8_t*>(blob.pvData);
  return Bytes(p, p + blob.dwDataLen);
}

// Frees the library's buffer with DFree when the scope ends, also when a failed ASSERT returns
// from the test early.
struct BlobOwner {
  DBLOB blob{};
  ~BlobOwner() { DFree(blob.pvData); }
};

// The tests share one OpensslCli and its files for the whole suite, so a key pair made by one test
// can be used by the others, and each test asks for the keys it needs instead of relying on test
// order.
class KeyInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cli_ = std::make_unique<OpensslCli>(); }
  static void TearDownTestSuite() { cli_.reset(); }
  void SetUp() override { ASSERT_TRUE(cli_->ok()); }

  // NAME.pem (private), NAME.sec1.der (EC only), NAME.p8.der, NAME.spki.der,
  // NAME.spki.pem and NAME.txt (openssl's -text print of the key).
  static bool Make(const std::string& name, const std::string& genpkey_options, bool ec) {
    // The work is keyed by name, so a name has to stand for the same options wherever it is used.
    return cli_->Once(name, [&] {
      // The first command writes the .pem that the later ones read, and the chain stops at the
      // first failure. The SEC 1 file is made with the ec command, so it is skipped for RSA, Ed448
      // and X25519 keys.
      return cli_->Run("genpkey " + genpkey_options + " -out " + name + ".pem") &&
             cli_->Run("pkey -in " + name + ".pem -outform DER -out " + name + ".p8.der") &&
             cli_->Run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".spki.der") &&
             cli_->Run("pkey -in " + name + ".pem -pubout -out " + name + ".spki.pem") &&
             cli_->Run("pkey -in " + name + ".pem -text -noout -out " + name + ".txt") &&
             (!ec || cli_->Run("ec -in " + name + ".pem -outform DER -out " + name + ".sec1.der"));
    });
  }
  static bool P256() { return Make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", true); }
  static bool Rsa2048() { return Make("rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", false); }
  static Bytes Read(const std::string& name) { return cli_->Read(name); }

  static std::unique_ptr<OpensslCli> cli_;
};

std::unique_ptr<OpensslCli> KeyInfoTest::cli_;

TEST_F(KeyInfoTest, AlgorithmIdsOfPublicPrivateAndParameters) {
  ASSERT_TRUE(P256());
  ASSERT_TRUE(Make("k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", true));
  ASSERT_TRUE(Make("bp512t1", "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP512t1", true));
  ASSERT_TRUE(Make("ed448", "-algorithm ED448", false));
  ASSERT_TRUE(Make("x25519", "-algorithm X25519", false));
  ASSERT_TRUE(Rsa2048());
  struct Case {
    const char* name;
    int alg;
  };
  // Each id is read from a public key. alg starts at -1 so that an output the function did not
  // write cannot pass for a real id or for 0.
  for (const Case& c : {Case{"p256", 30}, Case{"k256", 29}, Case{"bp512t1", 51}, Case{"ed448", 202},
                        Case{"x25519", 203}}) {
    Bytes spki = Read(std::string(c.name) + ".spki.der");
    int alg = -1;
    EXPECT_EQ(DECPubKeyDER2AlgId(spki.data(), static_cast<DWORD>(spki.size()), &alg, 0), D_SUCCESS) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
  }
  // Ed448 and X25519 have no SEC 1 file, so their PKCS#8 form is used. This loop checks
  // acceptance; the id values for one key of each kind are checked after it.
  for (const char* file : {"p256.sec1.der", "k256.sec1.der", "bp512t1.sec1.der", "ed448.p8.der", "x25519.p8.der"}) {
    const Bytes der = Read(file);
    int alg = -1;
    EXPECT_EQ(DECPrivKeyDER2AlgId(der.data(), static_cast<DWORD>(der.size()), &alg, 0), D_SUCCESS) << file;
  }
  Bytes der = Read("k256.sec1.der");
  int alg = -1;
  EXPECT_EQ(DECPrivKeyDER2AlgId(der.data(), static_cast<DWORD>(der.size()), &alg, 0), D_SUCCESS);
  EXPECT_EQ(alg, 29);
  der = Read("ed448.p8.der");
  EXPECT_EQ(DECPrivKeyDER2AlgId(der.data(), static_cast<DWORD>(der.size()), &alg, 0), D_SUCCESS);
  EXPECT_EQ(alg, 202);

  // Unknown keys: the id 0 goes out with 1015.
  Bytes rsa = Read("rsa2048.spki.der");
  // Reset to -1 so that the 0 seen below must have been written by the call.
  alg = -1;
  EXPECT_EQ(DECPubKeyDER2AlgId(rsa.data(), static_cast<DWORD>(rsa.size()), &alg, 0), D_BAD_DATA);
  EXPECT_EQ(alg, 0);
  rsa = Read("rsa2048.p8.der");
  alg = -1;
  EXPECT_EQ(DECPrivKeyDER2AlgId(rsa.data(), static_cast<DWORD>(rsa.size()), &alg, 0), D_BAD_DATA);
  EXPECT_EQ(alg, 0);

  // Three parameter encodings: a supported curve by name, the same curve spelled out in numbers,
  // and the name of a curve the library has no id for. Just the first is accepted.
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -outform DER -out p256.oid"));
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -param_enc explicit -outform DER -out p256.explicit"));
  ASSERT_TRUE(cli_->Run("asn1parse -genstr OID:1.3.132.0.36 -noout -out sect409k1.oid"));
  Bytes oid = Read("p256.oid");
  EXPECT_EQ(DECParam2AlgId(oid.data(), static_cast<DWORD>(oid.size()), &alg, 0), D_SUCCESS);
  EXPECT_EQ(alg, 30);
  for (const char* file : {"p256.explicit", "sect409k1.oid"}) {
    oid = Read(file);
    alg = -1;
    EXPECT_EQ(DECParam2AlgId(oid.data(), static_cast<DWORD>(oid.size()), &alg, 0), D_BAD_DATA) << file;
    EXPECT_EQ(alg, 0) << file;
  }
  EXPECT_EQ(DECParam2AlgId(oid.data(), static_cast<DWORD>(oid.size()), nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(DECPubKeyDER2AlgId(nullptr, 10, &alg, 0), D_INVALID_PARAM);
  EXPECT_EQ(DECPrivKeyDER2AlgId(nullptr, 10, &alg, 0), D_INVALID_PARAM);
}

// Checks the record against what openssl prints for the same curve and key, first as binary and
// then as hex text.
TEST_F(KeyInfoTest, PublicKeyRecordBinaryAndHex) {
  ASSERT_TRUE(P256());
  // Explicit encoding makes openssl print the curve's numbers; with a named curve it would print
  // little more than the name.
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -param_enc explicit -text -noout -out p256.params.txt"));
  const std::string params = cli_->ReadText("p256.params.txt");
  const std::string key_text = cli_->ReadText("p256.txt");
  Bytes spki = Read("p256.spki.der");

  // On the heap because the record is large: seven numbers for the group and two for the point,
  // each with room for 1024 bytes, come to more than 9 KB.
  auto info = std::make_unique<VQ_EC_PUB_KEY_INFO>();
  ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, info.get(), 1, 0), D_SUCCESS);
  const VQ_EC_GROUP_INFO& g = info->stGroupInfo;
  // 1 marks a prime field; the binary-field test below expects 2.
  EXPECT_EQ(g.nFieldType, 1);
  EXPECT_EQ(Num(g.bnP), PrintedNumber(params, "Prime:"));
  EXPECT_EQ(Num(g.bnA), PrintedNumber(params, "A:"));
  EXPECT_EQ(Num(g.bnB), PrintedNumber(params, "B:"));
  EXPECT_EQ(Num(g.bnOrder), PrintedNumber(params, "Order:"));
  EXPECT_EQ(Num(g.bnCofactor), Bytes{1});
  Bytes generator = PrintedNumber(params, "Generator (uncompressed):");
  ASSERT_EQ(generator.size(), 65u);
  // An uncompressed point is 04, then X, then Y. For this curve that is 1 + 32 + 32 = 65 bytes, so
  // X is bytes 1 to 32 and Y bytes 33 to 64.
  EXPECT_EQ(Num(g.stGeneratorPoint.bnX), Bytes(generator.begin() + 1, generator.begin() + 33));
  EXPECT_EQ(Num(g.stGeneratorPoint.bnY), Bytes(generator.begin() + 33, generator.end()));
  Bytes point = PrintedNumber(key_text, "pub:");
  ASSERT_EQ(point.size(), 65u);
  // The key is random, so now and then a coordinate starts with a zero byte. The record holds the
  // bare number, so those zeros are removed before comparing; without that the test would fail on
  // some runs.
  Bytes x(point.begin() + 1, point.begin() + 33), y(point.begin() + 33, point.end());
  while (!x.empty() && x.front() == 0) x.erase(x.begin());
  while (!y.empty() && y.front() == 0) y.erase(y.begin());
  EXPECT_EQ(Num(info->stPublicPoint.bnX), x);
  EXPECT_EQ(Num(info->stPublicPoint.bnY), y);

  auto hex = std::make_unique<VQ_EC_PUB_KEY_INFO>();
  // The fill pattern would show up after the text if the record were not cleared, and the string
  // comparisons below would then fail.
  memset(hex.get(), 0x55, sizeof(*hex));
  ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, hex.get(), 2, 0), D_SUCCESS);
  EXPECT_EQ(hex->stGroupInfo.nFieldType, 1);
  // The hex form counts characters: the 32-byte prime gives 64.
  EXPECT_EQ(hex->stGroupInfo.bnP.dwDataLen, 64u);
  EXPECT_STREQ(reinterpret_cast<const char*>(hex->stGroupInfo.bnP.pbData),
               "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_STREQ(reinterpret_cast<const char*>(hex->stGroupInfo.bnCofactor.pbData), "01");
  // The cofactor 1 is written as a whole byte, "01", hence two characters.
  EXPECT_EQ(hex->stGroupInfo.bnCofactor.dwDataLen, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(hex->stPublicPoint.bnX.pbData), Hex(x).c_str());
}

TEST_F(KeyInfoTest, BinaryFieldCurve) {
  // Some OpenSSL builds leave out binary-field curves; key generation then fails and the test is
  // skipped instead of reported as broken.
  if (!Make("sect163k1", "-algorithm EC -pkeyopt ec_paramgen_curve:sect163k1", true))
    GTEST_SKIP() << "this OpenSSL has no binary-field curves";
  Bytes spki = Read("sect163k1.spki.der");
  auto info = std::make_unique<VQ_EC_PUB_KEY_INFO>();
  ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, info.get(), 2, 0), D_SUCCESS);
  EXPECT_EQ(info->stGroupInfo.nFieldType, 2);
  // For a binary field this number is the reduction polynomial, one bit for each power of x. The
  // leading 08 is bit 163 and C9 is bits 7, 6, 3 and 0, which gives x^163 + x^7 + x^6 + x^3 + 1.
  EXPECT_STREQ(reinterpret_cast<const char*>(info->stGroupInfo.bnP.pbData), "0800000000000000000000000000000000000000C9");
  EXPECT_STREQ(reinterpret_cast<const char*>(info->stGroupInfo.bnA.pbData), "01");
}

TEST_F(KeyInfoTest, PointAsOctetString) {
  ASSERT_TRUE(P256());
  Bytes spki = Read("p256.spki.der");
  BlobOwner out;
  ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, &out.blob, 3, 0), D_SUCCESS);
  // The DER header of the expected result: tag 04 for OCTET STRING and length 0x41, which is 65,
  // the size of the point.
  Bytes expected = {0x04, 0x41};
  const Bytes point = PrintedNumber(cli_->ReadText("p256.txt"), "pub:");
  expected.insert(expected.end(), point.begin(), point.end());
  EXPECT_EQ(FromBlob(out.blob), expected);
  // The SPKI ends with the same uncompressed point.
  EXPECT_EQ(Bytes(spki.end() - 65, spki.end()), point);
}

// Raw point octets become a full SPKI with the curve taken from another key's SPKI, the hint.
TEST_F(KeyInfoTest, RawPointWithHint) {
  ASSERT_TRUE(P256());
  ASSERT_TRUE(cli_->Run("ec -in p256.pem -pubout -conv_form compressed -outform DER -out p256.compressed.der"));
  ASSERT_TRUE(Make("bp256", "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1", true));
  // A different key on the same curve. Since the output must equal the SPKI of p256, a conversion
  // that took the point from the hint would be caught.
  ASSERT_TRUE(Make("other256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", true));
  const Bytes spki = Read("p256.spki.der");
  const Bytes compressed_spki = Read("p256.compressed.der");
  Bytes hint = Read("other256.spki.der");
  // In an SPKI the point is the tail of the last element, so the final 65 bytes are the
  // uncompressed point. The compressed one is 33 bytes: a 02 or 03 that tells which Y is meant,
  // then X.
  Bytes uncompressed(spki.end() - 65, spki.end());
  Bytes compressed(compressed_spki.end() - 33, compressed_spki.end());
  ASSERT_TRUE(compressed[0] == 0x02 || compressed[0] == 0x03);
  // Both encodings must give the same uncompressed SPKI, so for the compressed input Y has to be
  // worked out from X.
  for (Bytes* raw : {&uncompressed, &compressed}) {
    VQ_EC_RAW_OCTET_WITH_HINT in{raw->data(), static_cast<DWORD>(raw->size()), hint.data(),
                                 static_cast<DWORD>(hint.size())};
    BlobOwner out;
    // The length argument is 0 because the structure holds the lengths of both buffers.
    ASSERT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&in), 0, 2, &out.blob, 4, 0), D_SUCCESS);
    EXPECT_EQ(FromBlob(out.blob), spki);
  }
  // A point of another curve.
  const Bytes bp = Read("bp256.spki.der");
  // This point has the right size for the hint's curve but does not lie on it, so the size alone
  // must not be enough to pass.
  Bytes foreign(bp.end() - 65, bp.end());
  VQ_EC_RAW_OCTET_WITH_HINT in{foreign.data(), static_cast<DWORD>(foreign.size()), hint.data(),
                               static_cast<DWORD>(hint.size())};
  BlobOwner out;
  EXPECT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&in), 0, 2, &out.blob, 4, 0), D_INVALID_KEY);
  // A refused call leaves no buffer in the blob, which also lets the same owner be used again
  // below.
  EXPECT_EQ(out.blob.pvData, nullptr);
  // A hint that is not an EC key.
  ASSERT_TRUE(Make("ed25519", "-algorithm ED25519", false));
  Bytes ed = Read("ed25519.spki.der");
  VQ_EC_RAW_OCTET_WITH_HINT not_ec{uncompressed.data(), static_cast<DWORD>(uncompressed.size()), ed.data(),
                                   static_cast<DWORD>(ed.size())};
  EXPECT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&not_ec), 0, 2, &out.blob, 4, 0), D_INVALID_KEY);
}

TEST_F(KeyInfoTest, Pkcs11Parts) {
  ASSERT_TRUE(P256());
  ASSERT_TRUE(cli_->Run("ecparam -name prime256v1 -outform DER -out p256.oid"));
  const Bytes spki = Read("p256.spki.der");
  Bytes params = Read("p256.oid");
  Bytes point = {0x04, 0x41};
  // Wraps the point in an OCTET STRING as PKCS#11 stores it: 04 41 followed by the 65 bytes.
  point.insert(point.end(), spki.end() - 65, spki.end());
  EC_PUB_KEY_PARTS parts{{point.data(), static_cast<DWORD>(point.size())}, {params.data(), static_cast<DWORD>(params.size())}};
  BlobOwner out;
  ASSERT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&parts), 0, 3, &out.blob, 4, 0), D_SUCCESS);
  EXPECT_EQ(FromBlob(out.blob), spki);

  // The point without its OCTET STRING wrapping.
  Bytes raw(spki.end() - 65, spki.end());
  // The bare point also starts with 04, its mark for uncompressed, which equals the OCTET STRING
  // tag. The first byte therefore cannot tell the two apart, and the refusal has to come from the
  // length or the contents.
  EC_PUB_KEY_PARTS unwrapped{{raw.data(), static_cast<DWORD>(raw.size())}, {params.data(), static_cast<DWORD>(params.size())}};
  BlobOwner none;
  EXPECT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&unwrapped), 0, 3, &none.blob, 4, 0), D_INVALID_KEY);
  EXPECT_EQ(none.blob.pvData, nullptr);
  // Parameters that are not an OID.
  Bytes junk = {0x04, 0x01, 0x00};
  // The bytes 04 01 00 are well-formed DER, an OCTET STRING of one byte, but not an OID. Bad
  // parameters give D_INVALID_PARAM, while a bad point gives D_INVALID_KEY.
  EC_PUB_KEY_PARTS bad_params{{point.data(), static_cast<DWORD>(point.size())}, {junk.data(), 3}};
  EXPECT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&bad_params), 0, 3, &none.blob, 4, 0), D_INVALID_PARAM);
  EC_PUB_KEY_PARTS null_parts{{nullptr, 0}, {nullptr, 0}};
  EXPECT_EQ(DECPublicKey2Info(reinterpret_cast<BYTE*>(&null_parts), 0, 3, &none.blob, 4, 0), D_INVALID_PARAM);
}

TEST_F(KeyInfoTest, FormPairs) {
  ASSERT_TRUE(P256());
  Bytes spki = Read("p256.spki.der");
  DBLOB blob{};
  // The first three pairs join forms that are valid in other pairings; the rest contain a form
  // number unknown on that side. The blob is smaller than a key record, which does no harm because
  // these pairs are refused before anything is written.
  const std::pair<DWORD, DWORD> refused[] = {{1, 4}, {2, 1}, {3, 3}, {0, 1}, {1, 0}, {4, 4}};
  for (auto [in, out] : refused)
    EXPECT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), in, &blob, out, 0), D_INVALID_PARAM)
        << in << "->" << out;
  EXPECT_EQ(DECPublicKey2Info(nullptr, 0, 1, &blob, 1, 0), D_INVALID_PARAM);
  EXPECT_EQ(DECPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, nullptr, 1, 0), D_INVALID_PARAM);
  // Valid DER, a SEQUENCE holding the INTEGER 1, but not a key. It passes the form check and is
  // refused by the decoder, hence D_INVALID_KEY and not D_INVALID_PARAM.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  auto info = std::make_unique<VQ_EC_PUB_KEY_INFO>();
  EXPECT_EQ(DECPublicKey2Info(junk.data(), 5, 1, info.get(), 1, 0), D_INVALID_KEY);
}

TEST_F(KeyInfoTest, PrivateKeyRecord) {
  ASSERT_TRUE(P256());
  Bytes sec1 = Read("p256.sec1.der");
  const Bytes priv = PrintedNumber(cli_->ReadText("p256.txt"), "priv:");
  auto info = std::make_unique<VQ_EC_PRIV_KEY_INFO>();
  ASSERT_EQ(DECPrivateKey2Info(sec1.data(), static_cast<DWORD>(sec1.size()), 1, info.get(), 1, 0), D_SUCCESS);
  EXPECT_EQ(Num(info->bnPrivatevalue), priv);
  EXPECT_EQ(info->stGroupInfo.nFieldType, 1);
  // Reuses the record that still holds the binary form, so the hex text below is right only if the
  // old contents were replaced.
  ASSERT_EQ(DECPrivateKey2Info(sec1.data(), static_cast<DWORD>(sec1.size()), 1, info.get(), 2, 0), D_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(info->bnPrivatevalue.pbData), Hex(priv).c_str());
  // Form 3, the PKCS#11 point, exists for public keys and is refused for private ones.
  EXPECT_EQ(DECPrivateKey2Info(sec1.data(), static_cast<DWORD>(sec1.size()), 1, info.get(), 3, 0), D_INVALID_PARAM);
  ASSERT_TRUE(Rsa2048());
  Bytes rsa = Read("rsa2048.p8.der");
  // Filled with a non-zero pattern so that the zero checked below proves the failed call wiped the
  // record.
  memset(info.get(), 0x77, sizeof(*info));
  EXPECT_EQ(DECPrivateKey2Info(rsa.data(), static_cast<DWORD>(rsa.size()), 1, info.get(), 1, 0), D_INVALID_KEY);
  EXPECT_EQ(info->bnPrivatevalue.pbData[0], 0);  // nothing of a key left behind
  EXPECT_EQ(DECPrivateKey2Info(nullptr, 1, 1, info.get(), 1, 0), D_INVALID_PARAM);
}

// Calls the conversion directly and needs no openssl command, so it is a plain TEST outside the
// fixture.
TEST(KeyInfoNumbers, HexFormStaysTerminated) {
  BIGNUM* bn = BN_new();
  VQ_EC_BIG_NUMBER out;
  ASSERT_TRUE(BN_set_word(bn, 0));
  ASSERT_TRUE(CopyOsslBN2VQ_BN(bn, &out, 2));
  // Zero is a special case: its text is the single digit "0", yet its length is 0 in both forms.
  EXPECT_STREQ(reinterpret_cast<char*>(out.pbData), "0");
  EXPECT_EQ(out.dwDataLen, 0u);
  ASSERT_TRUE(CopyOsslBN2VQ_BN(bn, &out, 1));
  EXPECT_EQ(out.dwDataLen, 0u);
  // 511 bytes fill 1022 characters and the terminator; 512 do not fit.
  ASSERT_TRUE(BN_set_bit(bn, 511 * 8 - 1));
  ASSERT_TRUE(CopyOsslBN2VQ_BN(bn, &out, 2));
  // The top bit set is number 4087, so the value has 4088 bits or 511 bytes and 1022 hex
  // characters, leaving the last two bytes of the 1024-byte field as zero.
  EXPECT_EQ(out.dwDataLen, 1022u);
  EXPECT_EQ(out.pbData[1022], 0);
  EXPECT_EQ(out.pbData[1023], 0);
  ASSERT_TRUE(BN_set_bit(bn, 512 * 8 - 1));
  // At 512 bytes the text needs 1024 characters and has no room for a terminator, so hex is
  // refused while binary, with its limit of 1024 bytes, still fits.
  EXPECT_FALSE(CopyOsslBN2VQ_BN(bn, &out, 2));
  EXPECT_TRUE(CopyOsslBN2VQ_BN(bn, &out, 1));
  EXPECT_EQ(out.dwDataLen, 512u);
  ASSERT_TRUE(BN_set_bit(bn, 1025 * 8 - 1));
  // 1025 bytes is one past the binary limit.
  EXPECT_FALSE(CopyOsslBN2VQ_BN(bn, &out, 1));
  EXPECT_FALSE(CopyOsslBN2VQ_BN(bn, &out, 3));
  BN_free(bn);
}

TEST_F(KeyInfoTest, RsaPrivateKeyNumbers) {
  ASSERT_TRUE(Rsa2048());
  // The traditional option gives PKCS#1, while rsa2048.p8.der is PKCS#8. Both hold the same key,
  // so the loop expects the same eight numbers from each.
  ASSERT_TRUE(cli_->Run("rsa -in rsa2048.pem -traditional -outform DER -out rsa2048.pkcs1.der"));
  const std::string text = cli_->ReadText("rsa2048.txt");
  for (const char* file : {"rsa2048.p8.der", "rsa2048.pkcs1.der"}) {
    SCOPED_TRACE(file);
    const Bytes der = Read(file);
    auto info = std::make_unique<VQ_RSA_PRIVATE_KEY_INFO>();
    ASSERT_EQ(DRSAPrivateKey2Info(der.data(), static_cast<DWORD>(der.size()), 1, info.get(), 0), D_SUCCESS);
    auto field = [](const BYTE* data, DWORD len) { return Bytes(data, data + len); };
    EXPECT_EQ(field(info->pbModulus, info->dwModulusLen), PrintedNumber(text, "modulus:"));
    EXPECT_EQ(info->dwModulusLen, 256u);
    // The usual public exponent 65537 is 0x010001, stored in three bytes without padding.
    EXPECT_EQ(field(info->pbPubExponent, info->dwPubExponentLen), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(field(info->pbPrivExponent, info->dwPrivExponentLen), PrintedNumber(text, "privateExponent:"));
    EXPECT_EQ(field(info->pbPrime1, info->dwPrime1Len), PrintedNumber(text, "prime1:"));
    EXPECT_EQ(field(info->pbPrime2, info->dwPrime2Len), PrintedNumber(text, "prime2:"));
    EXPECT_EQ(field(info->pbExponent1, info->dwExponent1Len), PrintedNumber(text, "exponent1:"));
    EXPECT_EQ(field(info->pbExponent2, info->dwExponent2Len), PrintedNumber(text, "exponent2:"));
    EXPECT_EQ(field(info->pbCoefficient, info->dwCoefficientLen), PrintedNumber(text, "coefficient:"));

    // The blob layout: lengths at fixed offsets.
    const BYTE* raw = reinterpret_cast<const BYTE*>(info.get());
    DWORD len_at_1028;
    // Pins the byte offset of the modulus length: 2048 bits are 256 bytes, and that value must be
    // found at 1028. Moving or resizing a field ahead of it would break code that reads the record
    // as raw bytes.
    memcpy(&len_at_1028, raw + 1028, 4);
    EXPECT_EQ(len_at_1028, 256u);

    RSA* rebuilt = ToRsa(*info);
    ASSERT_NE(rebuilt, nullptr);
    RSA_free(rebuilt);
    // One flipped bit leaves the lengths valid, so the null result must come from the check that
    // the numbers belong together. The bit is flipped back afterwards so that the next refusal is
    // due to the length alone.
    info->pbCoefficient[0] ^= 0x01;
    EXPECT_EQ(ToRsa(*info), nullptr);
    info->pbCoefficient[0] ^= 0x01;
    info->dwModulusLen = 5000;  // past the field: refused, never read
    EXPECT_EQ(ToRsa(*info), nullptr);
  }
}

TEST_F(KeyInfoTest, RsaPrivateKeyRefusals) {
  ASSERT_TRUE(P256());
  ASSERT_TRUE(Rsa2048());
  auto info = std::make_unique<VQ_RSA_PRIVATE_KEY_INFO>();
  Bytes ec = Read("p256.p8.der");
  // A well-formed PKCS#8 key of the wrong type is reported as D_BAD_DATA, just like the junk below
  // that is no key at all.
  EXPECT_EQ(DRSAPrivateKey2Info(ec.data(), static_cast<DWORD>(ec.size()), 1, info.get(), 0), D_BAD_DATA);
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(DRSAPrivateKey2Info(junk.data(), 5, 1, info.get(), 0), D_BAD_DATA);
  Bytes rsa = Read("rsa2048.p8.der");
  EXPECT_EQ(DRSAPrivateKey2Info(rsa.data(), static_cast<DWORD>(rsa.size()), 2, info.get(), 0), D_INVALID_PARAM);
  EXPECT_EQ(DRSAPrivateKey2Info(nullptr, 1, 1, info.get(), 0), D_INVALID_PARAM);
  EXPECT_EQ(DRSAPrivateKey2Info(rsa.data(), static_cast<DWORD>(rsa.size()), 1, nullptr, 0), D_INVALID_PARAM);

  BYTE small[4];
  DWORD len = sizeof(small);
  BIGNUM* bn = BN_new();
  ASSERT_TRUE(BN_set_word(bn, 0x0102030405ul));
  // The number needs five bytes and the buffer has four, so the copy is refused instead of cut
  // short.
  EXPECT_EQ(CopyBn2Buffer(bn, small, len), D_INVALID_DATA_LENGTH);
  BN_free(bn);
}

// Checks the public record against openssl's print, then the refusals: an unknown input form and
// null pointers give D_INVALID_PARAM, and DER that holds no RSA key gives D_BAD_DATA.
TEST_F(KeyInfoTest, RsaPublicKeyRecord) {
  ASSERT_TRUE(Rsa2048());
  const std::string text = cli_->ReadText("rsa2048.txt");
  Bytes spki = Read("rsa2048.spki.der");
  auto info = std::make_unique<VQ_RSA_PUB_KEY_INFO>();
  ASSERT_EQ(DRSAPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, info.get(), 0), D_SUCCESS);
  EXPECT_EQ(Bytes(info->bnModulus.pbData, info->bnModulus.pbData + info->bnModulus.dwDataLen),
            PrintedNumber(text, "modulus:"));
  EXPECT_EQ(info->bnPubExponent.dwDataLen, 3u);
  EXPECT_EQ(DRSAPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 2, info.get(), 0), D_INVALID_PARAM);
  EXPECT_EQ(DRSAPublicKey2Info(nullptr, 0, 1, info.get(), 0), D_INVALID_PARAM);
  EXPECT_EQ(DRSAPublicKey2Info(spki.data(), static_cast<DWORD>(spki.size()), 1, nullptr, 0), D_INVALID_PARAM);
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(DRSAPublicKey2Info(junk.data(), 5, 1, info.get(), 0), D_BAD_DATA);
}

}  // namespace
