// SPDX-License-Identifier: Apache-2.0
// encoding_fuzz.cpp - libFuzzer target for the Base64 decoder, which reads
// text that arrives from the network (HTTP service replies).
//
// Checks: no out-of-bounds access at any output size, the count never
// exceeds the buffer, and whatever decodes survives an encode/decode round
// trip (the text itself may differ in unused low bits of its last group).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const DWORD cap = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<BYTE> out(cap);
  DWORD len = cap;
  BYTE* result = Base642Byte(text.data(), static_cast<DWORD>(text.size()), out.empty() ? nullptr : out.data(), &len);
  if (result == nullptr) return 0;
  if (len == 0 || len > cap) __builtin_trap();

  // A complete decode, encoded and decoded again, gives the same bytes.
  std::vector<BYTE> full(text.size());
  DWORD full_len = static_cast<DWORD>(full.size());
  if (Base642Byte(text.data(), static_cast<DWORD>(text.size()), full.data(), &full_len) == nullptr) __builtin_trap();
  std::string again(full_len * 2 + 8, '\0');
  DWORD again_len = static_cast<DWORD>(again.size());
  if (Byte2Base64(full.data(), full_len, again.data(), &again_len, TRUE) == nullptr) __builtin_trap();
  std::vector<BYTE> round(full_len);
  DWORD round_len = full_len;
  if (Base642Byte(again.c_str(), static_cast<DWORD>(std::strlen(again.c_str())), round.data(), &round_len) == nullptr ||
      round_len != full_len || std::memcmp(round.data(), full.data(), full_len) != 0) {
    __builtin_trap();
  }
  if (std::memcmp(out.data(), full.data(), len) != 0) __builtin_trap();
  return 0;
}
