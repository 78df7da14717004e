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
