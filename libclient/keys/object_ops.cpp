#include "keys/object_ops.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/obj_id.h"
#include "transport/framing.h"

namespace {

// Sends a prepared request and reads the whole reply. Logs with the
// caller's function name.
int SendAndReceive(const char* fn, HSESSIONCTX session, const void* request, int request_len,
                   ReplyBuffer& reply, const char* recv_failure) {
  int rv = SendData(session, request, request_len);
  if (rv < 0) {
    VQ_LOG_FN(Logger::kError, fn, session, Logger::kMid, rv, true, "Can't send data.", nullptr);
    return rv;
  }
  rv = RecvData(session, reply.out(), reply.length(), 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_FN(Logger::kError, fn, session, Logger::kMid, rv, true, recv_failure, nullptr);
    return rv;
  }
  return D_SUCCESS;
}

int RefuseId(const char* fn, HSESSIONCTX session, const char* id) {
  VQ_LOG_FN(Logger::kError, fn, session, Logger::kEnd, D_INVALID_KEY_ID, true, "Invalid key name length.",
            "key_id_len=%zu max_key_id_len=%u", BoundedIdLen(id), static_cast<unsigned>(MAX_OBJ_ID_FQN_LEN));
  return D_INVALID_KEY_ID;
}

// Shared by the senders: null session 1007, null id 1001.
int CheckSessionAndId(const char* fn, HSESSIONCTX session, const char* id) {
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) return rv;
  if (id == nullptr) {
    VQ_LOG_FN(Logger::kError, fn, session, Logger::kEnd, D_INVALID_PARAM, true, "Object id cannot be NULL.",
              nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Asks for one object's fixed-size record; on success the reply's payload is
// exactly record_len bytes. long_id picks the FQN-sized id field. Logs with the
// caller's function name.
int FetchObjRecord(const char* fn, HSESSIONCTX session, const char* id, const void* out, DWORD code, bool long_id,
                   size_t record_len, ReplyBuffer& reply) {
  int rv = CheckSessionAndId(fn, session, id);
  if (rv != D_SUCCESS) return rv;
  if (out == nullptr) {
    VQ_LOG_FN(Logger::kError, fn, session, Logger::kEnd, D_INVALID_PARAM, true, "Output cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  ObjIdRequest req;
  const int send_len = long_id ? req.FillLong(code, id) : req.Fill(code, id);
  if (send_len == 0) return RefuseId(fn, session, id);
  rv = SendAndReceive(fn, session, req.data(), send_len, reply, "Can't receive data.");
  if (rv != D_SUCCESS) return rv;
  if (reply.payload_len() != record_len) {
    VQ_LOG_FN(Logger::kError, fn, session, Logger::kEnd, D_INVALID_RESPONSE, true, "Invalid response.",
              "data_len=%u expected_data_len=%zu", reply.payload_len(), record_len);
    return D_INVALID_RESPONSE;
  }
  return D_SUCCESS;
}

}  // namespace

int HSMPri2Pkcs1(const BYTE* hsm_key, DWORD hsm_key_len, BYTE* out, DWORD* out_len) {
  VQ_LOG_ENTRY(nullptr, "hsm_pri_key_ptr=%p hsm_pri_key_len=%u p1_pri_key_ptr=%p p1_pri_key_len=%u", hsm_key,
               hsm_key_len, out, out_len ? *out_len : 0);
  if (hsm_key == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  const unsigned char* p = hsm_key;
  long remaining = static_cast<long>(hsm_key_len);
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, remaining);
  if (pub != nullptr) {
    VQ_LOG_STEP(nullptr, "Remove pub key.", nullptr);
    EVP_PKEY_free(pub);
    remaining = static_cast<long>(hsm_key_len) - static_cast<long>(p - hsm_key);
  } else {
    VQ_LOG_STEP(nullptr, "No pub key.", nullptr);
    p = hsm_key;
  }
  const BYTE* start = p;
  const unsigned char* q = p;
  EVP_PKEY* pri = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, remaining);
  if (pri == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_BAD_DATA, "Failed to decode RSA private key(DER).", nullptr);
    return D_BAD_DATA;
  }
  EVP_PKEY_free(pri);
  DWORD needed = static_cast<DWORD>(remaining);
  if (out != nullptr) {
    if (*out_len < needed) {
      VQ_LOG_ERROR_END(nullptr, D_MORE_DATA, "Insufficient output buffer.",
                       "out_data_len=%u expected_out_data_len=%u", *out_len, needed);
      *out_len = needed;
      return D_MORE_DATA;
    }
    memcpy(out, start, needed);
  }
  *out_len = needed;
  VQ_LOG_EXIT(nullptr, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Core_Obj_Exp(HSESSIONCTX session, unsigned int in_aap, const char* id, BYTE** out_data,
                     DWORD* out_data_len, BOOL is_private_key_only) {
  VQ_LOG_ENTRY(session, "session_ptr=%p aap=%u object_id=\"%.50s\" private_key_only=%d", session, in_aap,
               id ? id : "NULL", is_private_key_only);
  int rv = CheckSessionAndId(__func__, session, id);
  if (rv != D_SUCCESS) return rv;
  if (out_data == nullptr || out_data_len == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "Output cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  ObjIdRequest req;
  int send_len = req.Fill(in_aap == 0 ? VQ_REQ_EXPORT_OBJ : in_aap, id);
  if (send_len == 0) {
    VQ_LOG_ERROR_END(session, D_INVALID_KEY_ID, "Invalid object ID Len.",
                     "object_id_len=%zu max_object_id_len=%d", BoundedIdLen(id), MAX_OBJ_ID_FQN_LEN);
    return D_INVALID_KEY_ID;
  }
  ReplyBuffer reply;
  rv = SendAndReceive(__func__, session, req.data(), send_len, reply, "Can't receive data.");
  if (rv != D_SUCCESS) return rv;
  if (reply.header()->dwID != 0) {
    VQ_LOG_ERROR_END(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u",
                     reply.header()->dwID);
    return D_ERROR_NOTIFY;
  }
  DWORD len = reply.payload_len();
  if (len == 0) {
    *out_data_len = 0;
    VQ_LOG_EXIT(session, D_SUCCESS);
    return D_SUCCESS;
  }
  const BYTE* src = reply.payload();
  if (is_private_key_only) {
    DWORD p1_len = 0;
    rv = HSMPri2Pkcs1(src, len, nullptr, &p1_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to extract PKCS#1 private key.", nullptr);
      return rv;
    }
    src += len - p1_len;
    len = p1_len;
  }
  auto* out = static_cast<BYTE*>(DAlloc(len));
  if (out == nullptr) {
    VQ_LOG_ERROR_END(session, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  memcpy(out, src, len);
  *out_data = out;
  *out_data_len = len;
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

int ExportObject(HSESSIONCTX session, const char* id, BYTE* data, DWORD* data_len, bool is_pri_only,
                 DWORD aap) {
  VQ_LOG_ENTRY(session, "session_ptr=%p object_id=\"%.50s\" data_ptr=%p data_len=%u is_pri_only=%d aap=%u",
               session, id ? id : "NULL", data, data_len ? *data_len : 0, is_pri_only ? 1 : 0, aap);
  if (data_len == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "Data length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  BYTE* exported = nullptr;
  DWORD exported_len = 0;
  int rv = Mod_Core_Obj_Exp(session, aap, id, &exported, &exported_len, is_pri_only ? TRUE : FALSE);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Failed to export object.", nullptr);
    return rv;
  }
  if (exported_len == 0 || exported == nullptr) {
    DFree(exported);
    VQ_LOG_ERROR_END(session, D_BAD_DATA, "Failed to export object. Invalid output data.", nullptr);
    return D_BAD_DATA;
  }
  if (data != nullptr && *data_len < exported_len) {
    VQ_LOG_ERROR_END(session, D_MORE_DATA, "Insufficient output buffer.", "data_len=%u expected_data_len=%u",
                     *data_len, exported_len);
    *data_len = exported_len;
    DFree(exported);
    return D_MORE_DATA;
  }
  if (data != nullptr) memcpy(data, exported, exported_len);
  *data_len = exported_len;
  DFree(exported);
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Stat_Block_Obj(SESSION_CTX* psessionCtx, const char* szObjId, BYTE bOP, BYTE* pbRetOP) {
  HSESSIONCTX session = psessionCtx;
  VQ_LOG_ENTRY(session, "session_ptr=%p object_id=\"%.50s\" operation=0x%02x", session,
               szObjId ? szObjId : "NULL", bOP);
  int rv = CheckSessionAndId(__func__, session, szObjId);
  if (rv != D_SUCCESS) return rv;
  if (bOP == VQ_BLOCK_OP_QUERY && pbRetOP == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "Output cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  size_t field = ObjIdFieldLen(BoundedIdLen(szObjId));
  if (field == 0) {
    VQ_LOG_ERROR_END(session, D_INVALID_KEY_ID, "Invalid key name length.", "object_id_len=%zu max_object_id_len=%d",
                     BoundedIdLen(szObjId), MAX_OBJ_ID_FQN_LEN);
    return D_INVALID_KEY_ID;
  }
  struct {
    MSG_HEADER header;
    STAT_BLOCK_OBJ_FQN body;  // the short form uses its first 34 bytes
  } req;
  static_assert(sizeof(req) == 59, "block request is 59 bytes at most");
  memset(&req, 0, sizeof(req));
  req.header = MSG_HEADER(VQ_REQ_BLOCK_OBJ, static_cast<DWORD>(field + 1));
  SafeStrCopy(req.body.cbObjId, szObjId, field);
  reinterpret_cast<BYTE*>(&req.body)[field] = bOP;

  ReplyBuffer reply;
  rv = SendAndReceive(__func__, session, &req, static_cast<int>(req.header.GetSendSize()), reply,
                      "Can't receive data.");
  if (rv != D_SUCCESS) return rv;
  if (bOP == VQ_BLOCK_OP_QUERY) {
    if (reply.payload_len() != 1) {
      VQ_LOG_ERROR_END(session, D_INVALID_RESPONSE, "Invalid response.", "data_len=%u expected_data_len=1",
                       reply.payload_len());
      return D_INVALID_RESPONSE;
    }
    *pbRetOP = reply.payload()[0];
  }
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

int RemoveObj(HSESSIONCTX hSession, unsigned int unAAP, const char* szKeyId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p aap=%u key_id=\"%.50s\"", hSession, unAAP, szKeyId ? szKeyId : "NULL");
  int rv = CheckSessionAndId(__func__, hSession, szKeyId);
  if (rv != D_SUCCESS) return rv;
  ObjIdRequest req;
  int send_len = req.Fill(unAAP == 0 ? VQ_REQ_REMOVE_OBJ : unAAP, szKeyId);
  if (send_len == 0) return RefuseId(__func__, hSession, szKeyId);
  ReplyBuffer reply;
  rv = SendAndReceive(__func__, hSession, req.data(), send_len, reply, "Can't receive data.");
  if (rv != D_SUCCESS) return rv;
  VQ_LOG_STEP(hSession, "The object was removed from HSM.", "key_id=\"%s\"", szKeyId);
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Core_Rename_Obj(SESSION_CTX* psessionCtx, const char* szOldObjName, const char* szNewObjName) {
  HSESSIONCTX session = psessionCtx;
  VQ_LOG_ENTRY(session, "session_ptr=%p object_id=\"%.50s\" new_object_id=\"%.50s\"", session,
               szOldObjName ? szOldObjName : "NULL", szNewObjName ? szNewObjName : "NULL");
  int rv = CheckSessionAndId(__func__, session, szOldObjName);
  if (rv == D_SUCCESS) rv = CheckSessionAndId(__func__, session, szNewObjName);
  if (rv != D_SUCCESS) return rv;
  // Both names must fit the 50-byte fields with their terminator.
  if (ObjIdFieldLen(BoundedIdLen(szOldObjName)) == 0) return RefuseId(__func__, session, szOldObjName);
  if (ObjIdFieldLen(BoundedIdLen(szNewObjName)) == 0) return RefuseId(__func__, session, szNewObjName);
  struct {
    MSG_HEADER header;
    CORE_RENAME_OBJ body;
  } req;
  static_assert(sizeof(req) == 108, "rename request is 108 bytes");
  memset(&req, 0, sizeof(req));
  req.header = MSG_HEADER(VQ_REQ_RENAME_OBJ, sizeof(CORE_RENAME_OBJ));
  SafeStrCopy(req.body.szSRC, szOldObjName, sizeof(req.body.szSRC));
  SafeStrCopy(req.body.szDST, szNewObjName, sizeof(req.body.szDST));
  ReplyBuffer reply;
  rv = SendAndReceive(__func__, session, &req, sizeof(req), reply, "Can't execute operation.");
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int Mod_Core_Get_Obj_Info(HSESSIONCTX hSession, const char* szKeyName, KEY_INFO* pKeyInfo) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\"", hSession, szKeyName ? szKeyName : "NULL");
  ReplyBuffer reply;
  int rv = FetchObjRecord(__func__, hSession, szKeyName, pKeyInfo, VQ_REQ_GET_OBJ_INFO, false, sizeof(KEY_INFO),
                          reply);
  if (rv != D_SUCCESS) return rv;
  const BYTE* p = reply.payload();
  memcpy(&pKeyInfo->dwKeyVersion, p, 4);
  memcpy(&pKeyInfo->dwKeyType, p + 4, 4);
  memcpy(&pKeyInfo->dwKeyAttr, p + 8, 4);
  VQ_LOG_STEP(hSession, nullptr, "key_id=\"%s\" key_version=%u key_type=%u attributes=%u", szKeyName,
              pKeyInfo->dwKeyVersion, pKeyInfo->dwKeyType, pKeyInfo->dwKeyAttr);
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Core_Get_Obj_SP80057(HSESSIONCTX hSession, const char* szKeyName, OBJ_SP80057_INFO* pKeyInfo) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\"", hSession, szKeyName ? szKeyName : "NULL");
  ReplyBuffer reply;
  int rv = FetchObjRecord(__func__, hSession, szKeyName, pKeyInfo, VQ_REQ_GET_OBJ_SP80057, true,
                          sizeof(OBJ_SP80057_INFO), reply);
  if (rv != D_SUCCESS) return rv;
  memcpy(pKeyInfo, reply.payload(), sizeof(OBJ_SP80057_INFO));
  VQ_LOG_STEP(hSession, nullptr,
              "key_init=%llu key_active=%llu key_proc_s=%llu key_protect_s=%llu key_deactivation=%llu "
              "key_c_occur=%llu key_compromised=%llu key_archive=%llu key_last_change=%llu "
              "key_orig_creation=%llu key_mask=%llu key_state=%u",
              (unsigned long long)pKeyInfo->qwInit, (unsigned long long)pKeyInfo->qwActiv,
              (unsigned long long)pKeyInfo->qwProc_s, (unsigned long long)pKeyInfo->qwProtect_s,
              (unsigned long long)pKeyInfo->qwDeactiv, (unsigned long long)pKeyInfo->qwC_occur,
              (unsigned long long)pKeyInfo->qwComprom, (unsigned long long)pKeyInfo->qwArchive,
              (unsigned long long)pKeyInfo->qwLast_change, (unsigned long long)pKeyInfo->qwOrig_creat,
              (unsigned long long)pKeyInfo->qwMask, static_cast<unsigned>(pKeyInfo->bState));
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Core_Get_Obj_Stat(HSESSIONCTX session, const char* id, VQ_OBJ_STATS* stats) {
  VQ_LOG_ENTRY(session, "session_ptr=%p id=\"%.50s\" stats_ptr=%p", session, id ? id : "NULL", stats);
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) return rv;
  if (id == nullptr || stats == nullptr) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "id and/or stats cannot be null.", nullptr);
    return D_INVALID_PARAM;
  }
  ObjIdRequest req;
  int send_len = req.FillLong(VQ_REQ_GET_OBJ_STAT, id);
  if (send_len == 0) return RefuseId(__func__, session, id);
  rv = SendData(session, req.data(), send_len);
  if (rv < 0) {
    VQ_LOG_ERROR_END(session, rv, "Can't send message header.", nullptr);
    return rv;
  }
  BYTE raw[sizeof(VQ_OBJ_STATS)] = {};
  int len = sizeof(raw);
  rv = RecvDataOutAlloc(session, raw, &len, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Operation failed.", nullptr);
    return rv;
  }
  if (len != static_cast<int>(sizeof(raw))) {
    VQ_LOG_ERROR_END(session, D_INVALID_RESPONSE, "Invalid response.", "data_len=%d expected_data_len=%zu", len,
                     sizeof(raw));
    return D_INVALID_RESPONSE;
  }
  QWORD values[8];
  memcpy(values, raw, sizeof(values));  // little-endian on the wire and on this host
  stats->stTouch = {values[0], values[1], values[2], values[3]};
  stats->stUsage = {values[4], values[5], values[6], values[7]};
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

int DRenameObj(HSESSIONCTX hSession, char* szOldObjName, char* szNewObjName, DWORD dwFlags) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p object_id=\"%.50s\" new_object_id=\"%.50s\" flags=%u", hSession,
               szOldObjName ? szOldObjName : "NULL", szNewObjName ? szNewObjName : "NULL", dwFlags);
  int rv = vq::GuardedCall([&] { return Mod_Core_Rename_Obj(AsSession(hSession), szOldObjName, szNewObjName); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
