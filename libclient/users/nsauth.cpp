// SPDX-License-Identifier: Apache-2.0
#include "users/nsauth.h"

#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_client_helper_sc.h"

namespace {

// Checks and sends the M-of-N authorization state of a partition. ModStatSetNsAuthState runs
// CheckStatSetNsAuthStateParams first, because only then is it known that shadows[0] can be read.
// The version of that first shadow then picks both the request code and the number of bytes sent
// for each shadow, which is why the check refuses a mixed set.
constexpr DWORD kMaxNsAuthAcl = 32;
constexpr int kShadowV1 = 1;
constexpr int kShadowV2 = 2;

}  // namespace

// The mask has to fit in the low five bits: 0x1F passes, 0x20 does not.
bool IsValidSetNsAuthAcl(DWORD acl) { return acl < kMaxNsAuthAcl; }
bool IsValiDNSAuthSetState(BYTE state) { return state >= 1 && state <= 5; }
DWORD GetNsAuthSetAapFromVersion(int version) {
  // Any version other than 1 gets the second code, so the version must have been checked before.
  return version == kShadowV1 ? VQ_REQ_SET_NSAUTH_STATE_V1 : VQ_REQ_SET_NSAUTH_STATE;
}

int CheckStatSetNsAuthStateParams(DWORD acl, BYTE state, const VQ_SC_M_OF_N_SHADOW* shadows, DWORD shadows_count) {
  if (!IsValidSetNsAuthAcl(acl)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid ACL value.", "acl=0x%08x", acl);
    return D_INVALID_PARAM;
  }
  if (!IsValiDNSAuthSetState(state)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid state value.", "state=%u", state);
    return D_INVALID_PARAM;
  }
  // Has to come before the first read of shadows[0] below.
  if (shadows == nullptr || shadows_count == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows value.", "shadows_count=%u", shadows_count);
    return D_INVALID_PARAM;
  }
  const int version = shadows[0].nVersion;
  if (version != kShadowV1 && version != kShadowV2) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows value.", "version=%d", version);
    return D_INVALID_PARAM;
  }
  // Entry 0 is the reference, so the loop starts at 1 and a single shadow skips it.
  for (DWORD i = 1; i < shadows_count; ++i) {
    if (shadows[i].nVersion != version) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid shadows value.", "index=%u version=%d first_version=%d", i,
                   shadows[i].nVersion, version);
      return D_INVALID_PARAM;
    }
  }
  return D_SUCCESS;
}

int ModStatSetNsAuthState(HSESSIONCTX session, DWORD acl, BYTE state, const VQ_SC_M_OF_N_SHADOW* shadows,
                          DWORD shadows_count) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p acl=0x%08x state=%u shadows=%p shadows_count=%lu", session, acl,
              state, static_cast<const void*>(shadows), static_cast<unsigned long>(shadows_count));
  if (int rv = CheckStatSetNsAuthStateParams(acl, state, shadows, shadows_count); rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  const int version = shadows[0].nVersion;
  const DWORD shadow_len = GetScMofNShadowLen(version);
  // The record and every shadow in one write (one TLS record).
  vq::wire::Request req(GetNsAuthSetAapFromVersion(version));
  req.U32(acl).U8(state);
  // The shadows follow the 5-byte record with no count or separator. Two shadows of 59 bytes make
  // 5 + 2 * 59 = 123 bytes.
  for (DWORD i = 0; i < shadows_count; ++i) req.Bytes(shadows[i].pbShadow, shadow_len);
  const int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
  return rv;
}
