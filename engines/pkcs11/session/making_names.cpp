// SPDX-License-Identifier: Apache-2.0
#include "session/making_names.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <set>

#include "fork_locks.h"
#include "log/p11_log.h"

namespace vp11 {
namespace {

constexpr DWORD kMetaObjId = 506;
constexpr DWORD kMetaToken = 15;

// Taken around a few set operations only, never around a library call, so
// a fork may wait for it: the child then finds the names whole.
vq::platform::ListedMutex g_names_mutex("module names of objects being made",
                                        vq::platform::fork_order::kP11MakingNames);
// This process's makings in flight (a name twice: two calls drew it).
std::multiset<std::string> g_in_flight;
// In a forked child: its parent's makings at the fork (and its parent's
// parent's, in a grandchild).
std::set<std::string> g_parents;
// Read by every search result: non-zero only in a child forked mid-making.
std::atomic<size_t> g_parents_count{0};

thread_local MakingCall* t_current = nullptr;

}  // namespace

MakingCall::MakingCall() : outer_(t_current) { t_current = this; }

void MakingCall::For(HOBJMETACTX meta) {
  // The reading of the object's own making (FinishNewObject): only a
  // CKA_TOKEN that says false makes a session object.
  CK_BBOOL token = CK_TRUE;
  DWORD token_len = 1;
  session_object_ = meta != nullptr && DGetObjMetadata(meta, kMetaToken, &token, &token_len, 0) == 0 &&
                    token_len == 1 && token == CK_FALSE;
}

MakingCall::~MakingCall() {
  t_current = outer_;
  if (names_.empty()) return;
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (const std::string& name : names_) {
    const auto it = g_in_flight.find(name);
    if (it != g_in_flight.end()) g_in_flight.erase(it);
  }
}

void NoteNameDrawn(const std::string& name) {
  MakingCall* call = t_current;
  if (call == nullptr || !call->session_object_ || name.empty()) return;
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  call->names_.push_back(name);
  g_in_flight.insert(name);
}

void KeepParentsMakings() {
  std::lock_guard<vq::platform::ListedMutex> hold(g_names_mutex);
  for (const std::string& name : g_in_flight) {
    g_parents.insert(name);
    P11_LOG_DEBUG("A session object the parent process was making at the fork stays its own. Object name: %s", name.c_str());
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
