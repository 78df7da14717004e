// SPDX-License-Identifier: Apache-2.0
// hsm_cert_records.h - the records the certificate pages keep of HSM
// objects: one per certificate object (its bytes as the HSM returns them)
// and one per key (its public part), gathered in a certificate list.
#ifndef VELKORCON_HSM_CERT_RECORDS_H
#define VELKORCON_HSM_CERT_RECORDS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velkorcon {

struct HsmCertRecord {
  std::string object_name;
  std::string display_first;   // set by the certificates page
  std::string display_second;  // set by the certificates page
  std::string thumbprint;      // lower-case hexadecimal SHA-1
  std::vector<uint8_t> bytes;  // DER or PEM, as stored
  uint32_t count = 0;          // valid bytes; 0: the content could not be read
  std::string cloud_key_id;    // the cloud key the certificate belongs to, when matched
  std::string cloud_key_label;
};

struct HsmKeyRecord {
  std::string name;
  uint32_t algorithm = 0;
  uint8_t public_key[1024] = {};
  uint32_t public_key_length = sizeof(public_key);
};

struct HsmCertList {
  std::vector<HsmCertRecord> certificates;
  std::vector<HsmKeyRecord> keys;
  std::map<std::string, size_t> index;  // the certificates page's own
  // Whether the listing named the HSM's keys. The blob listing names none: a
  // certificate's key is known there only when its object's metadata names
  // it, so a certificate without one may still have its key.
  bool keys_listed = true;
};

}  // namespace velkorcon

#endif  // VELKORCON_HSM_CERT_RECORDS_H
