// SPDX-License-Identifier: Apache-2.0
// cipher_buffer.h - the held bytes of a multi-part symmetric operation: each
// update hands whole blocks to the HSM and keeps the tail, always at least
// one byte and at most one block, for the final step (where the padding is
// added or checked). Each direction of a session has its own.
#ifndef VORAXP11_CIPHER_BUFFER_H
#define VORAXP11_CIPHER_BUFFER_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "vq_secure.h"

namespace vp11 {

class CipherBuffer {
 public:
  CipherBuffer(size_t block_len, bool pads);
  ~CipherBuffer();
  CipherBuffer(const CipherBuffer&) = delete;
  CipherBuffer& operator=(const CipherBuffer&) = delete;

  // Bytes an update of part_len bytes gives to the HSM.
  size_t UpdateOutputLen(size_t part_len) const;
  // Writes those bytes (held bytes first, then the head of the part) to out,
  // which has room for UpdateOutputLen; out may be the part itself.
  size_t Update(const uint8_t* part, size_t part_len, uint8_t* out);
  const uint8_t* held() const { return data_; }
  size_t held_len() const { return held_; }
  // Dropped only once the library accepted the final step.
  void Clear();
  size_t block_len() const { return block_; }
  bool pads() const { return pads_; }

 private:
  size_t block_;
  bool pads_;
  size_t held_ = 0;
  std::array<uint8_t, 256> inline_{};
  vq::SecureVector large_;
  uint8_t* data_;
};

}  // namespace vp11

#endif  // VORAXP11_CIPHER_BUFFER_H
