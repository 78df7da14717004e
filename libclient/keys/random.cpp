// Random bytes drawn from the HSM, in requests of at most 2048 bytes.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "transport/wire.h"

namespace {

int GetRandomImpl(HSESSIONCTX hSession, BYTE* pbData, DWORD dwDataLen) {
  DWORD done = 0;
  while (done < dwDataLen) {
    DWORD ask = dwDataLen - done < VQ_RANDOM_MAX_CHUNK ? dwDataLen - done : VQ_RANDOM_MAX_CHUNK;
    // Header only: the count rides in the length word.
    vq::wire::Request req(VQ_REQ_GET_RANDOM);
    req.LengthFlags(ask);
    // Exactly the count asked for: more would run past the caller's buffer,
    // fewer would leave bytes that look random but are not.
    VQ_RETURN_IF_ERROR(vq::wire::Exchange(hSession, req, vq::wire::ExactSize{pbData + done, ask}));
    done += ask;
  }
  return D_SUCCESS;
}

}  // namespace

int GetRandomBytes(HSESSIONCTX session, BYTE* data, DWORD len) {
  if (len == 0) return D_SUCCESS;
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid context.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (data == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Data cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  return GetRandomImpl(session, data, len);
}

int DGetRandom(HSESSIONCTX hSession, BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p data_ptr=%p data_len=%u", hSession, pbData, dwDataLen);
  int rv = D_SUCCESS;
  if (dwDataLen == 0) {
    VQ_LOG_FN(Logger::kDebug, __func__, hSession, Logger::kEnd, rv, true, "Zero length asked.", nullptr);
    return rv;
  }
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(hSession, rv, "Invalid context.", nullptr);
  } else if (pbData == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Data cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return GetRandomImpl(hSession, pbData, dwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
