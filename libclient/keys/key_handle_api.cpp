// SPDX-License-Identifier: Apache-2.0
// Opening, copying, closing and removing key handles.
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/key_handle.h"
#include "keys/key_params.h"
#include "keys/object_ops.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"

namespace {

// The session's engine answers object information (the HTTP service engine
// has its own); a session without one is served natively.
int GetObjInfo(HSESSIONCTX hSession, const char* key_id, KEY_INFO* info) {
  // The context is read with no null test, so the session must have passed CheckSession first;
  // OpenUserKey and DGetUserKey both do that before they reach GetUserKeyImpl.
  const SESSION_CTX* ctx = AsSession(hSession);
  // An engine whose entry for this call is null also falls through to the native request.
  if (ctx->engine != nullptr && ctx->engine->Mod_Core_Get_Obj_Info != nullptr)
    return ctx->engine->Mod_Core_Get_Obj_Info(hSession, key_id, info);
  return Mod_Core_Get_Obj_Info(hSession, key_id, info);
}

}  // namespace

// Builds a handle in up to two requests: object information supplies the type and attributes, and
// a type that is a public key blob is then exported so the handle carries the key bytes. On an
// early failure phKey is not written here, so the callers set it to null beforehand.
int GetUserKeyImpl(HSESSIONCTX hSession, const char* szKeyId, DWORD dwFlags, HKEYCTX* phKey) {
  KEY_INFO info = {};
  int rv = GetObjInfo(hSession, szKeyId, &info);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(hSession, rv, "Failed to recover object info.", "key_id=\"%.50s\"", szKeyId);
    return rv;
  }
  BYTE* pub = nullptr;
  DWORD pub_len = 0;
  // The flag is compared as a whole value, not tested as a bit. When the export is skipped, pub
  // stays null and pub_len stays 0, and GenKeyHandle receives them that way.
  if (dwFlags != USR_KEY_NO_PUBLIC_PART && IsPubKeyBlob(info.dwKeyType)) {
    rv = Mod_Core_Obj_Exp(hSession, 0, szKeyId, &pub, &pub_len, FALSE);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(hSession, rv, "Failed to recover public key blob info.", "key_id=\"%.50s\"", szKeyId);
      return rv;
    }
  }
  // The literal 0 sits where GetUserKeyOffline passes bTempKey: a key opened by id is not marked
  // temporary.
  rv = GenKeyHandle(hSession, szKeyId, static_cast<int>(info.dwKeyType), info.dwKeyAttr, 0, pub, pub_len, phKey);
  // The exported bytes are released whether or not the handle was made, so nothing may use pub
  // after this line.
  Free(pub);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Failed to generate key handle.", "key_id=\"%.50s\"", szKeyId);
  return rv;
}

namespace {

// Builds a handle purely from the caller's record, with no object information request. DGetUserKey
// comes here without calling CheckSession, so hSession has not been validated and may be null.
int GetUserKeyOffline(HSESSIONCTX hSession, const GET_USR_KEY_OFFLINE* rec, HKEYCTX* phKey) {
  VQ_LOG_STEP(hSession, "Generate key handle(offline)", nullptr);
  // A handle of no algorithm the library knows could be used by nothing.
  if (!alg_helper::IsKnownAlgorithm(rec->nAlgId) && !IsPubKeyBlob(static_cast<DWORD>(rec->nAlgId))) {
    VQ_LOG_ERROR(hSession, D_INVALID_ALG_ID, "Invalid algorithm id.", "alg_id=%d", rec->nAlgId);
    return D_INVALID_ALG_ID;
  }
  // The record's id field need not be terminated: copy it bounded.
  char key_id[kKeyIdFieldLen + 1] = {};
  // The buffer is one byte longer than the field and starts zeroed, so an id that fills the whole
  // field still ends in a terminator.
  memcpy(key_id, rec->szKeyId, kKeyIdFieldLen);
  // An empty id is handed on as null, and the length is forced to 0 when there is no public key
  // pointer, so a stale dwPubKeyLen cannot accompany a null buffer.
  int rv = GenKeyHandle(hSession, key_id[0] != '\0' ? key_id : nullptr, rec->nAlgId, rec->dwFlags,
                        rec->bTempKey, rec->pbPubKey, rec->pbPubKey != nullptr ? rec->dwPubKeyLen : 0, phKey);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(hSession, rv, "Failed to generate key handle(offline).", nullptr);
  return rv;
}

// Copies the record byte for byte, then gives the copy its own key data. The record size depends
// on the algorithm, so it has to come from KeyHandleRecordSize and not from sizeof. phKey is set
// on success alone.
int DuplicateKeyImpl(const tag_KEY_CTX* src, HKEYCTX* phKey) {
  size_t size = KeyHandleRecordSize(src->dwKeyAlgId);
  auto* copy = static_cast<tag_KEY_CTX*>(Malloc(static_cast<uint32_t>(size)));
  if (copy == nullptr) return D_MEMORY_ALLOC;
  memcpy(copy, src, size);
  // After the memcpy both records point at the source's key data. Clearing the copy's pointer and
  // length first means that, if SetKeyInHandle fails, FreeKeyHandle gets a record that no longer
  // refers to the source's buffer.
  copy->KeyData.pbData = nullptr;
  copy->KeyData.dwLength = 0;
  int rv = SetKeyInHandle(src->hSession, src->KeyData.pbData, src->KeyData.dwLength, &copy->KeyData.pbData,
                          &copy->KeyData.dwLength);
  if (rv != D_SUCCESS) {
    FreeKeyHandle(copy);
    return rv;
  }
  *phKey = copy;
  return D_SUCCESS;
}

}  // namespace

