// SPDX-License-Identifier: Apache-2.0
#include "crypto/offline_crypto.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "core/lib_log.h"
#include "crypto/ecc_sig.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "ossl_gate.h"

namespace {

// Does signature checks and hashing locally with OpenSSL. OfflineSignatureVerify decodes a DER
// public key, converts the signature if asked, and passes both to VerifySignature or, for EdDSA
// keys, to VerifyEdDsaSignature. The three offline hash functions create, feed and finish a digest
// context that the caller owns between calls. OpenSSL objects are held in smart pointers declared
// after the gate, so they are freed while the gate is still held.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Room for an ECC signature after its conversion from the PKCS#11 form.
constexpr int kEccSigWorkLen = 320;

// Keeps a signature that does not match (0) apart from a check that could not be carried out
// (negative), so callers can tell a bad signature from an error.
int VerifyResult(int ossl) {
  if (ossl == 1) return D_SUCCESS;
  if (ossl == 0) return D_INVALID_SIGNATURE;
  return D_INTERNAL_ERROR;
}

}  // namespace

// Matches the whole id and knows SHA-3. An unknown id gives null without a log entry, so reporting
// it is up to the caller.
const EVP_MD* GetEVP_MD(DWORD hash_alg) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  switch (hash_alg) {
    case ALG_MD5: return EVP_md5();
    case ALG_SHA1: return EVP_sha1();
    case ALG_SHA2_256: return EVP_sha256();
    case ALG_SHA2_384: return EVP_sha384();
    case ALG_SHA2_512: return EVP_sha512();
    case ALG_SHA2_224: return EVP_sha224();
    case ALG_SHA3_224: return EVP_sha3_224();
    case ALG_SHA3_256: return EVP_sha3_256();
    case ALG_SHA3_384: return EVP_sha3_384();
    case ALG_SHA3_512: return EVP_sha3_512();
    default: return nullptr;
  }
}

// The lookup for local hashing. Unlike GetEVP_MD it has no SHA-3 and logs an unknown id itself.
const EVP_MD* GetEVPMDFromAlgId(DWORD hash_alg) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  // Only the low byte selects the digest, so extra bits above it are ignored: 0x1234 is looked up
  // as 0x34.
  switch (hash_alg & 0xFF) {
    case ALG_MD5: return EVP_md5();
    case ALG_SHA1: return EVP_sha1();
    case ALG_SHA2_256: return EVP_sha256();
    case ALG_SHA2_384: return EVP_sha384();
    case ALG_SHA2_512: return EVP_sha512();
    case ALG_SHA2_224: return EVP_sha224();
    default:
      VQ_LOG_FN(Logger::kError, "GetEVPMDFromAlgId", nullptr, Logger::kMid, D_INVALID_ALG_ID, true,
                "Invalid algorithm id.", "hash_alg=%u", hash_alg);
      return nullptr;
  }
}

// Maps a padding id to OpenSSL's constant, with -1 for an unknown id. Ids 5 and 7 both give PSS.
int PaddingAlg2OsslPaddingMode(DWORD padding_alg) {
  switch (padding_alg) {
    case 0: return RSA_NO_PADDING;
    case 4: return RSA_PKCS1_PADDING;
    case 5: return RSA_PKCS1_PSS_PADDING;
    case 6: return RSA_X931_PADDING;
    case 7: return RSA_PKCS1_PSS_PADDING;
    default: return -1;
  }
}

