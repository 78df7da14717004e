// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_params.h - single values read from and written to key and
// hash handles through the library's buffer interface (DGetKeyParam,
// DSetKeyParam, DSetHashParam).
//
// Value-returning helpers take the library's result code in ret and answer
// 0, null or empty on failure (GetKeyIv's vector must be read with ret).
// Helpers that open a key by name close it again on every path.
#ifndef VQ_CLIENT_HELPER_PARAMS_H
#define VQ_CLIENT_HELPER_PARAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "velkor.h"

// Opens the key by name, reads the DWORD parameter into *pdwAttr and closes
// the key; the first failing result.
int GetDwordKeyAttr(HSESSIONCTX hSession, DWORD dwKeyParam, const char* szKeyName, DWORD* pdwAttr);
// DKP_READ_LOCK as a flag; *pbReadOnly untouched on failure.
int IsReadOnly(HSESSIONCTX hSession, const char* szKeyName, BOOL* pbReadOnly);
// The negation of DKP_TEMPORARY_KEY; *pbTemporary untouched on failure.
int IsTemporary(HSESSIONCTX hSession, const char* szKeyName, BOOL* pbTemporary);
// A null handle gives false and leaves ret as it was.
bool IsTemporary(HKEYCTX key, int& ret);

DWORD GetKeyInfoDword(HKEYCTX key, DWORD option, int& ret);
DWORD GetKeyInfoDword(HSESSIONCTX session, const char* id, DWORD option, int& ret);
DWORD GetKeyBlockSize(HKEYCTX key, int& ret);
DWORD GetKeyLen(HKEYCTX key, int& ret);
DWORD GetKeyMode(HKEYCTX key, int& ret);
DWORD GetKeyAlgId(HKEYCTX key, int& ret);
DWORD GetKeyAlgId(HSESSIONCTX session, const char* id, int& ret);
DWORD GetKeyFlags(HKEYCTX key, int& ret);
DWORD GetKeyFlags(HSESSIONCTX session, const char* id, int& ret);

// id: a caller buffer of at least 50 bytes; emptied on failure.
char* GetObjectId(HKEYCTX key, char* id, int& ret);
std::string GetObjectId(HKEYCTX key, int& ret);

HSESSIONCTX GetKeySession(HKEYCTX key, HSESSIONCTX* session, int& ret);
HSESSIONCTX GetSessionFromKey(HKEYCTX hKey);

// At most 64 bytes: the IV as long as the library reported it.
std::vector<uint8_t> GetKeyIv(HKEYCTX key, int& ret);

int SetHashValue(HHASHCTX hash, const BYTE* data, DWORD data_len);
int SetKeyPadding(HKEYCTX hKey, DWORD dwPadding);
// Padding, then the mode unless it is 0 or 0xFFFFFFFF, then the IV when the
// mode takes one and an IV is given. The first failing result, or 0.
int SetKeyEncParams(HKEYCTX hKey, DWORD dwPadding, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen);

// A handle on the public half of a private key, imported as a public key:
// imp_pub_blob_type 2 (PUBLICKEY_BLOB) gives an offline handle of the
// public algorithm id; any other type (11, PUBLICKEY_BLOB_HSM) stores the
// key in the HSM as pub_id under its public-key blob id. The first failing
// result, or 0.
int GetPubKeyHandle(HSESSIONCTX session, HKEYCTX pri, const char* pub_id, DWORD flags, HKEYCTX* pub,
                    DWORD imp_pub_blob_type);

#endif  // VQ_CLIENT_HELPER_PARAMS_H
