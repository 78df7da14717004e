// SPDX-License-Identifier: Apache-2.0
#include "vq_client_helper_sc.h"

#include <cstring>
#include <initializer_list>

namespace {
// Turns a shadow version into its material and wire length, finds the type of a wire length by
// trying both versions, and checks a card PIN's length before its digits.
constexpr DWORD kShadowHeadLen = 3;  // position, M, N
constexpr size_t kScPinLen = VQ_SC_PIN_LEN;
}

DWORD GetScMofNShadowMaterialLen(int version) {
  switch (version) {
    case VQ_SC_SHADOW_V1:
      return VQ_SC_SHADOW_V1_MATERIAL;
    case VQ_SC_SHADOW_V2:
      return VQ_SC_SHADOW_V2_MATERIAL;
    default:
      return 0;
  }
}

// An unknown version gives 3, not 0, so a zero test does not detect it here.
DWORD GetScMofNShadowLen(int version) { return GetScMofNShadowMaterialLen(version) + kShadowHeadLen; }

bool IsValidMofNType(int type) { return type == VQ_SC_SHADOW_V1 || type == VQ_SC_SHADOW_V2; }

int GetScMofNTypeFromShadowLen(int shadow_len) {
  for (int type : {VQ_SC_SHADOW_V1, VQ_SC_SHADOW_V2}) {
    if (shadow_len == static_cast<int>(GetScMofNShadowLen(type))) return type;
  }
  return 0;
}

int CheckScPin(const char* pin) {
  if (pin == nullptr) return D_INVALID_PARAM;
  // Looks at no more than 9 characters, enough to tell 8 from longer.
  if (strnlen(pin, kScPinLen + 1) != kScPinLen) return D_INVALID_DATA_LENGTH;
  for (size_t i = 0; i < kScPinLen; ++i) {
    if (pin[i] < '0' || pin[i] > '9') return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}
