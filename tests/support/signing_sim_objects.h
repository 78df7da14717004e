// SPDX-License-Identifier: Apache-2.0
// signing_sim_objects.h - the objects the XML and PIX signing tests put into
// the simulated HSM: the test RSA key in the form the HSM keeps it and a
// certificate of that key.
#ifndef VQ_TEST_SIGNING_SIM_OBJECTS_H
#define VQ_TEST_SIGNING_SIM_OBJECTS_H

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "test_cert_builder.h"
#include "velkor.h"

namespace vq_test {

// What an OpenSSL i2d function writes of a key.
inline std::vector<BYTE> KeyDer(int (*fn)(const EVP_PKEY*, unsigned char**), EVP_PKEY* key) {
  const int len = fn(key, nullptr);
  std::vector<BYTE> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  fn(key, &p);
  return out;
}

// The HSM keeps an RSA key as its public then its private DER.
inline std::vector<BYTE> HsmRsaKeyBlob(EVP_PKEY* key) {
  std::vector<BYTE> blob = KeyDer(i2d_PublicKey, key);
  const std::vector<BYTE> priv = KeyDer(i2d_PrivateKey, key);
  blob.insert(blob.end(), priv.begin(), priv.end());
  return blob;
}

// A certificate of the test RSA key whose subject is CN=`common_name`.
inline std::vector<uint8_t> TestSignerCert(const std::string& common_name) {
  CertSpec spec;
  spec.subject = {{"CN", common_name}};
  return MakeCert(spec, TestRsaKey());
}

}  // namespace vq_test

#endif  // VQ_TEST_SIGNING_SIM_OBJECTS_H
