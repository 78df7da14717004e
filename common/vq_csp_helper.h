// SPDX-License-Identifier: Apache-2.0
// vq_csp_helper.h - the saved credentials of the CryptoAPI/CNG provider,
// shared by the programs that write them: target "velkor_csphsm" (HSM user
// and password) and "velkor_cspcloud" (user "none", the cloud API token).
#ifndef VQ_CSP_HELPER_H
#define VQ_CSP_HELPER_H

#include <cstddef>
#include <string>

inline constexpr const char* kCspHsmCredentialTarget = "velkor_csphsm";
inline constexpr const char* kCspCloudCredentialTarget = "velkor_cspcloud";

// is_cloud selects the target. Reads at most user_size - 1 and
// secret_size - 1 bytes (the buffers are terminated); user may be null.
// False when no credential is stored. refusal (optional) receives why a
// store that exists was not read, as read_windows_credential gives it.
bool read_csp_credential(bool is_cloud, char* user, size_t user_size, char* secret, size_t secret_size,
                         std::string* refusal = nullptr);
// Stores the pair; the cloud kind stores the user name "none".
bool write_csp_credential(bool is_cloud, const char* user, const char* secret);

#endif  // VQ_CSP_HELPER_H
