// SPDX-License-Identifier: Apache-2.0
// validators.h - stateless checks and text helpers the pages share: the
// address and tax-number patterns, the characters each kind of field
// admits, a splitter, a hexadecimal encoder, the RSA algorithm test and two
// quick tests of the workstation. Nothing here shows anything.
#ifndef VELKORCON_VALIDATORS_H
#define VELKORCON_VALIDATORS_H

#include <wx/regex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkorcon {

// Compiled with the extended syntax, case-sensitive. Callers match a whole
// field text; the anchored patterns decide on the whole text.
std::unique_ptr<wxRegEx> GetIpv4Regex();
std::unique_ptr<wxRegEx> GetCpfRegex();
std::unique_ptr<wxRegEx> GetCnpjRegex();
bool IsCpfOrCnpj(const std::string& text);

// The kinds of text field whose characters are checked. A field keeps what
// is typed (no key is dropped as it is typed); a text holding a character
// its kind does not take is refused on Apply, with words naming the field
// and the character (FieldCharacterRefusal).
enum class FieldText {
  kHost,          // an HSM address: a host name or IPv4 address, letters, digits and - . _ + ~
  kListAddress,   // a load-balance row's address: what kHost takes (its port is a word of its own)
  kIpv4Address,   // the device's network settings: digits and "."
  kTaxId,         // CPF/CNPJ: letters, digits, ".", "/" and "-"
  kHsmUser,       // the HSM user of the stored login: anything but "@"
};

// The first character (the whole UTF-8 sequence; a byte that starts none
// alone) of `text` that a field of that kind does not take; empty when it
// takes them all.
std::string FirstRefusedCharacter(const std::string& text, FieldText kind);
// A character as the words of a refusal name it: "-" in quotes, a blank,
// a control character or a byte that is no UTF-8 by its code.
std::string CharacterName(const std::string& character);
// The refusal of `text` in the field labelled `field`, naming the field and
// the first character it does not take; empty when the text is taken.
std::string FieldCharacterRefusal(const std::string& field, const std::string& text, FieldText kind);

// The refusal of a key name whose key or certificate (`certificate_name`,
// the key's name and its suffix) the HSM would not take, naming the
// character or the length; empty when both are taken.
std::string HsmKeyNameRefusal(const std::string& key_name, const std::string& certificate_name);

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
