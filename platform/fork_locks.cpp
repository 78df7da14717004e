// SPDX-License-Identifier: Apache-2.0
#include "fork_locks.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace vq::platform {

// Constant-initialised, so a lock made by any other object's start-up finds
// it ready; its destructor does nothing, so a lock that goes at the very end
// still finds it.
struct ForkList {
  // The list's own lock: held from before the fork to after it, so no lock
  // enters or leaves the list meanwhile.
  std::mutex mutex;
  ListedLock* first = nullptr;
  bool handlers_installed = false;
  static constexpr int kMaxChildActions = 8;
  std::atomic<void (*)()> child_actions[kMaxChildActions] = {};
  std::atomic<int> child_action_count{0};
  std::atomic<int> child_action_slots{0};

  static void Prepare();
  static void Parent();
  static void Child();
  static void Add(ListedLock* lock);
  static void Remove(ListedLock* lock);
};

namespace {
constinit ForkList g_list;
}  // namespace

void ForkList::Add(ListedLock* lock) {
  std::lock_guard<std::mutex> hold(g_list.mutex);
  if (!g_list.handlers_installed) {
    ::pthread_atfork(Prepare, Parent, Child);
    g_list.handlers_installed = true;
  }
  // After the locks of the same place: those nest with none of them.
  ListedLock** at = &g_list.first;
  while (*at != nullptr && (*at)->order_ <= lock->order_) at = &(*at)->next_;
  lock->next_ = *at;
  *at = lock;
}

void ForkList::Remove(ListedLock* lock) {
  std::lock_guard<std::mutex> hold(g_list.mutex);
  for (ListedLock** at = &g_list.first; *at != nullptr; at = &(*at)->next_) {
    if (*at == lock) {
      *at = lock->next_;
      return;
    }
  }
}

void ForkList::Prepare() {
  g_list.mutex.lock();
  for (ListedLock* l = g_list.first; l != nullptr; l = l->next_)
    if (l->how_ == AcrossFork::kHeldAcrossFork) l->TakeForFork();
}

void ForkList::Parent() {
  // Let go in the reverse order; a singly linked list, so collect first.
  ListedLock* held[256];
  int n = 0;
  for (ListedLock* l = g_list.first; l != nullptr; l = l->next_) {
    if (l->how_ != AcrossFork::kHeldAcrossFork) continue;
    if (n == 256) {
      l->ReleaseAfterFork();  // past the array: order among leaves does not matter
      continue;
    }
    held[n++] = l;
  }
  while (n > 0) held[--n]->ReleaseAfterFork();
  g_list.mutex.unlock();
}

void ForkList::Child() {
  // The child's one thread holds every lock taken before the fork; the
  // others may be held by threads it does not have. All are made new.
  new (&g_list.mutex) std::mutex();
  for (ListedLock* l = g_list.first; l != nullptr; l = l->next_) l->RenewInChild();
  const int n = g_list.child_action_count.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < kMaxChildActions; ++i)
    if (void (*action)() = g_list.child_actions[i].load(std::memory_order_acquire)) action();
}

ListedLock::ListedLock(const char* name, int order, AcrossFork how) : name_(name), order_(order), how_(how) {
  ForkList::Add(this);
}

ListedLock::~ListedLock() { ForkList::Remove(this); }

void ListedMutex::RenewInChild() {
  // The old one is abandoned, not destroyed: its owner may not exist here.
  new (&m_) std::mutex();
}

void ListedRecursiveMutex::RenewInChild() { new (&m_) std::recursive_mutex(); }

void AddForkChildAction(void (*action)()) {
  // Without the list's lock: callers add their action under locks of the
  // list (the library's start-up lock), and a fork that holds the list's
  // lock while it waits for theirs would then wait for ever. A slot is
  // claimed, filled, then counted; the child skips one not filled yet.
  const int n = g_list.child_action_count.load(std::memory_order_acquire);
  for (int i = 0; i < n && i < ForkList::kMaxChildActions; ++i)
    if (g_list.child_actions[i].load(std::memory_order_acquire) == action) return;
  const int slot = g_list.child_action_slots.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= ForkList::kMaxChildActions) return;
  g_list.child_actions[slot].store(action, std::memory_order_release);
  int counted = g_list.child_action_count.load(std::memory_order_acquire);
  while (counted < slot + 1 &&
         !g_list.child_action_count.compare_exchange_weak(counted, slot + 1, std::memory_order_acq_rel)) {
  }
}

std::vector<std::string> ListedLockNames() {
  std::lock_guard<std::mutex> hold(g_list.mutex);
  std::vector<std::string> names;
  for (ListedLock* l = g_list.first; l != nullptr; l = l->next_)
    names.push_back(std::to_string(l->order()) + " " + l->name() +
                    (l->how() == AcrossFork::kRenewedInChild ? " (renewed)" : ""));
  return names;
}

}  // namespace vq::platform
