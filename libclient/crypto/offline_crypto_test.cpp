// SPDX-License-Identifier: Apache-2.0
// Local signature checks and offline hashing against keys and signatures
// that OpenSSL makes in the test.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "crypto/ecc_sig.h"
#include "crypto/hash_ctx.h"
#include "crypto/offline_crypto.h"
#include "core/session_context.h"

namespace {

using Bytes = std::vector<BYTE>;
// The top bit on an algorithm id marks a public key; the tests OR it onto each RSA, ECC or Ed25519
// id they verify with.
constexpr DWORD kPub = 0x80000000u;

// Owns the EVP_PKEY that Generate puts in it. EVP_PKEY_free takes null, so a key that was never
// generated is fine, but a copy would free the same key twice: pass it by reference.
struct Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
  // SubjectPublicKeyInfo form. Since out starts as null, OpenSSL allocates the buffer itself, and
  // it has to go back through OPENSSL_free.
  Bytes Spki() const {
    unsigned char* out = nullptr;
    int len = i2d_PUBKEY(pkey, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
  }
  // The bare key without an algorithm identifier; for RSA this is the PKCS#1 RSAPublicKey.
  Bytes Pkcs1() const {
    unsigned char* out = nullptr;
    int len = i2d_PublicKey(pkey, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
  }
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// calling test runs on with a null pkey.
void Generate(Key& key, const char* type, const char* param = nullptr) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  // The group name and the RSA size are settings of the key generation, so they go between
  // keygen_init and keygen.
  if (param) {
    ASSERT_EQ(EVP_PKEY_CTX_set_group_name(ctx, param), 1);
  }
  if (std::string(type) == "RSA") {
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048), 1);
  }
  ASSERT_EQ(EVP_PKEY_keygen(ctx, &key.pkey), 1);
  EVP_PKEY_CTX_free(ctx);
}

// One-shot digest that gives the expected values. The buffer starts at the largest size OpenSSL
// can write and is cut to the real one, 32 bytes for SHA-256.
Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Signs a digest that is already computed; nothing is hashed here. An rsa_padding of 0 keeps the
// key type's default, and a null md leaves the digest unnamed, so OpenSSL signs the bytes as they
// come.
Bytes SignHashWith(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, int rsa_padding = 0) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  if (rsa_padding) EVP_PKEY_CTX_set_rsa_padding(ctx, rsa_padding);
  if (md) EVP_PKEY_CTX_set_signature_md(ctx, md);
  size_t len = 0;
  // With a null output this only asks for the largest possible size. A DER ECDSA signature can
  // turn out shorter, which is why sig is cut again after the real call.
  EVP_PKEY_sign(ctx, nullptr, &len, hash.data(), hash.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()), 1);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

const Bytes kData = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

// Each row pairs the library's hash and padding ids with the OpenSSL settings that make the same
// signature: padding 4 is PKCS#1 v1.5, 6 is X9.31, and 5 and 7 both have to accept PSS.
TEST(OfflineVerify, RsaPaddingsAndHashes) {
  Key rsa;
  Generate(rsa, "RSA");
  struct Case {
    DWORD hash;
    const EVP_MD* md;
    DWORD padding;
    int ossl_padding;
  } cases[] = {
      {4, EVP_sha256(), 4, RSA_PKCS1_PADDING},
      {9, EVP_sha3_256(), 4, RSA_PKCS1_PADDING},
      {5, EVP_sha384(), 5, RSA_PKCS1_PSS_PADDING},
      {5, EVP_sha384(), 7, RSA_PKCS1_PSS_PADDING},
      {4, EVP_sha256(), 6, RSA_X931_PADDING},
  };
  for (const auto& c : cases) {
    Bytes hash = Digest(c.md, kData);
    Bytes sig = SignHashWith(rsa.pkey, c.md, hash, c.ossl_padding);
    // Both DER encodings of the same key must give the same answer.
    for (const Bytes& der : {rsa.Spki(), rsa.Pkcs1()}) {
      EXPECT_EQ(OfflineSignatureVerify(c.hash, ALG_RSA_2048 | kPub, c.padding, der.data(),
                                       static_cast<DWORD>(der.size()), hash.data(), static_cast<DWORD>(hash.size()),
                                       sig.data(), static_cast<DWORD>(sig.size()), 0),
                D_SUCCESS)
          << c.hash << " " << c.padding;
    }
    // One changed bit must come back as an invalid signature, not as a parameter or key error.
    sig[10] ^= 0x01;
    Bytes der = rsa.Spki();
    EXPECT_EQ(OfflineSignatureVerify(c.hash, ALG_RSA_2048 | kPub, c.padding, der.data(),
                                     static_cast<DWORD>(der.size()), hash.data(), static_cast<DWORD>(hash.size()),
                                     sig.data(), static_cast<DWORD>(sig.size()), 0),
              D_INVALID_SIGNATURE);
  }
}

