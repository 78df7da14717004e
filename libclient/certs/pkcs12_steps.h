// SPDX-License-Identifier: Apache-2.0
// pkcs12_steps.h - the steps of the PKCS#12 paths that other families do:
// the local PKCS#12 encoding and decoding, key import, file objects and
// public-key objects made from a private key.
#ifndef VQ_KEYS_PKCS12_STEPS_H
#define VQ_KEYS_PKCS12_STEPS_H

#include "velkor.h"
#include "vq_memory.h"

// A PKCS#12 file taken apart: the private key (for the key import), its
// algorithm id and the DER certificate; library buffers, released here.
struct DecodedPkcs12 {
  BYTE* key = nullptr;
  DWORD key_len = 0;
  int alg_id = 0;
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  DecodedPkcs12() = default;
  DecodedPkcs12(const DecodedPkcs12&) = delete;
  DecodedPkcs12& operator=(const DecodedPkcs12&) = delete;
  ~DecodedPkcs12() {
    Free(key);
    Free(cert);
  }
};

// PKCS#12 of an exported RSA private key and a DER certificate.
int AssemblePkcs12(const char* password, const BYTE* key, DWORD key_len, const BYTE* cert, DWORD cert_len,
                   BYTE** out, DWORD* out_len);
int DecodePkcs12File(const char* path, const char* password, DecodedPkcs12* out);
// Imports the decoded private key under key_id; the handle is closed.
int ImportDecodedKey(HSESSIONCTX session, const char* key_id, const DecodedPkcs12& decoded, DWORD key_attributes);
// Stores the decoded certificate as a file object named cert_id.
int StoreCertificate(HSESSIONCTX session, const char* cert_id, const DecodedPkcs12& decoded);
// A public-key object made from the private key's public part; an object
// that already exists counts as success unless must_be_new. *exported: the
// public part was read.
int CreatePublicKeyObject(HSESSIONCTX session, HKEYCTX private_key, const char* pub_key_id, DWORD pub_alg_id,
                          bool must_be_new, bool* exported);

#endif  // VQ_KEYS_PKCS12_STEPS_H
