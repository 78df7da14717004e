// SPDX-License-Identifier: Apache-2.0
// fork_guard.h - what the library does when its process forks.
//
// A child gets a copy of every connection, TLS state and lock of its parent.
// The parent keeps its sessions; in the child they are gone: a session made
// before the fork carries an older generation, never sends or reads a byte
// again, is never handed out by the session cache, and is closed without a
// word on the wire (the peer still talks to the parent over that socket).
//
// The library's locks are listed locks (platform/fork_locks.h): the list's
// handlers take them before the fork in the fork order and release them on
// both sides afterwards (the child gets them new), so the child never
// inherits a lock held by a thread that does not exist there. The child's
// part added here (once, by DInitialize) then drops the inherited log stream
// (the next line opens the child's own file) and reseeds rand().
#ifndef VQ_LIBCLIENT_CORE_FORK_GUARD_H
#define VQ_LIBCLIENT_CORE_FORK_GUARD_H

#include <atomic>
#include <cstdint>

namespace vq_fork_detail {
// Written only by the child handler of a fork.
inline std::atomic<uint32_t> g_generation{0};
}  // namespace vq_fork_detail

// Process generation: 0 in the process that loaded the library, one more in
// every child of a fork after InstallForkHandlers. Inline: every request
// reads it once, and a call would cost more than the load.
inline uint32_t ForkGeneration() noexcept {
  return vq_fork_detail::g_generation.load(std::memory_order_acquire);
}

// Adds the child's part to the fork handlers; later calls do nothing.
void InstallForkHandlers();

#endif  // VQ_LIBCLIENT_CORE_FORK_GUARD_H
