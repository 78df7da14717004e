// SPDX-License-Identifier: Apache-2.0
// OCRA responses (RFC 6287) computed in the HSM: request 70008.
#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "oath/oath.h"
#include "oath/oath_wire.h"
#include "transport/wire.h"
#include "vq_secure.h"

namespace {

// Has the HSM compute an OCRA response and returns it as a digit string. Mod_Oath_Ocra_Gen checks
// the arguments, lays them out field by field in a fixed-size request, and passes the reply to
// TakeOtpReply for checking and copying. The field widths below come from the members of
// OathOcraGen, so the padding follows the struct when a member changes size.
constexpr size_t kCounterLen = sizeof(OathOcraGen::counter);
constexpr size_t kQuestionField = sizeof(OathOcraGen::question);
constexpr size_t kPinHashField = sizeof(OathOcraGen::pin_hash);
constexpr size_t kTimestampLen = sizeof(OathOcraGen::timestamp);

// An absent value still takes up its full width as zeros, which keeps the fields behind it at
// their offsets.
vq::wire::Request& PutOptional(vq::wire::Request& req, const BYTE* data, size_t len) {
  return data != nullptr ? req.Bytes(data, len) : req.Zeros(len);
}

}  // namespace

// Gives the digest size in bytes for the PIN hash flag in setup, 0 if none is set. With several
// flags the first test would win, but check_ocra_gen_params has refused such a setup before the
// request code gets here.
DWORD OcraGenPinHashLen(DWORD setup) {
  if (setup & OATH_OCRA_PIN_SHA1) return 20;
  if (setup & OATH_OCRA_PIN_SHA256) return 32;
  if (setup & OATH_OCRA_PIN_SHA512) return 64;
  return 0;
}

int check_ocra_gen_params(DWORD setup, BYTE otp_len, const char* sk, const char* suite, const BYTE* question,
                          BYTE question_len, const char* otp) {
  const bool sha1 = (setup & OATH_OCRA_PIN_SHA1) != 0;
  const bool sha256 = (setup & OATH_OCRA_PIN_SHA256) != 0;
  const bool sha512 = (setup & OATH_OCRA_PIN_SHA512) != 0;
  // The last two clauses allow at most one PIN hash flag: SHA1 with SHA256 or SHA512 fails the
  // first, SHA256 with SHA512 the second. No flag at all passes.
  if (sk == nullptr || suite == nullptr || question == nullptr || otp == nullptr || otp_len < OATH_OCRA_MIN_OTP_LEN ||
      otp_len > OATH_OCRA_MAX_OTP_LEN || question_len == 0 || question_len > OATH_OCRA_MAX_QUESTION_LEN ||
      (sha1 && (sha256 || sha512)) || (sha256 && sha512))
    return D_INVALID_PARAM;
  return D_SUCCESS;
}

int Mod_Oath_Ocra_Gen(HSESSIONCTX session, DWORD setup, BYTE otp_len, const char* sk, const char* suite,
                      const BYTE* counter, const BYTE* question, BYTE question_len, const BYTE* pin_hash,
                      const char* session_info, const BYTE* timestamp, char* otp) {
  if (session == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (check_ocra_gen_params(setup, otp_len, sk, suite, question, question_len, otp) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  // A null pin_hash counts as length 0 even when setup names a hash; the field then goes out as
  // zeros while setup is sent unchanged.
  const DWORD pin_len = pin_hash != nullptr ? OcraGenPinHashLen(setup) : 0;
  vq::wire::Request req(VQ_REQ_OATH_OCRA_GEN);
  req.U32(setup).U8(otp_len).IdField(sk, VQ_OBJ_FQN_FIELD);
  // Texts longer than their fields are refused: a cut suite or session
  // text would give a response to another question.
  req.TextField(suite, VQ_OATH_OCRA_SUITE_FIELD, D_INVALID_PARAM);
  PutOptional(req, counter, kCounterLen);
  // A 10-byte question is followed by kQuestionField - 10 zeros. The subtraction is unsigned and
  // would wrap for a question longer than the field, so the maximum checked above must not exceed
  // the field's size.
  req.Bytes(question, question_len).Zeros(kQuestionField - question_len);
  if (pin_len != 0) req.Bytes(pin_hash, pin_len);
  // With SHA256 this pads behind 32 hash bytes. The field must hold at least the 64 bytes of
  // SHA512, or the subtraction would wrap.
  req.Zeros(kPinHashField - pin_len);
  req.TextField(session_info, VQ_OATH_OCRA_SESSION_FIELD, D_INVALID_PARAM, true);
  PutOptional(req, timestamp, kTimestampLen);
  static_assert(sizeof(OathOcraGen) == 913);
  // The appends are not checked one by one; an error such as an overlong suite shows up here,
  // before anything is sent.
  if (req.status() != D_SUCCESS) {
    VQ_LOG_ERROR(session, req.status(), "Invalid parameter.", nullptr);
    return req.status();
  }
  vq::SecureVector reply(VQ_OATH_REPLY_OTP_LEN, 0);
  // Goes in as the room in reply and comes back as the bytes received, which TakeOtpReply compares
  // with otp_len.
  DWORD got = VQ_OATH_REPLY_OTP_LEN;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{reply.data(), &got}));
  return vq::oath::TakeOtpReply(session, reply.data(), got, otp_len, otp);
}
