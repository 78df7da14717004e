// SPDX-License-Identifier: Apache-2.0
#include "keys/object_ops.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_memory.h"
#include "ossl_gate.h"

namespace {

// A missing id or output is the caller's fault and is named in the log here,
// where it is known; an id that does not fit is named by the request writer.
int CheckIdAndOutput(const char* fn, HSESSIONCTX session, const char* id, const void* out) {
  // Only a null session is passed on to CheckSession; the id is tested next and the output last,
  // so a call missing both is logged for its id.
  if (session == nullptr) return CheckSession(session);
  const char* what = id == nullptr ? "Object id cannot be NULL." : out == nullptr ? "Output cannot be NULL." : nullptr;
  if (what == nullptr) return D_SUCCESS;
  VQ_LOG_FN(Logger::kError, fn, session, Logger::kEnd, D_INVALID_PARAM, true, what, nullptr);
  return D_INVALID_PARAM;
}

// Its address is a non-null output argument for CheckIdAndOutput, used by calls that return
// nothing but a code.
const int kNoOutput = 0;

}  // namespace

// Finds the private key in a blob that may start with a DER public key, by trial decoding, and
// copies the original bytes without encoding them again. A null out asks for the length only.
// Mod_Core_Obj_Exp uses that form to learn how long the key part is.
int HSMPri2Pkcs1(const BYTE* hsm_key, DWORD hsm_key_len, BYTE* out, DWORD* out_len) {
  VQ_LOG_ENTRY(nullptr, "hsm_pri_key_ptr=%p hsm_pri_key_len=%u p1_pri_key_ptr=%p p1_pri_key_len=%u", hsm_key,
               hsm_key_len, out, out_len ? *out_len : 0);
  if (hsm_key == nullptr || out_len == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::platform::OsslCall gate;
  const unsigned char* p = hsm_key;
  long remaining = static_cast<long>(hsm_key_len);
  // On success d2i_PublicKey moves p past the bytes it consumed, so p then points at the private
  // key. With a 270-byte public key in a 1460-byte blob, remaining becomes 1190.
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, remaining);
  if (pub != nullptr) {
    VQ_LOG_STEP(nullptr, "Remove pub key.", nullptr);
    EVP_PKEY_free(pub);
    remaining = static_cast<long>(hsm_key_len) - static_cast<long>(p - hsm_key);
  } else {
    VQ_LOG_STEP(nullptr, "No pub key.", nullptr);
    // Without a public key the private key is decoded from the first byte, and remaining still
    // covers the whole input.
    p = hsm_key;
  }
  const BYTE* start = p;
  // The decoder advances the pointer it is given, so it gets q, and start keeps the address to
  // copy from.
  const unsigned char* q = p;
  EVP_PKEY* pri = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, remaining);
  if (pri == nullptr) {
    VQ_LOG_ERROR_END(nullptr, D_BAD_DATA, "Failed to decode RSA private key(DER).", nullptr);
    return D_BAD_DATA;
  }
  // The decoded key serves only as proof that the bytes parse; it is released at once and the copy
  // comes from the input.
  EVP_PKEY_free(pri);
  DWORD needed = static_cast<DWORD>(remaining);
  if (out != nullptr) {
    if (*out_len < needed) {
      // The log line comes before the assignment so that it shows the size the caller offered, not
      // the size needed.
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

// Sends the export request and hands the reply over in a new Malloc buffer, which the caller must
// release with Free. The outputs are written only on success, and an empty reply sets the length
// alone, so callers should start with a null pointer, as ExportObject and GetObjInfoImpl do.
int Mod_Core_Obj_Exp(HSESSIONCTX session, unsigned int in_aap, const char* id, BYTE** out_data,
                     DWORD* out_data_len, BOOL is_private_key_only) {
  VQ_LOG_ENTRY(session, "session_ptr=%p aap=%u object_id=\"%.50s\" private_key_only=%d", session, in_aap,
               id ? id : "NULL", is_private_key_only);
  // A null length pointer is turned into a null output here, so one check covers both output
  // arguments.
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, session, id, out_data_len == nullptr ? nullptr : out_data));
  // A nonzero in_aap is itself the request code; 0 selects the plain object export.
  vq::wire::Request req(in_aap == 0 ? VQ_REQ_EXPORT_OBJ : in_aap);
  req.ObjId(id);
  // Exported objects are key material.
  vq::SecureVector reply;
  vq::wire::ReplyHeader header;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply}, {.header = &header}));
  // The exchange can succeed and still carry a nonzero header id, which is reported as a server
  // notification error before the data is used.
  if (header.id != 0) {
    VQ_LOG_ERROR_END(session, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  DWORD len = static_cast<DWORD>(reply.size());
  if (len == 0) {
    *out_data_len = 0;
    VQ_LOG_EXIT(session, D_SUCCESS);
    return D_SUCCESS;
  }
  const BYTE* src = reply.data();
  if (is_private_key_only) {
    DWORD p1_len = 0;
    int rv = HSMPri2Pkcs1(src, len, nullptr, &p1_len);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR_END(session, rv, "Failed to extract PKCS#1 private key.", nullptr);
      return rv;
    }
    // The private key runs to the end of the reply, so the difference in length is the public key
    // in front: 1460 - 1190 skips 270 bytes. With no public key the difference is 0.
    src += len - p1_len;
    len = p1_len;
  }
  auto* out = static_cast<BYTE*>(Malloc(len));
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

// Wraps Mod_Core_Obj_Exp for callers with their own buffer. A null data returns only the length,
// but the object is still exported in full each time.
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
    VQ_LOG_EXIT(session, rv);
    return rv;
  }
  // Mod_Core_Obj_Exp reports an empty reply as success; here it becomes D_BAD_DATA, so a
  // successful call has a nonzero length.
  if (exported_len == 0 || exported == nullptr) {
    Free(exported);
    VQ_LOG_ERROR_END(session, D_BAD_DATA, "Failed to export object. Invalid output data.", nullptr);
    return D_BAD_DATA;
  }
  if (data != nullptr && *data_len < exported_len) {
    VQ_LOG_ERROR_END(session, D_MORE_DATA, "Insufficient output buffer.", "data_len=%u expected_data_len=%u",
                     *data_len, exported_len);
    *data_len = exported_len;
    Free(exported);
    return D_MORE_DATA;
  }
  if (data != nullptr) memcpy(data, exported, exported_len);
  *data_len = exported_len;
  Free(exported);
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Stat_Block_Obj(SESSION_CTX* psessionCtx, const char* szObjId, BYTE bOP, BYTE* pbRetOP) {
  HSESSIONCTX session = psessionCtx;
  VQ_LOG_ENTRY(session, "session_ptr=%p object_id=\"%.50s\" operation=0x%02x", session,
               szObjId ? szObjId : "NULL", bOP);
  // pbRetOP is required only for a query; for the other operations it is not used and may be null.
  const void* out = bOP == VQ_BLOCK_OP_QUERY ? static_cast<const void*>(pbRetOP) : &kNoOutput;
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, session, szObjId, out));
  vq::wire::Request req(VQ_REQ_BLOCK_OBJ);
  req.ObjId(szObjId).U8(bOP);
  // A query reads the one-byte answer into pbRetOP, while the other operations expect just a
  // result code.
  int rv = bOP == VQ_BLOCK_OP_QUERY ? vq::wire::Exchange(session, req, vq::wire::Exact{pbRetOP})
                                    : vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int RemoveObj(HSESSIONCTX hSession, unsigned int unAAP, const char* szKeyId) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p aap=%u key_id=\"%.50s\"", hSession, unAAP, szKeyId ? szKeyId : "NULL");
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, hSession, szKeyId, &kNoOutput));
  // As in the export, a nonzero unAAP replaces the default request code.
  vq::wire::Request req(unAAP == 0 ? VQ_REQ_REMOVE_OBJ : unAAP);
  req.ObjId(szKeyId);
  int rv = vq::wire::Exchange(hSession, req, vq::wire::CodeOnly{});
  if (rv == D_SUCCESS) VQ_LOG_STEP(hSession, "The object was removed from HSM.", "key_id=\"%s\"", szKeyId);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int Mod_Core_Rename_Obj(SESSION_CTX* psessionCtx, const char* szOldObjName, const char* szNewObjName) {
  HSESSIONCTX session = psessionCtx;
  VQ_LOG_ENTRY(session, "session_ptr=%p object_id=\"%.50s\" new_object_id=\"%.50s\"", session,
               szOldObjName ? szOldObjName : "NULL", szNewObjName ? szNewObjName : "NULL");
  // Each name gets its own check, the old one first, so neither can reach the request as a null
  // pointer.
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, session, szOldObjName, &kNoOutput));
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, session, szNewObjName, &kNoOutput));
  // Both names travel in 50-byte fields with their terminator.
  vq::wire::Request req(VQ_REQ_RENAME_OBJ);
  // The order matters: the source name goes first and the destination second, each as wide as its
  // member of CORE_RENAME_OBJ.
  req.IdField(szOldObjName, sizeof(CORE_RENAME_OBJ::szSRC)).IdField(szNewObjName, sizeof(CORE_RENAME_OBJ::szDST));
  int rv = vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int Mod_Core_Get_Obj_Info(HSESSIONCTX hSession, const char* szKeyName, KEY_INFO* pKeyInfo) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\"", hSession, szKeyName ? szKeyName : "NULL");
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, hSession, szKeyName, pKeyInfo));
  vq::wire::Request req(VQ_REQ_GET_OBJ_INFO);
  req.ObjId(szKeyName);
  BYTE raw[12];
  static_assert(sizeof(KEY_INFO) == sizeof(raw), "key information is three 32-bit words");
  // The reply goes to a local buffer, so a failed exchange leaves *pKeyInfo as it was.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(hSession, req, vq::wire::ExactSize{raw, sizeof(raw)}));
  vq::wire::Reader rd(raw, sizeof(raw));
  // Each read moves the reader on by one word, so these three lines must stay in the order
  // version, type, attributes.
  pKeyInfo->dwKeyVersion = rd.U32();
  pKeyInfo->dwKeyType = rd.U32();
  pKeyInfo->dwKeyAttr = rd.U32();
  VQ_LOG_STEP(hSession, nullptr, "key_id=\"%s\" key_version=%u key_type=%u attributes=%u", szKeyName,
              pKeyInfo->dwKeyVersion, pKeyInfo->dwKeyType, pKeyInfo->dwKeyAttr);
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

