// SPDX-License-Identifier: Apache-2.0
// The public parts of PKCS#12 files and certificates, and the comparison of
// public keys. The files are built here with OpenSSL's own writers from keys
// and certificates made here; what comes out is compared with what went in.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "vq_public_parts.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "vq_system_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns an OpenSSL object into its DER bytes by calling its writer twice: with a null output it
// only returns the length, then it fills the buffer. The fixture and the tests take their expected
// bytes from here, so each result of the functions under test is compared with what OpenSSL itself
// wrote. The second call moves the pointer it is given past the last byte, so it gets the copy p.
template <typename T, int (*Encode)(T*, unsigned char**)>
Bytes Der(T* object) {
  Bytes out(static_cast<size_t>(Encode(object, nullptr)));
  unsigned char* p = out.data();
  Encode(object, &p);
  return out;
}
int EncodeSpki(EVP_PKEY* key, unsigned char** out) { return i2d_PUBKEY(key, out); }
int EncodeCert(X509* cert, unsigned char** out) { return i2d_X509(cert, out); }
int EncodePkcs1(EVP_PKEY* key, unsigned char** out) { return i2d_PublicKey(key, out); }
int EncodeP12(PKCS12* p12, unsigned char** out) { return i2d_PKCS12(p12, out); }

// Any kind other than "RSA" gives a P-256 key. The RSA size is written as size_t because the
// variadic call reads an argument of that type; a plain int would not match it.
EVP_PKEY* NewKey(const char* kind) {
  return std::string(kind) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// The certificate is valid for 3600 seconds from now and names itself as issuer. Signing comes
// last because the signature covers the fields set before it. The caller owns the result.
X509* SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("parts"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

// The writer's own library context, with the legacy provider for the older
// algorithms: the process's default context is left without it, so the
// reader has to bring its own.
OSSL_LIB_CTX* WriterContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    // Loading a provider by name turns off OpenSSL's automatic fallback to the default one, so a
    // context that needs both must name both.
    OSSL_PROVIDER_load(made, "default");
    OSSL_PROVIDER_load(made, "legacy");
    return made;
  }();
  return ctx;
}

// Writes key and certificate under separate algorithms, with 2048 iterations each for the
// encryption and the MAC. Returns empty bytes when OpenSSL refuses the combination, which the
// table test checks before it reads the file.
Bytes Pkcs12(EVP_PKEY* key, X509* cert, const char* password, int key_nid, int cert_nid) {
  VQUniquePtr<PKCS12, &PKCS12_free> p12(PKCS12_create_ex(password, "parts", key, cert, nullptr, key_nid, cert_nid,
                                                         2048, 2048, 0, WriterContext(), nullptr));
  if (p12.Get() == nullptr) return {};
  return Der<PKCS12, EncodeP12>(p12.Get());
}

// Makes a new EC key and its certificate for each test, and keeps their DER forms as the answers
// to expect.
class PublicPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.Attach(NewKey("EC"));
    cert_.Attach(SelfSigned(key_.Get()));
    spki_ = Der<EVP_PKEY, EncodeSpki>(key_.Get());
    cert_der_ = Der<X509, EncodeCert>(cert_.Get());
  }
  VQEvpPkeyPtr key_;
  VQX509Ptr cert_;
  Bytes spki_, cert_der_;
};

TEST_F(PublicPartsTest, APkcs12GivesItsKeysPublicHalfAndItsCertificate) {
  // The RC2-40 row depends on this: were the legacy provider already in the default context, that
  // row would pass even if the reader loaded nothing.
  ASSERT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0) << "the default context must not hold it";
  struct Row {
    const char* what;
    const char* written_with;
    const char* read_with;
    int key_nid, cert_nid;
    bool opens;
  };
  const Row rows[] = {
      {"AES-256", "p12pass", "p12pass", NID_aes_256_cbc, NID_aes_256_cbc, true},
      {"3DES and RC2-40", "p12pass", "p12pass", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
       NID_pbe_WithSHA1And40BitRC2_CBC, true},
      {"empty password", "", "", NID_aes_256_cbc, NID_aes_256_cbc, true},
      {"wrong password", "p12pass", "other", NID_aes_256_cbc, NID_aes_256_cbc, false},
  };
  for (const Row& row : rows) {
    const Bytes file = Pkcs12(key_.Get(), cert_.Get(), row.written_with, row.key_nid, row.cert_nid);
    ASSERT_FALSE(file.empty()) << row.what;
    // Both outputs start with one byte in them, so the wrong-password row shows that a failure
    // empties them and does not merely leave them alone.
    Bytes spki{1}, cert{1};
    EXPECT_EQ(Pkcs12PublicParts(file.data(), file.size(), row.read_with, &spki, &cert), row.opens) << row.what;
    EXPECT_EQ(spki, row.opens ? spki_ : Bytes{}) << row.what;
    EXPECT_EQ(cert, row.opens ? cert_der_ : Bytes{}) << row.what;
  }
}

