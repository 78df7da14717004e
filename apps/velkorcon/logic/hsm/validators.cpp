// SPDX-License-Identifier: Apache-2.0
#include "hsm/validators.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "files/file_reader.h"
#include "stores/workstation_env.h"

namespace velkorcon {
namespace {

constexpr const char* kUrlPattern = "([a-zA-Z0-9@:%._\\+~#?&//=]*)";
constexpr const char* kIpv4Pattern =
    "^$|^(([0-9]{1}|[0-9]{2}|[0-1][0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}"
    "([0-9]{1}|[0-9]{2}|[0-1][0-9]{2}|2[0-4][0-9]|25[0-5])$";
constexpr const char* kCpfPattern = "^[0-9]{3}\\.?[0-9]{3}\\.?[0-9]{3}-?[0-9]{2}$";
constexpr const char* kCnpjPattern =
    "^[A-Za-z0-9]{2}\\.?[A-Za-z0-9]{3}\\.?[A-Za-z0-9]{3}/?[A-Za-z0-9]{4}-?[0-9]{2}$";
constexpr const char* kLibusbSoname = "libusb-1.0.so.0";

std::unique_ptr<wxRegEx> Compile(const char* pattern) {
  return std::make_unique<wxRegEx>(wxString::FromUTF8(pattern), wxRE_EXTENDED);
}

bool MatchesWhole(const std::unique_ptr<wxRegEx>& re, const std::string& text) {
  return re->IsValid() && re->Matches(wxString::FromUTF8(text));
}

wxArrayString Characters(const std::string& chars) {
  wxArrayString out;
  for (char c : chars) out.Add(wxString(c));
  return out;
}

const std::string kDigits = "0123456789";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr uint32_t kRsaIds[] = {4, 5, 6, 11, 121, 122, 123, 124, 126, 127, 128, 129, 130, 131};
constexpr uint32_t kPublicKeyFlag = 0x80000000u;

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders of an ld.so.conf file, following its "include" lines once.
void ReadLdConf(const std::string& path, std::vector<std::string>* out, std::set<std::string>* seen, int depth) {
  if (depth > 4 || !seen->insert(path).second) return;
  // The loader's configuration: short lines, a regular file only.
  constexpr size_t kLdConfLimit = 1 << 20;
  std::string text;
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
          for (size_t i = 0; i < found.gl_pathc; ++i) ReadLdConf(found.gl_pathv[i], out, seen, depth + 1);
        }
        ::globfree(&found);
      }
    } else if (first[0] == '/') {
      out->push_back(first);
    }
  }
}

}  // namespace

std::unique_ptr<wxRegEx> GetUrlRegex() { return Compile(kUrlPattern); }
std::unique_ptr<wxRegEx> GetIpv4Regex() { return Compile(kIpv4Pattern); }
std::unique_ptr<wxRegEx> GetCpfRegex() { return Compile(kCpfPattern); }
std::unique_ptr<wxRegEx> GetCnpjRegex() { return Compile(kCnpjPattern); }

bool IsCpfOrCnpj(const std::string& text) {
  return MatchesWhole(GetCpfRegex(), text) || MatchesWhole(GetCnpjRegex(), text);
}

wxArrayString IpAddressCharacters() { return Characters(kDigits + "."); }
wxArrayString HostCharacters() { return Characters(kDigits + ".:/@%_+~#=" + kLower + kUpper); }
wxArrayString TaxIdCharacters() { return Characters(kDigits + kUpper + kLower + "./-"); }
wxArrayString NameExcludedCharacters() { return Characters("-/\\;:=\"'"); }

std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

void BytesToHex(const uint8_t* bytes, size_t count, char* destination) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    destination[2 * i] = kHex[bytes[i] >> 4];
    destination[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  destination[2 * count] = '\0';
}

std::string BytesToHex(const uint8_t* bytes, size_t count) {
  std::string out(2 * count + 1, '\0');
  BytesToHex(bytes, count, out.data());
  out.resize(2 * count);
  return out;
}

bool IsRsaAlgorithm(uint32_t algorithm) {
  const uint32_t id = algorithm & ~kPublicKeyFlag;
  for (uint32_t rsa : kRsaIds) {
    if (id == rsa) return true;
  }
  return false;
}

bool IsLoadBalancingEnabled() {
  // The library takes the older name only where the new one is not in
  // force; a list path in force that is empty is no list.
  return !EnvironmentValueInForce("HSM_LOAD_BALANCE_LIST", "MIRVAX_LOAD_BALANCE_LIST").value_or("").empty();
}

std::vector<std::string> LibrarySearchFolders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr) {
    // Empty entries mean the current folder to the loader.
    std::string list = path;
    size_t start = 0;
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
  folders.push_back("/lib/x86_64-linux-gnu");
  folders.push_back("/usr/lib/x86_64-linux-gnu");
#elif defined(__aarch64__)
  folders.push_back("/lib/aarch64-linux-gnu");
  folders.push_back("/usr/lib/aarch64-linux-gnu");
#endif
  for (const char* folder : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) folders.push_back(folder);
  return folders;
}

bool IsLibusbInstalledIn(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (IsFile(folder + "/" + kLibusbSoname)) return true;
  }
  return false;
}

bool IsLibusbInstalled() { return IsLibusbInstalledIn(LibrarySearchFolders()); }

}  // namespace velkorcon
