// SPDX-License-Identifier: Apache-2.0
#include "hsm/validators.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "files/file_reader.h"
#include "stores/catalogue.h"
#include "stores/workstation_env.h"

namespace velkorcon {
namespace {

// The first alternative accepts an empty field. Each number may have leading zeros up to three
// digits, so 010 passes, while 256 fails because 25 may be followed only by 0 to 5.
constexpr const char* kIpv4Pattern =
    "^$|^(([0-9]{1}|[0-9]{2}|[0-1][0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}"
    "([0-9]{1}|[0-9]{2}|[0-1][0-9]{2}|2[0-4][0-9]|25[0-5])$";
// Each mark is optional by itself, so 123.456.789-09 and 12345678909 both match. The pattern looks
// at the form alone and computes no check digits.
constexpr const char* kCpfPattern = "^[0-9]{3}\\.?[0-9]{3}\\.?[0-9]{3}-?[0-9]{2}$";
// The first twelve places take letters or digits and the last two digits only: AB.123.CD4/5EF0-09
// matches, with or without its marks.
constexpr const char* kCnpjPattern =
    "^[A-Za-z0-9]{2}\\.?[A-Za-z0-9]{3}\\.?[A-Za-z0-9]{3}/?[A-Za-z0-9]{4}-?[0-9]{2}$";
constexpr const char* kLibusbSoname = "libusb-1.0.so.0";

std::unique_ptr<wxRegEx> Compile(const char* pattern) {
  return std::make_unique<wxRegEx>(wxString::FromUTF8(pattern), wxRE_EXTENDED);
}

// Matches looks for the pattern anywhere in the text; it is the ^ and $ in the patterns that make
// this a test of the whole. A pattern that did not compile matches nothing.
bool MatchesWhole(const std::unique_ptr<wxRegEx>& re, const std::string& text) {
  return re->IsValid() && re->Matches(wxString::FromUTF8(text));
}

// The HSM address goes as it is to the system's name look-up (IPv4 only,
// no service): a host name or a dotted address. "_", "+" and "~" can name
// a host a hosts file lists. No program reads a port, user or path out of
// the address: "host:4433", "user@host" or a URL is looked up whole as one
// name, never as that host, so the field takes none of them. A
// load-balance server's address goes to the same look-up, alone (its port
// is the next word of its list file), so a row takes the same characters.
const std::string kHostNameMarks = "-._+~";

// The ASCII characters each kind takes; nothing past ASCII is taken but by
// the user name, which takes everything but its separator.
bool Takes(FieldText kind, unsigned char c) {
  // Plain range comparisons keep the answer independent of the locale, which isalnum would not.
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (kind) {
    case FieldText::kHost:
    case FieldText::kListAddress: return alnum || kHostNameMarks.find(static_cast<char>(c)) != std::string::npos;
    case FieldText::kIpv4Address: return (c >= '0' && c <= '9') || c == '.';
    case FieldText::kTaxId: return alnum || c == '.' || c == '/' || c == '-';
    case FieldText::kHsmUser: return c != '@' && c != 0;
  }
  return false;
}

// The length of the UTF-8 sequence at `at`, 0 for a byte that starts none.
size_t SequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  if (lead < 0x80) return 1;
  // Lead bytes start at C2 because C0 and C1 could only encode ASCII in a longer form, and stop at
  // F4 because Unicode ends at U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  // A sequence cut off by the end of the text counts as no sequence, which also keeps the loop
  // below inside the string.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

// Writes exactly `digits` digits, the highest first, padded with zeros: Hex(0xE9, 4) starts at
// shift 12 and gives 00E9. Bits above the asked digits are dropped.
std::string Hex(unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  return out;
}

// Expects one sequence that SequenceLength accepted; the default case reads four bytes, so an
// empty string must not get here. For "é", bytes C3 A9, it computes (0x03 << 6) | 0x29 = 0xE9.
unsigned CodePoint(const std::string& character) {
  const auto byte = [&character](size_t i) { return static_cast<unsigned char>(character[i]); };
  switch (character.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
  }
}

std::string CodeText(unsigned code) { return "U+" + Hex(code, code > 0xFFFF ? 6 : 4); }

constexpr uint32_t kRsaIds[] = {4, 5, 6, 11, 121, 122, 123, 124, 126, 127, 128, 129, 130, 131};
// The bit that sets the public form of an identifier apart; kRsaIds lists the values without it.
constexpr uint32_t kPublicKeyFlag = 0x80000000u;

// stat follows symbolic links, so a library name that links to a regular file counts, and a link
// whose target is gone does not.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders of an ld.so.conf file, following its "include" lines once.
void ReadLdConf(const std::string& path, std::vector<std::string>* out, std::set<std::string>* seen, int depth) {
  // `seen` stops files that include each other from looping and keeps one file from adding its
  // folders twice. The depth is tested first, so a file reached too deep is not marked as seen and
  // can still be read through a shorter chain.
  if (depth > 4 || !seen->insert(path).second) return;
  // The loader's configuration: short lines, a regular file only.
  constexpr size_t kLdConfLimit = 1 << 20;
  std::string text;
  // A file that cannot be read adds no folders and the search goes on without it.
  if (vq::platform::ReadWholeFile(path, kLdConfLimit, &text) != 0) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first == "include") {
      std::string pattern;
      while (words >> pattern) {
        if (pattern[0] != '/') pattern = "/etc/" + pattern;
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
          // glob returns its matches sorted, and each is read in full before the next, so the
          // folders keep that order in `out`.
          for (size_t i = 0; i < found.gl_pathc; ++i) ReadLdConf(found.gl_pathv[i], out, seen, depth + 1);
        }
        ::globfree(&found);
      }
    } else if (first[0] == '/') {
      // Only an absolute path is taken as a folder; a line that starts with any other word is
      // passed over.
      out->push_back(first);
    }
  }
}

}  // namespace

