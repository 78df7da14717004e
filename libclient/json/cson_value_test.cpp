// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/cson.h"

namespace {

// Exercises the value library through its public functions and, where ownership matters, reads
// refcount and alloced directly. The tests cover counting and shared constants, object and array
// editing, conversions, string comparison, cloning, merging, path lookup and argument parsing.
// Values go straight into containers, which then own them, so freeing the root normally releases
// everything; values never stored or taken back out are freed by hand. The helper here lists an
// object's keys in iteration order, which lets tests check positions as well as contents.
std::vector<std::string> Keys(const cson_object* obj) {
  std::vector<std::string> keys;
  cson_object_iterator it;
  cson_object_iter_init(obj, &it);
  for (cson_kvp* kvp = cson_object_iter_next(&it); kvp != nullptr; kvp = cson_object_iter_next(&it))
    keys.emplace_back(cson_string_cstr(cson_kvp_key(kvp)));
  return keys;
}

// Follows one integer through all its holders: 0 when new, 1 in the object, 2 with the array, and
// back down as each holder lets go.
TEST(CsonRefcount, StoringCountsAndReleasing) {
  cson_value* root = cson_value_new_object();
  cson_value* v = cson_value_new_integer(5);
  EXPECT_EQ(v->refcount, 0u);
  ASSERT_EQ(cson_object_set(cson_value_get_object(root), "a", v), cson_rc.OK);
  EXPECT_EQ(v->refcount, 1u);
  // A second container shares it.
  cson_value* ar = cson_value_new_array();
  ASSERT_EQ(cson_array_append(cson_value_get_array(ar), v), cson_rc.OK);
  EXPECT_EQ(v->refcount, 2u);
  cson_value_free(ar);  // v lives on in root
  EXPECT_EQ(v->refcount, 1u);
  EXPECT_EQ(cson_value_get_integer(cson_object_get(cson_value_get_object(root), "a")), 5);
  // An extra reference survives the container.
  ASSERT_EQ(cson_value_add_reference(v), cson_rc.OK);
  // The count is 2 here, one from root and one from the explicit reference. Freeing root takes it
  // to 1, so v must still be readable and needs its own release at the end.
  cson_value_free(root);
  EXPECT_EQ(v->refcount, 1u);
  EXPECT_EQ(cson_value_get_integer(v), 5);
  cson_value_free(v);
}

// Covers each way to reach a static value that the public constructors offer, including -0.0 and a
// string starting with NUL. Their count must stay 0 even after a reference is added and a
// container stores them.
TEST(CsonRefcount, SharedConstantsNeverChange) {
  cson_value* shared[] = {cson_value_null(),           cson_value_true(),         cson_value_false(),
                          cson_value_new_integer(0),   cson_value_new_double(0.0), cson_value_new_double(-0.0),
                          cson_value_new_string("", 0), cson_value_new_string("\0abc", 4)};
  cson_value* root = cson_value_new_array();
  for (cson_value* v : shared) {
    EXPECT_EQ(cson_value_add_reference(v), cson_rc.OK);
    EXPECT_EQ(cson_array_append(cson_value_get_array(root), v), cson_rc.OK);
    EXPECT_EQ(v->refcount, 0u);
    // Must not disturb the entry just stored in the array, since constants are not freed.
    cson_value_free(v);  // no-op
  }
  EXPECT_EQ(cson_value_new_integer(0), cson_value_new_integer(0));
  EXPECT_EQ(cson_value_new_double(-0.0), cson_value_new_double(0.0));
  EXPECT_EQ(cson_value_new_bool(true), cson_value_true());
  // Both calls yield the empty string, one because its first byte is NUL, the other because the
  // pointer is null, so the length of 3 is never used to read.
  EXPECT_EQ(cson_new_string("\0abc", 4), cson_new_string(nullptr, 3));
  EXPECT_STREQ(cson_string_cstr(cson_new_string(nullptr, 0)), "");
  cson_value_free(root);
  EXPECT_EQ(cson_value_add_reference(nullptr), cson_rc.ArgError);
}

TEST(CsonRefcount, TakeHandsValueToCaller) {
  cson_value* root = cson_value_new_object();
  cson_object* obj = cson_value_get_object(root);
  cson_value* s = cson_value_new_string("x", 1);
  cson_object_set(obj, "k", s);
  cson_value* taken = cson_object_take(obj, "k");
  EXPECT_EQ(taken, s);
  // Storing raised the count from 0 to 1 and taking lowered it again without destroying the value,
  // so the test now owns it.
  EXPECT_EQ(taken->refcount, 0u);
  EXPECT_EQ(cson_object_get(obj, "k"), nullptr);
  EXPECT_EQ(cson_object_take(obj, "k"), nullptr);
  // Done before reading the taken string to show that the object no longer has a claim on it.
  cson_value_free(root);
  EXPECT_STREQ(cson_value_get_cstr(taken), "x");  // still alive
  cson_value_free(taken);
}

// Replacing must keep a member's position, and removing must close the gap without reordering the
// rest.
TEST(CsonObject, SetReplacesInPlaceAndUnsetKeepsOrder) {
  cson_object* obj = cson_new_object();
  ASSERT_NE(obj, nullptr);
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(cson_object_set(obj, k, cson_value_new_integer(1)), cson_rc.OK);
  ASSERT_EQ(cson_object_set(obj, "b", cson_value_new_integer(9)), cson_rc.OK);
  EXPECT_EQ(Keys(obj), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cson_value_get_integer(cson_object_get(obj, "b")), 9);
  // Setting the value already stored changes nothing.
  cson_value* b = cson_object_get(obj, "b");
  EXPECT_EQ(cson_object_set(obj, "b", b), cson_rc.OK);
  // The key was swapped for a new copy, but the value was the same pointer, so it neither gained
  // nor lost a reference.
  EXPECT_EQ(b->refcount, 1u);

  EXPECT_EQ(cson_object_unset(obj, "a"), cson_rc.OK);
  EXPECT_EQ(Keys(obj), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cson_object_unset(obj, "a"), cson_rc.NotFoundError);
  // An empty key is a bad argument, not a missing member, hence the different code from the line
  // above.
  EXPECT_EQ(cson_object_unset(obj, ""), cson_rc.ArgError);
  // A null value unsets.
  EXPECT_EQ(cson_object_set(obj, "c", nullptr), cson_rc.OK);
  EXPECT_EQ(Keys(obj), (std::vector<std::string>{"b"}));
  cson_free_object(obj);
}

// None of the refused calls may take a reference to v, so a single free afterwards still destroys
// it.
TEST(CsonObject, ArgumentChecks) {
  cson_object* obj = cson_new_object();
  cson_value* v = cson_value_new_integer(3);
  EXPECT_EQ(cson_object_set(nullptr, "a", v), cson_rc.ArgError);
  EXPECT_EQ(cson_object_set(obj, nullptr, v), cson_rc.ArgError);
  EXPECT_EQ(cson_object_set(obj, "", v), cson_rc.ArgError);
  EXPECT_EQ(cson_object_set(obj, "self", cson_object_value(obj)), cson_rc.ArgError);
  EXPECT_EQ(cson_object_get(obj, ""), nullptr);
  EXPECT_EQ(cson_object_get(nullptr, "a"), nullptr);
  cson_value_free(v);
  // Many members grow the list.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(cson_object_set(obj, std::to_string(i).c_str(), cson_value_new_integer(i)), cson_rc.OK);
  // One hundred members take the capacity through 6, 10, 18, 34, 66 and 130; finding a key from
  // the middle shows that entries survive the moves.
  EXPECT_EQ(cson_value_get_integer(cson_object_get(obj, "77")), 77);
  cson_free_object(obj);
}

TEST(CsonArray, SetAppendAndBounds) {
  cson_array* ar = cson_new_array();
  ASSERT_EQ(cson_array_append(ar, cson_value_new_integer(1)), cson_rc.OK);
  EXPECT_EQ(ar->list.alloced, 7u);
  // Index 5 fits in the 7 slots already there. The length jumps from 1 to 6 and positions 1 to 4
  // stay null.
  ASSERT_EQ(cson_array_set(ar, 5, cson_value_new_integer(6)), cson_rc.OK);
  EXPECT_EQ(cson_array_length_get(ar), 6u);
  // This null is an unfilled slot, the next one a position past the end; only the fetch calls
  // below tell such cases apart.
  EXPECT_EQ(cson_array_get(ar, 3), nullptr);
  EXPECT_EQ(cson_array_get(ar, 6), nullptr);
  cson_value* out = nullptr;
  EXPECT_EQ(cson_array_value_fetch(ar, 6, &out), cson_rc.RangeError);
  EXPECT_EQ(cson_array_value_fetch(ar, 5, &out), cson_rc.OK);
  EXPECT_EQ(cson_value_get_integer(out), 6);
  EXPECT_EQ(cson_array_set(ar, 0xFFFFFFFFu, cson_value_null()), cson_rc.RangeError);
  EXPECT_EQ(cson_array_set(ar, 20, cson_value_null()), cson_rc.OK);
  // Setting index 20 reserves exactly 21 slots instead of doubling.
  EXPECT_EQ(ar->list.alloced, 21u);
  // Replacing releases the old value.
  EXPECT_EQ(cson_array_set(ar, 5, cson_value_new_integer(60)), cson_rc.OK);
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 5)), 60);
  // Storing the entry already in the slot must not release it first.
  EXPECT_EQ(cson_array_set(ar, 5, cson_array_get(ar, 5)), cson_rc.OK);
  unsigned int len = 0;
  EXPECT_EQ(cson_array_length_fetch(ar, &len), cson_rc.OK);
  EXPECT_EQ(len, 21u);
  // Asking for less than the current capacity succeeds and changes nothing.
  EXPECT_EQ(cson_array_reserve(ar, 5), cson_rc.OK);
  EXPECT_EQ(ar->list.alloced, 21u);
  EXPECT_EQ(cson_array_append(ar, nullptr), cson_rc.ArgError);
  EXPECT_EQ(cson_array_append(ar, cson_array_value(ar)), cson_rc.ArgError);
  cson_free_array(ar);
}

