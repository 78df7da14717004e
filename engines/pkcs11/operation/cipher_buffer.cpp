// SPDX-License-Identifier: Apache-2.0
#include "operation/cipher_buffer.h"

#include <cstring>

namespace vp11 {

// Splits each incoming part, by UpdateOutputLen's count, into bytes written out and bytes kept at
// data_, which points into inline_ for blocks up to 256 bytes and into large_ beyond that.
CipherBuffer::CipherBuffer(size_t block_len, bool pads) : block_(block_len == 0 ? 1 : block_len), pads_(pads) {
  if (block_ <= inline_.size()) {
    data_ = inline_.data();
  } else {
    large_.resize(block_);
    data_ = large_.data();
  }
}

CipherBuffer::~CipherBuffer() { vq::SecureZero(inline_.data(), inline_.size()); }

size_t CipherBuffer::UpdateOutputLen(size_t part_len) const {
  const size_t total = held_ + part_len;
  if (total <= block_) return 0;
  // With 16-byte blocks and 5 held, 27 new bytes total 32, keep 16 and give 16; 30 new bytes total
  // 35, keep 3 and give 32.
  const size_t keep = total % block_ == 0 ? block_ : total % block_;
  return total - keep;
}

size_t CipherBuffer::Update(const uint8_t* part, size_t part_len, uint8_t* out) {
  const size_t out_len = UpdateOutputLen(part_len);
  if (out_len == 0) {
    if (part_len > 0) std::memcpy(data_ + held_, part, part_len);
    held_ += part_len;
    return 0;
  }
  const size_t total = held_ + part_len;
  const size_t keep = total - out_len;
  // The tail is saved before out (possibly the part itself) is written.
  std::array<uint8_t, 256> small{};
  vq::SecureVector big;
  uint8_t* tail = small.data();
  if (keep > small.size()) {
    big.resize(keep);
    tail = big.data();
  }
  std::memcpy(tail, part + (part_len - keep), keep);
  // Goes before the held bytes are copied to the front, which would overwrite unread input when
  // out is part.
  std::memmove(out + held_, part, out_len - held_);
  std::memcpy(out, data_, held_);
  std::memcpy(data_, tail, keep);
  held_ = keep;
  vq::SecureZero(small.data(), small.size());
  return out_len;
}

void CipherBuffer::Clear() {
  vq::SecureZero(data_, block_);
  held_ = 0;
}

}  // namespace vp11
