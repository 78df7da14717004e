// SPDX-License-Identifier: Apache-2.0
// Wrapping, unwrapping and derivation through the module's parts against
// the simulated HSM; derived and unwrapped keys are compared with what
// OpenSSL computes from the simulator's copies of the keys.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "operation/crypto_common.h"
#include "operation/key_transfer.h"
#include "p11_module_sim.h"
#include "session/handle_table.h"

namespace vp11 {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Fixture with one key for each role: an AES key to be wrapped, an AES-256 and an RSA key to wrap
// with, and an EC key to derive from. Results are judged by reading the new key's value from the
// simulator, not through the module.
class KeyTransferTest : public vq_test::P11ModuleSimTest {
 protected:
  void SetUp() override {
    P11ModuleSimTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before keys are made on a session that may not exist.
    if (HasFatalFailure()) return;
    aes_ = MakeKey("p11c_t_aes", ALG_AES_128, HM_SECRET_KEY);
    kek_ = MakeKey("p11c_t_kek", ALG_AES_256, HM_SECRET_KEY);
    rsa_ = MakeKey("p11c_t_rsa", ALG_RSA_2048, HM_PRIVATE_KEY);
    ec_ = MakeKey("p11c_t_ec", ALG_ECC_SECP256R1, HM_PRIVATE_KEY);
  }
  void TearDown() override {
    // Objects are removed before the base TearDown, while lib_ is still there to be used. Only
    // names that went through KeyOf are in the list.
    for (const std::string& name : made_) DRemoveObj(lib_, const_cast<char*>(name.c_str()));
    P11ModuleSimTest::TearDown();
  }
  // Goes from a handle to the HSM object's name and from there to the simulator's key value. It
  // also records the name for TearDown, so it is meant for keys a test has created, not for the
  // fixture's own.
  Bytes KeyOf(CK_OBJECT_HANDLE h) {
    const std::string name = HM_GetHSMObjId(h);
    made_.push_back(name);
    return SimKey(name, "key_hex");
  }
  // Makes the usual two calls, first for the length and then for the data. The mechanism is taken
  // by value because the module wants a non-const pointer.
  CK_RV Wrap(CK_MECHANISM m, CK_OBJECT_HANDLE kek, CK_OBJECT_HANDLE key, Bytes* out) {
    CK_ULONG len = 0;
    CK_RV rv = vp11::C_WrapKey(session_, &m, kek, key, nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len, 0);
    rv = vp11::C_WrapKey(session_, &m, kek, key, out->data(), &len);
    // The second call may report fewer bytes than the query promised, so the blob is cut to the
    // length actually written.
    out->resize(len);
    return rv;
  }
  std::vector<std::string> made_;
  CK_OBJECT_HANDLE aes_ = 0, kek_ = 0, rsa_ = 0, ec_ = 0;
};

// Wraps the same AES key in three ways and unwraps each blob into a new object, whose value must
// equal the original.
TEST_F(KeyTransferTest, WrapAndUnwrapASecretKey) {
  Bytes iv(16, 3);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG len16 = 16;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                         {CKA_VALUE_LEN, &len16, sizeof(len16)}};
  const Bytes original = SimKey("p11c_t_aes", "key_hex");
  struct Case {
    CK_MECHANISM mech;
    CK_OBJECT_HANDLE* kek;
    CK_OBJECT_HANDLE* unwrap;
  };
  // Covers a block cipher with an IV and padding, one with neither, and RSA, where the same handle
  // serves both directions.
  for (const Case& c : {Case{{CKM_AES_CBC_PAD, iv.data(), 16}, &kek_, &kek_}, Case{{CKM_AES_ECB, nullptr, 0}, &kek_, &kek_},
                        Case{{CKM_RSA_PKCS, nullptr, 0}, &rsa_, &rsa_}}) {
    SCOPED_TRACE(c.mech.mechanism);
    Bytes blob;
    ASSERT_EQ(Wrap(c.mech, *c.kek, aes_, &blob), CKR_OK);
    ASSERT_FALSE(blob.empty());
    CK_OBJECT_HANDLE back = 0;
    // The case is const and C_UnwrapKey takes a non-const pointer, so it is given a copy.
    CK_MECHANISM m = c.mech;
    ASSERT_EQ(vp11::C_UnwrapKey(session_, &m, *c.unwrap, blob.data(), blob.size(), tmpl, 3, &back), CKR_OK);
    EXPECT_EQ(KeyOf(back), original);
  }
  // Length query and a buffer one byte short.
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_ULONG len = 0;
  ASSERT_EQ(vp11::C_WrapKey(session_, &ecb, kek_, aes_, nullptr, &len), CKR_OK);
  Bytes buf(len);
  CK_ULONG short_len = len - 1;
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, kek_, aes_, buf.data(), &short_len), CKR_BUFFER_TOO_SMALL);
  // The refusal reports the full length, so a caller can enlarge the buffer and try again.
  EXPECT_EQ(short_len, len);
}

