// HSM files: the bytes of a blob object written from and read into the
// caller's callbacks.
#include <cstring>
#include <vector>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/blob_create.h"
#include "keys/object_ops.h"

// Moves a file between caller callbacks and an HSM blob object. Writing gathers the supplier's
// bytes in a vector and creates the blob under the file id; reading exports the object and hands
// its bytes to the caller's callback in one call. Both bodies run inside GuardedCall, whose result
// is logged and returned.
int DWriteFile(HSESSIONCTX hSession, char* szFileId, DWORD dwFileSize, ReadLocalFileCallback ReadLocalFileCallback,
               void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_path=\"%.50s\" file_len=%u read_local_file_callback_ptr=%p", hSession,
               szFileId != nullptr ? szFileId : "NULL", dwFileSize, reinterpret_cast<void*>(ReadLocalFileCallback));
  const int rv = vq::GuardedCall([&] {
    std::vector<BYTE> data = ReadAllFileCallbackData(dwFileSize, ReadLocalFileCallback, pParam);
    // A supplier that ended early still gives a file of the announced size.
    if (!data.empty() && data.size() < dwFileSize) data.resize(dwFileSize, 0);
    // With an announced size of 100, a supplier that gave 60 bytes is stored as 100; one that gave
    // none yields a null pointer and length 0, so the length never exceeds the bytes held.
    return mod_core_create_blob(hSession, kCreateBlobRequest, szFileId, data.empty() ? nullptr : data.data(),
                                data.empty() ? 0 : dwFileSize, kBlobAsIs);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DReadFile(HSESSIONCTX hSession, char* szFileId, WriteLocalFileCallback WriteLocalFileCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p file_id=\"%.50s\" write_local_file_callback_ptr=%p param=%p", hSession,
               szFileId != nullptr ? szFileId : "NULL", reinterpret_cast<void*>(WriteLocalFileCallback), pParam);
  const int rv = vq::GuardedCall([&] {
    // Checked before the export, so nothing is fetched that would need freeing. The cast keeps the
    // lambda's deduced return type int on every path.
    if (WriteLocalFileCallback == nullptr) return static_cast<int>(D_INVALID_PARAM);
    BYTE* data = nullptr;
    DWORD data_len = 0;
    int code = Mod_Core_Obj_Exp(hSession, 0, szFileId, &data, &data_len, FALSE);
    if (code != D_SUCCESS) {
      VQ_LOG_ERROR(hSession, code, "Can't read file.", nullptr);
      return code;
    }
    const int cb = WriteLocalFileCallback(data_len != 0 ? data : nullptr, data_len, pParam, TRUE);
    if (cb != 0) VQ_LOG_ERROR(hSession, cb, "WriteLocalFileCallback returned error.", "value=%d", cb);
    // The callback gets the exported buffer itself, not a copy, so the pointer it received is dead
    // after this.
    DFree(data);
    return static_cast<int>(D_SUCCESS);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
