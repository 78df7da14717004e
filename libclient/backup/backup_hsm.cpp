// SPDX-License-Identifier: Apache-2.0
#include "backup/backup_hsm.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "backup/backup_file.h"
#include "backup/backup_obj.h"
#include "core/lib_log.h"
#include "core/session_context.h"
#include "tools/lib_version.h"
#include "transport/wire.h"
#include "util/shared_utils.h"
#include "vq_aap.h"
#include "vq_credential_helper.h"
#include "vq_secure.h"

namespace {

// The PIN field of requests 65 and 13: zero-filled, no terminator when full.
void PutPin32(vq::wire::Request& req, const char* pin) {
  BYTE* field = req.Reserve(VQ_BACKUP_PIN_FIELD);
  if (field != nullptr) std::memcpy(field, pin, strnlen(pin, VQ_BACKUP_PIN_FIELD));
}

// A backup the restore takes: at least the backup's own header, which the
// HSM reads whole before it answers. A backup is put in place only under
// the same rule, so no backup file is one its restore would refuse.
bool IsRestorableBackupLen(uint64_t len) { return len >= VQ_BACKUP_HEAD_LEN; }

// The stream is read whole (the session stays in step) before a backup too
// short to restore is refused; the temporary file then goes.
int CheckBackupLen(HSESSIONCTX session, uint64_t len, const char* path) {
  if (IsRestorableBackupLen(len)) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Backup from the HSM shorter than a backup's header.",
               "backup_len=%llu min_backup_len=%u path='%s'", static_cast<unsigned long long>(len),
               static_cast<unsigned>(VQ_BACKUP_HEAD_LEN), path);
  return D_INVALID_RESPONSE;
}

// Streams len raw bytes from the session into the file. A file that cannot
// take them leaves the rest of the stream unread: the session is marked so
// that nothing later reads it as a reply.
int StreamToFile(HSESSIONCTX session, uint64_t len, BackupFileWriter& file) {
  bool file_failed = false;
  uint64_t received = 0;
  const int rv = vq::wire::ReadRawTo(
      session, len, VQ_BACKUP_CHUNK,
      [&](const BYTE* data, size_t n) {
        const int wrv = file.Write(data, n);
        file_failed = wrv != D_SUCCESS;
        return wrv;
      },
      &received);
  if (rv != D_SUCCESS && !file_failed) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", "received=%llu backup_len=%llu",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(len));
  }
  return rv;
}

// The backup's own 8-byte header, one reply, the body in blocks, one
// final reply. Exactly file_size bytes go out, as the request announced.
int SendBackupBody(HSESSIONCTX session, FILE* file, uint64_t file_size, const char* path) {
  BYTE chunk[VQ_BACKUP_CHUNK];
  vq::wire::Upload upload(session, sizeof(chunk));
  const size_t head_len = static_cast<size_t>(std::min<uint64_t>(file_size, VQ_BACKUP_HEAD_LEN));
  if (std::fread(chunk, 1, head_len, file) != head_len) {
    VQ_LOG_ERROR(session, D_FILE_ACCESS_ERROR, "Can't read backup file.", "path='%s'", path);
    upload.Fail(D_FILE_ACCESS_ERROR);
    return D_FILE_ACCESS_ERROR;
  }
  if (upload.Chunk(chunk, head_len).status() != D_SUCCESS) {
    VQ_LOG_ERROR(session, upload.status(), "Can't send data(backup header).", nullptr);
    return upload.status();
  }
  int rv = upload.Reply();
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
    return rv;
  }
  while (upload.sent() < file_size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(file_size - upload.sent(), sizeof(chunk)));
    if (std::fread(chunk, 1, want, file) != want) {
      // The HSM waits for bytes that will not come: the stream is lost.
      VQ_LOG_ERROR(session, D_FILE_ACCESS_ERROR, "Can't read backup file.", "path='%s'", path);
      upload.Fail(D_FILE_ACCESS_ERROR);
      return D_FILE_ACCESS_ERROR;
    }
    if (upload.Chunk(chunk, want).status() != D_SUCCESS) {
      VQ_LOG_ERROR(session, upload.status(), "Can't send data(backup).", nullptr);
      return upload.status();
    }
  }
  rv = upload.Reply();
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
    return rv;
  }
  VQ_LOG_STEP(session, "Restoring backup. Restored.", "file_size=%llu path='%s'",
              static_cast<unsigned long long>(file_size), path);
  return D_SUCCESS;
}

