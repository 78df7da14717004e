#include "keys/blob_create.h"

#include "core/checks.h"
#include "core/lib_log.h"

bool CheckCreateBlobParams(HSESSIONCTX session, DWORD code, const char* name, const BYTE* data, DWORD data_len,
                           DWORD options, int* rv) {
  *rv = CheckSession(session);
  if (*rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, *rv, "Invalid context.", nullptr);
    return false;
  }
  *rv = D_INVALID_PARAM;
  if (code != kCreateBlobRequest && code != kSpbCreateBlobRequest) {
    VQ_LOG_ERROR(session, *rv, "Invalid AAP code.", "aap=%u", code);
    return false;
  }
  if (name == nullptr) {
    VQ_LOG_ERROR(session, *rv, "Invalid file id.", "file_id_ptr=%p", static_cast<const void*>(name));
    return false;
  }
  if (data == nullptr || data_len == 0) {
    VQ_LOG_ERROR(session, *rv, "Invalid file.", "file_ptr=%p file_size=%u", static_cast<const void*>(data), data_len);
    return false;
  }
  if (options > kBlobAsIs) {
    VQ_LOG_ERROR(session, *rv, "Invalid options.", "options=%u", options);
    return false;
  }
  *rv = D_SUCCESS;
  return true;
}

std::vector<BYTE> ReadAllFileCallbackData(DWORD total, ReadFileCallback callback, void* param) {
  std::vector<BYTE> out;
  if (total == 0 || callback == nullptr) return out;
  out.resize(total);
  DWORD offset = 0;
  BOOL final = FALSE;
  while (offset < total && !final) {
    DWORD len = total - offset;
    const DWORD offered = len;
    const int rv = callback(out.data() + offset, &len, param, &final);
    if (rv != 0) {
      VQ_LOG_ERROR(nullptr, rv, "Read callback returned an error.", "callback_error=%d", rv);
      return {};
    }
    if (len > offered) {
      VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Read callback delivered more than it was offered.",
                   "offered=%u delivered=%u", offered, len);
      return {};
    }
    offset += len;
    // A call that delivers nothing and does not end the input would repeat
    // forever: the input is taken as ended.
    if (len == 0) break;
  }
  out.resize(offset);
  return out;
}