std::unique_ptr<wxRegEx> GetIpv4Regex() { return Compile(kIpv4Pattern); }
std::unique_ptr<wxRegEx> GetCpfRegex() { return Compile(kCpfPattern); }
std::unique_ptr<wxRegEx> GetCnpjRegex() { return Compile(kCnpjPattern); }

bool IsCpfOrCnpj(const std::string& text) {
  return MatchesWhole(GetCpfRegex(), text) || MatchesWhole(GetCnpjRegex(), text);
}

// Walks the text one UTF-8 sequence at a time. A broken byte is returned alone for every kind, a
// single byte is put to Takes, and a longer sequence passes for kHsmUser only. For kHost, "café:1"
// gives "é", not ":", since the first refusal ends the walk.
std::string FirstRefusedCharacter(const std::string& text, FieldText kind) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) return text.substr(at, 1);
    if (length == 1 ? !Takes(kind, static_cast<unsigned char>(text[at])) : kind != FieldText::kHsmUser)
      return text.substr(at, length);
    at += length;
  }
  return std::string();
}

std::string CharacterName(const std::string& character) {
  if (character.empty()) return std::string();
  const unsigned char first = static_cast<unsigned char>(character[0]);
  // A lone byte from 0x80 up is what FirstRefusedCharacter returns for broken UTF-8. It has to be
  // caught before CodePoint, which would take it for a character of that number.
  if (character.size() == 1 && first >= 0x80)
    return FillIn(Tr("the byte 0x%s, which is no UTF-8 text"), {Hex(first, 2)});
  if (character == " ") return Tr("a blank");
  const unsigned code = CodePoint(character);
  // Control characters are named by code alone because they show nothing or disturb the message.
  // The range from 0x80 to 0x9F arrives as two-byte sequences.
  if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0))
    return FillIn(Tr("the control character %s"), {CodeText(code)});
  if (code < 0x80) return "\"" + character + "\"";
  // Outside ASCII the code is added because such a character can look just like an ASCII one: "é"
  // is named as "é" (U+00E9).
  return "\"" + character + "\" (" + CodeText(code) + ")";
}

