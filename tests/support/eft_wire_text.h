// SPDX-License-Identifier: Apache-2.0
// eft_wire_text.h - payment requests and replies spelled out as byte
// strings, for tests that play the HSM's end of a connection. Header-only.
#pragma once

#include <string>

#include "velkor.h"

namespace vq_test::eft_wire {

inline std::string U32(DWORD v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string U16(WORD v) { return U32(v).substr(0, 2); }
inline std::string Header(DWORD id, DWORD len) { return U32(id) + U32(len); }
// A text in a zero-filled field of this width.
inline std::string F(const std::string& text, size_t width) { return text + std::string(width - text.size(), '\0'); }
inline std::string B(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}
inline std::string Z(size_t n) { return std::string(n, '\0'); }
inline std::string Reply(const std::string& payload) { return Header(0, static_cast<DWORD>(payload.size())) + payload; }
inline std::string ErrorReply(DWORD code) { return Header(0xFFFFFFFF, 0x80000000u | code); }
inline std::string Raw(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

}  // namespace vq_test::eft_wire