// One row of the conversion table. make builds the value when the row runs, so each row owns what
// it frees. as_int and as_double are compared only if the matching return code is 0.
struct ConvCase {
  const char* name;
  cson_value* (*make)();
  bool as_bool;
  int int_rc;
  cson_int_t as_int;
  int dbl_rc;
  double as_double;
};

TEST(CsonConversions, Table) {
  const ConvCase cases[] = {
      {"null", cson_value_null, false, 0, 0, 0, 0.0},
      {"true", cson_value_true, true, 0, 1, 0, 1.0},
      {"false", cson_value_false, false, 0, 0, 0, 0.0},
      {"int 7", [] { return cson_value_new_integer(7); }, true, 0, 7, 0, 7.0},
      {"int 0", [] { return cson_value_new_integer(0); }, false, 0, 0, 0, 0.0},
      {"double -2.75", [] { return cson_value_new_double(-2.75); }, true, 0, -2, 0, -2.75},
      {"double 0.0", [] { return cson_value_new_double(0.0); }, false, 0, 0, 0, 0.0},
      {"double huge", [] { return cson_value_new_double(1e30); }, true, 0, std::numeric_limits<int64_t>::max(), 0,
       1e30},
      {"string", [] { return cson_value_new_string("x", 1); }, true, cson_rc.TypeError, 0, cson_rc.TypeError, 0.0},
      {"empty string", [] { return cson_value_new_string("", 0); }, false, cson_rc.TypeError, 0, cson_rc.TypeError,
       0.0},
      {"array", cson_value_new_array, true, cson_rc.TypeError, 0, cson_rc.TypeError, 0.0},
      {"object", cson_value_new_object, true, cson_rc.TypeError, 0, cson_rc.TypeError, 0.0},
  };
  for (const ConvCase& c : cases) {
    cson_value* v = c.make();
    // Starts as the opposite of the expected result, so a conversion that never wrote its output
    // would fail the next check. The -1 presets below serve the same end.
    bool b = !c.as_bool;
    EXPECT_EQ(cson_value_fetch_bool(v, &b), 0) << c.name;
    EXPECT_EQ(b, c.as_bool) << c.name;
    cson_int_t i = -1;
    EXPECT_EQ(cson_value_fetch_integer(v, &i), c.int_rc) << c.name;
    if (c.int_rc == 0) {
      EXPECT_EQ(i, c.as_int) << c.name;
    }
    double d = -1;
    EXPECT_EQ(cson_value_fetch_double(v, &d), c.dbl_rc) << c.name;
    if (c.dbl_rc == 0) {
      EXPECT_EQ(d, c.as_double) << c.name;
    }
    // The getter hides the error code, so a failed conversion must show up as 0.
    EXPECT_EQ(cson_value_get_integer(v), c.int_rc == 0 ? c.as_int : 0) << c.name;
    // Correct for all rows, as freeing a shared constant does nothing.
    cson_value_free(v);
  }
  EXPECT_EQ(cson_value_fetch_bool(nullptr, nullptr), cson_rc.ArgError);
  EXPECT_TRUE(cson_value_is_undef(nullptr));
  EXPECT_FALSE(cson_value_get_bool(nullptr));
  cson_value* s = cson_value_new_string("abc", 3);
  cson_object* o = nullptr;
  EXPECT_EQ(cson_value_fetch_object(s, &o), cson_rc.TypeError);
  EXPECT_EQ(cson_value_fetch_object(nullptr, &o), cson_rc.ArgError);
  EXPECT_EQ(cson_value_get_array(s), nullptr);
  EXPECT_STREQ(cson_value_get_cstr(s), "abc");
  EXPECT_EQ(cson_value_type_id(s), CSON_TYPE_STRING);
  // Zero is a shared constant, so the value needs no release.
  EXPECT_TRUE(cson_value_is_number(cson_value_new_integer(0)));
  cson_value_free(s);
}

