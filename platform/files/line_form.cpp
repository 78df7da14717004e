// SPDX-License-Identifier: Apache-2.0
#include "files/line_form.h"

#include <algorithm>
#include <unordered_map>

namespace vq::platform {

// Indexes the read lines by body, then walks `lines` once, giving each the ending of the first
// equal read line not before `next`.
std::string LinesInForm(const std::vector<std::string_view>& lines, const std::vector<ReadLine>& read,
                        std::string_view fallback, bool last_ended) {
  std::unordered_map<std::string_view, std::vector<size_t>> at;
  size_t size = 0;
  for (size_t i = 0; i < read.size(); ++i) at[read[i].body].push_back(i);
  for (std::string_view line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    text.append(lines[i]);
    const bool last = i + 1 == lines.size();
    if (last && !last_ended) break;
    std::string_view ending = fallback;
    if (const auto found = at.find(lines[i]); found != at.end()) {
      // Indices were pushed in ascending order, as the search needs: with "x" read at 0 and 2 and
      // `next` at 1, it finds 2.
      const auto it = std::lower_bound(found->second.begin(), found->second.end(), next);
      if (it != found->second.end()) {
        next = *it + 1;
        // An unended read line that now has a line after it keeps `fallback`, or the two would
        // join.
        if (!read[*it].end.empty() || last) ending = read[*it].end;
      }
    }
    text.append(ending);
  }
  return text;
}

}  // namespace vq::platform
