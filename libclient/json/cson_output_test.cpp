// SPDX-License-Identifier: Apache-2.0
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/lib_log.h"
#include "json/cson.h"

namespace {

// Writes v (released afterwards) and returns the text; rc receives the code.
std::string Write(cson_value* v, const cson_output_opt* opt = nullptr, int* rc_out = nullptr) {
  // With opt null the writer uses its defaults. A failed write yields an empty string, which is
  // also what a write of nothing would give, so tests of refusals pass rc_out and look at the
  // code.
  cson_buffer buf = cson_buffer_empty;
  const int rc = cson_output_buffer(v, &buf, opt);
  std::string text = (rc == 0 && buf.mem != nullptr) ? std::string(reinterpret_cast<char*>(buf.mem), buf.used) : "";
  if (rc_out != nullptr) *rc_out = rc;
  // Reserving zero bytes releases the buffer's memory, so the text has to be copied out before
  // this.
  cson_buffer_reserve(&buf, 0);
  // The value goes even when the write failed. Callers therefore pass a freshly built value and do
  // not touch it afterwards.
  cson_value_free(v);
  return text;
}

// The length is passed explicitly, so bytes after an embedded NUL still reach the library and the
// "ends at NUL" case tests the library's cut, not strlen's.
cson_value* Str(const std::string& s) { return cson_value_new_string(s.data(), static_cast<unsigned int>(s.size())); }

// in is a std::string rather than a C string so that a case can hold a NUL in the middle; name
// also becomes part of the generated test name.
struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

class WriteString : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteString, Escapes) {
  const StringCase& c = GetParam();
  EXPECT_EQ(Write(Str(c.in)), c.out) << c.name;
}

