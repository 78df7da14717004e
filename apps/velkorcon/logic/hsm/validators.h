// SPDX-License-Identifier: Apache-2.0
// validators.h - stateless checks and text helpers the pages share: the
// address and tax-number patterns, the characters each kind of field
// admits, a splitter, a hexadecimal encoder, the RSA algorithm test and two
// quick tests of the workstation. Nothing here shows anything.
#ifndef VELKORCON_VALIDATORS_H
#define VELKORCON_VALIDATORS_H

#include <wx/arrstr.h>
#include <wx/regex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkorcon {

// Compiled with the extended syntax, case-sensitive. Callers match a whole
// field text; the anchored patterns decide on the whole text.
std::unique_ptr<wxRegEx> GetUrlRegex();
std::unique_ptr<wxRegEx> GetIpv4Regex();
std::unique_ptr<wxRegEx> GetCpfRegex();
std::unique_ptr<wxRegEx> GetCnpjRegex();
bool IsCpfOrCnpj(const std::string& text);

// The characters of the four text filters, one entry per character: the
// first three list what a field admits, the last what it refuses.
wxArrayString IpAddressCharacters();
wxArrayString HostCharacters();
wxArrayString TaxIdCharacters();
wxArrayString NameExcludedCharacters();

// Parts up to each separator: adjacent separators give an empty part, a
// separator at the very end no empty last part, an empty text no parts.
std::vector<std::string> SplitString(const std::string& text, char separator);

// 2 * count upper-case hexadecimal digits and a zero byte; `destination`
// holds at least 2 * count + 1 bytes.
void BytesToHex(const uint8_t* bytes, size_t count, char* destination);
std::string BytesToHex(const uint8_t* bytes, size_t count);

// The RSA key identifiers, private or public form.
bool IsRsaAlgorithm(uint32_t algorithm);

// Load balancing as the library takes it: the list path in force (the new
// name, else the older one; see EnvironmentValueInForce) is not empty.
bool IsLoadBalancingEnabled();

// Whether "libusb-1.0.so.0" lies where the library's dlopen would find it
// (LD_LIBRARY_PATH, the folders of /etc/ld.so.conf, the system folders);
// only its presence is tested, nothing is loaded.
bool IsLibusbInstalled();
// The same test over the given folders, in order.
bool IsLibusbInstalledIn(const std::vector<std::string>& folders);
std::vector<std::string> LibrarySearchFolders();

}  // namespace velkorcon

#endif  // VELKORCON_VALIDATORS_H
