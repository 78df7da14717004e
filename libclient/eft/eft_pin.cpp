// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_pin.h"

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "eft/eft_request.h"
#include "vq_secure.h"

namespace {

using eft::CheckFill;
using eft::CheckText;
using eft::PutFill;
using eft::PutText;
using eft::Require;

// Sizes of the fixed text fields in the request records. Below, a text checked with CheckText is
// stored with PutText and one checked with CheckFill is stored with PutFill; the check and the
// copy have to change together.
constexpr size_t kKey = VQ_EFT_KEY_FIELD;
constexpr size_t kPan = VQ_EFT_PAN_FIELD;
constexpr size_t kPin = VQ_EFT_PIN_FIELD;
// These limits apply both to the PIN length asked for in Mod_Eft_Pin and to the offset length in
// Mod_Pin_Block_Check.
constexpr int kMinPinLen = 4;
constexpr int kMaxPinLen = 12;

// Wipes a request or reply body that held a PIN, a PIN block, a PAN or a CVV.
template <class T>
struct WipedBody {
  // Starts zeroed, so the unused tail of a text field and any field left unset go out as zeros and
  // not as old stack contents.
  T body{};
  // Done in the destructor so that the early returns hidden in VQ_RETURN_IF_ERROR wipe the body as
  // well.
  ~WipedBody() { vq::SecureZero(&body, sizeof(body)); }
};

int InvalidParam(HSESSIONCTX session, const char* message) {
  VQ_LOG_ERROR(session, D_INVALID_PARAM, message, nullptr);
  return D_INVALID_PARAM;
}

}  // namespace

// Null checks for all arguments come before the length checks, so a null is reported ahead of an
// overlong name. With EFT_TRANSLATE_NO_PAN the pan argument is neither checked nor read and may be
// null. Both blocks are raw bytes of VQ_EFT_PIN_BLOCK_LEN, without a terminator.
int Mod_Pin_Translate(HSESSIONCTX session, const char* src_pek, const char* dst_pek, BYTE block_type,
                      const char* pan, const BYTE* in_block, BYTE* out_block) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  const bool with_pan = block_type != EFT_TRANSLATE_NO_PAN;
  VQ_RETURN_IF_ERROR(Require(session, src_pek, "src_pek"));
  VQ_RETURN_IF_ERROR(Require(session, dst_pek, "dst_pek"));
  if (with_pan) VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, in_block, "in_pin_block"));
  VQ_RETURN_IF_ERROR(Require(session, out_block, "out_pin_block"));
  if (with_pan) VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, nullptr));
  VQ_RETURN_IF_ERROR(CheckText(session, src_pek, kKey, "Invalid in Source PEK name."));
  VQ_RETURN_IF_ERROR(CheckFill(session, dst_pek, kKey, "Invalid Destination PEK lengt."));

  WipedBody<EFT_PIN_TRANSLATE> w;
  PutText(w.body.szKeyIdSrc, src_pek);
  w.body.bBlockType = block_type;
  PutFill(w.body.szKeyIdDst, dst_pek);
  std::memcpy(w.body.pbPinBlock, in_block, VQ_EFT_PIN_BLOCK_LEN);
  if (with_pan) PutText(w.body.szPAN, pan);
  vq::wire::Request req(VQ_REQ_EFT_PIN_TRANSLATE);
  // The form without a PAN is a shorter prefix of the same record, so the PAN field has to stay
  // behind the fields that both forms send.
  req.Bytes(&w.body, with_pan ? sizeof(w.body) : VQ_EFT_PIN_TRANSLATE_NO_PAN_LEN);
  return eft::FixedReply(session, req, out_block, VQ_EFT_PIN_BLOCK_LEN);
}

