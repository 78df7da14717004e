// SPDX-License-Identifier: Apache-2.0
// form_fields.h - the fields of an HTML form post ("a=1&b=x%20y") as a test
// service reads them, decoded by hand so the tests check the client's
// encoding with code of their own.
#ifndef VQ_TEST_FORM_FIELDS_H
#define VQ_TEST_FORM_FIELDS_H

#include <cstddef>
#include <map>
#include <string>

namespace vq_test {

// One field value with its %XX escapes decoded.
inline std::string FormUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every field of the body by name; a field without "=" has an empty value.
inline std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(start, end - start);
    const size_t eq = field.find('=');
    fields[field.substr(0, eq)] = eq == std::string::npos ? "" : FormUnescape(field.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

}  // namespace vq_test

#endif  // VQ_TEST_FORM_FIELDS_H