const StringCase kStringCases[] = {
    {"plain", "abc", "\"abc\""},
    {"empty", "", "\"\""},
    {"two-char escapes", "\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
    {"slash unescaped by default", "a/b", "\"a/b\""},
    {"other control bytes", "\x01\x1f", "\"\\u0001\\u001f\""},
    {"DEL as is", "\x7f", "\"\x7f\""},
    {"two-byte char", "\xc3\xa9", "\"\\u00e9\""},
    {"three-byte char", "\xe2\x82\xac", "\"\\u20ac\""},
    {"above U+FFFF as surrogate pair", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
    {"stray continuation byte", "a\x80" "b", "\"a\\ufffdb\""},
    {"invalid lead byte", "\xff", "\"\\ufffd\""},
    {"truncated sequence", "\xe2\x82", "\"\\ufffd\\ufffd\""},
    {"overlong encoding", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
    {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\""},
    {"U+FFFF", "\xef\xbf\xbf", "\"\\ufffd\""},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"ends at NUL", std::string("ab\0cd", 5), "\"ab\""},
};

INSTANTIATE_TEST_SUITE_P(Writer, WriteString, ::testing::ValuesIn(kStringCases),
                         [](const ::testing::TestParamInfo<StringCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "two-char escapes" becomes two_char_escapes. Names must still differ
                           // after this replacement, or the suite is rejected for duplicates.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Counterpart of the "slash unescaped by default" case: the same input gains a backslash only
// through the option.
TEST(CsonOutput, EscapeForwardSlashesOption) {
  cson_output_opt opt = cson_output_opt_empty;
  opt.escapeForwardSlashes = 1;
  EXPECT_EQ(Write(Str("a/b"), &opt), "\"a\\/b\"");
}

struct NumberCase {
  double in;
  const char* out;
};

TEST(CsonOutput, Numbers) {
  // Doubles keep a fractional part even when whole, so 2.0 does not come back as an integer. No
  // exponent is used: 1e20 is spelled out, and 1e-7 is too small for the digits kept and becomes
  // 0.0. Negative zero loses its sign.
  const NumberCase cases[] = {
      {3.25, "3.25"}, {100.0, "100.0"}, {2.0, "2.0"},   {1.5, "1.5"},         {0.0, "0.0"},
      {-0.0, "0.0"},  {-0.5, "-0.5"},   {0.1, "0.1"},   {1e-7, "0.0"},        {123456.789, "123456.789"},
      {1e20, "100000000000000000000.0"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(Write(cson_value_new_double(c.in)), c.out) << c.in;
  EXPECT_EQ(Write(cson_value_new_integer(0)), "0");
  EXPECT_EQ(Write(cson_value_new_integer(-42)), "-42");
  // Both ends of the 64-bit range are checked because the minimum has no positive counterpart in
  // int64_t, so writing it by negating first would overflow.
  EXPECT_EQ(Write(cson_value_new_integer(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Write(cson_value_new_integer(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(CsonOutput, HugeDoublesDoNotOverflow) {
  // Without an exponent these values need well over a hundred characters, about 309 digits for the
  // largest double, so a number buffer of modest fixed size would not hold them.
  for (double d : {1e121, 1e300, -std::numeric_limits<double>::max()}) {
    const std::string text = Write(cson_value_new_double(d));
    ASSERT_GT(text.size(), 120u);
    EXPECT_EQ(text.substr(text.size() - 2), ".0");
    // The text reads back as the same double.
    cson_value* root = nullptr;
    // The tree builder accepts only an array or object as root, so the bare number is wrapped in
    // brackets before it is parsed.
    const std::string doc = "[" + text + "]";
    ASSERT_EQ(cson_parse_string(&root, doc.data(), static_cast<unsigned int>(doc.size()), nullptr, nullptr),
              cson_rc.OK);
    // Exact comparison is intended: the digits written must be enough to identify the very same
    // double.
    EXPECT_EQ(cson_value_get_double(cson_array_get(cson_value_get_array(root), 0)), d);
    cson_value_free(root);
  }
}

// A numeric locale with a decimal comma, compiled by localedef into a folder
// of the test's own (LOCPATH), so the test never depends on which locales the
// machine has generated. Returns the folder, empty on failure.
std::string MakeCommaLocale() {
  std::string dir = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                    "/cson_locale_XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable storage;
  // dir then holds the real name.
  if (::mkdtemp(dir.data()) == nullptr) return "";
  const std::string source = dir + "/comma.src";
  FILE* f = std::fopen(source.c_str(), "w");
  if (f == nullptr) return "";
  std::fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n", f);
  // Closing flushes the source to disk, so localedef, a separate process, sees all of it.
  std::fclose(f);
  // -c: the other categories are left undefined on purpose (localedef warns).
  const std::string command = "localedef -c -i " + source + " -f ANSI_X3.4-1968 " + dir + "/comma >/dev/null 2>&1";
  // Only a failure to launch the command counts here. The exit status is ignored because warnings
  // may make it nonzero; a locale that was not built shows up in the caller's setlocale check.
  if (std::system(command.c_str()) == -1) return "";
  return dir;
}

// Numbers are written and read with '.' whatever LC_NUMERIC says.
TEST(CsonOutput, NumbersIgnoreTheLocale) {
  const std::string locales = MakeCommaLocale();
  ASSERT_FALSE(locales.empty());
  // An ASSERT leaves the test by returning, so the folder is removed by a destructor instead of a
  // last statement. The guard is declared after locales and so runs while that string still
  // exists.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> cleanup(
      &locales, [](const std::string* dir) { std::filesystem::remove_all(*dir); });
  ::setenv("LOCPATH", locales.c_str(), 1);
  // A null locale only queries the current one. The returned text may be overwritten by the next
  // setlocale call, hence the copy in saved.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // LOCPATH must be set before this call, since that is when the C library searches for the name.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr) << "localedef (scripts/install-deps: locales) made no locale";
  // Confirms the comma is really in force; with a plain point the checks below would pass without
  // proving anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(Write(cson_value_new_double(1.5)), "1.5");
  cson_value* root = nullptr;
  EXPECT_EQ(cson_parse_string(&root, "[2.25]", 6, nullptr, nullptr), cson_rc.OK);
  EXPECT_EQ(cson_value_get_double(cson_array_get(cson_value_get_array(root), 0)), 2.25);
  cson_value_free(root);
  // The locale belongs to the whole process, so later tests would otherwise run with the comma.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CsonOutput, NonFiniteDoublesRefused) {
  // JSON has no notation for infinity or NaN, so the writer reports RangeError; the returned text
  // is ignored and only rc matters.
  int rc = 0;
  Write(cson_value_new_double(std::numeric_limits<double>::infinity()), nullptr, &rc);
  EXPECT_EQ(rc, cson_rc.RangeError);
  Write(cson_value_new_double(std::nan("")), nullptr, &rc);
  EXPECT_EQ(rc, cson_rc.RangeError);
}

TEST(CsonOutput, ScalarsAndCompactForm) {
  EXPECT_EQ(Write(cson_value_null()), "null");
  EXPECT_EQ(Write(cson_value_true()), "true");
  EXPECT_EQ(Write(cson_value_false()), "false");

  cson_value* root = cson_value_new_object();
  cson_object* obj = cson_value_get_object(root);
  cson_value* ar = cson_value_new_array();
  cson_array_append(cson_value_get_array(ar), cson_value_true());
  cson_array_append(cson_value_get_array(ar), cson_value_false());
  cson_array_append(cson_value_get_array(ar), cson_value_null());
  // The three appends fill slots 0 to 2, so setting slot 4 makes the array five long; the gap is
  // written as null, which gives the two nulls in a row.
  cson_array_set(cson_value_get_array(ar), 4, cson_value_new_integer(7));  // slot 3 stays empty
  cson_object_set(obj, "a", cson_value_new_integer(1));
  // From here the array belongs to the object, and releasing root inside Write releases it too.
  cson_object_set(obj, "b", ar);
  cson_object_set(obj, "c", cson_value_new_object());
  cson_object_set(obj, "d", cson_value_new_array());
  // Keys go through the same escaping as string values: the quote gets a backslash, the slash by
  // default does not.
  cson_object_set(obj, "k/\"", Str("v"));
  EXPECT_EQ(Write(root), "{\"a\":1,\"b\":[true,false,null,null,7],\"c\":{},\"d\":[],\"k/\\\"\":\"v\"}");
}

// Builds {"a":1,"b":[2]} and hands ownership to the caller. The one-element array is what lets the
// indentation test tell single-member containers from larger ones.
cson_value* TwoMemberObject() {
  cson_value* root = cson_value_new_object();
  cson_object_set(cson_value_get_object(root), "a", cson_value_new_integer(1));
  cson_value* inner = cson_value_new_array();
  cson_array_append(cson_value_get_array(inner), cson_value_new_integer(2));
  cson_object_set(cson_value_get_object(root), "b", inner);
  return root;
}

TEST(CsonOutput, Indentation) {
  cson_output_opt opt = cson_output_opt_empty;
  // An indentation of 2 means two spaces per level, while 1 (used further down) means one tab per
  // level. A container with a single member stays on one line until indentSingleMemberValues is
  // set, as [2] shows.
  opt.indentation = 2;
  opt.addSpaceAfterColon = 1;
  EXPECT_EQ(Write(TwoMemberObject(), &opt), "{\n  \"a\": 1,\n  \"b\": [2]\n}");
  opt.indentSingleMemberValues = 1;
  EXPECT_EQ(Write(TwoMemberObject(), &opt), "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}");
  // Resetting drops the spacing and single-member settings, so the last case shows only the tab
  // and the closing line feed.
  opt = cson_output_opt_empty;
  opt.indentation = 1;
  opt.addNewline = 1;
  EXPECT_EQ(Write(TwoMemberObject(), &opt), "{\n\t\"a\":1,\n\t\"b\":[2]\n}\n");
}

// Wraps from the inside out without recursion. depth counts the arrays, so 1 gives [] and 3 gives
// [[[]]]; a successful compact write is thus 2 * depth characters long.
cson_value* NestedArrays(int depth) {
  cson_value* v = cson_value_new_array();
  for (int i = 1; i < depth; ++i) {
    cson_value* outer = cson_value_new_array();
    cson_array_append(cson_value_get_array(outer), v);
    v = outer;
  }
  return v;
}

TEST(CsonOutput, DepthLimit) {
  // Starts at a value no check expects, so the first success proves that the code was really
  // stored.
  int rc = -1;
  // Levels 0 to 25 are written; a container at level 26 is refused.
  EXPECT_EQ(Write(NestedArrays(26), nullptr, &rc).size(), 52u);
  EXPECT_EQ(rc, 0);
  Write(NestedArrays(27), nullptr, &rc);
  EXPECT_EQ(rc, cson_rc.RangeError);
  cson_output_opt opt = cson_output_opt_empty;
  // The limit is the deepest level allowed, counted from 0, not the number of containers: with 1,
  // two nested arrays pass and the third, at level 2, is refused.
  opt.maxDepth = 1;
  Write(NestedArrays(2), &opt, &rc);
  EXPECT_EQ(rc, 0);
  Write(NestedArrays(3), &opt, &rc);
  EXPECT_EQ(rc, cson_rc.RangeError);
}

TEST(CsonOutput, SinkErrorStopsOutput) {
  int calls = 0;
  // The lambda captures nothing so that it can convert to a plain function pointer; the counter
  // travels through state instead.
  auto sink = [](void* state, const void*, unsigned int) -> int {
    ++*static_cast<int*>(state);
    return 99;
  };
  cson_value* v = TwoMemberObject();
  // The sink's own code comes back unchanged, and the single call shows that output ends at the
  // first error.
  EXPECT_EQ(cson_output(v, sink, &calls, nullptr), 99);
  EXPECT_EQ(calls, 1);
  // Neither a missing value nor a missing sink is accepted. v stays with the test throughout these
  // calls and is released once at the end.
  EXPECT_EQ(cson_output(nullptr, sink, &calls, nullptr), cson_rc.ArgError);
  EXPECT_EQ(cson_output(v, nullptr, nullptr, nullptr), cson_rc.ArgError);
  cson_value_free(v);
}

TEST(CsonBuffer, OutputAppendsAndTerminates) {
  cson_buffer buf = cson_buffer_empty;
  ASSERT_EQ(cson_output_buffer(cson_value_true(), &buf, nullptr), 0);
  ASSERT_EQ(cson_output_buffer(cson_value_false(), &buf, nullptr), 0);
  // The second write continues after the first: 4 bytes of true plus 5 of false. used leaves out
  // the terminating NUL, which is why capacity must be at least one more.
  EXPECT_EQ(buf.used, 9u);
  EXPECT_GE(buf.capacity, buf.used + 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf.mem), "truefalse");
  // Filling covers the full capacity, not just the used part, and returns that count. It
  // overwrites the terminator too, so mem is no longer read as a string after this.
  EXPECT_EQ(cson_buffer_fill(&buf, 'x'), buf.capacity);
  EXPECT_EQ(buf.mem[0], 'x');
  const size_t cap = buf.capacity;
  EXPECT_EQ(cson_buffer_reserve(&buf, 1), 0);  // never shrinks
  EXPECT_EQ(buf.capacity, cap);
  // Zero is the special request that frees the memory and resets all three fields, unlike the
  // smaller nonzero size above, which changes nothing.
  EXPECT_EQ(cson_buffer_reserve(&buf, 0), 0);
  EXPECT_EQ(buf.mem, nullptr);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(buf.used, 0u);
}

TEST(CsonBuffer, FillFromReadsChunks) {
  struct Src {
    size_t left;
  } src{10000};
  // A source receives the room available in *n and replaces it with the bytes delivered. Once left
  // reaches 0 it reports 0 bytes with a success code, which marks the end of the data.
  auto read = [](void* state, void* dest, unsigned int* n) -> int {
    auto* s = static_cast<Src*>(state);
    const unsigned int k = s->left < *n ? static_cast<unsigned int>(s->left) : *n;
    std::memset(dest, 'z', k);
    s->left -= k;
    *n = k;
    return 0;
  };
  cson_buffer buf = cson_buffer_empty;
  ASSERT_EQ(cson_buffer_fill_from(&buf, read, &src), 0);
  EXPECT_EQ(buf.used, 10000u);
  EXPECT_EQ(buf.mem[9999], 'z');
  // One byte past used holds a NUL, so the filled buffer can also be read as a C string.
  EXPECT_EQ(buf.mem[10000], 0);
  cson_buffer_reserve(&buf, 0);
}

TEST(CsonOutput, FileAndFilename) {
  char path[] = "/tmp/cson_output_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is wanted; cson_output_filename opens the path itself.
  close(fd);
  cson_value* v = TwoMemberObject();
  ASSERT_EQ(cson_output_filename(v, path, nullptr), 0);
  cson_value_free(v);
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
  std::fclose(f);
  // The FILE form adds a line feed when no options are given.
  EXPECT_EQ(std::string(text, n), "{\"a\":1,\"b\":[2]}\n");
  unlink(path);
}

// A file put in place in a folder that cannot be synced (one its owner may
// write in but not open) is written: the call succeeds, and the library's
// log, the only one there to hear it, names the file and why.
TEST(CsonOutput, AFileWhoseFolderCannotBeSyncedIsWrittenAndLogged) {
  // The process id keeps parallel runs apart, and the removal that follows clears leftovers from
  // an earlier process with the same id.
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("cson_unsynced_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  ASSERT_TRUE(std::filesystem::create_directories(base / "out"));
  ASSERT_TRUE(std::filesystem::create_directories(base / "log"));
  // Giving the folders to another id needs root privileges, so without them the test fails here.
  for (const char* sub : {"out", "log"}) ASSERT_EQ(::chown((base / sub).c_str(), 65534, 65534), 0);
  // Mode 0300 lets the owner create and rename entries but not open the folder for reading, which
  // syncing it requires.
  ASSERT_EQ(::chmod((base / "out").c_str(), 0300), 0);
  const std::string target = (base / "out" / "value.json").string();
  const std::string log = (base / "log" / "lib.log").string();
  // Root ignores permission bits, and privileges once dropped cannot be regained, so the write
  // happens in a child process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group id go first, because after setuid the process may no longer change them.
    // Exit code 100 marks a failed setup, 101 a failed write.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    // The log is opened after the switch of id, so the child creates it in a folder it owns.
    LibLogFileSink.Init(log.c_str(), true);
    LibLogger.Init(&LibLogFileSink, Logger::kError);
    cson_value* v = Str("kept");
    const int rc = cson_output_filename(v, target.c_str(), nullptr);
    cson_value_free(v);
    LibLogger.Init(&LibLogFileSink, Logger::kDisabled);
    // _exit runs no destructors or exit handlers, so the log is closed explicitly before it.
    LibLogger.Close();
    ::_exit(rc == 0 ? 0 : 101);
  }
  int status = 0;
  // The child must have ended before its output and log are read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the file was not taken as written";
  ::chmod((base / "out").c_str(), 0700);
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "\"kept\"\n");
  std::string said;
  // Reads whatever files the folder holds, so the check does not depend on how the sink names its
  // log.
  for (const auto& entry : std::filesystem::directory_iterator(base / "log")) {
    std::ifstream in(entry.path());
    said += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(said.find("File written, but its folder could not be synced."), std::string::npos) << said;
  EXPECT_NE(said.find("path='" + target + "' cause='Permission denied'"), std::string::npos) << said;
  std::filesystem::remove_all(base);
}

// Writer output parses back into an equal text.
TEST(CsonOutput, RoundTrip) {
  // The text is already in the writer's own form (lower-case hex, no spaces, integers without a
  // fraction), so plain comparison works. It also covers an empty key and an empty object.
  const std::string text =
      "{\"s\":\"\\u00e9\\ud83d\\ude00\\n\\\"x\\\"\",\"n\":[1,-2,3.5,true,false,null],\"o\":{\"\":{}}}";
  cson_value* root = nullptr;
  ASSERT_EQ(cson_parse_string(&root, text.data(), static_cast<unsigned int>(text.size()), nullptr, nullptr),
            cson_rc.OK);
  EXPECT_EQ(Write(root), text);
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(WriterRows, CsonOutputFilename) {
  // The writer ends the file with a line feed of its own, so the last byte of the content is
  // dropped before the value is made, and the expected text puts quotes and a line feed around the
  // rest.
  auto text = [](const std::string& content) { return content.substr(0, content.size() - 1); };
  vq::test::CheckWriterRow(
      {WRITER_ROW("libclient/json/cson_output.cpp"), [](const std::string& folder) { return folder + "/out.json"; },
       [&](const std::string& target, const std::string& content) {
         const std::string value = text(content);
         cson_value* v = cson_value_new_string(value.data(), static_cast<unsigned int>(value.size()));
         const int rc = cson_output_filename(v, target.c_str(), nullptr);
         cson_value_free(v);
         return rc == 0;
       },
       [&](const std::string& content, const std::string&) { return "\"" + text(content) + "\"\n"; }, 0600});
}

}  // namespace
