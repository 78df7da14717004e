// SPDX-License-Identifier: Apache-2.0
// vq_arch.cpp - mutex objects, sleeping, file size and stopwatch.
#include "vq_arch.h"

#include "waits/bounded_wait.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

int LockObject(CRITICAL_SECTION* cs) {
  pthread_mutex_lock(cs);
  return 0;
}

int UnlockObject(CRITICAL_SECTION* cs) {
  pthread_mutex_unlock(cs);
  return 0;
}

void InitMutexObj(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(cs, &attr);
  pthread_mutexattr_destroy(&attr);
  // Without its mutex the caller's state is unguarded; the run time's
  // system error is the same answer a failed lock gives elsewhere.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "InitMutexObj");
}

void FinalizeMutexObj(CRITICAL_SECTION* cs) { pthread_mutex_destroy(cs); }

namespace {

// The product's one sleep: a signal neither cuts it short nor starts it again.
void RealSleep(DWORD ms) { vq::platform::SleepForMs(ms); }

std::atomic<VQSleepFn> g_sleep_fn{RealSleep};

}  // namespace

void VQ_Sleep(DWORD ms) { g_sleep_fn.load()(ms); }

VQSleepFn VQ_SetSleepFn(VQSleepFn fn) { return g_sleep_fn.exchange(fn != nullptr ? fn : RealSleep); }

long DHGetFileSize(const char* file_name) {
  if (file_name == nullptr) return -1;
  // Told by the file's status: opening a FIFO to size it would wait for a
  // writer, and only a regular file has a size to tell.
  struct stat st {};
  if (::stat(file_name, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long>(st.st_size);
}

double ChronStart() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double ChronEndDelta(double start) { return ChronStart() - start; }
