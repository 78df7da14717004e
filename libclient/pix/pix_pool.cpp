// SPDX-License-Identifier: Apache-2.0
// The PIX handle pool, its shared TLS session caches and the keep-alive of
// borrowed sessions.
#include "pix/pix_pool.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "admin/adm_operation.h"
#include "core/code_section_lock.h"
#include "core/config.h"
#include "core/lib_log.h"
#include "session/session_cache.h"

namespace {

// Lends PIX handles to requests and takes them back, so that a later request with the same key can
// use a handle that is already set up. A request enters through a PixPooledHandle constructor,
// which turns the URL into an endpoint and asks PixPoolAcquire for a handle; that sweeps idle
// entries, looks for a free match and otherwise creates one, and the destructor gives it back.
// Functions whose names end in Locked expect the caller to hold kCodeSectionPixPool. A pooled
// handle may also hold one counted use of a TLS session cache, which is given up after the handle
// itself is destroyed.
constexpr DWORD kKeepAliveProbeFlags = static_cast<DWORD>(-2371);

// One pooled handle. close_pending is set by PixPoolClear on a busy entry and acted on at its
// release. last_used is written at creation and at release, not when a free handle is taken again.
struct PixPoolEntry {
  std::unique_ptr<PixHandle> handle;
  bool in_use = false;
  bool close_pending = false;
  time_t last_used = 0;
};

// One libcurl share for each combination of identity, object ids, endpoint and borrowing mode.
// use_count is the number of uses handed out by PixShareAcquireLocked and not yet released.
struct PixShareBucket {
  BYTE identity[kPixIdentityLen] = {};
  char key_id[kPixObjIdLen] = {};
  char cert_id[kPixObjIdLen] = {};
  char chain_id[kPixObjIdLen] = {};
  char endpoint[kPixEndpointLen] = {};
  bool borrowing = false;
  CURLSH* share = nullptr;
  uint64_t use_count = 0;
};

// Made on first use and never destroyed, so nothing depends on the order of
// static destruction at process exit; DFinalize empties them.
std::vector<PixPoolEntry>& Pool() {
  static auto* pool = new std::vector<PixPoolEntry>();
  return *pool;
}
std::vector<PixShareBucket>& Shares() {
  static auto* shares = new std::vector<PixShareBucket>();
  return *shares;
}
// handles_live and handles_in_use are not kept up to date here; PixPoolStats fills them into the
// copy it returns.
PIX_POOL_STATS g_pix_pool_stats = {1, 0, 0, 0, 0, 0, 0, 0, 0};

// libcurl calls this pair around each access to shared data. The kind of data is ignored, because
// one code section covers everything the shares hold.
void PixShareLock(CURL*, curl_lock_data, curl_lock_access, void*) { LockCodeSection(kCodeSectionPixShare); }
void PixShareUnlock(CURL*, curl_lock_data, void*) { UnlockCodeSection(kCodeSectionPixShare); }

uint64_t PixPoolInUseLocked() {
  uint64_t n = 0;
  for (const auto& e : Pool())
    if (e.in_use) ++n;
  return n;
}

// Gives up one use of a share; the last one frees it and drops its bucket. Null is accepted
// because a handle can be pooled without a share.
void PixShareReleaseLocked(CURLSH* share) {
  if (share == nullptr) return;
  auto& shares = Shares();
  for (size_t i = 0; i < shares.size(); ++i) {
    if (shares[i].share != share) continue;
    if (shares[i].use_count > 1) {
      --shares[i].use_count;
      return;
    }
    const CURLSHcode rc = curl_share_cleanup(share);
    if (rc == CURLSHE_OK) {
      shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // libcurl refuses to free a share that an easy handle still uses. The bucket then stays
      // listed, so a later acquire with the same key finds the share again.
      shares[i].use_count = 1;
      VQ_LOG_ERROR(nullptr, 0, "Failed to free the shared TLS session cache.", "share_ptr=%p share_rv=%d",
                   static_cast<void*>(share), static_cast<int>(rc));
    }
    return;
  }
}

// Finds or makes the share for this key and counts one use of it, to be returned through
// PixShareReleaseLocked. Null is not fatal: the caller goes on without a shared cache.
CURLSH* PixShareAcquireLocked(const BYTE* identity, const char* key_id, const char* cert_id, const char* chain_id,
                              const char* endpoint, bool borrowing) {
  for (auto& b : Shares()) {
    if (b.borrowing == borrowing && std::memcmp(b.identity, identity, kPixIdentityLen) == 0 &&
        std::strcmp(b.key_id, key_id) == 0 && std::strcmp(b.cert_id, cert_id) == 0 &&
        std::strcmp(b.chain_id, chain_id) == 0 && std::strcmp(b.endpoint, endpoint) == 0) {
      ++b.use_count;
      return b.share;
    }
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  // Only TLS sessions are shared, not connections. The lock callbacks must be set because handles
  // on different threads can use one share at the same time.
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, PixShareLock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, PixShareUnlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  PixShareBucket b;
  std::memcpy(b.identity, identity, kPixIdentityLen);
  // An id that does not fit would make a key that never matches, so the share is freed before any
  // bucket refers to it.
  if (!CopyObjId(b.key_id, sizeof(b.key_id), key_id) || !CopyObjId(b.cert_id, sizeof(b.cert_id), cert_id) ||
      !CopyObjId(b.chain_id, sizeof(b.chain_id), chain_id) ||
      !CopyObjId(b.endpoint, sizeof(b.endpoint), endpoint)) {
    curl_share_cleanup(share);
    return nullptr;
  }
  b.borrowing = borrowing;
  b.share = share;
  b.use_count = 1;
  Shares().push_back(b);
  return share;
}

// Removes entry i (destroying its handle first, then letting its share go:
// the easy handle must leave the share before the share can be freed).
void RemoveEntryLocked(size_t i) {
  auto& pool = Pool();
  CURLSH* share = pool[i].handle ? pool[i].handle->share() : nullptr;
  pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
  PixShareReleaseLocked(share);
}

// Removes handles unused for g_nPIXPoolIdleTTL seconds or longer; a value below 1 turns this off.
// With a limit of 60, a handle released at 100 goes at 160 but stays at 159. It runs only inside
// PixPoolAcquire, so without new requests idle handles stay.
void PixPoolSweepIdleLocked() {
  if (g_nPIXPoolIdleTTL < 1) return;
  const time_t now = time(nullptr);
  auto& pool = Pool();
  for (size_t i = 0; i < pool.size();) {
    const double idle = difftime(now, pool[i].last_used);
    if (!pool[i].in_use && idle >= g_nPIXPoolIdleTTL) {
      VQ_LOG_STEP(nullptr, "Reaping idle PIX handle.", "pix_session_ptr=%p idle_s=%d",
                  static_cast<void*>(pool[i].handle.get()), static_cast<int>(idle));
      // The index does not advance here, since erasing moves the next entry into position i.
      RemoveEntryLocked(i);
      ++g_pix_pool_stats.handles_reaped;
    } else {
      ++i;
    }
  }
}

// Takes the matching free handle with the latest last_used, which leaves the others to age until
// the sweep removes them. On a tie the earlier entry wins.
PixHandle* PixPoolFindWarmestFreeLocked(const BYTE* identity, const char* key_id, const char* cert_id,
                                        const char* chain_id, const char* endpoint, bool borrowing) {
  PixPoolEntry* best = nullptr;
  for (auto& e : Pool()) {
    if (e.in_use || !e.handle->MatchesCacheKey(identity, key_id, cert_id, chain_id, endpoint, borrowing)) continue;
    if (best == nullptr || e.last_used > best->last_used) best = &e;
  }
  if (best == nullptr) return nullptr;
  best->in_use = true;
  return best->handle.get();
}

// A limit of 0 or less means no limit. Busy and idle handles both count.
bool PixPoolAtCapacityLocked() {
  return g_nPIXPoolMaxHandles > 0 && Pool().size() >= static_cast<size_t>(g_nPIXPoolMaxHandles);
}

// Makes room before the push: first for the configured limit, or 128 without one, then by
// doubling, so 128 becomes 256. Handles live on the heap, so pointers already given out survive
// the move of the entries.
void PixPoolReserveLocked() {
  auto& pool = Pool();
  if (pool.capacity() == 0)
    pool.reserve(g_nPIXPoolMaxHandles > 0 ? static_cast<size_t>(g_nPIXPoolMaxHandles) : 128);
  else if (pool.size() == pool.capacity())
    pool.reserve(pool.capacity() * 2);
}

// Builds the entry as a local and adds it to the pool last, so each early return destroys the
// unfinished handle and leaves the pool unchanged.
PixHandle* PixPoolCreateLocked(const BYTE* identity, const char* key_id, const char* cert_id, const char* chain_id,
                               const char* endpoint, const PixHandle* reference, int* rv) {
  // No idle handle of another key is evicted to make room; a request that needs a new handle fails
  // until an entry is removed.
  if (PixPoolAtCapacityLocked()) {
    *rv = D_PIX_HTTP_CACHE_FULL;
    VQ_LOG_ERROR(nullptr, *rv, "PIX HTTP connection cache is full.",
                 "handles_live=%u handles_in_use=%u max_handles=%d", static_cast<unsigned>(Pool().size()),
                 static_cast<unsigned>(PixPoolInUseLocked()), g_nPIXPoolMaxHandles);
    return nullptr;
  }
  PixPoolEntry entry;
  entry.handle.reset(new (std::nothrow) PixHandle());
  if (!entry.handle) {
    *rv = D_MEMORY_ALLOC;
    return nullptr;
  }
  entry.in_use = true;
  entry.last_used = time(nullptr);
  const bool borrowing = reference == nullptr;
  *rv = borrowing ? entry.handle->InitBorrowingSession(key_id, cert_id, chain_id, identity)
                  : entry.handle->InitOwningFrom(*reference);
  if (*rv != D_SUCCESS) return nullptr;
  if (!entry.handle->set_endpoint(endpoint)) {
    *rv = D_CRL_URL_MALFORMAT;
    return nullptr;
  }
  entry.handle->MarkCacheOwned();
  CURLSH* share = PixShareAcquireLocked(identity, key_id, cert_id, chain_id, endpoint, borrowing);
  // A handle that cannot join the share is pooled all the same; only the use just counted is given
  // back.
  if (share != nullptr && !entry.handle->AttachShare(share)) {
    VQ_LOG_ERROR(nullptr, 0, "Failed to attach the shared TLS session cache.", "pix_session_ptr=%p",
                 static_cast<void*>(entry.handle.get()));
    PixShareReleaseLocked(share);
  }
  PixPoolReserveLocked();
  // The raw pointer is read before the move, which empties entry. The pool remains the owner.
  PixHandle* handle = entry.handle.get();
  Pool().push_back(std::move(entry));
  if (Pool().size() > g_pix_pool_stats.handles_high_water) g_pix_pool_stats.handles_high_water = Pool().size();
  return handle;
}

}  // namespace

// The pool empties at the last DFinalize (the start-up list's kPixPool stop).
void StopPixPool() { PixPoolDestroyAll(); }

PixHandle* PixPoolAcquire(const BYTE identity[kPixIdentityLen], const char* key_id, const char* cert_id,
                          const char* chain_id, const char* endpoint, const PixHandle* reference, int* rv) {
  VQLibLock lock(kCodeSectionPixPool);
  const bool borrowing = reference == nullptr;
  *rv = D_SUCCESS;
  // Sweeping first keeps an expired match from being handed out and frees places before the
  // capacity check. The lock is held from here through creation, so two threads cannot take the
  // same handle or pass the limit together.
  PixPoolSweepIdleLocked();
  PixHandle* h = PixPoolFindWarmestFreeLocked(identity, key_id, cert_id, chain_id, endpoint, borrowing);
  if (h != nullptr) return h;
  return PixPoolCreateLocked(identity, key_id, cert_id, chain_id, endpoint, reference, rv);
}

// Finds the entry by comparing pointers, so a handle that is not in the pool is ignored. The idle
// time starts again from this moment.
void PixPoolRelease(PixHandle* handle) {
  if (handle == nullptr) return;
  VQLibLock lock(kCodeSectionPixPool);
  auto& pool = Pool();
  for (size_t i = 0; i < pool.size(); ++i) {
    if (pool[i].handle.get() != handle) continue;
    pool[i].in_use = false;
    pool[i].last_used = time(nullptr);
    if (pool[i].close_pending) {
      VQ_LOG_STEP(nullptr, "Closing PIX HTTP session marked by cache clear.", "pix_session_ptr=%p",
                  static_cast<void*>(handle));
      // After this the caller's pointer is dangling.
      RemoveEntryLocked(i);
    }
    return;
  }
}

// Destroys free handles at once and only marks busy ones. A marked handle is not handed out again,
// because it stays in use until PixPoolRelease removes it.
void PixPoolClear() {
  VQLibLock lock(kCodeSectionPixPool);
  auto& pool = Pool();
  for (size_t i = 0; i < pool.size();) {
    if (pool[i].in_use) {
      pool[i].close_pending = true;
      ++i;
    } else {
      RemoveEntryLocked(i);
    }
  }
}

// Unlike PixPoolClear, this destroys busy handles too, so no request may still be running on one.
void PixPoolDestroyAll() {
  VQLibLock lock(kCodeSectionPixPool);
  std::vector<CURLSH*> shares;
  // The shares are noted before the handles go, once per handle: a share used by three handles is
  // listed three times, and its count falls from 3 to 2 to 1 before it is freed.
  for (auto& e : Pool()) shares.push_back(e.handle ? e.handle->share() : nullptr);
  Pool().clear();
  for (CURLSH* s : shares) PixShareReleaseLocked(s);
}

void PixCountCacheSslContextHook() {
  VQLibLock lock(kCodeSectionPixPool);
  ++g_pix_pool_stats.ssl_hook_count;
}

void PixCountCacheHsmSign() {
  VQLibLock lock(kCodeSectionPixPool);
  ++g_pix_pool_stats.hsm_sign_count;
}

// Lowering the limit closes nothing; it only refuses new handles while the pool is at or above the
// new value.
void PixPoolSetMaxHandles(int32_t value) {
  VQLibLock lock(kCodeSectionPixPool);
  g_nPIXPoolMaxHandles = value;
}
void PixPoolSetIdleTTL(int32_t value) {
  VQLibLock lock(kCodeSectionPixPool);
  g_nPIXPoolIdleTTL = value;
}
int32_t PixPoolMaxHandles() {
  VQLibLock lock(kCodeSectionPixPool);
  return g_nPIXPoolMaxHandles;
}
int32_t PixPoolIdleTTL() {
  VQLibLock lock(kCodeSectionPixPool);
  return g_nPIXPoolIdleTTL;
}
PIX_POOL_STATS PixPoolStats() {
  VQLibLock lock(kCodeSectionPixPool);
  PIX_POOL_STATS s = g_pix_pool_stats;
  s.handles_live = Pool().size();
  s.handles_in_use = PixPoolInUseLocked();
  return s;
}

// A third of the idle threshold in whole seconds, but at least 1: 300 gives 100, while 2 gives 0
// and is raised to 1.
int PixKeepAliveIntervalSecs(double idle_threshold_secs) {
  if (idle_threshold_secs <= 0) return 1;
  const int whole = static_cast<int>(idle_threshold_secs);
  const int interval = whole / 3;
  return interval < 1 ? 1 : interval;
}

bool PixKeepAliveDue(time_t last_touch, time_t now, int interval) { return difftime(now, last_touch) >= interval; }

void PixTouchBorrowedSession(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr || ctx->nState != 1) return;
  const int interval = PixKeepAliveIntervalSecs(GetSessionIdleThresholdSecs(ctx));
  const time_t now = time(nullptr);
  if (!PixKeepAliveDue(ctx->pix_last_touch, now, interval)) return;
  // Set before the probe, so a failed probe is not repeated until another interval has passed.
  ctx->pix_last_touch = now;
  VQ_LOG_STEP(session, "Probing the borrowed HSM session to keep it alive.", "interval_s=%d", interval);
  const int rv = AdmOperation(session, AO_KEEPALIVE, nullptr, 0, kKeepAliveProbeFlags);
  {
    // The pool lock covers only the counter, not the probe, so a slow HSM does not hold up other
    // requests for handles.
    VQLibLock lock(kCodeSectionPixPool);
    ++g_pix_pool_stats.keepalive_count;
  }
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "HSM session liveness probe failed.", "rv=%d", rv);
}

