// SPDX-License-Identifier: Apache-2.0
// obj_meta_hsm.h - metadata documents moved between the library and HSM
// objects: contexts (read into a new one, send one's members), JSON text in
// the three output forms, and the search by template.
#ifndef VQ_P11META_OBJ_META_HSM_H
#define VQ_P11META_OBJ_META_HSM_H

#include <string>

#include "p11meta/meta_requests.h"
#include "p11meta/obj_meta_ctx.h"
#include "velkor.h"

// Output forms of GetJsonObjMetadata.
enum MetaJsonForm : DWORD { kMetaJsonPretty = 0, kMetaJsonAsStored = 1, kMetaJsonCompact = 2 };

// Op 1: *out receives a new context (none on failure). Ops 3 and 4: in's
// members go to the object.
int ManageObjMetadata(HSESSIONCTX session, BYTE op, const char* name, const OBJ_META_DATA_CTX* in,
                      OBJ_META_DATA_CTX** out);
// The object's document as NUL-terminated text in a library buffer; the
// length counts the NUL. Nothing is handed out on failure.
int GetJsonObjMetadata(HSESSIONCTX session, const char* id, DWORD form, char** out, DWORD* out_len);
// Parses the text (a JSON object; len 0: NUL-terminated; one trailing NUL
// is dropped) and sends its compact form as an update.
int SetJsonObjMetadata(HSESSIONCTX session, const char* id, const char* json, DWORD len);
// Re-serialises JSON text, members sorted: indent >= 0 pretty with that many
// spaces per level, negative compact. D_JSON_PARSE_ERROR for bad text.
int PrettyNLohmannJson(const char* text, size_t len, int indent, std::string* out);

// Sends the template (null: every object) and opens a search.
int FindObjMetadataInit(HSESSIONCTX session, const OBJ_META_DATA_CTX* tmpl, OBJ_META_SEARCH_CTX** out);

#endif  // VQ_P11META_OBJ_META_HSM_H
