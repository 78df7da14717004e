// SPDX-License-Identifier: Apache-2.0
// cson.h - the library's own JSON value tree, writer and reader.
//
// C-style free functions over reference-counted values. A new value starts
// with count 0; storing it in a container adds one, taking it out removes
// one. cson_value_free releases a value: a count above 1 is decremented,
// otherwise the value (and for containers every member) is destroyed. So a
// value the caller made and never stored is destroyed by one release, and a
// stored value dies with its container: release only what you did not store.
//
// null, true, false, integer 0, double 0.0 and the empty string are shared
// constants: never allocated, never freed, their count never changes.
//
// Memory comes from the C run-time heap (malloc/realloc/free).
#ifndef VQ_CSON_H
#define VQ_CSON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Result codes: each member's value is its position.
struct cson_rc_t {
  int OK;
  int ArgError;
  int RangeError;
  int TypeError;
  int IOError;
  int AllocError;
  int NYIError;
  int InternalError;
  int UnsupportedError;
  int NotFoundError;
  int UnknownError;
  int Parse_INVALID_CHAR;
  int Parse_INVALID_KEYWORD;
  int Parse_INVALID_ESCAPE_SEQUENCE;
  int Parse_INVALID_UNICODE_SEQUENCE;
  int Parse_INVALID_NUMBER;
  int Parse_NESTING_DEPTH_REACHED;
  int Parse_UNBALANCED_COLLECTION;
  int Parse_EXPECTED_KEY;
  int Parse_EXPECTED_COLON;
};
inline constexpr cson_rc_t cson_rc = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                      11, 12, 13, 14, 15, 16, 17, 18, 19};

// The member's name ("OK" ... "Parse_EXPECTED_COLON"); "UnknownError" otherwise.
const char* cson_rc_string(int rc);

enum cson_type_id {
  CSON_TYPE_UNDEF = 0,
  CSON_TYPE_NULL = 1,
  CSON_TYPE_BOOL = 2,
  CSON_TYPE_INTEGER = 3,
  CSON_TYPE_DOUBLE = 4,
  CSON_TYPE_STRING = 5,
  CSON_TYPE_ARRAY = 6,
  CSON_TYPE_OBJECT = 7
};

typedef int64_t cson_int_t;
typedef double cson_double_t;

struct cson_value;
struct cson_string;
struct cson_array;
struct cson_object;

struct cson_value_api {
  cson_type_id typeID;
  void (*cleanup)(cson_value* self);  // releases the payload, not the block
};

// A value and its payload are one heap block: this record, then the payload.
struct cson_value {
  const cson_value_api* api;
  void* value;  // the payload that follows this record
  unsigned int refcount;
};

// Followed in the same block by `length` bytes and a terminating NUL.
struct cson_string {
  unsigned int length;
};

struct cson_value_list {
  cson_value** list;  // a slot may be null
  unsigned int count;
  unsigned int alloced;
};

struct cson_array {
  cson_value_list list;
};

struct cson_kvp {
  cson_value* key;  // a string value
  cson_value* value;
};

struct cson_kvp_list {
  cson_kvp** list;
  unsigned int count;
  unsigned int alloced;
};

struct cson_object {
  cson_kvp_list kvp;
};

struct cson_object_iterator {
  const cson_object* obj;
  unsigned int pos;
};

struct cson_buffer {
  size_t capacity;
  size_t used;
  size_t timesExpanded;
  unsigned char* mem;
};
inline constexpr cson_buffer cson_buffer_empty = {0, 0, 0, nullptr};

struct cson_output_opt {
  uint8_t indentation;  // 1: one tab per level; otherwise that many spaces
  uint16_t maxDepth;
  uint8_t addNewline;
  uint8_t addSpaceAfterColon;
  uint8_t indentSingleMemberValues;
  uint8_t escapeForwardSlashes;
};
inline constexpr cson_output_opt cson_output_opt_empty = {0, 25, 0, 0, 0, 0};

struct cson_parse_opt {
  uint16_t maxDepth;
  uint8_t allowComments;
};
inline constexpr cson_parse_opt cson_parse_opt_empty = {25, 0};

struct cson_parse_info {
  unsigned int line;
  unsigned int col;
  unsigned int length;
  int errorCode;
  unsigned int totalKeyCount;
  unsigned int totalValueCount;
};
inline constexpr cson_parse_info cson_parse_info_empty = {1, 0, 0, 0, 0, 0};

// Data source: fills up to *n bytes of dest and stores the count read in *n
// (0 at the end); returns 0 or an error code.
typedef int (*cson_data_source_f)(void* state, void* dest, unsigned int* n);
// Data sink: writes n bytes; returns 0 for success.
typedef int (*cson_data_dest_f)(void* state, const void* src, unsigned int n);

enum { CSON_MERGE_DEFAULT = 0, CSON_MERGE_REPLACE = 1, CSON_MERGE_NO_RECURSE = 2 };

// --- values -----------------------------------------------------------------
cson_value* cson_value_new_object();
cson_value* cson_value_new_array();
cson_value* cson_value_new_integer(cson_int_t v);
cson_value* cson_value_new_double(cson_double_t v);
cson_value* cson_value_new_bool(bool v);
cson_value* cson_value_new_string(const char* str, unsigned int len);
cson_value* cson_value_null();
cson_value* cson_value_true();
cson_value* cson_value_false();
cson_object* cson_new_object();
cson_array* cson_new_array();
cson_value* cson_new_int(cson_int_t v);
cson_value* cson_new_double(cson_double_t v);

void cson_value_free(cson_value* v);
int cson_value_add_reference(cson_value* v);
void cson_free_object(cson_object* x);
void cson_free_array(cson_array* x);
void cson_free_string(cson_string* x);
cson_value* cson_object_value(const cson_object* x);
cson_value* cson_array_value(const cson_array* x);
cson_value* cson_string_value(const cson_string* x);

