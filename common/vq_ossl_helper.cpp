// SPDX-License-Identifier: Apache-2.0
// vq_ossl_helper.cpp - DER/PEM normalisation on OpenSSL.
//
// The typed SubjectPublicKeyInfo and PKCS#1 codecs are the low-level ones
// that OpenSSL 3 marks deprecated; they still are the exact readers and
// writers of those structures, so their deprecation notes are silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vq_ossl_helper.h"

#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "velkor.h"

namespace {

// Turns certificates, PKCS#7 bundles, CRLs and public keys into DER, or a certificate into PEM, by
// parsing the input into an OpenSSL object and writing that object out again. Buff2OsslReader
// parses, Convert2DerFunc and Convert2PemFunc own the object it returns, and Ossl2DerFunc or
// Ossl2Pem writes it. The public converters run these templates over several types and keep the
// first non-empty result, so the order of attempts decides how an input is read. A second group
// decodes EC private keys to a NID and maps NIDs to algorithm identifiers, with 0 meaning no
// answer.
template <typename T, void (*FreeFn)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { FreeFn(p); }
};
template <typename T, void (*FreeFn)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, FreeFn>>;

using BioPtr = OsslPtr<BIO, BIO_free_all>;

// Never prompt on a terminal for a pass phrase: inputs here are public data.
int NoPassword(char*, int, int, void*) { return -1; }

// The BIO reads the caller's bytes in place, so data must outlive it.
BioPtr ReadOnlyBio(const uint8_t* data, int len) { return BioPtr(BIO_new_mem_buf(data, len)); }

// The caller owns the returned object and must free it with T's own function. Null means that
// neither the DER nor the PEM reader took the input.
template <typename T, auto DerReader, auto PemReader>
T* Buff2OsslReader(const uint8_t* data, int len) {
  // A negative length must stop here: BIO_new_mem_buf takes -1 to mean zero-terminated text and
  // would look for the end itself.
  if (data == nullptr || len <= 0) return nullptr;
  // A form tried and not taken leaves lines on the calling thread's error
  // queue, which is the application's: they go, and what was there stays.
  ERR_set_mark();
  // The DER reader moves the pointer it is given, so it gets a copy and data still marks the start
  // for the PEM attempt.
  const unsigned char* p = data;
  T* obj = DerReader(nullptr, &p, len);
  if (obj == nullptr) {
    BioPtr bio = ReadOnlyBio(data, len);
    if (bio) obj = PemReader(bio.get(), nullptr, &NoPassword, nullptr);
  }
  // This runs after a success too, since PEM input that parses has already failed once as DER and
  // queued errors.
  ERR_pop_to_mark();
  return obj;
}

// Two passes: the writer called with a null target only reports the length, then the second call
// fills a buffer of that size.
template <typename T, auto DerWriter>
bool Ossl2DerFunc(T* obj, ByteVector& out) {
  int len = DerWriter(obj, nullptr);
  if (len <= 0) return false;
  out.resize(static_cast<size_t>(len));
  // The writer advances p past what it wrote, so out's own start is never handed over to be
  // changed.
  unsigned char* p = out.data();
  len = DerWriter(obj, &p);
  if (len <= 0) return false;
  out.resize(static_cast<size_t>(len));
  return true;
}

// The PEM length is not known beforehand, so the text is gathered in a growing memory BIO first.
template <typename T, auto PemWriter>
bool Ossl2Pem(T* obj, ByteVector& out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PemWriter(bio.get(), obj) != 1) return false;
  char* content = nullptr;
  // content points into the BIO's own buffer and dies with it, hence the copy into out before
  // returning.
  long len = BIO_get_mem_data(bio.get(), &content);
  if (len <= 0 || content == nullptr) return false;
  out.assign(content, content + len);
  return true;
}

template <typename T, auto DerReader, auto PemReader, auto DerWriter, void (*FreeFn)(T*)>
ByteVector Convert2DerFunc(const uint8_t* data, int len) {
  OsslPtr<T, FreeFn> obj(Buff2OsslReader<T, DerReader, PemReader>(data, len));
  ByteVector out;
  // The writer may have sized out before failing. Clearing it keeps the rule that empty means
  // failure, on which the fallback chains depend.
  if (!obj || !Ossl2DerFunc<T, DerWriter>(obj.get(), out)) out.clear();
  return out;
}

