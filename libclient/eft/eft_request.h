// SPDX-License-Identifier: Apache-2.0
// eft_request.h - the shape every payment request shares and the three ways
// its reply is read. Later payment functions (key parts, EMV, MACs) build on
// these and nothing else.
//
//   EFT_EMV_DAC body{};                       // zero-filled
//   VQ_RETURN_IF_ERROR(eft::CheckText(session, name, VQ_EFT_KEY_FIELD, "Invalid key name length."));
//   eft::PutText(body.szIMKDAC, name);
//   vq::wire::Request req(VQ_REQ_EFT_EMV_DAC);
//   req.Record(body);                          // record and trailing data: one write
//   return eft::FixedReply(session, req, dac, 2);
#ifndef VQ_EFT_EFT_REQUEST_H
#define VQ_EFT_EFT_REQUEST_H

#include <cstddef>
#include <cstring>

#include "transport/wire.h"
#include "velkor.h"
#include "vq_aap.h"

namespace eft {

// 1011 (D_INVALID_DATA_LENGTH), logged with message and the length found,
// when a text does not fit its field with its terminator; 0 otherwise (a
// null text is the caller's to refuse).
int CheckText(HSESSIONCTX session, const char* text, size_t field, const char* message);
// 1001 for a null required argument, logged with what it is.
int Require(HSESSIONCTX session, const void* arg, const char* what);

// The same for a field a name may fill without a terminator: only a text
// longer than the field is refused (a cut name can address another key).
int CheckFill(HSESSIONCTX session, const char* text, size_t field, const char* message);

// Copies a text CheckText accepted into a zero-filled field (null: left zero).
template <size_t N>
void PutText(char (&field)[N], const char* text) {
  if (text == nullptr) return;
  std::memcpy(field, text, strnlen(text, N - 1));
}
// Copies a text CheckFill accepted: as long as the field, it fills it.
template <size_t N>
void PutFill(char (&field)[N], const char* text) {
  if (text == nullptr) return;
  std::memcpy(field, text, strnlen(text, N));
}

// Reply kinds. Each reads the whole payload, so the session stays in step
// whatever the outcome, and writes the caller's outputs only on success.
//  Status only: the HSM's code is the result.
int StatusReply(HSESSIONCTX session, const vq::wire::Request& req);
//  Fixed size: exactly `size` bytes to `out`; any other size is 1006.
int FixedReply(HSESSIONCTX session, const vq::wire::Request& req, void* out, size_t size);
//  Caller buffer with an in/out length: a null buffer asks for the length
//  (0); a shorter one gives 1005 and receives nothing; *len always receives
//  the payload length.
int CallerBufferReply(HSESSIONCTX session, const vq::wire::Request& req, void* buf, DWORD* len);
//  A reply the caller's outputs must not receive: 1006, logged with why.
int InvalidReply(HSESSIONCTX session, const char* why);
//  The payload in zeroing storage, for replies the caller splits itself.
int WholeReply(HSESSIONCTX session, const vq::wire::Request& req, vq::SecureVector* out);

}  // namespace eft

#endif  // VQ_EFT_EFT_REQUEST_H