TEST(OfflineVerify, EcdsaForms) {
  Key ec;
  Generate(ec, "EC", "P-256");
  Bytes der_key = ec.Spki();
  Bytes hash = Digest(EVP_sha256(), kData);
  Bytes sig = SignHashWith(ec.pkey, EVP_sha256(), hash);
  // Holds key and algorithm fixed, so that each check below differs only in hash id, digest,
  // signature, padding or flags.
  auto verify = [&](DWORD hash_id, const Bytes& h, const Bytes& s, DWORD padding, DWORD flags) {
    return OfflineSignatureVerify(hash_id, ALG_ECC_SECP256R1 | kPub, padding, der_key.data(),
                                  static_cast<DWORD>(der_key.size()), h.data(), static_cast<DWORD>(h.size()),
                                  s.data(), static_cast<DWORD>(s.size()), flags);
  };
  EXPECT_EQ(verify(4, hash, sig, 0, 0), D_SUCCESS);
  // The same good signature with a padding id other than 0: ECDSA has no padding, so the id itself
  // is refused.
  EXPECT_EQ(verify(4, hash, sig, 1, 0), D_INVALID_PADDING);
  EXPECT_EQ(verify(9, hash, sig, 0, 0), D_INVALID_PARAM);  // SHA-3 refused before the key is read
  // Two 32-byte halves, r and then s, each at the full width of a P-256 number: 2 * 32 = 64.
  Bytes rs(64);
  int rs_len = 64;
  ASSERT_EQ(ECCSig2LegacyP11Sig(sig.data(), static_cast<int>(sig.size()), 32, rs.data(), &rs_len), D_SUCCESS);
  EXPECT_EQ(verify(4, hash, rs, 0, kVerifyEccP11Format), D_SUCCESS);
  Bytes bad = sig;
  // The third byte from the end lies inside the value of s. The DER tags and lengths stay valid,
  // so the failure comes from the signature check and not from parsing.
  bad[bad.size() - 3] ^= 0x04;
  EXPECT_EQ(verify(4, hash, bad, 0, 0), D_INVALID_SIGNATURE);
  // MD5 is refused by OpenSSL's EC signer as a digest; the check still runs.
  Bytes md5 = Digest(EVP_md5(), kData);
  Bytes md5_sig = SignHashWith(ec.pkey, nullptr, md5);
  EXPECT_EQ(verify(1, md5, md5_sig, 0, 0), D_SUCCESS);
}

TEST(OfflineVerify, EddsaTakesTheData) {
  Key ed;
  Generate(ed, "ED25519");
  Bytes der_key = ed.Spki();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and the message goes in whole through the
  // one-shot EVP_DigestSign.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, ed.pkey);
  size_t len = 64;
  Bytes sig(64);
  EVP_DigestSign(md, sig.data(), &len, kData.data(), kData.size());
  EVP_MD_CTX_free(md);
  // Hash id 255 and padding 99 do not make the check fail: for EdDSA neither has a say in the
  // result.
  EXPECT_EQ(OfflineSignatureVerify(255, ALG_ECX_ED25519 | kPub, 99, der_key.data(),
                                   static_cast<DWORD>(der_key.size()), kData.data(),
                                   static_cast<DWORD>(kData.size()), sig.data(), 64, 0),
            D_SUCCESS);
  sig[0] ^= 1;
  EXPECT_EQ(OfflineSignatureVerify(255, ALG_ECX_ED25519 | kPub, 0, der_key.data(),
                                   static_cast<DWORD>(der_key.size()), kData.data(),
                                   static_cast<DWORD>(kData.size()), sig.data(), 64, 0),
            D_INVALID_SIGNATURE);
  // An AES id has no signature to check, so the algorithm is refused although the other arguments
  // are well formed.
  EXPECT_EQ(OfflineSignatureVerify(4, ALG_AES_256, 0, der_key.data(), static_cast<DWORD>(der_key.size()),
                                   kData.data(), 7, sig.data(), 64, 0),
            D_INVALID_KEY_ALG);
}