// Writes null through key before any check, so key itself must not be null, and a refused session
// or id leaves the caller with a null handle. Unlike DGetUserKey, it does not wrap the work in
// GuardedCall.
int OpenUserKey(HSESSIONCTX session, const char* key_id, DWORD flags, HKEYCTX* key) {
  *key = nullptr;
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (key_id == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Key Id cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  return GetUserKeyImpl(session, key_id, flags, key);
}

// Clearing the caller's variable makes a second close through it a no-op. Other copies of the same
// handle value are not cleared and must not be used afterwards.
void CloseKeyHandle(HKEYCTX* key) {
  if (key == nullptr || *key == nullptr) return;
  FreeKeyHandle(AsKey(*key));
  *key = nullptr;
}

int DGetUserKey(HSESSIONCTX hSession, char* szKeyId, DWORD dwFlags, HKEYCTX* phKey) {
  const bool offline = dwFlags == USR_KEY_OFFLINE;
  // In offline mode szKeyId points at a GET_USR_KEY_OFFLINE record, not at text, so a fixed word
  // is logged in its place.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\" flags=%u key_ptr=%p", hSession,
               (szKeyId == nullptr) ? "NULL" : (offline ? "(offline)" : szKeyId), dwFlags, phKey);
  int rv = D_SUCCESS;
  if (phKey == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Key handle pointer cannot be NULL.", nullptr);
  } else {
    *phKey = nullptr;
    if (offline) {
      if (szKeyId == nullptr) {
        rv = D_INVALID_PARAM;
        VQ_LOG_ERROR(hSession, rv, "Key Id cannot be NULL (offline).", nullptr);
      } else {
        rv = vq::GuardedCall([&] {
          return GetUserKeyOffline(hSession, reinterpret_cast<const GET_USR_KEY_OFFLINE*>(szKeyId), phKey);
        });
      }
    } else if ((rv = CheckSession(hSession)) == D_SUCCESS) {
      // Reached with a session that passed CheckSession; otherwise rv already holds the refusal
      // code and control drops to the exit log.
      if (szKeyId == nullptr) {
        rv = D_INVALID_PARAM;
        VQ_LOG_ERROR(hSession, rv, "Key Id cannot be NULL.", nullptr);
      } else {
        rv = vq::GuardedCall([&] { return GetUserKeyImpl(hSession, szKeyId, dwFlags, phKey); });
      }
    }
  }
  VQ_LOG_FN(Logger::kDebug, __func__, hSession, Logger::kEnd, rv, true, nullptr, "key_ptr=%p",
            phKey ? *phKey : nullptr);
  return rv;
}

