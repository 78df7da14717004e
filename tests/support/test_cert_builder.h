// SPDX-License-Identifier: Apache-2.0
// test_cert_builder.h - test fixture: certificates crafted field by field
// with the OpenSSL API, for the cases the openssl command line cannot make
// (dates outside the usual forms, chosen authority key identifiers, names
// with unusual entries). Header-only; the test binary links OpenSSL.
//
//   vq_test::CertSpec spec;
//   spec.subject = {{"OU", "ISPB-12345678"}, {"CN", "bank"}};
//   spec.not_before = {V_ASN1_UTCTIME, "491231235959Z"};
//   std::vector<uint8_t> der = vq_test::MakeCert(spec, vq_test::TestRsaKey());
#ifndef VQ_TEST_CERT_BUILDER_H
#define VQ_TEST_CERT_BUILDER_H

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vq_test {

struct CertTime {
  int type;          // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
  std::string text;  // stored as given, without checks
};

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "test"}};
  std::vector<std::pair<std::string, std::string>> issuer{};  // empty: the subject
  CertTime not_before{V_ASN1_UTCTIME, "240305120000Z"};
  CertTime not_after{V_ASN1_GENERALIZEDTIME, "20510101000000Z"};
  std::vector<uint8_t> serial{0x01};   // big-endian magnitude
  std::vector<uint8_t> authority_key_id{};  // empty: no extension
  long version = 2;                    // as stored: 2 is v3
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TestPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key of each kind per process; generation is the slow part of a test.
inline EVP_PKEY* TestRsaKey() {
  static TestPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  return key.get();
}
inline EVP_PKEY* TestEcKey() {
  static TestPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key.get();
}

inline void AddNameEntries(X509_NAME* name, const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [field, value] : entries) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
      throw std::runtime_error("bad name entry " + field);
  }
}

inline void SetTime(X509* cert, const CertTime& t, bool before) {
  ASN1_TIME* time = ASN1_STRING_type_new(t.type);
  ASN1_STRING_set(time, t.text.data(), static_cast<int>(t.text.size()));
  const int ok = before ? X509_set1_notBefore(cert, time) : X509_set1_notAfter(cert, time);
  ASN1_STRING_free(time);
  if (ok != 1) throw std::runtime_error("bad time");
}

// Signed with key (SHA-256) and carrying key's public half.
inline std::vector<uint8_t> MakeCert(const CertSpec& spec, EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), spec.version);
  BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  AddNameEntries(X509_get_subject_name(cert.get()), spec.subject);
  AddNameEntries(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
  SetTime(cert.get(), spec.not_before, true);
  SetTime(cert.get(), spec.not_after, false);
  X509_set_pubkey(cert.get(), key);
  if (!spec.authority_key_id.empty()) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, spec.authority_key_id.data(), static_cast<int>(spec.authority_key_id.size()));
    X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("sign failed");
  const int len = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

}  // namespace vq_test

#endif  // VQ_TEST_CERT_BUILDER_H
