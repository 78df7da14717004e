// SPDX-License-Identifier: Apache-2.0
#include "stores/catalogue.h"

#include <wx/intl.h>
#include <wx/string.h>

namespace velkorcon {

std::string Tr(const char* text) { return std::string(wxGetTranslation(wxString::FromUTF8(text)).utf8_str()); }

}  // namespace velkorcon
