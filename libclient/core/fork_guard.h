// SPDX-License-Identifier: Apache-2.0
// fork_guard.h - what the library does when its process forks.
//
// A child gets a copy of every connection, TLS state and lock of its parent.
// The parent keeps its sessions; in the child they are gone: a session made
// before the fork carries an older generation, never sends or reads a byte
// again, is never handed out by the session cache, and is closed without a
// word on the wire (the peer still talks to the parent over that socket).
//
// The handlers (installed once by DInitialize) take the library's locks
// before the fork, in the library's lock order, and release them on both
// sides afterwards, so the child never inherits a lock held by a thread that
// does not exist there. In the child they also drop the inherited log stream
// (the next line opens the child's own file) and reseed rand().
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

// Registers the pthread_atfork handlers; later calls do nothing.
void InstallForkHandlers();

// The session cache's part: its stripe locks are taken after code-section
// lock 1 and released before it; child() runs in the child after the locks
// are released (it must not block). Set by the cache's start-up.
struct ForkHooks {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};
void SetSessionCacheForkHooks(ForkHooks hooks);

#endif  // VQ_LIBCLIENT_CORE_FORK_GUARD_H
