// SPDX-License-Identifier: Apache-2.0
// provider_probe.h - whether the CryptoAPI provider can be used with the
// settings stored for it: what the console's "/csp_call_test" and
// "/cloud_call_test" modes run in a process of their own.
#ifndef VELKORCON_PROVIDER_PROBE_H
#define VELKORCON_PROVIDER_PROBE_H

namespace velkorcon {

inline constexpr const char* kHsmProviderName = "Velkor HSM Cryptographic Provider";
inline constexpr const char* kCloudProviderName = "Velkor Cloud Cryptographic Provider";

// Acquires a context of the cloud or the HSM provider (default container,
// PROV_RSA_FULL, no flags) and releases it at once. Shows nothing.
bool ProbeCspProvider(bool cloud);

}  // namespace velkorcon

#endif  // VELKORCON_PROVIDER_PROBE_H
