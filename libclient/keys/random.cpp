// Random bytes drawn from the HSM, in requests of at most 2048 bytes.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/obj_id.h"
#include "transport/framing.h"

namespace {

int GetRandomImpl(HSESSIONCTX hSession, BYTE* pbData, DWORD dwDataLen) {
  DWORD done = 0;
  while (done < dwDataLen) {
    DWORD ask = dwDataLen - done < VQ_RANDOM_MAX_CHUNK ? dwDataLen - done : VQ_RANDOM_MAX_CHUNK;
    MSG_HEADER req(VQ_REQ_GET_RANDOM, ask);  // header only: the count rides in the length word
    int rv = SendData(hSession, &req, sizeof(req));
    if (rv < 0) {
      VQ_LOG_ERROR(hSession, rv, "Can't send data.", nullptr);
      return rv;
    }
    ReplyBuffer reply;
    rv = RecvData(hSession, reply.out(), reply.length(), 0);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(hSession, rv, "Can't receive data.", nullptr);
      return rv;
    }
    // Exactly the count asked for: more would run past the caller's buffer,
    // fewer would leave bytes that look random but are not.
    if (reply.payload_len() != ask) {
      VQ_LOG_ERROR(hSession, D_INVALID_RESPONSE, "Invalid response.", "data_len=%u expected_data_len=%u",
                   reply.payload_len(), ask);
      return D_INVALID_RESPONSE;
    }
    memcpy(pbData + done, reply.payload(), ask);
    done += ask;
  }
  return D_SUCCESS;
}

}  // namespace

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
