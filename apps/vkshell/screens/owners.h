// SPDX-License-Identifier: Apache-2.0
// owners.h - owners of what a screen holds for the length of one operation:
// a typed secret (wiped), a buffer the library allocated (freed with DFree,
// which overwrites it) and an open key handle (released with DDestroyKey).
// Every way out of a screen releases them.
#ifndef VKSHELL_SCREENS_OWNERS_H
#define VKSHELL_SCREENS_OWNERS_H

#include <string.h>

#include <cstddef>

#include "velkor.h"

template <size_t N>
struct SecretText {
  char text[N] = {};
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { explicit_bzero(text, sizeof(text)); }
};

struct LibBuffer {
  BYTE* data = nullptr;
  DWORD len = 0;
  LibBuffer() = default;
  LibBuffer(const LibBuffer&) = delete;
  LibBuffer& operator=(const LibBuffer&) = delete;
  ~LibBuffer() {
    if (data != nullptr) DFree(data);
  }
};

// `flags` go to DDestroyKey (0 keeps the key in the HSM).
struct KeyHandle {
  HKEYCTX key = nullptr;
  DWORD flags = 0;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() { Release(); }
  int Release() { return key != nullptr ? DDestroyKey(&key, flags) : 0; }
};

#endif  // VKSHELL_SCREENS_OWNERS_H
