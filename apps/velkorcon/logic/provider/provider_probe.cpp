// SPDX-License-Identifier: Apache-2.0
#include "provider/provider_probe.h"

#include "stores/crypt_api.h"

namespace velkorcon {

// Tests a provider by acquiring its context; a failed acquire returns before the release, as there
// is no handle to give back.
bool ProbeCspProvider(bool cloud) {
  HCRYPTPROV prov = 0;
  if (!vq::platform::CryptAcquireContextA(&prov, nullptr, cloud ? kCloudProviderName : kHsmProviderName,
                                          PROV_RSA_FULL, 0))
    return false;
  vq::platform::CryptReleaseContext(prov, 0);
  return true;
}

}  // namespace velkorcon
