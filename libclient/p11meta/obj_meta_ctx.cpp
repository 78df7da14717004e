// SPDX-License-Identifier: Apache-2.0
// obj_meta_ctx.cpp - metadata contexts and typed attribute access.
#include "p11meta/obj_meta_ctx.h"

#include <cstring>
#include <limits>

#include "p11meta/obj_meta_json.h"
#include "p11meta/p11_log.h"
#include "transport/wire.h"
#include "vq_memory.h"

namespace {

// Reads a 1-, 4- or 8-byte integer as the caller laid it out.
bool ReadCallerInteger(const void* data, DWORD len, int64_t* out) {
  // The width also picks the signedness: 1- and 4-byte values are zero-extended, so a 4-byte
  // 0xFFFFFFFF becomes 4294967295, while 8 bytes are read as signed, so all ones there becomes -1.
  // Byte order is the host's.
  switch (len) {
    case 1:
      *out = *static_cast<const uint8_t*>(data);
      return true;
    case 4: {
      uint32_t v = 0;
      // Copied rather than dereferenced, because the caller's buffer need not be aligned for a
      // 4-byte load.
      std::memcpy(&v, data, sizeof(v));
      *out = v;
      return true;
    }
    case 8: {
      int64_t v = 0;
      std::memcpy(&v, data, sizeof(v));
      *out = v;
      return true;
    }
    // Other widths leave *out as it was. SetObjMetaAttr filters the length before it calls, so it
    // does not look at this result.
    default:
      return false;
  }
}

// One-byte boolean read of types 3 and 4.
int GetBoolByte(const cson_object* doc, const OBJ_MET_ATTR* row, void* out, DWORD* len) {
  // The row type decides which JSON form is accepted: a number for MNG_OBJ_META_TYPE_INT_BOOL,
  // true or false for MNG_OBJ_META_TYPE_BOOL.
  const bool int_bool = row->dwType == MNG_OBJ_META_TYPE_INT_BOOL;
  // The size follows from the type alone, so the query succeeds even when the member is absent.
  if (out == nullptr) {
    *len = 1;
    return D_SUCCESS;
  }
  // Zero is the only length that is too short; a larger one is accepted and comes back as 1. The
  // caller's length is logged before it is overwritten.
  if (*len == 0) {
    P11_LOG_ERROR(D_MORE_DATA,
                  int_bool ? "Invalid option data length(MNG_OBJ_META_TYPE_INT_BOOL)."
                           : "Invalid option data length(MNG_OBJ_META_TYPE_BOOL).",
                  "data_len=%u expected_data_len=%zu", *len, static_cast<size_t>(1));
    *len = 1;
    return D_MORE_DATA;
  }
  // Reading goes through locals, so a failed lookup or a wrong JSON type leaves the caller's byte
  // and length untouched.
  BYTE b = 0;
  if (int_bool) {
    int64_t i = 0;
    VQ_RETURN_IF_ERROR(GetJsonIntValue(doc, row->pszString, &i));
    // Non-zero numbers collapse to 1: a stored 2 or -5 reads as 1.
    b = i != 0 ? 1 : 0;
  } else {
    bool v = false;
    VQ_RETURN_IF_ERROR(GetJsonBoolValue(doc, row->pszString, &v));
    b = v ? 1 : 0;
  }
  *static_cast<BYTE*>(out) = b;
  *len = 1;
  return D_SUCCESS;
}

}  // namespace

// *out is written on success only. The caller then owns the context and releases it with
// DestroyObjMetaCtx.
int CreateObjMetaCtx(OBJ_META_DATA_CTX** out) {
  if (out == nullptr) return D_INVALID_CONTEXT;
  // Malloc runs no constructor, so the document pointer is indeterminate until the assignment
  // below.
  auto* ctx = static_cast<OBJ_META_DATA_CTX*>(Malloc(sizeof(OBJ_META_DATA_CTX)));
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  ctx->pcsoObjectMetaData = NewJsonObject();
  if (ctx->pcsoObjectMetaData == nullptr) {
    P11_LOG_ERROR(D_JSON_OBJ_CREATE_ERROR, "Could create Json object.", nullptr);
    // There is no document yet, so the record is freed directly instead of through
    // DestroyObjMetaCtx.
    Free(ctx);
    return D_JSON_OBJ_CREATE_ERROR;
  }
  *out = ctx;
  return D_SUCCESS;
}

