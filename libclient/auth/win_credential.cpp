// SPDX-License-Identifier: Apache-2.0
#include "auth/win_credential.h"

#include <cstring>
#include <string>

#include "stores/credential_store.h"
#include "transport/tlog.h"

namespace vq_hsm_engine {

int GetWinCredential(const AUTH_WIN_CREDENTIAL* record, AUTH_PWD_EX& out) {
  if (record == nullptr) return D_INVALID_PARAM;
  char addr[AUTH_ADDR_LEN] = {};
  // The last byte of addr stays zero, so the string ends even when szAddr is filled completely.
  std::memcpy(addr, record->szAddr, AUTH_ADDR_LEN - 1);

  vq::platform::StoredCredential cred;
  std::string error;
  vq::platform::CredStatus status = vq::platform::CredStoreRead(addr, &cred, &error);
  if (status != vq::platform::CredStatus::kOk) {
    // A missing entry gets only the general line; any other failure logs the store's reason first.
    if (status != vq::platform::CredStatus::kNotFound)
      TLOG_E(nullptr, "Credential store cannot be used.", "reason=\"%s\"", error.c_str());
    TLOG_E(nullptr, "Failed to read windows credential.", "addr=\"%s\"", addr);
    return D_INVALID_PARAM;
  }
  // Guards the copies below, which take the stored sizes as they are. 16 bytes fit and leave no
  // terminator; 17 are refused.
  if (cred.user.size() > AUTH_USER_LEN || cred.secret.size() > AUTH_PWD_LEN) {
    TLOG_E(nullptr, "Stored credential does not fit the login fields.", "addr=\"%s\" user_len=%zu max_len=%d", addr,
           cred.user.size(), AUTH_USER_LEN);
    TLOG_E(nullptr, "Failed to read windows credential.", "addr=\"%s\"", addr);
    return D_INVALID_PARAM;
  }
  // Reached only after every check, so a failed call leaves out untouched. The zeroing also pads
  // short names and passwords.
  std::memset(&out, 0, sizeof(out));
  std::memcpy(out.szAddr, addr, AUTH_ADDR_LEN - 1);
  out.nPort = record->nPort;
  std::memcpy(out.szUserId, cred.user.data(), cred.user.size());
  std::memcpy(out.szPassword, cred.secret.data(), cred.secret.size());
  out.dwAuthType = STRONG_AUTH_NONE;
  out.pbStrongAuth = nullptr;
  out.nStrongAuthLen = 0;
  return D_SUCCESS;
}

}  // namespace vq_hsm_engine
