// SPDX-License-Identifier: Apache-2.0
#include "users/atoken.h"

#include <cstring>
#include <vector>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "users/listing.h"
#include "users/user_fields.h"
#include "vq_aap.h"
#include "vq_secure.h"

namespace {

// Serves two requests: one works on access tokens, with op choosing between a single record and a
// listing, the other queries or cleans the token cache. Mod_Core_A_Token checks its arguments
// before anything is sent and builds the body. It then either makes one exchange and rewrites the
// caller's record from the reply, or runs a listing that feeds the callback item by item. Both
// paths check the payload size and then go through PayloadToToken, and the local payload copies
// are wiped after use.
bool IsSingleTokenOp(BYTE op) { return op == 1 || op == 2 || op == 4 || op == 5; }
// These ops must bring a token back, which has two effects: the session has to be encrypted, and
// an empty reply is an error instead of a success.
bool ReturnsNewToken(BYTE op) { return op == 1 || op == 4; }

// The caller's record rebuilt from a reply: the session's user (tokens
// always belong to it), the key and the expiry.
void PayloadToToken(HSESSIONCTX session, const CORE_A_TOKEN_payload& payload, VQ_A_TOKEN_FULL* token) {
  // Clears the old key along with everything else, so this may run only after the request has
  // copied the key and expiry out of the same record.
  vq::SecureZero(token, sizeof(*token));
  std::memcpy(token->stAToken.pcUserName, AsSession(session)->szUserName, sizeof(token->stAToken.pcUserName));
  std::memcpy(token->stAToken.pbKey, payload.pbKey, sizeof(payload.pbKey));
  token->qwExpiration = payload.qwExpiration;
}

// A token reply: empty (revocations may say nothing) or exactly one token.
int ReadTokenPayload(const vq::SecureVector& reply, bool must_carry_token, CORE_A_TOKEN_payload* out) {
  // Leaves *out untouched, so the caller must have initialised it.
  if (reply.empty() && !must_carry_token) return D_SUCCESS;
  if (reply.size() != sizeof(*out)) return D_INVALID_RESPONSE;
  std::memcpy(out, reply.data(), sizeof(*out));
  return D_SUCCESS;
}

}  // namespace

int Mod_Core_A_Token(HSESSIONCTX session, BYTE op, VQ_A_TOKEN_FULL* token, funcListAKeysCallback callback,
                     void* callback_param) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p op=%d atoken_ptr=%p callback_ptr=%p callback_param_ptr=%p", session,
              op, static_cast<void*>(token), reinterpret_cast<void*>(callback), callback_param);
  // Ops 1, 2, 4 and 5 need the record and op 3 needs the callback; any other value, such as 0 or
  // 6, is refused here before a request exists.
  if (IsSingleTokenOp(op)) {
    if (token == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter. AToken cannot be NULL for ISSUE and REVOKE operations.",
                   nullptr);
      return D_INVALID_PARAM;
    }
  } else if (op == 3) {
    if (callback == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter. CallBack cannot be NULL for LIST operation.",
                   nullptr);
      return D_INVALID_PARAM;
    }
  } else {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid operation mode.", "op=%d", op);
    return D_INVALID_PARAM;
  }
  if (ReturnsNewToken(op) && !vq::users::IsEncryptedSession(session)) {
    VQ_LOG_ERROR(session, D_INVALID_CLEAR_OP, "This command requires encrypted connection.", nullptr);
    return D_INVALID_CLEAR_OP;
  }

  vq::wire::Request req(VQ_REQ_A_TOKEN);
  req.U8(op);
  if (IsSingleTokenOp(op)) {
    // For revocations the key and expiry in the caller's record are the input. A listing has no
    // record, so zeros of one payload's size follow the op byte instead.
    req.Bytes(token->stAToken.pbKey, sizeof(token->stAToken.pbKey)).U64(token->qwExpiration);
  } else {
    req.Zeros(sizeof(CORE_A_TOKEN_payload));
  }

  if (IsSingleTokenOp(op)) {
    vq::SecureVector reply;
    vq::wire::ReplyHeader header;
    VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply}, {.header = &header}));
    // A reply with a nonzero id is reported as a notification, and the caller's record keeps its
    // contents.
    if (header.id != 0) {
      VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "reply_id=%u", header.id);
      return D_ERROR_NOTIFY;
    }
    // Must start zeroed: after op 2 with an empty reply, the caller's record ends up with the user
    // name, an all-zero key and expiry 0.
    CORE_A_TOKEN_payload payload{};
    int rv = ReadTokenPayload(reply, ReturnsNewToken(op), &payload);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Invalid token reply.", "payload_len=%zu", reply.size());
      return rv;
    }
    PayloadToToken(session, payload, token);
    vq::SecureZero(&payload, sizeof(payload));
    return D_SUCCESS;
  }

  vq::wire::ListingHooks hooks;
  // The item is wiped before its size is judged, so a malformed one is cleared too. Wiping changes
  // the bytes but not the length, which is why the error log can still print item.size().
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    CORE_A_TOKEN_payload payload{};
    const bool ok = item.size() == sizeof(payload);
    if (ok) std::memcpy(&payload, item.data(), sizeof(payload));
    vq::SecureZero(item.data(), item.size());
    if (!ok) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid token reply.", "payload_len=%zu", item.size());
      return D_INVALID_RESPONSE;
    }
    VQ_A_TOKEN_FULL full{};
    PayloadToToken(session, payload, &full);
    // The record lives on this stack frame and is wiped as soon as the callback returns, so a
    // callback must copy whatever it wants to keep.
    callback(&full, callback_param, FALSE);
    vq::SecureZero(&full, sizeof(full));
    vq::SecureZero(&payload, sizeof(payload));
    return D_SUCCESS;
  };
  // The closing call carries a null record and TRUE, so callbacks must test one of them before
  // reading the record.
  hooks.on_final = [&] { callback(nullptr, callback_param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}

// The option is sent along and also decides the expected reply: one DWORD for the count, no data
// for the GC option. An unknown option fails without an exchange.
int Mod_Stat_A_Token_Cache(HSESSIONCTX session, DWORD option, DWORD* out_data) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p option=%d out_data_ptr=%p", session, static_cast<int>(option),
              static_cast<void*>(out_data));
  vq::wire::Request req(VQ_REQ_A_TOKEN_CACHE);
  req.LengthFlags(option);
  if (option == VQ_ATOKEN_CACHE_GET_COUNT) {
    if (out_data == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Out data cannot be NULL for VQ_ATOKEN_CACHE_GET_COUNT option.",
                   "option=%u out_data=%p", option, static_cast<void*>(out_data));
      return D_INVALID_PARAM;
    }
    // Received into a local so that *out_data changes only when the exchange succeeded.
    DWORD count = 0;
    VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Exact{&count}));
    *out_data = count;
    return D_SUCCESS;
  }
  // out_data plays no part here and may be null.
  if (option == VQ_ATOKEN_CACHE_GC) return vq::wire::Exchange(session, req, vq::wire::ExactSize{nullptr, 0});
  VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid option value.", "option=%u", option);
  return D_INVALID_PARAM;
}
