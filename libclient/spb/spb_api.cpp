// Exported SPB functions: log, check the arguments, call the internal code,
// log the exit.
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "spb/spb_names.h"

namespace {
const char* Text(const char* s) { return s != nullptr ? s : "NULL"; }
}  // namespace

int DSPBCalculateObjectId(const char* szISPB, const char* szDomain, DWORD dwKeyType, char* szOutObjName,
                          DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ispb=\"%.20s\" domain=\"%.20s\" key_type=%u out=%p param=%u", Text(szISPB), Text(szDomain),
               dwKeyType, static_cast<void*>(szOutObjName), dwParam);
  int rv = D_SUCCESS;
  if (dwKeyType != SPB_KEY_TYPE_KEY && dwKeyType != SPB_KEY_TYPE_CERT)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid key type.", "key_type=%u", dwKeyType);
  else if (szISPB == nullptr || szOutObjName == nullptr)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  else
    rv = vq::GuardedCall([&] {
      EncodeSPBObjectName(nullptr, szISPB, szDomain, dwKeyType, szOutObjName);
      return D_SUCCESS;
    });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
