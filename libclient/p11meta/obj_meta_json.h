// SPDX-License-Identifier: Apache-2.0
// obj_meta_json.h - metadata documents as cson objects: parsing, writing and
// typed member access. Every function returns a library result code (D_*).
#ifndef VQ_P11META_OBJ_META_JSON_H
#define VQ_P11META_OBJ_META_JSON_H

#include <cstdint>

#include "json/cson.h"
#include "velkor.h"

// Releases a text buffer (cson_buffer_reserve with size 0).
void FreeJsonBuffer(cson_buffer* buf);

// Scoped owner of one cson_buffer; starts zeroed, frees on scope exit.
class CJsonBuffer {
 public:
  CJsonBuffer() = default;
  ~CJsonBuffer() { FreeJsonBuffer(&csbInJsonString); }
  CJsonBuffer(const CJsonBuffer&) = delete;
  CJsonBuffer& operator=(const CJsonBuffer&) = delete;

  cson_buffer csbInJsonString = cson_buffer_empty;
};

// A new empty document, or null.
cson_object* NewJsonObject();
// Releases a document and everything in it; null is ignored.
void FreeJsonObject(cson_object* doc);

// Parses exactly len bytes into a new document (root must be an object).
// On failure *out is null and the code is D_JSON_PARSE_ERROR.
int JsonString2CsonObject(const char* text, DWORD len, cson_object** out);
// Writes the document into buf (null options: compact). 0 or D_JSON_PARSE_ERROR.
int CsonObject2JsonString(const cson_object* doc, cson_buffer* buf, const cson_output_opt* opt);

// Stores v under key, replacing a member of that name; v is released on
// failure (D_JSON_SET_VALUE_ERROR, also for a null document).
int SetJsonValue(cson_object* doc, const char* key, cson_value* v);
int SetJsonIntValue(cson_object* doc, const char* key, int64_t value);
int SetJsonStringValue(cson_object* doc, const char* key, const void* data, DWORD len);
int SetJsonBoolValue(cson_object* doc, const char* key, bool value);

// Missing member: D_JSON_VALUE_NOT_FOUND; wrong kind: D_JSON_PARSE_WRONG_TYPE_ERROR.
int GetJsonIntValue(const cson_object* doc, const char* key, int64_t* out);
int GetJsonDWORDValue(const cson_object* doc, const char* key, DWORD* out);      // low 32 bits
int GetJsonVQULONGValue(const cson_object* doc, const char* key, VQ_ULONG* out);  // low 32 bits
int GetJsonBoolValue(const cson_object* doc, const char* key, bool* out);
// Bytes of a string member, no terminator. Null out: *len = size (0 for a
// member that is not a string). A short *len: D_MORE_DATA with the size.
int GetJsonStringValue(const cson_object* doc, const char* key, void* out, DWORD* len);

// Removing an absent member succeeds.
int UnsetJsonValue(cson_object* doc, const char* key);

#endif  // VQ_P11META_OBJ_META_JSON_H
