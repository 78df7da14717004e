// SPDX-License-Identifier: Apache-2.0
#include "backup/backup_obj.h"

#include <cstring>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_secure.h"

namespace {

// The record shared by both requests: the id (refused, never cut, when it
// does not fit) and the PIN.
void PutIdAndPin(vq::wire::Request& req, const char* id, const char* pin) {
  // The id goes in before the PIN and each field is as wide as its member in CORE_BACKUP_OBJ, so a
  // change of order or width alters the record for backup and restore alike.
  req.IdField(id, sizeof(CORE_BACKUP_OBJ::szID)).TextField(pin, sizeof(CORE_BACKUP_OBJ::szPIN), D_INVALID_PIN_LEN);
}

// An exchange can succeed and still bring a header id other than 0, so both senders call this once
// Exchange has filled the header; such an id is logged and becomes D_ERROR_NOTIFY.
int CheckReplyId(HSESSIONCTX session, const vq::wire::ReplyHeader& header) {
  if (header.id == 0) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
  return D_ERROR_NOTIFY;
}

}  // namespace

int Mod_Core_Backup_Obj(HSESSIONCTX session, const char* id, const char* pin, BYTE* data, DWORD* data_len) {
  if (session == nullptr || id == nullptr || pin == nullptr || data_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameters cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_BACKUP_OBJ);
  PutIdAndPin(req, id, pin);
  vq::SecureVector blob;
  vq::wire::ReplyHeader header;
  // The blob is received into a SecureVector of its own, so the caller's buffer stays untouched
  // until the header id and the size have passed.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&blob}, {.header = &header}));
  VQ_RETURN_IF_ERROR(CheckReplyId(session, header));
  if (blob.empty()) return D_SUCCESS;
  if (blob.size() > *data_len) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Insufficient output buffer.", "out_data_len=%u expected_out_data_len=%zu",
                 *data_len, blob.size());
    return D_MORE_DATA;
  }
  // With a null data the blob's size is still reported, after the same capacity check as for a
  // real copy.
  if (data != nullptr) std::memcpy(data, blob.data(), blob.size());
  *data_len = static_cast<DWORD>(blob.size());
  return D_SUCCESS;
}

int Mod_Core_Restore_Obj(HSESSIONCTX session, const char* id, const char* pin, const BYTE* data, DWORD data_len) {
  if (session == nullptr || id == nullptr || pin == nullptr || data == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameters cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_RESTORE_OBJ);
  PutIdAndPin(req, id, pin);
  req.Trailing(data, data_len);
  vq::wire::ReplyHeader header;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CodeOnly{}, {.header = &header}));
  return CheckReplyId(session, header);
}

int BackupObject(HSESSIONCTX session, DWORD op, const char* id, const char* pin, BYTE* data, DWORD* data_len) {
  if (session == nullptr || id == nullptr || pin == nullptr || data_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Parameter cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // Counting stops at 33, which bounds the read when the PIN has no terminator: 7 characters are
  // refused, 8 and 32 pass, and 40 count as 33 and are refused.
  const size_t pin_len = strnlen(pin, kBackupPinMax + 1);
  if (pin_len < kBackupPinMin || pin_len > kBackupPinMax) {
    VQ_LOG_ERROR(session, D_INVALID_PIN_LEN, "Invalid pin length (must be between 8 and 32 chars).", nullptr);
    return D_INVALID_PIN_LEN;
  }
  switch (op) {
    case BACKUP_OBJ_EXPORT:
      return Mod_Core_Backup_Obj(session, id, pin, data, data_len);
    case BACKUP_OBJ_IMPORT:
      // Import takes the blob's length by value, so the caller's data_len is read here and not
      // written back.
      return Mod_Core_Restore_Obj(session, id, pin, data, *data_len);
    default:
      VQ_LOG_ERROR(session, D_INVALID_TYPE, "Invalid OP type.", "op=%u", op);
      return D_INVALID_TYPE;
  }
}
