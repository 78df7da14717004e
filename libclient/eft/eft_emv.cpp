// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_emv.h"

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "eft/eft_request.h"
#include "keys/key_handle.h"
#include "vq_secure.h"

namespace {

using eft::CheckText;
using eft::PutText;
using eft::Require;

// Turns the arguments of each EMV call into a fixed-layout request record, sends it to the HSM and
// copies the reply to the caller. An entry point tests the session first, then the required
// pointers, then the text lengths, and only then fills a record, so a refused call sends nothing.
// The ARPC calls share code: CalculateArpc builds a method 1 record and goes through
// Mod_Eft_Emv_Calc_Arpc, while method 2 ends up in Mod_Eft_Emv_Mac. Key derivation takes a second
// step after its request and opens the new key by name.
constexpr size_t kKey = VQ_EFT_KEY_FIELD;
constexpr size_t kPan = VQ_EFT_PAN_FIELD;
constexpr size_t kArpcLen = 8;
// The short form is a prefix of the same struct that the extended form sends whole. With the full
// record at 79 bytes, the last 9 bytes stay behind.
constexpr size_t kArpcMethod1Len = 70;
constexpr size_t kArpcMethod1ExLen = sizeof(VQ_CALC_ARPC_EMV_METHOD_1);

// Wipes a request body that held a PAN, PIN blocks or derivation data.
template <class T>
struct WipedBody {
  // Zeroed at the start, so an optional field that the caller leaves out goes to the HSM as zeros
  // and not as stack contents.
  T body{};
  // Being a destructor, it also runs on the early returns after a failed request, so no return
  // path needs its own wipe.
  ~WipedBody() { vq::SecureZero(&body, sizeof(body)); }
};

int InvalidParam(HSESSIONCTX session, const char* message) {
  VQ_LOG_ERROR(session, D_INVALID_PARAM, message, nullptr);
  return D_INVALID_PARAM;
}

// A text field of the caller's own record must end inside its field: sent
// without its terminator it would name something else.
int CheckField(HSESSIONCTX session, const char* field, size_t width, const char* message) {
  // The search is bounded by the field width because strlen would run on into the next field when
  // the terminator is absent. A field of width bytes therefore holds at most width - 1 characters.
  if (std::memchr(field, 0, width) != nullptr) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, message, "len>=%zu max_len=%zu", width, width - 1);
  return D_INVALID_DATA_LENGTH;
}

// Sends the first len bytes of the caller's record unchanged, which is why the two text fields are
// checked in place and not copied. len must not exceed the struct; the two call sites pass 70 or
// its full size.
int ArpcMethod1(HSESSIONCTX session, const VQ_CALC_ARPC_EMV_METHOD_1* rec, size_t len, BYTE* arpc) {
  VQ_RETURN_IF_ERROR(CheckField(session, rec->szIssuerMK, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckField(session, rec->szPAN, kPan, "Invalid PAN length."));
  vq::wire::Request req(VQ_REQ_EFT_EMV_ARPC);
  req.Bytes(rec, len);
  return eft::FixedReply(session, req, arpc, kArpcLen);
}

// Has no request type of its own: it joins ARQC, CSU and PAD into one message and lets
// Mod_Eft_Emv_Mac do the rest. When the HSM answers with a short MAC, for example 4 bytes, the
// remaining bytes of arpc keep their old contents.
int ArpcMethod2(HSESSIONCTX session, const VQ_CALC_ARPC_EMV_METHOD_2* rec, BYTE* arpc) {
  // Larger lengths would read past the record's fields.
  if (rec->dwCSULen > kArpcMaxCsuLen || rec->dwPADLen > kArpcMaxPadLen) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid CSU or PAD length.", "csu_len=%u max=%u pad_len=%u max=%u",
                 rec->dwCSULen, kArpcMaxCsuLen, rec->dwPADLen, kArpcMaxPadLen);
    return D_INVALID_PARAM;
  }
  VQ_RETURN_IF_ERROR(CheckField(session, rec->szIssuerMK, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckField(session, rec->szPAN, kPan, "Invalid PAN length."));
  // Sized for the largest message, which the length test above guarantees is enough. With an
  // 8-byte ARQC that is 8 + 4 + 8 = 20 bytes; a CSU of 4 and no PAD uses 12 of them.
  BYTE input[sizeof(rec->pbARQC) + kArpcMaxCsuLen + kArpcMaxPadLen];
  size_t n = 0;
  std::memcpy(input, rec->pbARQC, sizeof(rec->pbARQC));
  n += sizeof(rec->pbARQC);
  std::memcpy(input + n, rec->pbCSU, rec->dwCSULen);
  n += rec->dwCSULen;
  std::memcpy(input + n, rec->pbPAD, rec->dwPADLen);
  n += rec->dwPADLen;
  return Mod_Eft_Emv_Mac(session, rec->bOP, rec->szIssuerMK, rec->szPAN, rec->pbSEQ, rec->pbNONCE,
                         static_cast<DWORD>(n), input, arpc);
}

}  // namespace

