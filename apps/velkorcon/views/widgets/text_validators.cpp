// SPDX-License-Identifier: Apache-2.0
#include "widgets/text_validators.h"

#include "hsm/validators.h"

namespace velkorcon {
namespace {

// The returned validator checks single characters against the list, not the form of the whole
// text: allowed characters in a senseless order still pass.
wxTextValidator Including(const wxArrayString& characters) {
  wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
  validator.SetIncludes(characters);
  return validator;
}

}  // namespace

wxTextValidator IpAddressValidator() { return Including(IpAddressCharacters()); }
wxTextValidator HostValidator() { return Including(HostCharacters()); }
wxTextValidator TaxIdValidator() { return Including(TaxIdCharacters()); }

// The reverse rule: whatever is not listed may be entered.
wxTextValidator NameValidator() {
  wxTextValidator validator(wxFILTER_EXCLUDE_CHAR_LIST);
  validator.SetExcludes(NameExcludedCharacters());
  return validator;
}

}  // namespace velkorcon
