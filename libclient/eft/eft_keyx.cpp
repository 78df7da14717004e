// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_keyx.h"

#include <cstring>

#include "core/checks.h"
#include "core/lib_log.h"
#include "eft/eft_request.h"
#include "vq_secure.h"

namespace {

using eft::CheckText;
using eft::PutText;
using eft::Require;

constexpr size_t kKey = VQ_EFT_KEY_FIELD;
// Check values travel in the import record in slots kSlot bytes apart, but only the first
// kSlotUsed bytes of a slot are filled; the rest keep the zeros the record starts with.
constexpr size_t kSlot = 8;
constexpr size_t kSlotUsed = EFT_KCV_LEN;
// Bits of the DUKPT length word that would change the payload's length.
constexpr DWORD kDukptLengthBits = 0xFFFFu;

int InvalidParam(HSESSIONCTX session, const char* message) {
  VQ_LOG_ERROR(session, D_INVALID_PARAM, message, nullptr);
  return D_INVALID_PARAM;
}

// A result of 0 doubles as the algorithm check in Mod_Eft_Kek_Import. Any other result is the
// number of bytes read from the caller's blob, so an algorithm added here must also fit the
// record's pbKEY field.
size_t DesKeyLen(DWORD alg) {
  switch (alg) {
    case ALG_DES: return 8;
    case ALG_3DES_112: return 16;
    case ALG_3DES_168: return 24;
    default: return 0;
  }
}

}  // namespace

// An unknown mode is not refused here; it falls through to EFT_KCV_LEN. The result decides where
// Mod_Eft_Kek_Export cuts the reply in two.
size_t ExportKcvLen(BYTE mode) {
  if (mode == EFT_EXPORT_NO_KEK) return 0;
  return mode == EFT_EXPORT_JCB ? EFT_JCB_KCV_LEN : EFT_KCV_LEN;
}

// The envelope's size is known only from the reply, so a null envelope, the size query, still runs
// the whole request and then reports just the length. kcv may be null in that case, and also in
// mode EFT_EXPORT_NO_KEK, where kek_id is neither checked nor sent.
int Mod_Eft_Kek_Export(HSESSIONCTX session, BYTE mode, const char* kek_id, const char* key_id, BYTE* envelope,
                       DWORD* envelope_len, BYTE* kcv) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  const bool with_kek = mode != EFT_EXPORT_NO_KEK;
  if (with_kek) VQ_RETURN_IF_ERROR(Require(session, kek_id, "kek_id"));
  VQ_RETURN_IF_ERROR(Require(session, key_id, "key_id"));
  VQ_RETURN_IF_ERROR(Require(session, envelope_len, "key_envelope_len"));
  if (with_kek && envelope != nullptr) VQ_RETURN_IF_ERROR(Require(session, kcv, "key_check_value"));
  if (with_kek) VQ_RETURN_IF_ERROR(CheckText(session, kek_id, kKey, "Invalid in KeK name length."));
  VQ_RETURN_IF_ERROR(CheckText(session, key_id, kKey, "Invalid Destination Key name length."));

  EFT_KEK_EXPORT body{};
  body.bMode = mode;
  if (with_kek) PutText(body.szKeKId, kek_id);
  PutText(body.szKeyId, key_id);
  vq::wire::Request req(VQ_REQ_EFT_KEK_EXPORT);
  req.Record(body);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  const size_t kcv_len = ExportKcvLen(mode);
  // Keeps the unsigned subtraction below from wrapping: a 2-byte reply in a mode with a 3-byte
  // check value would otherwise give an enormous envelope length.
  if (reply.size() < kcv_len) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu kcv_len=%zu",
                 reply.size(), kcv_len);
    return D_INVALID_RESPONSE;
  }
  // The check value is the tail of the reply and no length field separates it from the envelope.
  // In mode 4, a 40-byte reply is a 32-byte envelope followed by 8 check bytes.
  const size_t needed = reply.size() - kcv_len;
  int rv = D_SUCCESS;
  if (envelope != nullptr) {
    // A short buffer leaves both envelope and kcv unwritten, yet the needed length is still stored
    // below, so the caller can allocate that much and call again.
    if (*envelope_len < needed) {
      VQ_LOG_ERROR(session, D_MORE_DATA, "Can't execute operation. Insufficient buffer size.",
                   "key_envelope_len=%u expected_key_envelope_len=%zu", *envelope_len, needed);
      rv = D_MORE_DATA;
    } else {
      if (needed != 0) std::memcpy(envelope, reply.data(), needed);
      // kcv may be null when kcv_len is 0, and memcpy must not be given a null pointer even for
      // zero bytes.
      if (kcv_len != 0) std::memcpy(kcv, reply.data() + needed, kcv_len);
    }
  }
  *envelope_len = static_cast<DWORD>(needed);
  return rv;
}

