// SPDX-License-Identifier: Apache-2.0
// Objects the module could not remove when it meant to (what failed calls
// made, session objects whose session ended without a working connection,
// an object whose making request may still be carried out): kept by name
// and removed at the next reachable moment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fork_locks.h"
#include "waits/bounded_wait.h"
#include "log/p11_log.h"
#include "module_state.h"
#include "session/handle_table.h"
#include "session/session.h"

namespace vp11 {
namespace {

// The HSM's own result codes start here (D_ERR_UNKNOWN); the library's are
// below.
constexpr int kFirstHsmCode = D_ERR_UNKNOWN;

int Probe(HSESSIONCTX ctx) { return DAdmOperation(ctx, AO_KEEPALIVE, nullptr, 0, 0); }

// Objects that a failed call made and could not remove while the HSM was
// away, or whose making request may still have been outstanding at the HSM
// when the client stopped waiting for its reply; removed at the next
// reachable moment (a library session that opens, the next call on a
// working one, a C_Login, the logout, C_Finalize).
struct PendingRemoval {
  std::string name;
  // Set for a request whose outcome is uncertain: until then, a removal
  // that finds nothing only means the HSM has not made the object yet.
  std::chrono::steady_clock::time_point watch_until{};
  // While watched: when the next look is due, and the pause after it. The
  // pauses double, so a watch of 30 s costs a handful of requests rather
  // than one every retry; the last look falls at the watch's end.
  std::chrono::steady_clock::time_point next_look{};
  std::chrono::milliseconds pause{0};
};
vq::platform::ListedMutex g_pending_mutex("module pending removals", vq::platform::fork_order::kP11PendingRemovals);
std::vector<PendingRemoval> g_pending_removals;
// Names whose making request's outcome is uncertain, until their call has
// dealt with them.
std::vector<std::string> g_late_names;
std::atomic<int64_t> g_watch_ms{std::chrono::milliseconds(kLateReplyWatch).count()};
// The next call on a working session retries at most this often.
std::atomic<int64_t> g_next_retry_ns{0};
constexpr auto kRetryEvery = std::chrono::milliseconds(250);

constexpr auto kFirstWatchPause = std::chrono::milliseconds(250);

bool Watched(const PendingRemoval& p) { return p.watch_until != std::chrono::steady_clock::time_point{}; }

// A watched entry found empty at now: looked at again after its pause, the
// pause doubled; true while the watch lasts (the look at its end was not
// the last one yet).
bool WatchAgain(PendingRemoval& p, std::chrono::steady_clock::time_point now) {
  if (now >= p.watch_until) return false;
  p.pause = p.pause.count() == 0 ? kFirstWatchPause : p.pause * 2;
  p.next_look = std::min(now + p.pause, p.watch_until);
  return true;
}


bool TakeLateName(const std::string& name) {
  std::lock_guard lock(g_pending_mutex);
  const auto it = std::find(g_late_names.begin(), g_late_names.end(), name);
  if (it == g_late_names.end()) return false;
  g_late_names.erase(it);
  return true;
}

// The earliest look due among the watched names; false when none is watched.
bool NextWatchedLook(std::chrono::steady_clock::time_point* due) {
  std::lock_guard lock(g_pending_mutex);
  bool any = false;
  for (const PendingRemoval& p : g_pending_removals) {
    if (!Watched(p)) continue;
    if (!any || p.next_look < *due) *due = p.next_look;
    any = true;
  }
  return any;
}

}  // namespace

std::atomic<size_t> g_pending_count{0};

void RemovePendingObjects(HSESSIONCTX ctx) {
  std::vector<PendingRemoval> entries;
  {
    std::lock_guard lock(g_pending_mutex);
    entries.swap(g_pending_removals);
  }
  std::vector<PendingRemoval> kept;
  for (PendingRemoval& entry : entries) {
    // A watched name whose next look is not due yet costs no request.
    if (Watched(entry) && std::chrono::steady_clock::now() < entry.next_look) {
      kept.push_back(std::move(entry));
      continue;
    }
    const int code = DRemoveObj(ctx, entry.name.data());
    if (code == 0) {
      P11_LOG_DEBUG("Removed object left by a failed call. Object name: %s", entry.name.c_str());
      continue;
    }
    if (code == D_ERR_CANNOT_OPEN_OBJ) {
      if (Watched(entry) && WatchAgain(entry, std::chrono::steady_clock::now())) {
        kept.push_back(std::move(entry));
      } else if (Watched(entry)) {
        P11_LOG_DEBUG("The late request made no object in its bound. Object name: %s", entry.name.c_str());
      }
      continue;
    }
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to remove object left by a failed call. Object name: %s",
                      entry.name.c_str());
    kept.push_back(std::move(entry));
  }
  std::lock_guard lock(g_pending_mutex);
  for (PendingRemoval& entry : kept) g_pending_removals.push_back(std::move(entry));
  g_pending_count.store(g_pending_removals.size());
}

void ForgetPendingRemovals() {
  std::lock_guard lock(g_pending_mutex);
  g_pending_removals.clear();
  g_late_names.clear();
  g_pending_count.store(0);
}

std::chrono::milliseconds LateReplyWatch() { return std::chrono::milliseconds(g_watch_ms.load()); }

