// SPDX-License-Identifier: Apache-2.0
// cng_registration.h - the CNG key storage provider's registration, asked of
// the provider library itself (its registration exports), as the console's
// CryptoAPI page needs it. A provider library that cannot be loaded counts
// as "not registered" and every change as failed.
#ifndef VELKORCON_CNG_REGISTRATION_H
#define VELKORCON_CNG_REGISTRATION_H

namespace velkorcon {

bool IsCngProviderRegistered();
// Registers "Velkor HSM Cryptographic Provider", replacing an earlier record.
bool RegisterCngProvider();
bool UnregisterCngProvider();

}  // namespace velkorcon

#endif  // VELKORCON_CNG_REGISTRATION_H