// Decodes an RSA public key from either of two DER forms. On success the caller owns *out and must
// free it; on a decoding failure *out is null.
int RSADer2Evp(EVP_PKEY** out, const BYTE* der, DWORD der_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  // d2i functions take a long, which has 32 bits on some platforms, so larger lengths are refused
  // before the cast.
  if (out == nullptr || der == nullptr || der_len == 0 || der_len > INT32_MAX) return D_INVALID_PARAM;
  *out = nullptr;
  const unsigned char* p = der;
  // PKCS#1 RSAPublicKey first, SubjectPublicKeyInfo second.
  PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der_len)));
  if (!key) {
    // d2i functions may move the pointer they are given, so the second attempt starts again from
    // the beginning.
    p = der;
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_len)));
    // SubjectPublicKeyInfo can hold other key types. One that is not RSA is dropped here and
    // reported like a decoding failure.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  }
  if (!key) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Invalid RSA public key.", "public_key_ptr=%p public_key_len=%u",
                 static_cast<const void*>(der), der_len);
    return D_SSL_GENERAL_ERROR;
  }
  *out = key.release();
  return D_SUCCESS;
}

// Takes only the SubjectPublicKeyInfo form, which names the curve along with the point. Ownership
// of *out passes to the caller as in RSADer2Evp.
int ECDer2Evp(EVP_PKEY** out, const BYTE* der, DWORD der_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  if (out == nullptr || der == nullptr || der_len == 0 || der_len > INT32_MAX) return D_INVALID_PARAM;
  *out = nullptr;
  const unsigned char* p = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_len)));
  if (!key) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to decode key into evp key.", "evp_key=%p",
                 static_cast<void*>(nullptr));
    return D_SSL_GENERAL_ERROR;
  }
  *out = key.release();
  return D_SUCCESS;
}

// Checks a signature over a digest that has already been computed; the data itself is not hashed
// here. The order is fixed: init, then digest, then RSA padding, then verify.
int VerifySignature(EVP_PKEY* key, DWORD hash_alg, DWORD padding_alg, const BYTE* signature, DWORD signature_len,
                    const BYTE* hash, DWORD hash_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Could not allocate new evp key ctx.", "evp_key_ptr=%p",
                 static_cast<void*>(key));
    return D_SSL_GENERAL_ERROR;
  }
  if (EVP_PKEY_verify_init(ctx.get()) <= 0) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Could not initialize verify operation.", "evp_key_ctx_ptr=%p",
                 static_cast<void*>(ctx.get()));
    return D_SSL_GENERAL_ERROR;
  }
  // The padding id is checked for EC keys as well, though only RSA uses the mode. An EC caller
  // must therefore still pass a known id, such as 0.
  const int mode = PaddingAlg2OsslPaddingMode(padding_alg);
  if (mode < 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PADDING, "Invalid padding mode.", "padding_alg=%u", padding_alg);
    return D_INVALID_PADDING;
  }
  const bool is_rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // Looked up before the raw RSA case is considered, so even a raw check needs a known hash_alg.
  const EVP_MD* md = GetEVP_MD(hash_alg);
  if (md == nullptr) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Could not create evp data.", "evp_digest_ptr=%p hash_alg=%u",
                 static_cast<const void*>(md), hash_alg);
    return D_SSL_GENERAL_ERROR;
  }
  // A raw RSA block carries no digest; a digest there would be refused.
  if (!(is_rsa && mode == RSA_NO_PADDING) && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
    if (hash_alg == ALG_MD5 && !is_rsa) {
      // The EC provider refuses MD5 as the signature digest. ECDSA only
      // reads the hash bytes, so leaving the digest unset checks the same
      // equation over the same 16 bytes.
      VQ_LOG_STEP(nullptr, "Set EC MD5 data.", nullptr);
    } else {
      VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Could not set sig's data.",
                   "evp_key_ctx_ptr=%p evp_digest_ptr=%p hash_alg=%u", static_cast<void*>(ctx.get()),
                   static_cast<const void*>(md), hash_alg);
      return D_SSL_GENERAL_ERROR;
    }
  }
  // After the digest: OpenSSL checks an X9.31 padding against the digest
  // already set.
  if (is_rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) <= 0) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Could not set RSA padding.",
                 "evp_key_ctx_ptr=%p padding_alg=%u padding_mode=%d", static_cast<void*>(ctx.get()), padding_alg,
                 mode);
    return D_SSL_GENERAL_ERROR;
  }
  // Both lengths are passed as given; for a digest such as SHA-256, hash_len should be 32.
  return VerifyResult(EVP_PKEY_verify(ctx.get(), signature, signature_len, hash, hash_len));
}

