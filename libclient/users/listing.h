// SPDX-License-Identifier: Apache-2.0
// listing.h - what the users family reads out of listing items (the listing
// itself runs in transport: vq::wire::RunListing).
#ifndef VQ_USERS_LISTING_H
#define VQ_USERS_LISTING_H

#include <cstddef>
#include <vector>

#include "velkor.h"

namespace vq::users {

// The NUL-terminated text of an item at offset, or nullptr when the item is
// shorter or the text is not terminated inside it.
char* ItemText(std::vector<BYTE>& item, size_t offset);

}  // namespace vq::users

#endif  // VQ_USERS_LISTING_H
