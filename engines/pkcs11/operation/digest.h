// SPDX-License-Identifier: Apache-2.0
// digest.h - message digests computed by the HSM through a library hash
// handle held by the session (one digest operation per session).
#ifndef VORAXP11_DIGEST_H
#define VORAXP11_DIGEST_H

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

// The library's hash identifier of a digest mechanism, -1 for any other.
int HashMech2HsmAlg(CK_MECHANISM_TYPE mechanism);

CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
               CK_ULONG_PTR digest_len);
CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len);

// The value of a library hash; a hash that received no data is first given
// the empty message, so its value is the digest (or MAC) of no data.
int FinishHashValue(HHASHCTX hash, BYTE* out, DWORD* out_len);
// The digest (or MAC) length of a library hash.
int HashSize(HHASHCTX hash, DWORD* size);

}  // namespace vp11

#endif  // VORAXP11_DIGEST_H
