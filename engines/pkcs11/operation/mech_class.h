// SPDX-License-Identifier: Apache-2.0
// mech_class.h - classification of mechanism types and their translation
// into the library's hash identifiers (signing, verification, OAEP and
// secret-key generation decide with these).
#ifndef VORAXP11_MECH_CLASS_H
#define VORAXP11_MECH_CLASS_H

#include "p11_types.h"

namespace vp11 {

// Hash identifiers of the client library.
inline constexpr int kHashMd5 = 1;
inline constexpr int kHashSha1 = 2;
inline constexpr int kHashSha256 = 4;
inline constexpr int kHashSha384 = 5;
inline constexpr int kHashSha512 = 6;
inline constexpr int kHashSha224 = 7;
inline constexpr int kHashSha3_224 = 8;
inline constexpr int kHashSha3_256 = 9;
inline constexpr int kHashSha3_384 = 10;
inline constexpr int kHashSha3_512 = 11;
// HMAC algorithm identifiers of the library's key-algorithm set.
inline constexpr int kAlgHmacMd5 = 92;
inline constexpr int kAlgHmacSha1 = 93;
inline constexpr int kAlgHmacSha256 = 94;
inline constexpr int kAlgHmacSha384 = 95;
inline constexpr int kAlgHmacSha512 = 96;
inline constexpr int kAlgHmacSha224 = 97;

bool IsHMACMD5Mechanism(CK_MECHANISM_TYPE m);
bool IsHMACSHA1Mechanism(CK_MECHANISM_TYPE m);
bool IsHMACSHA2Mechanism(CK_MECHANISM_TYPE m);
bool IsHMACSHA3Mechanism(CK_MECHANISM_TYPE m);
bool IsHMACMechanism(CK_MECHANISM_TYPE m);
bool IsECDSAMechanism(CK_MECHANISM_TYPE m);
bool IsRSAMechanism(CK_MECHANISM_TYPE m);
bool IsSignVerifyGenericMechanism(CK_MECHANISM_TYPE m);
bool IsSupportedSignVerifyPssMechanism(CK_MECHANISM_TYPE m);
bool IsMultipartPssSignMechanism(CK_MECHANISM_TYPE m);
bool IsMultipartSignVerify(CK_MECHANISM_TYPE m);
// The mechanism table's signing traits of m (kSv* of operation/mechanisms.h);
// 0 for a mechanism the module does not know. A signing or verification
// operation reads them once at its start.
unsigned SignTraitsOf(CK_MECHANISM_TYPE m);
bool IsSupportedSymMechanism(CK_MECHANISM_TYPE m);
bool IsValidOaepHashAndMgf(int hash_id, int mgf_hash_id);

// The hash (or HMAC algorithm) a signature with the mechanism is computed
// over; 0 for a mechanism it does not know. Null mechanism: 0.
int Mech2SignVerifyHashAlgId(const CK_MECHANISM* mechanism);
int GetPSSHsmHashAlg(const CK_MECHANISM* mechanism);
int HashMechanismType2HsmHashAlg(CK_MECHANISM_TYPE m);
int PssMechanismType2HsmHashAlg(CK_MECHANISM_TYPE m);
int RsaPkcsMgfType2HsmHashAlg(CK_RSA_PKCS_MGF_TYPE mgf);

}  // namespace vp11

#endif  // VORAXP11_MECH_CLASS_H
