// SPDX-License-Identifier: Apache-2.0
// keys_api.cpp - exported key generation, parameter, object, map, PKCS#8, random and secure-vault calls: log, check,
// hand over.
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/cert_info.h"
#include "keys/key_gen.h"
#include "keys/key_handle.h"
#include "keys/key_params.h"
#include "keys/map_objects.h"
#include "keys/object_ops.h"
#include "keys/pkcs8.h"
#include "keys/random.h"
#include "keys/svault.h"
#include "vq_alg_helper.h"

namespace {

// Gives the log lines a readable name beside the numeric algorithm id. The entry logs of
// DGenerateKey and DGenerateKeyMaterial print both, so an id can be matched to its name without a
// lookup.
const char* AlgName(int alg) { return alg_helper::ObjAlgId2String(alg).c_str(); }
// Tells the log whether an argument was supplied without showing what it holds: a non-null pointer
// gives "TRUE", a null one "NULL". The PKCS#8 calls use it for the secret; printing the pointer as
// text there would put the secret in the log.
const char* Given(const char* p) { return p ? "TRUE" : "NULL"; }
// A null key gives a null session, so DGetKeyParam can write its entry log before CheckKeyHandle
// has judged the handle.
HSESSIONCTX SessionOf(const tag_KEY_CTX* key) { return key ? key->hSession : nullptr; }

}  // namespace

