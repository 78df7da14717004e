// listing.h - the listing stream: one request, then one reply per item until
// the HSM's end-of-list reply (or an end reply the caller recognises).
#ifndef VQ_USERS_LISTING_H
#define VQ_USERS_LISTING_H

#include <functional>
#include <vector>

#include "transport/wire.h"
#include "velkor.h"
#include "vq_aap.h"

namespace vq::users {

struct ListingHooks {
  // Receive flags of every reply read (VQ_RECV_ID0_NO_PAYLOAD for streams
  // whose end reply has id 0).
  DWORD recv_flags = 0;
  // True when this reply ends the stream besides the end-of-list reply;
  // it may keep what the reply says. May be empty.
  std::function<bool(const MSG_HEADER&)> is_end;
  // One item: 0 to read the next, any other code stops the listing with it.
  std::function<int(const MSG_HEADER&, std::vector<BYTE>&)> on_item;
  // The closing call of the caller's callback. May be empty.
  std::function<void()> on_final;
};

// Sends req (nothing else happens when that fails, the callback is not
// called), then reads items until the end: success after on_final. A read
// failure calls on_final and returns its code. When on_item stops the
// listing, the replies still due are read and dropped first, so the session
// stays usable for the next request; on_final follows unless the stop code
// is D_CALLBACK_ERROR (the caller's callback refused, it gets no more calls).
int RunListing(HSESSIONCTX session, const vq::wire::Request& req, const ListingHooks& hooks);

// The NUL-terminated text of an item at offset, or nullptr when the item is
// shorter or the text is not terminated inside it.
char* ItemText(std::vector<BYTE>& item, size_t offset);

}  // namespace vq::users

#endif  // VQ_USERS_LISTING_H
