// SPDX-License-Identifier: Apache-2.0
// cson_value.cpp - values, reference counting, strings, objects and arrays.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/cson.h"
#include "json/cson_detail.h"

namespace {

// Keeps JSON values as heap blocks made of a small record with the payload right behind it, so a
// payload pointer and its value convert into each other by a fixed offset. Values start with a
// count of 0; containers add a reference when they store one and give it back through
// cson_value_free, which runs the cleanup named in the value's api table and frees the block.
// Null, booleans, zeros and the empty string are static constants that IsShared knows by address
// and that are neither counted nor freed. Objects and arrays use the same growth rule.
void CleanupNone(cson_value*) {}
void CleanupArray(cson_value* self);
void CleanupObject(cson_value* self);

// The address of a table is the kind of a value: the cson_value_is_* checks compare api pointers,
// so each kind must have exactly one table. Kinds without children use CleanupNone because their
// payload goes away with the block.
const cson_value_api kApiUndef = {CSON_TYPE_UNDEF, CleanupNone};
const cson_value_api kApiNull = {CSON_TYPE_NULL, CleanupNone};
const cson_value_api kApiBool = {CSON_TYPE_BOOL, CleanupNone};
const cson_value_api kApiInteger = {CSON_TYPE_INTEGER, CleanupNone};
const cson_value_api kApiDouble = {CSON_TYPE_DOUBLE, CleanupNone};
const cson_value_api kApiString = {CSON_TYPE_STRING, CleanupNone};
const cson_value_api kApiArray = {CSON_TYPE_ARRAY, CleanupArray};
const cson_value_api kApiObject = {CSON_TYPE_OBJECT, CleanupObject};

// The payload follows the value record; the reverse step (payload -> value)
// relies on it.
static_assert(sizeof(cson_value) % alignof(double) == 0, "payload must stay aligned");

struct SharedInteger {
  cson_value v;
  cson_int_t i;
};
struct SharedDouble {
  cson_value v;
  cson_double_t d;
};
// Gives the static empty string the same layout as a heap string: record, length, then characters.
// cson_string_cstr steps just past s and must land on nul, which is why nul has to follow s
// directly.
struct SharedString {
  cson_value v;
  cson_string s;
  char nul;
};
static_assert(offsetof(SharedString, s) == sizeof(cson_value), "string payload must follow its value");

cson_value g_undef = {&kApiUndef, nullptr, 0};
cson_value g_null = {&kApiNull, nullptr, 0};
cson_value g_true = {&kApiBool, nullptr, 0};
cson_value g_false = {&kApiBool, nullptr, 0};
SharedInteger g_int0 = {{&kApiInteger, &g_int0.i, 0}, 0};
SharedDouble g_dbl0 = {{&kApiDouble, &g_dbl0.d, 0}, 0.0};
SharedString g_empty_str = {{&kApiString, &g_empty_str.s, 0}, {0}, '\0'};

// One zeroed block holds both record and payload. The zeroing matters for containers, which
// thereby start with a null list and with count and alloced at 0. The count of 0 means that nobody
// holds the value yet, so the first container to store it brings it to 1.
cson_value* AllocValue(const cson_value_api* api, size_t payload_size) {
  const size_t total = sizeof(cson_value) + payload_size;
  void* mem = std::calloc(1, total);
  if (mem == nullptr) return nullptr;
  auto* v = static_cast<cson_value*>(mem);
  v->api = api;
  v->value = static_cast<char*>(mem) + sizeof(cson_value);
  v->refcount = 0;
  return v;
}

// Works only for payloads that sit directly behind a cson_value, as those from AllocValue and the
// static constants do. A cson_string, cson_object or cson_array built on its own would yield a
// pointer to unrelated memory.
cson_value* ValueOfPayload(const void* payload) {
  if (payload == nullptr) return nullptr;
  return reinterpret_cast<cson_value*>(const_cast<char*>(static_cast<const char*>(payload)) -
                                       sizeof(cson_value));
}

void CleanupArray(cson_value* self) {
  auto* ar = static_cast<cson_array*>(self->value);
  // Slots can be null after cson_array_set skipped positions; cson_value_free ignores null, so no
  // check is needed here.
  for (unsigned int i = 0; i < ar->list.count; ++i) {
    cson_value_free(ar->list.list[i]);
    ar->list.list[i] = nullptr;
  }
  std::free(ar->list.list);
  ar->list = {nullptr, 0, 0};
}

// The member record belongs to the object alone and is freed here, while key and value only lose
// one reference and live on if something else holds them.
void CleanupObject(cson_value* self) {
  auto* obj = static_cast<cson_object*>(self->value);
  for (unsigned int i = 0; i < obj->kvp.count; ++i) {
    cson_kvp* kvp = obj->kvp.list[i];
    if (kvp == nullptr) continue;
    cson_value_free(kvp->key);
    cson_value_free(kvp->value);
    std::free(kvp);
    obj->kvp.list[i] = nullptr;
  }
  std::free(obj->kvp.list);
  obj->kvp = {nullptr, 0, 0};
}

// Drops one reference of a value taken out of a container without destroying it.
void Unref(cson_value* v) {
  // May leave the count at 0 with the value still alive, which is the state of a newly created
  // value. cson_value_free would destroy it at that point instead.
  if (v != nullptr && !cson_detail::IsShared(v) && v->refcount > 0) --v->refcount;
}

// Linear scan that compares length and bytes, so keys are case-sensitive and may contain NUL
// bytes. An empty key never matches. index may be null and is written only on a match.
cson_kvp* FindMember(const cson_object* obj, const char* key, size_t key_len, unsigned int* index) {
  if (obj == nullptr || key == nullptr || key_len == 0) return nullptr;
  for (unsigned int i = 0; i < obj->kvp.count; ++i) {
    cson_kvp* kvp = obj->kvp.list[i];
    if (kvp == nullptr) continue;
    const cson_string* k = cson_value_get_string(kvp->key);
    if (k == nullptr || k->length != key_len) continue;
    if (std::memcmp(cson_string_cstr(k), key, key_len) == 0) {
      if (index != nullptr) *index = i;
      return kvp;
    }
  }
  return nullptr;
}

// Releases the member's key and value and moves the following members up.
void RemoveMemberAt(cson_object* obj, unsigned int index) {
  cson_kvp* kvp = obj->kvp.list[index];
  if (kvp != nullptr) {
    cson_value_free(kvp->key);
    cson_value_free(kvp->value);
    std::free(kvp);
  }
  // Closing the gap keeps the insertion order of the remaining members. The freed last slot is
  // nulled, so slots from count up to alloced stay null.
  for (unsigned int i = index + 1; i < obj->kvp.count; ++i) obj->kvp.list[i - 1] = obj->kvp.list[i];
  obj->kvp.list[--obj->kvp.count] = nullptr;
}

// Only ever grows. If realloc fails, the old list is still valid and still owned by the object, so
// list is overwritten only after the check.
int ReserveMembers(cson_object* obj, unsigned int n) {
  if (n <= obj->kvp.alloced) return cson_rc.OK;
  void* mem = std::realloc(obj->kvp.list, sizeof(cson_kvp*) * static_cast<size_t>(n));
  if (mem == nullptr) return cson_rc.AllocError;
  obj->kvp.list = static_cast<cson_kvp**>(mem);
  std::memset(obj->kvp.list + obj->kvp.alloced, 0,
              sizeof(cson_kvp*) * static_cast<size_t>(n - obj->kvp.alloced));
  obj->kvp.alloced = n;
  return cson_rc.OK;
}

// Capacity for one more entry: twice the count (or the start size) when no
// room or only one free slot is left.
int GrowFor(unsigned int count, unsigned int alloced, unsigned int start, unsigned int* wanted) {
  if (alloced > count + 1) {
    *wanted = alloced;
    return cson_rc.OK;
  }
  if (count == 0) {
    *wanted = start;
    return cson_rc.OK;
  }
  // Doubling a larger count would wrap around and ask for a list smaller than the one in use.
  if (count > std::numeric_limits<unsigned int>::max() / 2) return cson_rc.RangeError;
  *wanted = count * 2;
  return cson_rc.OK;
}

// Drops the fraction towards zero, so -2.75 gives -2. NaN and out-of-range numbers must be handled
// before the cast, because converting them to an integer type is undefined in C++.
cson_int_t DoubleToInteger(cson_double_t d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<cson_int_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<cson_int_t>::min();
  return static_cast<cson_int_t>(d);
}

}  // namespace

