// SPDX-License-Identifier: Apache-2.0
// public_key_export.cpp - public keys through the library's DExportKey.
#include "public_key_export.h"

#include "helpers/vq_client_handles.h"
#include "vq_system_helper.h"

namespace velkor {

// Copies the exported public key into the caller's vector, which is emptied first and so stays
// empty on any failure code.
int ExportPublicKey(HKEYCTX key, std::vector<BYTE>& der) {
  der.clear();
  DWORD len = 0;
  int rv = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, nullptr, &len);
  if (rv != D_SUCCESS) return rv;
  VQUniquePtr<void, DestroyDMemory> buffer(DAlloc(len == 0 ? 1 : len));
  if (buffer.Get() == nullptr) return D_MEMORY_ALLOC;
  rv = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, static_cast<BYTE*>(buffer.Get()), &len);
  if (rv != D_SUCCESS) return rv;
  const BYTE* bytes = static_cast<const BYTE*>(buffer.Get());
  // The second call may have rewritten len, so the count it left is used, not the queried one.
  der.assign(bytes, bytes + len);
  return D_SUCCESS;
}

}  // namespace velkor
