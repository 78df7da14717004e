// SPDX-License-Identifier: Apache-2.0
#include "spb/plain_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "vq_secure.h"

namespace vq::spb {
namespace {

std::atomic<PlainFreeHook> g_plain_free_hook{nullptr};

}  // namespace

void SetPlainFreeHook(PlainFreeHook hook) { g_plain_free_hook.store(hook); }

// Copies before Release(), which wipes and frees the old storage and zeroes the counters; hence
// size_ is saved first. When allocation fails, the buffer is unchanged.
bool OutBuffer::Reserve(size_t n) {
  if (n <= capacity_) return true;
  std::unique_ptr<BYTE[]> bigger(new (std::nothrow) BYTE[n]);
  if (!bigger) return false;
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  const size_t size = size_;
  Release();
  data_ = std::move(bigger);
  capacity_ = n;
  size_ = size;
  written_ = size;
  return true;
}

void OutBuffer::set_size(size_t n) {
  size_ = n;
  written_ = std::max(written_, n);
}

void OutBuffer::Truncate(size_t n) {
  if (n < size_) vq::SecureZero(data_.get() + n, size_ - n);
  size_ = std::min(n, size_);
}

void OutBuffer::Wipe() {
  vq::SecureZero(data_.get(), size_);
  // written_ stays: after 100 bytes, a wipe and 10 more, Release() still reports 100 for this
  // storage.
  size_ = 0;
}

void OutBuffer::Release() {
  vq::SecureZero(data_.get(), size_);
  if (data_ != nullptr) {
    // Called after the wipe and before the reset, so the hook can still read the storage and find
    // it zeroed.
    if (const PlainFreeHook hook = g_plain_free_hook.load()) hook(data_.get(), written_);
  }
  data_.reset();
  capacity_ = 0;
  size_ = 0;
  written_ = 0;
}

}  // namespace vq::spb
