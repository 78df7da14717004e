#include "admin/adm_operation.h"

#include "core/lib_log.h"
#include "session/session_ctx.h"

namespace {

constexpr int32_t kSessionReady = 1;

// Codes of the table whose senders this build does not have yet.
bool IsPendingOperation(DWORD param) {
  switch (param) {
    case 8: case 25: case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 40:
    case 41: case 42: case 43: case 44: case 45: case 46: case 47: case 48: case 49: case 50: case 54:
    case 55: case 56: case 57:
      return true;
    default:
      return false;
  }
}

const char* DeprecatedName(DWORD param) {
  switch (param) {
    case AO_ADD_CLUSTER_LIST: return "AO_ADD_CLUSTER_LIST (DEPRECATED!)";
    case AO_DEL_CLUSTER_LIST: return "AO_DEL_CLUSTER_LIST (DEPRECATED!)";
    case AO_GET_CLUSTER_LIST: return "AO_GET_CLUSTER_LIST (DEPRECATED!)";
    case AO_RST_CLUSTER_LIST: return "AO_RST_CLUSTER_LIST (DEPRECATED!)";
    default: return nullptr;
  }
}

}  // namespace

int AdmOperation(HSESSIONCTX session, DWORD param, BYTE* data, DWORD data_len, DWORD flags) {
  (void)data;
  (void)data_len;
  SESSION_CTX* ctx = AsSession(session);
  if (ctx->nState != kSessionReady) {
    VQ_LOG_ERROR(session, D_INVALID_STATE, "Invalid session state.", nullptr);
    return D_INVALID_STATE;
  }
  if (const char* name = DeprecatedName(param)) {
    VQ_LOG_ERROR(session, D_DEPRECATED, name, nullptr);
    return D_DEPRECATED;
  }
  if (param == AO_KEEPALIVE) {
    VQ_LOG_STEP(session, "Param: AO_KEEPALIVE", nullptr);
    VQ_LOG_STEP(session, "Sending probing request.", nullptr);
    if (ctx->engine == nullptr || ctx->engine->Mod_Core_Probe == nullptr) return D_INVALID_STATE;
    return ctx->engine->Mod_Core_Probe(session, flags);
  }
  if (IsPendingOperation(param)) {
    VQ_LOG_ERROR(session, D_NOT_IMPLEMENTED, "Operation not available in this build.", "param=%u", param);
    return D_NOT_IMPLEMENTED;
  }
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "param=%u", param);
  return D_INVALID_PARAM;
}
