// public_key_export.cpp - public keys through the library's DExportKey.
#include "public_key_export.h"

#include "vq_system_helper.h"

// Bound weakly: a library without DExportKey still loads this module, and
// key loading then reports that the public key cannot be exported.
extern "C" {
#pragma weak DExportKey
int DExportKey(HKEYCTX hKey, HKEYCTX hKeyEncryptionKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen);
}

namespace velkor {

bool LibraryExportsPublicKeys() { return &DExportKey != nullptr; }

int ExportPublicKey(HKEYCTX key, std::vector<BYTE>& der) {
  der.clear();
  if (!LibraryExportsPublicKeys()) return D_NOT_IMPLEMENTED;
  DWORD len = 0;
  int rv = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, nullptr, &len);
  if (rv != D_SUCCESS) return rv;
  VQUniquePtr<void, DestroyDMemory> buffer(DAlloc(len == 0 ? 1 : len));
  if (buffer.Get() == nullptr) return D_MEMORY_ALLOC;
  rv = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, static_cast<BYTE*>(buffer.Get()), &len);
  if (rv != D_SUCCESS) return rv;
  const BYTE* bytes = static_cast<const BYTE*>(buffer.Get());
  der.assign(bytes, bytes + len);
  return D_SUCCESS;
}

}  // namespace velkor
