// SPDX-License-Identifier: Apache-2.0
// last_error.cpp - the thread's last error, built as a shared object of its
// own. Windows keeps one value per thread for the whole process; a provider
// loaded with dlopen and the program that loaded it must see the same one,
// so the value cannot live in a copy of the platform code compiled into each
// module. Every module links this object instead, and the dynamic linker
// loads it once per process.
#include <cstdint>

#define VQ_LAST_ERROR_EXPORT __attribute__((visibility("default")))

namespace {
thread_local uint32_t g_last_error = 0;
}  // namespace

extern "C" {
VQ_LAST_ERROR_EXPORT void VQSetLastError(uint32_t error) { g_last_error = error; }
VQ_LAST_ERROR_EXPORT uint32_t VQGetLastError() { return g_last_error; }
}