// op alone decides which struct the untyped pointer is read as, so the caller must pass the record
// that belongs to the operation; a mismatch cannot be detected here.
int Mod_Eft_Emv_Calc_Arpc(HSESSIONCTX session, DWORD op, const void* in, BYTE* arpc) {
  VQ_LOG_ENTRY(session, "session_ptr=%p op=%u in_data=%p arpc=%p", session, op, in, static_cast<void*>(arpc));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (in == nullptr || arpc == nullptr) return InvalidParam(session, "Invalid parameter. Cannot be NULL.");
  switch (op) {
    case EFT_ARPC_OP_METHOD_1:
      return ArpcMethod1(session, static_cast<const VQ_CALC_ARPC_EMV_METHOD_1*>(in), kArpcMethod1Len, arpc);
    case EFT_ARPC_OP_METHOD_1_EX:
      return ArpcMethod1(session, static_cast<const VQ_CALC_ARPC_EMV_METHOD_1*>(in), kArpcMethod1ExLen, arpc);
    case EFT_ARPC_OP_METHOD_2:
      return ArpcMethod2(session, static_cast<const VQ_CALC_ARPC_EMV_METHOD_2*>(in), arpc);
    default:
      return InvalidParam(session, "Invalid operation.");
  }
}

// arpc gets no check of its own here, because Mod_Eft_Emv_Calc_Arpc refuses a null one before it
// sends anything.
int CalculateArpc(HSESSIONCTX session, const char* issuer_mk, const char* pan, const BYTE* seq, const BYTE* arqc,
                  const BYTE* arc, BYTE* arpc) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, issuer_mk, "issuer_mk"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, arqc, "arqc"));
  VQ_RETURN_IF_ERROR(Require(session, arc, "arc"));
  VQ_RETURN_IF_ERROR(CheckText(session, issuer_mk, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  // The nonce and the operation byte of the record are not set and stay zero; the method 1
  // operation used below takes neither from the caller.
  WipedBody<VQ_CALC_ARPC_EMV_METHOD_1> w;
  PutText(w.body.szIssuerMK, issuer_mk);
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  std::memcpy(w.body.pbARQC, arqc, sizeof(w.body.pbARQC));
  std::memcpy(w.body.pbARC, arc, sizeof(w.body.pbARC));
  return Mod_Eft_Emv_Calc_Arpc(session, EFT_ARPC_OP_METHOD_1, &w.body, arpc);
}

// seq and nonce may be null and then leave zeros in the record, and pan is not required either.
// mac comes without a size, so the caller must provide room for kEmvMacLen bytes even if a shorter
// MAC is expected.
int Mod_Eft_Emv_Mac(HSESSIONCTX session, BYTE op, const char* ik, const char* pan, const BYTE* seq,
                    const BYTE* nonce, DWORD data_len, const BYTE* data, BYTE* mac) {
  // Runs before any check, so null pointers need a substitute text, and the precision of 40 limits
  // how much of ik is read. The PAN is logged only as present or absent, and the data only as an
  // address and a length.
  VQ_LOG_ENTRY(session, "session_ptr=%p op=%u ik=\"%.40s\" pan=%s seq=%p nonce=%p data_len=%u data=%p mac=%p",
               session, op, ik != nullptr ? ik : "NULL", pan != nullptr ? "TRUE" : "NULL",
               static_cast<const void*>(seq), static_cast<const void*>(nonce), data_len,
               static_cast<const void*>(data), static_cast<void*>(mac));
  // The checks return from the lambda and not from the function, so every outcome lands in rv and
  // the exit log below sees it.
  int rv = [&] {
    VQ_RETURN_IF_ERROR(CheckSession(session));
    VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
    VQ_RETURN_IF_ERROR(Require(session, mac, "mac"));
    // A null data pointer is accepted with a length of zero, which asks for the MAC of an empty
    // message.
    if (data_len != 0) VQ_RETURN_IF_ERROR(Require(session, data, "data"));
    VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));
    VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
    WipedBody<EFT_EMV_MAC> w;
    w.body.bOP = op;
    PutText(w.body.szIK, ik);
    PutText(w.body.szPAN, pan);
    if (seq != nullptr) std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
    if (nonce != nullptr) std::memcpy(w.body.pbNONCE, nonce, sizeof(w.body.pbNONCE));
    vq::wire::Request req(VQ_REQ_EFT_EMV_MAC);
    // The message follows the fixed record as a tail. Its length is given to Trailing alone; no
    // field of the record is set to it.
    req.Record(w.body).Trailing(data, data_len);
    vq::SecureVector reply;
    VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
    // Guards the caller's buffer: a reply of 9 bytes is refused whole, not cut to 8, and mac stays
    // untouched.
    if (reply.size() > kEmvMacLen) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu max_len=%zu",
                   reply.size(), kEmvMacLen);
      return D_INVALID_RESPONSE;
    }
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of zero. A 4-byte reply changes only mac[0] to mac[3].
    if (!reply.empty()) std::memcpy(mac, reply.data(), reply.size());
    return D_SUCCESS;
  }();
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// op is passed on as given, and nothing here ties it to which of the two PIN blocks is present.
// out_len is required, while out goes to CallerBufferReply without a check at this level.
int Mod_Eft_Emv_Pin_Block(HSESSIONCTX session, BYTE op, const BYTE* nonce, const char* transport_key,
                          const char* issuer_mk, const char* issuer_smc_mk, const char* pan, const BYTE* seq,
                          const BYTE* old_block, const BYTE* new_block, BYTE* out, DWORD* out_len) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, nonce, "nonce"));
  VQ_RETURN_IF_ERROR(Require(session, transport_key, "transport_key"));
  VQ_RETURN_IF_ERROR(Require(session, issuer_mk, "issuer_mk"));
  VQ_RETURN_IF_ERROR(Require(session, issuer_smc_mk, "issuer_smc_mk"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, out_len, "out_block_len"));
  VQ_RETURN_IF_ERROR(CheckText(session, transport_key, kKey, "Invalid Transport key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, issuer_mk, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, issuer_smc_mk, kKey, "Invalid Issuer SMC master key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  WipedBody<EFT_EMV_PIN_BLOCK> w;
  w.body.bOP = op;
  std::memcpy(w.body.pbNONCE, nonce, sizeof(w.body.pbNONCE));
  PutText(w.body.szTP_K, transport_key);
  PutText(w.body.szISSUER_MK, issuer_mk);
  PutText(w.body.szISSUER_SMC_MK, issuer_smc_mk);
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  // Either block may be null; its field then stays zero from the record's initialisation.
  if (old_block != nullptr) std::memcpy(w.body.pbOLD_PB, old_block, sizeof(w.body.pbOLD_PB));
  if (new_block != nullptr) std::memcpy(w.body.pbNEW_PB, new_block, sizeof(w.body.pbNEW_PB));
  vq::wire::Request req(VQ_REQ_EFT_EMV_PIN_BLOCK);
  req.Record(w.body);
  return eft::CallerBufferReply(session, req, out, out_len);
}

// idn is an input: the value to verify travels to the HSM with the data it depends on, and the
// verdict comes back only as the return code.
int Mod_Eft_Emv_Check_Idn(HSESSIONCTX session, const char* ik, const char* pan, const BYTE* seq, const BYTE* atc,
                          const BYTE* un, const BYTE* idn) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ik, "ik"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, atc, "atc"));
  VQ_RETURN_IF_ERROR(Require(session, un, "un"));
  VQ_RETURN_IF_ERROR(Require(session, idn, "idn"));
  VQ_RETURN_IF_ERROR(CheckText(session, ik, kKey, "Invalid Issuer key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  WipedBody<EFT_EMV_CHECK_IDN> w;
  PutText(w.body.szIK, ik);
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  std::memcpy(w.body.pbATC, atc, sizeof(w.body.pbATC));
  std::memcpy(w.body.pbUN, un, sizeof(w.body.pbUN));
  std::memcpy(w.body.pbIDN, idn, sizeof(w.body.pbIDN));
  vq::wire::Request req(VQ_REQ_EFT_EMV_CHECK_IDN);
  req.Record(w.body);
  return eft::StatusReply(session, req);
}

// The reply is the MAC in its first kEmvMacLen bytes, followed by the encrypted data. *enc_len
// holds the buffer size on entry and the needed length on return, once a valid reply has arrived.
int Mod_Eft_Emv_Enc(HSESSIONCTX session, BYTE enc_op, const char* enc_ik, const BYTE* enc_nonce, BYTE mac_op,
                    const char* mac_ik, const BYTE* mac_nonce, const char* pan, const BYTE* seq, DWORD data_len,
                    const BYTE* data, DWORD* enc_len, BYTE* enc, BYTE* mac) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, enc_ik, "enc_ik"));
  VQ_RETURN_IF_ERROR(Require(session, enc_nonce, "enc_nonce"));
  VQ_RETURN_IF_ERROR(Require(session, pan, "pan"));
  VQ_RETURN_IF_ERROR(Require(session, seq, "seq"));
  VQ_RETURN_IF_ERROR(Require(session, enc_len, "enc_data_len"));
  if (data_len != 0) VQ_RETURN_IF_ERROR(Require(session, data, "data"));
  // A MAC needs both its key and its nonce. If either is null, the other one and mac_op are
  // ignored without an error.
  const bool with_mac = mac_ik != nullptr && mac_nonce != nullptr;
  VQ_RETURN_IF_ERROR(CheckText(session, enc_ik, kKey, "Invalid Issuer key name length."));
  if (with_mac) VQ_RETURN_IF_ERROR(CheckText(session, mac_ik, kKey, "Invalid MAC key name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, pan, kPan, "Invalid PAN length."));
  WipedBody<EFT_EMV_ENC> w;
  w.body.bEncOP = enc_op;
  PutText(w.body.szEncIK, enc_ik);
  std::memcpy(w.body.pbEncNONCE, enc_nonce, sizeof(w.body.pbEncNONCE));
  // Without a MAC these three fields stay zero, and the reply still starts with the MAC's eight
  // bytes.
  if (with_mac) {
    w.body.bMacOP = mac_op;
    PutText(w.body.szMacIK, mac_ik);
    std::memcpy(w.body.pbMacNONCE, mac_nonce, sizeof(w.body.pbMacNONCE));
  }
  PutText(w.body.szPAN, pan);
  std::memcpy(w.body.pbSEQ, seq, sizeof(w.body.pbSEQ));
  vq::wire::Request req(VQ_REQ_EFT_EMV_ENC);
  req.Record(w.body).Trailing(data, data_len);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  // Must come before the subtraction below: the sizes are unsigned, so a 5-byte reply would
  // otherwise wrap to a huge needed length.
  if (reply.size() < kEmvMacLen) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu min_len=%zu",
                 reply.size(), kEmvMacLen);
    return D_INVALID_RESPONSE;
  }
  // Copied ahead of the buffer test, so the caller has the MAC even when the call ends in
  // D_MORE_DATA or only asks for the length.
  if (mac != nullptr) std::memcpy(mac, reply.data(), kEmvMacLen);
  const size_t needed = reply.size() - kEmvMacLen;
  // Saved first because the next line overwrites the caller's value. For a 24-byte reply and a
  // buffer of 8, needed is 16, *enc_len becomes 16 and the call returns D_MORE_DATA.
  const DWORD have = *enc_len;
  *enc_len = static_cast<DWORD>(needed);
  // A null enc turns the call into a length query, but the HSM has already done the full operation
  // by then.
  if (enc == nullptr) return D_SUCCESS;
  if (have < needed) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Output buffer too small.", "buffer_len=%u expected_len=%zu", have, needed);
    return D_MORE_DATA;
  }
  if (needed != 0) std::memcpy(enc, reply.data() + kEmvMacLen, needed);
  return D_SUCCESS;
}

