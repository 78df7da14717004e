// SPDX-License-Identifier: Apache-2.0
#include "stores/catalogue.h"

#include <wx/intl.h>
#include <wx/string.h>

namespace velkorcon {

// Looks up texts through wxWidgets, with UTF-8 on both sides, and fills their marks.
std::string Tr(const char* text) { return std::string(wxGetTranslation(wxString::FromUTF8(text)).utf8_str()); }

std::string FillIn(std::string text, std::initializer_list<std::string> values) {
  size_t at = 0;
  for (const std::string& value : values) {
    const size_t mark = text.find("%s", at);
    // Values left over are dropped here; marks left over stay in the text.
    if (mark == std::string::npos) break;
    text.replace(mark, 2, value);
    at = mark + value.size();
  }
  return text;
}

}  // namespace velkorcon
