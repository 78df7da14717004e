// SPDX-License-Identifier: Apache-2.0
// obj_meta_ctx.h - the metadata context behind HOBJMETACTX and HP11ATTRCTX:
// one record holding one parsed JSON object, with typed access by attribute
// id and whole-document access as text. Every function returns a library
// result code (D_*).
#ifndef VQ_P11META_OBJ_META_CTX_H
#define VQ_P11META_OBJ_META_CTX_H

#include "json/cson.h"
#include "p11meta/obj_meta_attrs.h"
#include "velkor.h"

// From the library heap (Malloc); the document belongs to the record.
struct tab_OBJ_META_DATA_CTX {
  cson_object* pcsoObjectMetaData;
};
typedef tab_OBJ_META_DATA_CTX OBJ_META_DATA_CTX;

// A new context holding {}. D_MEMORY_ALLOC or D_JSON_OBJ_CREATE_ERROR.
int CreateObjMetaCtx(OBJ_META_DATA_CTX** out);
// Frees document and record; null is ignored.
void DestroyObjMetaCtx(OBJ_META_DATA_CTX* ctx);
// A new context from JSON text; on failure *out is null.
int NewMetaCtxFromJsonString(const char* text, DWORD len, OBJ_META_DATA_CTX** out);

// Typed write of one object-table attribute (replaces a member of that name).
int SetObjMetaAttr(OBJ_META_DATA_CTX* ctx, DWORD dwOption, const void* pvOptionData, DWORD dwOptionDataLen);
// Typed read of one attribute looked up with finder (GetObjMetaOptionAttrs
// for object documents, GetP11InfoAttrs for information documents). A null
// output is a size query.
int GetJsonMetadata(const cson_object* doc, DWORD dwOption, void* pvOptionData, DWORD* pdwOptionDataLen,
                    AttrRowFinder finder);
// Removes one object-table attribute; an absent one is no error.
int UnsetObjMetaAttr(OBJ_META_DATA_CTX* ctx, DWORD dwOption);

// The document as compact JSON, no terminator; a null szData is a size query.
int GetJsonFromMetadata(const OBJ_META_DATA_CTX* ctx, char* szData, DWORD* pdwDataLen);
// Replaces the document by the parsed text; on failure the old one stays.
int SetJsonToMetadata(OBJ_META_DATA_CTX* ctx, const char* szData, DWORD dwDataLen);

// Copies the object-table row of dwOption; a null pvData asks for the size.
int GetObjMetadataTypeInfo(DWORD dwOption, void* pvData, DWORD* pdwDataLen);

#endif  // VQ_P11META_OBJ_META_CTX_H