template <typename T, auto DerReader, auto PemReader, auto PemWriter, void (*FreeFn)(T*)>
ByteVector Convert2PemFunc(const uint8_t* data, int len) {
  OsslPtr<T, FreeFn> obj(Buff2OsslReader<T, DerReader, PemReader>(data, len));
  ByteVector out;
  if (!obj || !Ossl2Pem<T, PemWriter>(obj.get(), out)) out.clear();
  return out;
}

// Reads the first PEM block of exactly this label and decodes it with the
// type's DER reader. OpenSSL 3's own public-key PEM readers also take blocks
// of other key labels, which would turn a PKCS#1 key into an SPKI one.
template <typename T, const char* Label, auto DerReader>
T* PemReadExact(BIO* bio, T** out, pem_password_cb* cb, void* u) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  T* obj = nullptr;
  (void)cb;
  (void)u;
  // PEM_read_bio returns the next block whatever its label. With a certificate block followed by a
  // matching key block, the first round only frees its buffers and the second decodes.
  while (PEM_read_bio(bio, &name, &header, &der, &der_len) == 1) {
    const bool match = strcmp(name, Label) == 0;
    if (match) {
      const unsigned char* p = der;
      obj = DerReader(out, &p, der_len);
    }
    // Each successful read allocates these three anew, so they are released every round, matched
    // or not.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    name = header = nullptr;
    der = nullptr;
    // The first block with the label ends the search even when its contents did not decode; obj is
    // then null.
    if (match) break;
  }
  return obj;
}

// Named arrays are needed because a string literal cannot be a template argument for
// PemReadExact's Label.
constexpr char kPublicKeyLabel[] = PEM_STRING_PUBLIC;
constexpr char kRsaPublicKeyLabel[] = PEM_STRING_RSA_PUBLIC;

// Adapts the PKCS#1 writer to the writer shape the templates expect.
int i2d_RSAPublicKeyNonConst(RSA* rsa, unsigned char** out) { return i2d_RSAPublicKey(rsa, out); }

ByteVector CertToDer(const uint8_t* data, int len) {
  return Convert2DerFunc<X509, d2i_X509, PEM_read_bio_X509, i2d_X509, X509_free>(data, len);
}
ByteVector Pkcs7ToDer(const uint8_t* data, int len) {
  return Convert2DerFunc<PKCS7, d2i_PKCS7, PEM_read_bio_PKCS7, i2d_PKCS7, PKCS7_free>(data, len);
}
ByteVector CrlToDer(const uint8_t* data, int len) {
  return Convert2DerFunc<X509_CRL, d2i_X509_CRL, PEM_read_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free>(data, len);
}

}  // namespace

// Only the certificate type is tried, so a CRL or a PKCS#7 gives an empty result.
ByteVector Convert2Pem(const uint8_t* data, int len) {
  return Convert2PemFunc<X509, d2i_X509, PEM_read_bio_X509, PEM_write_bio_X509, X509_free>(data, len);
}

ByteVector Convert2Pem(const ByteVector& data) { return Convert2Pem(data.data(), static_cast<int>(data.size())); }

ByteVector Convert2Der(const uint8_t* data, int len, bool chain) {
  if (chain) return ConvertCertChain2Der(data, len);
  // Each later type is tried only while the result is empty. A PEM file with two certificates
  // already succeeds here, and yields just the first.
  ByteVector out = CertToDer(data, len);
  if (out.empty()) out = Pkcs7ToDer(data, len);
  if (out.empty()) out = CrlToDer(data, len);
  return out;
}

ByteVector Convert2Der(const ByteVector& data, bool chain) {
  return Convert2Der(data.data(), static_cast<int>(data.size()), chain);
}

