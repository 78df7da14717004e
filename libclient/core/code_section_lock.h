// SPDX-License-Identifier: Apache-2.0
// code_section_lock.h - the five numbered process-wide mutexes.
//
// Ids: 1 session cache and load-balancing state, 2 DInitialize/DFinalize,
// 4 PIX request signing hook, 8 PIX handle pool, 16 HTTP client share data.
// The mutexes are not recursive: never take the same id twice on one path.
// Lock 2 always comes first (nothing takes 2 while holding another id).
//
//   { VQLibLock lock(kCodeSectionCache); ... }   // released on every path
#ifndef VQ_LIBCLIENT_CORE_CODE_SECTION_LOCK_H
#define VQ_LIBCLIENT_CORE_CODE_SECTION_LOCK_H

#include <cstdint>

constexpr uint32_t kCodeSectionCache = 1;
constexpr uint32_t kCodeSectionInitFinalize = 2;
constexpr uint32_t kCodeSectionPixRequest = 4;
constexpr uint32_t kCodeSectionPixPool = 8;
constexpr uint32_t kCodeSectionPixShare = 16;

// Lock/unlock the mutex of that id; any other id does nothing. Always 0.
int LockCodeSection(uint32_t dwSection);
int UnlockCodeSection(uint32_t dwSection);

// Scoped lock over one code section; an unknown id locks nothing.
class VQLibLock {
 public:
  explicit VQLibLock(uint32_t lock_id) : lock_id_(lock_id) { LockCodeSection(lock_id_); }
  ~VQLibLock() { UnlockCodeSection(lock_id_); }
  VQLibLock(const VQLibLock&) = delete;
  VQLibLock& operator=(const VQLibLock&) = delete;

 private:
  uint32_t lock_id_;
};

#endif  // VQ_LIBCLIENT_CORE_CODE_SECTION_LOCK_H
