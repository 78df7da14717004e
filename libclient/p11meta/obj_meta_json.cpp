// SPDX-License-Identifier: Apache-2.0
// obj_meta_json.cpp - document parsing, writing and member access.
#include "p11meta/obj_meta_json.h"

#include <cstring>
#include <limits>

#include "p11meta/p11_log.h"
#include "transport/wire.h"

// Wraps the cson library for the metadata code: text is parsed into an object, members are set,
// read or removed by key, and the object is written back to text, with cson's result codes turned
// into D_ codes. The typed setters create a value and give it to SetJsonValue, which takes it over
// whether or not it succeeds. The getters look the member up through FindMember and check its type
// before copying it out. The functions keep no state between calls; a parsed object belongs to the
// caller, who releases it with FreeJsonObject.
void FreeJsonBuffer(cson_buffer* buf) {
  // Reserving 0 bytes is cson's way of releasing a buffer's memory. The cson_buffer structure
  // itself stays with its owner.
  if (buf != nullptr) cson_buffer_reserve(buf, 0);
}

cson_object* NewJsonObject() { return cson_new_object(); }

void FreeJsonObject(cson_object* doc) {
  if (doc != nullptr) cson_free_object(doc);
}

int JsonString2CsonObject(const char* text, DWORD len, cson_object** out) {
  if (out == nullptr) return D_INVALID_PARAM;
  *out = nullptr;
  cson_value* root = nullptr;
  const int rc = cson_parse_string(&root, text, len, nullptr, nullptr);
  if (rc != cson_rc.OK || root == nullptr) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed to parse JSON string.", "cson_error=%d cson_error_str=%s", rc,
                  cson_rc_string(rc));
    cson_value_free(root);
    return D_JSON_PARSE_ERROR;
  }
  // JSON text may also be an array or a plain value; [1,2] parses but is refused here.
  if (!cson_value_is_object(root)) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Invalid JASON type. Must be an object.", nullptr);
    cson_value_free(root);
    return D_JSON_PARSE_ERROR;
  }
  // The object is part of root and not a copy, so root must not be freed on success. Freeing the
  // object later releases both.
  cson_object* doc = cson_value_get_object(root);
  if (doc == nullptr) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Invalid JASON object.", nullptr);
    cson_value_free(root);
    return D_JSON_PARSE_ERROR;
  }
  *out = doc;
  return D_SUCCESS;
}

int CsonObject2JsonString(const cson_object* doc, cson_buffer* buf, const cson_output_opt* opt) {
  if (doc == nullptr) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed to get object value.", nullptr);
    return D_JSON_PARSE_ERROR;
  }
  // A null opt selects cson's default output, which is compact. The length of the text is left in
  // buf->used.
  const int rc = cson_output_buffer(cson_object_value(doc), buf, opt);
  if (rc != cson_rc.OK) {
    P11_LOG_ERROR(D_JSON_PARSE_ERROR, "Failed write JSON string to buffer.", "cson_error=%d cson_error_str=%s",
                  rc, cson_rc_string(rc));
    return D_JSON_PARSE_ERROR;
  }
  return D_SUCCESS;
}

// On success the object owns v; on failure v is freed here, so callers must not use or free it
// afterwards. A null doc is mapped to ArgError to take that same path.
int SetJsonValue(cson_object* doc, const char* key, cson_value* v) {
  const int rc = doc != nullptr ? cson_object_set(doc, key, v) : cson_rc.ArgError;
  if (rc != cson_rc.OK) {
    P11_LOG_ERROR(D_JSON_SET_VALUE_ERROR, "Failed to set value.", "key=\"%s\" cson_error=%d cson_error_str=%s",
                  key != nullptr ? key : "NULL", rc, cson_rc_string(rc));
    cson_value_free(v);
    return D_JSON_SET_VALUE_ERROR;
  }
  return D_SUCCESS;
}

int SetJsonIntValue(cson_object* doc, const char* key, int64_t value) {
  cson_value* v = cson_value_new_integer(value);
  if (v == nullptr) {
    P11_LOG_ERROR(D_JSON_SET_VALUE_ERROR, "Failed to create interger value.", nullptr);
    return D_JSON_SET_VALUE_ERROR;
  }
  return SetJsonValue(doc, key, v);
}

// len counts bytes, so the data needs no terminating NUL.
int SetJsonStringValue(cson_object* doc, const char* key, const void* data, DWORD len) {
  cson_value* v = cson_value_new_string(static_cast<const char*>(data), len);
  if (v == nullptr) {
    P11_LOG_ERROR(D_JSON_SET_VALUE_ERROR, "Failed to create string value.", nullptr);
    return D_JSON_SET_VALUE_ERROR;
  }
  return SetJsonValue(doc, key, v);
}

int SetJsonBoolValue(cson_object* doc, const char* key, bool value) {
  cson_value* v = cson_value_new_bool(value);
  if (v == nullptr) {
    P11_LOG_ERROR(D_JSON_SET_VALUE_ERROR, "Failed to create bool value.", nullptr);
    return D_JSON_SET_VALUE_ERROR;
  }
  return SetJsonValue(doc, key, v);
}

