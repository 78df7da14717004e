// SPDX-License-Identifier: Apache-2.0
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

}  // namespace

// Works as a size query when pbData is null; otherwise *pdwDataLen is the buffer's capacity on
// entry and the key's length on success.
int GenerateKeyMaterialImpl(HSESSIONCTX hSession, int nAlgId, BYTE* pbData, DWORD* pdwDataLen) {
  DWORD key_len = GetKeySize(static_cast<DWORD>(nAlgId));
  if (pbData == nullptr) {
    *pdwDataLen = key_len;
    return D_SUCCESS;
  }
  if (*pdwDataLen < key_len) {
    // Logged before the length is overwritten, because the message shows the caller's original
    // value beside the needed one.
    VQ_LOG_ERROR(hSession, D_MORE_DATA, "Invalid output buffer length. More data is needed.",
                 "data_len=%u expected_data_len=%u", *pdwDataLen, key_len);
    *pdwDataLen = key_len;
    return D_MORE_DATA;
  }
  int rv;
  // GenerateFullDESKey is given no length, so it depends on the capacity check above. Other
  // algorithms take key_len random bytes as they come.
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
  // On a generation failure the caller's length stays as it was.
  if (rv == D_SUCCESS) *pdwDataLen = key_len;
  return rv;
}

// Creates the key in the HSM first, then builds a handle that refers to it by name.
int GenerateKeyImpl(HSESSIONCTX hSession, const char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  SESSION_CTX* ctx = AsSession(hSession);
  // Stops before a name is generated or a request is sent.
  if (ctx->nState != 1) return D_INVALID_STATE;

  bool temporary = (dwFlags & TEMPORARY_KEY) != 0;
  char temp_name[kTempKeyNameSize] = {};
  const char* name = szKeyId;
  // A key without a name is forced to be temporary in both places that matter: the flag sent to
  // the HSM and the bTempKey argument of the handle. The name lives in a local buffer, which is
  // enough because GenKeyHandle copies it into the record.
  if (name == nullptr) {
    temporary = true;
    dwFlags |= TEMPORARY_KEY;
    GetTempKeyName(temp_name, ctx);
    name = temp_name;
  }
  VQ_RETURN_IF_ERROR(ModCoreCreateKey(ctx, name, static_cast<DWORD>(nAlgId), dwFlags));
  VQ_LOG_STEP(hSession, "New key generated.", "key_id=\"%s\"", name);
  if (phKey == nullptr) {
    VQ_LOG_STEP(hSession, "No key handle returned.", nullptr);
    return D_SUCCESS;
  }
  // Null key bytes with length 0 leave the handle without local key material. For an HMAC key this
  // also lets GenKeyHandle look up the length in the object metadata.
  int rv = GenKeyHandle(hSession, name, nAlgId, dwFlags, temporary ? 1 : 0, nullptr, 0, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Can't generate key handle.", nullptr);
  return rv;
}

int GenerateKeyInHsm(HSESSIONCTX session, const char* key_id, int alg_id, DWORD flags, HKEYCTX* key) {
  return GenerateKeyImpl(session, key_id, alg_id, flags, key);
}

CoreCreateKey::CoreCreateKey(DWORD type, DWORD attr, const char* name) : CORE_CREATE_KEY() {
  header = MSG_HEADER(VQ_REQ_CREATE_KEY, 0);
  // The size passed is that of the whole record. CoreCreateKey adds no fields, so the 66 bytes
  // asserted in the header apply to it as well.
  header.SetPayloadLenMinusHeader(sizeof(CORE_CREATE_KEY));
  meta_info.type = type;
  meta_info.attributes = attr;
  // Needs a non-null name; ModCoreCreateKey runs its parameter check before constructing this.
  SafeStrCopy(fqn, name, sizeof(fqn));
}

// The algorithm and attributes are not examined here. A session that fails CheckSession is
// reported as D_INVALID_CONTEXT, whatever code that call gave.
int CheckModCoreCreateKeyParams(SESSION_CTX* session, const char* id, DWORD, DWORD) {
  if (CheckSession(session) != D_SUCCESS) {
    VQ_LOG_ERROR(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
    return D_INVALID_CONTEXT;
  }
  int rv = D_SUCCESS;
  // CheckFQNKeyId puts the reason for a refusal into rv.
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
  // Built only after the checks, so a refused name or session causes no exchange.
  vq::wire::Request req(VQ_REQ_CREATE_KEY);
  req.BodyOf(CoreCreateKey(alg, attributes, id));
  rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  VQ_LOG_EXIT(session, rv);
  return rv;
}
