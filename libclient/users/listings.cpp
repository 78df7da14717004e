// SPDX-License-Identifier: Apache-2.0
#include "users/listings.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "users/listing.h"
#include "users/user_fields.h"
#include "vq_aap.h"

namespace {

// Builds the listing requests and turns each reply item into a call of the caller's callback. Each
// listing function fills a ListingHooks with lambdas and passes it to RunListing, which drives the
// exchange; the lambdas capture locals by reference, so they must not outlive the function.
// on_item checks the shape of an item before the callback sees it and returns an error code to
// reject it, while on_final makes the closing call with the flag TRUE.
constexpr BYTE kIpFilterList = 33;

}  // namespace

int ListObjs(DWORD aap, HSESSIONCTX session, ListObjCallback_t callback, void* param) {
  VQ_LOG_STEP(session, nullptr, "aap=%lu session_ptr=%p list_object_callback_ptr=%p", static_cast<unsigned long>(aap),
              session, reinterpret_cast<void*>(callback));
  vq::wire::Request req(aap);
  // The closing call passes this writable empty string, so a callback that looks at its text gets
  // no null pointer.
  char empty[1] = {0};
  vq::wire::ListingHooks hooks;
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    char* id = vq::users::ItemText(item, 0);
    if (id == nullptr) return D_INVALID_RESPONSE;
    callback(id, param, FALSE);
    return D_SUCCESS;
  };
  hooks.on_final = [&] { callback(empty, param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}

int Mod_Stat_Get_Usr_Sessions(HSESSIONCTX session, ListUserSessionsCallback_t callback, void* param) {
  vq::wire::Request req(VQ_REQ_LIST_USR_SESSIONS);
  char empty[1] = {0};
  vq::wire::ListingHooks hooks;
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    // The text follows a DWORD, so finding it at this offset also proves that the item holds the
    // bytes the memcpy below reads.
    char* text = vq::users::ItemText(item, sizeof(DWORD));
    if (text == nullptr) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response.", "item_len=%zu", item.size());
      return D_INVALID_RESPONSE;
    }
    DWORD start = 0;
    std::memcpy(&start, item.data(), sizeof(start));
    callback(start, text, param, FALSE);
    return D_SUCCESS;
  };
  hooks.on_final = [&] { callback(0, empty, param, TRUE); };
  return vq::wire::RunListing(session, req, hooks);
}

int ParseIpFilterAddress(const char* text, DWORD* address) {
  *address = 0;
  if (text == nullptr) return D_SUCCESS;
  in_addr parsed{};
  if (inet_pton(AF_INET, text, &parsed) != 1) return D_INVALID_PARAM;
  *address = parsed.s_addr;  // network byte order, as the HSM keeps it
  return D_SUCCESS;
}

int Mod_Stat_Ip_Filter(HSESSIONCTX session, BYTE op, const char* user, DWORD address,
                       ListIpFilterCallback_t callback, void* param, DWORD* status) {
  VQ_LOG_STEP(session, nullptr,
              "session_ptr=%p op=%d user_id=\"%s\" ip_address_int=%u list_users_sessions_callback_ptr=%p "
              "param_ptr=%p status_ptr=%p",
              session, op, user ? user : "", address, reinterpret_cast<void*>(callback), param,
              static_cast<void*>(status));
  // strnlen stops one past the limit, which is enough to tell that an id is too long.
  if (user != nullptr && strnlen(user, vq::users::kMaxUserText + 1) > vq::users::kMaxUserText) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid User Len.", "max_len=%zu", vq::users::kMaxUserText);
    return D_INVALID_DATA_LENGTH;
  }
  vq::wire::Request req(VQ_REQ_IP_FILTER);
  req.U8(op).TextField(user, VQ_USR_FIELD, D_INVALID_DATA_LENGTH, true).U32(address);

  vq::wire::ListingHooks hooks;
  hooks.recv_flags = VQ_RECV_ID0_NO_PAYLOAD;
  hooks.is_end = [&](const vq::wire::ReplyHeader& header) {
    if (header.id != 0) return false;
    // In the closing header payload_len carries the filter state, not a byte count; other
    // operations leave *status alone.
    if (op == kIpFilterList && status != nullptr) *status = header.payload_len;
    return true;
  };
  hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>& item) {
    STAT_IP_FILTER_INFO entry{};
    if (item.size() != sizeof(entry)) {
      VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Invalid response.", "item_len=%zu", item.size());
      return D_INVALID_RESPONSE;
    }
    std::memcpy(&entry, item.data(), sizeof(entry));
    // Without a callback the items are still checked for size, so a caller can ask for the status
    // alone.
    if (callback == nullptr) return D_SUCCESS;
    IP_FILTER_INFO info{};
    std::memcpy(info.szUser, entry.szUSR, sizeof(entry.szUSR));
    info.szUser[sizeof(info.szUser) - 1] = '\0';
    in_addr addr{};
    // dwIP is already in network byte order and goes in without a swap.
    addr.s_addr = entry.dwIP;
    inet_ntop(AF_INET, &addr, info.szIp, sizeof(info.szIp));
    // Here the callback's result counts, unlike in the two listings above, which ignore it.
    const int cb = callback(&info, sizeof(info), param, FALSE);
    if (cb != 0) {
      VQ_LOG_ERROR(session, D_CALLBACK_ERROR, "Callback has failed.", "callback_rv=%d", cb);
      return D_CALLBACK_ERROR;
    }
    return D_SUCCESS;
  };
  hooks.on_final = [&] {
    if (callback != nullptr) callback(nullptr, 0, param, TRUE);
  };
  return vq::wire::RunListing(session, req, hooks);
}
