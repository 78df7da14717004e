// SPDX-License-Identifier: Apache-2.0
// pkcs12_context.h - the OpenSSL library context every reader of PKCS#12
// files uses: files made by older tools are encrypted with algorithms only
// the legacy provider has, and that provider is loaded here, in a context of
// its own, so that the rest of the process keeps what it may use.
#ifndef VQ_PLATFORM_PKCS12_CONTEXT_H
#define VQ_PLATFORM_PKCS12_CONTEXT_H

#include <openssl/types.h>

namespace vq::platform {

// Made once and kept for the life of the process; nullptr when it could not
// be made. *legacy (when given) tells whether the legacy provider loaded:
// without it the newer files still open.
OSSL_LIB_CTX* Pkcs12ReadContext(bool* legacy = nullptr);

}  // namespace vq::platform

#endif  // VQ_PLATFORM_PKCS12_CONTEXT_H
