// SPDX-License-Identifier: Apache-2.0
// obj_id.h - object names in fixed-width record fields.
#ifndef VQ_KEYS_OBJ_ID_H
#define VQ_KEYS_OBJ_ID_H

#include <cstddef>

#include "velkor.h"

// Zero-fills dst (len bytes), then copies at most len - 1 characters of src
// (null or empty: an all-zero field). The field is always terminated.
void SafeStrCopy(char* dst, const char* src, size_t len);

// Width of the id field for an id of this many characters: 33 for 1 to 32,
// 50 for 33 to 49, 0 for an empty id or one of 50 characters or more (those
// are refused, never cut: a cut id can address another object). The request
// writer applies the same rule (vq::wire::ObjIdFieldWidth).
size_t ObjIdFieldLen(size_t id_len);

#endif  // VQ_KEYS_OBJ_ID_H
