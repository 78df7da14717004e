// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "json/cson.h"
#include "json/json_parser.h"

namespace {

// Pins down what the JSON reader accepts, which code it returns otherwise and what values it
// builds. Most checks go through the cson layer, where one table of texts is used twice: against
// the expected codes, and to compare parsing from memory with a source that hands over one byte
// per call. Further tests look into the value tree, the parse info, the depth limit, and file and
// buffer input, while a few drive the character-level parser directly. A tree from a successful
// parse belongs to the test, which frees it with cson_value_free before the pointer is used again.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Clears *root before the call, so a null root afterwards shows that a refused text left nothing
// behind. Options other than allowComments keep the defaults, including the depth limit.
int Parse(const std::string& text, cson_value** root, bool comments = false, cson_parse_info* info = nullptr) {
  cson_parse_opt opt = cson_parse_opt_empty;
  opt.allowComments = comments ? 1 : 0;
  *root = nullptr;
  // The length comes from the string, not from a terminator, so texts with an embedded NUL reach
  // the parser whole.
  return cson_parse_string(root, text.data(), static_cast<unsigned int>(text.size()), &opt, info);
}

// One row of the table: text is a std::string so that it can hold NUL bytes, and rc is the exact
// code the parse must return. The name also becomes part of the test name, see the generator at
// INSTANTIATE_TEST_SUITE_P.
struct ParseCase {
  const char* name;
  std::string text;
  bool comments;
  int rc;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Checks both halves of the contract: the exact code, and that a tree exists if and only if the
// code is OK. The free at the end runs for refused texts too, with a null root.
TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  cson_value* root = nullptr;
  const int rc = Parse(c.text, &root, c.comments);
  EXPECT_EQ(rc, c.rc) << c.name << ": got " << cson_rc_string(rc) << " for " << c.text;
  if (rc == cson_rc.OK) {
    EXPECT_NE(root, nullptr);
  } else {
    EXPECT_EQ(root, nullptr);
  }
  cson_value_free(root);
}

// Rows expect one exact code, not just a refusal: "[01]" must give Parse_INVALID_NUMBER, but
// "[+1]" Parse_UNBALANCED_COLLECTION. A new row is also picked up by StringRunsMatchTheByteSource,
// so it must behave the same when fed byte by byte.
const ParseCase kParseCases[] = {
    // Only an object or an array may start the text.
    {"empty object", "{}", false, cson_rc.OK},
    {"empty array", "[]", false, cson_rc.OK},
    {"white space around", " \t\r\n[ ]\n ", false, cson_rc.OK},
    {"scalar true", "true", false, cson_rc.Parse_INVALID_CHAR},
    {"scalar number", "42", false, cson_rc.Parse_INVALID_CHAR},
    {"scalar string", "\"s\"", false, cson_rc.Parse_INVALID_CHAR},
    {"scalar null", "null", false, cson_rc.Parse_INVALID_CHAR},
    {"closing first", "}", false, cson_rc.RangeError},  // shorter than 2 bytes
    {"closing first 2", "] ", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    // Trailing bytes.
    {"trailing word", "[1] x", false, cson_rc.Parse_INVALID_CHAR},
    {"trailing bracket", "[1]]", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"trailing comma", "[1],", false, cson_rc.Parse_INVALID_CHAR},
    {"second root", "[1][2]", false, cson_rc.Parse_INVALID_CHAR},
    {"unterminated", "[1", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"unterminated object", "{\"a\":", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"mismatch", "[1}", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"array closed by brace", "[}", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    // Number forms.
    {"zero", "[0]", false, cson_rc.OK},
    {"minus zero", "[-0]", false, cson_rc.OK},
    {"integer", "[123, -45]", false, cson_rc.OK},
    {"fraction", "[1.5]", false, cson_rc.OK},
    {"trailing point", "[1.]", false, cson_rc.OK},
    {"point then exponent", "[1.e5]", false, cson_rc.OK},
    {"exponent forms", "[1e5, 1E+5, 1e-5, -2.5E-3]", false, cson_rc.OK},
    {"leading zero", "[01]", false, cson_rc.Parse_INVALID_NUMBER},
    {"lone minus", "[-]", false, cson_rc.Parse_INVALID_NUMBER},
    {"minus letter", "[-a]", false, cson_rc.Parse_INVALID_NUMBER},
    {"empty exponent", "[1e]", false, cson_rc.Parse_INVALID_NUMBER},
    {"exponent sign only", "[1e+]", false, cson_rc.Parse_INVALID_NUMBER},
    {"zero exponent", "[0e5]", false, cson_rc.Parse_INVALID_NUMBER},
    {"double point", "[1.2.3]", false, cson_rc.Parse_INVALID_NUMBER},
    {"leading point", "[.5]", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"leading plus", "[+1]", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"hex number", "[0x1]", false, cson_rc.Parse_INVALID_NUMBER},
    // Keywords.
    {"keywords", "[true,false,null]", false, cson_rc.OK},
    {"short true", "[tru]", false, cson_rc.Parse_INVALID_KEYWORD},
    {"short null", "[nul]", false, cson_rc.Parse_INVALID_KEYWORD},
    {"long false", "[falsy]", false, cson_rc.Parse_INVALID_KEYWORD},
    {"capital", "[True]", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"comment inside keyword", "[tru/**/e]", true, cson_rc.Parse_INVALID_KEYWORD},
    // Strings and control characters.
    {"plain string", "[\"a b\"]", false, cson_rc.OK},
    {"escapes", "[\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"]", false, cson_rc.OK},
    {"tab in string", "[\"a\tb\"]", false, cson_rc.Parse_INVALID_CHAR},
    {"line feed in string", "[\"a\nb\"]", false, cson_rc.Parse_INVALID_CHAR},
    {"carriage return in string", "[\"a\rb\"]", false, cson_rc.Parse_INVALID_CHAR},
    {"control byte in string", std::string("[\"a\x01" "b\"]"), false, cson_rc.Parse_INVALID_CHAR},
    {"NUL byte in string", std::string("[\"a\0b\"]", 7), false, cson_rc.Parse_INVALID_CHAR},
    {"DEL in string", "[\"a\x7f" "b\"]", false, cson_rc.OK},
    {"raw UTF-8", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]", false, cson_rc.OK},
    {"bad escape", "[\"\\x\"]", false, cson_rc.Parse_INVALID_ESCAPE_SEQUENCE},
    {"unterminated string", "[\"abc", false, cson_rc.Parse_UNBALANCED_COLLECTION},
    {"control byte outside string", std::string("[\x01]"), false, cson_rc.Parse_UNBALANCED_COLLECTION},
    // \u escapes and surrogate pairs.
    {"unicode escape", "[\"\\u00e9\\u20AC\"]", false, cson_rc.OK},
    {"NUL escape", "[\"a\\u0000b\"]", false, cson_rc.OK},
    {"surrogate pair", "[\"\\ud83d\\ude00\"]", false, cson_rc.OK},
    {"lone high surrogate", "[\"\\ud83d\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"high surrogate then char", "[\"\\ud83dx\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"high then non-low", "[\"\\ud83d\\u0041\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"high then other escape", "[\"\\ud83d\\n\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"lone low surrogate", "[\"\\ude00\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"U+FFFE", "[\"\\ufffe\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"U+FFFF", "[\"\\uFFFF\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"short hex", "[\"\\u12\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    {"bad hex digit", "[\"\\u12g4\"]", false, cson_rc.Parse_INVALID_UNICODE_SEQUENCE},
    // Nesting depth (default limit 25).
    {"depth 25", Nested(25), false, cson_rc.OK},
    {"depth 26", Nested(26), false, cson_rc.Parse_NESTING_DEPTH_REACHED},
    {"objects depth 25",
     [] {
       // 24 objects around one empty array make 25 levels, exactly the default limit, which shows
       // that objects and arrays count towards the same depth.
       std::string s;
       for (int i = 0; i < 24; ++i) s += "{\"k\":";
       s += "[]";
       for (int i = 0; i < 24; ++i) s += "}";
       return s;
     }(),
     false, cson_rc.OK},
    // Objects.
    {"members", "{\"a\":1,\"b\":[1,2],\"c\":{\"d\":null}}", false, cson_rc.OK},
    {"duplicate keys", "{\"a\":1,\"a\":2}", false, cson_rc.OK},
    {"empty key", "{\"\":1}", false, cson_rc.OK},
    {"trailing comma in object", "{\"a\":1,}", false, cson_rc.Parse_EXPECTED_KEY},
    {"number key", "{1:2}", false, cson_rc.Parse_EXPECTED_KEY},
    {"missing colon", "{\"a\" 1}", false, cson_rc.Parse_EXPECTED_COLON},
    {"trailing comma in array", "[1,]", false, cson_rc.Parse_INVALID_CHAR},
    {"colon in array", "[\"a\":1]", false, cson_rc.Parse_INVALID_CHAR},
    // Comments: block comments only, and only when allowed.
    {"comment refused", "[1/*c*/]", false, cson_rc.InternalError},
    {"comment between members", "{\"a\":1 /* x */, \"b\":2}", true, cson_rc.OK},
    {"comment after number", "[1/*c*/,2]", true, cson_rc.OK},
    {"comment after brace", "{/*c*/\"a\":1}", true, cson_rc.OK},
    {"comment before colon", "{\"a\"/*c*/:1}", true, cson_rc.OK},
    {"comment in value place", "[/*c*/1]", true, cson_rc.OK},
    {"leading and trailing comment", "/* lead */[1]/* trail **/", true, cson_rc.OK},
    {"line comment", "[1] // no", true, cson_rc.Parse_INVALID_CHAR},
    {"unterminated comment", "[1/* x", true, cson_rc.Parse_UNBALANCED_COLLECTION},
    // No value at all.
    {"white space only", "  \n ", false, cson_rc.UnknownError},
    {"one byte", "[", false, cson_rc.RangeError},
};

// googletest allows only letters, digits and underscores in these names and needs them to be
// unique, so two rows must not differ in punctuation alone. "U+FFFE" becomes "U_FFFE".
INSTANTIATE_TEST_SUITE_P(Edges, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           std::string n;
                           // The cast matters because std::isalnum is undefined for negative
                           // values other than EOF, which a signed char can hold.
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// The text fed one byte at a time through a source callback: the parse the
// one-pass string path must match.
int ParseByteByByte(const std::string& text, cson_value** root, bool comments, cson_parse_info* info) {
  // Read position shared with the callback through its void* state. It only points at the text, so
  // the text has to outlive the cson_parse call.
  struct Source {
    const std::string* text;
    size_t at;
  } source{&text, 0};
  cson_parse_opt opt = cson_parse_opt_empty;
  opt.allowComments = comments ? 1 : 0;
  *root = nullptr;
  // The lambda captures nothing, so it can be passed as a plain function pointer. It sets *n to 1
  // while bytes remain and to 0 at the end; for "[]" that means two calls with a byte, then one
  // reporting no more input.
  return cson_parse(
      root,
      [](void* state, void* dest, unsigned int* n) {
        auto* src = static_cast<Source*>(state);
        *n = src->at < src->text->size() ? 1 : 0;
        // The position moves only when a byte is handed over, so further calls at the end keep
        // reporting 0.
        if (*n != 0) static_cast<char*>(dest)[0] = (*src->text)[src->at++];
        return cson_rc.OK;
      },
      &source, &opt, info);
}

// Turns a tree into text so that two parses can be compared by content instead of by pointer. A
// missing tree becomes "(none)", which makes two refused parses compare equal and a refused one
// differ from an accepted one.
std::string Output(const cson_value* v) {
  if (v == nullptr) return "(none)";
  cson_buffer buf = cson_buffer_empty;
  cson_output_buffer(v, &buf, nullptr);
  // Built from pointer and length, and copied before the buffer is reserved down to 0 below.
  std::string out(reinterpret_cast<const char*>(buf.mem), buf.used);
  cson_buffer_reserve(&buf, 0);
  return out;
}

// Strings go to the parser in runs: every case of the table, and strings
// with escapes, surrogate pairs, bytes past ASCII, control bytes and a run
// past the parser's static buffer, give the same value, code and position
// as the byte-by-byte source.
TEST(CsonParse, StringRunsMatchTheByteSource) {
  // A copy, because the extra cases are appended to it.
  std::vector<ParseCase> cases(std::begin(kParseCases), std::end(kParseCases));
  const std::string long_text(5000, 'x');
  // These go through const char*, so none of them may contain a NUL byte: the text would end
  // there. The rc of 0 is only a filler, as the loop below never reads it.
  for (const char* text : {"{\"a\\\"b\":\"c\\n\\u0041\\/d\"}", "[\"\\ud83d\\ude00 tail\"]",
                           "[\"\\ud83d plain\"]", "[\"caf\xc3\xa9 \xff\"]", "[\"tab\there\"]", "[\"a\nb\"]",
                           "{\"key\" : \"value\" , \"n\":[1,-2.5e3,\"\"]}", "[\"unterminated"})
    cases.push_back({"extra", text, false, 0});
  // Two long strings in a row, so the second one is read after the first has already outgrown the
  // static buffer.
  cases.push_back({"long", "[\"" + long_text + "\",\"" + long_text + "\"]", false, 0});
  for (const ParseCase& c : cases) {
    // Names the failing case, cutting the text to 60 bytes to keep the long case from flooding the
    // output.
    SCOPED_TRACE(c.name + std::string(": ") + c.text.substr(0, 60));
    cson_value* by_byte = nullptr;
    cson_value* by_run = nullptr;
    // Fresh for every case, since the counts and positions of the two parses are compared field by
    // field.
    cson_parse_info byte_info = cson_parse_info_empty, run_info = cson_parse_info_empty;
    const int byte_rc = ParseByteByByte(c.text, &by_byte, c.comments, &byte_info);
    const int run_rc = Parse(c.text, &by_run, c.comments, &run_info);
    // cson_parse_string refuses texts under 2 bytes by length alone, as the "one byte" row shows,
    // so its result need not match the byte source there. The size is tested first, so text[0] is
    // read only when it exists. Both parses still run and are freed for the skipped texts.
    if (c.text.size() >= 2 && c.text[0] != '\0') {
      EXPECT_EQ(run_rc, byte_rc);
      EXPECT_EQ(run_info.length, byte_info.length);
      EXPECT_EQ(run_info.line, byte_info.line);
      EXPECT_EQ(run_info.col, byte_info.col);
      EXPECT_EQ(run_info.errorCode, byte_info.errorCode);
      EXPECT_EQ(run_info.totalKeyCount, byte_info.totalKeyCount);
      EXPECT_EQ(run_info.totalValueCount, byte_info.totalValueCount);
      EXPECT_EQ(Output(by_run), Output(by_byte));
    }
    cson_value_free(by_byte);
    cson_value_free(by_run);
  }
}

// Null pointers give ArgError and lengths below 2 give RangeError. In the "[]" case with length 1
// the second bracket is there, but only the stated length counts. Nothing is parsed, so there is
// nothing to free.
TEST(CsonParse, ArgumentChecks) {
  cson_value* root = nullptr;
  EXPECT_EQ(cson_parse_string(nullptr, "[]", 2, nullptr, nullptr), cson_rc.ArgError);
  EXPECT_EQ(cson_parse_string(&root, nullptr, 2, nullptr, nullptr), cson_rc.ArgError);
  EXPECT_EQ(cson_parse_string(&root, "", 0, nullptr, nullptr), cson_rc.RangeError);
  EXPECT_EQ(cson_parse_string(&root, "[]", 1, nullptr, nullptr), cson_rc.RangeError);
  EXPECT_EQ(cson_parse(&root, nullptr, nullptr, nullptr, nullptr), cson_rc.ArgError);
}

// Covers the choice between integer and double as well as the values, one array element per rule.
TEST(CsonParse, NumberValues) {
  cson_value* root = nullptr;
  ASSERT_EQ(Parse("[1., -0, 42, -7, 1.5e2, 9223372036854775807, 99999999999999999999, -99999999999999999999]", &root),
            cson_rc.OK);
  cson_array* ar = cson_value_get_array(root);
  // Stops the test here if an element is missing, since the checks below index up to 7.
  ASSERT_EQ(cson_array_length_get(ar), 8u);
  // The point alone makes "1." a double, even with no digits after it.
  EXPECT_TRUE(cson_value_is_double(cson_array_get(ar, 0)));
  EXPECT_DOUBLE_EQ(cson_value_get_double(cson_array_get(ar, 0)), 1.0);
  // "-0" has neither point nor exponent, so it is stored as an integer and its sign is lost.
  EXPECT_TRUE(cson_value_is_integer(cson_array_get(ar, 1)));
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 1)), 0);
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 2)), 42);
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 3)), -7);
  // The exponent form is read as a double: 1.5e2 is 1.5 times 100, so 150.
  EXPECT_DOUBLE_EQ(cson_value_get_double(cson_array_get(ar, 4)), 150.0);
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 5)), INT64_MAX);
  // Integers beyond 64 bits saturate.
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 6)), INT64_MAX);
  EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 7)), INT64_MIN);
  cson_value_free(root);
}