TEST(OfflineHash, DigestsAndIds) {
  EVP_MD_CTX* ctx = nullptr;
  // Id 8 is not among the offline digests. A refused start must leave the pointer null, so there
  // is nothing to release.
  EXPECT_EQ(InitiOfflineHash(8, &ctx), D_INVALID_ALG_ID);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(InitiOfflineHash(4, nullptr), D_INVALID_PARAM);
  // The parameter is a single byte, so the caller keeps the low 8 bits: 0x104 becomes 4, SHA-256.
  // GetEVPMDFromAlgId, checked at the end, takes the full id and masks it itself.
  ASSERT_EQ(InitiOfflineHash(static_cast<BYTE>(0x104 & 0xFF), &ctx), D_SUCCESS);
  ASSERT_EQ(UpdateOfflineHash(ctx, kData.data(), static_cast<DWORD>(kData.size())), D_SUCCESS);
  Bytes out(64);
  // Goes in as the room in out and comes back as the digest length, here 64 and then 32.
  DWORD len = 64;
  ASSERT_EQ(EndOfflineHash(&ctx, out.data(), &len), D_SUCCESS);
  out.resize(len);
  EXPECT_EQ(out, Digest(EVP_sha256(), kData));
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(EndOfflineHash(&ctx, out.data(), &len), D_SUCCESS);  // twice: nothing to do
  EXPECT_EQ(GetEVPMDFromAlgId(0x104), EVP_sha256());
}

// Hash handles that need no HSM: offline and identity.
TEST(HashHandle, OfflineAndIdentityWithoutSession) {
  HHASHCTX h = nullptr;
  // The offline flag is what makes a null session acceptable.
  EXPECT_EQ(DCreateHash(nullptr, ALG_SHA2_256, nullptr, OFFLINE_HASH, &h), D_SUCCESS);
  BYTE value[64];
  DWORD len = 0;
  // A null buffer only asks for the size. It works before any data is hashed and does not finish
  // the handle, while a real read at this point is refused.
  EXPECT_EQ(DGetHashParam(h, DHP_HASH_VALUE, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 32u);
  len = 64;
  EXPECT_EQ(DGetHashParam(h, DHP_HASH_VALUE, value, &len, 0), D_INVALID_HASH_STATE);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kData.data()), 3, 0), D_SUCCESS);
  HHASHCTX copy = nullptr;
  // Duplicated after three of the seven bytes, so that the two handles must part ways from here.
  ASSERT_EQ(DDuplicateHash(h, 0, &copy), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kData.data()) + 3, static_cast<DWORD>(kData.size() - 3), 0), D_SUCCESS);
  len = 64;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_VALUE, value, &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(value, value + len), Digest(EVP_sha256(), kData));
  // Reading the value finished the hash, so more data is refused until a reset.
  EXPECT_EQ(DHashData(h, value, 1, 0), D_INVALID_HASH_STATE);
  // The copy kept its own state: three bytes only.
  len = 64;
  ASSERT_EQ(DGetHashParam(copy, DHP_HASH_VALUE, value, &len, 0), D_SUCCESS);
  EXPECT_EQ(Bytes(value, value + len), Digest(EVP_sha256(), Bytes(kData.begin(), kData.begin() + 3)));
  // A reset brings the finished handle back to a state that takes data.
  ASSERT_EQ(DSetHashParam(h, DHP_RESET, nullptr, 0, 0), D_SUCCESS);
  ASSERT_EQ(DHashData(h, const_cast<BYTE*>(kData.data()), 1, 0), D_SUCCESS);
  EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(DDestroyHash(&copy), D_SUCCESS);
  // Destroying nulls the handle, and a null handle is accepted, so a second call does no harm.
  EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);

  EXPECT_EQ(DCreateHash(nullptr, ALG_SHA3_256, nullptr, OFFLINE_HASH, &h), D_INVALID_PARAM);
  // Without the offline flag a session is required, even for an identity handle.
  EXPECT_EQ(DCreateHash(nullptr, ALG_IDENTITY_FUNC, nullptr, 0, &h), D_INVALID_CONTEXT);
  EXPECT_EQ(DCreateHash(nullptr, 12, nullptr, OFFLINE_HASH, &h), D_INVALID_PARAM);
}

