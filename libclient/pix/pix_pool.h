// SPDX-License-Identifier: Apache-2.0
// pix_pool.h - the process-wide pool of warm PIX handles, the TLS session
// caches shared by handles of one key, the keep-alive of borrowed HSM
// sessions, and the scope through which a request takes its serving handle.
//
// Lock 8 guards the pool, the shares, the statistics and the two settings;
// lock 16 is the lock of every share. 8 is taken before 16, never after.
#ifndef VQ_PIX_PIX_POOL_H
#define VQ_PIX_PIX_POOL_H

#include <ctime>

#include "pix/pix_handle.h"
#include "velkor.h"

// A handle marked in use, or null with *rv (5 full, 2002, or the
// initialisation's code). reference null: a borrowing handle.
PixHandle* PixPoolAcquire(const BYTE identity[kPixIdentityLen], const char* key_id, const char* cert_id,
                          const char* chain_id, const char* endpoint, const PixHandle* reference, int* rv);
void PixPoolRelease(PixHandle* handle);
void PixPoolClear();
void PixPoolDestroyAll();
void PixCountCacheSslContextHook();
void PixCountCacheHsmSign();

// Settings and statistics (DPIXSetCacheParam / DPIXGetCacheParam).
void PixPoolSetMaxHandles(int32_t value);
void PixPoolSetIdleTTL(int32_t value);
int32_t PixPoolMaxHandles();
int32_t PixPoolIdleTTL();
PIX_POOL_STATS PixPoolStats();

int PixKeepAliveIntervalSecs(double idle_threshold_secs);
bool PixKeepAliveDue(time_t last_touch, time_t now, int interval);
// A keep-alive probe on the caller's session when one is due; a failing
// probe is logged and otherwise ignored.
void PixTouchBorrowedSession(HSESSIONCTX session);

// The serving handle of one request; gives it back (or destroys a
// one-request handle) when it goes.
class PixPooledHandle {
 public:
  // Session-based calls: pooled by the session's credential digest, or a
  // one-request handle when the session has none.
  PixPooledHandle(HSESSIONCTX session, const char* url, const char* key_id, const char* cert_id,
                  const char* chain_id);
  // Cached references (active): a pooled owning handle. Not active: nothing
  // is taken and the reference serves itself.
  PixPooledHandle(PixHandle* reference, const char* url, bool active);
  ~PixPooledHandle();
  PixPooledHandle(const PixPooledHandle&) = delete;
  PixPooledHandle& operator=(const PixPooledHandle&) = delete;

  PixHandle* handle() const { return handle_; }
  int acquire_rv() const { return acquire_rv_; }

 private:
  void InitDedicated(const char* key_id, const char* cert_id, const char* chain_id);

  PixHandle* handle_ = nullptr;
  int acquire_rv_ = 0;
  bool pooled_ = false;
};

// Destroys every pooled handle: the kPixPool stop of the library.
void StopPixPool();

#endif  // VQ_PIX_PIX_POOL_H
