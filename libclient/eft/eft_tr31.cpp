// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_tr31.h"

#include "core/checks.h"
#include "core/lib_log.h"
#include "eft/eft_request.h"

namespace {

// Logs a refusal and hands back the same code, so a check can log and return in one statement.
int Refuse(HSESSIONCTX session, int rv, const char* message) {
  VQ_LOG_ERROR(session, rv, message, nullptr);
  return rv;
}

// Session and the two names, in this order; names are refused, never cut.
int CheckNames(HSESSIONCTX session, const char* kbpk, const char* key) {
  // The KBPK is checked first, so when both names are bad the log and the result concern the KBPK.
  // Both give D_INVALID_KEY_ID; the message tells them apart.
  if (CheckKeyId(kbpk, kMaxFQNKeyIdLen, false) != D_SUCCESS)
    return Refuse(session, D_INVALID_KEY_ID, "Invalid KBPK id.");
  if (CheckKeyId(key, kMaxFQNKeyIdLen, false) != D_SUCCESS) return Refuse(session, D_INVALID_KEY_ID, "Invalid key id.");
  return D_SUCCESS;
}

}  // namespace

// Checks the session, the names and then the block, and sends nothing until all have passed. The
// result is the HSM's status, as the reply carries no data for the caller.
int Mod_Eft_TR31_Import(HSESSIONCTX session, const char* kbpk, const char* key, DWORD attributes,
                        const BYTE* key_block, DWORD key_block_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p kbpk=\"%s\" key=\"%s\" attributes=%lu key_block=%p key_block_len=%lu",
               session, kbpk != nullptr ? kbpk : "NULL", key != nullptr ? key : "NULL",
               static_cast<unsigned long>(attributes), static_cast<const void*>(key_block),
               static_cast<unsigned long>(key_block_len));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  VQ_RETURN_IF_ERROR(CheckNames(session, kbpk, key));
  if (key_block == nullptr || key_block_len == 0) return Refuse(session, D_INVALID_PARAM, "Key block cannot be empty.");
  EftTR31Import rec{};
  rec.header.SetID(VQ_REQ_EFT_TR31_IMPORT);
  // The length covers the record without its header plus the block that follows it. A 200-byte
  // block gives 104 + 200 = 304.
  rec.header.SetPayloadLen(static_cast<DWORD>(sizeof(rec) - sizeof(MSG_HEADER)) + key_block_len);
  // PutText would silently cut a name too long for its field, so CheckNames has to come first.
  eft::PutText(rec.kbpk, kbpk);
  eft::PutText(rec.key, key);
  rec.attributes = attributes;
  vq::wire::Request req(VQ_REQ_EFT_TR31_IMPORT);
  req.BodyOf(rec).Trailing(key_block, key_block_len);
  return eft::StatusReply(session, req);
}

// A size query is answered before the names are looked at, so it succeeds with a valid session
// even if they are null. A real export checks them, sends the record and lets the exchange fill
// the caller's buffer.
int Mod_Eft_TR31_Export(HSESSIONCTX session, const char* kbpk, const char* key, WORD usage, BYTE mode,
                        BYTE export_type, BYTE* out_block, DWORD* out_block_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p kbpk=\"%s\" key=\"%s\" usage=%u mode=%u export_type=%u out_block=%p "
               "out_block_len=%lu", session, kbpk != nullptr ? kbpk : "NULL", key != nullptr ? key : "NULL", usage,
               mode, export_type, static_cast<void*>(out_block),
               out_block_len != nullptr ? static_cast<unsigned long>(*out_block_len) : 0UL);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // Must precede the size query, which writes through this pointer.
  if (out_block_len == nullptr) return Refuse(session, D_INVALID_PARAM, "Out block length cannot be NULL.");
  if (out_block == nullptr) {
    *out_block_len = kMaxOutBlockLen;
    VQ_LOG_STEP(session, "Get required size.", "out_block_len=%lu", static_cast<unsigned long>(*out_block_len));
    return D_SUCCESS;
  }
  VQ_RETURN_IF_ERROR(CheckNames(session, kbpk, key));
  EftTR31Export rec{};
  rec.header.SetID(VQ_REQ_EFT_TR31_EXPORT);
  rec.header.SetPayloadLenMinusHeader(sizeof(rec));
  eft::PutText(rec.kbpk, kbpk);
  eft::PutText(rec.key, key);
  rec.usage = usage;  // packed little-endian: the first character goes first
  rec.mode = mode;
  rec.export_type = export_type;
  vq::wire::Request req(VQ_REQ_EFT_TR31_EXPORT);
  req.BodyOf(rec);
  // out_block_len carries the capacity in and the block length out. With capacity 1000 and a
  // 1200-byte block the call returns D_MORE_DATA and sets it to 1200.
  const int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{out_block, out_block_len});
  if (rv == D_SUCCESS) VQ_LOG_STEP(session, nullptr, "out_block_len=%lu", static_cast<unsigned long>(*out_block_len));
  return rv;
}
