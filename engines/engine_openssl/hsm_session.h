// SPDX-License-Identifier: Apache-2.0
// hsm_session.h - one HSM session and one key handle for one engine
// operation, opened with the engine's current settings and closed on every
// path (key handle first, then the session, which goes back to the
// library's session cache).
#ifndef VELKOR_HSM_SESSION_H
#define VELKOR_HSM_SESSION_H

#include "velkor.h"
#include "velkor_err.h"

namespace velkor {

struct SessionSettings;

constexpr int kHsmPort = 4433;

// Opens a user-and-password session. A text that does not fit its field of
// the authentication record is refused with D_INVALID_DATA_LENGTH before
// anything is sent; otherwise DOpenSession's result.
int local_HsmConnect(HSESSIONCTX* session, const char* address, const char* user, const char* password,
                     DWORD flags);

class HsmKey {
 public:
  HsmKey() = default;
  ~HsmKey() { Close(); }
  HsmKey(const HsmKey&) = delete;
  HsmKey& operator=(const HsmKey&) = delete;

  // Opens a session with the current address, user and TLS choice and the
  // given password, then the key by its id. On failure raises the error of
  // `function` (a value too long for the authentication record, a refused
  // session, a transport failure, no such key)
  // and returns false; whatever was opened is closed again. A transport
  // failure of the key opening opens a fresh connection once more.
  bool Open(int function, const char* key_id, const char* password);
  // Closed before the caller raises its own error: the library sets the
  // application's error queue aside while it closes (a TLS close) and puts
  // the application's marks back on the newest error, which must still be
  // the application's (ERR_set_mark, the call, ERR_pop_to_mark).
  void Close();

  // The reason a refused user or password is raised with: it says where the
  // password came from.
  void set_credentials_reason(int reason) { credentials_reason_ = reason; }

  HSESSIONCTX session() const { return session_; }
  HKEYCTX key() const { return key_; }

 private:
  bool Connect(int function, const SessionSettings& settings, const char* password, DWORD extra_flags);

  HSESSIONCTX session_ = nullptr;
  int credentials_reason_ = kReasonCredentials;
  HKEYCTX key_ = nullptr;
};

// Whether the texts fit the fields of the authentication record.
bool FitsAuthRecord(const char* address, const char* user, const char* password);

// Raises the error for a failed session opening: the HSM refused (positive
// result) or the transport failed (negative).
void RaiseSessionError(int function, int result, int credentials_reason = kReasonCredentials);
// The reason for a failed session opening: the transport (negative), the
// user or password refused (with the reason that says where the password
// came from), a blocked user, an expired password, anything else the HSM refused; and for a key
// that cannot be opened: not found, or otherwise inaccessible.
int SessionErrorReason(int result, int credentials_reason = kReasonCredentials);
// The reason for a failed operation on an open key: the connection's when
// the transport failed (negative), else the operation's own.
inline int OperationReason(int result, int reason) {
  if (result >= 0) return reason;
  return result == D_CONNECTION_TIMEDOUT_ERROR ? kReasonNoAnswer : kReasonConnectionLost;
}
int KeyErrorReason(int result);

}  // namespace velkor

#endif  // VELKOR_HSM_SESSION_H