PKCS7* BuffCertChain2OsslReader(const uint8_t* data, int len) {
  if (data == nullptr || len <= 0) return nullptr;
  const unsigned char* p = data;
  if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, len)) return p7;

  // Certificates-only SignedData: version 1, inner content type data.
  OsslPtr<PKCS7, PKCS7_free> p7(PKCS7_new());
  // The order matters: setting the type creates the signed body that PKCS7_content_new then fills.
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 || PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
    return nullptr;
  PKCS7_SIGNED* signed_data = p7->d.sign;
  // The certificate list is an optional field and may be absent in a new structure. Once attached
  // it belongs to p7 and is freed with it.
  if (signed_data->cert == nullptr) {
    signed_data->cert = sk_X509_new_null();
    if (signed_data->cert == nullptr) return nullptr;
  }
  BioPtr bio = ReadOnlyBio(data, len);
  if (!bio) return nullptr;
  // The loop ends when no further certificate can be read, so text without one still gives a valid
  // structure with an empty list.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr)) {
    // A successful push hands cert to the stack; after a failed one it is still ours to free.
    if (sk_X509_push(signed_data->cert, cert) <= 0) {
      X509_free(cert);
      return nullptr;
    }
  }
  return p7.release();
}

ByteVector ConvertCertChain2Der(const uint8_t* data, int len) {
  OsslPtr<PKCS7, PKCS7_free> p7(BuffCertChain2OsslReader(data, len));
  ByteVector out;
  if (!p7 || !Ossl2DerFunc<PKCS7, i2d_PKCS7>(p7.get(), out)) out.clear();
  return out;
}

ByteVector ConvertPubKey2Der(const uint8_t* data, int len) {
  constexpr auto kRsaSpkiPem = PemReadExact<RSA, kPublicKeyLabel, d2i_RSA_PUBKEY>;
  constexpr auto kEcSpkiPem = PemReadExact<EC_KEY, kPublicKeyLabel, d2i_EC_PUBKEY>;
  constexpr auto kDsaSpkiPem = PemReadExact<DSA, kPublicKeyLabel, d2i_DSA_PUBKEY>;
  constexpr auto kSpkiPem = PemReadExact<EVP_PKEY, kPublicKeyLabel, d2i_PUBKEY>;
  constexpr auto kPkcs1Pem = PemReadExact<RSA, kRsaPublicKeyLabel, d2i_RSAPublicKey>;
  // The typed SubjectPublicKeyInfo readers go first, then the generic one for types such as
  // Ed25519, and PKCS#1 last. A PKCS#1 PEM block fails the first four attempts, because its label
  // is not the one they ask for, and the fifth writes it back as PKCS#1.
  ByteVector out = Convert2DerFunc<RSA, d2i_RSA_PUBKEY, kRsaSpkiPem, i2d_RSA_PUBKEY, RSA_free>(data, len);
  if (out.empty()) out = Convert2DerFunc<EC_KEY, d2i_EC_PUBKEY, kEcSpkiPem, i2d_EC_PUBKEY, EC_KEY_free>(data, len);
  if (out.empty()) out = Convert2DerFunc<DSA, d2i_DSA_PUBKEY, kDsaSpkiPem, i2d_DSA_PUBKEY, DSA_free>(data, len);
  if (out.empty()) out = Convert2DerFunc<EVP_PKEY, d2i_PUBKEY, kSpkiPem, i2d_PUBKEY, EVP_PKEY_free>(data, len);
  if (out.empty())
    out = Convert2DerFunc<RSA, d2i_RSAPublicKey, kPkcs1Pem, i2d_RSAPublicKeyNonConst, RSA_free>(data, len);
  return out;
}

int GetECCPrivKeyDerNid(const uint8_t* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  const unsigned char* p = data;
  OsslPtr<EC_KEY, EC_KEY_free> key(d2i_ECPrivateKey(nullptr, &p, len));
  if (!key) return 0;
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  // The group is borrowed from key. One without a curve name gives 0 as well, the same answer as a
  // failed decode.
  return group != nullptr ? EC_GROUP_get_curve_name(group) : 0;
}

