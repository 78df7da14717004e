// SPDX-License-Identifier: Apache-2.0
// hex_text.h - bytes as the lower-case hexadecimal that the simulator's
// request logs and control calls use, and back. Header-only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velkor.h"

namespace vq_test {

inline std::string Hex(const void* data, size_t len) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    const unsigned b = static_cast<const unsigned char*>(data)[i];
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}
inline std::string Hex(const std::vector<BYTE>& v) { return Hex(v.data(), v.size()); }
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// The hexadecimal of `len` bytes counting up from `first` (a recognisable
// integer of a crafted signature, say).
inline std::string CountingHex(size_t len, unsigned first) {
  std::vector<BYTE> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<BYTE>(first + i);
  return Hex(bytes);
}

// Pairs of hexadecimal digits; a lone last digit is ignored.
inline std::vector<BYTE> Unhex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace vq_test
