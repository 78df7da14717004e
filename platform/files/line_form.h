// SPDX-License-Identifier: Apache-2.0
// line_form.h - writing a file's lines again in the form they were read in,
// so a save changes only the lines it changed: each line keeps its own
// ending (CR LF, LF, or none on a last line), as people and other programs
// wrote it.
#ifndef VQ_PLATFORM_LINE_FORM_H
#define VQ_PLATFORM_LINE_FORM_H

#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// One line of a file as read: its text without the ending, and the ending
// it had ("\r\n", "\n", or "" for a last line without one).
struct ReadLine {
  std::string_view body;
  std::string_view end;
};

// `lines` as text: a line equal to one read takes that line's ending (lines
// paired in order, each with the next equal line read), any other line
// takes `fallback`; a read line without an ending keeps none only while it
// is still the last. With `last_ended` false the last line gets no ending.
std::string LinesInForm(const std::vector<std::string_view>& lines, const std::vector<ReadLine>& read,
                        std::string_view fallback, bool last_ended = true);

}  // namespace vq::platform

#endif  // VQ_PLATFORM_LINE_FORM_H
