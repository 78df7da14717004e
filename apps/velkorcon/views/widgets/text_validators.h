// SPDX-License-Identifier: Apache-2.0
// text_validators.h - the character filters of the console's text fields:
// addresses, host names, tax numbers (include lists) and names (exclude
// list).
#ifndef VELKORCON_TEXT_VALIDATORS_H
#define VELKORCON_TEXT_VALIDATORS_H

#include <wx/valtext.h>

namespace velkorcon {

wxTextValidator IpAddressValidator();
wxTextValidator HostValidator();
wxTextValidator TaxIdValidator();
wxTextValidator NameValidator();

}  // namespace velkorcon

#endif  // VELKORCON_TEXT_VALIDATORS_H