// Accepts one operation, kGenTokenOp, and needs input data. The two token outputs, the length
// pointer and the session are not checked here; SVaultGenToken receives them as given. dwOp stays
// behind because a single value can get this far.
int DSVaultGenToken(HSESSIONCTX hSession, DWORD dwOp, BYTE* pbInData, BYTE* pbTokenBlob, DWORD* pdwTokenBlobLen,
                    char* szToken, DWORD dwReserved) {
  // The length is read through a null test, so a missing length pointer is logged as 0 instead of
  // being dereferenced.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u in_data=%p token_blob_ptr=%p token_blob_len=%lu token_ptr=%p reserved=%u",
               hSession, dwOp, pbInData, pbTokenBlob,
               static_cast<unsigned long>(pdwTokenBlobLen ? *pdwTokenBlobLen : 0), szToken, dwReserved);
  int rv = D_SUCCESS;
  // Both conditions share one error code; the logged pointer, operation and expected operation
  // tell which of them failed.
  if (pbInData == nullptr || dwOp != kGenTokenOp) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid params check for NULL or invalid value.", "in_data_ptr=%p op=%u expected_op=%u",
                 pbInData, dwOp, kGenTokenOp);
  } else {
    rv = vq::GuardedCall([&] { return SVaultGenToken(hSession, pbInData, pbTokenBlob, pdwTokenBlobLen, szToken); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Serves two operations, kGetSecretOp and kGetTokenOp, so dwOp is handed on for SVaultGetData to
// choose between them. The length pointer is the one pointer demanded here; the others pass
// through unchecked, null included.
int DSVaultGetData(HSESSIONCTX hSession, DWORD dwOp, const char* szMK, const char* szMask, BYTE* pbTokenBlob,
                   DWORD dwTokenBlobLen, char* szData, DWORD* pdwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u mk=\"%.50s\" mask_ptr=%p token_blob_ptr=%p token_blob_len=%lu data_ptr=%p "
               "data_len=%u reserved=%u",
               hSession, dwOp, szMK ? szMK : "NULL", static_cast<const void*>(szMask), pbTokenBlob,
               static_cast<unsigned long>(dwTokenBlobLen), szData, pdwDataLen ? *pdwDataLen : 0, dwReserved);
  int rv = D_SUCCESS;
  // The length pointer is tested before the operation. A call with both wrong is logged as a
  // missing length, though the return code is the same.
  if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Secret length cannot be NULL.", "secret_len=%p", static_cast<void*>(pdwDataLen));
  } else if (dwOp != kGetSecretOp && dwOp != kGetTokenOp) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Invalid OP value.", "op=%u", dwOp);
  } else {
    rv = vq::GuardedCall(
        [&] { return SVaultGetData(hSession, dwOp, szMK, szMask, pbTokenBlob, dwTokenBlobLen, szData, pdwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// A zero length succeeds before any pointer is looked at, so DGetRandom(nullptr, nullptr, 0)
// returns D_SUCCESS. With a length above zero the session is checked first, then the buffer.
int DGetRandom(HSESSIONCTX hSession, BYTE* pbData, DWORD dwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p data_ptr=%p data_len=%u", hSession, pbData, dwDataLen);
  int rv = D_SUCCESS;
  if (dwDataLen == 0) {
    // This return skips VQ_LOG_EXIT, so it writes its own kEnd record; without it the entry record
    // would have no matching end.
    VQ_LOG_FN(Logger::kDebug, __func__, hSession, Logger::kEnd, rv, true, "Zero length asked.", nullptr);
    return rv;
  }
  // With both session and buffer null the caller gets D_INVALID_CONTEXT, because the branches are
  // tried in this order.
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(hSession, rv, "Invalid context.", nullptr);
  } else if (pbData == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Data cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return GetRandomImpl(hSession, pbData, dwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// No argument is checked at this level; the result is whatever the guarded Mod_Core_P8_Export call
// yields. The envelope comes back through a pointer to a pointer, and its length through
// pdwKeyEnvelopeLen.
int DPKCS8ExportKey(HSESSIONCTX hSession, char* szKeyId, char* szSecret, BYTE** ppbKeyEnvelope,
                    DWORD* pdwKeyEnvelopeLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" secret=\"%s\" key_envelope_ptr=%p envelope_len=%u", hSession,
               szKeyId ? szKeyId : "NULL", Given(szSecret), static_cast<void*>(ppbKeyEnvelope),
               pdwKeyEnvelopeLen ? *pdwKeyEnvelopeLen : 0);
  const int rv = vq::GuardedCall(
      [&] { return Mod_Core_P8_Export(hSession, szKeyId, szSecret, ppbKeyEnvelope, pdwKeyEnvelopeLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Counterpart of DPKCS8ExportKey with the same lack of checks at this level. The envelope is input
// here, so its length is passed by value, and the log records its address and size but not its
// bytes.
int DPKCS8ImportKey(HSESSIONCTX hSession, char* szKeyId, char* szSecret, DWORD dwKeyAlg, DWORD dwAttrib,
                    BYTE* pbKeyEnvelope, DWORD dwKeyEnvelopeLen) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p key_id=\"%.50s\" secret=\"%s\" key_type=%u attributes=%u key_envelope_ptr=%p "
               "envelope_len=%u",
               hSession, szKeyId ? szKeyId : "NULL", Given(szSecret), dwKeyAlg, dwAttrib, pbKeyEnvelope,
               dwKeyEnvelopeLen);
  const int rv = vq::GuardedCall([&] {
    return Mod_Core_P8_Import(hSession, szKeyId, szSecret, dwKeyAlg, dwAttrib, pbKeyEnvelope, dwKeyEnvelopeLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DRenameObj(HSESSIONCTX hSession, char* szOldObjName, char* szNewObjName, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p object_id=\"%.50s\" new_object_id=\"%.50s\" flags=%u", hSession,
               szOldObjName ? szOldObjName : "NULL", szNewObjName ? szNewObjName : "NULL", dwFlags);
  // AsSession runs inside the lambda, so the conversion of the session handle is covered by the
  // guard together with the rename itself.
  int rv = vq::GuardedCall([&] { return Mod_Core_Rename_Obj(AsSession(hSession), szOldObjName, szNewObjName); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The status is carried in rv and a step runs while it is still D_SUCCESS, so the first failure is
// the one returned. The map id is required here; the object ids are not, and a null second object
// reaches GenerateMapObjImpl.
int DGenerateMapObj(HSESSIONCTX hSession, const char* szMapId, const char* szObj1Id, int nObj1AlgId,
                    const char* szObj2Id, int nObj2AlgId) {
  // The precision of 33 bounds the logged text of an id. A longer id is shortened in the log but
  // passed on whole.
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

// There is no size query here: a null buffer is refused, unlike in DGetKeyParam. A caller learns
// the needed size by passing a real buffer with too small a length, for instance 73 for a map
// record of 74 bytes.
int DGetObjInfo(HSESSIONCTX hSession, const char* szObjId, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p object_id=\"%.50s\" alg_id=%d data_ptr=%p data_len=%u", hSession,
               szObjId ? szObjId : "NULL", nAlgId, pbData, pdwDataLen ? *pdwDataLen : 0);
  int rv = CheckSession(hSession);
  // Runs after the session check, so a bad session is reported in preference to a missing output.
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
  // Shares RemoveObj with other removals; the request code is what makes this one apply to map
  // objects.
  int rv = vq::GuardedCall([&] { return RemoveObj(hSession, VQ_REQ_REMOVE_MAP_OBJ, szMapObjId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// There is no return value, so a null argument simply skips the work and leaves the output as it
// was. Callers must pass both pointers to get a name.
void DGenerateBDKName(BYTE* pbKSI, char* szBDKName, DWORD dwParam) {
  // szBDKName is an output with no defined content yet, so the entry log must not read it as text.
  VQ_LOG_ENTRY(nullptr, "ksi_ptr=%p bdk_id=\"%s\" param=%u", pbKSI, "", dwParam);
  if (pbKSI != nullptr && szBDKName != nullptr) GenerateBdkName(pbKSI, szBDKName);
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr, "ksi_ptr=%p bdk_id=\"%s\" param=%u",
            pbKSI, szBDKName ? szBDKName : "NULL", dwParam);
}

// Needs all three pointers; if one is null, nothing is generated and the caller is not told. The
// log shows the output by address, which holds before and after the call.
void DGenerateDUKPTName(BYTE* pbKSI, BYTE* pbDID_CTR, char* szDUKPTName, DWORD dwParam) {
  VQ_LOG_ENTRY(nullptr, "ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u", pbKSI, pbDID_CTR, szDUKPTName, dwParam);
  if (pbKSI != nullptr && pbDID_CTR != nullptr && szDUKPTName != nullptr)
    GenerateDukptName(pbKSI, pbDID_CTR, szDUKPTName);
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr,
            "ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u", pbKSI, pbDID_CTR, szDUKPTName, dwParam);
}

// CheckKeyHandle decides whether the handle may be used, and SetKeyParamImpl judges parameter,
// data and length. The result is the code of whichever step stopped the call.
int DSetKeyParam(HKEYCTX hKey, DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  tag_KEY_CTX* key = AsKey(hKey);
  // DKP_SESSION replaces the session stored in the handle, so for that parameter the log is not
  // tied to the old one. The value is taken once and reused for the exit record after the change.
  HSESSIONCTX session = (key != nullptr && dwParam != DKP_SESSION) ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "key_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hKey, dwParam, pbData, dwDataLen,
               dwFlags);
  VQ_LOG_STEP(session, nullptr, "remove_attribute=%d", (dwFlags & DKP_REMOVE_ATTRIBUTE) ? 1 : 0);
  int rv = D_SUCCESS;
  // When CheckKeyHandle returns false it has placed its error in rv, which is returned untouched.
  if (CheckKeyHandle(hKey, rv)) {
    rv = vq::GuardedCall([&] { return SetKeyParamImpl(key, dwParam, pbData, dwDataLen); });
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// pdwDataLen is both input and output: buffer size going in, value size coming back. A null pbData
// is passed on, since GetKeyParamImpl answers it with the needed size.
int DGetKeyParam(HKEYCTX hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = SessionOf(key);
  VQ_LOG_ENTRY(session, "key_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u", hKey, dwParam, pbData,
               pdwDataLen ? *pdwDataLen : 0, dwFlags);
  int rv = D_SUCCESS;
  if (CheckKeyHandle(hKey, rv)) {
    rv = vq::GuardedCall([&] { return GetKeyParamImpl(key, dwParam, pbData, pdwDataLen, dwFlags); });
  }
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// A null phKey is allowed for a caller who wants the key created without a handle. The key id may
// be null too; the key is then temporary and gets a generated name.
int DGenerateKey(HSESSIONCTX hSession, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" alg_id=%d alg_id_str=\"%s\" flags=%u key_ptr=%p", hSession,
               szKeyId ? szKeyId : "NULL", nAlgId, AlgName(nAlgId), dwFlags, phKey);
  // Spells out four of the flag bits as 0 or 1, so the log can be read without taking the number
  // apart.
  VQ_LOG_STEP(hSession, nullptr, "temporary_key=%u exportable_key=%u no_crypto=%u rsa_pub_exp3=%u",
              (dwFlags & TEMPORARY_KEY) ? 1u : 0u, (dwFlags & EXPORTABLE_KEY) ? 1u : 0u,
              (dwFlags & NO_CRYPTO) ? 1u : 0u, (dwFlags & RSA_PUB_EXP3) ? 1u : 0u);
  // Cleared before the session check, so a caller who ignores the error of a bad session finds a
  // null handle and not an old one.
  if (phKey != nullptr) *phKey = nullptr;
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS) {
    rv = vq::GuardedCall([&] { return GenerateKeyImpl(hSession, szKeyId, nAlgId, dwFlags, phKey); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Returns key bytes to the caller instead of creating an object. Checks run in the order session,
// algorithm, length pointer; a null pbData is let through because it asks for the size.
int DGenerateKeyMaterial(HSESSIONCTX hSession, int nAlgId, BYTE* pbData, DWORD* pdwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p alg_id=%d alg_id_str=\"%s\" data_ptr=%p data_len=%u reserved=%u", hSession,
               nAlgId, AlgName(nAlgId), pbData, pdwDataLen ? *pdwDataLen : 0, dwReserved);
  int rv = D_SUCCESS;
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(hSession, rv, "Invalid session context.", nullptr);
  } else if (!IsSymKey(static_cast<DWORD>(nAlgId))) {
    rv = D_INVALID_KEY_ALG;
    VQ_LOG_ERROR(hSession, rv, "Invalid algorithm ID. Only symmetric keys are accepted.", nullptr);
  } else if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Data length cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return GenerateKeyMaterialImpl(hSession, nAlgId, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Empties a certificate summary such as DGetKeyParam fills for DKP_CERT_X509_INFO. Null is
// accepted and does nothing.
void DCleanCERT_X509_INFO(CERT_X509_INFO* pstCert) {
  VQ_LOG_ENTRY(nullptr, "cert_info_ptr=%p", pstCert);
  if (pstCert != nullptr) CleanCertX509Info(pstCert);
}