namespace cson_detail {

cson_kvp* FindMember(const cson_object* obj, const char* key, size_t key_len) {
  // The leading :: is needed to reach the function in the unnamed namespace; without it, lookup
  // would stop at this one.
  return ::FindMember(obj, key, key_len, nullptr);
}

// Compares addresses, not contents. A further static value has to be listed here too, or
// cson_value_free would hand static memory to std::free.
bool IsShared(const cson_value* v) {
  return v == &g_undef || v == &g_null || v == &g_true || v == &g_false || v == &g_int0.v ||
         v == &g_dbl0.v || v == &g_empty_str.v;
}

// Adds at the end without looking for an equal key, so a caller that needs unique keys must search
// first, as cson_object_set_s does. References are taken only after the last step that can fail;
// on an error both counts are unchanged and the caller still has key and value to release.
int AppendMember(cson_object* obj, cson_value* key, cson_value* value) {
  if (obj == nullptr || key == nullptr || value == nullptr || !cson_value_is_string(key))
    return cson_rc.ArgError;
  // Checked up front because the results of cson_value_add_reference below are not looked at.
  if ((!IsShared(key) && key->refcount == std::numeric_limits<unsigned int>::max()) ||
      (!IsShared(value) && value->refcount == std::numeric_limits<unsigned int>::max()))
    return cson_rc.RangeError;
  unsigned int wanted = 0;
  int rc = GrowFor(obj->kvp.count, obj->kvp.alloced, 6, &wanted);
  if (rc == cson_rc.OK) rc = ReserveMembers(obj, wanted);
  if (rc != cson_rc.OK) return rc;
  auto* kvp = static_cast<cson_kvp*>(std::malloc(sizeof(cson_kvp)));
  if (kvp == nullptr) return cson_rc.AllocError;
  cson_value_add_reference(key);
  cson_value_add_reference(value);
  kvp->key = key;
  kvp->value = value;
  obj->kvp.list[obj->kvp.count++] = kvp;
  return cson_rc.OK;
}

}  // namespace cson_detail