// The direction of cvv depends on op: for kCvvVerify it is a text to read, for kCvvGenerate a
// buffer that must hold VQ_EFT_CVV_REPLY_LEN bytes. Verification returns only a status.
int Mod_Eft_Cvv(HSESSIONCTX session, BYTE op, const char* cvk, const char* pan, const char* exp_date,
                const char* service_code, char* cvv) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (op != kCvvGenerate && op != kCvvVerify) return InvalidParam(session, "Invalid operation.");
  VQ_RETURN_IF_ERROR(Require(session, cvk, "key_id"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, exp_date, "expiration_date"));
  VQ_RETURN_IF_ERROR(Require(session, service_code, "service_code"));
  VQ_RETURN_IF_ERROR(Require(session, cvv, "cvv"));
  // Used only inside sizeof to get the field widths, so it is never read and needs no initial
  // value.
  EFT_CVV probe;
  VQ_RETURN_IF_ERROR(CheckFill(session, cvk, sizeof(probe.szCVK), "Invalid CVK name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, sizeof(probe.szPAN), "Invalid PAN length."));
  VQ_RETURN_IF_ERROR(CheckText(session, exp_date, sizeof(probe.szEXP_DATE), "Invalid expiration date length."));
  VQ_RETURN_IF_ERROR(CheckText(session, service_code, sizeof(probe.szSVC), "Invalid service code length."));
  // Limited to verification because a caller generating a CVV passes an output buffer, whose
  // contents may not be text yet.
  if (op == kCvvVerify) VQ_RETURN_IF_ERROR(CheckText(session, cvv, sizeof(probe.szCVV), "Invalid CVV length."));

  WipedBody<EFT_CVV> w;
  w.body.bOp = op;
  PutFill(w.body.szCVK, cvk);
  PutText(w.body.szPAN, pan);
  PutText(w.body.szEXP_DATE, exp_date);
  PutText(w.body.szSVC, service_code);
  vq::wire::Request req(VQ_REQ_EFT_CVV);
  if (op == kCvvVerify) {
    PutText(w.body.szCVV, cvv);
    req.Record(w.body);
    return eft::StatusReply(session, req);
  }
  // Generation sends only the leading part of the record; szCVV has not been filled in on this
  // path.
  req.Bytes(&w.body, VQ_EFT_CVV_GENERATE_LEN);
  // Three digits and their terminator: anything else would hand the caller
  // an unterminated or meaningless text.
  WipedBody<char[VQ_EFT_CVV_REPLY_LEN]> reply;
  char* const value = reply.body;
  constexpr size_t kLen = sizeof(reply.body);
  VQ_RETURN_IF_ERROR(eft::FixedReply(session, req, value, kLen));
  // The bound i + 1 < kLen stops before the last byte, which is tested for the terminator on its
  // own: of four bytes, 0 to 2 must be digits.
  for (size_t i = 0; i + 1 < kLen; ++i) {
    if (value[i] < '0' || value[i] > '9') return eft::InvalidReply(session, "CVV not digits.");
  }
  if (value[kLen - 1] != '\0') return eft::InvalidReply(session, "CVV without terminator.");
  // Reached only after every check on the reply, so a refused reply leaves the caller's buffer as
  // it was.
  std::memcpy(cvv, value, kLen);
  return D_SUCCESS;
}

// out_pin and offset must each have room for pin_len + 1 bytes. in_pin is looked at only for
// EFT_GEN_PIN_GIVEN and may be null for the other two operations.
int Mod_Eft_Pin(HSESSIONCTX session, const char* pgk, const char* pan, DWORD operation, int pin_len,
                const char* in_pin, char* offset, char* out_pin) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, pgk, "pgk"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, offset, "offset"));
  VQ_RETURN_IF_ERROR(Require(session, out_pin, "out_pin"));
  if (operation != EFT_GEN_PIN_ZEROS && operation != EFT_GEN_PIN_GIVEN && operation != EFT_GEN_PIN_RANDOM)
    return InvalidParam(session, "Invalid Operation.");
  // Has to come before pin_len is cast to size_t: a negative length would turn into a huge count
  // for the memset below.
  if (pin_len < kMinPinLen || pin_len > kMaxPinLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid Pin Length.", "pin_len=%d min=%d max=%d", pin_len,
                 kMinPinLen, kMaxPinLen);
    return D_INVALID_DATA_LENGTH;
  }
  if (operation == EFT_GEN_PIN_GIVEN) VQ_RETURN_IF_ERROR(Require(session, in_pin, "in_pin"));
  VQ_RETURN_IF_ERROR(CheckText(session, pgk, kKey, "Invalid in PGK name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid in User PAN length."));
  if (operation == EFT_GEN_PIN_GIVEN)
    VQ_RETURN_IF_ERROR(CheckText(session, in_pin, kPin, "Invalid in User PIN length."));

  WipedBody<EFT_PIN> w;
  w.body.bOp = 1;
  PutText(w.body.szPGK, pgk);
  PutText(w.body.szPAN, pan);
  // szUsrPIN carries either the given PIN or a run of pin_len marker characters. For a length of 4
  // that is 0000 for EFT_GEN_PIN_ZEROS and RRRR for EFT_GEN_PIN_RANDOM, with zero bytes after it.
  if (operation == EFT_GEN_PIN_GIVEN)
    PutText(w.body.szUsrPIN, in_pin);
  else
    std::memset(w.body.szUsrPIN, operation == EFT_GEN_PIN_ZEROS ? '0' : 'R', static_cast<size_t>(pin_len));
  vq::wire::Request req(VQ_REQ_EFT_PIN);
  req.Record(w.body);
  WipedBody<EFT_PIN_REPLY> reply;
  VQ_RETURN_IF_ERROR(eft::FixedReply(session, req, &reply.body, sizeof(reply.body)));
  // The characters and the terminator of each field; pin_len + 1 <= 13. A
  // field whose text runs past pin_len would reach the caller unterminated.
  const size_t n = static_cast<size_t>(pin_len) + 1;
  // strnlen returns n only when there is no terminator in the first n bytes. With pin_len 4, n is
  // 5: 1234 measures 4 and passes, 12345 measures 5 and is refused. Both fields are tested before
  // either is copied, so the caller gets both texts or neither.
  if (strnlen(reply.body.szPIN, n) == n || strnlen(reply.body.szOffset, n) == n)
    return eft::InvalidReply(session, "PIN or offset longer than asked for.");
  std::memcpy(out_pin, reply.body.szPIN, n);
  std::memcpy(offset, reply.body.szOffset, n);
  return D_SUCCESS;
}

