// SPDX-License-Identifier: Apache-2.0
// hsm_session.cpp - sessions and key handles of the engine's operations.
#include "hsm_session.h"

#include <cstring>

#include "engine_settings.h"
#include "velkor_err.h"
#include "vq_refused_passwords.h"
#include "vq_secure.h"

namespace velkor {
namespace {

// Copies text into a fixed field; false when it does not fit. The address
// field keeps its terminator; user and password may fill theirs.
bool Fits(const char* text, size_t field_size, bool needs_terminator) {
  const size_t limit = needs_terminator ? field_size - 1 : field_size;
  return text != nullptr && strnlen(text, limit + 1) <= limit;
}

bool PutField(char* field, size_t field_size, const char* text, bool needs_terminator) {
  if (!Fits(text, field_size, needs_terminator)) return false;
  memcpy(field, text, strlen(text));
  return true;
}

}  // namespace

bool FitsAuthRecord(const char* address, const char* user, const char* password) {
  AUTH_PWD auth;
  return Fits(address, sizeof(auth.szAddr), true) && Fits(user, sizeof(auth.szUserId), false) &&
         Fits(password, sizeof(auth.szPassword), false);
}

int local_HsmConnect(HSESSIONCTX* session, const char* address, const char* user, const char* password,
                     DWORD flags) {
  AUTH_PWD auth;
  memset(&auth, 0, sizeof(auth));
  auth.nPort = kHsmPort;
  int rv = D_SUCCESS;
  if (address == nullptr || user == nullptr || password == nullptr) {
    rv = D_INVALID_PARAM;
  } else if (!PutField(auth.szAddr, sizeof(auth.szAddr), address, true) ||
             !PutField(auth.szUserId, sizeof(auth.szUserId), user, false) ||
             !PutField(auth.szPassword, sizeof(auth.szPassword), password, false)) {
    rv = D_INVALID_DATA_LENGTH;
  } else {
    rv = DOpenSession(session, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&auth), sizeof(auth), flags);
  }
  vq::SecureZero(&auth, sizeof(auth));
  return rv;
}

int SessionErrorReason(int result, int credentials_reason) {
  if (result < 0) return kReasonSessionNetwork;  // the HSM could not be reached or the link broke
  switch (result) {
    case D_ERR_ACCESS_DENIED:
    case D_ERR_USR_NOT_FOUND:
    case D_ERR_INVALID_USR_NAME:
      return credentials_reason;
    // The password may well be right here: words that send the user to it
    // would only bring more refused tries.
    case D_ERR_ACCESS_DENIED_USR_BLOCKED:
    case D_ERR_PWD_BLOCKED_BY_POLICY:
      return kReasonUserBlocked;
    case D_ERR_PWD_EXPIRED:
      return kReasonPasswordExpired;
    default:
      return kReasonSession;
  }
}

int KeyErrorReason(int result) {
  if (result < 0) return OperationReason(result, kReasonAccessKey);
  switch (result) {
    case D_ERR_CANNOT_OPEN_OBJ:
    case D_ERR_COULD_NOT_OPEN_OBJ:
    case D_ERR_INVALID_OBJ_NAME:
    case D_INVALID_KEY_ID:
      return kReasonKeyNotFound;
    default:
      return kReasonAccessKey;
  }
}

void RaiseSessionError(int function, int result, int credentials_reason) {
  VELKOR_RAISE_RESULT(function, SessionErrorReason(result, credentials_reason), result);
}

bool HsmKey::Connect(int function, const SessionSettings& settings, const char* password, DWORD extra_flags) {
  // A kept password the HSM refused (changed on the HSM since the key was
  // loaded) is not presented again: each presentation would be one more
  // refused login toward blocking the user.
  if (const int refused = vq::RefusedLoginCode(settings.address, settings.user, password); refused != 0) {
    RaiseSessionError(function, refused, credentials_reason_);
    return false;
  }
  const int rv = local_HsmConnect(&session_, settings.address.c_str(), settings.user.c_str(), password,
                                  settings.open_flags | extra_flags);
  vq::NoteLoginAnswer(settings.address, settings.user, password, rv);
  if (rv == D_SUCCESS) return true;
  // A session whose password has expired comes back open: it is of no use
  // here, and must not wait in the cache for the next caller.
  if (session_ != nullptr) DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
  session_ = nullptr;
  RaiseSessionError(function, rv, credentials_reason_);
  return false;
}

bool HsmKey::Open(int function, const char* key_id, const char* password) {
  Close();
  const SessionSettings settings = CurrentSettings();
  if (!FitsAuthRecord(settings.address.c_str(), settings.user.c_str(), password)) {
    VELKOR_RAISE(function, kReasonTooLong);
    return false;
  }
  if (!Connect(function, settings, password, 0)) return false;
  int rv = DGetUserKey(session_, const_cast<char*>(key_id), 0, &key_);
  if (rv < 0 && rv != D_CONNECTION_TIMEDOUT_ERROR) {
    // The key opening is the first request on a session the cache may have
    // kept across an HSM restart, whose connection the HSM has closed since.
    // One fresh connection tells that apart from an HSM that is gone; the
    // opening is a read, so asking twice changes nothing. A silent HSM is
    // no closed connection: asking again would only double the wait.
    key_ = nullptr;
    DCloseSession(&session_, CLOSE_REMOVE_FROM_CACHE);
    session_ = nullptr;
    if (!Connect(function, settings, password, CACHE_BYPASS)) return false;
    rv = DGetUserKey(session_, const_cast<char*>(key_id), 0, &key_);
  }
  if (rv != D_SUCCESS) {
    Close();
    VELKOR_RAISE_RESULT(function, KeyErrorReason(rv), rv);
    return false;
  }
  return true;
}

void HsmKey::Close() {
  if (key_ != nullptr) DDestroyKey(&key_, 0);
  key_ = nullptr;
  if (session_ != nullptr) DCloseSession(&session_, 0);
  session_ = nullptr;
}

}  // namespace velkor
