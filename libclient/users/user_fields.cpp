// SPDX-License-Identifier: Apache-2.0
#include "users/user_fields.h"

#include <cstring>

#include "core/session_context.h"

namespace vq::users {

// Bounded length checks for user ids, and the writer that puts a checked id into a request.
// Lengths are measured with strnlen, so a missing terminator does not send the scan past its
// limit.
size_t FieldTextLen(const char* field, size_t field_size) { return field == nullptr ? 0 : strnlen(field, field_size); }

int CheckUserId(const char* id) {
  if (id == nullptr) return D_INVALID_PARAM;
  const size_t len = strnlen(id, kMaxUserText + 1);
  return len == 0 || len > kMaxUserText ? D_INVALID_PARAM : D_SUCCESS;
}

int CheckUserIdField(const char (&field)[VQ_USER_ID_FIELD]) {
  const size_t len = FieldTextLen(field, VQ_USER_ID_FIELD);
  return len == 0 || len > kMaxUserText ? D_INVALID_PARAM : D_SUCCESS;
}

vq::wire::Request& PutUserId(vq::wire::Request& req, const char* id) {
  // A bad id fails the request instead of adding a cut field, so callers can go on chaining
  // fields.
  if (int rv = CheckUserId(id); rv != D_SUCCESS) return req.Fail(rv);
  return req.TextField(id, VQ_USR_FIELD, D_INVALID_PARAM);
}

bool IsEncryptedSession(HSESSIONCTX session) {
  const SESSION_CTX* ctx = AsSession(session);
  return ctx != nullptr && ctx->fSessionEncrypted != 0;
}

}  // namespace vq::users