int Mod_Core_Get_Obj_SP80057(HSESSIONCTX hSession, const char* szKeyName, OBJ_SP80057_INFO* pKeyInfo) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p key_id=\"%.50s\"", hSession, szKeyName ? szKeyName : "NULL");
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, hSession, szKeyName, pKeyInfo));
  vq::wire::Request req(VQ_REQ_GET_OBJ_SP80057);
  req.IdField(szKeyName, vq::wire::kLongIdField);
  // The reply is received into a local copy, and the caller's structure is filled only after the
  // exchange has succeeded.
  OBJ_SP80057_INFO info{};
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(hSession, req, vq::wire::Exact{&info}));
  *pKeyInfo = info;
  // The casts match %llu to its argument whichever 64-bit type QWORD is defined as.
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
  VQ_RETURN_IF_ERROR(CheckIdAndOutput(__func__, session, id, stats));
  vq::wire::Request req(VQ_REQ_GET_OBJ_STAT);
  req.IdField(id, vq::wire::kLongIdField);
  // Eight 64-bit counters make a reply of 64 bytes; another size must not reach the reader below.
  BYTE raw[8 * sizeof(QWORD)];
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::ExactSize{raw, sizeof(raw)}));
  vq::wire::Reader rd(raw, sizeof(raw));
  QWORD v[8];
  // Words are read in reply order: the first four fill stTouch and the last four stUsage, each in
  // the order its members are declared.
  for (QWORD& x : v) x = rd.U64();
  stats->stTouch = {v[0], v[1], v[2], v[3]};
  stats->stUsage = {v[4], v[5], v[6], v[7]};
  VQ_LOG_EXIT(session, D_SUCCESS);
  return D_SUCCESS;
}
