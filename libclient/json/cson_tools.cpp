// SPDX-License-Identifier: Apache-2.0
// cson_tools.cpp - operations built on the value tree: merge, path lookup,
// clone, size estimate and command-line flags.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/cson.h"
#include "json/cson_detail.h"

using cson_detail::IsShared;

// Adds the members of src that dest lacks; both then hold the same value, not a copy. For a key in
// both, the default is to descend when both values are objects and otherwise to keep dest's value.
// CSON_MERGE_REPLACE has an effect only together with CSON_MERGE_NO_RECURSE. Merging {"a":{"y":2}}
// into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}. An error stops the merge and leaves the members
// already added in dest.
int cson_object_merge(cson_object* dest, const cson_object* src, int flags) {
  if (dest == nullptr || src == nullptr) return cson_rc.ArgError;
  // Setting members on the object being iterated could upset the iterator.
  if (dest == src) return cson_rc.ArgError;
  const bool replace = (flags & CSON_MERGE_REPLACE) != 0;
  const bool recurse = (flags & CSON_MERGE_NO_RECURSE) == 0;
  cson_object_iterator iter;
  cson_object_iter_init(src, &iter);
  for (cson_kvp* kvp = cson_object_iter_next(&iter); kvp != nullptr; kvp = cson_object_iter_next(&iter)) {
    cson_string* key = cson_kvp_key(kvp);
    cson_value* val = cson_kvp_value(kvp);
    if (key == nullptr || key->length == 0 || val == nullptr) continue;
    cson_value* existing = cson_object_get_s(dest, key);
    int rc = cson_rc.OK;
    if (existing == nullptr) {
      rc = cson_object_set_s(dest, key, val);
    } else if (recurse) {
      // Two objects may already share one value, for instance after an earlier merge; there is
      // then nothing to merge, and the recursive call would return ArgError.
      if (existing != val && cson_value_is_object(existing) && cson_value_is_object(val))
        rc = cson_object_merge(cson_value_get_object(existing), cson_value_get_object(val), flags);
    } else if (replace) {
      rc = cson_object_set_s(dest, key, val);
    }
    if (rc != cson_rc.OK) return rc;
  }
  return cson_rc.OK;
}

// Walks the path one key at a time. Runs of separators count as one, and leading or trailing ones
// are ignored, so "/a//b/" with '/' finds b inside a. A path with no key at all gives RangeError.
// *out is written only on success and points into the tree, with no reference added.
int cson_object_fetch_sub(const cson_object* obj, cson_value** out, const char* path, char sep) {
  if (obj == nullptr || path == nullptr) return cson_rc.ArgError;
  constexpr size_t kMaxKey = 127;
  const cson_object* cur = obj;
  cson_value* found = nullptr;
  const char* p = path;
  bool any = false;
  while (*p != '\0') {
    while (*p == sep && *p != '\0') ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != sep) ++end;
    const size_t len = static_cast<size_t>(end - p);
    if (len > kMaxKey) return cson_rc.RangeError;
    // Checked here, not when the step is taken, so a scalar is fine as the last step of a path but
    // not in the middle.
    if (cur == nullptr) return cson_rc.NotFoundError;  // the previous step was not an object
    // The key is passed with its length because it is not terminated inside the path.
    cson_kvp* kvp = cson_detail::FindMember(cur, p, len);
    if (kvp == nullptr || kvp->value == nullptr) return cson_rc.NotFoundError;
    found = kvp->value;
    cur = cson_value_get_object(found);
    any = true;
    p = end;
  }
  if (!any) return cson_rc.RangeError;
  if (out != nullptr) *out = found;
  return cson_rc.OK;
}

// The first character of the path names the separator: "/a/b" and ".a.b" both look up b inside a.
// A lone "/" leaves an empty path and gives RangeError.
int cson_object_fetch_sub2(const cson_object* obj, cson_value** out, const char* path) {
  if (obj == nullptr || path == nullptr) return cson_rc.ArgError;
  if (path[0] == '\0') return cson_rc.RangeError;
  return cson_object_fetch_sub(obj, out, path + 1, path[0]);
}

// Null stands for every failure alike; use cson_object_fetch_sub to tell a bad path from a missing
// member.
cson_value* cson_object_get_sub(const cson_object* obj, const char* path, char sep) {
  cson_value* v = nullptr;
  return cson_object_fetch_sub(obj, &v, path, sep) == cson_rc.OK ? v : nullptr;
}

