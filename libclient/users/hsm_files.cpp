// SPDX-License-Identifier: Apache-2.0
#include "users/hsm_files.h"

#include <vector>

#include "core/lib_log.h"
#include "keys/blob_create.h"
#include "keys/object_ops.h"
#include "vq_memory.h"
#include "transport/wire.h"

namespace {

// Stores file contents as blob objects and reads them back, each way with a buffer variant and a
// callback variant. Both writers end in mod_core_create_blob; both readers go through
// ReadFileBuffer, which wraps the object export. The callback variants hold the whole content in
// memory: a write is collected completely before the create request, and a read is fetched
// completely before the callback sees it.
constexpr DWORD kExportObjectRequest = 0;

// Passes the caller's read callback through and remembers whether it failed,
// which the collected bytes alone cannot tell from an early end.
struct ReadRelay {
  ReadLocalFileCallback_t callback;
  void* param;
  // 0 means no failure; otherwise the caller's own nonzero code, kept for the log.
  int failure;
};

// Receives the relay as param and gives the callback its original param instead.
int RelayRead(BYTE* buffer, DWORD* len, void* param, BOOL* final_flag) {
  auto* relay = static_cast<ReadRelay*>(param);
  const int rv = relay->callback(buffer, len, relay->param, final_flag);
  if (rv != 0) relay->failure = rv;
  return rv;
}

}  // namespace

int WriteFileFromCallback(HSESSIONCTX session, const char* id, DWORD size, ReadLocalFileCallback_t callback,
                          void* param) {
  if (callback == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CALLBACK, "Invalid callback function.", nullptr);
    return D_INVALID_CALLBACK;
  }
  ReadRelay relay{callback, param, 0};
  std::vector<BYTE> bytes = ReadAllFileCallbackData(size, RelayRead, &relay);
  // Must be tested before the empty check: a callback that fails at once may leave no bytes, and
  // would then be reported as an invalid file.
  if (relay.failure != 0) {
    VQ_LOG_ERROR(session, D_CALLBACK_ERROR, "ReadLocalFileCallback returned error.", "callback_rv=%d",
                 relay.failure);
    return D_CALLBACK_ERROR;
  }
  if (bytes.empty()) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid file.", nullptr);
    return D_INVALID_PARAM;
  }
  bytes.resize(size, 0);  // input that ended early: the rest is zeros
  // The resize makes the buffer exactly size bytes long, as this call requires: with size 10 and 7
  // bytes collected, 3 zeros were added.
  return mod_core_create_blob(session, kCreateBlobRequest, id, bytes.data(), size, kBlobAsIs);
}

int WriteFileBuffer(HSESSIONCTX session, const char* id, const BYTE* data, DWORD size, DWORD options) {
  return mod_core_create_blob(session, kCreateBlobRequest, id, data, size, options);
}

int ReadFileToCallback(HSESSIONCTX session, const char* id, WriteLocalFileCallback_t callback, void* param) {
  if (callback == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CALLBACK, "Invalid callback function.", nullptr);
    return D_INVALID_CALLBACK;
  }
  BYTE* data = nullptr;
  DWORD len = 0;
  VQ_RETURN_IF_ERROR(ReadFileBuffer(session, id, &data, &len));
  // An empty object is passed as a null pointer with length 0. TRUE marks this single call as the
  // last.
  const int cb = callback(len != 0 ? data : nullptr, len, param, TRUE);
  // Freed before the callback's result is examined, so both outcomes release the buffer.
  if (data != nullptr) Free(data);
  if (cb != 0) {
    VQ_LOG_ERROR(session, D_CALLBACK_ERROR, "WriteLocalFileCallback returned error.", "callback_rv=%d", cb);
    return D_CALLBACK_ERROR;
  }
  return D_SUCCESS;
}

int ReadFileBuffer(HSESSIONCTX session, const char* id, BYTE** data, DWORD* size) {
  if (id == nullptr || data == nullptr || size == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  *data = nullptr;
  *size = 0;
  const int rv = Mod_Core_Obj_Exp(session, kExportObjectRequest, id, data, size, FALSE);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't read file.", nullptr);
  return rv;
}
