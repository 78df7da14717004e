// SPDX-License-Identifier: Apache-2.0
#include "smartcard/vq_load_library.h"

#include <dlfcn.h>

void* DL_Open(const char* file_name) {
  if (file_name == nullptr) return nullptr;
  // Local binding: the library's symbols must not resolve anyone else's.
  return dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
}

void* DL_GetSymbol(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}
