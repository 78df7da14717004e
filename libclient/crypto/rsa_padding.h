// SPDX-License-Identifier: Apache-2.0
// rsa_padding.h - PKCS#1 encodings around the HSM's raw RSA operation: the
// v1.5 encoder with its DigestInfo prefixes, the v1.5 and OAEP decoders, and
// the DER object identifiers of the hashes.
#ifndef VQ_CRYPTO_RSA_PADDING_H
#define VQ_CRYPTO_RSA_PADDING_H

#include <vector>

#include "velkor.h"

// RSA padding kinds of the block operations (dwPadding of the RSA calls).
constexpr DWORD kRsaBlockType0 = 0;
constexpr DWORD kRsaBlockType1 = 1;
constexpr DWORD kRsaBlockType2 = 2;
constexpr DWORD kRsaRaw = 3;         // no padding on encryption; OAEP/SHA-1 on private decryption
constexpr DWORD kRsaOaepSha256 = 8;  // OAEP/SHA-256 on private decryption

// Smallest overhead of a PKCS#1 v1.5 block: 00, type, 8 padding bytes, 00.
constexpr DWORD kPkcs1MinOverhead = 11;

struct HASH_DIGEST_INFO_DER {
  BYTE oid[19];
  DWORD oid_len;
};

// DigestInfo prefix for types 2 to 7 (MD5, SHA-1, SHA-256, SHA-384,
// SHA-512, SHA-224); the empty entry for any other value.
const HASH_DIGEST_INFO_DER& GetHashDigestInfo(DWORD type);

// DER OBJECT IDENTIFIER (tag, length, value) of a library hash id 1 .. 11;
// empty for 3 and any other id.
const std::vector<BYTE>& GetHashOid(DWORD hash_id);

// EB = 00 || type || PS || 00 || prefix || data, dwBlockSize bytes. Type 2
// padding bytes are non-zero bytes of the cryptographic generator; types 0
// and 1 fill with 00 and FF; other types leave pbBlock's bytes. FALSE when
// the block is null or the data plus prefix plus 11 does not fit.
BOOL DoRSAPadding(HSESSIONCTX hSession, DWORD dwPadding, BYTE* pbBlock, const BYTE* pbData,
                  const DWORD* pdwDataLen, DWORD dwBlockSize, DWORD dwFlag);

// Public-key side of block types 0, 1 and 2. Type 1 requires at least eight
// FF bytes and, with a DigestInfo type, the exact prefix and hash length.
// The payload is moved to the start of pbData.
BOOL UndoRSAPkcs1v1_5Padding(HSESSIONCTX hSession, DWORD dwPadding, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlag);

// EME-PKCS1-v1_5 decoding (RFC 8017 7.2.2) of a 64 to 1024-byte block.
bool UndoRsaPkcs1v15Type2Padding(BYTE* data, DWORD* data_len);

// EME-OAEP decoding (RFC 8017 7.1.2), empty label, MGF1 with the same hash:
// kind 3 SHA-1, kind 8 SHA-256.
bool UndoRsaPkcs2OaepPadding(DWORD padding, BYTE* data, DWORD* data_len);

#endif  // VQ_CRYPTO_RSA_PADDING_H
