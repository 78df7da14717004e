// SPDX-License-Identifier: Apache-2.0
// Result codes by name in test output, from the library's own error table:
//
//   EXPECT_THAT(DGetRandom(h, buf, 16), vq_test::IsCode(D_SUCCESS));
//   // Expected: is D_SUCCESS (0)   Actual: -21 (D_CONNECTION_TIMEDOUT_ERROR)
//
// Header-only: compiled into the test binaries that link the library.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "core/error_table.h"

namespace vq_test {

// "D_MORE_DATA (1005)", or "1234 (not listed)".
inline std::string CodeName(int code) {
  const vq::SErrorTable* texts = vq::FindErrorTexts(code);
  return texts != nullptr ? std::string(texts->szErrorCode) + " (" + std::to_string(code) + ")"
                          : std::to_string(code) + " (not listed)";
}

MATCHER_P(IsCode, expected, "is " + CodeName(static_cast<int>(expected))) {
  const int actual = static_cast<int>(arg);
  if (actual != static_cast<int>(expected)) *result_listener << "which is " << CodeName(actual);
  return actual == static_cast<int>(expected);
}

}  // namespace vq_test
