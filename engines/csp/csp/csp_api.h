// SPDX-License-Identifier: Apache-2.0
// csp_api.h - the CryptoAPI provider interface of voraxcsp (the CP* entry
// points CryptoAPI calls) and its two container exports.
#ifndef VORAXCSP_CSP_API_H
#define VORAXCSP_CSP_API_H

#include "common/config_bag.h"
#include "win_types.h"

// The library is built with hidden symbols; these are its interface.
#define CSP_EXPORT __attribute__((visibility("default")))

extern "C" {
// Declares the C entry points through which CryptoAPI drives the provider, plus helpers that edit
// container entries in the configuration. A caller first acquires a context; the HCRYPTPROV it
// gets is the first argument of the later CP* calls, and key and hash handles made under it are
// used with that same context until they are destroyed. The BOOL result tells only success or
// failure, and the reason is reported through the thread's last error.
CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, const char* pszContainer, DWORD dwFlags, VTableProvStruc* pVTable);
CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
// The handle written to phUserKey is the caller's to give back with CPDestroyKey, as CPImportKey
// does once it has unwrapped a blob with it.
CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
CSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
// With pbData null the call writes the size needed to pcbDataLen and returns TRUE; with too small
// a buffer it writes the same size and returns FALSE. Both set ERROR_MORE_DATA.
CSP_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen);
// hPubKey is the unwrapping key of a SIMPLEBLOB and must be 0 for public and private RSA blobs.
// phKey is written only on success.
CSP_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey);
CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
CSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
CSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pcbSigLen);
CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                       HCRYPTKEY hPubKey, const char16_t* szDescription, DWORD dwFlags);
CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen, DWORD cbBufLen);
CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen);
CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// Containers of the HSM provider in the current user's configuration.
CSP_EXPORT int DCSPAddContainer(const char* name, const char* sig_key_id, const char* exc_key_id);
CSP_EXPORT int DCSPRemoveContainer(const char* name);
}

// C++ linkage and no CSP_EXPORT, so with hidden symbols this pair stays inside the library. Unlike
// the exported pair, the caller picks the configuration location.
bool AddCspContainer(const char* name, const char* sig_id, const char* exc_id, ConfigLocation location);
bool RemoveCspContainer(const char* name, ConfigLocation location);

#endif  // VORAXCSP_CSP_API_H
