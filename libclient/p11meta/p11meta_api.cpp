// SPDX-License-Identifier: Apache-2.0
// p11meta_api.cpp - exported calls of PKCS#11 object metadata: contexts
// (obj_meta_ctx), documents moved between the library and HSM objects and
// the search by metadata (obj_meta_hsm, meta_requests), and the HSM's PKCS#11
// information (hsm_p11_info). Each one logs, checks its handle and hands over.
#include "core/api_guard.h"
#include "p11meta/hsm_p11_info.h"
#include "p11meta/meta_requests.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_ctx.h"
#include "p11meta/obj_meta_hsm.h"
#include "p11meta/p11_log.h"
#include "velkor.h"

namespace {

// The public handle is an untyped pointer to the context record, so the cast is the whole
// conversion: it does not check the pointer, and null stays null. Code that reads a field through
// the result has to test the handle first.
OBJ_META_DATA_CTX* Ctx(HOBJMETACTX h) { return static_cast<OBJ_META_DATA_CTX*>(h); }
OBJ_META_SEARCH_CTX* Search(HOBJMETASEARCHCTX h) { return static_cast<OBJ_META_SEARCH_CTX*>(h); }

// Both documents live in the same context record, released the same way.
void ReleaseCtx(void** handle) {
  // Both a null pointer and a pointer to a null handle are accepted and do nothing. Nulling the
  // caller's variable after the release makes a second destroy through that variable harmless, but
  // copies of the handle kept elsewhere are not reset and must not be used again.
  if (handle != nullptr && *handle != nullptr) {
    DestroyObjMetaCtx(Ctx(*handle));
    *handle = nullptr;
  }
}

}  // namespace

// Builds the context in a typed local and hands it out only on success, so a failed call leaves
// *phOutMeta as the caller had it. A null output pointer is answered with D_INVALID_CONTEXT here,
// not D_INVALID_PARAM.
VQ_EXPORT int DCreateObjMetadata(HOBJMETACTX* phOutMeta, DWORD dwParam) {
  // The log macro tests the level before it evaluates its arguments, so nothing the call depends
  // on may be done inside them. The casts to void* are there because %p expects exactly that type.
  P11_LOG_ENTRY("out_meta_ptr=%p param=%u", static_cast<void*>(phOutMeta), dwParam);
  int rv = D_SUCCESS;
  if (phOutMeta == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] {
      OBJ_META_DATA_CTX* ctx = nullptr;
      const int r = CreateObjMetaCtx(&ctx);
      if (r == D_SUCCESS) *phOutMeta = ctx;
      return r;
    });
  }
  P11_LOG_EXIT(rv);
  return rv;
}

// Succeeds in every case, including a null pointer or an already cleared handle, so cleanup code
// can call it without testing first. The handle value is logged before the release because
// ReleaseCtx nulls it.
VQ_EXPORT int DDestroyObjMetadata(HOBJMETACTX* phMeta, DWORD dwParam) {
  P11_LOG_ENTRY("meta_ptr=%p meta=%p param=%u", static_cast<void*>(phMeta), phMeta != nullptr ? *phMeta : nullptr,
                dwParam);
  ReleaseCtx(phMeta);
  P11_LOG_EXIT(D_SUCCESS);
  return D_SUCCESS;
}

// HSM information is held in the same OBJ_META_DATA_CTX record as object metadata, which is why
// ReleaseCtx serves here too. Should the two records ever differ, this call needs a release of its
// own.
VQ_EXPORT int DDestroyHSMP11Info(HP11ATTRCTX* phMeta, DWORD dwParam) {
  P11_LOG_ENTRY("meta_ptr=%p meta=%p param=%u", static_cast<void*>(phMeta), phMeta != nullptr ? *phMeta : nullptr,
                dwParam);
  ReleaseCtx(phMeta);
  P11_LOG_EXIT(D_SUCCESS);
  return D_SUCCESS;
}

