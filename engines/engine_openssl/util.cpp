// SPDX-License-Identifier: Apache-2.0
// util.cpp - digest length to the HSM's hash id.
#include "util.h"

#include "velkor.h"

namespace velkor {

int SizeToHSMHashType(size_t digest_len) {
  switch (digest_len) {
    case 16:
      return ALG_MD5;
    case 20:
      return ALG_SHA1;
    case 32:
      return ALG_SHA2_256;
    case 36:
      return ALG_SSL3_SHAMD5;  // MD5 and SHA-1 side by side (TLS 1.0 and 1.1)
    case 48:
      return ALG_SHA2_384;
    case 64:
      return ALG_SHA2_512;
    default:
      return 0;
  }
}

}  // namespace velkor
