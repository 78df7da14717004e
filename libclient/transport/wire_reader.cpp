// SPDX-License-Identifier: Apache-2.0
// The bounds-checked reply reader. Kept apart from the exchange so that it
// builds on its own (the reply-parsing fuzz target links only this).
#include <cstring>

#include "transport/wire.h"

namespace vq::wire {

const BYTE* Reader::Take(size_t n) {
  if (status_ != 0 || n > left_) {
    if (status_ == 0) status_ = D_INVALID_RESPONSE;
    left_ = 0;
    return nullptr;
  }
  // An empty read succeeds with a valid address even over an empty (null)
  // payload: only a failure gives null.
  static const BYTE kNothing = 0;
  if (p_ == nullptr) return &kNothing;
  const BYTE* at = p_;
  p_ += n;
  left_ -= n;
  return at;
}

uint8_t Reader::U8() {
  const BYTE* p = Take(1);
  return p ? p[0] : 0;
}

uint16_t Reader::U16() {
  const BYTE* p = Take(2);
  return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
}

uint32_t Reader::U32() {
  const BYTE* p = Take(4);
  if (p == nullptr) return 0;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Reader::U64() {
  const uint64_t lo = U32();
  const uint64_t hi = U32();
  return status_ == 0 ? (lo | (hi << 32)) : 0;
}

const BYTE* Reader::Bytes(size_t n) { return Take(n); }

bool Reader::CopyTo(void* dst, size_t n) {
  const BYTE* p = Take(n);
  if (p == nullptr) return false;
  if (n != 0) std::memcpy(dst, p, n);
  return true;
}

int Reader::Finish() const {
  if (status_ != 0) return status_;
  return left_ == 0 ? D_SUCCESS : D_INVALID_RESPONSE;
}

}  // namespace vq::wire
