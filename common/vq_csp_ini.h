// SPDX-License-Identifier: Apache-2.0
// vq_csp_ini.h - the lines of the provider's configuration file
// "velkor_hsm_csp.ini" that are the provider's own form, read the same way
// by the provider and by the graphical console (the file itself is read
// and written through platform/files/profile_ini.h, whose line rules hold here:
// blanks around '=' and around the line are not part of a name or value).
#ifndef VQ_CSP_INI_H
#define VQ_CSP_INI_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vq {

// Containers the provider holds in each of [containers] and [vs_containers].
inline constexpr size_t kCspMaxContainers = 6000;
// The longest container name and key id the provider reads, in bytes; a
// line with a longer one is left out whole.
inline constexpr size_t kCspMaxContainerName = 255;
inline constexpr size_t kCspMaxKeyId = 80;

struct CspContainerLine {
  std::string_view name;
  std::string_view signature_key;
  std::string_view exchange_key;
};

// "name=<signature key id>;<exchange key id>", split at the first '=' and
// the value's first ';' (blanks around each part left out); a value without
// ';' is all signature key id. False for a line without '=' or a name.
bool ParseCspContainerLine(std::string_view line, CspContainerLine* out);

// Why a container line cannot be written so that every reader of the file
// gives back the name and key ids it was written with; kNone when it can.
// Every program that writes a container line asks this first, so that none
// writes a name its own reader takes apart ("CN=John Doe" read as the
// container "CN", "#old" as a comment, "[x]" as a group).
enum class CspLineFault {
  kNone,
  kNoName,
  kNameTooLong,             // past kCspMaxContainerName
  kKeyIdTooLong,            // past kCspMaxKeyId
  kLineBreak,               // CR or LF: the line would end there
  kNul,                     // the section's lines are NUL-separated
  kEqualsInName,            // the name ends at the first '='
  kMarkFirst,               // '#' or ';' starts a comment, '[' a group
  kBlankAtEnd,              // blanks and tabs at either end are not read
  kSemicolonInSignatureKey, // the key ids are parted at the first ';'
};

// A line made of its parts: name=<signature key id>;<exchange key id>.
CspLineFault CspContainerFault(std::string_view name, std::string_view signature_key,
                               std::string_view exchange_key);
// A line of a name and a whole value as it stands (as a person wrote it,
// blanks around its ';' included): the value must come back as it is, and
// each key id within it fit the provider's limit.
CspLineFault CspContainerValueFault(std::string_view name, std::string_view value);
// The fault in words, for a log line ("its name holds '='...").
const char* CspLineFaultText(CspLineFault fault);

// The provider's log level (0 errors, 1 information, 2 debug, 1000 off) for
// a `debug` value of the file, which takes the provider's own levels and
// the library's (-1 as not set, 3 and 4 as debug). False for any other
// number.
bool CspLogLevelOfDebug(int64_t value, int32_t* level);

}  // namespace vq

#endif  // VQ_CSP_INI_H
