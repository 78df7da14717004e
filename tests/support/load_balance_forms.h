// SPDX-License-Identifier: Apache-2.0
// load_balance_forms.h - load-balance list files as people write them by
// hand, each with the servers the library must read from it. Shared by the
// library's reader tests and the graphical console's editor tests, so both
// programs are held to the same reading.
#ifndef VQ_TESTS_SUPPORT_LOAD_BALANCE_FORMS_H
#define VQ_TESTS_SUPPORT_LOAD_BALANCE_FORMS_H

#include <string>
#include <utility>
#include <vector>

namespace vq_test {

struct LoadBalanceForm {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, int>> servers;  // address, port
};

inline std::vector<LoadBalanceForm> LoadBalanceForms() {
  const std::vector<std::pair<std::string, int>> two = {{"10.0.0.11", 5000}, {"10.0.0.12", 5001}};
  return {
      {"one server a line, CR LF", "10.0.0.11 5000\r\n10.0.0.12 5001\r\n", two},
      {"one server a line, LF", "10.0.0.11 5000\n10.0.0.12 5001\n", two},
      {"a tab between address and port", "10.0.0.11\t5000\n10.0.0.12\t5001\n", two},
      {"one value a line", "10.0.0.11\n5000\n10.0.0.12\n5001\n", two},
      {"blanks around, a blank line, no final break", "  10.0.0.11   5000\n\n10.0.0.12 5001", two},
      {"all on one line", "10.0.0.11 5000 10.0.0.12 5001\n", two},
      {"a UTF-8 byte-order mark first, as editors save it", "\xEF\xBB\xBF" "10.0.0.11 5000\r\n10.0.0.12 5001\r\n", two},
  };
}

}  // namespace vq_test

#endif  // VQ_TESTS_SUPPORT_LOAD_BALANCE_FORMS_H
