// SPDX-License-Identifier: Apache-2.0
// vq_secure.h - the one zeroing buffer type of the project.
//
// Anything that may hold a secret (password, PIN, OTP, token, API key, key
// material, a decrypted block) lives in one of these types, so the bytes are
// wiped when the storage is released or reallocated, on every path.
//
//   vq::SecureVector buf(32);             // bytes, wiped on growth and release
//   vq::SecureString pwd("secret");       // NUL-terminated text, same rule
//   vq::SecureZero(raw, raw_len);         // wipe a plain buffer in place
//
// Buffers handed to callers of the C API use DAlloc/DFree (and internally
// Malloc/Realloc/Free of vq_memory.h), which overwrite every block as well.
#ifndef VQ_SECURE_H
#define VQ_SECURE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace vq {

// Overwrites len bytes with zeros in a way the optimiser cannot drop.
void SecureZero(void* data, size_t len) noexcept;

// Allocator that wipes every block before giving it back. std::vector never
// keeps elements outside its heap block, so a vector with this allocator
// leaves nothing behind on growth, shrink_to_fit or destruction.
template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (p != nullptr) {
      SecureZero(p, n * sizeof(T));
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecureVector = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// Text for secrets. Deliberately not std::basic_string: its small-string
// buffer lives inside the object and would escape the allocator's wipe.
class SecureString {
 public:
  SecureString() : buf_(1, '\0') {}
  explicit SecureString(const char* text) : SecureString() { assign(text); }
  explicit SecureString(std::string_view text) : SecureString() { assign(text); }
  SecureString(const SecureString&) = default;
  SecureString(SecureString&& other) noexcept : buf_(std::move(other.buf_)) { other.Reset(); }
  SecureString& operator=(const SecureString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecureString& operator=(SecureString&& other) noexcept {
    if (this != &other) {
      buf_.swap(other.buf_);
      other.clear();
    }
    return *this;
  }
  ~SecureString() = default;  // the allocator wipes the block

  // Assigning null empties the text.
  void assign(const char* text) { assign(text ? std::string_view(text) : std::string_view()); }
  void assign(std::string_view text) {
    SecureZero(buf_.data(), buf_.size());
    buf_.assign(text.size() + 1, '\0');
    if (!text.empty()) std::memcpy(buf_.data(), text.data(), text.size());
  }
  void append(std::string_view text) {
    const size_t old = size();
    buf_.resize(old + text.size() + 1);
    if (!text.empty()) std::memcpy(buf_.data() + old, text.data(), text.size());
    buf_.back() = '\0';
  }
  void clear() noexcept {
    SecureZero(buf_.data(), buf_.size());
    buf_.resize(1);
    buf_[0] = '\0';
  }

  const char* c_str() const noexcept { return buf_.data(); }
  char* data() noexcept { return buf_.data(); }
  size_t size() const noexcept { return buf_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return std::string_view(buf_.data(), size()); }

 private:
  void Reset() noexcept {
    try {
      buf_.assign(1, '\0');
    } catch (...) {
    }
  }
  std::vector<char, ZeroingAllocator<char>> buf_;
};

}  // namespace vq

#endif  // VQ_SECURE_H
