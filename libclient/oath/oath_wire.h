// SPDX-License-Identifier: Apache-2.0
// oath_wire.h - what the OATH requests share on the wire: the reply of
// requests 70001 to 70005, whose header must carry id 0 (any other id is a
// server notification), and the 17-byte OTP fields.
#ifndef VQ_OATH_OATH_WIRE_H
#define VQ_OATH_OATH_WIRE_H

#include "transport/wire.h"
#include "velkor.h"
#include "vq_secure.h"

namespace vq::oath {

// Sends req and takes the reply payload into *reply (null: the payload is
// dropped). A reply header whose id is not 0 gives D_ERROR_NOTIFY.
int ExchangeOath(HSESSIONCTX session, const vq::wire::Request& req, vq::SecureVector* reply);

// An OTP of at most 16 characters as a zero-filled 17-byte field; a longer
// one is refused with D_INVALID_DATA_LENGTH, a null one with D_INVALID_PARAM.
vq::wire::Request& PutOtp(vq::wire::Request& req, const char* otp);

// An OTP or OCRA response as the HSM answers it: its first `want` bytes
// must all be decimal digits (a one-time password is a decimal number). They
// go to out with a terminator; a shorter reply or any other byte (a NUL
// among them included) is D_INVALID_RESPONSE and out is left as it was.
int TakeOtpReply(HSESSIONCTX session, const BYTE* reply, size_t reply_len, size_t want, char* out);

}  // namespace vq::oath

#endif  // VQ_OATH_OATH_WIRE_H
