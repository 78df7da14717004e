// SPDX-License-Identifier: Apache-2.0
// Log lines: each raw form, the display form and the lines in no form.
#include "hsmlog/log_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "result_code.h"
#include "velkor.h"

namespace {

// Checks DLogLineFormat with a table of raw lines and their expected display text, then measures
// how much it writes and passes it null pointers. Format gives each line a writable copy and an
// output buffer full of '#', so bytes that were not written can be seen. For a refused line the
// expected text is therefore four fill characters.
struct LineCase {
  const char* name;
  std::string in;
  int rv;
  std::string out;
};

std::string Format(const std::string& in, int* rv) {
  std::vector<char> in_buf(in.begin(), in.end());
  in_buf.push_back('\0');
  // The 64 spare bytes cover both the 47-byte minimum and the input length plus 9.
  std::vector<char> out(in.size() + 64, '#');
  *rv = DLogLineFormat(in_buf.data(), out.data());
  // A refused line leaves no terminator in the output, so a fixed four characters are taken
  // instead of a C string.
  return *rv == D_SUCCESS ? std::string(out.data()) : std::string(out.data(), 4);
}

TEST(LogLineFormat, Forms) {
  const std::string display = "2024/12/13 12:00:00 INFO     00000001 A1B2C3D4|Server started.";
  // The year rows show the two bases: "99" becomes 2000 + 99 = 2099, while "099" becomes 1900 + 99
  // = 1999.
  const std::vector<LineCase> cases = {
      {"three-digit year with counter", "1241213120005INFO    |00000007A1B2C3D4|User logged in.", D_SUCCESS,
       "2024/12/13 12:00:05 INFO     00000007 A1B2C3D4 User logged in."},
      {"three-digit year without counter", "1241213120005INFO    |Started.", D_SUCCESS,
       "2024/12/13 12:00:05 INFO     Started."},
      {"two-digit year", "241213120005WARNING |Battery low.", D_SUCCESS,
       "2024/12/13 12:00:05 WARNING  Battery low."},
      {"two-digit year, empty message", "991231235959ERROR   |", D_SUCCESS, "2099/12/31 23:59:59 ERROR    "},
      {"year 1999 in three digits", "0991231235959ERROR   |x", D_SUCCESS, "1999/12/31 23:59:59 ERROR    x"},
      {"display form comes back with a blank at 46", display, D_SUCCESS,
       "2024/12/13 12:00:00 INFO     00000001 A1B2C3D4 Server started."},
      {"separator at 21 but line ends before 38", "1241213120005INFO    |short", D_SUCCESS,
       "2024/12/13 12:00:05 INFO     short"},
      {"no separator", "1241213120005INFO     no separator anywhere in this line at all", D_BAD_DATA, "####"},
      {"too short for any form", "12|", D_BAD_DATA, "####"},
      {"empty line", "", D_BAD_DATA, "####"},
  };
  for (const LineCase& c : cases) {
    int rv = -1;
    const std::string out = Format(c.in, &rv);
    EXPECT_THAT(rv, vq_test::IsCode(c.rv)) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(LogLineFormat, OutputFitsTheDocumentedSize) {
  // The output needs 47 bytes, or the input's length plus 9 when that is more.
  const std::string message(40, 'm');
  for (const std::string& in : {"241213120005WARNING |" + message, "1241213120005INFO    |00000007A1B2C3D4|" + message,
                                std::string("241213120005WARNING |m")}) {
    // The last input has 22 characters, and 22 + 9 = 31 is less than 47, so the template's full
    // length decides there.
    const size_t need = std::max<size_t>(47, in.size() + 9);
    std::vector<char> out(need + 16, '#');
    std::vector<char> in_buf(in.begin(), in.end());
    in_buf.push_back('\0');
    ASSERT_EQ(DLogLineFormat(in_buf.data(), out.data()), D_SUCCESS);
    // The first byte past the documented size must still hold the fill character.
    EXPECT_EQ(out[need], '#') << in;
    // In these forms the text grows by 8 characters: 29 - 21 with a two-digit year, 47 - 39 with a
    // counter. The terminator makes it 9.
    EXPECT_EQ(std::string(out.data()).size() + 1, std::min(need, in.size() + 9)) << in;
  }
}

TEST(LogLineFormat, NullArguments) {
  char buf[64] = {};
  EXPECT_THAT(DLogLineFormat(nullptr, buf), vq_test::IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DLogLineFormat(buf, nullptr), vq_test::IsCode(D_INVALID_PARAM));
}

}  // namespace
