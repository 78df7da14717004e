// SPDX-License-Identifier: Apache-2.0
#include "vq_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// memset through a volatile function pointer: the wipe right before free()
// must not be optimised away as a dead store.
void* (*const volatile g_memset)(void*, int, size_t) = std::memset;

}  // namespace

void* Malloc(uint32_t dwSize) noexcept {
  // malloc(0) may return null on success; a minimal block keeps null
  // meaning "out of memory" for every caller.
  return std::malloc(dwSize == 0 ? 1 : dwSize);
}

void* Realloc(void* pvBuffer, uint32_t dwSize) noexcept {
  if (pvBuffer == nullptr) return Malloc(dwSize);
  void* fresh = Malloc(dwSize);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, pvBuffer, std::min<size_t>(HeapBlockSize(pvBuffer), dwSize));
  Free(pvBuffer);
  return fresh;
}

void WipeHeapBlock(void* pvBuffer) noexcept {
  if (pvBuffer != nullptr) g_memset(pvBuffer, 0xFF, HeapBlockSize(pvBuffer));
}

void Free(void* pvBuffer) noexcept {
  if (pvBuffer == nullptr) return;
  WipeHeapBlock(pvBuffer);
  std::free(pvBuffer);
}

size_t HeapBlockSize(const void* pvBuffer) noexcept {
  return pvBuffer == nullptr ? 0 : malloc_usable_size(const_cast<void*>(pvBuffer));
}
