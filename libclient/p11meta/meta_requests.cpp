// meta_requests.cpp - requests 54 and 55 and the search cursor.
#include "p11meta/meta_requests.h"

#include <cstring>

#include "p11meta/obj_meta_ctx.h"
#include "p11meta/p11_log.h"
#include "transport/framing.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

constexpr DWORD kDrainBatch = 20;

// Sends header, body and trailing text in one write.
int SendRequest(HSESSIONCTX session, DWORD code, const void* body, size_t body_len, const char* text,
                DWORD text_len) {
  std::vector<BYTE> msg(sizeof(MSG_HEADER) + body_len + text_len);
  const MSG_HEADER header(code, static_cast<DWORD>(body_len + text_len));
  std::memcpy(msg.data(), &header, sizeof(header));
  if (body_len > 0) std::memcpy(msg.data() + sizeof(header), body, body_len);
  if (text_len > 0) std::memcpy(msg.data() + sizeof(header) + body_len, text, text_len);
  const int sent = SendData(session, msg.data(), static_cast<int>(msg.size()));
  return sent < 0 ? sent : D_SUCCESS;
}

int CheckObjName(const char* name) {
  if (name == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Object name cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  const size_t len = strnlen(name, VQ_MANAGE_P11_NAME_FIELD);
  if (len == 0 || len >= VQ_MANAGE_P11_NAME_FIELD) {
    P11_LOG_ERROR(D_INVALID_KEY_ID, "Invalid id.", "id_len=%zu max_id_len=%d", len,
                  VQ_MANAGE_P11_NAME_FIELD - 1);
    return D_INVALID_KEY_ID;
  }
  return D_SUCCESS;
}

void DestroyHandedOut(HOBJMETACTX* out, DWORD n) {
  for (DWORD i = 0; i < n; ++i) {
    DestroyObjMetaCtx(static_cast<OBJ_META_DATA_CTX*>(out[i]));
    out[i] = nullptr;
  }
}

}  // namespace

int Mod_Core_Manage_P11(HSESSIONCTX session, BYTE op, const char* name, const char* json, DWORD json_len,
                        std::vector<BYTE>* out, DWORD max_out) {
  if (session == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (int rv = CheckObjName(name); rv != D_SUCCESS) return rv;
  if (op == MNG_OBJ_META_READ) {
    if (out == nullptr) {
      P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. OutJsonObj cannot be NULL.", nullptr);
      return D_INVALID_PARAM;
    }
    json_len = 0;
  } else if (op == MNG_OBJ_META_UPDATE || op == 4) {
    if (json == nullptr || json_len == 0) {
      P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. InJsonObj cannot be NULL.", nullptr);
      return D_INVALID_PARAM;
    }
  } else {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid operation mode.", "mode=%d", static_cast<int>(op));
    return D_INVALID_PARAM;
  }

  CORE_MANAGE_P11 record{};
  record.bOP = op;
  std::memcpy(record.szOBJ, name, strnlen(name, VQ_MANAGE_P11_NAME_FIELD - 1));
  int rv = SendRequest(session, VQ_REQ_MANAGE_P11, &record, sizeof(record), json, json_len);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Can't send data(header).", nullptr);
    return rv;
  }
  MSG_HEADER header{};
  std::vector<BYTE> reply;
  rv = RecvDataInAlloc(session, header, reply, 0);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Can't receive data.", nullptr);
    return rv;
  }
  if (header.dwID != 0) {
    P11_LOG_ERROR(D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.dwID);
    return D_ERROR_NOTIFY;
  }
  if (out == nullptr || op != MNG_OBJ_META_READ) return D_SUCCESS;  // an update's stray payload is dropped
  if (reply.size() > max_out) {
    P11_LOG_ERROR(D_MORE_DATA, "Insufficient output buffer.", "out_data_len=%u expected_out_data_len=%zu",
                  max_out, reply.size());
    return D_MORE_DATA;
  }
  *out = std::move(reply);
  return D_SUCCESS;
}