// The session must be valid, because its context is read without a null check. On failure handle()
// stays null and acquire_rv() holds the reason.
PixPooledHandle::PixPooledHandle(HSESSIONCTX session, const char* url, const char* key_id, const char* cert_id,
                                 const char* chain_id) {
  char endpoint[kPixEndpointLen];
  if (!PixExtractEndpoint(url, endpoint, sizeof(endpoint))) {
    acquire_rv_ = D_CRL_URL_MALFORMAT;
    return;
  }
  SESSION_CTX* ctx = AsSession(session);
  if (ctx->bUserPassHashValid) {
    pooled_ = true;
    handle_ = PixPoolAcquire(ctx->cbUserPassHash, key_id, cert_id, chain_id, endpoint, nullptr, &acquire_rv_);
  } else {
    InitDedicated(key_id, cert_id, chain_id);
  }
}

// The pool key comes from the reference and the URL, so references with equal identity and ids can
// share pooled handles for one endpoint.
PixPooledHandle::PixPooledHandle(PixHandle* reference, const char* url, bool active) {
  if (!active) return;
  char endpoint[kPixEndpointLen];
  if (!PixExtractEndpoint(url, endpoint, sizeof(endpoint))) {
    acquire_rv_ = D_CRL_URL_MALFORMAT;
    return;
  }
  pooled_ = true;
  handle_ = PixPoolAcquire(reference->identity(), reference->key_id(), reference->cert_id(), reference->chain_id(),
                           endpoint, reference, &acquire_rv_);
}

// Makes a handle outside the pool, with no shared TLS cache and not counted against the limit. If
// initialisation fails, the unique_ptr destroys it and handle_ stays null.
void PixPooledHandle::InitDedicated(const char* key_id, const char* cert_id, const char* chain_id) {
  std::unique_ptr<PixHandle> h(new (std::nothrow) PixHandle());
  if (!h) {
    acquire_rv_ = D_MEMORY_ALLOC;
    return;
  }
  const BYTE zero[kPixIdentityLen] = {};
  acquire_rv_ = h->InitBorrowingSession(key_id, cert_id, chain_id, zero);
  if (acquire_rv_ == D_SUCCESS) handle_ = h.release();
}

PixPooledHandle::~PixPooledHandle() {
  if (handle_ == nullptr) return;
  // A pooled handle belongs to its pool entry, so deleting it here would free it twice.
  if (pooled_)
    PixPoolRelease(handle_);
  else
    delete handle_;
}
