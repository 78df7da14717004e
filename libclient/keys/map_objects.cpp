// Map objects (links between two objects) and payment key names.
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/object_ops.h"
#include "transport/wire.h"
#include "vq_string_helper.h"

namespace {

constexpr size_t kKsiLen = 5;
constexpr size_t kDidCtrLen = 5;

// A name field of a map record: zero-padded, without a terminator when the
// name fills it; no name gives an empty field.
constexpr vq::wire::IdRule kMapName{.null_ok = true, .may_fill = true};
static_assert(MAX_MAP_OBJ_ID_LEN == VQ_OBJ_ID_FIELD, "a map name may fill its field");

int GenerateMapObjImpl(HSESSIONCTX hSession, const char* szMapId, const char* szObj1Id, int nObj1AlgId,
                       const char* szObj2Id, int nObj2AlgId) {
  static_assert(sizeof(CORE_NEW_MAP_2_OBJ) == 3 * VQ_OBJ_ID_FIELD + 2 * sizeof(DWORD), "map record layout");
  vq::wire::Request req(VQ_REQ_NEW_MAP_2_OBJ);
  req.IdField(szMapId, VQ_OBJ_ID_FIELD, kMapName);
  req.U32(szObj1Id != nullptr ? static_cast<DWORD>(nObj1AlgId) : 0);
  req.IdField(szObj1Id, VQ_OBJ_ID_FIELD, kMapName);
  req.U32(szObj2Id != nullptr ? static_cast<DWORD>(nObj2AlgId) : 0);
  req.IdField(szObj2Id, VQ_OBJ_ID_FIELD, kMapName);
  return vq::wire::Exchange(hSession, req, vq::wire::CodeOnly{});
}

int GetObjInfoImpl(HSESSIONCTX hSession, const char* szObjId, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  BYTE* value = nullptr;
  DWORD value_len = 0;
  int rv = Mod_Core_Obj_Exp(hSession, VQ_REQ_EXPORT_MAP_VALUE, szObjId, &value, &value_len, FALSE);
  if (rv != D_SUCCESS) return rv;
  DWORD record = 0;
  if (nAlgId == ALG_OBJ_MAP) {
    record = sizeof(MAP_2_OBJ_INFO);
  } else if (nAlgId == ALG_OBJ_EXT_MAP_2_OBJ) {
    record = sizeof(EXT_MAP_2_OBJ_INFO);
  } else {
    DFree(value);
    VQ_LOG_ERROR(hSession, D_INVALID_ALG_ID, "Invalid key algorithm.", "alg_id=%d", nAlgId);
    return D_INVALID_ALG_ID;
  }
  if (value_len != record) {
    DFree(value);
    VQ_LOG_ERROR(hSession, D_INVALID_TYPE, "Invalid type.", "data_len=%u expected_data_len=%u", value_len, record);
    return D_INVALID_TYPE;
  }
  if (*pdwDataLen < record) {
    DFree(value);
    *pdwDataLen = record;
    return D_MORE_DATA;
  }
  if (nAlgId == ALG_OBJ_MAP) {
    MAP_2_OBJ_INFO in;
    memcpy(&in, value, sizeof(in));
    auto* out = reinterpret_cast<MAP_2_OBJ_INFO*>(pbData);
    out->dwObj1AlgId = in.dwObj1AlgId;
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
  DFree(value);
  return D_SUCCESS;
}

}  // namespace

int DGenerateMapObj(HSESSIONCTX hSession, const char* szMapId, const char* szObj1Id, int nObj1AlgId,
                    const char* szObj2Id, int nObj2AlgId) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p map_id=\"%.33s\" object_1_id=\"%.33s\" object_1_alg_id=%d object_2_id=\"%.33s\" "
               "object_2_alg_id=%d",
               hSession, szMapId ? szMapId : "NULL", szObj1Id ? szObj1Id : "NULL", nObj1AlgId,
               szObj2Id ? szObj2Id : "NULL", nObj2AlgId);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && szMapId == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Map id cannot be NULL.", nullptr);
  }
  if (rv == D_SUCCESS) {
    rv = vq::GuardedCall(
        [&] { return GenerateMapObjImpl(hSession, szMapId, szObj1Id, nObj1AlgId, szObj2Id, nObj2AlgId); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DGetObjInfo(HSESSIONCTX hSession, const char* szObjId, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p object_id=\"%.50s\" alg_id=%d data_ptr=%p data_len=%u", hSession,
               szObjId ? szObjId : "NULL", nAlgId, pbData, pdwDataLen ? *pdwDataLen : 0);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && (pbData == nullptr || pdwDataLen == nullptr)) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Output cannot be NULL.", nullptr);
  }
  if (rv == D_SUCCESS) {
    rv = vq::GuardedCall([&] { return GetObjInfoImpl(hSession, szObjId, nAlgId, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DRemoveMapObj(HSESSIONCTX hSession, const char* szMapObjId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p map_id=\"%.50s\"", hSession, szMapObjId ? szMapObjId : "NULL");
  int rv = vq::GuardedCall([&] { return RemoveObj(hSession, VQ_REQ_REMOVE_MAP_OBJ, szMapObjId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

void DGenerateBDKName(BYTE* pbKSI, char* szBDKName, DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ksi_ptr=%p bdk_id=\"%s\" param=%u", pbKSI, "", dwParam);
  if (pbKSI != nullptr && szBDKName != nullptr) {
    memcpy(szBDKName, "KSI_", 4);
    ConvertByteVectorToHexStr(pbKSI, kKsiLen, szBDKName + 4);
  }
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr, "ksi_ptr=%p bdk_id=\"%s\" param=%u",
            pbKSI, szBDKName ? szBDKName : "NULL", dwParam);
}

void DGenerateDUKPTName(BYTE* pbKSI, BYTE* pbDID_CTR, char* szDUKPTName, DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u", pbKSI, pbDID_CTR, szDUKPTName, dwParam);
  if (pbKSI != nullptr && pbDID_CTR != nullptr && szDUKPTName != nullptr) {
    memcpy(szDUKPTName, "DUKPT_", 6);
    ConvertByteVectorToHexStr(pbKSI, kKsiLen, szDUKPTName + 6);
    ConvertByteVectorToHexStr(pbDID_CTR, kDidCtrLen, szDUKPTName + 6 + 2 * kKsiLen);
  }
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr,
            "ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u", pbKSI, pbDID_CTR, szDUKPTName, dwParam);
}