TEST(HashHandle, ParametersAndIdentityReset) {
  SESSION_CTX idle;  // never sent on: these handles do not reach the HSM
  HSESSIONCTX fake = &idle;
  HHASHCTX h = nullptr;
  ASSERT_EQ(DCreateHash(fake, ALG_IDENTITY_FUNC, nullptr, 0, &h), D_SUCCESS);
  // An identity handle takes a value of any length, here 7 bytes, and reports that length as its
  // hash size.
  ASSERT_EQ(DSetHashParam(h, DHP_HASH_VALUE, const_cast<BYTE*>(kData.data()), 7, 0), D_SUCCESS);
  DWORD size = 0, len = 4;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&size), &len, 0), D_SUCCESS);
  EXPECT_EQ(size, 7u);
  ASSERT_EQ(DSetHashParam(h, DHP_RESET, nullptr, 0, 0), D_SUCCESS);
  len = 4;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&size), &len, 0), D_SUCCESS);
  EXPECT_EQ(size, 0u);  // a reset identity handle holds nothing
  // Too little room for a DWORD: the call fails but writes back the 4 bytes needed.
  len = 2;
  EXPECT_EQ(DGetHashParam(h, DHP_ALGID, reinterpret_cast<BYTE*>(&size), &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  len = 0;
  // Unlike the size query for the hash value, a null buffer with length 0 is answered here with
  // D_MORE_DATA, not success.
  EXPECT_EQ(DGetHashParam(h, DHP_ALGID, nullptr, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(DGetHashParam(h, 3, reinterpret_cast<BYTE*>(&size), &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DSetHashParam(h, DHP_ALGID, nullptr, 0, 0), D_INVALID_TYPE);
  EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);

  ASSERT_EQ(DCreateHash(fake, ALG_SHA2_256, nullptr, 0, &h), D_SUCCESS);
  Bytes v(31, 1);
  // A real digest handle wants exactly its own size. The refused 31 bytes leave the state alone,
  // so 32 bytes still go in afterwards, but only once.
  EXPECT_EQ(DSetHashParam(h, DHP_HASH_VALUE, v.data(), 31, 0), D_INVALID_DATA_LENGTH);
  v.resize(32);
  EXPECT_EQ(DSetHashParam(h, DHP_HASH_VALUE, v.data(), 32, 0), D_SUCCESS);
  EXPECT_EQ(DSetHashParam(h, DHP_HASH_VALUE, v.data(), 32, 0), D_INVALID_HASH_STATE);
  EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);
  EXPECT_EQ(DCreateHash(fake, 3, nullptr, 0, &h), D_SUCCESS);
  len = 4;
  ASSERT_EQ(DGetHashParam(h, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&size), &len, 0), D_SUCCESS);
  EXPECT_EQ(size, 36u);
  EXPECT_EQ(DDestroyHash(&h), D_SUCCESS);
  // The error code depends on the route: id 12 gives D_INVALID_ALG_ID with a session and
  // D_INVALID_PARAM offline.
  EXPECT_EQ(DCreateHash(fake, 12, nullptr, 0, &h), D_INVALID_ALG_ID);
  EXPECT_EQ(DCreateHash(fake, 94, nullptr, 0, &h), D_INVALID_PARAM);
  EXPECT_EQ(DHashData(nullptr, nullptr, 0, 0), D_INVALID_HASH);
}

}  // namespace
