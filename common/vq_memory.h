// SPDX-License-Identifier: Apache-2.0
// vq_memory.h - the library heap.
//
// Every block from Malloc/Realloc is released with Free, which overwrites the
// whole block (as large as the heap reports it) with 0xFF before releasing it,
// so a buffer that held a secret never goes back to the heap readable.
// Realloc never lets the C run time move a block behind our back: it
// allocates a new block, copies, and wipes and frees the old one.
#ifndef VQ_MEMORY_H
#define VQ_MEMORY_H

#include <cstddef>
#include <cstdint>

// Allocates dwSize bytes (not zeroed); null when the heap is exhausted.
void* Malloc(uint32_t dwSize) noexcept;

// Resizes a block from Malloc/Realloc. Null pvBuffer behaves as Malloc.
// On failure returns null and pvBuffer is left untouched (still owned by the
// caller). A size of 0 yields a fresh minimal block, never null on success.
void* Realloc(void* pvBuffer, uint32_t dwSize) noexcept;

// Overwrites the whole block with 0xFF and releases it; null is ignored.
void Free(void* pvBuffer) noexcept;

// Overwrites the whole block with 0xFF without releasing it (Free's wipe).
void WipeHeapBlock(void* pvBuffer) noexcept;

// Size of the block as the heap reports it (0 for null).
size_t HeapBlockSize(const void* pvBuffer) noexcept;

#endif  // VQ_MEMORY_H
