// SPDX-License-Identifier: Apache-2.0
// A file's lines written again in the form they were read in: each line
// keeps its own ending, a repeated line included (the expected texts are
// the files' own bytes).
#include "files/line_form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using vq::platform::LinesInForm;
using vq::platform::ReadLine;

// The file's lines with their endings, split here apart from the writers.
std::vector<ReadLine> Split(std::string_view text) {
  std::vector<ReadLine> out;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      out.push_back({text, ""});
      break;
    }
    const bool cr = lf > 0 && text[lf - 1] == '\r';
    out.push_back({text.substr(0, cr ? lf - 1 : lf), text.substr(cr ? lf - 1 : lf, cr ? 2 : 1)});
    text.remove_prefix(lf + 1);
  }
  return out;
}

TEST(LineForm, EachLineKeepsItsOwnEndingARepeatedOneToo) {
  const struct {
    const char* name;
    std::string read;
    std::vector<std::string_view> lines;  // the lines written again
    std::string written;
  } rows[] = {
      {"unchanged", "a\r\nb\na\n", {"a", "b", "a"}, "a\r\nb\na\n"},
      {"a repeated comment and blank lines", "[general]\r\n; note\r\nhost=a\n; note\n\r\n\nport=1\n",
       {"[general]", "; note", "host=a", "; note", "", "", "port=1"},
       "[general]\r\n; note\r\nhost=a\n; note\n\r\n\nport=1\n"},
      {"the first of two gone", "a\r\nb\na\n", {"b", "a"}, "b\na\n"},
      {"a line between two equal ones changed", "x\r\nmid\nx\n", {"x", "new", "x"}, "x\r\nnew\r\nx\n"},
      {"three equal lines, the middle one gone", "z\nz\r\nz", {"z", "z"}, "z\nz"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ReadLine> read = Split(row.read);
    const bool last_ended = row.written.empty() || row.written.back() == '\n';
    EXPECT_EQ(LinesInForm(row.lines, read, "\r\n", last_ended), row.written);
  }
}

}  // namespace