using cson_detail::IsShared;

const char* cson_rc_string(int rc) {
  // The code is used directly as the index, so the order of the names must follow the numbering of
  // cson_rc. With 20 names, 0 to 19 are looked up and anything else, such as -1 or 99, reads as
  // UnknownError.
  static const char* const kNames[] = {"OK",
                                       "ArgError",
                                       "RangeError",
                                       "TypeError",
                                       "IOError",
                                       "AllocError",
                                       "NYIError",
                                       "InternalError",
                                       "UnsupportedError",
                                       "NotFoundError",
                                       "UnknownError",
                                       "Parse_INVALID_CHAR",
                                       "Parse_INVALID_KEYWORD",
                                       "Parse_INVALID_ESCAPE_SEQUENCE",
                                       "Parse_INVALID_UNICODE_SEQUENCE",
                                       "Parse_INVALID_NUMBER",
                                       "Parse_NESTING_DEPTH_REACHED",
                                       "Parse_UNBALANCED_COLLECTION",
                                       "Parse_EXPECTED_KEY",
                                       "Parse_EXPECTED_COLON"};
  if (rc < 0 || rc >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "UnknownError";
  return kNames[rc];
}

// ---------------------------------------------------------------------------
// Creation and release

cson_value* cson_value_new_object() { return AllocValue(&kApiObject, sizeof(cson_object)); }
cson_value* cson_value_new_array() { return AllocValue(&kApiArray, sizeof(cson_array)); }

cson_value* cson_value_new_integer(cson_int_t v) {
  // Each zero is the same static value, so callers must not write through the result or expect two
  // zeros to be distinct.
  if (v == 0) return &g_int0.v;
  cson_value* val = AllocValue(&kApiInteger, sizeof(cson_int_t));
  if (val != nullptr) *static_cast<cson_int_t*>(val->value) = v;
  return val;
}

cson_value* cson_value_new_double(cson_double_t v) {
  if (v == 0.0) return &g_dbl0.v;  // -0.0 compares equal too
  cson_value* val = AllocValue(&kApiDouble, sizeof(cson_double_t));
  if (val != nullptr) *static_cast<cson_double_t*>(val->value) = v;
  return val;
}

cson_value* cson_value_new_bool(bool v) { return v ? &g_true : &g_false; }
cson_value* cson_value_null() { return &g_null; }
cson_value* cson_value_true() { return &g_true; }
cson_value* cson_value_false() { return &g_false; }
cson_value* cson_new_int(cson_int_t v) { return cson_value_new_integer(v); }
cson_value* cson_new_double(cson_double_t v) { return cson_value_new_double(v); }

// A failed allocation passes through as null, since cson_string_value maps a null payload to null.
cson_value* cson_value_new_string(const char* str, unsigned int len) {
  return cson_string_value(cson_new_string(str, len));
}

// Hands out the payload rather than the value. Release it with cson_free_object, which steps back
// to the value, not with std::free, as the pointer lies inside the block.
cson_object* cson_new_object() { return cson_value_get_object(cson_value_new_object()); }
cson_array* cson_new_array() { return cson_value_get_array(cson_value_new_array()); }

// Counts of 0 and 1 both destroy the value: 0 is one that was never stored, 1 is the last holder
// letting go. A value held twice only goes from 2 to 1.
void cson_value_free(cson_value* v) {
  if (v == nullptr || IsShared(v)) return;
  if (v->refcount > 1) {
    --v->refcount;
    return;
  }
  // The cleanup has to come first, as it reads the payload that lies in the block being freed. For
  // containers it comes back to cson_value_free for every entry, so nested values are released
  // recursively.
  v->api->cleanup(v);
  std::free(v);
}

int cson_value_add_reference(cson_value* v) {
  if (v == nullptr) return cson_rc.ArgError;
  // Reports success without counting, so callers can treat constants like any other value.
  if (IsShared(v)) return cson_rc.OK;
  if (v->refcount == std::numeric_limits<unsigned int>::max()) return cson_rc.RangeError;
  ++v->refcount;
  return cson_rc.OK;
}

void cson_free_object(cson_object* x) { cson_value_free(cson_object_value(x)); }
void cson_free_array(cson_array* x) { cson_value_free(cson_array_value(x)); }
void cson_free_string(cson_string* x) { cson_value_free(cson_string_value(x)); }
cson_value* cson_object_value(const cson_object* x) { return ValueOfPayload(x); }
cson_value* cson_array_value(const cson_array* x) { return ValueOfPayload(x); }
cson_value* cson_string_value(const cson_string* x) { return ValueOfPayload(x); }

// ---------------------------------------------------------------------------
// Kinds and conversions

cson_type_id cson_value_type_id(const cson_value* v) {
  return (v != nullptr && v->api != nullptr) ? v->api->typeID : CSON_TYPE_UNDEF;
}
// A null pointer counts as undefined here, whereas the other kind checks answer false for it.
bool cson_value_is_undef(const cson_value* v) { return v == nullptr || v->api == &kApiUndef; }
bool cson_value_is_null(const cson_value* v) { return v != nullptr && v->api == &kApiNull; }
bool cson_value_is_bool(const cson_value* v) { return v != nullptr && v->api == &kApiBool; }
bool cson_value_is_integer(const cson_value* v) { return v != nullptr && v->api == &kApiInteger; }
bool cson_value_is_double(const cson_value* v) { return v != nullptr && v->api == &kApiDouble; }
bool cson_value_is_number(const cson_value* v) {
  return cson_value_is_integer(v) || cson_value_is_double(v);
}
bool cson_value_is_string(const cson_value* v) { return v != nullptr && v->api == &kApiString; }
bool cson_value_is_array(const cson_value* v) { return v != nullptr && v->api == &kApiArray; }
bool cson_value_is_object(const cson_value* v) { return v != nullptr && v->api == &kApiObject; }

// Each kind converts. Strings are true when they have at least one byte, so the text "0" is true,
// and containers are true even when empty. out may be null when only the return code matters.
int cson_value_fetch_bool(const cson_value* v, bool* out) {
  if (v == nullptr || v->api == nullptr) return cson_rc.ArgError;
  bool b = false;
  switch (v->api->typeID) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
      b = false;
      break;
    case CSON_TYPE_BOOL:
      // Booleans carry no payload; which of the two static values it is decides the answer.
      b = (v == &g_true);
      break;
    case CSON_TYPE_INTEGER:
      b = *static_cast<const cson_int_t*>(v->value) != 0;
      break;
    case CSON_TYPE_DOUBLE:
      b = *static_cast<const cson_double_t*>(v->value) != 0.0;
      break;
    case CSON_TYPE_STRING:
      b = cson_string_length_bytes(cson_value_get_string(v)) > 0;
      break;
    case CSON_TYPE_ARRAY:
    case CSON_TYPE_OBJECT:
      b = true;
      break;
  }
  if (out != nullptr) *out = b;
  return cson_rc.OK;
}