TEST_F(PublicPartsTest, WhatIsNoPkcs12OpensNothing) {
  const Bytes file = Pkcs12(key_.Get(), cert_.Get(), "p12pass", NID_aes_256_cbc, NID_aes_256_cbc);
  // Half a file still starts like a PKCS#12, but its outer length runs past the end of the data.
  const Bytes cut(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
  // The certificate is well-formed DER of another type, and 30 00 is an empty SEQUENCE: valid DER
  // with none of the fields a PKCS#12 needs.
  for (const Bytes& bytes : {cert_der_, cut, Bytes{0x30, 0x00}, Bytes{}}) {
    Bytes spki{1}, cert{1};
    EXPECT_FALSE(Pkcs12PublicParts(bytes.data(), bytes.size(), "p12pass", &spki, &cert));
    EXPECT_TRUE(spki.empty() && cert.empty());
  }
}

TEST_F(PublicPartsTest, ACertificatesKeyIsReadFromDerAndPem) {
  VQUniquePtr<BIO, &BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.Get(), cert_.Get());
  char* text = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO lives.
  const long len = BIO_get_mem_data(bio.Get(), &text);
  const Bytes pem(text, text + len);
  EXPECT_EQ(CertPublicKeyInfo(cert_der_.data(), cert_der_.size()), spki_);
  EXPECT_EQ(CertPublicKeyInfo(pem.data(), pem.size()), spki_);
  // A bare public key is valid DER but no certificate, so the answer is empty and not the key
  // itself.
  EXPECT_TRUE(CertPublicKeyInfo(spki_.data(), spki_.size()).empty());
  EXPECT_TRUE(CertPublicKeyInfo(nullptr, 0).empty());
}

TEST_F(PublicPartsTest, PublicKeysAreOneKeyInEitherForm) {
  VQEvpPkeyPtr rsa(NewKey("RSA"));
  VQEvpPkeyPtr other(NewKey("EC"));
  const Bytes rsa_spki = Der<EVP_PKEY, EncodeSpki>(rsa.Get());
  const Bytes rsa_pkcs1 = Der<EVP_PKEY, EncodePkcs1>(rsa.Get());
  const Bytes other_spki = Der<EVP_PKEY, EncodeSpki>(other.Get());
  // A DER decoder stops at the end of the object it reads, so a byte left behind it shows only if
  // the length consumed is checked.
  Bytes trailing = spki_;
  trailing.push_back(0);
  struct Row {
    const char* what;
    Bytes a, b;
    bool same;
  };
  const Row rows[] = {
      {"one EC key", spki_, spki_, true},
      {"RSA as SPKI and as PKCS#1", rsa_spki, rsa_pkcs1, true},
      {"RSA as PKCS#1 twice", rsa_pkcs1, rsa_pkcs1, true},
      {"two EC keys", spki_, other_spki, false},
      {"EC and RSA", spki_, rsa_pkcs1, false},
      {"a byte behind the key", trailing, spki_, false},
      {"a certificate is no key", cert_der_, spki_, false},
      {"empty", Bytes{}, Bytes{}, false},
  };
  // Each pair is compared in both orders, so input that must be refused, such as the trailing byte
  // or the certificate, is tried as the first and as the second argument.
  for (const Row& row : rows) {
    EXPECT_EQ(SamePublicKey(row.a.data(), row.a.size(), row.b.data(), row.b.size()), row.same) << row.what;
    EXPECT_EQ(SamePublicKey(row.b.data(), row.b.size(), row.a.data(), row.a.size()), row.same) << row.what;
  }
}

}  // namespace
