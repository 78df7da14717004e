// SPDX-License-Identifier: Apache-2.0
// meta_requests.h - the HSM requests behind object metadata: one object's
// document (request 54) and the search by template (request 55), with the
// search cursor they leave on a session.
#ifndef VQ_P11META_META_REQUESTS_H
#define VQ_P11META_META_REQUESTS_H

#include <vector>

#include "velkor.h"

// Largest document a read takes; a longer one is D_MORE_DATA.
constexpr DWORD kMaxMetaDocLen = 15360;

// Request 54 for op 1 (read: out receives the document, at most max_out
// bytes), 3 or 4 (json_len bytes of json applied to the object's document).
// The name has 1 to 49 characters (longer: D_INVALID_KEY_ID, never cut).
// Arguments are checked before anything is sent.
int Mod_Core_Manage_P11(HSESSIONCTX session, BYTE op, const char* name, const char* json, DWORD json_len,
                        std::vector<BYTE>* out, DWORD max_out);

// The record behind HOBJMETASEARCHCTX; from Malloc, released with Free.
struct tag_OBJ_META_SEARCH_CTX {
  HSESSIONCTX hSession;
  BOOL bEnd;  // the end mark has been read
};
typedef tag_OBJ_META_SEARCH_CTX OBJ_META_SEARCH_CTX;

int NewMetaSearchCtx(HSESSIONCTX session, OBJ_META_SEARCH_CTX** out);
void FreeMetaSearchCtx(OBJ_META_SEARCH_CTX** ctx);

// Sends request 55 with the template text (json_len 0: every object) and
// hands out the cursor. The cursor is made before sending, so a sent search
// always has one; on any failure *out is null.
int Mod_Core_Find_P11_Init(HSESSIONCTX session, const char* json, DWORD json_len, OBJ_META_SEARCH_CTX** out);
// Reads up to max documents into new contexts in out[0..count). On an error
// the contexts this call made are destroyed, their entries nulled and
// *count set to 0, so a failing step hands out nothing.
int Mod_Core_Find_P11_Cont(OBJ_META_SEARCH_CTX* search, HOBJMETACTX* out, DWORD max, DWORD* count);
// Reads and drops the rest of the stream (batches of 20), then frees the
// cursor and nulls *search whatever happened.
int Mod_Core_Find_P11_End(OBJ_META_SEARCH_CTX** search);

#endif  // VQ_P11META_META_REQUESTS_H