// Strings, arrays and objects give TypeError and leave *out untouched; text is not parsed as a
// number. cson_value_get_integer relies on this to return its preset 0.
int cson_value_fetch_integer(const cson_value* v, cson_int_t* out) {
  if (v == nullptr || v->api == nullptr) return cson_rc.ArgError;
  cson_int_t i = 0;
  switch (v->api->typeID) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
      i = 0;
      break;
    case CSON_TYPE_BOOL:
      i = (v == &g_true) ? 1 : 0;
      break;
    case CSON_TYPE_INTEGER:
      i = *static_cast<const cson_int_t*>(v->value);
      break;
    case CSON_TYPE_DOUBLE:
      i = DoubleToInteger(*static_cast<const cson_double_t*>(v->value));
      break;
    default:
      return cson_rc.TypeError;
  }
  if (out != nullptr) *out = i;
  return cson_rc.OK;
}

int cson_value_fetch_double(const cson_value* v, cson_double_t* out) {
  if (v == nullptr || v->api == nullptr) return cson_rc.ArgError;
  cson_double_t d = 0.0;
  switch (v->api->typeID) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
      d = 0.0;
      break;
    case CSON_TYPE_BOOL:
      d = (v == &g_true) ? 1.0 : 0.0;
      break;
    case CSON_TYPE_INTEGER:
      // Integers beyond 2^53 in magnitude may be rounded, as a double cannot represent all of
      // them.
      d = static_cast<cson_double_t>(*static_cast<const cson_int_t*>(v->value));
      break;
    case CSON_TYPE_DOUBLE:
      d = *static_cast<const cson_double_t*>(v->value);
      break;
    default:
      return cson_rc.TypeError;
  }
  if (out != nullptr) *out = d;
  return cson_rc.OK;
}