namespace {

// A null key is treated like a missing member. The value returned is borrowed from doc: callers do
// not free it, and it lasts no longer than its member.
int FindMember(const cson_object* doc, const char* key, cson_value** out) {
  if (doc == nullptr) return D_INVALID_CONTEXT;
  cson_value* v = key != nullptr ? cson_object_get(doc, key) : nullptr;
  if (v == nullptr) {
    P11_LOG_ERROR(D_JSON_VALUE_NOT_FOUND, "Value not found.", "key=\"%s\"", key != nullptr ? key : "NULL");
    return D_JSON_VALUE_NOT_FOUND;
  }
  *out = v;
  return D_SUCCESS;
}

}  // namespace

int GetJsonIntValue(const cson_object* doc, const char* key, int64_t* out) {
  cson_value* v = nullptr;
  VQ_RETURN_IF_ERROR(FindMember(doc, key, &v));
  // No conversion takes place: a string such as "4" is a wrong type, not the number 4.
  if (!cson_value_is_integer(v)) {
    P11_LOG_ERROR(D_JSON_PARSE_WRONG_TYPE_ERROR, "Wrong data type. Not a integer.", "key=\"%s\"", key);
    return D_JSON_PARSE_WRONG_TYPE_ERROR;
  }
  // With a null out the call still tests that the member exists and has the right type.
  if (out != nullptr) *out = cson_value_get_integer(v);
  return D_SUCCESS;
}

int GetJsonDWORDValue(const cson_object* doc, const char* key, DWORD* out) {
  int64_t i = 0;
  const int rv = GetJsonIntValue(doc, key, &i);
  // Keeps the low 32 bits: a stored -1 becomes 0xFFFFFFFF, and 0x100000001 becomes 1.
  if (rv == D_SUCCESS && out != nullptr) *out = static_cast<DWORD>(static_cast<uint64_t>(i) & 0xFFFFFFFFu);
  return rv;
}

int GetJsonVQULONGValue(const cson_object* doc, const char* key, VQ_ULONG* out) {
  int64_t i = 0;
  const int rv = GetJsonIntValue(doc, key, &i);
  // The same cut to 32 bits, whatever the width of VQ_ULONG.
  if (rv == D_SUCCESS && out != nullptr) *out = static_cast<VQ_ULONG>(static_cast<uint64_t>(i) & 0xFFFFFFFFu);
  return rv;
}

int GetJsonBoolValue(const cson_object* doc, const char* key, bool* out) {
  cson_value* v = nullptr;
  VQ_RETURN_IF_ERROR(FindMember(doc, key, &v));
  if (!cson_value_is_bool(v)) {
    P11_LOG_ERROR(D_JSON_PARSE_WRONG_TYPE_ERROR, "Wrong data type. Not a bool.", "key=\"%s\"", key);
    return D_JSON_PARSE_WRONG_TYPE_ERROR;
  }
  if (out != nullptr) *out = cson_value_get_bool(v);
  return D_SUCCESS;
}

int GetJsonStringValue(const cson_object* doc, const char* key, void* out, DWORD* len) {
  if (len == nullptr) return D_INVALID_PARAM;
  cson_value* v = nullptr;
  VQ_RETURN_IF_ERROR(FindMember(doc, key, &v));
  const cson_string* s = cson_value_get_string(v);
  const DWORD size = cson_string_length_bytes(s);
  // A null out asks for the size alone, so a caller can allocate and call again.
  if (out == nullptr) {
    *len = size;
    return D_SUCCESS;
  }
  // Nothing is copied into a buffer that is too small. For a 9-byte value and *len 4 the call
  // returns D_MORE_DATA and sets *len to 9.
  if (*len < size) {
    P11_LOG_ERROR(D_MORE_DATA, "More data needed.", "data_len=%u expected_data_len=%u", *len, size);
    *len = size;
    return D_MORE_DATA;
  }
  if (s == nullptr) {
    P11_LOG_ERROR(D_JSON_PARSE_WRONG_TYPE_ERROR, "Wrong data type. Not a string.", "key=\"%s\"", key);
    return D_JSON_PARSE_WRONG_TYPE_ERROR;
  }
  // Up to the first NUL byte, zero bytes after it; no terminator added.
  const char* chars = cson_string_cstr(s);
  // A value of 5 bytes, "ab", NUL, "cd", is copied as "ab" followed by three zero bytes, and *len
  // is still 5.
  const void* nul = std::memchr(chars, '\0', size);
  const size_t copy = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chars) : size;
  std::memcpy(out, chars, copy);
  std::memset(static_cast<char*>(out) + copy, 0, size - copy);
  *len = size;
  return D_SUCCESS;
}

int UnsetJsonValue(cson_object* doc, const char* key) {
  const int rc = doc != nullptr ? cson_object_unset(doc, key) : cson_rc.ArgError;
  // Removing a member that is not there counts as success, so a repeated call does no harm. A null
  // doc is an error.
  if (rc != cson_rc.OK && rc != cson_rc.NotFoundError) {
    P11_LOG_ERROR(D_JSON_UNSET_VALUE_ERROR, "Failed to unset Json value.", "cson_error=%d cson_error_str=%s", rc,
                  cson_rc_string(rc));
    return D_JSON_UNSET_VALUE_ERROR;
  }
  return D_SUCCESS;
}
