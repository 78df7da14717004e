// SPDX-License-Identifier: Apache-2.0
// eft_reference.h - one answer of tests/support/eft_reference.py, the
// payment methods computed from the standards apart from the simulated HSM
// (fixed arguments only: hexadecimal and digits). Header-only.
#pragma once

#include <cstdio>
#include <string>
#include "test_paths.h"

namespace vq_test {

inline std::string EftReference(const std::string& args) {
  const std::string cmd =
      std::string("/usr/bin/python3 '") + vq_test::SourceDir() + "/tests/support/eft_reference.py' " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  const int status = pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return status == 0 ? out : "FAILED: " + out;
}

}  // namespace vq_test