void DestroyObjMetaCtx(OBJ_META_DATA_CTX* ctx) {
  if (ctx == nullptr) return;
  // The document goes before the record, which holds the pointer to it. The caller's own copy of
  // ctx is not cleared here.
  FreeJsonObject(ctx->pcsoObjectMetaData);
  ctx->pcsoObjectMetaData = nullptr;
  Free(ctx);
}

// *out is cleared before the first step that can fail, so a stale pointer cannot pass for a new
// context.
int NewMetaCtxFromJsonString(const char* text, DWORD len, OBJ_META_DATA_CTX** out) {
  if (out == nullptr) return D_INVALID_PARAM;
  *out = nullptr;
  OBJ_META_DATA_CTX* ctx = nullptr;
  int rv = CreateObjMetaCtx(&ctx);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Could not create Json object.", nullptr);
    return rv;
  }
  // The new context already owns an empty object. It is freed before the parser writes to the same
  // field, or it would leak, and the field is nulled so that the failure path below cannot free it
  // twice.
  FreeJsonObject(ctx->pcsoObjectMetaData);
  ctx->pcsoObjectMetaData = nullptr;
  rv = JsonString2CsonObject(text, len, &ctx->pcsoObjectMetaData);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Could not create Json object from string.", nullptr);
    DestroyObjMetaCtx(ctx);
    return rv;
  }
  *out = ctx;
  return D_SUCCESS;
}

