// SPDX-License-Identifier: Apache-2.0
// oathtool.h - runs Debian's oathtool, the outside reference for HOTP and
// TOTP values in the OATH tests. A missing tool fails the test that needs
// it (the empty answer never equals an OTP). Header-only.
#pragma once

#include <cstdio>
#include <string>

namespace vq_test {

// The tool's answer (first line, without its newline) to the arguments
// given, e.g. "--hotp -d 6 -c 5 <hex seed>"; empty when it cannot run.
inline std::string Oathtool(const std::string& args) {
  const std::string cmd = "oathtool " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  std::string out = fgets(line, sizeof(line), p) != nullptr ? line : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vq_test
