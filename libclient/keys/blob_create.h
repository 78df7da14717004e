// SPDX-License-Identifier: Apache-2.0
// blob_create.h - blob objects (arbitrary bytes under a name: certificates,
// chains, files) created in the HSM with one request.
#ifndef VQ_KEYS_BLOB_CREATE_H
#define VQ_KEYS_BLOB_CREATE_H

#include <cstddef>
#include <vector>

#include "velkor.h"

constexpr DWORD kCreateBlobRequest = 25;
constexpr DWORD kSpbCreateBlobRequest = 40004;

// Options: re-encode a certificate, PKCS#7 or CRL as DER (0); send a chain
// as a DER PKCS#7 (1); send the bytes as given (2).
constexpr DWORD kBlobReencodeDer = 0;
constexpr DWORD kBlobChainPkcs7 = 1;
constexpr DWORD kBlobAsIs = 2;

// Reads a file's bytes for the caller: (buffer, in room / out delivered,
// parameter, out end flag) -> 0 on success.
typedef int (*ReadFileCallback)(BYTE* buffer, DWORD* len, void* param, BOOL* final);

// Creates the blob `name` from the bytes with request 25 (or 40004, the SPB
// form of the same record). Unless options is kBlobAsIs, a certificate,
// PKCS#7 or CRL given as PEM or DER is stored as DER (kBlobChainPkcs7: a PEM
// chain as a certificates-only PKCS#7). The name travels in a 33-byte field
// (up to 32 characters) or a 50-byte one (up to 49, bit 31 set in the length
// word); a longer or empty name is refused with 1035 before anything is sent.
int mod_core_create_blob(HSESSIONCTX session, DWORD code, const char* name, const BYTE* data, DWORD data_len,
                         DWORD options);

// True when the arguments are acceptable; otherwise *rv holds the code.
bool CheckCreateBlobParams(HSESSIONCTX session, DWORD code, const char* name, const BYTE* data, DWORD data_len,
                           DWORD options, int* rv);

// Collects up to total bytes through the callback. The result holds what the
// callback delivered: less than total when it signalled the end early or
// stopped delivering. Empty when the callback failed or claimed more bytes
// than it was offered.
std::vector<BYTE> ReadAllFileCallbackData(DWORD total, ReadFileCallback callback, void* param);

#endif  // VQ_KEYS_BLOB_CREATE_H
