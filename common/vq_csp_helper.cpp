// SPDX-License-Identifier: Apache-2.0
#include "vq_csp_helper.h"

#include <cstring>
#include <vector>

#include "vq_credential_helper.h"
#include "vq_secure.h"

// Chooses one of two fixed credential targets by is_cloud and hands the read or write on to the
// credential store. A read goes through zeroed scratch buffers, and the caller's user and secret
// are written only once the credential is found, so a failed read leaves them as they were.
// refusal is cleared up front, so no reason from an earlier call remains in it.
bool read_csp_credential(bool is_cloud, char* user, size_t user_size, char* secret, size_t secret_size,
                         std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  if (secret == nullptr || secret_size == 0) return false;
  const char* target = is_cloud ? kCspCloudCredentialTarget : kCspHsmCredentialTarget;
  // Zeroed buffers one byte longer than what may be copied, so the copies
  // are always terminated.
  std::vector<char> user_buf(user_size + 1, '\0');
  vq::SecureVector secret_buf(secret_size + 1, 0);
  const bool found = read_windows_credential(target, user != nullptr ? user_buf.data() : nullptr,
                                             static_cast<DWORD>(user != nullptr ? user_size - 1 : 0),
                                             reinterpret_cast<char*>(secret_buf.data()),
                                             static_cast<DWORD>(secret_size - 1), refusal);
  if (!found) return false;
  if (user != nullptr && user_size != 0) {
    std::memset(user, 0, user_size);
    std::strncpy(user, user_buf.data(), user_size - 1);
  }
  vq::SecureZero(secret, secret_size);
  // Copies the full width, zero padding included, so a secret shorter than the buffer is still
  // followed by zeros.
  std::memcpy(secret, secret_buf.data(), secret_size - 1);
  secret[secret_size - 1] = '\0';
  return true;
}

bool write_csp_credential(bool is_cloud, const char* user, const char* secret) {
  // For the cloud kind the user argument is ignored.
  return write_windows_credential(is_cloud ? kCspCloudCredentialTarget : kCspHsmCredentialTarget,
                                  is_cloud ? "none" : user, secret);
}
