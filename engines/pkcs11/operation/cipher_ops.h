// SPDX-License-Identifier: Apache-2.0
// cipher_ops.h - encryption and decryption: symmetric keys single- and
// multi-part (the cipher runs in the HSM, which keeps the chaining state in
// the operation's key copy), RSA keys single-part.
#ifndef VORAXP11_CIPHER_OPS_H
#define VORAXP11_CIPHER_OPS_H

#include "p11_types.h"
#include "session/session.h"
#include "velkor.h"

namespace vp11 {

CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len);
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len);
CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len);
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len);
CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len);


// Library settings of a cipher mechanism.
struct CipherParams {
  DWORD mode = 0;      // 0: not set
  DWORD padding = 0;
  DWORD flags = 0;     // RAW_RSA for CKM_RSA_X_509
  bool symmetric_cbc = false;
};
CK_RV GetEncDecMechanism2LibParams(const CK_MECHANISM* mechanism, CipherParams* params);
// OAEP parameters -> the library's padding (3 SHA-1, 8 SHA-256).
CK_RV GetOaepParamsFromMechanism(const CK_MECHANISM* mechanism, DWORD* padding);

// What a successful start hands to the operation slot.
class CipherBuffer;
struct CipherStart {
  HKEYCTX key = nullptr;
  DWORD alg = 0;
  DWORD flags = 0;
  DWORD block = 0;
  CipherBuffer* buffer = nullptr;   // symmetric keys only
};
// The start shared by both directions (key copy, public-key switch for an
// RSA private key when encrypting, IV, mode and padding). On failure
// nothing is left behind.
CK_RV StartCipher(P11Session* session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool encrypt,
                  CipherStart* out);
// StartCipher, then the session's encryption or decryption operation made
// from what it prepared.
CK_RV StartCipherOperation(P11Session* session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool encrypt);

}  // namespace vp11

#endif  // VORAXP11_CIPHER_OPS_H
