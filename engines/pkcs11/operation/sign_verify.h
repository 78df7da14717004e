// SPDX-License-Identifier: Apache-2.0
// sign_verify.h - signing and verification: one signing and one
// verification operation per session, private-key work in the HSM, hashes
// of multi-part operations in the HSM, and the raw RSA paths whose padding
// the module builds and checks itself.
#ifndef VORAXP11_SIGN_VERIFY_H
#define VORAXP11_SIGN_VERIFY_H

#include <cstddef>

#include "operation/crypto_common.h"
#include "p11_types.h"
#include "session/session.h"
#include "velkor.h"

namespace vp11 {

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_len);
CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);
CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
               CK_ULONG signature_len);
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len);


// Pieces shared by the two directions.
bool IsSignVerifyMechanismConsistent(const CK_MECHANISM* mechanism, DWORD key_alg);
// The same from the mechanism's traits (SignTraitsOf).
bool AreTraitsConsistent(unsigned traits, DWORD key_alg);
CK_RV SetSignVerifyKeyParam(const CK_MECHANISM* mechanism, HKEYCTX key);
CK_RV CheckSignVerifyPssParams(const CK_MECHANISM* mechanism);

// What C_SignInit and C_VerifyInit tell apart in the steps they share.
struct SignVerifyInitKind {
  const char* caller;             // the entry point the log lines name
  DWORD usage;                    // kMetaSign or kMetaVerify
  const char* unknown_mechanism;  // text before the number of an unknown mechanism
  const char* hash_failure;       // text of a failed DCreateHash
  bool hash_for_multipart_only;   // signing keeps no hash for single-part mechanisms
  OpKind op;                      // the operation the session starts
};
// The key copy, its usage attribute, the mechanism against the key, its
// parameters and the operation's hash, in this order, each failure logged
// under kind.caller; once every check has passed, the session's operation
// of kind.op. The caller has checked its arguments and that no operation is
// active.
CK_RV StartSignVerify(const SignVerifyInitKind& kind, P11Session* s, const CK_MECHANISM* mechanism,
                      CK_OBJECT_HANDLE key);
// The ready-digest hash of CKM_ECDSA by the data length; 0 below 16 bytes.
int EcdsaHashByDataLen(CK_ULONG data_len);
// The length an ECDSA signature of a key has in the module's output form:
// 2 x the order size as r || s, the largest DER encoding in X9.62 form;
// 0 for a key that is not an EC key.
DWORD EcdsaSignatureLen(DWORD key_alg);
DWORD EcdsaDerMaxLen(DWORD order_len);
CK_RV LibVerifyRet2P11Ret(int library_code);

// Raw RSA (rsa_raw.cpp). modulus_len: the key's modulus in bytes when the
// caller knows it from the key's algorithm, else 0 (asked of the library).
// CKR_DEVICE_ERROR, logged: an RSA signature from the HSM of another length
// than the key's modulus is never handed on.
CK_RV MalformedRsaSignature(DWORD got, DWORD modulus_len);

// An RSA signature of the key's modulus length (known from the key's
// algorithm, so no request), else MalformedRsaSignature with the bytes wiped
// and *got 0.
CK_RV CheckRsaSignatureLen(DWORD alg, CK_BYTE_PTR signature, CK_ULONG_PTR got);

CK_RV SignRawRsaPKCS(HKEYCTX key, DWORD modulus_len, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signature_len);
CK_RV SignRawRsaX509(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signature_len);
CK_RV VerifyRawRsaX509(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* signature,
                       CK_ULONG signature_len);
CK_RV VerifyRsaPkcs(HKEYCTX key, const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* signature,
                    CK_ULONG signature_len);

}  // namespace vp11

#endif  // VORAXP11_SIGN_VERIFY_H