// The three getters preset a default and ignore the return code, so a false or 0 may also mean a
// null or unconvertible value. Use the fetch functions where the difference matters.
bool cson_value_get_bool(const cson_value* v) {
  bool b = false;
  cson_value_fetch_bool(v, &b);
  return b;
}
cson_int_t cson_value_get_integer(const cson_value* v) {
  cson_int_t i = 0;
  cson_value_fetch_integer(v, &i);
  return i;
}
cson_double_t cson_value_get_double(const cson_value* v) {
  cson_double_t d = 0.0;
  cson_value_fetch_double(v, &d);
  return d;
}

// The result points into the value and adds no reference, so it is valid only as long as the value
// lives. The object and array versions work the same way.
int cson_value_fetch_string(const cson_value* v, cson_string** out) {
  if (v == nullptr) return cson_rc.ArgError;
  if (!cson_value_is_string(v)) return cson_rc.TypeError;
  if (out != nullptr) *out = static_cast<cson_string*>(v->value);
  return cson_rc.OK;
}
int cson_value_fetch_object(const cson_value* v, cson_object** out) {
  if (v == nullptr) return cson_rc.ArgError;
  if (!cson_value_is_object(v)) return cson_rc.TypeError;
  if (out != nullptr) *out = static_cast<cson_object*>(v->value);
  return cson_rc.OK;
}
int cson_value_fetch_array(const cson_value* v, cson_array** out) {
  if (v == nullptr) return cson_rc.ArgError;
  if (!cson_value_is_array(v)) return cson_rc.TypeError;
  if (out != nullptr) *out = static_cast<cson_array*>(v->value);
  return cson_rc.OK;
}
cson_string* cson_value_get_string(const cson_value* v) {
  cson_string* s = nullptr;
  cson_value_fetch_string(v, &s);
  return s;
}
cson_object* cson_value_get_object(const cson_value* v) {
  cson_object* o = nullptr;
  cson_value_fetch_object(v, &o);
  return o;
}
cson_array* cson_value_get_array(const cson_value* v) {
  cson_array* a = nullptr;
  cson_value_fetch_array(v, &a);
  return a;
}
const char* cson_value_get_cstr(const cson_value* v) {
  cson_string* s = cson_value_get_string(v);
  return s != nullptr ? cson_string_cstr(s) : nullptr;
}

