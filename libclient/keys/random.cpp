// SPDX-License-Identifier: Apache-2.0
// Random bytes drawn from the HSM, in requests of at most 2048 bytes.
#include "keys/random.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/key_gen.h"
#include "transport/wire.h"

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

