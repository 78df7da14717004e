// SPDX-License-Identifier: Apache-2.0
// random.h - random numbers from the HSM's generator; seeding is refused
// unless the configuration asks to accept and ignore seeds.
#ifndef VORAXP11_RANDOM_H
#define VORAXP11_RANDOM_H

#include "p11_types.h"

namespace vp11 {

CK_RV C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len);
CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);

}  // namespace vp11

#endif  // VORAXP11_RANDOM_H
