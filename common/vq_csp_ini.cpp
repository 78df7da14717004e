// SPDX-License-Identifier: Apache-2.0
#include "vq_csp_ini.h"

#include "profile_ini.h"

namespace vq {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseCspContainerLine(std::string_view line, CspContainerLine* out) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() == ';' || line.front() == '#') return false;
  std::string_view name, value;
  if (!vq::platform::SplitProfileLine(line, &name, &value)) return false;
  const size_t semi = value.find(';');
  out->name = name;
  out->signature_key = TrimBlanks(semi == std::string_view::npos ? value : value.substr(0, semi));
  out->exchange_key = semi == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(semi + 1));
  return true;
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
      return true;
    case -1:
      *level = 1000;
      return true;
    default:
      return false;
  }
}

}  // namespace vq