cson_value* cson_object_get_sub2(const cson_object* obj, const char* path) {
  cson_value* v = nullptr;
  return cson_object_fetch_sub2(obj, &v, path) == cson_rc.OK ? v : nullptr;
}


// ---------------------------------------------------------------------------
// Clone, size estimate, argv flags

namespace {

// Nested containers are copied; scalars and keys are shared with the original.
cson_value* CloneShared(cson_value* v);

// Copies a container level by level, calling CloneShared for each child. On failure the half-built
// copy is freed and null is returned.
cson_value* CloneContainer(const cson_value* orig) {
  if (cson_value_is_array(orig)) {
    const cson_array* src = cson_value_get_array(orig);
    cson_value* copy = cson_value_new_array();
    if (copy == nullptr) return nullptr;
    cson_array* dst = cson_value_get_array(copy);
    if (cson_array_reserve(dst, src->list.count) != cson_rc.OK) {
      cson_value_free(copy);
      return nullptr;
    }
    for (unsigned int i = 0; i < src->list.count; ++i) {
      cson_value* m = src->list.list[i];
      if (m == nullptr) continue;
      cson_value* c = CloneShared(m);
      if (c == nullptr || cson_array_set(dst, i, c) != cson_rc.OK) {
        // For a scalar c is the source's own value and must not be freed here; only a freshly made
        // container is.
        if (c != m) cson_value_free(c);
        cson_value_free(copy);
        return nullptr;
      }
    }
    // Null slots are skipped by the loop, so the count is set by hand to keep those at the end:
    // [1, null slot] still has length 2.
    dst->list.count = src->list.count;
    return copy;
  }
  const cson_object* src = cson_value_get_object(orig);
  cson_value* copy = cson_value_new_object();
  if (copy == nullptr) return nullptr;
  cson_object* dst = cson_value_get_object(copy);
  // Goes through the list by index instead of by key, so duplicate keys are all visited in order.
  for (unsigned int i = 0; i < src->kvp.count; ++i) {
    const cson_kvp* kvp = src->kvp.list[i];
    if (kvp == nullptr || kvp->key == nullptr || kvp->value == nullptr) continue;
    cson_value* c = CloneShared(kvp->value);
    if (c == nullptr || cson_detail::AppendMember(dst, kvp->key, c) != cson_rc.OK) {
      if (c != kvp->value) cson_value_free(c);
      cson_value_free(copy);
      return nullptr;
    }
  }
  return copy;
}

cson_value* CloneShared(cson_value* v) {
  if (cson_value_is_array(v) || cson_value_is_object(v)) return CloneContainer(v);
  return v;  // stored again: the container counts it
}

}  // namespace

// A lone integer, double or string gets a new value, while the same scalar inside a container is
// shared with the original. Shared constants and the remaining types come back as the original
// pointer.
cson_value* cson_value_clone(const cson_value* orig) {
  if (orig == nullptr) return nullptr;
  if (IsShared(orig)) return const_cast<cson_value*>(orig);
  switch (cson_value_type_id(orig)) {
    case CSON_TYPE_INTEGER:
      return cson_value_new_integer(cson_value_get_integer(orig));
    case CSON_TYPE_DOUBLE:
      return cson_value_new_double(cson_value_get_double(orig));
    case CSON_TYPE_STRING: {
      const cson_string* s = cson_value_get_string(orig);
      return cson_value_new_string(cson_string_cstr(s), s->length);
    }
    case CSON_TYPE_ARRAY:
    case CSON_TYPE_OBJECT:
      return CloneContainer(orig);
    default:
      return const_cast<cson_value*>(orig);
  }
}

// Containers are deep-copied; anything else is the same value with one more reference, which the
// caller has to release.
cson_value* cson_value_clone_ref(cson_value* v) {
  if (v == nullptr) return nullptr;
  if (cson_value_is_array(v) || cson_value_is_object(v)) return cson_value_clone(v);
  return cson_value_add_reference(v) == cson_rc.OK ? v : nullptr;
}

