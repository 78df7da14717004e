// SPDX-License-Identifier: Apache-2.0
// key_import.h - DImportKey: key blobs into the HSM (or into an offline
// handle), by blob type; the KEK-based ("wrapped") import; and the copy of a
// private key's public half into a public-key object.
#ifndef VQ_TRANSFER_KEY_IMPORT_H
#define VQ_TRANSFER_KEY_IMPORT_H

#include "keys/key_handle.h"
#include "velkor.h"

// Private-key ids of the RSA, ECC, Edwards, post-quantum, DSA and DH
// families, and the format ids -31 to -36, -38 and -39.
bool IsSupportedPrivKeyBlobAlg(int nAlgId);

// With a KEK the wrapped import (request 42, the KEK's padding); without,
// the plain import (request 19).
int ImportKey(HSESSIONCTX session, const char* key_id, int key_alg, DWORD key_flags, const BYTE* key_data,
              DWORD key_data_len, HKEYCTX kek, HKEYCTX* out_key);

// Request 42 (unwrap) under kek; a null key_id makes a temporary key with a
// generated name. The new key's type is asked of the HSM for its handle.
int ImportWrappedKey(HSESSIONCTX session, HKEYCTX kek, const char* key_id, int key_alg, DWORD key_flags,
                     const BYTE* key_data, DWORD key_data_len, bool forceOAEP, HKEYCTX* out_key);

// The public half of priv_key stored as a public-key object pub_key_id of
// algorithm pub_alg_id; an object of that name already there counts as done
// unless must_be_new. *exported (when given) says whether the public half was
// read, so that a failure can be told apart from the import's.
int ImportHSMPublicKeyFromPrivateKey(HSESSIONCTX session, HKEYCTX priv_key, const char* pub_key_id,
                                     int pub_alg_id, bool must_be_new = false, bool* exported = nullptr);

// DImportKey's and DExportKey's work without their exported shells, for the
// other units of the family (key derivation).
// The retired HOTP algorithm, refused by DImportKey.
constexpr int kHotpAlg = 16;

int ImportKeyBlob(HSESSIONCTX session, const char* key_id, HKEYCTX kek, DWORD blob_type, int key_alg, DWORD key_flags,
                  BYTE* data, DWORD data_len, HKEYCTX* key);
int ExportKeyBlob(tag_KEY_CTX* key, tag_KEY_CTX* kek, DWORD blob_type, BYTE* data, DWORD* data_len);

#endif  // VQ_TRANSFER_KEY_IMPORT_H
