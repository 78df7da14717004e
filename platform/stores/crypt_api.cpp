// SPDX-License-Identifier: Apache-2.0
#include "stores/crypt_api.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include "fork_locks.h"

#ifndef VQ_CSP_SONAME
#error "VQ_CSP_SONAME names the provider library"
#endif

namespace vq::platform {
namespace {

using AcquireFn = BOOL (*)(HCRYPTPROV*, const char*, DWORD, VTableProvStruc*);
using ReleaseFn = BOOL (*)(HCRYPTPROV, DWORD);

struct Provider {
  const char* name;
  const char* library;
};

// The registered providers: CryptoAPI finds a provider's library by its name.
constexpr Provider kProviders[] = {
    {"Velkor HSM Cryptographic Provider", VQ_CSP_SONAME},
    {"Velkor Cloud Cryptographic Provider", VQ_CSP_SONAME},
};

struct EntryPoints {
  AcquireFn acquire = nullptr;
  ReleaseFn release = nullptr;
};

vq::platform::ListedMutex g_entry_points_lock("CryptoAPI provider entry points", vq::platform::fork_order::kCryptApi);
vq::platform::ListedMutex& Lock() { return g_entry_points_lock; }

// The contexts handed out, with the provider that made each.
std::map<HCRYPTPROV, ReleaseFn>& Contexts() {
  static std::map<HCRYPTPROV, ReleaseFn> contexts;
  return contexts;
}

// A provider stays loaded for the rest of the process, as CryptoAPI keeps it:
// its configuration objects live as long as the process.
bool Load(const char* library, EntryPoints* out) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  out->acquire = reinterpret_cast<AcquireFn>(dlsym(handle, "CPAcquireContext"));
  out->release = reinterpret_cast<ReleaseFn>(dlsym(handle, "CPReleaseContext"));
  return out->acquire != nullptr && out->release != nullptr;
}

}  // namespace

bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type, DWORD flags) {
  if (prov == nullptr || provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *prov = 0;
  const Provider* found = nullptr;
  for (const Provider& p : kProviders)
    if (std::strcmp(p.name, provider) == 0) found = &p;
  if (found == nullptr) {
    SetLastError(NTE_KEYSET_NOT_DEF);
    return false;
  }
  if (type != PROV_RSA_FULL) {
    SetLastError(NTE_BAD_PROV_TYPE);
    return false;
  }
  EntryPoints entry;
  if (!Load(found->library, &entry)) {
    SetLastError(NTE_KEYSET_NOT_DEF);
    return false;
  }
  // CryptoAPI hands the provider its name (table version 3), which is how
  // one library serves both variants.
  std::string name = found->name;
  VTableProvStruc table{};
  table.Version = 3;
  table.dwProvType = type;
  table.pszProvName = name.data();
  HCRYPTPROV handle = 0;
  if (!entry.acquire(&handle, container, flags, &table)) return false;
  if (handle != 0) {
    std::lock_guard guard(Lock());
    Contexts()[handle] = entry.release;
  }
  *prov = handle;
  return true;
}

bool CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  ReleaseFn release = nullptr;
  {
    std::lock_guard guard(Lock());
    auto it = Contexts().find(prov);
    if (it != Contexts().end()) {
      release = it->second;
      Contexts().erase(it);
    }
  }
  if (release == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return release(prov, flags) != 0;
}

}  // namespace vq::platform