// Refuses a null handle with D_INVALID_CONTEXT before the context is touched; the option and its
// data are passed on unchecked, so their rules are those of SetObjMetaAttr. dwParam is logged but
// has no effect on the result.
VQ_EXPORT int DSetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, const void* pvOptionData, DWORD dwOptionDataLen,
                              DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u data_ptr=%p data_len=%u param=%u", hInMeta, dwOption, pvOptionData, dwOptionDataLen,
                dwParam);
  int rv = hInMeta == nullptr
               ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
               : vq::GuardedCall([&] { return SetObjMetaAttr(Ctx(hInMeta), dwOption, pvOptionData, dwOptionDataLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Reads one option out of the context's JSON document. The length pointer is both input and output
// for the reader, so the entry log shows the size the caller offered, or 0 when the pointer is
// null.
VQ_EXPORT int DGetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, void* pvOptionData, DWORD* pdwOptionDataLen,
                              DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u data_ptr=%p data_len=%u param=%u", hInMeta, dwOption, pvOptionData,
                pdwOptionDataLen != nullptr ? *pdwOptionDataLen : 0u, dwParam);
  int rv = hInMeta == nullptr
               ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
               : vq::GuardedCall([&] {
                   // GetJsonMetadata works on a bare document and learns the valid options from
                   // the lookup function it is given. Passing GetObjMetaOptionAttrs selects the
                   // object metadata options; DGetHSMP11InfoAttr uses the same reader with
                   // GetP11InfoAttrs.
                   return GetJsonMetadata(Ctx(hInMeta)->pcsoObjectMetaData, dwOption, pvOptionData, pdwOptionDataLen,
                                          GetObjMetaOptionAttrs);
                 });
  P11_LOG_EXIT(rv);
  return rv;
}

// Changes only the document in memory through UnsetObjMetaAttr; no session is involved, so this
// call by itself sends nothing to the HSM.
VQ_EXPORT int DUnsetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u param=%u", hInMeta, dwOption, dwParam);
  int rv = hInMeta == nullptr
               ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
               : vq::GuardedCall([&] { return UnsetObjMetaAttr(Ctx(hInMeta), dwOption); });
  P11_LOG_EXIT(rv);
  return rv;
}