// op and attr go into the record unchecked. blob carries no length of its own: 8, 16 or 24 bytes
// are read from it according to alg, so the caller must supply at least that many.
int Mod_Eft_Kek_Import(HSESSIONCTX session, BYTE op, DWORD alg, const char* kek_id, const char* key_id, DWORD attr,
                       const BYTE* kcv1, const BYTE* kcv2, const BYTE* kcv3, const BYTE* kcv_final,
                       const BYTE* blob) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, kek_id, "kek_id"));
  VQ_RETURN_IF_ERROR(Require(session, key_id, "key_id"));
  VQ_RETURN_IF_ERROR(eft::CheckFill(session, kek_id, kKey, "Invalid KeK name length."));
  VQ_RETURN_IF_ERROR(eft::CheckFill(session, key_id, kKey, "Invalid key name length."));
  const size_t key_len = DesKeyLen(alg);
  if (key_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_ALG_ID, "Invalid AlgId. Must be DES or 3DES(112 or 168).", "key_typen=%u", alg);
    return D_INVALID_ALG_ID;
  }
  VQ_RETURN_IF_ERROR(Require(session, blob, "blob"));
  // The whole key's check value, or (3DES) one per DES component.
  const BYTE* components[3] = {kcv1, kcv2, alg == ALG_3DES_168 ? kcv3 : nullptr};
  // For two-key 3DES, kcv3 is ignored even if given, so it may be null.
  const size_t component_count = alg == ALG_3DES_168 ? 3 : 2;
  if (kcv_final == nullptr) {
    // Single DES has no component form, so only kcv_final will do.
    if (alg == ALG_DES) return InvalidParam(session, "The key's check value cannot be NULL.");
    for (size_t i = 0; i < component_count; ++i)
      if (components[i] == nullptr) return InvalidParam(session, "Component check values cannot be NULL.");
  }

  EFT_KEK_IMPORT body{};
  body.bOP = op;
  eft::PutFill(body.szKeK_ID, kek_id);
  eft::PutFill(body.szKey_ID, key_id);
  body.dwKEY_TYPE = alg;
  body.dwATTR = attr;
  // kcv_final wins over any component values passed with it. It is written twice, at offsets 0 and
  // 24, while component values go to offsets 0, 8 and 16; the slot at 24 therefore stays zero in
  // the component form.
  if (kcv_final != nullptr) {
    std::memcpy(body.pbCKS, kcv_final, kSlotUsed);
    std::memcpy(body.pbCKS + 3 * kSlot, kcv_final, kSlotUsed);
  } else {
    for (size_t i = 0; i < component_count; ++i) std::memcpy(body.pbCKS + i * kSlot, components[i], kSlotUsed);
  }
  std::memcpy(body.pbKEY, blob, key_len);
  vq::wire::Request req(VQ_REQ_EFT_KEK_IMPORT);
  req.Record(body);
  // The local copy of the key field is wiped before the request is sent, so Record must already
  // have taken the bytes.
  vq::SecureZero(body.pbKEY, sizeof(body.pbKEY));
  return eft::StatusReply(session, req);
}

