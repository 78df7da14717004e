// vq_p11.cpp - exported calls of PKCS#11 object metadata contexts. Each one
// logs, checks its handle and hands over to obj_meta_ctx.
#include "core/api_guard.h"
#include "p11meta/obj_meta_attrs.h"
#include "p11meta/obj_meta_ctx.h"
#include "p11meta/p11_log.h"
#include "velkor.h"

namespace {

// Converts without checking: a null handle gives a null record pointer. The exported calls below
// therefore test the handle before the guarded lambda runs and reads the record.
OBJ_META_DATA_CTX* Ctx(HOBJMETACTX h) { return static_cast<OBJ_META_DATA_CTX*>(h); }

// Both documents live in the same context record, released the same way.
void ReleaseCtx(void** handle) {
  // The outer test allows a missing variable, the inner one a handle that was never created or is
  // already released. The variable is cleared only after the record is destroyed, since the record
  // is reached through it.
  if (handle != nullptr && *handle != nullptr) {
    DestroyObjMetaCtx(Ctx(*handle));
    *handle = nullptr;
  }
}

}  // namespace

// The new record reaches the caller only when CreateObjMetaCtx reports success; otherwise
// *phOutMeta is not written. The caller owns the handle and gives it back through
// DDestroyObjMetadata.
VQ_EXPORT int DCreateObjMetadata(HOBJMETACTX* phOutMeta, DWORD dwParam) {
  P11_LOG_ENTRY("out_meta_ptr=%p param=%u", static_cast<void*>(phOutMeta), dwParam);
  int rv = D_SUCCESS;
  // This has to come before the guarded part, which writes through phOutMeta.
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

// Has no failure result: nothing to release also counts as success. The ternary in the log is
// needed because the line is written before ReleaseCtx tests the pointer.
VQ_EXPORT int DDestroyObjMetadata(HOBJMETACTX* phMeta, DWORD dwParam) {
  P11_LOG_ENTRY("meta_ptr=%p meta=%p param=%u", static_cast<void*>(phMeta),
                phMeta != nullptr ? *phMeta : nullptr, dwParam);
  ReleaseCtx(phMeta);
  P11_LOG_EXIT(D_SUCCESS);
  return D_SUCCESS;
}

// Shares ReleaseCtx with DDestroyObjMetadata because an HP11ATTRCTX also refers to an
// OBJ_META_DATA_CTX. dwParam is only logged.
VQ_EXPORT int DDestroyHSMP11Info(HP11ATTRCTX* phMeta, DWORD dwParam) {
  P11_LOG_ENTRY("meta_ptr=%p meta=%p param=%u", static_cast<void*>(phMeta),
                phMeta != nullptr ? *phMeta : nullptr, dwParam);
  ReleaseCtx(phMeta);
  P11_LOG_EXIT(D_SUCCESS);
  return D_SUCCESS;
}

// Alters the document in the context only; there is no session argument through which an HSM
// object could be changed. Option and data are validated, if at all, by SetObjMetaAttr.
VQ_EXPORT int DSetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, const void* pvOptionData, DWORD dwOptionDataLen,
                              DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u data_ptr=%p data_len=%u param=%u", hInMeta, dwOption, pvOptionData,
                dwOptionDataLen, dwParam);
  // The conditional operator evaluates just one branch, so with a null handle the lambda never
  // runs.
  int rv = hInMeta == nullptr ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr) : vq::GuardedCall([&] {
    return SetObjMetaAttr(Ctx(hInMeta), dwOption, pvOptionData, dwOptionDataLen);
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Hands the context's document, not the context, to the shared JSON reader. A null length pointer
// is shown as 0 in the log and still passed on as null.
VQ_EXPORT int DGetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, void* pvOptionData, DWORD* pdwOptionDataLen,
                              DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u data_ptr=%p data_len=%u param=%u", hInMeta, dwOption, pvOptionData,
                pdwOptionDataLen != nullptr ? *pdwOptionDataLen : 0u, dwParam);
  int rv = hInMeta == nullptr ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr) : vq::GuardedCall([&] {
    // The last argument decides which options are known to the reader. It must fit the document:
    // GetObjMetaOptionAttrs belongs to object metadata.
    return GetJsonMetadata(Ctx(hInMeta)->pcsoObjectMetaData, dwOption, pvOptionData, pdwOptionDataLen,
                           GetObjMetaOptionAttrs);
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Takes the option number alone, as removal needs no data. The result is whatever UnsetObjMetaAttr
// returns for that option.
VQ_EXPORT int DUnsetObjMetadata(HOBJMETACTX hInMeta, DWORD dwOption, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p option=%u param=%u", hInMeta, dwOption, dwParam);
  int rv = hInMeta == nullptr ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr)
                              : vq::GuardedCall([&] { return UnsetObjMetaAttr(Ctx(hInMeta), dwOption); });
  P11_LOG_EXIT(rv);
  return rv;
}

// The counterpart of DSetObjMetadataJson: gives out the whole document as text where
// DGetObjMetadata gives one option. Buffer and length go through unchanged, so the size rules are
// those of GetJsonFromMetadata.
VQ_EXPORT int DGetObjMetadataJson(HOBJMETACTX hInMeta, char* szData, DWORD* pdwDataLen, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p data_ptr=%p data_len=%u param=%u", hInMeta, static_cast<void*>(szData),
                pdwDataLen != nullptr ? *pdwDataLen : 0u, dwParam);
  int rv = hInMeta == nullptr ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr) : vq::GuardedCall([&] {
    return GetJsonFromMetadata(Ctx(hInMeta), szData, pdwDataLen);
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Feeds a whole JSON text into an existing context, which must have been created first. The length
// is passed separately and nothing here measures szData.
VQ_EXPORT int DSetObjMetadataJson(HOBJMETACTX hInMeta, const char* szData, DWORD dwDataLen, DWORD dwParam) {
  P11_LOG_ENTRY("meta=%p data_ptr=%p data_len=%u param=%u", hInMeta, static_cast<const void*>(szData), dwDataLen,
                dwParam);
  int rv = hInMeta == nullptr ? VQ_REFUSE(nullptr, D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr) : vq::GuardedCall([&] {
    return SetJsonToMetadata(Ctx(hInMeta), szData, dwDataLen);
  });
  P11_LOG_EXIT(rv);
  return rv;
}

// Answers from the option number alone, so it works before any context exists. dwReserved does not
// reach the inner call.
VQ_EXPORT int DGetObjMetadataTypeInfo(DWORD dwOption, void* pvData, DWORD* pdwDataLen, DWORD dwReserved) {
  P11_LOG_ENTRY("option=%u data_ptr=%p data_len=%u reserved=%u", dwOption, pvData,
                pdwDataLen != nullptr ? *pdwDataLen : 0u, dwReserved);
  const int rv = vq::GuardedCall([&] { return GetObjMetadataTypeInfo(dwOption, pvData, pdwDataLen); });
  P11_LOG_EXIT(rv);
  return rv;
}

// Both table getters log under their own exported name, so the body is a
// macro rather than a function (the log macros take __func__ where they stand).
#define VQ_P11_RETURN_TABLE(out_len, table, count)                                     \
  do {                                                                                 \
    P11_LOG_ENTRY("out_len_ptr=%p", static_cast<void*>(out_len));                      \
    if ((out_len) == nullptr) {                                                        \
      P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Length cannot be NULL.", nullptr); \
      P11_LOG_EXIT(D_INVALID_PARAM);                                                   \
      return nullptr;                                                                  \
    }                                                                                  \
    *(out_len) = (count);                                                              \
    P11_LOG_EXIT(D_SUCCESS);                                                           \
    return (table);                                                                    \
  } while (0)

// The pointer refers to the library's table and must not be freed or changed. The caller should
// walk exactly *pnOutLen entries; nothing is written when pnOutLen is null and the result is then
// null.
VQ_EXPORT const OBJ_MET_ATTR* DGetObjMetadataTypeInfoList(int* pnOutLen) {
  VQ_P11_RETURN_TABLE(pnOutLen, kObjMetaAttrs, kObjMetaAttrCount);
}

// Differs from the getter above only in the table and its count, which have to be changed
// together.
VQ_EXPORT const OBJ_MET_ATTR* DGetHSMP11TypeInfoList(int* pnOutLen) {
  VQ_P11_RETURN_TABLE(pnOutLen, kP11InfoAttrs, kP11InfoAttrCount);
}

#undef VQ_P11_RETURN_TABLE