// Judges characters alone, not the form of the value: "999.1" passes as kIpv4Address, as the
// ranges of the numbers are in the pattern of GetIpv4Regex. In each message the three %s stand for
// the field, its text and the refused character, in that order.
std::string FieldCharacterRefusal(const std::string& field, const std::string& text, FieldText kind) {
  const std::string refused = FirstRefusedCharacter(text, kind);
  if (refused.empty()) return std::string();
  const std::string named = CharacterName(refused);
  switch (kind) {
    case FieldText::kHost:
      return FillIn(Tr("%s: \"%s\" holds %s, which no program that reads the HSM address takes. The PKCS#11 "
                       "module, the OpenSSL engine and this console take a host name or an IPv4 address alone: "
                       "letters (a to z, A to Z), digits, \"-\" and \".\" (also \"_\", \"+\" and \"~\", as a hosts "
                       "file may name a host). They connect to its port 4433: no port, user, path or IPv6 address "
                       "goes here."),
                    {field, text, named});
    case FieldText::kListAddress:
      return FillIn(Tr("%s: \"%s\" holds %s, which the address of a load-balance server does not take. The library "
                       "looks the address up alone, as written, as a host name or an IPv4 address, and connects to "
                       "the port that follows it in the list file (4433 for a row added here). The address takes "
                       "letters (a to z, A to Z), digits, \"-\" and \".\" (also \"_\", \"+\" and \"~\", as a hosts "
                       "file may name a host): no port, user, path, URL or IPv6 address goes here."),
                    {field, text, named});
    case FieldText::kIpv4Address:
      return FillIn(Tr("%s: \"%s\" holds %s, which an IPv4 address cannot hold. It takes digits and \".\" only, "
                       "four numbers from 0 to 255 such as 10.0.0.5."),
                    {field, text, named});
    case FieldText::kTaxId:
      return FillIn(Tr("%s: \"%s\" holds %s, which a CPF or CNPJ cannot hold. It takes letters, digits, \".\", "
                       "\"/\" and \"-\"."),
                    {field, text, named});
    case FieldText::kHsmUser:
      return FillIn(Tr("%s: \"%s\" holds %s, which an HSM user name cannot hold here: the stored login parts the "
                       "user from the HSM's address at the first \"@\"."),
                    {field, text, named});
  }
  return std::string();
}

// Checks run from characters to blanks at the ends to length, and the first failure gives the
// message. Characters are judged in the key name only; `certificate_name` serves for the length,
// and must be the key name plus a suffix for the sum below to hold.
std::string HsmKeyNameRefusal(const std::string& key_name, const std::string& certificate_name) {
  // The HSM's object names: at most 32 bytes of printable ASCII without
  // " ' = ; # $ \ and without a blank at either end. Refused by the HSM only
  // once the key is made, the certificate's name would take the key back.
  static const std::string kRefused = "\"'=;#$\\";
  for (size_t at = 0; at < key_name.size();) {
    const size_t length = SequenceLength(key_name, at);
    const unsigned char c = static_cast<unsigned char>(key_name[at]);
    // A length of 0 is a broken byte and one above 1 is a character outside ASCII; both are
    // refused, so the other tests see ASCII only.
    if (length != 1 || c < 0x20 || c == 0x7F || kRefused.find(static_cast<char>(c)) != std::string::npos) {
      const std::string character = key_name.substr(at, length == 0 ? 1 : length);
      return FillIn(Tr("The key name \"%s\" holds %s, which the name of an object on the HSM cannot hold (it "
                       "takes letters, digits, blanks and the marks other than \" ' = ; # $ and \\). Nothing "
                       "was sent to the HSM."),
                    {key_name, CharacterName(character)});
    }
    at += length;
  }
  // front and back need a text that is not empty; an empty key name is not refused at this step.
  if (!key_name.empty() && (key_name.front() == ' ' || key_name.back() == ' ')) {
    return FillIn(Tr("The key name \"%s\" begins or ends with a blank, which the name of an object on the HSM "
                     "cannot. Nothing was sent to the HSM."),
                  {key_name});
  }
  constexpr size_t kMaxObjectName = 32;
  if (certificate_name.size() > kMaxObjectName) {
    // The suffix takes its share of the 32: a key name of 30 with a suffix of 4 makes 34, and the
    // message then offers 32 - 4 = 28. Were the certificate name shorter than the key name, this
    // unsigned difference would wrap.
    const size_t suffix = certificate_name.size() - key_name.size();
    return FillIn(Tr("The key name \"%s\" is too long: the HSM keeps its certificate as \"%s\", %s characters, "
                     "and an object name on the HSM takes at most 32. A key name of at most %s characters fits. "
                     "Nothing was sent to the HSM."),
                  {key_name, certificate_name, std::to_string(certificate_name.size()),
                   std::to_string(kMaxObjectName - suffix)});
  }
  return std::string();
}