// The order of the checks is part of the behaviour: the size query is answered before either id is
// looked at, so it succeeds with bad ids, but it still needs a valid session.
int ModEftdLmkEncrypt(HSESSIONCTX session, const char* lmk, BYTE variant, const char* key, BYTE ks, char* out,
                      DWORD* out_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p lmk=\"%s\" variant=%u key=\"%s\" ks=%u out=%p out_len=%lu", session,
               lmk != nullptr ? lmk : "NULL", variant, key != nullptr ? key : "NULL", ks, static_cast<void*>(out),
               out_len != nullptr ? static_cast<unsigned long>(*out_len) : 0UL);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = D_SUCCESS;
  const char* why = nullptr;
  if (out_len == nullptr) {
    rv = D_INVALID_PARAM, why = "Output length cannot be NULL.";
  } else if (out == nullptr) {
    *out_len = EFT_LMK_ENCRYPT_OUT_LEN;
    VQ_LOG_STEP(session, "Get required size.", "out_len=%lu", static_cast<unsigned long>(*out_len));
    return D_SUCCESS;
  } else if (CheckKeyId(lmk, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    rv = D_INVALID_KEY_ID, why = "Invalid LMK id.";
  } else if (CheckKeyId(key, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    rv = D_INVALID_KEY_ID, why = "Invalid key id.";
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, why, nullptr);
    return rv;
  }
  EftdLmkEncrypt rec{};
  rec.header.SetID(VQ_REQ_EFTD_LMK_ENCRYPT);
  rec.header.SetPayloadLenMinusHeader(sizeof(rec));
  PutText(rec.lmk, lmk);
  rec.variant = variant;
  PutText(rec.key, key);
  rec.ks = ks;
  vq::wire::Request req(VQ_REQ_EFTD_LMK_ENCRYPT);
  req.BodyOf(rec);
  // The caller's length changes only on success.
  DWORD len = *out_len;
  rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{out, &len});
  if (rv != D_SUCCESS) return rv;
  *out_len = len;
  VQ_LOG_STEP(session, nullptr, "out_len=%lu", static_cast<unsigned long>(len));
  return D_SUCCESS;
}

// No lengths are passed: ksi and did_ctr must hold as many bytes as their record fields, and dukpt
// must have room for EFT_DUKPT_LEN characters. No terminator is added after them.
int Mod_Eft_New_Dukpt(HSESSIONCTX session, const BYTE* ksi, const BYTE* did_ctr, char* dukpt, DWORD flags) {
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(Require(session, ksi, "ksi"));
  VQ_RETURN_IF_ERROR(Require(session, did_ctr, "did_ctr"));
  VQ_RETURN_IF_ERROR(Require(session, dukpt, "dukpt"));
  // Or-ed into the length word, a low bit would announce a payload that
  // never comes and leave the stream out of step.
  if ((flags & kDukptLengthBits) != 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid flags.", "flags=%u", flags);
    return D_INVALID_PARAM;
  }
  EFT_NEW_DUKPT body{};
  std::memcpy(body.pbKSI, ksi, sizeof(body.pbKSI));
  std::memcpy(body.pbDID_CTR, did_ctr, sizeof(body.pbDID_CTR));
  vq::wire::Request req(VQ_REQ_EFT_NEW_DUKPT);
  req.Record(body).LengthFlags(flags);
  vq::SecureVector reply;
  VQ_RETURN_IF_ERROR(eft::WholeReply(session, req, &reply));
  // A longer reply is accepted and only its first EFT_DUKPT_LEN bytes are used.
  if (reply.size() < EFT_DUKPT_LEN) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu min_len=%d",
                 reply.size(), EFT_DUKPT_LEN);
    return D_INVALID_RESPONSE;
  }
  std::memcpy(dukpt, reply.data(), EFT_DUKPT_LEN);
  return D_SUCCESS;
}
