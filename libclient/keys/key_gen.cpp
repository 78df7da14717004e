#include "keys/key_gen.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "core/temp_key_name.h"
#include "keys/des_material.h"
#include "keys/key_handle.h"
#include "keys/obj_id.h"
#include "transport/wire.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace {

const char* AlgName(int alg) { return alg_helper::ObjAlgId2String(alg).c_str(); }

int GenerateKeyImpl(HSESSIONCTX hSession, const char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  SESSION_CTX* ctx = AsSession(hSession);
  if (ctx->nState != 1) return D_INVALID_STATE;

  bool temporary = (dwFlags & TEMPORARY_KEY) != 0;
  char temp_name[kTempKeyNameSize] = {};
  const char* name = szKeyId;
  if (name == nullptr) {
    temporary = true;
    dwFlags |= TEMPORARY_KEY;
    GetTempKeyName(temp_name, ctx);
    name = temp_name;
  }
  int rv = ModCoreCreateKey(ctx, name, static_cast<DWORD>(nAlgId), dwFlags);
  if (rv != D_SUCCESS) return rv;
  VQ_LOG_STEP(hSession, "New key generated.", "key_id=\"%s\"", name);
  if (phKey == nullptr) {
    VQ_LOG_STEP(hSession, "No key handle returned.", nullptr);
    return D_SUCCESS;
  }
  rv = GenKeyHandle(hSession, name, nAlgId, dwFlags, temporary ? 1 : 0, nullptr, 0, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Can't generate key handle.", nullptr);
  return rv;
}

int GenerateKeyMaterialImpl(HSESSIONCTX hSession, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  DWORD key_len = GetKeySize(static_cast<DWORD>(nAlgId));
  if (pbData == nullptr) {
    *pdwDataLen = key_len;
    return D_SUCCESS;
  }
  if (*pdwDataLen < key_len) {
    VQ_LOG_ERROR(hSession, D_MORE_DATA, "Invalid output buffer length. More data is needed.",
                 "data_len=%u expected_data_len=%u", *pdwDataLen, key_len);
    *pdwDataLen = key_len;
    return D_MORE_DATA;
  }
  int rv;
  if (IsAnyDESKey(static_cast<DWORD>(nAlgId))) {
    rv = GenerateFullDESKey(hSession, nAlgId, pbData);
    if (rv != D_SUCCESS)
      VQ_LOG_ERROR(hSession, rv, "Can't generate DES key material.", "alg_id=%d alg_id_str=%s", nAlgId,
                   AlgName(nAlgId));
  } else {
    rv = GetRandomBytes(hSession, pbData, key_len);
    if (rv != D_SUCCESS)
      VQ_LOG_ERROR(hSession, rv, "Can't generate SYM key material.", "alg_id=%d  alg_id_str=%s", nAlgId,
                   AlgName(nAlgId));
  }
  if (rv == D_SUCCESS) *pdwDataLen = key_len;
  return rv;
}

}  // namespace

int GenerateKeyInHsm(HSESSIONCTX session, const char* key_id, int alg_id, DWORD flags, HKEYCTX* key) {
  return GenerateKeyImpl(session, key_id, alg_id, flags, key);
}

CoreCreateKey::CoreCreateKey(DWORD type, DWORD attr, const char* name) : CORE_CREATE_KEY() {
  header = MSG_HEADER(VQ_REQ_CREATE_KEY, 0);
  header.SetPayloadLenMinusHeader(sizeof(CORE_CREATE_KEY));
  meta_info.type = type;
  meta_info.attributes = attr;
  SafeStrCopy(fqn, name, sizeof(fqn));
}

int CheckModCoreCreateKeyParams(SESSION_CTX* session, const char* id, DWORD, DWORD) {
  if (CheckSession(session) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
    return D_INVALID_CONTEXT;
  }
  int rv = D_SUCCESS;
  if (!CheckFQNKeyId(id, rv, false)) {
    VQ_LOG_ERROR(session, rv, "Invalid key name.", "key_id=\"%.50s\"", id ? id : "NULL");
    return rv;
  }
  return D_SUCCESS;
}

int ModCoreCreateKey(SESSION_CTX* session, const char* id, DWORD alg, DWORD attributes) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_id=\"%.50s\" alg_id=%u attributes=%u", session, id ? id : "NULL",
               alg, attributes);
  int rv = CheckModCoreCreateKeyParams(session, id, alg, attributes);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Invalid parameters.", nullptr);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_CREATE_KEY);
  req.BodyOf(CoreCreateKey(alg, attributes, id));
  rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int DGenerateKey(HSESSIONCTX hSession, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" alg_id=%d alg_id_str=\"%s\" flags=%u key_ptr=%p",
               hSession, szKeyId ? szKeyId : "NULL", nAlgId, AlgName(nAlgId), dwFlags, phKey);
  VQ_LOG_STEP(hSession, nullptr, "temporary_key=%u exportable_key=%u no_crypto=%u rsa_pub_exp3=%u",
              (dwFlags & TEMPORARY_KEY) ? 1u : 0u, (dwFlags & EXPORTABLE_KEY) ? 1u : 0u,
              (dwFlags & NO_CRYPTO) ? 1u : 0u, (dwFlags & RSA_PUB_EXP3) ? 1u : 0u);
  if (phKey != nullptr) *phKey = nullptr;
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS) {
    rv = vq::GuardedCall([&] { return GenerateKeyImpl(hSession, szKeyId, nAlgId, dwFlags, phKey); });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DGenerateKeyMaterial(HSESSIONCTX hSession, int nAlgId, BYTE* pbData, DWORD* pdwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p alg_id=%d alg_id_str=\"%s\" data_ptr=%p data_len=%u reserved=%u",
               hSession, nAlgId, AlgName(nAlgId), pbData, pdwDataLen ? *pdwDataLen : 0, dwReserved);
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
