// SPDX-License-Identifier: Apache-2.0
// key_transfer.h - keys leaving the HSM encrypted under a key-encryption
// key of the HSM (wrapping), coming back as new HSM objects (unwrapping),
// and keys derived from a base key.
#ifndef VORAXP11_KEY_TRANSFER_H
#define VORAXP11_KEY_TRANSFER_H

#include "p11_types.h"
#include "velkor.h"

namespace vp11 {

CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrapped_len);

CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                  CK_BYTE_PTR wrapped, CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key);
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);

// The KEK settings of a wrapping mechanism, the same in both directions.
struct KekSettings {
  bool known = false;            // the mechanism is in the table
  bool set_padding = false;
  DWORD padding = 0;
  DWORD mode = 0;                // 0: left alone
  const BYTE* iv = nullptr;
  DWORD iv_len = 0;
  bool oaep = false;             // forces WRAPPED_KEY_BLOB
};
CK_RV GetKekSettings(const CK_MECHANISM* mechanism, KekSettings* out);
int ApplyKekSettings(HKEYCTX kek, const KekSettings& settings);

}  // namespace vp11

#endif  // VORAXP11_KEY_TRANSFER_H
