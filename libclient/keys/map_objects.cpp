// SPDX-License-Identifier: Apache-2.0
// Map objects (links between two objects) and payment key names.
#include "keys/map_objects.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/object_ops.h"
#include "transport/wire.h"
#include "vq_string_helper.h"
#include "vq_memory.h"

namespace {

// Both lengths count raw bytes, so in a name each part takes twice as many characters: 5 bytes
// give 10 hexadecimal digits.
constexpr size_t kKsiLen = 5;
constexpr size_t kDidCtrLen = 5;

// A name field of a map record: zero-padded, without a terminator when the
// name fills it; no name gives an empty field.
constexpr vq::wire::IdRule kMapName{.null_ok = true, .may_fill = true};
static_assert(MAX_MAP_OBJ_ID_LEN == VQ_OBJ_ID_FIELD, "a map name may fill its field");

}  // namespace

// Exports the whole map record, then checks nAlgId, the record size and the caller's buffer, in
// that order, before anything goes to pbData. The export allocates value, so each return after it
// must free it. *pdwDataLen holds the buffer size on entry and changes only when the buffer is too
// small.
int GetObjInfoImpl(HSESSIONCTX hSession, const char* szObjId, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  BYTE* value = nullptr;
  DWORD value_len = 0;
  VQ_RETURN_IF_ERROR(Mod_Core_Obj_Exp(hSession, VQ_REQ_EXPORT_MAP_VALUE, szObjId, &value, &value_len, FALSE));
  DWORD record = 0;
  if (nAlgId == ALG_OBJ_MAP) {
    record = sizeof(MAP_2_OBJ_INFO);
  } else if (nAlgId == ALG_OBJ_EXT_MAP_2_OBJ) {
    record = sizeof(EXT_MAP_2_OBJ_INFO);
  } else {
    Free(value);
    VQ_LOG_ERROR(hSession, D_INVALID_ALG_ID, "Invalid key algorithm.", "alg_id=%d", nAlgId);
    return D_INVALID_ALG_ID;
  }
  // An empty export also ends here, since a length of 0 matches neither record.
  if (value_len != record) {
    Free(value);
    VQ_LOG_ERROR(hSession, D_INVALID_TYPE, "Invalid type.", "data_len=%u expected_data_len=%u", value_len, record);
    return D_INVALID_TYPE;
  }
  if (*pdwDataLen < record) {
    Free(value);
    *pdwDataLen = record;
    return D_MORE_DATA;
  }
  if (nAlgId == ALG_OBJ_MAP) {
    MAP_2_OBJ_INFO in;
    memcpy(&in, value, sizeof(in));
    auto* out = reinterpret_cast<MAP_2_OBJ_INFO*>(pbData);
    out->dwObj1AlgId = in.dwObj1AlgId;
    // The whole array is copied, not a string: a name that fills its field has no terminator, and
    // readers of the result must allow for that.
    memcpy(out->szObj1Id, in.szObj1Id, sizeof(out->szObj1Id));
    out->dwObj2AlgId = in.dwObj2AlgId;
    memcpy(out->szObj2Id, in.szObj2Id, sizeof(out->szObj2Id));
  } else {
    EXT_MAP_2_OBJ_INFO in;
    memcpy(&in, value, sizeof(in));
    auto* out = reinterpret_cast<EXT_MAP_2_OBJ_INFO*>(pbData);
    out->dwObjAlgId1 = in.dwObjAlgId1;
    memcpy(out->szObjId1, in.szObjId1, sizeof(out->szObjId1));
    out->dwObjAlgId2 = in.dwObjAlgId2;
    memcpy(out->szObjId2, in.szObjId2, sizeof(out->szObjId2));
  }
  Free(value);
  return D_SUCCESS;
}

int GenerateMapObjImpl(HSESSIONCTX hSession, const char* szMapId, const char* szObj1Id, int nObj1AlgId,
                       const char* szObj2Id, int nObj2AlgId) {
  // The writes below must follow the record's order and widths; with 33-byte names this is 3 * 33
  // + 2 * 4 = 107 bytes.
  static_assert(sizeof(CORE_NEW_MAP_2_OBJ) == 3 * VQ_OBJ_ID_FIELD + 2 * sizeof(DWORD), "map record layout");
  vq::wire::Request req(VQ_REQ_NEW_MAP_2_OBJ);
  req.IdField(szMapId, VQ_OBJ_ID_FIELD, kMapName);
  // A null name is sent as algorithm 0 with an empty field, whatever algorithm id the caller
  // passed.
  req.U32(szObj1Id != nullptr ? static_cast<DWORD>(nObj1AlgId) : 0);
  req.IdField(szObj1Id, VQ_OBJ_ID_FIELD, kMapName);
  req.U32(szObj2Id != nullptr ? static_cast<DWORD>(nObj2AlgId) : 0);
  req.IdField(szObj2Id, VQ_OBJ_ID_FIELD, kMapName);
  return vq::wire::Exchange(hSession, req, vq::wire::CodeOnly{});
}

void GenerateBdkName(const BYTE* ksi, char* out) {
  memcpy(out, "KSI_", 4);
  ConvertByteVectorToHexStr(ksi, kKsiLen, out + 4);
}

void GenerateDukptName(const BYTE* ksi, const BYTE* did_ctr, char* out) {
  memcpy(out, "DUKPT_", 6);
  ConvertByteVectorToHexStr(ksi, kKsiLen, out + 6);
  // The second part starts at 6 + 2 * 5 = 16 and the name ends after 26 characters, so out needs
  // at least that plus a terminator.
  ConvertByteVectorToHexStr(did_ctr, kDidCtrLen, out + 6 + 2 * kKsiLen);
}