int DDuplicateKey(HKEYCTX hKey, DWORD dwFlags, HKEYCTX* phKey) {
  // The session is taken from the handle before the null check below because the entry log needs
  // it; a null handle is logged with a null session.
  HSESSIONCTX session = hKey ? AsKey(hKey)->hSession : nullptr;
  VQ_LOG_ENTRY(session, "in_key_ptr=%p flags=%u out_key_ptr=%p", hKey, dwFlags, phKey);
  int rv = D_SUCCESS;
  if (hKey == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(session, rv, "Invalid key. Cannot be NULL.", nullptr);
  } else if (phKey == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(session, rv, "Key handle pointer cannot be NULL.", nullptr);
  } else {
    *phKey = nullptr;
    rv = vq::GuardedCall([&] { return DuplicateKeyImpl(AsKey(hKey), phKey); });
  }
  VQ_LOG_FN(Logger::kDebug, __func__, session, Logger::kEnd, rv, true, nullptr, "key_new_ptr=%p",
            phKey ? *phKey : nullptr);
  return rv;
}

// A null pointer or null handle counts as success, so destroying twice through the same variable
// does nothing. With REMOVE_FROM_HSM the object is removed first, and if that fails the handle
// stays open and *phKey is unchanged, so the caller can try again or close it without the flag.
int DDestroyKey(HKEYCTX* phKey, DWORD dwFlags) {
  if (phKey == nullptr || *phKey == nullptr) return D_SUCCESS;
  tag_KEY_CTX* key = AsKey(*phKey);
  // The session and the id are copied out now because the log lines after FreeKeyHandle, or the
  // removal itself, still need them once the record can no longer be relied on.
  HSESSIONCTX session = key->hSession;
  const bool remove = (dwFlags & REMOVE_FROM_HSM) != 0;
  VQ_LOG_ENTRY(session, "key_ptr=%p flags=%u remove_from_hsm=%u", *phKey, dwFlags, remove ? 1u : 0u);
  char key_id[kKeyIdFieldLen + 1] = {};
  memcpy(key_id, key->szKeyId, KeyIdLen(key));
  if (remove) {
    int rv = vq::GuardedCall([&] { return RemoveObj(session, 0, key_id); });
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to remove key.", "key_id=\"%s\"", key_id);
      return rv;
    }
    VQ_LOG_STEP(session, "Key removed from HSM.", "key_id=\"%s\"", key_id);
  }
  VQ_LOG_STEP(session, "Key handle closed.", "key_id=\"%s\"", key_id);
  FreeKeyHandle(key);
  *phKey = nullptr;
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

// A null id is replaced in the log text alone; RemoveObj receives the caller's pointer as it came
// and decides on it. Handles already open on the object are not touched.
int DRemoveObj(HSESSIONCTX hSession, char* szKeyId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p  object_id=\"%.50s\"", hSession, szKeyId ? szKeyId : "NULL");
  int rv = vq::GuardedCall([&] { return RemoveObj(hSession, 0, szKeyId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Runs the same request as DRemoveObj: nothing here tests that the id names a key and not another
// kind of object.
int DRemoveKey(HSESSIONCTX hSession, char* szKeyId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p  object_id=\"%.50s\"", hSession, szKeyId ? szKeyId : "NULL");
  int rv = vq::GuardedCall([&] { return RemoveObj(hSession, 0, szKeyId); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int PriKey2GeneralPublicKeyAlg(HKEYCTX pri_key, DWORD& pub_alg_id) {
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  int rv = D_SUCCESS;
  // A handle refused by CheckKeyHandle skips the parameter read; the test of rv below relies on
  // the refusal code being placed in rv through this argument.
  if (CheckKeyHandle(pri_key, rv)) rv = GetKeyParamValue(AsKey(pri_key), DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  HSESSIONCTX session = pri_key ? AsKey(pri_key)->hSession : nullptr;
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Failed to get private key alg id.", "pri_key=%p", pri_key);
    return rv;
  }
  // The output is written before it is tested, so an algorithm with no public counterpart leaves 0
  // in pub_alg_id, while an earlier failure leaves the caller's value unchanged.
  pub_alg_id = PriKeyAlg2HSMPubKeyBlobAlg(alg);
  if (pub_alg_id == 0) {
    VQ_LOG_ERROR(session, D_ERR_INVALID_KEY, "Invalid private object algorithm.", "pri_alg_id=%u", alg);
    return D_ERR_INVALID_KEY;
  }
  return D_SUCCESS;
}