// EdDSA hashes the message inside the algorithm, so data is the message itself and not a digest.
// This is why it uses the one-shot EVP_DigestVerify and not the path of VerifySignature.
int VerifyEdDsaSignature(EVP_PKEY* key, const BYTE* signature, DWORD signature_len, const BYTE* data,
                         DWORD data_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    VQ_LOG_ERROR(nullptr, D_SSL_CTX_NEW_FAILED, "Failed to create digest context.", "evp_key=%p",
                 static_cast<void*>(key));
    return D_SSL_CTX_NEW_FAILED;
  }
  // The digest argument must be null for EdDSA, as OpenSSL rejects a separately chosen one.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to initialize verify operation.", nullptr);
    return D_SSL_GENERAL_ERROR;
  }
  // Stands in for a null pointer when the message is empty, so that OpenSSL receives a valid
  // address. With data_len 0 the byte is not read.
  static const BYTE kEmpty = 0;
  return VerifyResult(
      EVP_DigestVerify(ctx.get(), signature, signature_len, data != nullptr ? data : &kEmpty, data_len));
}

// Chooses the decoder by pubkey_alg and returns D_SUCCESS only when the signature matches.
// D_INVALID_SIGNATURE means the check ran and failed; other codes mean a bad argument, key or
// setup.
int OfflineSignatureVerify(DWORD hash_alg, DWORD pubkey_alg, DWORD padding_alg, const BYTE* public_key,
                           DWORD public_key_len, const BYTE* hash, DWORD hash_len, const BYTE* signature,
                           DWORD signature_len, DWORD flags) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  VQ_LOG_ENTRY(nullptr,
               "hash_alg=%u pubkey_alg=%u padding_alg=%u public_key_ptr=%p public_key_len=%u hash_ptr=%p "
               "hash_len=%u signature_ptr=%p signature_len=%u flags=%u",
               hash_alg, pubkey_alg, padding_alg, static_cast<const void*>(public_key), public_key_len,
               static_cast<const void*>(hash), hash_len, static_cast<const void*>(signature), signature_len, flags);
  // A null hash is allowed with length 0, which an EdDSA signature over an empty message needs.
  if (public_key == nullptr || signature == nullptr || (hash == nullptr && hash_len != 0)) return D_INVALID_PARAM;
  EVP_PKEY* raw = nullptr;
  int rv = D_SUCCESS;
  if (IsRSAPubKey(pubkey_alg)) {
    rv = RSADer2Evp(&raw, public_key, public_key_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, "Failed to decode RSA key into evp key.", "evp_key=%p", static_cast<void*>(raw));
      return rv;
    }
  } else if (IsECSigPubKey(pubkey_alg)) {
    if (IsSHA3(hash_alg)) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Unsupported hash algorithm for ECC offline signature verification.",
                   "hash_alg=%u", hash_alg);
      return D_INVALID_PARAM;
    }
    rv = ECDer2Evp(&raw, public_key, public_key_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, "Failed to decode EC key into evp key.", nullptr);
      return rv;
    }
    // EdDSA leaves here because the digest, padding and PKCS#11 steps below do not apply to it.
    if (IsEdDSAPubKey(pubkey_alg)) {
      PkeyPtr key(raw);
      rv = VerifyEdDsaSignature(key.get(), signature, signature_len, hash, hash_len);
      VQ_LOG_EXIT(nullptr, rv);
      return rv;
    }
  } else {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_alg=%u", pubkey_alg);
    return D_INVALID_KEY_ALG;
  }
  // Takes ownership of the decoded key, so that every return below frees it.
  PkeyPtr key(raw);
  // OpenSSL expects an ECDSA signature as a DER sequence of r and s. A signature in the PKCS#11
  // form is therefore converted first.
  if (flags & kVerifyEccP11Format) {
    BYTE der[kEccSigWorkLen] = {};
    // Goes in as the room in der and comes back as the converted length, which is what gets
    // verified.
    int der_len = sizeof(der);
    const int order = static_cast<int>(GetECCKeySize(pubkey_alg));
    rv = LegacyP11Sig2ECCSig(signature, static_cast<int>(signature_len), order, der, &der_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, "Failed to convert ECC signature from legacy PKCS#11 format.", "signature_len=%u",
                   signature_len);
      return rv;
    }
    rv = VerifySignature(key.get(), hash_alg, padding_alg, der, static_cast<DWORD>(der_len), hash, hash_len);
  } else {
    rv = VerifySignature(key.get(), hash_alg, padding_alg, signature, signature_len, hash, hash_len);
  }
  if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Failed to verify signature.", nullptr);
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Prepares a digest context and hands it to the caller, who must finish it with EndOfflineHash or
// free it. On failure *offline_hash is left unchanged, so a caller that reuses a pointer has to
// clear it first.
int InitiOfflineHash(BYTE hash_alg, EVP_MD_CTX** offline_hash) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  if (offline_hash == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid parameter.", "offline_hash is NULL");
    return D_INVALID_PARAM;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    VQ_LOG_ERROR(nullptr, D_INIT_HASH_FAILED, "Failed to create offline context.", nullptr);
    return D_INIT_HASH_FAILED;
  }
  const EVP_MD* md = GetEVPMDFromAlgId(hash_alg);
  if (md == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_ALG_ID, "Failed to get MD from alg id.", "hash_alg=%u", hash_alg);
    return D_INVALID_ALG_ID;
  }
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    VQ_LOG_ERROR(nullptr, D_INIT_HASH_FAILED, "Failed to init offline context.", nullptr);
    return D_INIT_HASH_FAILED;
  }
  *offline_hash = ctx.release();
  return D_SUCCESS;
}

