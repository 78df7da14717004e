// SPDX-License-Identifier: Apache-2.0
// csp_key_blob.h - the one reader of the CryptoAPI key blobs that
// CPImportKey receives: the header, and for each blob type the layout its
// header promises, checked against the bytes before anything is taken from
// them. An RSA blob whose numbers do not have exactly the size its bitlen
// states would otherwise reach the HSM as a shorter key reported under the
// header's size.
#ifndef VORAXCSP_CSP_KEY_BLOB_H
#define VORAXCSP_CSP_KEY_BLOB_H

#include "win_types.h"

struct CapiKeyBlob {
  BYTE type = 0;   // bType
  ALG_ID alg = 0;  // aiKeyAlg
  bool rsa = false;  // aiKeyAlg is CALG_RSA_KEYX or CALG_RSA_SIGN
  // RSA blobs (PUBLICKEYBLOB, PRIVATEKEYBLOB): the RSAPUBKEY fields.
  DWORD bitlen = 0;
  DWORD pubexp = 0;
  // What follows the header: the wrapped key (SIMPLEBLOB), the key bytes
  // (PLAINTEXTKEYBLOB), the modulus (PUBLICKEYBLOB, bitlen / 8 bytes) or the
  // seven numbers in their published order (PRIVATEKEYBLOB); little-endian
  // as the blob holds them.
  const BYTE* body = nullptr;
  DWORD body_len = 0;
};

// Length of a PRIVATEKEYBLOB of n modulus bytes.
DWORD capi_private_blob_len(DWORD n);

// 0 when the blob is whole and consistent, with *out filled; else the code
// to refuse it with, and *out must not be used:
// - NTE_BAD_LEN: shorter than its fixed header, a SIMPLEBLOB or
//   PLAINTEXTKEYBLOB with nothing after the header, a PRIVATEKEYBLOB whose
//   length is not the one its bitlen gives;
// - NTE_BAD_VER: bVersion other than 2;
// - NTE_BAD_TYPE: a blob type that is not imported;
// - NTE_BAD_DATA: an RSA blob with the other blob type's magic, a bitlen of
//   0 or not a whole number of bytes (of 16 bits for PRIVATEKEYBLOB), a
//   PUBLICKEYBLOB whose modulus is not exactly bitlen / 8 bytes, or a modulus
//   whose top byte does not have its top bit set (a shorter key), or a
//   PUBLICKEYBLOB of another algorithm;
// - NTE_BAD_ALGID: a PRIVATEKEYBLOB of another algorithm.
DWORD parse_capi_key_blob(const BYTE* data, DWORD len, CapiKeyBlob* out);

#endif  // VORAXCSP_CSP_KEY_BLOB_H
