// SPDX-License-Identifier: Apache-2.0
// pkcs12_steps.cpp - the PKCS#12 paths' steps done by other families.
#include "certs/pkcs12_steps.h"

#include <vector>

#include "certs/pkcs12.h"
#include "keys/blob_create.h"
#include "transfer/key_import.h"
#include "keys/key_handle.h"
#include "transfer/key_import.h"

// Thin adapters between the PKCS#12 paths and the code that encodes files, imports keys and stores
// blobs; results are handed back unchanged. For a file import, DecodePkcs12File fills a
// DecodedPkcs12, which owns the key and certificate buffers, and ImportDecodedKey and
// StoreCertificate then borrow from it, so it must outlive both calls.
int AssemblePkcs12(const char* password, const BYTE* key, DWORD key_len, const BYTE* cert, DWORD cert_len,
                   BYTE** out, DWORD* out_len) {
  return HSMToPkcs12(password, key, key_len, cert, cert_len, out, out_len);
}

// Pass a fresh DecodedPkcs12: its fields are overwritten through their addresses, so buffers from
// an earlier decode would be lost.
int DecodePkcs12File(const char* path, const char* password, DecodedPkcs12* out) {
  return Pkcs12ToHSM(path, password, &out->key, &out->key_len, &out->alg_id, &out->cert, &out->cert_len, nullptr,
                     nullptr);
}

int ImportDecodedKey(HSESSIONCTX session, const char* key_id, const DecodedPkcs12& decoded, DWORD key_attributes) {
  HKEYCTX key = nullptr;
  const int rv = ImportKeyBlob(session, key_id, nullptr, PRIVATEKEY_BLOB, decoded.alg_id, key_attributes, decoded.key,
                               decoded.key_len, &key);
  // Reached after a failed import too; rv is taken first, so closing the handle cannot change the
  // result.
  CloseKeyHandle(&key);
  return rv;
}

int StoreCertificate(HSESSIONCTX session, const char* cert_id, const DecodedPkcs12& decoded) {
  // The whole certificate in one call of the read callback, stored unchanged.
  PfxLocalFileRecord record{decoded.cert, decoded.cert_len};
  // The callback consumes the record, which is a local copy of pointer and length, so decoded
  // keeps its own.
  const std::vector<BYTE> bytes = ReadAllFileCallbackData(decoded.cert_len, ReadPFXLocalFileCallback, &record);
  return mod_core_create_blob(session, kCreateBlobRequest, cert_id, bytes.data(), static_cast<DWORD>(bytes.size()),
                              kBlobAsIs);
}

int CreatePublicKeyObject(HSESSIONCTX session, HKEYCTX private_key, const char* pub_key_id, DWORD pub_alg_id,
                          bool must_be_new, bool* exported) {
  return ImportHSMPublicKeyFromPrivateKey(session, private_key, pub_key_id, static_cast<int>(pub_alg_id), must_be_new,
                                          exported);
}
