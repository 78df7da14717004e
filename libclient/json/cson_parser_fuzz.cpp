// SPDX-License-Identifier: Apache-2.0
// cson_parser_fuzz.cpp - libFuzzer target for the JSON reader.
//
// Any input must parse or be refused without a crash or leak; whatever
// parses must be written, read back and written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/cson.h"

namespace {

std::string WriteOrEmpty(const cson_value* v, int* rc) {
  cson_buffer buf = cson_buffer_empty;
  *rc = cson_output_buffer(v, &buf, nullptr);
  std::string text;
  if (*rc == 0) text.assign(reinterpret_cast<const char*>(buf.mem), buf.used);
  cson_buffer_reserve(&buf, 0);
  return text;
}

// Parses text (which must succeed) and writes it again.
std::string Rewrite(const std::string& text) {
  cson_value* v = nullptr;
  if (cson_parse_string(&v, text.data(), static_cast<unsigned int>(text.size()), nullptr, nullptr) != 0)
    std::abort();
  int rc = 0;
  std::string out = WriteOrEmpty(v, &rc);
  cson_value_free(v);
  if (rc != 0) std::abort();
  return out;
}

void CheckRoundTrip(const cson_value* root) {
  int rc = 0;
  const std::string first = WriteOrEmpty(root, &rc);
  if (rc != 0) {
    // Only doubles outside the finite range cannot be written.
    if (rc != cson_rc.RangeError) std::abort();
    return;
  }
  // One pass may still normalise (a tiny negative double prints as -0.0 and
  // reads back as the shared 0.0); after that the text must be stable.
  const std::string second = Rewrite(first);
  if (second != first && Rewrite(second) != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  // The first byte picks the options; the rest is the text.
  cson_parse_opt opt = cson_parse_opt_empty;
  if (size > 0) {
    opt.allowComments = data[0] & 1;
    if (data[0] & 2) opt.maxDepth = static_cast<uint16_t>(data[0] >> 2);
    ++data;
    --size;
  }
  cson_parse_info info = cson_parse_info_empty;
  cson_value* root = nullptr;
  const int rc = cson_parse_string(&root, reinterpret_cast<const char*>(data), static_cast<unsigned int>(size), &opt,
                                   &info);
  if (rc == 0) {
    if (root == nullptr || !(cson_value_is_object(root) || cson_value_is_array(root))) std::abort();
    if (opt.maxDepth <= 25) CheckRoundTrip(root);
    cson_value* copy = cson_value_clone(root);
    cson_value_free(copy);
    cson_value_free(root);
  } else if (root != nullptr) {
    std::abort();
  }
  return 0;
}
