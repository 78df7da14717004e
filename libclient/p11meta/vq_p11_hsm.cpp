// vq_p11_hsm.cpp - exported calls that move metadata documents between the
// library and HSM objects, and the search by metadata. Each one logs, checks
// its arguments and hands over to obj_meta_hsm / meta_requests.
#include "core/api_guard.h"
#include "p11meta/meta_requests.h"
#include "p11meta/obj_meta_hsm.h"
#include "p11meta/p11_log.h"
#include "velkor.h"

namespace {

// Null passes through this cast unchanged, and the calls below rely on that: an absent input
// context arrives at the inner functions as null.
OBJ_META_DATA_CTX* Ctx(HOBJMETACTX h) { return static_cast<OBJ_META_DATA_CTX*>(h); }
// Same unchecked conversion for searches. The two casts are not interchangeable, as the compiler
// cannot tell one untyped handle from another.
OBJ_META_SEARCH_CTX* Search(HOBJMETASEARCHCTX h) { return static_cast<OBJ_META_SEARCH_CTX*>(h); }

}  // namespace

// bOP picks the operation and so also decides whether an output context exists. Arguments are
// forwarded without checks, leaving ManageObjMetadata to judge which combinations are valid.
VQ_EXPORT int DManageObjMetadata(HSESSIONCTX hSession, BYTE bOP, char* szObjName, HOBJMETACTX hInMeta,
                                 HOBJMETACTX* phOutMeta, DWORD dwParam) {
  P11_LOG_ENTRY("session=%p op=%u obj_name=\"%s\" in_meta=%p out_meta_ptr=%p param=%u", hSession,
                static_cast<unsigned>(bOP), szObjName != nullptr ? szObjName : "NULL", hInMeta,
                static_cast<void*>(phOutMeta), dwParam);
  const int rv = vq::GuardedCall([&] {
    OBJ_META_DATA_CTX* out = nullptr;
    // Passing null instead of the local's address tells the inner call that the caller wants no
    // output context.
    const int r = ManageObjMetadata(hSession, bOP, szObjName, Ctx(hInMeta),
                                    phOutMeta != nullptr ? &out : nullptr);
    // All three conditions are needed: the operation worked, there is somewhere to store the
    // result, and it was a read. Otherwise the caller's variable is left alone.
    if (r == D_SUCCESS && phOutMeta != nullptr && bOP == MNG_OBJ_META_READ) *phOutMeta = out;
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Names the object by id and asks for its metadata as text, with dwOutType passed on to select the
// form. In the log a null id appears as NULL, since %s needs a real string.
VQ_EXPORT int DGetJsonObjMetadata(HSESSIONCTX hSession, const char* szId, DWORD dwOutType, char** pszOutJson,
                                  DWORD* pdwOutJsonLen) {
  P11_LOG_ENTRY("session=%p id=\"%s\" out_type=%u out_json_ptr=%p out_json_len_ptr=%p", hSession,
                szId != nullptr ? szId : "NULL", dwOutType, static_cast<void*>(pszOutJson),
                static_cast<void*>(pdwOutJsonLen));
  const int rv =
      vq::GuardedCall([&] { return GetJsonObjMetadata(hSession, szId, dwOutType, pszOutJson, pdwOutJsonLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Sends JSON text for the object named by szId without an intermediate context. Id, text and
// length are checked no further here.
VQ_EXPORT int DSetJsonObjMetadata(HSESSIONCTX hSession, const char* szId, const char* szJson, DWORD dwJsonLen,
                                  DWORD dwReserved) {
  P11_LOG_ENTRY("session=%p id=\"%s\" json_ptr=%p json_len=%u reserved=%u", hSession,
                szId != nullptr ? szId : "NULL", static_cast<const void*>(szJson), dwJsonLen, dwReserved);
  const int rv = vq::GuardedCall([&] { return SetJsonObjMetadata(hSession, szId, szJson, dwJsonLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Starts a search with hInMeta as the metadata to match. The handle is published only on success,
// and the caller then owes a call to DFindObjMetadataEnd.
VQ_EXPORT int DFindObjMetadataInit(HSESSIONCTX hSession, HOBJMETACTX hInMeta, HOBJMETASEARCHCTX* phMetaSearchCtx,
                                   DWORD dwParam) {
  P11_LOG_ENTRY("session=%p in_meta=%p search_ptr=%p param=%u", hSession, hInMeta,
                static_cast<void*>(phMetaSearchCtx), dwParam);
  const int rv = vq::GuardedCall([&] {
    OBJ_META_SEARCH_CTX* search = nullptr;
    const int r = FindObjMetadataInit(hSession, Ctx(hInMeta), phMetaSearchCtx != nullptr ? &search : nullptr);
    if (r == D_SUCCESS) *phMetaSearchCtx = search;
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Can follow a successful DFindObjMetadataInit. dwOutMetaMaxCount is the capacity of the phOutMeta
// array, so it must not exceed the number of handles the caller has room for.
VQ_EXPORT int DFindObjMetadataCont(HOBJMETASEARCHCTX hMetaSearchCtx, HOBJMETACTX* phOutMeta,
                                   DWORD dwOutMetaMaxCount, DWORD* pdwOutMetaDataCount, DWORD dwParam) {
  P11_LOG_ENTRY("search=%p out_meta_ptr=%p max_count=%u out_count_ptr=%p param=%u", hMetaSearchCtx,
                static_cast<void*>(phOutMeta), dwOutMetaMaxCount, static_cast<void*>(pdwOutMetaDataCount), dwParam);
  const int rv = vq::GuardedCall([&] {
    const int r = Mod_Core_Find_P11_Cont(Search(hMetaSearchCtx), phOutMeta, dwOutMetaMaxCount, pdwOutMetaDataCount);
    if (r != D_SUCCESS) P11_LOG_ERROR(r, "Failed search object metadata.", nullptr);
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Closes the search and clears the caller's handle on success and failure alike. A null
// phMetaSearchCtx is left for the inner function to answer.
VQ_EXPORT int DFindObjMetadataEnd(HOBJMETASEARCHCTX* phMetaSearchCtx, DWORD dwParam) {
  P11_LOG_ENTRY("search_ptr=%p search=%p param=%u", static_cast<void*>(phMetaSearchCtx),
                phMetaSearchCtx != nullptr ? *phMetaSearchCtx : nullptr, dwParam);
  const int rv = vq::GuardedCall([&] {
    if (phMetaSearchCtx == nullptr) return Mod_Core_Find_P11_End(nullptr);
    OBJ_META_SEARCH_CTX* search = Search(*phMetaSearchCtx);
    // Works on a local because the inner function expects a typed pointer's address; what it does
    // to that local does not reach the caller's variable.
    const int r = Mod_Core_Find_P11_End(&search);
    *phMetaSearchCtx = nullptr;
    if (r != D_SUCCESS) P11_LOG_ERROR(r, "Failed to finalize object metadata search.", nullptr);
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}
