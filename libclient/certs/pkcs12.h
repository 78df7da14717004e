// SPDX-License-Identifier: Apache-2.0
// pkcs12.h - PKCS#12 files from HSM RSA keys and back.
//
// Files are written with current algorithms (PBES2: AES-256-CBC with
// PBKDF2-HMAC-SHA-256, 2048 iterations; MAC HMAC-SHA-256, 2048 iterations).
// Files are read in a library context of our own that also holds the legacy
// provider, so older files (RC2-40, 3DES, SHA-1 MAC) still open without
// changing what the rest of the process may use.
#ifndef VQ_CERTS_PKCS12_H
#define VQ_CERTS_PKCS12_H

#include "certs/spb_cert.h"
#include "velkor.h"

// Friendly name of the key and certificate bags we write.
constexpr char kPkcs12FriendlyName[] = "Velkor hsm";

// An HSM RSA private key (optional RSAPublicKey, then RSAPrivateKey) and a
// DER certificate as a password-protected PKCS#12 in a DAlloc buffer
// (release with DFree). On failure *out is null and *out_len 0.
int HSMToPkcs12(const char* password, const BYTE* pri_key, DWORD pri_key_len, const BYTE* cert, DWORD cert_len,
                BYTE** out, DWORD* out_len);

// Reads a PKCS#12 file: the RSA key as PKCS#1 RSAPrivateKey DER and the
// certificate as DER, both in DAlloc buffers; the key's algorithm id; with an
// ispb output (8 characters, no terminator) the certificate's participant
// code and its SPB mode. On failure nothing stays allocated, the pointers are
// null and the algorithm id 0.
int Pkcs12ToHSM(const char* path, const char* password, BYTE** pri_key, DWORD* pri_key_len, int* alg_id,
                BYTE** cert, DWORD* cert_len, char* ispb, spb_pmode_t* mode);

// Bytes already in memory, handed out through ReadPFXLocalFileCallback.
struct PfxLocalFileRecord {
  const BYTE* data;
  DWORD len;
};

// A read callback over a PfxLocalFileRecord: delivers as much as fits in
// *len, consumes it from the record and sets *final once all is delivered.
int ReadPFXLocalFileCallback(BYTE* buffer, DWORD* len, void* record, BOOL* final);

#endif  // VQ_CERTS_PKCS12_H