TEST(CsonString, CompareAndLengths) {
  cson_string* abc = cson_new_string("abc", 3);
  cson_string* ab = cson_new_string("ab", 2);
  // Two accented letters of two bytes each around a plain t: 5 bytes but 3 characters.
  cson_string* accent = cson_new_string("\xc3\xa9t\xc3\xa9", 5);
  EXPECT_EQ(cson_string_cmp_cstr(abc, "abc"), 0);
  EXPECT_LT(cson_string_cmp_cstr(ab, "abc"), 0);
  EXPECT_GT(cson_string_cmp(abc, ab), 0);
  EXPECT_LT(cson_string_cmp(ab, abc), 0);
  EXPECT_LT(cson_string_cmp_cstr(abc, "abd"), 0);
  EXPECT_GT(cson_string_cmp(nullptr, abc), 0);  // null sorts last
  EXPECT_LT(cson_string_cmp(abc, nullptr), 0);
  EXPECT_EQ(cson_string_cmp(nullptr, nullptr), 0);
  // Only the first 3 bytes of the right-hand text take part, which makes it equal to "abc".
  EXPECT_EQ(cson_string_cmp_cstr_n(abc, "abcdef", 3), 0);
  EXPECT_EQ(cson_string_length_bytes(accent), 5u);
  EXPECT_EQ(cson_string_length_utf8(accent), 3u);
  // A NUL after the first byte is kept as content, unlike one at the start.
  cson_value* embedded = cson_value_new_string("a\0b", 3);
  EXPECT_EQ(cson_string_length_bytes(cson_value_get_string(embedded)), 3u);
  cson_value_free(embedded);
  cson_free_string(abc);
  cson_free_string(ab);
  cson_free_string(accent);
}

