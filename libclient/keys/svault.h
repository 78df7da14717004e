// SPDX-License-Identifier: Apache-2.0
// svault.h - tokenization: requests 100001 (a secret to a token blob) and
// 100002 (a token blob back to its secret or token). The HSM does the work
// under a master key it holds; the caller keeps the blobs.
#ifndef VQ_KEYS_SVAULT_H
#define VQ_KEYS_SVAULT_H

#include <cstddef>

#include "velkor.h"
#include "vq_aap.h"

// Operations of DSVaultGenToken and DSVaultGetData.
constexpr DWORD kGenTokenOp = 0;
constexpr DWORD kGetSecretOp = 1;
constexpr DWORD kGetTokenOp = 2;

constexpr size_t kSvaultMinSecretLen = 6;
constexpr size_t kSvaultMaxSecretLen = VQ_SVAULT_TEXT_FIELD;
constexpr size_t kSvaultMaxMkLen = VQ_SVAULT_MK_FIELD - 1;
constexpr DWORD kSvaultBlobLen = sizeof(sv_tblob_t);

inline DWORD GetSvaultTokenLen(DWORD blob_len) { return blob_len - VQ_SVAULT_TOKEN_OFFSET; }
inline DWORD GetSVaultSecretPayloadLen(DWORD blob_len) { return blob_len + sizeof(SVaultSecret); }
inline bool IsValidSvaultTokenBase(BYTE base) { return base == 10 || base == 62; }
inline bool IsValidSvaultTokenFlags(BYTE flags) { return flags < 3; }
inline bool IsValidSvaultTokenCKS(BYTE cks) { return cks < 5; }

int CheckSVaultParams(HSESSIONCTX session, BYTE flags, BYTE cks, BYTE type, BYTE from, BYTE to, const char* secret,
                      size_t secret_len, const char* mk, const sv_tblob_t* token_blob, const DWORD* token_blob_len);

// The blob comes into the caller's buffer of *token_blob_len bytes; its
// length is written back. A reply that cannot be a token blob (shorter than
// the token offset, longer than 805 bytes) gives 1006.
int Mod_Svault_Token(HSESSIONCTX session, BYTE flags, BYTE cks, BYTE type, BYTE from, BYTE to, const char* secret,
                     const char* mk, sv_tblob_t* token_blob, DWORD* token_blob_len);

// A blob of at most 805 bytes; the HSM's answer, a blob with its options
// record readable, in decoded_token_blob.
int Mod_Svault_Secret(HSESSIONCTX session, const char* mk, const char* mask, const BYTE* token_blob,
                      DWORD token_blob_len, sv_tblob_t& decoded_token_blob);

// The zero-padded text of a 256-byte field to the caller: null out_data
// asks for the text length; the room must take the text and its terminator
// (else 1005 and the room needed).
int GetSVaultTokenData(const char* svault_data, int svault_data_len, char* out_data, DWORD* out_data_len);

// What DSVaultGenToken does with its record (SVAULT_GEN_TOKEN, not
// necessarily aligned): the blob and, when szToken is given, the token text.
int SVaultGenToken(HSESSIONCTX hSession, const BYTE* pbInData, BYTE* pbTokenBlob, DWORD* pdwTokenBlobLen,
                   char* szToken);
// What DSVaultGetData does for operation kGetSecretOp or kGetTokenOp.
int SVaultGetData(HSESSIONCTX hSession, DWORD dwOp, const char* szMK, const char* szMask, const BYTE* pbTokenBlob,
                  DWORD dwTokenBlobLen, char* szData, DWORD* pdwDataLen);

#endif  // VQ_KEYS_SVAULT_H
