// SPDX-License-Identifier: Apache-2.0
// plain_buffer.h - the buffer that holds opened (plain) message bytes: it
// grows without filling, as replies are read straight into it, and every
// byte written is wiped before its memory goes back to the heap.
#ifndef VQ_LIBCLIENT_SPB_PLAIN_BUFFER_H
#define VQ_LIBCLIENT_SPB_PLAIN_BUFFER_H

#include <cstddef>
#include <memory>

#include "velkor.h"

namespace vq::spb {

// Test seam: called with each storage that held plain bytes just before it
// is freed, with the number of bytes ever written to it. Null: none.
using PlainFreeHook = void (*)(const BYTE* data, size_t written);
void SetPlainFreeHook(PlainFreeHook hook);

class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { Release(); }

  BYTE* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Room for n bytes, the content kept (the old storage wiped); false when
  // out of memory.
  bool Reserve(size_t n);
  // Bytes [0, n) are (about to be) written: counted, so they are wiped
  // even when the write stops half-way.
  void set_size(size_t n);
  // Keeps the first n bytes; the rest is wiped.
  void Truncate(size_t n);
  // Wipes what was written; the storage stays.
  void Wipe();

 private:
  void Release();

  std::unique_ptr<BYTE[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;     // bytes written (and to be wiped)
  size_t written_ = 0;  // the most ever written since the storage was made
};

}  // namespace vq::spb

#endif  // VQ_LIBCLIENT_SPB_PLAIN_BUFFER_H
