// SPDX-License-Identifier: Apache-2.0
// vq_public_parts.cpp - public parts of PKCS#12 files and certificates, and
// the comparison of public keys, on OpenSSL.
//
// A PKCS#1 RSAPublicKey has no reader outside the low-level RSA codec that
// OpenSSL 3 marks deprecated; d2i_PublicKey is its exact reader.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vq_public_parts.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>

#include "stores/pkcs12_context.h"
#include "vq_system_helper.h"
#include "ssl_error_queue.h"

namespace {

using BioPtr = VQUniquePtr<BIO, &BIO_free_all>;
using Pkcs12Ptr = VQUniquePtr<PKCS12, &PKCS12_free>;
void FreeCertStack(STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); }
using CertStackPtr = VQUniquePtr<STACK_OF(X509), &FreeCertStack>;

// A certificate is public: never prompt on a terminal for a pass phrase.
int NoPassword(char*, int, int, void*) { return -1; }

template <typename T, int (*Encode)(const T*, unsigned char**)>
std::vector<uint8_t> Der(const T* object) {
  std::vector<uint8_t> out;
  const int len = Encode(object, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (Encode(object, &p) != len) out.clear();
  return out;
}

// A public key as an HSM or a file gives it: SubjectPublicKeyInfo, else a
// PKCS#1 RSAPublicKey; each must take the bytes whole.
EVP_PKEY* DecodePublicKey(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return nullptr;
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  const auto whole = static_cast<long>(len);
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, whole);
  if (key == nullptr || p != data + len) {
    EVP_PKEY_free(key);
    p = data;
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, whole);
    if (key != nullptr && p != data + len) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  return key;
}

}  // namespace

bool Pkcs12PublicParts(const uint8_t* data, size_t len, const char* password, std::vector<uint8_t>* key_spki,
                       std::vector<uint8_t>* cert_der) {
  if (key_spki == nullptr || cert_der == nullptr) return false;
  key_spki->clear();
  cert_der->clear();
  if (data == nullptr || len == 0 || len > static_cast<size_t>(INT_MAX)) return false;
  OSSL_LIB_CTX* ctx = vq::platform::Pkcs12ReadContext();
  if (ctx == nullptr) return false;
  const vq::platform::SslErrorsSetAside aside;
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
  if (bio.Get() == nullptr) return false;
  // Made in our context first, so decoding and every decryption below
  // fetch their algorithms from it.
  PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, ctx, nullptr);
  if (raw == nullptr || d2i_PKCS12_bio(bio.Get(), &raw) == nullptr) {
    PKCS12_free(raw);
    return false;
  }
  Pkcs12Ptr p12(raw);
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  const int parsed = PKCS12_parse(p12.Get(), password, &raw_key, &raw_cert, &raw_ca);
  VQEvpPkeyPtr key(raw_key);
  VQX509Ptr cert(raw_cert);
  CertStackPtr ca(raw_ca);
  if (parsed != 1 || key.Get() == nullptr || cert.Get() == nullptr) return false;
  *key_spki = Der<EVP_PKEY, i2d_PUBKEY>(key.Get());
  *cert_der = Der<X509, i2d_X509>(cert.Get());
  if (key_spki->empty() || cert_der->empty()) {
    key_spki->clear();
    cert_der->clear();
    return false;
  }
  return true;
}

std::vector<uint8_t> CertPublicKeyInfo(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0 || len > static_cast<size_t>(INT_MAX)) return {};
  const vq::platform::SslErrorsSetAside aside;
  const unsigned char* p = data;
  VQX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
  if (cert.Get() == nullptr) {
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
    if (bio.Get() != nullptr) cert.Attach(PEM_read_bio_X509(bio.Get(), nullptr, &NoPassword, nullptr));
  }
  if (cert.Get() == nullptr) return {};
  return Der<X509_PUBKEY, i2d_X509_PUBKEY>(X509_get_X509_PUBKEY(cert.Get()));
}

bool SamePublicKey(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  const vq::platform::SslErrorsSetAside aside;
  VQEvpPkeyPtr first(DecodePublicKey(a, a_len));
  VQEvpPkeyPtr second(DecodePublicKey(b, b_len));
  if (first.Get() == nullptr || second.Get() == nullptr) return false;
  const bool same = EVP_PKEY_eq(first.Get(), second.Get()) == 1;
  return same;
}