// Cloning a container makes new containers but lets both trees hold the same scalar, seen here as
// one pointer with a count of 2.
TEST(CsonClone, NestedCopiedScalarsShared) {
  const char* text = "{\"a\":{\"b\":[1,\"s\"]},\"n\":5}";
  cson_value* root = nullptr;
  ASSERT_EQ(cson_parse_string(&root, text, static_cast<unsigned int>(std::strlen(text)), nullptr, nullptr), 0);
  cson_value* copy = cson_value_clone(root);
  ASSERT_NE(copy, nullptr);
  cson_object* o1 = cson_value_get_object(root);
  cson_object* o2 = cson_value_get_object(copy);
  EXPECT_NE(cson_object_get(o1, "a"), cson_object_get(o2, "a"));
  cson_value* n = cson_object_get(o1, "n");
  EXPECT_EQ(n, cson_object_get(o2, "n"));
  EXPECT_EQ(n->refcount, 2u);
  cson_value_free(root);
  // Only the copy holds the number now. Printing it after the original is gone shows that the copy
  // does not depend on the freed tree.
  EXPECT_EQ(n->refcount, 1u);
  cson_buffer buf = cson_buffer_empty;
  ASSERT_EQ(cson_output_buffer(copy, &buf, nullptr), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf.mem), text);
  cson_buffer_reserve(&buf, 0);
  cson_value_free(copy);

  cson_value* i = cson_value_new_integer(9);
  cson_value* ic = cson_value_clone(i);
  // A scalar cloned on its own does become a new value, in contrast to one inside a container.
  EXPECT_NE(ic, i);
  EXPECT_EQ(cson_value_get_integer(ic), 9);
  // Returns the same pointer and only adds a reference, taking the count from 0 to 1, so one free
  // is still enough.
  EXPECT_EQ(cson_value_clone_ref(i), i);
  EXPECT_EQ(i->refcount, 1u);
  cson_value_free(i);
  cson_value_free(ic);
  EXPECT_EQ(cson_value_clone(cson_value_null()), cson_value_null());
}

