// SPDX-License-Identifier: Apache-2.0
#include "users/obj_count.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/lib_log.h"
#include "transport/wire.h"
#include "users/user_fields.h"
#include "vq_aap.h"
#include "vq_memory.h"
#include "vq_number.h"

namespace {

// A member name read as a base-10 algorithm id: digits only, in int range.
bool ParseAlgId(const std::string& name, int32_t* out) {
  // Refuses "-0" too, whose value of 0 would lie within the range given below.
  if (!name.empty() && name[0] == '-') return false;
  return vq::ParseNumberAs<int32_t>(name, 0, INT32_MAX, out);
}

}  // namespace

bool CheckGetUserObjCount(HSESSIONCTX session, const VQ_USER_OBJ_COUNT* count, int& ret) {
  if (count == nullptr) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, ret, "object count pointer cannot be null.", nullptr);
    return false;
  }
  // strnlen keeps the read inside the field when it holds no terminator.
  const size_t len = strnlen(count->szUserId, sizeof(count->szUserId));
  if (len == 0) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, ret, "User id cannot be zeroed.", nullptr);
    return false;
  }
  if (len > vq::users::kMaxUserText) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, ret, "Invalid user id len.", nullptr);
    return false;
  }
  return true;
}

// The array is built behind a local pointer and attached to count only once every member has been
// accepted. A bad member midway therefore frees the array and leaves none attached.
int Json2UserObjCount(const std::vector<BYTE>& data, VQ_USER_OBJ_COUNT* count) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  const nlohmann::json doc = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (doc.is_discarded()) {
    VQ_LOG_ERROR(nullptr, D_JSON_PARSE_ERROR, "Failed to parse key info JSON.", nullptr);
    return D_JSON_PARSE_ERROR;
  }
  count->pstObjCount = nullptr;
  count->dwObjCountCount = 0;
  // empty() holds for {} and for [], so an empty array is a success while [1, 2] fails the object
  // test below. It also means that the allocation is for at least one entry.
  if (doc.is_null() || doc.empty()) return D_SUCCESS;
  if (!doc.is_object()) {
    VQ_LOG_ERROR(nullptr, D_JSON_VALUE_NOT_FOUND, "Failed to find code key in JSON.", nullptr);
    return D_JSON_VALUE_NOT_FOUND;
  }
  // On success this block passes to the caller, who releases it with DFree.
  auto* list = static_cast<VQ_OBJ_COUNT*>(Malloc(static_cast<DWORD>(doc.size() * sizeof(VQ_OBJ_COUNT))));
  if (list == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate object count list buffer.", nullptr);
    return D_MEMORY_ALLOC;
  }
  std::memset(list, 0, doc.size() * sizeof(VQ_OBJ_COUNT));
  DWORD n = 0;
  // The library keeps object members sorted by name and each name once, so the loop fills exactly
  // doc.size() entries.
  for (const auto& [name, value] : doc.items()) {
    int32_t alg = 0;
    // The unsigned test turns away -1, 1.5 and "3" in quotes, while counts up to the largest
    // uint64_t pass.
    if (!ParseAlgId(name, &alg) || !value.is_number_unsigned()) {
      VQ_LOG_ERROR(nullptr, D_JSON_VALUE_NOT_FOUND, "Failed to find code key in JSON.", "member=\"%s\"",
                   name.c_str());
      Free(list);
      return D_JSON_VALUE_NOT_FOUND;
    }
    list[n].nAlgId = alg;
    list[n].qwCount = value.get<uint64_t>();
    ++n;
  }
  count->pstObjCount = list;
  count->dwObjCountCount = n;
  return D_SUCCESS;
}

int Mod_Core_Get_User_Obj_Count(HSESSIONCTX session, VQ_USER_OBJ_COUNT* obj_count) {
  VQ_LOG_STEP(session, nullptr, "session_ptr=%p user_id=\"%s\" obj_count_ptr=%p", session,
              obj_count != nullptr ? obj_count->szUserId : "", static_cast<void*>(obj_count));
  int rv = D_SUCCESS;
  // The check puts its code into rv through the reference, and nothing is sent when it fails.
  if (!CheckGetUserObjCount(session, obj_count, rv)) return rv;
  vq::wire::Request req(VQ_REQ_GET_USR_OBJ_COUNT);
  // A bounded copy gives the id a terminator of its own for c_str(), and it serves the log line
  // after the reply as well.
  const std::string user(obj_count->szUserId, strnlen(obj_count->szUserId, sizeof(obj_count->szUserId)));
  vq::users::PutUserId(req, user.c_str());
  std::vector<BYTE> reply;
  rv = vq::wire::Exchange(session, req, vq::wire::Grow{&reply});
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  rv = Json2UserObjCount(reply, obj_count);
  if (rv == D_SUCCESS)
    VQ_LOG_STEP(session, nullptr, "user_id=\"%s\" obj_list_count=%lu", user.c_str(),
                static_cast<unsigned long>(obj_count->dwObjCountCount));
  return rv;
}
