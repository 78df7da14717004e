// SPDX-License-Identifier: Apache-2.0
#include "keys/obj_id.h"

#include <cstring>

#include "transport/wire.h"

void SafeStrCopy(char* dst, const char* src, size_t len) {
  if (dst == nullptr || len == 0) return;
  memset(dst, 0, len);
  if (src == nullptr || src[0] == '\0') return;
  // With len 33 and a 40-character src, n is 32, and the memset leaves dst[32] as the terminator.
  size_t n = strnlen(src, len - 1);
  memcpy(dst, src, n);
}

size_t ObjIdFieldLen(size_t id_len) { return vq::wire::ObjIdFieldWidth(id_len); }