TEST(CsonObject, MergeFlags) {
  auto parse = [](const char* t) {
    cson_value* v = nullptr;
    EXPECT_EQ(cson_parse_string(&v, t, static_cast<unsigned int>(std::strlen(t)), nullptr, nullptr), 0);
    return v;
  };
  auto text = [](cson_value* v) {
    cson_buffer buf = cson_buffer_empty;
    cson_output_buffer(v, &buf, nullptr);
    // Built from the byte count, so the text does not depend on a terminator in the buffer.
    std::string s(reinterpret_cast<char*>(buf.mem), buf.used);
    cson_buffer_reserve(&buf, 0);
    return s;
  };
  // Without CSON_MERGE_NO_RECURSE, "o" is merged member by member, and "a" stays 1 with or without
  // CSON_MERGE_REPLACE. With both flags, "a" becomes 9 and "o" is taken over whole.
  struct Case {
    int flags;
    const char* result;
  } cases[] = {
      {CSON_MERGE_DEFAULT, "{\"a\":1,\"o\":{\"x\":1,\"y\":2},\"b\":2}"},
      {CSON_MERGE_REPLACE, "{\"a\":1,\"o\":{\"x\":1,\"y\":2},\"b\":2}"},
      {CSON_MERGE_NO_RECURSE, "{\"a\":1,\"o\":{\"x\":1},\"b\":2}"},
      {CSON_MERGE_NO_RECURSE | CSON_MERGE_REPLACE, "{\"a\":9,\"o\":{\"y\":2},\"b\":2}"},
  };
  for (const Case& c : cases) {
    cson_value* dest = parse("{\"a\":1,\"o\":{\"x\":1}}");
    cson_value* src = parse("{\"a\":9,\"o\":{\"y\":2},\"b\":2}");
    EXPECT_EQ(cson_object_merge(cson_value_get_object(dest), cson_value_get_object(src), c.flags), 0);
    // Freed before dest is printed, so whatever the merge took from src must be held by dest
    // itself.
    cson_value_free(src);
    EXPECT_EQ(text(dest), c.result) << c.flags;
    cson_value_free(dest);
  }
}

