// SPDX-License-Identifier: Apache-2.0
#include "vq_csp_ini.h"

#include "files/profile_ini.h"

namespace vq {
namespace {

// Reads container lines of the form name=signature;exchange and tells a writer beforehand whether
// a line would read back unchanged. ParseCspContainerLine is the reading side; CspContainerFault
// checks separate parts and CspContainerValueFault a whole value, both starting with NameFault.
// The checks mirror the parser's splitting and trimming, so a change to one side has to be made on
// the other too. CspLogLevelOfDebug stands apart and maps the file's debug numbers to log levels.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Looks at both ends, since TrimBlanks takes blanks off the front as well as the back.
bool BlankAtEnd(std::string_view s) { return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back())); }

// What every part of a line must hold to come back as it went in: the
// reader splits the file at line ends and the section buffer at NULs.
CspLineFault TextFault(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return CspLineFault::kLineBreak;
  if (s.find('\0') != std::string_view::npos) return CspLineFault::kNul;
  return CspLineFault::kNone;
}

CspLineFault NameFault(std::string_view name) {
  // The empty case has to come first because front() is called below. Only the first fault found
  // is reported: "#a=b" gives kEqualsInName, as '=' is looked for before the opening mark.
  if (name.empty()) return CspLineFault::kNoName;
  if (const CspLineFault fault = TextFault(name); fault != CspLineFault::kNone) return fault;
  if (name.size() > kCspMaxContainerName) return CspLineFault::kNameTooLong;
  if (name.find('=') != std::string_view::npos) return CspLineFault::kEqualsInName;
  // A line is a comment or a group header by its first character after
  // any blanks: a blank in front is refused below.
  if (name.front() == '#' || name.front() == ';' || name.front() == '[') return CspLineFault::kMarkFirst;
  if (BlankAtEnd(name)) return CspLineFault::kBlankAtEnd;
  return CspLineFault::kNone;
}

}  // namespace

bool ParseCspContainerLine(std::string_view line, CspContainerLine* out) {
  // Trimming before the comment test makes "  # web01=s;e" a comment too.
  line = TrimBlanks(line);
  if (line.empty() || line.front() == ';' || line.front() == '#') return false;
  std::string_view name, value;
  if (!vq::platform::SplitProfileLine(line, &name, &value)) return false;
  const size_t semi = value.find(';');
  // The fields are views into the caller's line, so its text must outlive them. On a false return
  // out has not been written.
  out->name = name;
  // "web01 = s ; e" gives "s" and "e". "s;e;f" gives "s" and "e;f", because only the first ';'
  // parts the ids.
  out->signature_key = TrimBlanks(semi == std::string_view::npos ? value : value.substr(0, semi));
  out->exchange_key = semi == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(semi + 1));
  return true;
}

CspLineFault CspContainerFault(std::string_view name, std::string_view signature_key,
                               std::string_view exchange_key) {
  if (const CspLineFault fault = NameFault(name); fault != CspLineFault::kNone) return fault;
  for (std::string_view id : {signature_key, exchange_key}) {
    if (const CspLineFault fault = TextFault(id); fault != CspLineFault::kNone) return fault;
    if (id.size() > kCspMaxKeyId) return CspLineFault::kKeyIdTooLong;
    if (BlankAtEnd(id)) return CspLineFault::kBlankAtEnd;
  }
  // Only the signature key id is tested: a ';' there would become the separator, while one in the
  // exchange key id comes after the split and survives.
  if (signature_key.find(';') != std::string_view::npos) return CspLineFault::kSemicolonInSignatureKey;
  return CspLineFault::kNone;
}

CspLineFault CspContainerValueFault(std::string_view name, std::string_view value) {
  if (const CspLineFault fault = NameFault(name); fault != CspLineFault::kNone) return fault;
  if (const CspLineFault fault = TextFault(value); fault != CspLineFault::kNone) return fault;
  if (BlankAtEnd(value)) return CspLineFault::kBlankAtEnd;
  const size_t semi = value.find(';');
  // Splits and trims as the parser does, so the limit applies to the ids as they are read. In "s ;
  // e" the inner blanks do not count towards the 80 bytes.
  const std::string_view sig = TrimBlanks(semi == std::string_view::npos ? value : value.substr(0, semi));
  const std::string_view exc = semi == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(semi + 1));
  if (sig.size() > kCspMaxKeyId || exc.size() > kCspMaxKeyId) return CspLineFault::kKeyIdTooLong;
  return CspLineFault::kNone;
}

const char* CspLineFaultText(CspLineFault fault) {
  switch (fault) {
    case CspLineFault::kNone: return "";
    case CspLineFault::kNoName: return "a container needs a name";
    case CspLineFault::kNameTooLong: return "its name is longer than the file holds (255 bytes)";
    case CspLineFault::kKeyIdTooLong: return "a key id is longer than the file holds (80 bytes)";
    case CspLineFault::kLineBreak: return "it holds a line break, which would end its line in the file";
    case CspLineFault::kNul: return "it holds a NUL character";
    case CspLineFault::kEqualsInName: return "its name holds '=', which ends a container's name in the file";
    case CspLineFault::kMarkFirst:
      return "its name begins with '#', ';' or '[', which the file reads as a comment or a group";
    case CspLineFault::kBlankAtEnd: return "its name or a key id begins or ends with a blank, which the file leaves out";
    case CspLineFault::kSemicolonInSignatureKey:
      return "its signature key id holds ';', which parts the two key ids in the file";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

bool CspLogLevelOfDebug(int64_t value, int32_t* level) {
  switch (value) {
    case 0:
    case 1:
    case 2:
    case 1000:
      *level = static_cast<int32_t>(value);
      return true;
    case 3:
    case 4:
      *level = 2;
      // The library's 3 and 4 fold into the provider's debug level, 2.
      return true;
    case -1:
      *level = 1000;
      return true;
    default:
      // level is left unwritten here, so the caller needs a value of its own.
      return false;
  }
}

}  // namespace vq
