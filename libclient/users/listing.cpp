// SPDX-License-Identifier: Apache-2.0
#include "users/listing.h"

#include <cstring>

namespace vq::users {

// Hands back a pointer into the item itself, not a copy, after checking that offset and terminator
// lie inside it.
char* ItemText(std::vector<BYTE>& item, size_t offset) {
  if (offset >= item.size()) return nullptr;
  if (std::memchr(item.data() + offset, 0, item.size() - offset) == nullptr) return nullptr;
  return reinterpret_cast<char*>(item.data() + offset);
}

}  // namespace vq::users
