// SPDX-License-Identifier: Apache-2.0
// cson_detail.h - pieces of the cson value tree shared by its own source
// files (the reader appends members without looking for duplicates).
#ifndef VQ_CSON_DETAIL_H
#define VQ_CSON_DETAIL_H

#include <cstddef>

#include "json/cson.h"

namespace cson_detail {

// Appends {key, value} to the object as a new member, without looking for an
// existing member of that key; both gain one reference on success.
int AppendMember(cson_object* obj, cson_value* key, cson_value* value);

// The first member whose key has exactly these key_len bytes, or null (an
// empty key finds nothing).
cson_kvp* FindMember(const cson_object* obj, const char* key, size_t key_len);

// True for the shared constants (null, true, false, 0, 0.0, "", undefined).
bool IsShared(const cson_value* v);

}  // namespace cson_detail

#endif  // VQ_CSON_DETAIL_H