int GetECXPrivKeyDerNid(const uint8_t* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  for (int type : {EVP_PKEY_X25519, EVP_PKEY_ED25519, EVP_PKEY_X448, EVP_PKEY_ED448}) {
    // Reset for each type, as a previous attempt may have moved it.
    const unsigned char* p = data;
    OsslPtr<EVP_PKEY, EVP_PKEY_free> key(d2i_PrivateKey(type, nullptr, &p, len));
    if (!key) continue;
    // The decoder may hand back the type the DER names rather than the one
    // asked for; only the four Edwards/Montgomery types count.
    const int id = EVP_PKEY_get_id(key.get());
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_ED25519 || id == EVP_PKEY_X448 || id == EVP_PKEY_ED448) return id;
  }
  return 0;
}

int GetECPrivKeyDerNid(const uint8_t* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  int nid = GetECCPrivKeyDerNid(data, len);
  // The SEC 1 reader goes first; a key it refuses, or one without a curve name, is then tried as
  // one of the four other types.
  return nid != 0 ? nid : GetECXPrivKeyDerNid(data, len);
}

// The range arithmetic in ECCNid2AlgId and the literal NIDs in the tests rely on these numbers, so
// a differing OpenSSL header stops the build.
static_assert(NID_X9_62_prime192v1 == 409 && NID_X9_62_prime256v1 == 415 && NID_secp112r1 == 704 &&
                  NID_secp521r1 == 716 && NID_brainpoolP160r1 == 921 && NID_brainpoolP160t1 == 922 &&
                  NID_brainpoolP512t1 == 934 && NID_X25519 == 1034 && NID_X448 == 1035 && NID_ED25519 == 1087 &&
                  NID_ED448 == 1088,
              "curve NIDs as the identifier table expects");

int ECCNid2AlgId(int nid) {
  switch (nid) {
    case NID_X9_62_prime192v1: return ALG_ECC_SECP192R1;
    case NID_X9_62_prime192v2: return ALG_ECC_X9_62_PRIME192V2;
    case NID_X9_62_prime192v3: return ALG_ECC_X9_62_PRIME192V3;
    case NID_X9_62_prime239v1: return ALG_ECC_X9_62_PRIME239V1;
    case NID_X9_62_prime239v2: return ALG_ECC_X9_62_PRIME239V2;
    case NID_X9_62_prime239v3: return ALG_ECC_X9_62_PRIME239V3;
    case NID_X9_62_prime256v1: return ALG_ECC_SECP256R1;
    case NID_secp112r1: return ALG_ECC_SECP112R1;
    case NID_secp112r2: return ALG_ECC_SECP112R2;
    case NID_secp128r1: return ALG_ECC_SECP128R1;
    case NID_secp128r2: return ALG_ECC_SECP128R2;
    case NID_secp160k1: return ALG_ECC_SECP160K1;
    case NID_secp160r1: return ALG_ECC_SECP160R1;
    case NID_secp160r2: return ALG_ECC_SECP160R2;
    case NID_secp192k1: return ALG_ECC_SECP192K1;
    case NID_secp224k1: return ALG_ECC_SECP224K1;
    case NID_secp224r1: return ALG_ECC_SECP224R1;
    case NID_secp256k1: return ALG_ECC_SECP256K1;
    case NID_secp384r1: return ALG_ECC_SECP384R1;
    case NID_secp521r1: return ALG_ECC_SECP521R1;
    // Worked example: NID 932 lies 11 above 921, so it gets the identifier 11 above that of
    // brainpoolP160r1, 49 where the first is 38.
    default:
      // brainpoolP160r1 (921) to brainpoolP512t1 (934) are consecutive, as
      // are their identifiers.
      if (nid >= NID_brainpoolP160r1 && nid <= NID_brainpoolP512t1)
        return ALG_ECC_BRAINPOOL_P160R1 + (nid - NID_brainpoolP160r1);
      return 0;
  }
}

int ECXNid2AlgId(int nid) {
  switch (nid) {
    case NID_X25519: return ALG_ECX_X25519;
    case NID_X448: return ALG_ECX_X448;
    case NID_ED25519: return ALG_ECX_ED25519;
    case NID_ED448: return ALG_ECX_ED448;
    default: return 0;
  }
}

int ECNid2AlgId(int nid) {
  if (nid == 0) return 0;
  // No NID is known to both maps, so at least one side is 0 and the OR passes the other through:
  // 415 gives 30 | 0 = 30.
  return ECCNid2AlgId(nid) | ECXNid2AlgId(nid);
}
