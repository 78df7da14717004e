// SPDX-License-Identifier: Apache-2.0
#include "oath/oath_wire.h"

#include <cstring>

#include "core/lib_log.h"

namespace vq::oath {

// Sends an OATH request and vets what comes back, in two stages: ExchangeOath deals with the
// transport result and the header id, and TakeOtpReply then checks the payload bytes where an OTP
// is expected. PutOtp works on the sending side, adding an OTP field to a request before it goes
// out.
int ExchangeOath(HSESSIONCTX session, const vq::wire::Request& req, vq::SecureVector* reply) {
  vq::wire::ReplyHeader header;
  int rv;
  if (reply != nullptr) {
    rv = vq::wire::Exchange(session, req, vq::wire::GrowSecure{reply}, {.header = &header});
  } else {
    rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{}, {.header = &header});
  }
  if (rv != D_SUCCESS) return rv;
  if (header.id != 0) {
    // The payload has already been stored by now, so it is emptied to keep a notification's bytes
    // from being taken for an answer.
    if (reply != nullptr) reply->clear();
    VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  return D_SUCCESS;
}

vq::wire::Request& PutOtp(vq::wire::Request& req, const char* otp) {
  // strnlen stops at the field size: 16 characters give 16 and pass, 17 or more give 17 and are
  // logged. The null session is there because this helper has none at hand.
  if (otp != nullptr && strnlen(otp, VQ_OATH_OTP_FIELD) >= VQ_OATH_OTP_FIELD) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid OTP length.", "max_otp_len=%d", OATH_MAX_OTP_LEN);
  }
  return req.TextField(otp, VQ_OATH_OTP_FIELD, D_INVALID_DATA_LENGTH);
}

int TakeOtpReply(HSESSIONCTX session, const BYTE* reply, size_t reply_len, size_t want, char* out) {
  if (reply_len < want) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "OTP shorter than asked for.", "otp_len=%zu reply_len=%zu", want,
                 reply_len);
    return D_INVALID_RESPONSE;
  }
  for (size_t i = 0; i < want; ++i) {
    if (reply[i] < '0' || reply[i] > '9') {
      // Where, not what: the bytes may be an OTP all the same.
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "OTP not digits.", "otp_len=%zu position=%zu", want, i);
      return D_INVALID_RESPONSE;
    }
  }
  // Reached once all digits have passed. The caller's buffer needs want + 1 bytes, 7 for a 6-digit
  // OTP; reply bytes past want are ignored.
  memcpy(out, reply, want);
  out[want] = '\0';
  return D_SUCCESS;
}

}  // namespace vq::oath