TEST(CsonObject, FetchSubPaths) {
  const char* t = "{\"a\":{\"b\":{\"c\":3}},\"s\":1}";
  cson_value* root = nullptr;
  ASSERT_EQ(cson_parse_string(&root, t, static_cast<unsigned int>(std::strlen(t)), nullptr, nullptr), 0);
  cson_object* obj = cson_value_get_object(root);
  cson_value* out = nullptr;
  EXPECT_EQ(cson_object_fetch_sub(obj, &out, "a.b.c", '.'), 0);
  EXPECT_EQ(cson_value_get_integer(out), 3);
  // This variant takes its separator from the first character of the path, here a slash.
  EXPECT_EQ(cson_value_get_integer(cson_object_get_sub2(obj, "/a/b/c")), 3);
  EXPECT_TRUE(cson_value_is_object(cson_object_get_sub(obj, "a.b", '.')));
  EXPECT_EQ(cson_object_fetch_sub(obj, &out, "a.x", '.'), cson_rc.NotFoundError);
  // "s" holds a number, so the path cannot go further; that counts as not found, not as a type
  // error.
  EXPECT_EQ(cson_object_fetch_sub(obj, &out, "s.t", '.'), cson_rc.NotFoundError);
  EXPECT_EQ(cson_object_fetch_sub(obj, &out, "", '.'), cson_rc.RangeError);
  // A path segment of 128 characters is too long and is refused, rather than being looked up in a
  // shortened form.
  EXPECT_EQ(cson_object_fetch_sub(obj, &out, std::string(128, 'k').c_str(), '.'), cson_rc.RangeError);
  EXPECT_EQ(cson_object_fetch_sub2(obj, &out, ""), cson_rc.RangeError);
  cson_value_free(root);
}

// Of the nine arguments, "prog", "plain" and the bare "--" add nothing, which leaves six members.
// A flag without "=" becomes true and one with nothing after it becomes null.
TEST(CsonArgv, FlagsBecomeMembers) {
  const char* argv[] = {"prog", "--flag", "-n=42", "--d=1.5", "--s=text", "--e=", "plain", "--v=-3", "--"};
  cson_object* obj = nullptr;
  unsigned int count = 0;
  ASSERT_EQ(cson_parse_argv_flags(9, argv, &obj, &count), 0);
  EXPECT_EQ(count, 6u);
  EXPECT_TRUE(cson_value_get_bool(cson_object_get(obj, "flag")));
  EXPECT_EQ(cson_value_get_integer(cson_object_get(obj, "n")), 42);
  EXPECT_DOUBLE_EQ(cson_value_get_double(cson_object_get(obj, "d")), 1.5);
  EXPECT_STREQ(cson_value_get_cstr(cson_object_get(obj, "s")), "text");
  EXPECT_TRUE(cson_value_is_null(cson_object_get(obj, "e")));
  // The negative number stays text, while 42 and 1.5 above are turned into numbers.
  EXPECT_STREQ(cson_value_get_cstr(cson_object_get(obj, "v")), "-3");
  cson_free_object(obj);
}

TEST(CsonMisc, RcStringsAndSizes) {
  EXPECT_STREQ(cson_rc_string(cson_rc.OK), "OK");
  EXPECT_STREQ(cson_rc_string(cson_rc.Parse_EXPECTED_COLON), "Parse_EXPECTED_COLON");
  EXPECT_STREQ(cson_rc_string(cson_rc.NotFoundError), "NotFoundError");
  // Codes outside the name table, above or below, must still give a printable name.
  EXPECT_STREQ(cson_rc_string(99), "UnknownError");
  EXPECT_STREQ(cson_rc_string(-1), "UnknownError");
  EXPECT_EQ(cson_value_msize(cson_value_null()), 0u);
  cson_value* s = cson_value_new_string("abcd", 4);
  // With 8-byte pointers the record takes 24 bytes; the string adds 4 for its length, 4 characters
  // and a terminator, 33 in all. The integer below is 24 plus 8. Constants report 0 as they use no
  // heap.
  EXPECT_EQ(cson_value_msize(s), 33u);
  cson_value_free(s);
  cson_value* i = cson_value_new_integer(3);
  EXPECT_EQ(cson_value_msize(i), 32u);
  cson_value_free(i);
}

}  // namespace