cson_type_id cson_value_type_id(const cson_value* v);
bool cson_value_is_undef(const cson_value* v);
bool cson_value_is_null(const cson_value* v);
bool cson_value_is_bool(const cson_value* v);
bool cson_value_is_integer(const cson_value* v);
bool cson_value_is_double(const cson_value* v);
bool cson_value_is_number(const cson_value* v);
bool cson_value_is_string(const cson_value* v);
bool cson_value_is_array(const cson_value* v);
bool cson_value_is_object(const cson_value* v);

int cson_value_fetch_bool(const cson_value* v, bool* out);
int cson_value_fetch_integer(const cson_value* v, cson_int_t* out);
int cson_value_fetch_double(const cson_value* v, cson_double_t* out);
bool cson_value_get_bool(const cson_value* v);
cson_int_t cson_value_get_integer(const cson_value* v);
cson_double_t cson_value_get_double(const cson_value* v);
int cson_value_fetch_string(const cson_value* v, cson_string** out);
int cson_value_fetch_object(const cson_value* v, cson_object** out);
int cson_value_fetch_array(const cson_value* v, cson_array** out);
cson_string* cson_value_get_string(const cson_value* v);
cson_object* cson_value_get_object(const cson_value* v);
cson_array* cson_value_get_array(const cson_value* v);
const char* cson_value_get_cstr(const cson_value* v);

// --- strings ----------------------------------------------------------------
cson_string* cson_new_string(const char* str, unsigned int len);
const char* cson_string_cstr(const cson_string* s);
unsigned int cson_string_length_bytes(const cson_string* s);
unsigned int cson_string_length_utf8(const cson_string* s);
int cson_string_cmp_cstr_n(const cson_string* lhs, const char* rhs, unsigned int rhs_len);
int cson_string_cmp_cstr(const cson_string* lhs, const char* rhs);
int cson_string_cmp(const cson_string* lhs, const cson_string* rhs);

// --- objects ----------------------------------------------------------------
cson_value* cson_object_get(const cson_object* obj, const char* key);
cson_value* cson_object_get_s(const cson_object* obj, const cson_string* key);
int cson_object_set(cson_object* obj, const char* key, cson_value* v);
int cson_object_set_s(cson_object* obj, cson_string* key, cson_value* v);
int cson_object_unset(cson_object* obj, const char* key);
cson_value* cson_object_take(cson_object* obj, const char* key);
int cson_object_iter_init(const cson_object* obj, cson_object_iterator* iter);
cson_kvp* cson_object_iter_next(cson_object_iterator* iter);
cson_string* cson_kvp_key(const cson_kvp* kvp);
cson_value* cson_kvp_value(const cson_kvp* kvp);
int cson_object_merge(cson_object* dest, const cson_object* src, int flags);
int cson_object_fetch_sub(const cson_object* obj, cson_value** out, const char* path, char sep);
int cson_object_fetch_sub2(const cson_object* obj, cson_value** out, const char* path);
cson_value* cson_object_get_sub(const cson_object* obj, const char* path, char sep);
cson_value* cson_object_get_sub2(const cson_object* obj, const char* path);

// --- arrays -----------------------------------------------------------------
cson_value* cson_array_get(const cson_array* ar, unsigned int pos);
int cson_array_value_fetch(const cson_array* ar, unsigned int pos, cson_value** out);
unsigned int cson_array_length_get(const cson_array* ar);
int cson_array_length_fetch(const cson_array* ar, unsigned int* out);
int cson_array_append(cson_array* ar, cson_value* v);
int cson_array_set(cson_array* ar, unsigned int ndx, cson_value* v);
int cson_array_reserve(cson_array* ar, unsigned int size);

// --- further ----------------------------------------------------------------
cson_value* cson_value_clone(const cson_value* orig);
cson_value* cson_value_clone_ref(cson_value* v);
unsigned int cson_value_msize(const cson_value* v);
int cson_parse_argv_flags(int argc, const char* const* argv, cson_object** tgt, unsigned int* count);

// --- buffers ----------------------------------------------------------------
int cson_buffer_reserve(cson_buffer* buf, size_t n);
size_t cson_buffer_fill(cson_buffer* buf, char c);
int cson_buffer_fill_from(cson_buffer* dest, cson_data_source_f src, void* state);

// --- output -----------------------------------------------------------------
int cson_output(const cson_value* src, cson_data_dest_f dest, void* dest_state,
                const cson_output_opt* opt);
int cson_output_buffer(const cson_value* v, cson_buffer* buf, const cson_output_opt* opt);
int cson_output_FILE(const cson_value* src, FILE* dest, const cson_output_opt* opt);
int cson_output_filename(const cson_value* src, const char* dest, const cson_output_opt* opt);
int cson_data_dest_FILE(void* state, const void* src, unsigned int n);
int cson_data_source_FILE(void* state, void* dest, unsigned int* n);

// --- input (the parser itself lives in json_parser.h) ------------------------
int cson_parse(cson_value** tgt, cson_data_source_f src, void* state, const cson_parse_opt* opt,
               cson_parse_info* info);
int cson_parse_string(cson_value** tgt, const char* src, unsigned int len,
                      const cson_parse_opt* opt, cson_parse_info* info);
int cson_parse_buffer(cson_value** tgt, const cson_buffer* buf, const cson_parse_opt* opt,
                      cson_parse_info* info);
int cson_parse_FILE(cson_value** tgt, FILE* src, const cson_parse_opt* opt, cson_parse_info* info);
int cson_parse_filename(cson_value** tgt, const char* src, const cson_parse_opt* opt,
                        cson_parse_info* info);

#endif  // VQ_CSON_H