// seq must supply as many bytes as pbSEQ holds, and dac receives exactly two raw bytes.
int Mod_Eft_Emv_Dac(HSESSIONCTX session, const char* imk_dac, const char* pan, const BYTE* seq, BYTE* dac) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, imk_dac, "imk_dac"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, dac, "dac"));
  VQ_RETURN_IF_ERROR(CheckFill(session, imk_dac, kKey, "Invalid IMK-DAC name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));

  WipedBody<EFT_EMV_DAC> w;
  PutFill(w.body.szIMKDAC, imk_dac);
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  vq::wire::Request req(VQ_REQ_EFT_EMV_DAC);
  req.Record(w.body);
  return eft::FixedReply(session, req, dac, 2);
}

// Has the HSM compute the DAC again and compares the two bytes here. Errors from that computation
// are passed on unchanged, which keeps them apart from a mismatch.
int VerifyDac(HSESSIONCTX session, const char* imk_dac, const char* pan, const BYTE* seq, const BYTE* dac) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // Needed here because Mod_Eft_Emv_Dac is handed the local buffer and never sees the caller's
  // dac.
  VQ_RETURN_IF_ERROR(Require(session, dac, "dac"));
  BYTE made[2] = {};
  VQ_RETURN_IF_ERROR(Mod_Eft_Emv_Dac(session, imk_dac, pan, seq, made));
  if (std::memcmp(made, dac, sizeof(made)) == 0) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_VERIFY_DAC_FAILED, "DAC verification failed.", nullptr);
  return D_VERIFY_DAC_FAILED;
}

// The comparison happens in the HSM: the PIN block and offset go out in one record and only a
// status comes back.
int Mod_Pin_Block_Check(HSESSIONCTX session, const char* ptk, const char* pgk, const char* pan, const char* offset,
                        const BYTE* in_block) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ptk, "ptk"));
  VQ_RETURN_IF_ERROR(Require(session, pgk, "pgk"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, offset, "offset"));
  VQ_RETURN_IF_ERROR(Require(session, in_block, "in_pin_block"));
  // The scan stops after kPin bytes, so an offset without a terminator is not read past that
  // point. An offset of 123 measures 3 and is refused. This range test takes the place of a
  // CheckText call for the offset.
  const size_t offset_len = strnlen(offset, kPin);
  if (offset_len < static_cast<size_t>(kMinPinLen) || offset_len > static_cast<size_t>(kMaxPinLen)) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid Offset Length.", "offset_len=%zu min=%d max=%d",
                 offset_len, kMinPinLen, kMaxPinLen);
    return D_INVALID_DATA_LENGTH;
  }
  VQ_RETURN_IF_ERROR(CheckText(session, ptk, kKey, "Invalid in Source PTK name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pgk, kKey, "Invalid Destination PGK length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, nullptr));

  WipedBody<EFT_PIN_BLOCK_CHECK> w;
  PutText(w.body.szPTK, ptk);
  PutText(w.body.szPGK, pgk);
  PutText(w.body.szPAN, pan);
  PutText(w.body.szOffset, offset);
  std::memcpy(w.body.pbPinBlock, in_block, VQ_EFT_PIN_BLOCK_LEN);
  vq::wire::Request req(VQ_REQ_EFT_PIN_BLOCK_CHECK);
  req.Record(w.body);
  return eft::StatusReply(session, req);
}

// pvv must have room for five bytes, four from the reply and the terminator added here.
int Mod_Eft_Pvv(HSESSIONCTX session, const char* pgk, BYTE pvki, const char* pan, const char* pin, char* pvv) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, pgk, "pgk"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, pin, "pin"));
  VQ_RETURN_IF_ERROR(Require(session, pvv, "pvv"));
  VQ_RETURN_IF_ERROR(CheckFill(session, pgk, kKey, "Invalid PGK name length."));
  // pvki is unsigned, so an upper bound is enough. It is tested after the key name and before the
  // PAN, which decides the error returned when several arguments are bad.
  if (pvki > EFT_MAX_PVKI) return InvalidParam(session, "PVKI is in an invalid range.");
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pin, kPin, "Invalid PIN length."));

  WipedBody<EFT_PVV> w;
  PutFill(w.body.szPGK, pgk);
  w.body.bPVKI = pvki;
  PutText(w.body.szPAN, pan);
  PutText(w.body.szUsrPIN, pin);
  vq::wire::Request req(VQ_REQ_EFT_PVV);
  req.Record(w.body);
  // Received locally first, so pvv is written only once the whole reply has been accepted.
  BYTE value[4];
  VQ_RETURN_IF_ERROR(eft::FixedReply(session, req, value, sizeof(value)));
  std::memcpy(pvv, value, sizeof(value));
  // The reply has no terminator of its own; without this line the caller would hold an open-ended
  // text.
  pvv[sizeof(value)] = '\0';
  return D_SUCCESS;
}