int OpenForRestore(HSESSIONCTX session, const char* path, BackupFileReader& reader, uint64_t* size) {
  VQ_RETURN_IF_ERROR(reader.Open(path));
  *size = VQ_GetFileSize(reader.file());
  if (*size == 0) {
    VQ_LOG_ERROR(session, D_FILE_ACCESS_ERROR, "Can't read backup file.", "path='%s' file_size=0", path);
    return D_FILE_ACCESS_ERROR;
  }
  // The HSM answers the backup's header only once it has all of it: a file
  // shorter than the header would leave both sides waiting for ever.
  if (!IsRestorableBackupLen(*size)) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Backup file shorter than a backup's header.",
                 "path='%s' file_size=%llu min_file_size=%u", path, static_cast<unsigned long long>(*size),
                 static_cast<unsigned>(VQ_BACKUP_HEAD_LEN));
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

}  // namespace

int GetHsmBackupEx(HSESSIONCTX session, const char* path, const char* pin) {
  VQ_LOG_ENTRY(session, "session_ptr=%p path='%s' pin=%s", session, path, pin != nullptr ? "TRUE" : "FALSE");
  BackupFileWriter file;
  VQ_RETURN_IF_ERROR(file.Open(path));
  vq::wire::Request req(VQ_REQ_GET_BACKUP_EX);
  PutPin32(req, pin);
  BYTE len_bytes[8] = {};
  // The backup bytes follow the length reply unframed, often in the same
  // read as the reply itself.
  const int rv =
      vq::wire::Exchange(session, req, vq::wire::ExactSize{len_bytes, sizeof(len_bytes)}, {.more_follows = true});
  if (rv == D_INVALID_RESPONSE) {
    // A stream of unknown length may still follow: nothing later on the
    // session can be read as a reply.
    vq::wire::BreakStream(session, D_INVALID_RESPONSE);
    VQ_LOG_ERROR(session, rv, "Invalid backup length response.", "expected_len=%zu", sizeof(len_bytes));
    return rv;
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive backup length.", nullptr);
    return rv;
  }
  vq::wire::Reader rd(len_bytes, sizeof(len_bytes));
  const uint64_t backup_len = rd.U64();
  int file_rv = StreamToFile(session, backup_len, file);
  if (file_rv == D_SUCCESS) {
    VQ_RETURN_IF_ERROR(CheckBackupLen(session, backup_len, path));
    file_rv = file.Commit();
  }
  if (file_rv != D_SUCCESS) {
    if (file.error() != 0) errno = file.error();  // the caller names the cause
    return file_rv;
  }
  VQ_LOG_STEP(session, "Backup from server.", "backup_len=%llu path='%s'",
              static_cast<unsigned long long>(backup_len), path);
  return D_SUCCESS;
}

int GetHsmBackup(HSESSIONCTX session, const char* path, const char* pin) {
  VQ_LOG_ENTRY(session, "session_ptr=%p path='%s' pin=%s", session, path, pin != nullptr ? "TRUE" : "FALSE");
  // The file is made before the HSM is asked: one that cannot be made would
  // otherwise leave the whole backup unread on the session.
  BackupFileWriter file;
  VQ_RETURN_IF_ERROR(file.Open(path));
  vq::wire::Request req(VQ_REQ_GET_BACKUP);
  PutPin32(req, pin);
  int rv = vq::wire::SendOnly(session, req);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  vq::wire::ReplyHeader header;
  rv = vq::wire::ReadHeader(session, &header);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
    return rv;
  }
  int file_rv = StreamToFile(session, header.payload_len, file);
  if (file_rv == D_SUCCESS) {
    VQ_RETURN_IF_ERROR(CheckBackupLen(session, header.payload_len, path));
    file_rv = file.Commit();
  }
  if (file_rv != D_SUCCESS) {
    if (file.error() != 0) errno = file.error();  // the caller names the cause
    return file_rv;
  }
  VQ_LOG_STEP(session, "Backup from server.", "backup_len=%u path='%s'", header.payload_len, path);
  return D_SUCCESS;
}

int RestoreHsmBackupEx(HSESSIONCTX session, int op, const char* path, const char* pin) {
  VQ_LOG_ENTRY(session, "session_ptr=%p op=%d path='%s'", session, op, path);
  BackupFileReader reader;
  uint64_t size = 0;
  VQ_RETURN_IF_ERROR(OpenForRestore(session, path, reader, &size));
  // The length word stays 0 although a record follows: the HSM reads the
  // record by its fixed size.
  vq::wire::Request req{vq::wire::NoHeader{}};
  req.U32(VQ_REQ_RESTORE_BACKUP_EX).U32(0);
  req.TextField(pin, sizeof(CoreRestoreBackupEx::pin), D_INVALID_PIN_LEN);
  req.U8(op == RESTORE_HSM_NO_NET ? 1 : 0).U64(size);
  const int rv = vq::wire::SendOnly(session, req);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data(message).", nullptr);
    return rv;
  }
  return SendBackupBody(session, reader.file(), size, path);
}

