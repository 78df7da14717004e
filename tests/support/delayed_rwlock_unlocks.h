// SPDX-License-Identifier: Apache-2.0
// Reader-writer locks (OpenSSL's kind) held long: a test binary that
// includes this header in one of its files, and exports the two functions
// (-Wl,--export-dynamic-symbol=pthread_rwlock_wrlock and =pthread_rwlock_unlock,
// so the TLS library's calls reach them), lets a lock taken for writing go
// only after a wait of up to vq_test::g_rwlock_hold_us microseconds (0: at
// once). A thread inside OpenSSL at a fork then often holds one of its locks,
// which the child would find held for ever.
#ifndef VQ_TEST_DELAYED_RWLOCK_UNLOCKS_H
#define VQ_TEST_DELAYED_RWLOCK_UNLOCKS_H

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vq_test {

// The longest a thread keeps a lock it took for writing; a child sets it
// back to 0. A lock held for reading does not stop another reader, in the
// child either, so only the writers' holds are made long.
inline std::atomic<int> g_rwlock_hold_us{0};

namespace delayed_rwlock {
using Call = int (*)(pthread_rwlock_t*);
// Looked up at the first call, which comes while the program loads (one
// thread): later calls never call into the dynamic linker.
inline std::atomic<Call> g_real_unlock{nullptr};
inline std::atomic<Call> g_real_wrlock{nullptr};
inline thread_local int t_writes_held = 0;

inline Call Real(std::atomic<Call>& slot, const char* name) {
  Call real = slot.load(std::memory_order_acquire);
  if (real == nullptr) [[unlikely]] {
    real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
    slot.store(real, std::memory_order_release);
  }
  return real;
}
}  // namespace delayed_rwlock

}  // namespace vq_test

extern "C" __attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  using namespace vq_test::delayed_rwlock;
  const int rc = Real(g_real_wrlock, "pthread_rwlock_wrlock")(lock);
  if (rc == 0) ++t_writes_held;
  return rc;
}

extern "C" __attribute__((visibility("default"))) int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  using namespace vq_test::delayed_rwlock;
  if (t_writes_held > 0) {
    --t_writes_held;
    if (const int us = vq_test::g_rwlock_hold_us.load(std::memory_order_relaxed); us > 0) {
      static thread_local unsigned state = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&state));
      state = state * 1103515245u + 12345u;
      ::usleep(static_cast<useconds_t>((state >> 8) % static_cast<unsigned>(us)));
    }
  }
  return Real(g_real_unlock, "pthread_rwlock_unlock")(lock);
}

#endif  // VQ_TEST_DELAYED_RWLOCK_UNLOCKS_H
