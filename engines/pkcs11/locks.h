// SPDX-License-Identifier: Apache-2.0
// locks.h - the module's three numbered locks: 1 the log, 2 the login state,
// 3 (and its alias 4) the handle table. All are recursive; any other id takes
// nothing.
#ifndef VORAXP11_LOCKS_H
#define VORAXP11_LOCKS_H

namespace vp11 {

inline constexpr int kLockLog = 1;
inline constexpr int kLockLogin = 2;
inline constexpr int kLockHandles = 3;
inline constexpr int kLockHandlesAlias = 4;

void LockCodeSection(int id);
void UnlockCodeSection(int id);

// fork(): every section is held across it (handles, login, log: the order
// in which code nests them) so the child finds the state whole. The parent
// releases them; the child gets fresh ones (its thread is not their owner
// any more, so they cannot be released there).
void LockAllForFork();
void UnlockAllAfterFork();
void ResetAllInChild();

// Scoped lock on one of the numbered sections.
class VQP11Lock {
 public:
  explicit VQP11Lock(int id) : id_(id) { LockCodeSection(id_); }
  ~VQP11Lock() { UnlockCodeSection(id_); }
  VQP11Lock(const VQP11Lock&) = delete;
  VQP11Lock& operator=(const VQP11Lock&) = delete;

 private:
  int id_;
};

}  // namespace vp11

#endif  // VORAXP11_LOCKS_H
