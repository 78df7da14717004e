// SPDX-License-Identifier: Apache-2.0
// meta_requests.cpp - requests 54 and 55 and the search cursor.
#include "p11meta/meta_requests.h"

#include <cstring>

#include "p11meta/obj_meta_ctx.h"
#include "p11meta/p11_log.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

constexpr DWORD kDrainBatch = 20;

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

  // The name field: 1 to 49 characters, always terminated; a longer name is
  // refused, as a cut one can address another object.
  vq::wire::Request req(VQ_REQ_MANAGE_P11);
  req.U8(op).IdField(name, VQ_MANAGE_P11_NAME_FIELD).Trailing(json, json_len);
  if (req.status() != D_SUCCESS) {
    P11_LOG_ERROR(req.status(), "Invalid id.", "id_len=%zu max_id_len=%d",
                  name != nullptr ? strnlen(name, VQ_MANAGE_P11_NAME_FIELD) : 0u, VQ_MANAGE_P11_NAME_FIELD - 1);
    return req.status();
  }
  std::vector<BYTE> reply;
  vq::wire::ReplyHeader header;
  const int rv = vq::wire::Exchange(session, req, vq::wire::Grow{&reply}, {.header = &header});
  if (rv != D_SUCCESS) return rv;
  if (header.id != 0) {
    P11_LOG_ERROR(D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  if (op != MNG_OBJ_META_READ) return D_SUCCESS;  // an update's stray payload is dropped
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
  // The results come as a stream of replies, read by the Cont calls.
  vq::wire::Request req(VQ_REQ_FIND_P11);
  req.Trailing(json, json != nullptr ? json_len : 0);
  rv = vq::wire::SendOnly(session, req);
  if (rv != D_SUCCESS) {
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
  if (max == 0) return D_SUCCESS;
  // A session whose stream broke has no results left to give.
  if (int rv = vq::wire::SessionGate(search->hSession); rv != D_SUCCESS) {
    search->bEnd = TRUE;
    return rv;
  }
  DWORD i = 0;
  while (i < max) {
    std::vector<BYTE> text;
    int rv = vq::wire::NextItem(search->hSession, &text);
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
