// SPDX-License-Identifier: Apache-2.0
#include "bchain/bchain_common.h"

#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/lib_log.h"

namespace vq::bchain {

// Returns the code that CheckFQNKeyId puts in rv. The log names the field through what and prints
// at most 50 characters of the name.
int CheckFieldName(HSESSIONCTX session, const char* id, const char* what) {
  int rv = D_SUCCESS;
  if (!CheckFQNKeyId(id, rv, false)) {
    VQ_LOG_ERROR(session, rv, "Invalid key name length.", "%s=\"%.50s\" max_len=%zu", what, Text(id),
                 kMaxFQNKeyIdLen);
  }
  return rv;
}

int InvalidReply(HSESSIONCTX session, const char* what, size_t len) {
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response from server.", "%s reply_len=%zu", what, len);
  return D_INVALID_RESPONSE;
}

// Receives into the library's own buffer. D_MORE_DATA here means that the reply exceeded that
// buffer, which the caller cannot cure with a larger one, so it becomes D_INVALID_RESPONSE.
int ExchangeAside(HSESSIONCTX session, const vq::wire::Request& req, BYTE* aside, DWORD room, DWORD* got,
                  const char* what) {
  *got = room;
  const int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{aside, got});
  if (rv == D_MORE_DATA) return InvalidReply(session, what, *got);
  return rv;
}

// On entry *out_len is the caller's room, on return the reply length. With room for 16 and a reply
// of 32, nothing is copied, *out_len becomes 32 and D_MORE_DATA is returned.
int ToCaller(HSESSIONCTX session, const BYTE* reply, DWORD len, BYTE* out, DWORD* out_len) {
  if (*out_len < len) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Buffer too small.", "data_len=%u expected_data_len=%u", *out_len, len);
    *out_len = len;
    return D_MORE_DATA;
  }
  // An empty reply may come with null pointers, which memcpy must not be given.
  if (len != 0) memcpy(out, reply, len);
  *out_len = len;
  return D_SUCCESS;
}

// Room is checked before the exact size: with a capacity of 18, a reply of 20 gives D_MORE_DATA
// and one of 10 gives D_INVALID_RESPONSE. len may be null.
int ExchangeKeyInfo(HSESSIONCTX session, const vq::wire::Request& req, void* out, DWORD capacity, DWORD* len) {
  std::vector<BYTE> reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Grow{&reply}));
  const size_t got = reply.size();
  if (got > capacity) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Buffer too small.", "data_len=%u expected_data_len=%zu", capacity, got);
    if (len != nullptr) *len = static_cast<DWORD>(got);
    return D_MORE_DATA;
  }
  if (got != sizeof(VQ_BCHAIN_KEY_INFO)) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid key information length.", "reply_len=%zu expected_len=%zu",
                 got, sizeof(VQ_BCHAIN_KEY_INFO));
    return D_INVALID_RESPONSE;
  }
  memcpy(out, reply.data(), sizeof(VQ_BCHAIN_KEY_INFO));
  if (len != nullptr) *len = sizeof(VQ_BCHAIN_KEY_INFO);
  return D_SUCCESS;
}

}  // namespace vq::bchain