TEST_F(KeyTransferTest, WrappingIsRefusedWithoutAKekOrForAKeyThatMayNotLeave) {
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // Large enough that the buffer size is not what causes a refusal.
  CK_ULONG len = 512;
  Bytes buf(len);
  // No KEK: never a key in the clear, a private key least of all.
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, 0, aes_, buf.data(), &len), CKR_WRAPPING_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, 0, rsa_, buf.data(), &len), CKR_WRAPPING_KEY_HANDLE_INVALID);
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, 9999, aes_, buf.data(), &len), CKR_WRAPPING_KEY_HANDLE_INVALID);
  // The returned code tells which handle was bad: here the KEK is valid and the key to be wrapped
  // is not.
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, kek_, 9999, buf.data(), &len), CKR_KEY_HANDLE_INVALID);
  // Marked not extractable, or not exportable in the HSM.
  const CK_OBJECT_HANDLE stuck = Enter("p11c_t_aes", HM_SECRET_KEY, {{kMetaExtractable, false}});
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, kek_, stuck, buf.data(), &len), CKR_KEY_UNEXTRACTABLE);
  // The last argument is 0 here, while the fixture's keys leave it at its default.
  const CK_OBJECT_HANDLE fixed = MakeKey("p11c_t_fixed", ALG_AES_128, HM_SECRET_KEY, 0);
  // The length is both input and output, so it is set again before the next call in case the
  // previous one changed it.
  len = buf.size();
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, kek_, fixed, buf.data(), &len), CKR_KEY_UNEXTRACTABLE);
  // A KEK that may not wrap; a mechanism that does not wrap.
  const CK_OBJECT_HANDLE no_wrap = Enter("p11c_t_kek", HM_SECRET_KEY, {{kMetaWrap, false}, {kMetaUnwrap, false}});
  len = buf.size();
  EXPECT_EQ(vp11::C_WrapKey(session_, &ecb, no_wrap, aes_, buf.data(), &len), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
  len = buf.size();
  EXPECT_EQ(vp11::C_WrapKey(session_, &hmac, kek_, aes_, buf.data(), &len), CKR_MECHANISM_INVALID);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof(secret)}};
  CK_OBJECT_HANDLE out = 0;
  // The buffer holds no real wrapped key. The permission error shows that the KEK is judged before
  // the blob.
  EXPECT_EQ(vp11::C_UnwrapKey(session_, &ecb, no_wrap, buf.data(), 32, tmpl, 1, &out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(vp11::C_UnwrapKey(session_, &ecb, 0, buf.data(), 32, tmpl, 1, &out), CKR_UNWRAPPING_KEY_HANDLE_INVALID);
}

// Both sides of the exchange reach the same secret: OpenSSL uses the peer's private key with the
// HSM key's public half, and the module uses the HSM's private key with the peer's public point.
TEST_F(KeyTransferTest, EcdhRawSecretMatchesOpenSsl) {
  // The peer: a P-256 key of OpenSSL's own.
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  ASSERT_NE(peer, nullptr);
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
  Bytes point(65);
  size_t point_len = point.size();
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", point.data(), point.size(), &point_len), 1);
  const Bytes spki = SimKey("p11c_t_ec", "spki_hex");
  // d2i_PUBKEY moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = spki.data();
  EVP_PKEY* base_pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, base_pub);
  Bytes expected(32);
  size_t elen = expected.size();
  ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &elen), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(base_pub);
  // The peer can go now, because its public point has been copied into point.
  EVP_PKEY_free(peer);

  // CKD_NULL asks for the raw shared secret with no hashing, which is what EVP_PKEY_derive
  // returned above.
  CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, point_len, point.data()};
  CK_MECHANISM m{CKM_ECDH1_DERIVE, &params, sizeof(params)};
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES, generic = CKK_GENERIC_SECRET;
  CK_ULONG len32 = 32, len64 = 64;
  CK_ATTRIBUTE aes256[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                           {CKA_VALUE_LEN, &len32, sizeof(len32)}};
  CK_OBJECT_HANDLE derived = 0;
  // AES-256 takes all 32 bytes of the secret, so the whole value is compared and not just a
  // prefix.
  ASSERT_EQ(vp11::C_DeriveKey(session_, &m, ec_, aes256, 3, &derived), CKR_OK);
  EXPECT_EQ(KeyOf(derived), expected);
  // A 64-byte HMAC key wants more than a P-256 secret has.
  CK_ATTRIBUTE hmac512[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &generic, sizeof(generic)},
                            {CKA_VALUE_LEN, &len64, sizeof(len64)}};
  // 64 bytes are asked for and the secret has 32. The call must fail rather than fill up the key.
  EXPECT_EQ(vp11::C_DeriveKey(session_, &m, ec_, hmac512, 3, &derived), CKR_KEY_TYPE_INCONSISTENT);
  // Parameter records of another size, an unknown KDF, inconsistent lengths.
  CK_MECHANISM short_record{CKM_ECDH1_DERIVE, &params, 28};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &short_record, ec_, aes256, 3, &derived), CKR_MECHANISM_PARAM_INVALID);
  // Each bad record is a copy of the working one with a single field changed, so the refusal can
  // be traced to that field.
  CK_ECDH1_DERIVE_PARAMS sha1 = params;
  sha1.kdf = CKD_SHA1_KDF;
  CK_MECHANISM bad_kdf{CKM_ECDH1_DERIVE, &sha1, sizeof(sha1)};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &bad_kdf, ec_, aes256, 3, &derived), CKR_MECHANISM_PARAM_INVALID);
  CK_ECDH1_DERIVE_PARAMS no_point = params;
  // The length still says 65 bytes while the pointer is null.
  no_point.pPublicData = nullptr;
  CK_MECHANISM bad_point{CKM_ECDH1_DERIVE, &no_point, sizeof(no_point)};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &bad_point, ec_, aes256, 3, &derived), CKR_MECHANISM_PARAM_INVALID);
  // The base key must allow derivation.
  const CK_OBJECT_HANDLE no_derive = Enter("p11c_t_ec", HM_PRIVATE_KEY, {{kMetaDerive, false}});
  EXPECT_EQ(vp11::C_DeriveKey(session_, &m, no_derive, aes256, 3, &derived), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Derives a key by encrypting caller data under the base key and keeping the start of the
// ciphertext; OpenSSL repeats this with the simulator's copy of the base key.
TEST_F(KeyTransferTest, EncryptDataDerivation) {
  const Bytes base_key = SimKey("p11c_t_aes", "key_hex");
  Bytes data(32);
  // The bytes 0 to 31 make the two blocks differ. ECB would encrypt equal blocks alike, and a key
  // taken from the wrong half would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i);
  CK_KEY_DERIVATION_STRING_DATA sd{data.data(), data.size()};
  CK_MECHANISM m{CKM_AES_ECB_ENCRYPT_DATA, &sd, sizeof(sd)};
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG len16 = 16;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &aes, sizeof(aes)},
                         {CKA_VALUE_LEN, &len16, sizeof(len16)}};
  CK_OBJECT_HANDLE derived = 0;
  ASSERT_EQ(vp11::C_DeriveKey(session_, &m, aes_, tmpl, 3, &derived), CKR_OK);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, base_key.data(), nullptr);
  // The 32 bytes are two whole blocks, so without padding the update call returns all the
  // ciphertext and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes cipher(32);
  int n = 0;
  EVP_EncryptUpdate(ctx, cipher.data(), &n, data.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  // The template asks for 16 bytes, so the first of the two ciphertext blocks becomes the key.
  EXPECT_EQ(KeyOf(derived), Bytes(cipher.begin(), cipher.begin() + 16));
  // Not whole blocks; a record of another size.
  CK_KEY_DERIVATION_STRING_DATA twenty{data.data(), 20};
  CK_MECHANISM m20{CKM_AES_ECB_ENCRYPT_DATA, &twenty, sizeof(twenty)};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &m20, aes_, tmpl, 3, &derived), CKR_DATA_LEN_RANGE);
  // The CBC form expects a record that also carries an IV, so the shorter ECB record is refused by
  // its size.
  CK_MECHANISM wrong{CKM_AES_CBC_ENCRYPT_DATA, &sd, sizeof(sd)};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &wrong, aes_, tmpl, 3, &derived), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM other{CKM_SHA256_HMAC, nullptr, 0};
  EXPECT_EQ(vp11::C_DeriveKey(session_, &other, aes_, tmpl, 3, &derived), CKR_MECHANISM_INVALID);
}

}  // namespace
}  // namespace vp11