void SetLateReplyWatchForTest(std::chrono::milliseconds watch) { g_watch_ms.store(watch.count()); }

bool UncertainOutcome(P11Session* s, int code) {
  if (code < 0) return true;
  // The HSM's own codes are its answer: the request is over there.
  if (code == 0 || code >= kFirstHsmCode) return false;
  // A library code on a stream still in step was an answer read whole, or
  // a refusal before anything was sent; on a broken one the answer was
  // lost on the way.
  return s != nullptr && s->ctx != nullptr && Probe(s->ctx) != 0;
}

void NoteMakingReply(P11Session* s, const std::string& name, int code) {
  if (name.empty() || !UncertainOutcome(s, code)) return;
  P11_LOG_LIB_ERROR(kLogError, code, "No whole answer to the making request: the HSM may still make the object. "
                    "Object name: %s", name.c_str());
  std::lock_guard lock(g_pending_mutex);
  g_late_names.push_back(name);
}

void RecordPendingRemoval(const std::string& name) {
  if (name.empty()) return;
  PendingRemoval entry{name, {}};
  if (TakeLateName(name)) {
    entry.watch_until = std::chrono::steady_clock::now() + LateReplyWatch();
    P11_LOG_ERROR(CKR_DEVICE_REMOVED,
                  "The making request may still be carried out; the object is removed once it appears. Object name: %s",
                  name.c_str());
  } else {
    P11_LOG_ERROR(CKR_DEVICE_REMOVED, "The new object is removed when the HSM is reached again. Object name: %s",
                  name.c_str());
  }
  std::lock_guard lock(g_pending_mutex);
  g_pending_removals.push_back(std::move(entry));
  g_pending_count.store(g_pending_removals.size());
}

void RecordGoneMakersObject(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(g_pending_mutex);
  // Every search that meets it before its removal notes it once.
  for (const PendingRemoval& p : g_pending_removals)
    if (p.name == name) return;
  P11_LOG_DEBUG("A session object of a process that has ended is removed. Object name: %s", name.c_str());
  g_pending_removals.push_back(PendingRemoval{name, {}});
  g_pending_count.store(g_pending_removals.size());
}

bool RemovalEndsName(const std::string& name, int code) {
  if (code == 0) {
    TakeLateName(name);
    return true;
  }
  // Nothing there yet ends a removal only when no request that may still
  // make it is outstanding.
  if (code == D_ERR_CANNOT_OPEN_OBJ) {
    std::lock_guard lock(g_pending_mutex);
    return std::find(g_late_names.begin(), g_late_names.end(), name) == g_late_names.end();
  }
  return false;
}

size_t PendingRemovalCount() {
  std::lock_guard lock(g_pending_mutex);
  return g_pending_removals.size();
}

void RetryPendingRemovals(P11Session* s) {
  if (g_pending_count.load(std::memory_order_relaxed) == 0 || s == nullptr || s->ctx == nullptr) return;
  // A search or an operation may hold a stream or state on the connection
  // that another request would break.
  if (IsSessionInUse(s)) return;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = g_next_retry_ns.load();
  if (now < due || !g_next_retry_ns.compare_exchange_strong(due, now + std::chrono::nanoseconds(kRetryEvery).count()))
    return;
  RemovePendingObjects(s->ctx);
}

namespace {

// One round of removals on a working library session, or one opened for it
// with the remembered credentials; false when no session could be had.
bool RemovalRound(bool with_login) {
  int position = 0;
  while (void* address = HM_HandleAddressEnum(HM_SESSION, &position)) {
    auto* s = static_cast<P11Session*>(address);
    if (s->ctx != nullptr && Probe(s->ctx) == 0) {
      RemovePendingObjects(s->ctx);
      return true;
    }
  }
  if (!with_login || RememberedRefused()) return false;
  HSESSIONCTX ctx = nullptr;
  if (OpenRememberedSession(&ctx) != 0) return false;
  DCloseSession(&ctx, 0);
  return true;
}

}  // namespace

void FlushPendingRemovals() {
  if (PendingRemovalCount() == 0) return;
  const bool with_login = IsLoggedIn() || g_bIsParamUserPwd;
  bool reached = RemovalRound(with_login);
  // A late request's object may appear while the bound lasts: look again,
  // at pauses that double (0.25, 0.5, 1, 2 s ...) and once more at the
  // bound's end, until it is removed, the bound has passed or the HSM is out
  // of reach.
  std::chrono::steady_clock::time_point due;
  while (reached && NextWatchedLook(&due)) {
    vq::platform::SleepUntil(vq::platform::Deadline::At(due));
    reached = RemovalRound(with_login);
  }
  if (PendingRemovalCount() == 0) return;
  if (!with_login || RememberedRefused())
    P11_LOG_ERROR(CKR_DEVICE_REMOVED, "Objects of failed calls stay in the HSM: no login to remove them with. Count: %lu",
                  static_cast<unsigned long>(PendingRemovalCount()));
  else
    P11_LOG_ERROR(CKR_DEVICE_REMOVED, "Objects of failed calls stay in the HSM: it could not be reached. Count: %lu",
                  static_cast<unsigned long>(PendingRemovalCount()));
}


}  // namespace vp11