int RestoreHsmBackup(HSESSIONCTX session, int op, const char* path, const char* pin) {
  VQ_LOG_ENTRY(session, "session_ptr=%p op=%d path='%s'", session, op, path);
  BackupFileReader reader;
  uint64_t size = 0;
  VQ_RETURN_IF_ERROR(OpenForRestore(session, path, reader, &size));
  if (size >= 0x7FFFFFFFu) {
    VQ_LOG_ERROR(session, D_INVALID_SERVER_VERSION,
                 "Invalid server version. Restoring a backup of this size requires server version 3.9.0.2 and above.",
                 "file_size=%llu", static_cast<unsigned long long>(size));
    return D_INVALID_SERVER_VERSION;
  }
  // The header's length word carries the file size, not the record's.
  vq::wire::Request req{vq::wire::NoHeader{}};
  req.U32(VQ_REQ_RESTORE_BACKUP).U32(static_cast<DWORD>(size));
  PutPin32(req, pin);
  req.U32(static_cast<DWORD>(size) | (op == RESTORE_HSM_NO_NET ? VQ_RESTORE_NO_NET_BIT : 0u));
  const int rv = vq::wire::SendOnly(session, req);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data(message).", nullptr);
    return rv;
  }
  return SendBackupBody(session, reader.file(), size, path);
}

int BackupHsm(HSESSIONCTX session, const char* path, const char* pin) {
  bool supported = false;
  VQ_RETURN_IF_ERROR(IsServerVerSupported(session, kMinBackupExVersion, supported));
  if (supported) return GetHsmBackupEx(session, path, pin);
  VQ_LOG_STEP(session, "Server does not support MOD_CORE_GET_BACKUP_EX. Using MOD_CORE_GET_BACKUP.",
              "min_version=%s", kMinBackupExVersion);
  return GetHsmBackup(session, path, pin);
}

int RestoreHsm(HSESSIONCTX session, int op, const char* path, const char* pin) {
  bool supported = false;
  VQ_RETURN_IF_ERROR(IsServerVerSupported(session, kMinRestoreExVersion, supported));
  if (supported) return RestoreHsmBackupEx(session, op, path, pin);
  VQ_LOG_STEP(session, "Server does not support MOD_CORE_RESTORE_BACKUP_EX. Using MOD_CORE_RESTORE_BACKUP.",
              "min_version=%s", kMinRestoreExVersion);
  return RestoreHsmBackup(session, op, path, pin);
}

int GetWinCredentialBackupPin(const char* target, char* pin) {
  std::memset(pin, 0, kBackupPinMax + 1);
  VQ_LOG_STEP(nullptr, "Using windows credential.", nullptr);
  std::string refusal;
  if (target == nullptr || !read_windows_credential(target, nullptr, 0, pin, kBackupPinMax, &refusal)) {
    vq::SecureZero(pin, kBackupPinMax + 1);
    if (!refusal.empty())
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Credential store not read.", "reason=\"%s\"", refusal.c_str());
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Failed to read windows credential.", "target='%s'",
                 target != nullptr ? target : "(null)");
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int BackupData(HSESSIONCTX session, const char* path, const char* pin, int direction) {
  const DWORD bits = static_cast<DWORD>(direction);
  const bool from_credential = (bits & BACKUP_PIN_FROM_CREDENTIAL) != 0;
  const DWORD op = bits & ~static_cast<DWORD>(BACKUP_PIN_FROM_CREDENTIAL);
  if (op != BACKUP_HSM && op != RESTORE_HSM && op != RESTORE_HSM_NO_NET) {
    VQ_LOG_ERROR(session, D_INVALID_TYPE, "Invalid direction.", "direction=%d", direction);
    return D_INVALID_TYPE;
  }
  struct WipedPin {
    char text[kBackupPinMax + 1] = {};
    ~WipedPin() { vq::SecureZero(text, sizeof(text)); }
  } saved;
  if (from_credential) {
    const int rv = GetWinCredentialBackupPin(pin, saved.text);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Failed to get windows credential.", nullptr);
      return rv;
    }
    pin = saved.text;
  }
  const size_t pin_len = pin != nullptr ? strnlen(pin, kBackupPinMax + 1) : 0;
  if (pin_len < kBackupPinMin || pin_len > kBackupPinMax) {
    VQ_LOG_ERROR(session, D_INVALID_PIN_LEN, "Invalid pin length (must be between 8 and 32 chars).", nullptr);
    return D_INVALID_PIN_LEN;
  }
  if (op == BACKUP_HSM) return BackupHsm(session, path, pin);
  return RestoreHsm(session, static_cast<int>(op), path, pin);
}