// The table row supplies both the member name and the rule for the data. The value is stored as
// JSON, so the caller's width is not kept: id 2 set from the single byte 200 becomes
// "CKA_CLASS":200.
int SetObjMetaAttr(OBJ_META_DATA_CTX* ctx, DWORD dwOption, const void* pvOptionData, DWORD dwOptionDataLen) {
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  const OBJ_MET_ATTR* row = GetObjMetaOptionAttrs(dwOption);
  if (row == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter. Invalid option.", "option=%u", dwOption);

  int rv = D_SUCCESS;
  switch (row->dwType) {
    case MNG_OBJ_META_TYPE_ULONG:
    // Integer booleans share this path and are stored as given: 2 stays 2 in the document, and
    // GetBoolByte reduces it to 1 on reading.
    case MNG_OBJ_META_TYPE_INT_BOOL: {
      // The length is tested before the pointer, so null data with length 0 gives D_BAD_DATA, not
      // D_INVALID_PARAM.
      if (dwOptionDataLen != 1 && dwOptionDataLen != 4 && dwOptionDataLen != 8) {
        P11_LOG_ERROR(D_BAD_DATA, "Invalid option data length.", "data_len=%u min_data_len=%zu max_data_len=%zu",
                      dwOptionDataLen, static_cast<size_t>(1), static_cast<size_t>(8));
        return D_BAD_DATA;
      }
      if (pvOptionData == nullptr) {
        P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Option data cannot be NULL.", nullptr);
        return D_INVALID_PARAM;
      }
      int64_t value = 0;
      // The result can be ignored: just the three widths it handles get past the check above.
      ReadCallerInteger(pvOptionData, dwOptionDataLen, &value);
      rv = SetJsonIntValue(ctx->pcsoObjectMetaData, row->pszString, value);
      break;
    }
    case MNG_OBJ_META_TYPE_STRING:
      // Null data is not refused here as it is for the other types; null with length 0 stores the
      // empty string.
      rv = SetJsonStringValue(ctx->pcsoObjectMetaData, row->pszString, pvOptionData, dwOptionDataLen);
      break;
    case MNG_OBJ_META_TYPE_BOOL:
      if (dwOptionDataLen != 1) {
        P11_LOG_ERROR(D_BAD_DATA, "Invalid option data length.", "data_len=%u expected_data_len=%zu",
                      dwOptionDataLen, static_cast<size_t>(1));
        return D_BAD_DATA;
      }
      if (pvOptionData == nullptr) {
        P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Option data cannot be NULL.", nullptr);
        return D_INVALID_PARAM;
      }
      rv = SetJsonBoolValue(ctx->pcsoObjectMetaData, row->pszString, *static_cast<const BYTE*>(pvOptionData) != 0);
      break;
    default:
      P11_LOG_ERROR(D_INVALID_TYPE, "Invalid data type. Data type not recognized.", "data_type=%u", row->dwType);
      return D_INVALID_TYPE;
  }
  if (rv != D_SUCCESS) P11_LOG_ERROR(rv, "Failed to update object context metadata.", "option=%u", dwOption);
  return rv;
}

// Takes the bare document and a finder because an id means nothing without its table: 36 is
// CKA_SIGN_RECOVER through GetObjMetaOptionAttrs and alias through GetP11InfoAttrs.
int GetJsonMetadata(const cson_object* doc, DWORD dwOption, void* pvOptionData, DWORD* pdwOptionDataLen,
                    AttrRowFinder finder) {
  if (doc == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (pdwOptionDataLen == nullptr || finder == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Data length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // The lookup comes before the size query, so an unknown id fails even with a null output.
  const OBJ_MET_ATTR* row = finder(dwOption);
  if (row == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter. Invalid option.", "option=%u", dwOption);

  int rv = D_SUCCESS;
  switch (row->dwType) {
    case MNG_OBJ_META_TYPE_ULONG: {
      constexpr DWORD kSize = sizeof(VQ_ULONG);
      if (pvOptionData == nullptr) {
        *pdwOptionDataLen = kSize;
        return D_SUCCESS;
      }
      // Checked before the document is read, so a short buffer gives D_MORE_DATA even if the
      // member is absent.
      if (*pdwOptionDataLen < kSize) {
        P11_LOG_ERROR(D_MORE_DATA, "Invalid option data length(MNG_OBJ_META_TYPE_ULONG).",
                      "data_len=%u expected_data_len=%zu", *pdwOptionDataLen, static_cast<size_t>(kSize));
        *pdwOptionDataLen = kSize;
        return D_MORE_DATA;
      }
      VQ_ULONG value = 0;
      // Values wider than VQ_ULONG keep their low bits: 4294967296 reads as 0 and -1 as
      // 0xFFFFFFFF. The output and its length change only on success.
      rv = GetJsonVQULONGValue(doc, row->pszString, &value);
      if (rv == D_SUCCESS) {
        std::memcpy(pvOptionData, &value, sizeof(value));
        *pdwOptionDataLen = kSize;
      }
      break;
    }
    case MNG_OBJ_META_TYPE_STRING:
      // Size query and short buffer are left to the string reader, since the length depends on the
      // stored value.
      rv = GetJsonStringValue(doc, row->pszString, pvOptionData, pdwOptionDataLen);
      break;
    case MNG_OBJ_META_TYPE_BOOL:
    case MNG_OBJ_META_TYPE_INT_BOOL:
      rv = GetBoolByte(doc, row, pvOptionData, pdwOptionDataLen);
      break;
    default:
      P11_LOG_ERROR(D_INVALID_TYPE, "Invalid data type. Data type not recognized.", "data_type=%u", row->dwType);
      return D_INVALID_TYPE;
  }
  // D_MORE_DATA asks the caller to retry with a larger buffer, so it is not logged here as a
  // failed read.
  if (rv != D_SUCCESS && rv != D_MORE_DATA)
    P11_LOG_ERROR(rv, "Failed to retrieve object context metadata.", "option=%u", dwOption);
  return rv;
}

int UnsetObjMetaAttr(OBJ_META_DATA_CTX* ctx, DWORD dwOption) {
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  const OBJ_MET_ATTR* row = GetObjMetaOptionAttrs(dwOption);
  if (row == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter. Invalid option.", "option=%u", dwOption);
  const int rv = UnsetJsonValue(ctx->pcsoObjectMetaData, row->pszString);
  if (rv != D_SUCCESS) P11_LOG_ERROR(rv, "Failed to unset metadata attribute.", "option=%u", dwOption);
  return rv;
}

int GetJsonFromMetadata(const OBJ_META_DATA_CTX* ctx, char* szData, DWORD* pdwDataLen) {
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (pdwDataLen == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Data length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  CJsonBuffer text;
  // The text is built anew on each call, size queries included. A change to the document between
  // the query and the read can therefore change the length.
  int rv = CsonObject2JsonString(ctx->pcsoObjectMetaData, &text.csbInJsonString, nullptr);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to recover Json string.", nullptr);
    return rv;
  }
  const size_t used = text.csbInJsonString.used;
  // Without this check the cast would truncate: a length of 4294967298 would become 2 and pass the
  // buffer test below.
  if (used > std::numeric_limits<DWORD>::max()) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed to recover Json string.", "text_len=%zu", used);
    return D_JSON_PARSE_ERROR;
  }
  const DWORD len = static_cast<DWORD>(used);
  // A short buffer receives no partial text, only the needed length: "{}" with a length of 1 gives
  // D_MORE_DATA and 2.
  if (szData != nullptr && *pdwDataLen < len) {
    P11_LOG_ERROR(D_MORE_DATA, "More data needed.", "data_len=%u expected_data_len=%u", *pdwDataLen, len);
    *pdwDataLen = len;
    return D_MORE_DATA;
  }
  *pdwDataLen = len;
  if (szData != nullptr && len > 0) std::memcpy(szData, text.csbInJsonString.mem, len);
  return D_SUCCESS;
}

int SetJsonToMetadata(OBJ_META_DATA_CTX* ctx, const char* szData, DWORD dwDataLen) {
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid context handle. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (szData == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Data cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // Parse first: a bad text must not cost the caller the document it has.
  cson_object* doc = nullptr;
  const int rv = JsonString2CsonObject(szData, dwDataLen, &doc);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Could not create Json object from string.", nullptr);
    return rv;
  }
  // From here on the context owns doc, and pointers into the old document are no longer valid.
  FreeJsonObject(ctx->pcsoObjectMetaData);
  ctx->pcsoObjectMetaData = doc;
  return D_SUCCESS;
}

int GetObjMetadataTypeInfo(DWORD dwOption, void* pvData, DWORD* pdwDataLen) {
  constexpr DWORD kRowSize = sizeof(OBJ_MET_ATTR);
  if (pdwDataLen == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Data length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  // Answered before the id is looked up, as the row size is the same for all ids; even an unknown
  // id succeeds here.
  if (pvData == nullptr) {
    *pdwDataLen = kRowSize;
    return D_SUCCESS;
  }
  if (*pdwDataLen < kRowSize) {
    P11_LOG_ERROR(D_MORE_DATA, "Invalid data length.", "data_len=%u expected_data_len=%zu", *pdwDataLen,
                  static_cast<size_t>(kRowSize));
    *pdwDataLen = kRowSize;
    return D_MORE_DATA;
  }
  const OBJ_MET_ATTR* row = GetObjMetaOptionAttrs(dwOption);
  if (row == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter. Invalid option.", "option=%u", dwOption);
  // A shallow copy: pszString in the caller's row still points to the table's text, so it must not
  // be freed or changed.
  std::memcpy(pvData, row, kRowSize);
  *pdwDataLen = kRowSize;
  return D_SUCCESS;
}
