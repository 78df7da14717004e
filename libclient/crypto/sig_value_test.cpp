// SPDX-License-Identifier: Apache-2.0
// The signature-value check against published group orders and a modulus
// made here, without an HSM.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/ecc_sig.h"
#include "crypto/sig_value.h"
#include "hex_text.h"

namespace sig_value_unit {

using Bytes = std::vector<BYTE>;

// Published orders (SEC 2).
const char kP256Order[] = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
const char kK256Order[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

Bytes FromHex(const std::string& hex) { return vq_test::Unhex(hex); }

// n + delta as a big-endian number of the same width or one more byte.
Bytes Plus(const Bytes& n, int delta) {
  BIGNUM* b = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  if (delta >= 0) BN_add_word(b, static_cast<BN_ULONG>(delta));
  else BN_sub_word(b, static_cast<BN_ULONG>(-delta));
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

Bytes Der(const Bytes& r, const Bytes& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* out = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

TEST(SigValue, CurveOrdersAreThePublishedOnes) {
  EXPECT_EQ(EcdsaOrderOfAlg(ALG_ECC_SECP256R1), FromHex(kP256Order));
  EXPECT_EQ(EcdsaOrderOfAlg(ALG_ECC_SECP256R1_PUB), FromHex(kP256Order));
  EXPECT_EQ(EcdsaOrderOfAlg(ALG_ECC_SECP256K1), FromHex(kK256Order));
  EXPECT_TRUE(EcdsaOrderOfAlg(ALG_RSA_2048).empty());
}

TEST(SigValue, EcdsaRAndSWithinOneToOrderMinusOne) {
  SigBound p256{SigBound::kOrder, FromHex(kP256Order)};
  const Bytes n = p256.number, one = {1}, mid(32, 0x42), max(32, 0xFF);
  struct Case {
    const char* what;
    Bytes r, s;
    int rv;
  } cases[] = {
      {"r = 1, s = n - 1", one, Plus(n, -1), D_SUCCESS},
      {"r and s mid-range", mid, mid, D_SUCCESS},
      {"r = n", n, mid, D_INVALID_RESPONSE},
      {"r = n + 1", Plus(n, 1), mid, D_INVALID_RESPONSE},
      {"r = 2^256 - 1", max, mid, D_INVALID_RESPONSE},
      {"s = n", mid, n, D_INVALID_RESPONSE},
      {"s = 2^256 - 1", mid, max, D_INVALID_RESPONSE},
      {"r = 0", {0}, mid, D_INVALID_RESPONSE},
      {"s = 0", mid, {0}, D_INVALID_RESPONSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes der = Der(c.r, c.s);
    EXPECT_EQ(CheckSignatureValue(nullptr, p256, der.data(), der.size()), c.rv);
    // The same values as r || s of the curve's width.
    Bytes rs(64, 0);
    std::copy(c.r.begin(), c.r.end(), rs.begin() + 32 - c.r.size());
    std::copy(c.s.begin(), c.s.end(), rs.begin() + 64 - c.s.size());
    EXPECT_EQ(CheckSignatureValue(nullptr, p256, rs.data(), rs.size(), true), c.rv);
  }
  // Not one whole DER signature: no values to check.
  Bytes der = Der(mid, mid);
  der.push_back(0);
  EXPECT_EQ(CheckSignatureValue(nullptr, p256, der.data(), der.size()), D_INVALID_RESPONSE);
}

TEST(SigValue, RsaValueBelowTheModulus) {
  // A modulus made here: its bound is read from the public key's DER.
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  const int der_len = i2d_PublicKey(pkey, &der);
  ASSERT_GT(der_len, 0);
  const SigBound bound = SigBoundOfPublicKey(der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  BIGNUM* n_bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "n", &n_bn), 1);
  Bytes n(static_cast<size_t>(BN_num_bytes(n_bn)));
  BN_bn2bin(n_bn, n.data());
  BN_free(n_bn);
  EVP_PKEY_free(pkey);
  ASSERT_EQ(bound.kind, SigBound::kRsa);
  ASSERT_EQ(bound.number, n);
  struct Case {
    const char* what;
    Bytes value;
    int rv;
  } cases[] = {
      {"n - 1", Plus(n, -1), D_SUCCESS},
      {"1, padded to the modulus's width", [] { Bytes b(128, 0); b[127] = 1; return b; }(), D_SUCCESS},
      {"n", n, D_INVALID_RESPONSE},
      {"n + 1", Plus(n, 1), D_INVALID_RESPONSE},
      {"all 0xFF", Bytes(128, 0xFF), D_INVALID_RESPONSE},
      {"a byte longer than the modulus", Bytes(129, 0), D_INVALID_RESPONSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckSignatureValue(nullptr, bound, c.value.data(), c.value.size()), c.rv);
  }
}

TEST(SigValue, BoundsOfExportedPublicKeys) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  unsigned char* spki = nullptr;
  const int len = i2d_PUBKEY(ec, &spki);
  SigBound b = SigBoundOfPublicKey(spki, static_cast<size_t>(len));
  EXPECT_EQ(b.kind, SigBound::kOrder);
  EXPECT_EQ(b.number, FromHex(kP256Order));
  // Bytes behind the key: no key.
  Bytes padded(spki, spki + len);
  padded.push_back(0);
  EXPECT_EQ(SigBoundOfPublicKey(padded.data(), padded.size()).kind, SigBound::kNone);
  OPENSSL_free(spki);
  EVP_PKEY_free(ec);
  const Bytes junk(40, 0x30);
  EXPECT_EQ(SigBoundOfPublicKey(junk.data(), junk.size()).kind, SigBound::kNone);
}

}  // namespace sig_value_unit
