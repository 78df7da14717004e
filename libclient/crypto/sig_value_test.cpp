// SPDX-License-Identifier: Apache-2.0
// The signature-value check against published group orders and a modulus
// made here, without an HSM.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/curve_orders.h"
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

// Each curve of the table is the crypto library's curve of that identifier,
// with its order, and each is the curve the library's identifier table gives
// the algorithm id.
TEST(SigValue, EveryCurveOrderIsTheCryptoLibrarysOwn) {
  int rows = 0;
  for (const CurveOrder* c = CurveOrdersBegin(); c != CurveOrdersEnd(); ++c, ++rows) {
    SCOPED_TRACE(c->alg);
    // The identifier as DER: tag 6, its length, the contents of the table.
    Bytes oid_der = {0x06, c->oid_len};
    oid_der.insert(oid_der.end(), c->oid, c->oid + c->oid_len);
    const unsigned char* p = oid_der.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid_der.size()));
    ASSERT_NE(obj, nullptr);
    const int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    ASSERT_NE(group, nullptr) << OBJ_nid2sn(nid);
    const BIGNUM* order = EC_GROUP_get0_order(group);
    Bytes want(static_cast<size_t>(BN_num_bytes(order)));
    BN_bn2bin(order, want.data());
    EC_GROUP_free(group);
    EXPECT_EQ(Bytes(c->order, c->order + c->order_len), want) << OBJ_nid2sn(nid);
    EXPECT_EQ(EcdsaOrderOfAlg(c->alg), want);
    EXPECT_EQ(EcdsaOrderOfAlg(c->alg | ALG_PUB_KEY_FLAG), want);
    EXPECT_EQ(CurveOfOid(c->oid, c->oid_len), c);
  }
  EXPECT_EQ(rows, ALG_ECC_BRAINPOOL_P512T1 - ALG_ECC_SECP112R1 + 1);
  EXPECT_EQ(CurveOfAlg(ALG_ECC_SECP112R1 - 1), nullptr);
  EXPECT_EQ(CurveOfAlg(ALG_ECC_BRAINPOOL_P512T1 + 1), nullptr);
}

// A number of its own goes with every copy and move; a view of a lasting
// number stays one. Leading zero bytes are no part of either.
TEST(SigValue, NumbersKeepTheirBytesThroughCopiesAndMoves) {
  SigNumber copy, moved;
  {
    SigNumber own(Bytes{0, 0, 1, 2, 3});
    copy = own;
    SigNumber temp(own);
    moved = std::move(temp);
    EXPECT_TRUE(temp.empty());
  }
  EXPECT_EQ(copy, Bytes({1, 2, 3}));
  EXPECT_EQ(moved, Bytes({1, 2, 3}));
  const SigNumber p256 = EcdsaOrderOfAlg(ALG_ECC_SECP256R1);
  SigNumber view = p256;
  EXPECT_EQ(view.data(), p256.data());
  EXPECT_EQ(view, FromHex(kP256Order));
}

TEST(SigValue, EcdsaRAndSWithinOneToOrderMinusOne) {
  SigBound p256{SigBound::kOrder, FromHex(kP256Order)};
  const Bytes n = p256.number.bytes(), one = {1}, mid(32, 0x42), max(32, 0xFF);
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

Bytes Spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The public halves the HSM exports, made here by the crypto library: the
// bound read in place is the number the library reads out of the same key.
TEST(SigValue, BoundsOfExportedPublicKeys) {
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY* dsa = nullptr;
  ASSERT_TRUE(pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) == 1 && EVP_PKEY_paramgen(pctx, &params) == 1);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  ASSERT_TRUE(kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &dsa) == 1);
  struct Case {
    const char* what;
    EVP_PKEY* key;
    SigBound::Kind kind;
    Bytes number;
  } cases[] = {
      {"P-256", EVP_EC_gen("P-256"), SigBound::kOrder, FromHex(kP256Order)},
      {"secp256k1", EVP_EC_gen("secp256k1"), SigBound::kOrder, FromHex(kK256Order)},
      {"P-521", EVP_EC_gen("P-521"), SigBound::kOrder, EcdsaOrderOfAlg(ALG_ECC_SECP521R1).bytes()},
      {"brainpoolP384t1", EVP_EC_gen("brainpoolP384t1"), SigBound::kOrder,
       EcdsaOrderOfAlg(ALG_ECC_BRAINPOOL_P384T1).bytes()},
      {"RSA-1024 SubjectPublicKeyInfo", rsa, SigBound::kRsa, BnParam(rsa, "n")},
      {"DSA-1024", dsa, SigBound::kOrder, BnParam(dsa, "q")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.key, nullptr);
    const Bytes spki = Spki(c.key);
    const SigBound b = SigBoundOfPublicKey(spki.data(), spki.size());
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.number, c.number);
    // Bytes behind the key, or the key cut short: no key.
    Bytes padded = spki;
    padded.push_back(0);
    EXPECT_EQ(SigBoundOfPublicKey(padded.data(), padded.size()).kind, SigBound::kNone);
    for (size_t cut : {size_t{1}, spki.size() / 2, spki.size() - 1})
      EXPECT_EQ(SigBoundOfPublicKey(spki.data(), cut).kind, SigBound::kNone) << cut;
  }
  // The SEQUENCE's length in a longer form than DER's.
  Bytes spki = Spki(cases[0].key);
  ASSERT_LT(spki[1], 0x80);
  Bytes ber = {0x30, 0x81, spki[1]};
  ber.insert(ber.end(), spki.begin() + 2, spki.end());
  EXPECT_EQ(SigBoundOfPublicKey(ber.data(), ber.size()).kind, SigBound::kNone);
  // A curve given by its parameters, not its name: not one the table names.
  EVP_PKEY* explicit_ec = EVP_EC_gen("P-256");
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(explicit_ec, "encoding", "explicit"), 1);
  const Bytes explicit_spki = Spki(explicit_ec);
  ASSERT_GT(explicit_spki.size(), spki.size());
  EXPECT_EQ(SigBoundOfPublicKey(explicit_spki.data(), explicit_spki.size()).kind, SigBound::kNone);
  EVP_PKEY_free(explicit_ec);
  for (Case& c : cases) EVP_PKEY_free(c.key);
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX_free(kctx);
  const Bytes junk(40, 0x30);
  EXPECT_EQ(SigBoundOfPublicKey(junk.data(), junk.size()).kind, SigBound::kNone);
}

}  // namespace sig_value_unit
