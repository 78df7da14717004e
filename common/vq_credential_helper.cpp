// SPDX-License-Identifier: Apache-2.0
#include "vq_credential_helper.h"

#include <cstring>
#include <string>

#include "stores/credential_store.h"

namespace {

using vq::platform::CredStatus;

// Bytes of text that fit into limit without cutting a UTF-8 character.
size_t FitCharacters(const char* data, size_t len, size_t limit) {
  // Past this point len is greater than limit, so reading data[limit] below stays inside the text.
  if (len <= limit) return len;
  // Steps back while the first byte left out is a continuation byte: with limit 4 and "abc" plus a
  // two-byte character, data[4] is that character's second byte, so n drops to 3.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(data[n]) & 0xC0) == 0x80) --n;
  return n;
}

void CopyText(char* out, size_t out_len, const char* data, size_t len) {
  size_t n = FitCharacters(data, len, out_len);
  std::memcpy(out, data, n);
  if (n < out_len) out[n] = '\0';
}

}  // namespace

bool write_windows_credential(const char* target_id, const char* user_name, const char* secret) {
  if (target_id == nullptr) return false;
  // A null user name becomes empty text; a null secret is passed on with length 0.
  return vq::platform::CredStoreWrite(target_id, user_name ? user_name : "", secret,
                                      secret ? std::strlen(secret) : 0) == CredStatus::kOk;
}

bool read_windows_credential(const char* target_id, char* user, DWORD user_len, char* secret,
                             DWORD secret_len, std::string* refusal) {
  // Cleared before the first return, so text from an earlier call cannot pass for a refusal.
  if (refusal != nullptr) refusal->clear();
  if (target_id == nullptr) return false;
  vq::platform::StoredCredential cred;
  std::string error;
  const CredStatus status = vq::platform::CredStoreRead(target_id, &cred, &error);
  if (status != CredStatus::kOk) {
    if (refusal != nullptr && status != CredStatus::kNotFound) *refusal = error;
    return false;
  }
  // An empty stored secret leaves the buffer as the caller filled it, though the call still
  // returns true; the user name below behaves alike.
  if (secret != nullptr && secret_len != 0 && !cred.secret.empty())
    CopyText(secret, secret_len, cred.secret.data(), cred.secret.size());
  if (user != nullptr && user_len != 0 && !cred.user.empty())
    CopyText(user, user_len, cred.user.data(), cred.user.size());
  return true;
}

bool delete_windows_credential(const char* target_id) {
  if (target_id == nullptr) return false;
  return vq::platform::CredStoreDelete(target_id) == CredStatus::kOk;
}
