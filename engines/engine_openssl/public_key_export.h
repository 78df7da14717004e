// SPDX-License-Identifier: Apache-2.0
// public_key_export.h - the public half of an HSM key, as the library
// exports it: DER PKCS#1 RSAPublicKey for RSA, DER SubjectPublicKeyInfo for
// elliptic-curve keys.
#ifndef VELKOR_PUBLIC_KEY_EXPORT_H
#define VELKOR_PUBLIC_KEY_EXPORT_H

#include <vector>

#include "velkor.h"

namespace velkor {

// DExportKey with PUBLICKEY_BLOB: a size query, a DAlloc buffer, the export.
// Returns 0 or the library's code (D_MEMORY_ALLOC when the buffer cannot
// be had).
int ExportPublicKey(HKEYCTX key, std::vector<BYTE>& der);

}  // namespace velkor

#endif  // VELKOR_PUBLIC_KEY_EXPORT_H
