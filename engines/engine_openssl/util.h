// SPDX-License-Identifier: Apache-2.0
// util.h - digest length to the HSM's hash id, for ECDSA signing.
#ifndef VELKOR_UTIL_H
#define VELKOR_UTIL_H

#include <cstddef>

namespace velkor {

// The HSM hash id of a digest of this many bytes, or 0 when the HSM signs no
// digest of that length (SHA-224's 28 bytes included).
int SizeToHSMHashType(size_t digest_len);

}  // namespace velkor

#endif  // VELKOR_UTIL_H
