// SPDX-License-Identifier: Apache-2.0
#include "users/p11_map.h"

#include <cstring>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "core/temp_key_name.h"
#include "transport/wire.h"
#include "users/listings.h"
#include "vq_aap.h"

namespace {

// The map id may fill its 33-byte field, with no terminator when it has 33
// characters; a longer or empty one is refused, never cut. No id: a
// temporary name.
void PutMapId(vq::wire::Request& req, HSESSIONCTX session, const char* id) {
  // Declared outside the if because the field is filled from it when no id is given.
  char temp_name[kTempKeyNameSize] = {};
  if (id == nullptr) GetTempKeyName(temp_name, AsSession(session));
  req.IdField(id != nullptr ? id : temp_name, VQ_OBJ_ID_FIELD, {.text = "Invalid PKCS#11 map id.", .may_fill = true});
}

// The data goes last in the request, so the caller must have written the map id and its own field
// before this.
int SendMap(HSESSIONCTX session, vq::wire::Request& req, const BYTE* data, DWORD data_len) {
  // Null data with length 0 is allowed and sends a map without contents.
  if (data == nullptr && data_len != 0) return D_INVALID_PARAM;
  req.Trailing(data, data_len);
  int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  // D_INVALID_KEY_ID is still returned, just without this log line.
  if (rv != D_SUCCESS && rv != D_INVALID_KEY_ID) VQ_LOG_ERROR(session, rv, "Can't create PKCS#11 Map.", nullptr);
  return rv;
}

}  // namespace

int Mod_Core_Create_P11_Map(HSESSIONCTX session, const char* id, BYTE temporary, const BYTE* data,
                            DWORD data_len) {
  vq::wire::Request req(VQ_REQ_CREATE_P11_MAP);
  PutMapId(req, session, id);
  req.U8(temporary);
  return SendMap(session, req, data, data_len);
}

int Mod_Core_Update_P11_Map(HSESSIONCTX session, const char* id, DWORD update_mask, const BYTE* data,
                            DWORD data_len) {
  // Has to be tested here, as PutMapId would replace a null id with a temporary name and the
  // update would then not be aimed at the caller's map.
  if (id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_KEY_ID, "Key ID cannot be empty.", nullptr);
    return D_INVALID_KEY_ID;
  }
  vq::wire::Request req(VQ_REQ_UPDATE_P11_MAP);
  PutMapId(req, session, id);
  req.U32(update_mask);
  return SendMap(session, req, data, data_len);
}

int ListP11Maps(HSESSIONCTX session, ListObjCallback_t callback, void* param) {
  // Map listings use the same item form as objects, a terminated id at offset 0, so just the
  // request code differs.
  return ListObjs(VQ_REQ_LIST_P11_MAPS, session, callback, param);
}