int Mod_Eft_Emv_Derive_Key(HSESSIONCTX session, const char* src_key, WORD buffer_len, const BYTE* buffer, BYTE op,
                           DWORD attrib, const char* dst_key, HKEYCTX* key) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, src_key, "src_key"));
  VQ_RETURN_IF_ERROR(Require(session, buffer, "buffer"));
  VQ_RETURN_IF_ERROR(Require(session, dst_key, "dst_key"));
  VQ_RETURN_IF_ERROR(Require(session, key, "key"));
  // Only whole 8-byte blocks, one to three of them, are accepted; zero is refused too. The copy
  // below uses this length and not the size of the field, so it relies on this test.
  if (buffer_len != 8 && buffer_len != 16 && buffer_len != 24) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid buffer size.", "buffer_len=%u max_buff_len=%u", buffer_len,
                 VQ_EFT_EMV_DERIVE_DATA_LEN);
    return D_INVALID_DATA_LENGTH;
  }
  // Names in this record use the CheckFill and PutFill pair where the other requests use CheckText
  // and PutText. Check and copy belong together, so change them as a pair.
  VQ_RETURN_IF_ERROR(eft::CheckFill(session, src_key, kKey, "Invalid source key name length."));
  VQ_RETURN_IF_ERROR(eft::CheckFill(session, dst_key, kKey, "Invalid destination key name length."));
  WipedBody<EFT_EMV_DERIVE_KEY> w;
  eft::PutFill(w.body.szSrcKey, src_key);
  w.body.wBufferLen = buffer_len;
  // A shorter input leaves the rest of pbBuffer zero, and wBufferLen tells the HSM how many bytes
  // count.
  std::memcpy(w.body.pbBuffer, buffer, buffer_len);
  w.body.bOP = op;
  w.body.dwAttrib = attrib;
  eft::PutFill(w.body.szDstKey, dst_key);
  vq::wire::Request req(VQ_REQ_EFT_EMV_DERIVE_KEY);
  req.Record(w.body);
  // A refusal returns here, before the open step, so *key keeps the value the caller gave it.
  VQ_RETURN_IF_ERROR(eft::StatusReply(session, req));
  // The request yields a status and no handle, so the key is looked up by the name it was just
  // created under.
  return GetUserKeyImpl(session, dst_key, 0, key);
}