int UpdateOfflineHash(EVP_MD_CTX* ctx, const BYTE* data, DWORD data_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  // An empty update succeeds without looking at ctx or data, so a null data pointer is fine here.
  if (data_len == 0) return D_SUCCESS;
  if (ctx == nullptr || data == nullptr || EVP_DigestUpdate(ctx, data, data_len) != 1) {
    VQ_LOG_ERROR(nullptr, D_INVALID_HASH_STATE, "Failed to update offline hash.", nullptr);
    return D_INVALID_HASH_STATE;
  }
  return D_SUCCESS;
}

// Writes the digest, frees the context and nulls the caller's pointer. On failure the context is
// kept and remains the caller's to free.
int EndOfflineHash(EVP_MD_CTX** ctx, BYTE* out_hash, DWORD* out_hash_len) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  // Nothing to finish counts as success, and the output buffer and its length stay as they were.
  if (ctx == nullptr || *ctx == nullptr) return D_SUCCESS;
  unsigned int len = 0;
  const int size = EVP_MD_CTX_get_size(*ctx);
  // EVP_DigestFinal_ex takes no buffer size, so the room is checked first and the || chain stops
  // before the call. A SHA-384 digest needs 48 bytes, so a 32-byte buffer is refused with the
  // context still open.
  if (out_hash == nullptr || out_hash_len == nullptr || size <= 0 || *out_hash_len < static_cast<DWORD>(size) ||
      EVP_DigestFinal_ex(*ctx, out_hash, &len) != 1) {
    VQ_LOG_ERROR(nullptr, D_END_HASH_FAILED, "Failed to finalize offline hash.", "out_hash_len=%d",
                 out_hash_len ? static_cast<int>(*out_hash_len) : -1);
    return D_END_HASH_FAILED;
  }
  *out_hash_len = len;
  EVP_MD_CTX_free(*ctx);
  *ctx = nullptr;
  return D_SUCCESS;
}