std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> parts;
  // getline gives an empty part between two separators but nothing once the text is used up:
  // "a,,b" gives three parts, "a," gives one.
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

void BytesToHex(const uint8_t* bytes, size_t count, char* destination) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The high half of each byte goes first, so 0x3C becomes "3C". With a count of 0 only the
  // closing zero byte is written.
  for (size_t i = 0; i < count; ++i) {
    destination[2 * i] = kHex[bytes[i] >> 4];
    destination[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  destination[2 * count] = '\0';
}

std::string BytesToHex(const uint8_t* bytes, size_t count) {
  // The extra character makes room for the zero byte the other overload writes; the resize then
  // takes it off, so the string's size is the digits alone.
  std::string out(2 * count + 1, '\0');
  BytesToHex(bytes, count, out.data());
  out.resize(2 * count);
  return out;
}

bool IsRsaAlgorithm(uint32_t algorithm) {
  // Clearing the top bit lets one list serve both forms: 0x80000004 and 4 both compare as 4.
  const uint32_t id = algorithm & ~kPublicKeyFlag;
  for (uint32_t rsa : kRsaIds) {
    if (id == rsa) return true;
  }
  return false;
}

// With neither name in force the value falls back to an empty text, which gives the same answer as
// an empty path: false.
bool IsLoadBalancingEnabled() {
  // The library takes the older name only where the new one is not in
  // force; a list path in force that is empty is no list.
  return !EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST").value_or("").empty();
}

// The order is that of the search: the environment first, then the configured folders, then the
// system ones. Folders are not tested for existence and may appear more than once.
std::vector<std::string> LibrarySearchFolders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr) {
    // Empty entries mean the current folder to the loader.
    std::string list = path;
    size_t start = 0;
    // The bound includes the end of the list so that an empty last entry is kept: "/a:" gives "/a"
    // and ".", and a variable set to an empty text gives "." alone.
    while (start <= list.size()) {
      const size_t end = list.find_first_of(":;", start);
      const std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      folders.push_back(entry.empty() ? "." : entry);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::set<std::string> seen;
  ReadLdConf("/etc/ld.so.conf", &folders, &seen, 0);
#if defined(__x86_64__)
  // The folder named after the processor follows the target the console is built for.
  folders.push_back("/lib/x86_64-linux-gnu");
  folders.push_back("/usr/lib/x86_64-linux-gnu");
#elif defined(__aarch64__)
  folders.push_back("/lib/aarch64-linux-gnu");
  folders.push_back("/usr/lib/aarch64-linux-gnu");
#endif
  for (const char* folder : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) folders.push_back(folder);
  return folders;
}

// The first folder that holds the file ends the search; an empty list gives false.
bool IsLibusbInstalledIn(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (IsFile(folder + "/" + kLibusbSoname)) return true;
  }
  return false;
}

// The folders are gathered anew on each call, so a library or a configuration line added while the
// console runs is noticed.
bool IsLibusbInstalled() { return IsLibusbInstalledIn(LibrarySearchFolders()); }

}  // namespace velkorcon
