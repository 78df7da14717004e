// SPDX-License-Identifier: Apache-2.0
// vq_client_helper_sc.h - sizes of the server-master-key shadows kept on
// smart cards, by shadow version.
#ifndef VQ_CLIENT_HELPER_SC_H
#define VQ_CLIENT_HELPER_SC_H

#include "velkor.h"

// Key material of one shadow: 24 bytes (version 1), 56 (version 2), else 0.
DWORD GetScMofNShadowMaterialLen(int version);
// Wire length of one shadow: the material plus position, M and N.
DWORD GetScMofNShadowLen(int version);
// True for the two M-of-N shadow types, 1 and 2.
bool IsValidMofNType(int type);
// The shadow type of a wire length: 1 for 27 bytes, 2 for 59, else 0.
int GetScMofNTypeFromShadowLen(int shadow_len);
// A card PIN: 0 when it is exactly 8 decimal digits; D_INVALID_PARAM for a
// null PIN or one of 8 characters that are not all digits;
// D_INVALID_DATA_LENGTH for any other length.
int CheckScPin(const char* pin);

#endif  // VQ_CLIENT_HELPER_SC_H
