// SPDX-License-Identifier: Apache-2.0
// ECDSA signature forms and the size tables.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <vector>

#include "crypto/ecc_sig.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds the reference encoding with OpenSSL, independent of the reader under test. An empty
// vector becomes the number zero. The structure owns both BIGNUMs after set0, so freeing it frees
// them too.
Bytes Der(const Bytes& r, const Bytes& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  // A null pointer makes i2d allocate the output itself, hence the OPENSSL_free below.
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

TEST(EccSig, DerToRsWithLeadingZeroR) {
  Bytes r(32, 0x81), s(32, 0x22);  // r's top bit makes DER add a 0x00
  Bytes der = Der(r, s);
  Bytes out(64);
  int len = 64;
  ASSERT_EQ(ECCSig2LegacyP11Sig(der.data(), static_cast<int>(der.size()), 32, out.data(), &len), D_SUCCESS);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), r);
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), s);
  // One byte short: the call must fail and replace the 63 with the size it needs.
  len = 63;
  EXPECT_EQ(ECCSig2LegacyP11Sig(der.data(), static_cast<int>(der.size()), 32, out.data(), &len), D_MORE_DATA);
  EXPECT_EQ(len, 64);
  // The SEQUENCE claims three content bytes but only two follow.
  Bytes junk = {0x30, 0x03, 0x02, 0x01};
  len = 64;
  EXPECT_EQ(ECCSig2LegacyP11Sig(junk.data(), 4, 32, out.data(), &len), D_BAD_DATA);
}

TEST(EccSig, DerReaderRefusesWhatIsNoSignature) {
  struct Case {
    const char* what;
    Bytes der;
    int rv;
  } cases[] = {
      {"empty sequence", {0x30, 0x00}, D_BAD_DATA},
      {"sequence longer than the bytes", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"integer cut short", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01}, D_BAD_DATA},
      {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"not an integer", {0x30, 0x06, 0x04, 0x01, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"empty integer", {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"negative integer", {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"padded integer", {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"a third integer", {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"three-byte length", {0x30, 0x83, 0x00, 0x00, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, D_BAD_DATA},
      {"bytes after the sequence", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0xFF}, D_SUCCESS},
      {"zero values", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, D_SUCCESS},
  };
  // The buffer is always large enough for a 32-byte order, so D_MORE_DATA cannot hide the
  // decoder's verdict. The last two cases succeed because this conversion tolerates trailing bytes
  // and zero values; ReadEcdsaDerValues would refuse the trailing byte.
  for (const Case& c : cases) {
    Bytes out(64, 0xEE);
    int len = 64;
    EXPECT_EQ(ECCSig2LegacyP11Sig(c.der.data(), static_cast<int>(c.der.size()), 32, out.data(), &len), c.rv)
        << c.what;
  }
  // An integer longer than the curve's order is not this curve's signature.
  Bytes der = Der(Bytes(33, 0x11), Bytes(1, 0x01));
  Bytes out(64);
  int len = 64;
  // The DER itself is well formed, so the failure comes from the length check and not from
  // decoding.
  EXPECT_EQ(ECCSig2LegacyP11Sig(der.data(), static_cast<int>(der.size()), 32, out.data(), &len), D_INTERNAL_ERROR);
}

TEST(EccSig, LongFormLengthOfP521) {
  // Each INTEGER takes 2 + 66 bytes, so the content is 136 bytes and its length is encoded as 0x81
  // 0x88.
  Bytes r(66, 0x01), s(66, 0xC3);
  r[0] = 0x01;
  // A first byte of 0x01 keeps s at 521 bits and spares it the sign byte that 0xC3 would need.
  s[0] = 0x01;
  Bytes der = Der(r, s);
  ASSERT_EQ(der[1], 0x81);  // content past 127 bytes
  Bytes out(132);
  int len = 132;
  ASSERT_EQ(ECCSig2LegacyP11Sig(der.data(), static_cast<int>(der.size()), 66, out.data(), &len), D_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 66), r);
  EXPECT_EQ(Bytes(out.begin() + 66, out.end()), s);
}

TEST(EccSig, ShortIntegersArePaddedAndRoundTrip) {
  Bytes r = {0x01, 0x02}, s = {0x03};
  Bytes der = Der(r, s);
  Bytes rs(64);
  int len = 64;
  ASSERT_EQ(ECCSig2LegacyP11Sig(der.data(), static_cast<int>(der.size()), 32, rs.data(), &len), D_SUCCESS);
  // r has two bytes and ends its half at offset 31; s has one and ends the second half at offset
  // 63. Converting back must drop the padding and give the same DER.
  EXPECT_EQ(rs[30], 0x01);
  EXPECT_EQ(rs[31], 0x02);
  EXPECT_EQ(rs[63], 0x03);
  Bytes back(320);
  len = 320;
  ASSERT_EQ(LegacyP11Sig2ECCSig(rs.data(), 64, 32, back.data(), &len), D_SUCCESS);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + len), der);
}

TEST(EccSig, RsToDerEdgeCases) {
  Bytes rs(64, 0);
  // Offset 31 is the last byte of the first half, so r is 5.
  rs[31] = 5;  // s = 0
  Bytes out(320);
  int len = 320;
  ASSERT_EQ(LegacyP11Sig2ECCSig(rs.data(), 64, 32, out.data(), &len), D_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Der({5}, {}));
  len = 320;
  EXPECT_EQ(LegacyP11Sig2ECCSig(rs.data(), 63, 32, out.data(), &len), D_BAD_DATA);
  // The encoding of r = 5 and s = 0 takes 8 bytes, so a capacity of 4 is refused before anything
  // is written.
  len = 4;
  EXPECT_EQ(LegacyP11Sig2ECCSig(rs.data(), 64, 32, out.data(), &len), D_INTERNAL_ERROR);
}

// The ECC and EdDSA rows include the 10 bytes of slack, such as 72 + 10 = 82 for algorithms 30 and
// 201. The other rows are exact table values, and 7 shows an id with no size.
TEST(EccSig, SizeEstimates) {
  struct Case {
    DWORD alg;
    DWORD size;
  } cases[] = {
      {30, 82}, {201, 82}, {202, 151}, {6, 256}, {11, 512}, {501, 3309}, {500, 2420},
      {507, 7856}, {517, 49856}, {150, 1152}, {32, 151}, {28, 74}, {7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAsymEstimatedSigSize(c.alg), c.size) << c.alg;
  // 247 bytes are 1976 bits, a length with an id of its own and not rounded up to 2048; 200 bytes
  // have none and give 0.
  EXPECT_EQ(GetRSAKeyAlgFromByteSize(247), 130);
  EXPECT_EQ(GetRSAKeyAlgFromByteSize(256), 6);
  EXPECT_EQ(GetRSAKeyAlgFromByteSize(200), 0);
}

}  // namespace
