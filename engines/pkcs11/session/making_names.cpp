// SPDX-License-Identifier: Apache-2.0
#include "session/making_names.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fork_locks.h"
#include "log/p11_log.h"

namespace vp11 {
namespace {

constexpr DWORD kMetaObjId = 506;

// A name in flight, kept whole in place: noting a making allocates nothing
// once the list has grown to the most makings ever at once.
struct InFlight {
  // The names drawn here are 14 characters; a search compares no more
  // than 65 (ParentsMaking).
  static constexpr size_t kMax = 65;
  const MakingCall* call;
  unsigned char len;
  char text[kMax];
};

// Taken around a few list operations only, never around a library call, so
// a fork may wait for it: the child then finds the names whole.
vq::platform::ListedMutex g_names_mutex("module names of objects being made",
                                        vq::platform::fork_order::kP11MakingNames);
// This process's makings in flight, each with the call that drew it (a name
// twice: two calls drew it).
std::vector<InFlight> g_in_flight;
// In a forked child: its parent's makings at the fork (and its parent's
// parent's, in a grandchild).
std::set<std::string> g_parents;
// Read by every search result: non-zero only in a child forked mid-making.
std::atomic<size_t> g_parents_count{0};

thread_local MakingCall* t_current = nullptr;

}  // namespace

MakingCall::MakingCall() : outer_(t_current) { t_current = this; }

MakingCall::~MakingCall() {
  t_current = outer_;
  // A call that drew no session object's name has nothing in the list.
  if (drawn_ == 0) return;
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (size_t i = g_in_flight.size(); i-- > 0;) {
    if (g_in_flight[i].call != this) continue;
    g_in_flight[i] = g_in_flight.back();
    g_in_flight.pop_back();
  }
}

void NoteNameDrawn(std::string_view name) {
  MakingCall* call = t_current;
  if (call == nullptr || !call->session_object_ || name.empty()) return;
  InFlight entry;
  entry.call = call;
  entry.len = static_cast<unsigned char>(std::min(name.size(), InFlight::kMax));
  std::memcpy(entry.text, name.data(), entry.len);
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  g_in_flight.push_back(entry);
  ++call->drawn_;
}

void KeepParentsMakings() {
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (const InFlight& name : g_in_flight) {
    g_parents.emplace(name.text, name.len);
    P11_LOG_DEBUG("A session object the parent process was making at the fork stays its own. Object name: %.*s",
                  static_cast<int>(name.len), name.text);
  }
  g_in_flight.clear();
  g_parents_count.store(g_parents.size(), std::memory_order_release);
}

bool ParentsMaking(HOBJMETACTX meta) {
  if (g_parents_count.load(std::memory_order_acquire) == 0 || meta == nullptr) return false;
  char name[66] = {};
  DWORD len = sizeof(name) - 1;
  if (DGetObjMetadata(meta, kMetaObjId, name, &len, 0) != 0) return false;
  len = static_cast<DWORD>(strnlen(name, std::min<size_t>(len, sizeof(name) - 1)));
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  if (g_parents.count(std::string(name, len)) == 0) return false;
  P11_LOG_DEBUG("A session object the parent process was making at the fork is skipped. Object name: %s", name);
  return true;
}

}  // namespace vp11