// Compares decoded bytes using the stored length, not a terminator, because an escape can put a
// NUL inside a string.
TEST(CsonParse, StringValues) {
  cson_value* root = nullptr;
  ASSERT_EQ(Parse("[\"\\ud83d\\ude00\", \"\\u00e9\", \"a\\u0000b\", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\"]", &root),
            cson_rc.OK);
  cson_array* ar = cson_value_get_array(root);
  const cson_string* s = cson_value_get_string(cson_array_get(ar, 0));
  // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four bytes in
  // UTF-8. Two separately encoded halves would take six.
  EXPECT_EQ(std::string(cson_string_cstr(s), cson_string_length_bytes(s)), "\xf0\x9f\x98\x80");
  s = cson_value_get_string(cson_array_get(ar, 1));
  EXPECT_EQ(std::string(cson_string_cstr(s), cson_string_length_bytes(s)), "\xc3\xa9");
  s = cson_value_get_string(cson_array_get(ar, 2));
  // The explicit 3 keeps the byte after the NUL; from the literal alone the expected string would
  // be just "a".
  EXPECT_EQ(std::string(cson_string_cstr(s), cson_string_length_bytes(s)), std::string("a\0b", 3));
  s = cson_value_get_string(cson_array_get(ar, 3));
  EXPECT_EQ(std::string(cson_string_cstr(s), cson_string_length_bytes(s)), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(cson_string_length_bytes(cson_value_get_string(cson_array_get(ar, 4))), 0u);
  cson_value_free(root);
}

// The value must come back complete, so the bytes gathered before the buffer grew have to be
// carried over.
TEST(CsonParse, LongStringOutgrowsStaticBuffer) {
  const std::string big(10000, 'x');
  cson_value* root = nullptr;
  ASSERT_EQ(Parse("{\"k\":\"" + big + "\"}", &root), cson_rc.OK);
  EXPECT_EQ(cson_value_get_cstr(cson_object_get(cson_value_get_object(root), "k")), big);
  cson_value_free(root);
}

// The parser appends the second "a" without replacing the first, and lookup returns the earlier
// one. The count is read from the object's list because lookup by key cannot show the hidden
// member.
TEST(CsonParse, DuplicateKeysKeepBothFirstWins) {
  cson_value* root = nullptr;
  ASSERT_EQ(Parse("{\"a\":1,\"a\":2}", &root), cson_rc.OK);
  cson_object* obj = cson_value_get_object(root);
  EXPECT_EQ(obj->kvp.count, 2u);
  EXPECT_EQ(cson_value_get_integer(cson_object_get(obj, "a")), 1);
  cson_value_free(root);
}

// Counts cover the containers too, and length is the number of bytes read: all 20 of the first
// text.
TEST(CsonParse, InfoCountsAndErrorPosition) {
  cson_value* root = nullptr;
  cson_parse_info info = cson_parse_info_empty;
  ASSERT_EQ(Parse("{\"a\":[1,2],\"b\":null}", &root, false, &info), cson_rc.OK);
  EXPECT_EQ(info.totalKeyCount, 2u);
  EXPECT_EQ(info.totalValueCount, 5u);  // root, array, 1, 2, null
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_EQ(info.length, 20u);
  cson_value_free(root);

  // Reset so that counts from the first parse cannot leak into the second check.
  info = cson_parse_info_empty;
  EXPECT_EQ(Parse("[1,\n 2,\n x]", &root, false, &info), cson_rc.Parse_INVALID_CHAR);
  EXPECT_EQ(info.errorCode, cson_rc.Parse_INVALID_CHAR);
  // Two line feeds precede the x, so lines count from 1. One space stands before it on its line,
  // so columns count from 0.
  EXPECT_EQ(info.line, 3u);
  EXPECT_EQ(info.col, 1u);
}

// The limit is inclusive: with maxDepth 3, three levels pass and four are refused.
TEST(CsonParse, DepthOption) {
  cson_parse_opt opt = cson_parse_opt_empty;
  opt.maxDepth = 3;
  cson_value* root = nullptr;
  EXPECT_EQ(cson_parse_string(&root, "[[[]]]", 6, &opt, nullptr), cson_rc.OK);
  cson_value_free(root);
  // The tree was just freed; clearing the pointer keeps a stale address from going into the next
  // parse.
  root = nullptr;
  EXPECT_EQ(cson_parse_string(&root, "[[[[]]]]", 8, &opt, nullptr), cson_rc.Parse_NESTING_DEPTH_REACHED);
  // A limit above the parser's static stack lives on the heap.
  opt.maxDepth = 300;
  const std::string deep = Nested(300);
  EXPECT_EQ(cson_parse_string(&root, deep.data(), static_cast<unsigned int>(deep.size()), &opt, nullptr), cson_rc.OK);
  cson_value_free(root);
}

// A depth of -1 lifts the limit. Each accepted character returns 1, and JSON_parser_done accepts
// the text only after all 1000 arrays have been closed again.
TEST(JsonParser, UnlimitedDepthGrowsStack) {
  JSON_config config;
  init_JSON_config(&config);
  config.depth = -1;
  JSON_parser jc = new_JSON_parser(&config);
  ASSERT_NE(jc, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(JSON_parser_char(jc, '['), 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(JSON_parser_char(jc, ']'), 1);
  EXPECT_EQ(JSON_parser_done(jc), 1);
  delete_JSON_parser(jc);
}

// With handle_floats_manually set, a float arrives as its source text in vu.str, so no digits are
// lost to conversion.
TEST(JsonParser, FloatsHandledManuallyAreText) {
  struct Seen {
    std::string text;
  } seen;
  JSON_config config;
  init_JSON_config(&config);
  config.handle_floats_manually = 1;
  // Handed back to the callback as ctx, so seen has to live as long as the parser uses it.
  config.callback_ctx = &seen;
  config.callback = [](void* ctx, int type, const JSON_value* v) -> int {
    // The array brackets are reported through the same callback, so the type is checked before the
    // string member of the union is read. The text is copied by its length.
    if (type == JSON_T_FLOAT) static_cast<Seen*>(ctx)->text.assign(v->vu.str.value, v->vu.str.length);
    return 1;
  };
  JSON_parser jc = new_JSON_parser(&config);
  ASSERT_NE(jc, nullptr);
  for (char c : std::string("[1.25e3]")) ASSERT_EQ(JSON_parser_char(jc, static_cast<unsigned char>(c)), 1);
  // The closing bracket ends the number and triggers its callback, so the text is already there
  // without JSON_parser_done.
  EXPECT_EQ(seen.text, "1.25e3");
  delete_JSON_parser(jc);
}

// An empty string counts as legal white space, and feeding a null parser returns 0.
TEST(JsonParser, WhiteSpaceString) {
  EXPECT_EQ(JSON_parser_is_legal_white_space_string(" \t\r\n"), 1);
  EXPECT_EQ(JSON_parser_is_legal_white_space_string(""), 1);
  EXPECT_EQ(JSON_parser_is_legal_white_space_string(" x"), 0);
  EXPECT_EQ(JSON_parser_char(nullptr, '['), 0);
}

TEST(CsonParse, FileAndFilename) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/cson_parse_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "{\"a\":[1,2]}";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  cson_value* root = nullptr;
  EXPECT_EQ(cson_parse_filename(&root, path, nullptr, nullptr), cson_rc.OK);
  EXPECT_TRUE(cson_value_is_object(root));
  cson_value_free(root);
  root = nullptr;
  EXPECT_EQ(cson_parse_filename(&root, "/nonexistent/dir/x.json", nullptr, nullptr), cson_rc.IOError);
  unlink(path);
}

// Only the first 6 of the 16 reserved bytes are text. The parser has to go by buf.used, since no
// terminator is written after the closing bracket.
TEST(CsonParse, BufferSource) {
  cson_buffer buf = cson_buffer_empty;
  ASSERT_EQ(cson_buffer_reserve(&buf, 16), cson_rc.OK);
  std::memcpy(buf.mem, "[true]", 6);
  buf.used = 6;
  cson_value* root = nullptr;
  EXPECT_EQ(cson_parse_buffer(&root, &buf, nullptr, nullptr), cson_rc.OK);
  EXPECT_TRUE(cson_value_get_bool(cson_array_get(cson_value_get_array(root), 0)));
  cson_value_free(root);
  cson_buffer_reserve(&buf, 0);
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(ReaderRows, JsonFileByName) {
  vq::test::CheckReaderRow({READER_ROW("libclient/json/cson_parse.cpp"),
                            [](const std::string& folder) { return folder + "/in.json"; },
                            [] { return std::string("{\"row\": 7}"); },
                            [](const std::string& path) {
                              cson_value* root = nullptr;
                              const int rc = cson_parse_filename(&root, path.c_str(), nullptr, nullptr);
                              // Worked out before the free, because it looks into the tree. The
                              // row passes only if the file parsed to an object.
                              const bool ok = rc == cson_rc.OK && root != nullptr && cson_value_is_object(root);
                              cson_value_free(root);
                              return ok;
                            }});
}

}  // namespace
