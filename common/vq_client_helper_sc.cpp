#include "vq_client_helper_sc.h"

namespace {
constexpr DWORD kShadowHeadLen = 3;  // position, M, N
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

DWORD GetScMofNShadowLen(int version) { return GetScMofNShadowMaterialLen(version) + kShadowHeadLen; }