// A null szData or pdwDataLen is not refused here but passed on to GetJsonFromMetadata. Only the
// log guards the length pointer, since it reads through it before any check has run.
VQ_EXPORT int DGetObjMetadataJson(HOBJMETACTX hInMeta, char* szData, DWORD* pdwDataLen, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p data_ptr=%p data_len=%u param=%u", hInMeta, static_cast<void*>(szData),
                pdwDataLen != nullptr ? *pdwDataLen : 0u, dwParam);
  int rv = hInMeta == nullptr
               ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
               : vq::GuardedCall([&] { return GetJsonFromMetadata(Ctx(hInMeta), szData, pdwDataLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// The text travels with an explicit length, so it needs no terminator for this wrapper, and the
// log prints its address and size rather than its content.
VQ_EXPORT int DSetObjMetadataJson(HOBJMETACTX hInMeta, const char* szData, DWORD dwDataLen, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p data_ptr=%p data_len=%u param=%u", hInMeta, static_cast<const void*>(szData), dwDataLen,
                dwParam);
  int rv = hInMeta == nullptr
               ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
               : vq::GuardedCall([&] { return SetJsonToMetadata(Ctx(hInMeta), szData, dwDataLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Needs no context or session because it describes an option, not the value stored in a document.
// That is why it goes straight to the inner call with no handle check.
VQ_EXPORT int DGetObjMetadataTypeInfo(DWORD dwOption, void* pvData, DWORD* pdwDataLen, DWORD dwReserved) {
  P11_LOG_ENTRY("option=%u data_ptr=%p data_len=%u reserved=%u", dwOption, pvData,
                pdwDataLen != nullptr ? *pdwDataLen : 0u, dwReserved);
  const int rv = vq::GuardedCall([&] { return GetObjMetadataTypeInfo(dwOption, pvData, pdwDataLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Both table getters log under their own exported name, so the body is a
// macro rather than a function (the log macros take __func__ where they stand).
#define VQ_P11_RETURN_TABLE(out_len, table, count)                                          \
  do {                                                                                      \
    P11_LOG_ENTRY("out_len_ptr=%p", static_cast<void*>(out_len));                           \
    if ((out_len) == nullptr) {                                                             \
      P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Length cannot be NULL.", nullptr); \
      P11_LOG_EXIT(D_INVALID_PARAM);                                                        \
      return nullptr;                                                                       \
    }                                                                                       \
    *(out_len) = (count);                                                                   \
    P11_LOG_EXIT(D_SUCCESS);                                                                \
    return (table);                                                                         \
  } while (0)

// Returns the library's own table, not a copy, so the caller must not free it. The entry count
// goes to *pnOutLen; a null pnOutLen yields a null result, because a table without its count could
// not be walked.
VQ_EXPORT const OBJ_MET_ATTR* DGetObjMetadataTypeInfoList(int* pnOutLen) {
  VQ_P11_RETURN_TABLE(pnOutLen, kObjMetaAttrs, kObjMetaAttrCount);
}

// Same contract as DGetObjMetadataTypeInfoList, but for the options that DGetHSMP11InfoAttr
// understands. Table and count must be passed as a matching pair.
VQ_EXPORT const OBJ_MET_ATTR* DGetHSMP11TypeInfoList(int* pnOutLen) {
  VQ_P11_RETURN_TABLE(pnOutLen, kP11InfoAttrs, kP11InfoAttrCount);
}

#undef VQ_P11_RETURN_TABLE

// One entry point for several operations, chosen by bOP. Neither the session nor the input context
// is checked here; a null hInMeta reaches ManageObjMetadata as a null context.
VQ_EXPORT int DManageObjMetadata(HSESSIONCTX hSession, BYTE bOP, char* szObjName, HOBJMETACTX hInMeta,
                                 HOBJMETACTX* phOutMeta, DWORD dwParam) {
  // A null name is replaced by the text NULL because a null pointer must not be given to %s. The
  // BYTE is widened so that its type matches %u.
  P11_LOG_ENTRY("session=%p op=%u obj_name=\"%s\" in_meta=%p out_meta_ptr=%p param=%u", hSession,
                static_cast<unsigned>(bOP), szObjName != nullptr ? szObjName : "NULL", hInMeta,
                static_cast<void*>(phOutMeta), dwParam);
  const int rv = vq::GuardedCall([&] {
    OBJ_META_DATA_CTX* out = nullptr;
    // The inner call gets the address of a local only if the caller supplied an output, so it can
    // tell a missing output from a present one.
    const int r = ManageObjMetadata(hSession, bOP, szObjName, Ctx(hInMeta), phOutMeta != nullptr ? &out : nullptr);
    // Only a successful read hands out a context. After any other operation *phOutMeta keeps its
    // earlier value even on success, so callers must not take it as a new handle.
    if (r == D_SUCCESS && phOutMeta != nullptr && bOP == MNG_OBJ_META_READ) *phOutMeta = out;
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Works by object id, without a metadata context. The output pointers are passed through as given,
// and only their addresses are logged, because they need not hold meaningful values on entry.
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

// Takes JSON text directly, so the caller needs no context for it. dwReserved is logged and
// otherwise ignored.
VQ_EXPORT int DSetJsonObjMetadata(HSESSIONCTX hSession, const char* szId, const char* szJson, DWORD dwJsonLen,
                                  DWORD dwReserved) {
  P11_LOG_ENTRY("session=%p id=\"%s\" json_ptr=%p json_len=%u reserved=%u", hSession, szId != nullptr ? szId : "NULL",
                static_cast<const void*>(szJson), dwJsonLen, dwReserved);
  const int rv = vq::GuardedCall([&] { return SetJsonObjMetadata(hSession, szId, szJson, dwJsonLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// First step of a search: the handle stored here is what DFindObjMetadataCont takes, and
// DFindObjMetadataEnd must finally receive it. On failure no handle is stored.
VQ_EXPORT int DFindObjMetadataInit(HSESSIONCTX hSession, HOBJMETACTX hInMeta, HOBJMETASEARCHCTX* phMetaSearchCtx,
                                   DWORD dwParam) {
  P11_LOG_ENTRY("session=%p in_meta=%p search_ptr=%p param=%u", hSession, hInMeta, static_cast<void*>(phMetaSearchCtx),
                dwParam);
  const int rv = vq::GuardedCall([&] {
    OBJ_META_SEARCH_CTX* search = nullptr;
    const int r = FindObjMetadataInit(hSession, Ctx(hInMeta), phMetaSearchCtx != nullptr ? &search : nullptr);
    if (r == D_SUCCESS) *phMetaSearchCtx = search;
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Middle step, fetching results into a caller array of dwOutMetaMaxCount handles. Each handle is
// an untyped pointer, so the array is passed on without a conversion or a temporary.
VQ_EXPORT int DFindObjMetadataCont(HOBJMETASEARCHCTX hMetaSearchCtx, HOBJMETACTX* phOutMeta, DWORD dwOutMetaMaxCount,
                                   DWORD* pdwOutMetaDataCount, DWORD dwParam) {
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

// Last step of a search. The caller's handle is nulled whether or not finalizing succeeds, so a
// failed end cannot be retried with the same variable.
VQ_EXPORT int DFindObjMetadataEnd(HOBJMETASEARCHCTX* phMetaSearchCtx, DWORD dwParam) {
  P11_LOG_ENTRY("search_ptr=%p search=%p param=%u", static_cast<void*>(phMetaSearchCtx),
                phMetaSearchCtx != nullptr ? *phMetaSearchCtx : nullptr, dwParam);
  const int rv = vq::GuardedCall([&] {
    // A null pointer is still handed to the inner function, so the result code for that case is
    // decided there and not in this wrapper.
    if (phMetaSearchCtx == nullptr) return Mod_Core_Find_P11_End(nullptr);
    OBJ_META_SEARCH_CTX* search = Search(*phMetaSearchCtx);
    // The inner call takes a pointer to a typed pointer, which the public handle is not, hence the
    // local copy. The caller's own variable is therefore reset separately below.
    const int r = Mod_Core_Find_P11_End(&search);
    *phMetaSearchCtx = nullptr;
    if (r != D_SUCCESS) P11_LOG_ERROR(r, "Failed to finalize object metadata search.", nullptr);
    return r;
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Checks the session before the output pointer, so when both are null the result is
// D_INVALID_CONTEXT. Once both checks pass the output is nulled, so an old handle value does not
// survive a failed query.
VQ_EXPORT int DGetHSMP11Info(HSESSIONCTX hSession, HP11ATTRCTX* phOutMeta, DWORD dwParam) {
  P11_LOG_ENTRY("session_ptr=%p out_meta_ptr=%p param=%u", hSession, static_cast<void*>(phOutMeta), dwParam);
  int rv = D_SUCCESS;
  if (hSession == nullptr) {
    rv = D_INVALID_CONTEXT;
    P11_LOG_ERROR(rv, "Invalid context handle. Cannot be NULL.", nullptr);
  } else if (phOutMeta == nullptr) {
    rv = D_INVALID_PARAM;
    P11_LOG_ERROR(rv, "Invalid parameter. Output cannot be NULL.", nullptr);
  } else {
    *phOutMeta = nullptr;
    // The output goes to GetHsmP11Info directly, without the typed local used for metadata
    // contexts. A handle obtained here is released with DDestroyHSMP11Info.
    rv = vq::GuardedCall([&] { return GetHsmP11Info(hSession, phOutMeta); });
  }
  P11_LOG_EXIT(rv);
  return rv;
}

// Reads from the information already collected by DGetHSMP11Info, so it takes no session.
VQ_EXPORT int DGetHSMP11InfoAttr(HP11ATTRCTX hInMeta, DWORD dwOption, void* pvOptionData, DWORD* pdwOptionDataLen,
                                 DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u data_ptr=%p data_len=%u param=%u", hInMeta, dwOption, pvOptionData,
                pdwOptionDataLen != nullptr ? *pdwOptionDataLen : 0u, dwParam);
  int rv = D_SUCCESS;
  if (hInMeta == nullptr) {
    rv = D_INVALID_CONTEXT;
    P11_LOG_ERROR(rv, "Invalid context handle. Cannot be NULL.", nullptr);
  } else {
    rv = vq::GuardedCall([&] {
      // The record type and document field are the same as for object metadata; only the lookup
      // function differs. With GetObjMetaOptionAttrs here, dwOption would be resolved against the
      // wrong set of options.
      return GetJsonMetadata(static_cast<OBJ_META_DATA_CTX*>(hInMeta)->pcsoObjectMetaData, dwOption, pvOptionData,
                             pdwOptionDataLen, GetP11InfoAttrs);
    });
  }
  P11_LOG_EXIT(rv);
  return rv;
}
