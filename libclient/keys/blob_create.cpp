// SPDX-License-Identifier: Apache-2.0
#include "keys/blob_create.h"

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_ossl_helper.h"

namespace {

// Sends a file to the HSM as a named blob under one of two request codes, and gathers file bytes
// from a read callback. mod_core_create_blob checks its parameters, tries to turn the file into
// DER unless told to leave it, and sends the converted or the original bytes.
// ReadAllFileCallbackData is independent of that path. The request name exists for the log, which
// is written before the code is checked, so any other code needs a text as well.
const char* BlobRequestName(DWORD code) {
  if (code == kCreateBlobRequest) return "CORE_CREATE_BLOB";
  if (code == kSpbCreateBlobRequest) return "SPB_CREATE_BLOB";
  return "UNKNOWN";
}

int SendCreateBlob(HSESSIONCTX session, DWORD code, const char* name, const BYTE* data, DWORD data_len) {
  vq::wire::Request req(code);
  // The length field and the trailing bytes must describe the same buffer, so callers change data
  // and data_len together.
  req.ObjId(name, {.text = "Failed to generate header.", .flag_long = true}).U32(data_len).Trailing(data, data_len);
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

}  // namespace

int mod_core_create_blob(HSESSIONCTX session, DWORD code, const char* name, const BYTE* data, DWORD data_len,
                         DWORD options) {
  VQ_LOG_ENTRY(session, "session_ptr=%p aap=\"%s\" file_id=\"%.50s\" file_ptr=%p file_len=%u options=%u", session,
               BlobRequestName(code), name != nullptr ? name : "NULL", static_cast<const void*>(data), data_len,
               options);
  int rv = D_SUCCESS;
  if (!CheckCreateBlobParams(session, code, name, data, data_len, options, &rv)) {
    VQ_LOG_ERROR_END(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  // Declared outside the block because data may point into it until the request has been sent.
  ByteVector converted;
  // The converter takes an int length, so a file above INT32_MAX skips conversion and is sent as
  // it came.
  if ((options & kBlobAsIs) == 0 && data_len <= static_cast<DWORD>(INT32_MAX)) {
    converted = Convert2Der(data, static_cast<int>(data_len), (options & kBlobChainPkcs7) != 0);
    // An empty result means nothing was converted; the original bytes are then sent and the call
    // does not fail.
    if (!converted.empty()) {
      data = converted.data();
      data_len = static_cast<DWORD>(converted.size());
    }
  }
  rv = SendCreateBlob(session, code, name, data, data_len);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// Returns true exactly when *rv is D_SUCCESS. The code is preset to D_INVALID_PARAM after the
// session check, so each later refusal only logs and returns.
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
  // kBlobAsIs is the largest value allowed, so combining it with any further bit gives a larger
  // number and is refused.
  if (options > kBlobAsIs) {
    VQ_LOG_ERROR(session, *rv, "Invalid options.", "options=%u", options);
    return false;
  }
  *rv = D_SUCCESS;
  return true;
}

// total is an upper limit, not a promise: with 100 asked for and deliveries of 60 and then 30
// marked final, the result has 90 bytes. An error gives an empty vector, the same as no input, so
// the caller cannot tell them apart.
std::vector<BYTE> ReadAllFileCallbackData(DWORD total, ReadFileCallback callback, void* param) {
  std::vector<BYTE> out;
  if (total == 0 || callback == nullptr) return out;
  out.resize(total);
  DWORD offset = 0;
  BOOL final = FALSE;
  while (offset < total && !final) {
    // Carries the room left into the callback and the number of bytes delivered out of it.
    DWORD len = total - offset;
    const DWORD offered = len;
    const int rv = callback(out.data() + offset, &len, param, &final);
    if (rv != 0) {
      VQ_LOG_ERROR(nullptr, rv, "Read callback returned an error.", "callback_error=%d", rv);
      return {};
    }
    // Keeps offset from passing total, which would make the final resize report bytes that are not
    // there.
    if (len > offered) {
      VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Read callback delivered more than it was offered.",
                   "offered=%u delivered=%u", offered, len);
      return {};
    }
    // Added before the loop tests final, so bytes delivered together with the end mark are kept.
    offset += len;
    // A call that delivers nothing and does not end the input would repeat
    // forever: the input is taken as ended.
    if (len == 0) break;
  }
  out.resize(offset);
  return out;
}
