// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_request.h"

#include "core/lib_log.h"

namespace eft {

// Counting stops at the field size, so a text with no terminator is not read beyond it; that is
// why the log says len>=. A 33-byte field takes 32 characters and refuses 33, as the terminator
// must fit too.
int CheckText(HSESSIONCTX session, const char* text, size_t field, const char* message) {
  if (text == nullptr) return D_SUCCESS;
  const size_t len = strnlen(text, field);
  if (len < field) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, message, "len>=%zu max_len=%zu", len, field - 1);
  return D_INVALID_DATA_LENGTH;
}

int CheckFill(HSESSIONCTX session, const char* text, size_t field, const char* message) {
  if (text == nullptr) return D_SUCCESS;
  // One byte more than the field is examined, to tell a text that just fills it from a longer one:
  // for a 50-byte field 50 characters pass and 51 are refused.
  const size_t len = strnlen(text, field + 1);
  if (len <= field) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, message, "len>%zu max_len=%zu", field, field);
  return D_INVALID_DATA_LENGTH;
}

int Require(HSESSIONCTX session, const void* arg, const char* what) {
  if (arg != nullptr) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", "%s=NULL", what);
  return D_INVALID_PARAM;
}

int InvalidReply(HSESSIONCTX session, const char* why) {
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid response.", "reason=\"%s\"", why);
  return D_INVALID_RESPONSE;
}

int StatusReply(HSESSIONCTX session, const vq::wire::Request& req) {
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

int WholeReply(HSESSIONCTX session, const vq::wire::Request& req, vq::SecureVector* out) {
  return vq::wire::Exchange(session, req, vq::wire::GrowSecure{out});
}

int FixedReply(HSESSIONCTX session, const vq::wire::Request& req, void* out, size_t size) {
  // Read into our own buffer first: a reply that breaks off half way must
  // not leave half a value in the caller's output.
  vq::SecureVector reply(size);
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::ExactSize{reply.data(), size}));
  // With size 0 the pointers may be null, and memcpy must not be given null even for no bytes.
  if (size != 0) std::memcpy(out, reply.data(), size);
  return D_SUCCESS;
}

int CallerBufferReply(HSESSIONCTX session, const vq::wire::Request& req, void* buf, DWORD* len) {
  vq::SecureVector reply;
  // A failed exchange returns here, before *len is touched, so the caller's length survives a
  // refusal by the HSM.
  VQ_RETURN_IF_ERROR(WholeReply(session, req, &reply));
  // The capacity has to be saved before *len is overwritten with the payload length. Capacity 9
  // and a 10-byte reply: *len becomes 10, and 9 < 10 gives D_MORE_DATA.
  const DWORD have = *len;
  *len = static_cast<DWORD>(reply.size());
  if (buf == nullptr) return D_SUCCESS;
  if (have < reply.size()) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Output buffer too small.", "buffer_len=%u expected_len=%zu", have,
                 reply.size());
    return D_MORE_DATA;
  }
  if (!reply.empty()) std::memcpy(buf, reply.data(), reply.size());
  return D_SUCCESS;
}

}  // namespace eft