// ---------------------------------------------------------------------------
// Strings

cson_string* cson_new_string(const char* str, unsigned int len) {
  // Only a NUL in first place makes the string empty, whatever len says: "\0abc" with length 4
  // yields the shared constant, while "a\0b" with length 3 keeps its three bytes.
  if (str == nullptr || len == 0 || str[0] == '\0') return &g_empty_str.s;
  cson_value* v = AllocValue(&kApiString, sizeof(cson_string) + static_cast<size_t>(len) + 1);
  if (v == nullptr) return nullptr;
  auto* s = static_cast<cson_string*>(v->value);
  s->length = len;
  char* chars = reinterpret_cast<char*>(s + 1);
  std::memcpy(chars, str, len);
  // The terminator is extra and not part of length, which lets the bytes be used as a C string.
  chars[len] = '\0';
  return s;
}

const char* cson_string_cstr(const cson_string* s) {
  return s != nullptr ? reinterpret_cast<const char*>(s + 1) : nullptr;
}

unsigned int cson_string_length_bytes(const cson_string* s) { return s != nullptr ? s->length : 0; }

// Counts code points by skipping bytes of the form 10xxxxxx. The bytes C3 A9 74 C3 A9 have two of
// those, so length 5 gives 3. The encoding itself is not checked.
unsigned int cson_string_length_utf8(const cson_string* s) {
  if (s == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(cson_string_cstr(s));
  unsigned int n = 0;
  for (unsigned int i = 0; i < s->length; ++i) {
    if ((p[i] & 0xC0) != 0x80) ++n;  // every byte that does not continue a sequence
  }
  return n;
}

// Orders by unsigned bytes, then by length, and returns just -1, 0 or 1. For "ab" against "abc"
// the two common bytes are equal, so the shorter one sorts first with -1. A null string sorts
// after any other.
int cson_string_cmp_cstr_n(const cson_string* lhs, const char* rhs, unsigned int rhs_len) {
  if (lhs == nullptr && rhs == nullptr) return 0;
  if (lhs == nullptr) return 1;
  if (rhs == nullptr) return -1;
  const unsigned int lhs_len = lhs->length;
  const unsigned int common = lhs_len < rhs_len ? lhs_len : rhs_len;
  const int c = common ? std::memcmp(cson_string_cstr(lhs), rhs, common) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (lhs_len == rhs_len) return 0;
  return lhs_len < rhs_len ? -1 : 1;
}

int cson_string_cmp_cstr(const cson_string* lhs, const char* rhs) {
  return cson_string_cmp_cstr_n(lhs, rhs, rhs != nullptr ? static_cast<unsigned int>(std::strlen(rhs)) : 0);
}

int cson_string_cmp(const cson_string* lhs, const cson_string* rhs) {
  if (rhs == nullptr) return cson_string_cmp_cstr_n(lhs, nullptr, 0);
  return cson_string_cmp_cstr_n(lhs, cson_string_cstr(rhs), rhs->length);
}

// ---------------------------------------------------------------------------
// Objects

cson_value* cson_object_get(const cson_object* obj, const char* key) {
  if (key == nullptr) return nullptr;
  cson_kvp* kvp = FindMember(obj, key, std::strlen(key), nullptr);
  return kvp != nullptr ? kvp->value : nullptr;
}

// Uses the stored length, so it also finds keys with a NUL inside, which the C string lookup
// cannot name. The returned value is borrowed.
cson_value* cson_object_get_s(const cson_object* obj, const cson_string* key) {
  if (key == nullptr) return nullptr;
  cson_kvp* kvp = FindMember(obj, cson_string_cstr(key), key->length, nullptr);
  return kvp != nullptr ? kvp->value : nullptr;
}

int cson_object_set(cson_object* obj, const char* key, cson_value* v) {
  if (obj == nullptr || key == nullptr || key[0] == '\0') return cson_rc.ArgError;
  if (v == nullptr) return cson_object_unset(obj, key);
  const size_t len = std::strlen(key);
  if (len > std::numeric_limits<unsigned int>::max()) return cson_rc.RangeError;
  cson_string* k = cson_new_string(key, static_cast<unsigned int>(len));
  if (k == nullptr) return cson_rc.AllocError;
  const int rc = cson_object_set_s(obj, k, v);
  // The new key still has a count of 0 when storing failed, so this destroys it. The value is left
  // to the caller.
  if (rc != cson_rc.OK) cson_free_string(k);
  return rc;
}

int cson_object_set_s(cson_object* obj, cson_string* key, cson_value* v) {
  if (obj == nullptr || key == nullptr) return cson_rc.ArgError;
  cson_value* key_value = cson_string_value(key);
  cson_value* self = cson_object_value(obj);
  // An empty key is refused because FindMember could never find it again.
  if (key_value == self || key->length == 0) return cson_rc.ArgError;
  if (v == nullptr) {
    unsigned int index = 0;
    if (FindMember(obj, cson_string_cstr(key), key->length, &index) == nullptr)
      return cson_rc.NotFoundError;
    RemoveMemberAt(obj, index);
    return cson_rc.OK;
  }
  // An object that held itself could never be released.
  if (v == self) return cson_rc.ArgError;
  cson_kvp* kvp = FindMember(obj, cson_string_cstr(key), key->length, nullptr);
  if (kvp == nullptr) return cson_detail::AppendMember(obj, key_value, v);
  // Both counts are checked before either half changes, so an error cannot leave the member with a
  // new key and an old value.
  if ((kvp->key != key_value && !IsShared(key_value) &&
       key_value->refcount == std::numeric_limits<unsigned int>::max()) ||
      (kvp->value != v && !IsShared(v) && v->refcount == std::numeric_limits<unsigned int>::max()))
    return cson_rc.RangeError;
  if (kvp->key != key_value) {
    cson_value_add_reference(key_value);
    cson_value_free(kvp->key);
    kvp->key = key_value;
  }
  if (kvp->value != v) {
    // The new reference must come before the release. If v is a child held only by the old value,
    // its count goes from 1 to 2 and back to 1; the other way round it would be destroyed before
    // being stored.
    cson_value_add_reference(v);
    cson_value_free(kvp->value);
    kvp->value = v;
  }
  return cson_rc.OK;
}

int cson_object_unset(cson_object* obj, const char* key) {
  if (obj == nullptr || key == nullptr || key[0] == '\0') return cson_rc.ArgError;
  unsigned int index = 0;
  if (FindMember(obj, key, std::strlen(key), &index) == nullptr) return cson_rc.NotFoundError;
  RemoveMemberAt(obj, index);
  return cson_rc.OK;
}

// Moves a value out of the object: the member and its key go away, the value stays alive. A value
// held only here comes back with a count of 0, ready to be stored elsewhere or freed; if others
// hold it, the remaining count is theirs.
cson_value* cson_object_take(cson_object* obj, const char* key) {
  if (obj == nullptr || key == nullptr) return nullptr;
  unsigned int index = 0;
  cson_kvp* kvp = FindMember(obj, key, std::strlen(key), &index);
  if (kvp == nullptr) return nullptr;
  cson_value* v = kvp->value;
  kvp->value = nullptr;  // handed to the caller, not released
  RemoveMemberAt(obj, index);
  Unref(v);
  return v;
}

// The iterator keeps a plain position and no reference to the object. Removing a member while
// iterating shifts the later ones up: after unsetting the member just returned from position 0,
// the next call skips the one that moved there.
int cson_object_iter_init(const cson_object* obj, cson_object_iterator* iter) {
  if (obj == nullptr || iter == nullptr) return cson_rc.ArgError;
  iter->obj = obj;
  iter->pos = 0;
  return cson_rc.OK;
}

cson_kvp* cson_object_iter_next(cson_object_iterator* iter) {
  if (iter == nullptr || iter->obj == nullptr) return nullptr;
  while (iter->pos < iter->obj->kvp.count) {
    cson_kvp* kvp = iter->obj->kvp.list[iter->pos++];
    if (kvp != nullptr) return kvp;
  }
  return nullptr;
}

cson_string* cson_kvp_key(const cson_kvp* kvp) {
  return kvp != nullptr ? cson_value_get_string(kvp->key) : nullptr;
}
cson_value* cson_kvp_value(const cson_kvp* kvp) { return kvp != nullptr ? kvp->value : nullptr; }

// ---------------------------------------------------------------------------
// Arrays

cson_value* cson_array_get(const cson_array* ar, unsigned int pos) {
  // Null can mean a position past the end or an unfilled slot; cson_array_value_fetch tells them
  // apart with RangeError.
  if (ar == nullptr || pos >= ar->list.count) return nullptr;
  return ar->list.list[pos];
}

int cson_array_value_fetch(const cson_array* ar, unsigned int pos, cson_value** out) {
  if (ar == nullptr) return cson_rc.ArgError;
  if (pos >= ar->list.count) return cson_rc.RangeError;
  if (out != nullptr) *out = ar->list.list[pos];
  return cson_rc.OK;
}

unsigned int cson_array_length_get(const cson_array* ar) { return ar != nullptr ? ar->list.count : 0; }

int cson_array_length_fetch(const cson_array* ar, unsigned int* out) {
  if (ar == nullptr || out == nullptr) return cson_rc.ArgError;
  *out = ar->list.count;
  return cson_rc.OK;
}

// Changes capacity only, never the length, and never shrinks.
int cson_array_reserve(cson_array* ar, unsigned int size) {
  if (ar == nullptr) return cson_rc.ArgError;
  if (size <= ar->list.alloced) return cson_rc.OK;
  void* mem = std::realloc(ar->list.list, sizeof(cson_value*) * static_cast<size_t>(size));
  if (mem == nullptr) return cson_rc.AllocError;
  ar->list.list = static_cast<cson_value**>(mem);
  // cson_array_set depends on new slots being null: it reads the old entry even beyond the current
  // count, and skipped positions must read as empty.
  std::memset(ar->list.list + ar->list.alloced, 0,
              sizeof(cson_value*) * static_cast<size_t>(size - ar->list.alloced));
  ar->list.alloced = size;
  return cson_rc.OK;
}

int cson_array_append(cson_array* ar, cson_value* v) {
  if (ar == nullptr || v == nullptr) return cson_rc.ArgError;
  if (v == cson_array_value(ar)) return cson_rc.ArgError;
  // Comes before the growth and the store because the result of cson_value_add_reference is not
  // checked further down.
  if (!IsShared(v) && v->refcount == std::numeric_limits<unsigned int>::max()) return cson_rc.RangeError;
  unsigned int wanted = 0;
  int rc = GrowFor(ar->list.count, ar->list.alloced, 7, &wanted);
  if (rc == cson_rc.OK) rc = cson_array_reserve(ar, wanted);
  if (rc != cson_rc.OK) return rc;
  cson_value_add_reference(v);
  ar->list.list[ar->list.count++] = v;
  return cson_rc.OK;
}

int cson_array_set(cson_array* ar, unsigned int ndx, cson_value* v) {
  if (ar == nullptr) return cson_rc.ArgError;
  // For this index ndx + 1 would wrap to 0 and pass the capacity test below.
  if (ndx == 0xFFFFFFFFu) return cson_rc.RangeError;
  if (v != nullptr && v == cson_array_value(ar)) return cson_rc.ArgError;
  // Grows to exactly the size needed: setting index 20 in a list of 7 slots gives 21, not a
  // doubled size.
  if (ndx + 1 > ar->list.alloced) {
    const int rc = cson_array_reserve(ar, ndx + 1);
    if (rc != cson_rc.OK) return rc;
  }
  cson_value* old = ar->list.list[ndx];
  if (old != v) {
    if (v != nullptr) {
      // Taken before the old entry is released, as v may be held only by that entry.
      const int rc = cson_value_add_reference(v);
      if (rc != cson_rc.OK) return rc;
    }
    cson_value_free(old);
    ar->list.list[ndx] = v;
  }
  // A null v also extends the array, so setting index 9 of an empty array to null makes its length
  // 10. Setting below the count never shortens it.
  if (ar->list.count < ndx + 1) ar->list.count = ndx + 1;
  return cson_rc.OK;
}