int NewMetaSearchCtx(HSESSIONCTX session, OBJ_META_SEARCH_CTX** out) {
  auto* ctx = static_cast<OBJ_META_SEARCH_CTX*>(Malloc(sizeof(OBJ_META_SEARCH_CTX)));
  if (ctx == nullptr) {
    P11_LOG_ERROR(D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
    return D_MEMORY_ALLOC;
  }
  ctx->hSession = session;
  ctx->bEnd = FALSE;
  *out = ctx;
  return D_SUCCESS;
}

void FreeMetaSearchCtx(OBJ_META_SEARCH_CTX** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  Free(*ctx);
  *ctx = nullptr;
}

int Mod_Core_Find_P11_Init(HSESSIONCTX session, const char* json, DWORD json_len, OBJ_META_SEARCH_CTX** out) {
  if (out == nullptr) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Search handle pointer cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  *out = nullptr;
  if (session == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Session cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  // Made first: once the request is out, the session's replies belong to
  // this cursor, and a search nobody can end would leave them unread.
  OBJ_META_SEARCH_CTX* search = nullptr;
  int rv = NewMetaSearchCtx(session, &search);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Failed to create search context.", nullptr);
    return rv;
  }
  rv = SendRequest(session, VQ_REQ_FIND_P11, nullptr, 0, json, json != nullptr ? json_len : 0);
  if (rv != D_SUCCESS) {
    P11_LOG_ERROR(rv, "Can't send data.", nullptr);
    FreeMetaSearchCtx(&search);
    return rv;
  }
  *out = search;
  return D_SUCCESS;
}

int Mod_Core_Find_P11_Cont(OBJ_META_SEARCH_CTX* search, HOBJMETACTX* out, DWORD max, DWORD* count) {
  if (search == nullptr) {
    P11_LOG_ERROR(D_INVALID_CONTEXT, "Invalid search context. Cannot be NULL.", nullptr);
    return D_INVALID_CONTEXT;
  }
  if (count == nullptr || (out == nullptr && max > 0)) {
    P11_LOG_ERROR(D_INVALID_PARAM, "Invalid parameter. Output cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  *count = 0;
  if (search->bEnd) {
    P11_LOG_STEP("No more objects to receive.", nullptr);
    return D_SUCCESS;
  }
  DWORD i = 0;
  while (i < max) {
    MSG_HEADER header{};
    std::vector<BYTE> text;
    int rv = RecvDataInAlloc(search->hSession, header, text, 0);
    if (rv == D_NO_MORE_OBJECT) {
      search->bEnd = TRUE;
      break;
    }
    if (rv == D_SUCCESS) {
      OBJ_META_DATA_CTX* ctx = nullptr;
      rv = NewMetaCtxFromJsonString(reinterpret_cast<const char*>(text.data()), static_cast<DWORD>(text.size()),
                                    &ctx);
      if (rv == D_SUCCESS) {
        out[i++] = ctx;
        continue;
      }
      P11_LOG_ERROR(rv, "Failed to create new metadata handle.", "meta_count=%u", i);
    } else {
      // An error reply ends the stream, and a transport failure leaves
      // nothing to read: either way no end mark will come.
      search->bEnd = TRUE;
      P11_LOG_ERROR(rv, "Can't receive data.", nullptr);
    }
    DestroyHandedOut(out, i);
    return rv;
  }
  *count = i;
  return D_SUCCESS;
}

int Mod_Core_Find_P11_End(OBJ_META_SEARCH_CTX** search) {
  if (search == nullptr || *search == nullptr) {
    P11_LOG_STEP("MetaSearchCtx is NULL.", nullptr);
    return D_SUCCESS;
  }
  // A document that does not parse was still read whole, so draining goes
  // on past it: stopping there would leave the session out of step with its
  // replies. The first error is the result.
  int rv = D_SUCCESS;
  while (!(*search)->bEnd) {
    HOBJMETACTX batch[kDrainBatch] = {};
    DWORD got = 0;
    const int step = Mod_Core_Find_P11_Cont(*search, batch, kDrainBatch, &got);
    DestroyHandedOut(batch, got);
    if (step != D_SUCCESS) {
      P11_LOG_ERROR(step, "Failed to finish find operation.", nullptr);
      if (rv == D_SUCCESS) rv = step;
    }
  }
  FreeMetaSearchCtx(search);
  return rv;
}