// An estimate that follows the tree. Shared constants count 0, and a value stored in several
// places is counted at each. An array with 4 allocated slots and two unshared integers gives 40 +
// 8 * 4 + 2 * 32 = 136.
unsigned int cson_value_msize(const cson_value* v) {
  if (v == nullptr || IsShared(v)) return 0;
  switch (cson_value_type_id(v)) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
    case CSON_TYPE_BOOL:
      return 24;
    case CSON_TYPE_INTEGER:
    case CSON_TYPE_DOUBLE:
      return 32;
    case CSON_TYPE_STRING:
      return cson_string_length_bytes(cson_value_get_string(v)) + 29;
    case CSON_TYPE_ARRAY: {
      const cson_array* ar = cson_value_get_array(v);
      unsigned int total = 40 + 8 * ar->list.alloced;
      for (unsigned int i = 0; i < ar->list.count; ++i) total += cson_value_msize(ar->list.list[i]);
      return total;
    }
    case CSON_TYPE_OBJECT: {
      const cson_object* obj = cson_value_get_object(v);
      unsigned int total = 40 + 8 * obj->kvp.alloced;
      for (unsigned int i = 0; i < obj->kvp.count; ++i) {
        const cson_kvp* kvp = obj->kvp.list[i];
        if (kvp == nullptr) continue;
        total += cson_value_msize(kvp->key) + cson_value_msize(kvp->value);
      }
      return total;
    }
  }
  return 0;
}

namespace {

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Needs digits on both sides of a single point: "1.5" passes, while "1.", ".5" and "1.2.3" do not.
bool DigitsDotDigits(const char* s) {
  const char* dot = std::strchr(s, '.');
  if (dot == nullptr || dot == s || dot[1] == '\0') return false;
  for (const char* p = s; p < dot; ++p)
    if (*p < '0' || *p > '9') return false;
  for (const char* p = dot + 1; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Empty text becomes null, plain digits an integer, digits with one point a double, and the rest a
// string. Signs and exponents are not recognised, so "-5" and "1e3" stay strings.
cson_value* GuessValue(const char* text) {
  if (*text == '\0') return cson_value_null();
  if (*text >= '0' && *text <= '9') {
    if (AllDigits(text)) {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success. Digits too long for a
      // long long therefore fall through and are kept as a string.
      errno = 0;
      const long long i = std::strtoll(text, &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') return cson_value_new_integer(i);
    } else if (DigitsDotDigits(text)) {
      // from_chars reads '.' whatever the process locale says.
      double d = 0.0;
      const char* end = text + std::strlen(text);
      const auto res = std::from_chars(text, end, d);
      if (res.ec == std::errc() && res.ptr == end) return cson_value_new_double(d);
    }
  }
  return cson_value_new_string(text, static_cast<unsigned int>(std::strlen(text)));
}

}  // namespace

// Turns "--name=5" into name: 5 and "-v" into v: true; arguments without a leading dash are
// skipped. Creates *tgt if it is null. On failure an object created here is freed and *tgt reset,
// but a caller's own object keeps the flags already set.
int cson_parse_argv_flags(int argc, const char* const* argv, cson_object** tgt, unsigned int* count) {
  if (tgt == nullptr || (argc > 0 && argv == nullptr)) return cson_rc.ArgError;
  bool created = false;
  if (*tgt == nullptr) {
    *tgt = cson_new_object();
    if (*tgt == nullptr) return cson_rc.AllocError;
    created = true;
  }
  unsigned int added = 0;
  int rc = cson_rc.OK;
  for (int i = 0; i < argc && rc == cson_rc.OK; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') continue;
    while (*arg == '-') ++arg;
    const char* eq = std::strchr(arg, '=');
    const size_t key_len = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
    // Nothing is left to use as a key, as in "--" or "-=x". Parsing goes on with the next
    // argument.
    if (key_len == 0) continue;
    std::string key(arg, key_len);
    cson_value* v = eq != nullptr ? GuessValue(eq + 1) : cson_value_true();
    if (v == nullptr) {
      rc = cson_rc.AllocError;
      break;
    }
    rc = cson_object_set(*tgt, key.c_str(), v);
    if (rc != cson_rc.OK) {
      // The object did not take the value, so it is still ours to free.
      cson_value_free(v);
      break;
    }
    ++added;
  }
  if (rc != cson_rc.OK && created) {
    cson_free_object(*tgt);
    *tgt = nullptr;
  }
  // Also written when a flag fails, giving the number set before the failure.
  if (count != nullptr) *count = added;
  return rc;
}
