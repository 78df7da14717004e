// SPDX-License-Identifier: Apache-2.0
// slot_token.h - the one slot (1) and its token, described from the HSM's
// PKCS#11 information read over an anonymous session of its own.
#ifndef VORAXP11_SLOT_TOKEN_H
#define VORAXP11_SLOT_TOKEN_H

#include <string_view>

#include "p11_types.h"

namespace vp11 {

inline constexpr const char* kLabelFallback = "Velkor HSM";
inline constexpr const char* kManufacturerFallback = "Velkor networks";
inline constexpr CK_FLAGS kTokenFlags =
    CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_CLOCK_ON_TOKEN | CKF_TOKEN_INITIALIZED;
inline constexpr CK_FLAGS kTokenFlagsUnreachable = CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED;

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
// Fills the token description; returns the library code (0 or the first failure).
int P11HSM2TokenInfo(CK_TOKEN_INFO* info);

// The HSM's firmware version text ("5.7.0.0-12"): its first two numbers,
// each a byte. Anything else (a number past 255 included) reads as 0.0.
CK_VERSION FirmwareVersionFromText(std::string_view text);
// The HSM's hardware version text: the two characters before the last are
// the major number (decimal), the last one is the minor byte as it is.
CK_VERSION HardwareVersionFromText(std::string_view text);

}  // namespace vp11

#endif  // VORAXP11_SLOT_TOKEN_H
