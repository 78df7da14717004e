#include "users/listing.h"

#include <cstring>

#include "core/lib_log.h"
#include "transport/framing.h"

namespace vq::users {

namespace {

// Reads and drops what remains of a stream after a stop.
void DrainListing(HSESSIONCTX session, const ListingHooks& hooks) {
  for (;;) {
    MSG_HEADER header{};
    std::vector<BYTE> item;
    const int rv = RecvDataInAlloc(session, header, item, hooks.recv_flags);
    if (rv != D_SUCCESS) return;  // end of list, or a failure that already ended the stream
    if (hooks.is_end && hooks.is_end(header)) return;
  }
}

}  // namespace

int RunListing(HSESSIONCTX session, const vq::wire::Request& req, const ListingHooks& hooks) {
  int rv = vq::wire::SendOnly(session, req);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  auto final_call = [&] {
    if (hooks.on_final) hooks.on_final();
  };
  for (;;) {
    MSG_HEADER header{};
    std::vector<BYTE> item;
    rv = RecvDataInAlloc(session, header, item, hooks.recv_flags);
    if (rv == D_NO_MORE_OBJECT) {
      final_call();
      return D_SUCCESS;
    }
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
      final_call();
      return rv;
    }
    if (hooks.is_end && hooks.is_end(header)) {
      final_call();
      return D_SUCCESS;
    }
    rv = hooks.on_item(header, item);
    if (rv != D_SUCCESS) {
      DrainListing(session, hooks);
      if (rv != D_CALLBACK_ERROR) final_call();
      return rv;
    }
  }
}

char* ItemText(std::vector<BYTE>& item, size_t offset) {
  if (offset >= item.size()) return nullptr;
  if (std::memchr(item.data() + offset, 0, item.size() - offset) == nullptr) return nullptr;
  return reinterpret_cast<char*>(item.data() + offset);
}

}  // namespace vq::users
