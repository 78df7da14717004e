// SPDX-License-Identifier: Apache-2.0
#include "provider/cng_registration.h"

#include <dlfcn.h>

#ifndef VQ_CSP_SONAME
#error "VQ_CSP_SONAME names the provider library"
#endif

namespace velkorcon {
namespace {

using RegistrationFn = bool (*)();

// The provider library stays loaded for the rest of the process, the way the
// CryptoAPI front keeps it.
RegistrationFn Export(const char* name) {
  static void* const library = dlopen(VQ_CSP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<RegistrationFn>(dlsym(library, name));
}

bool Call(const char* name) {
  const RegistrationFn fn = Export(name);
  return fn != nullptr && fn();
}

}  // namespace

bool IsCngProviderRegistered() { return Call("DIsRegisteredCNGProvider"); }
bool RegisterCngProvider() { return Call("DRegisterCNGProviderOverwrite"); }
bool UnregisterCngProvider() { return Call("DUnregisterCNGProvider"); }

}  // namespace velkorcon
