// SPDX-License-Identifier: Apache-2.0
// vq_arch.h - the platform layer of the common code: mutex objects with the
// critical-section interface the modules and consoles expect, sleeping, the
// size of a file, and a stopwatch. Nothing here logs.
#ifndef VQ_ARCH_H
#define VQ_ARCH_H

#include <pthread.h>

#include "velkor.h"

// A critical section is recursive, like the one it stands in for: the thread
// that holds it may enter it again.
#ifndef VQ_CRITICAL_SECTION_DEFINED
#define VQ_CRITICAL_SECTION_DEFINED
typedef pthread_mutex_t CRITICAL_SECTION;
#endif

// Enter / leave the critical section; both return 0.
int LockObject(CRITICAL_SECTION* cs);
int UnlockObject(CRITICAL_SECTION* cs);
// Initialise before first use / delete after last use.
void InitMutexObj(CRITICAL_SECTION* cs);
void FinalizeMutexObj(CRITICAL_SECTION* cs);

// Sleeps for ms milliseconds. Tests replace the sleep to record pauses
// instead of waiting: VQ_SetSleepFn returns the previous function, and null
// restores the real sleep.
void VQ_Sleep(DWORD ms);
using VQSleepFn = void (*)(DWORD ms);
VQSleepFn VQ_SetSleepFn(VQSleepFn fn);

// Size in bytes of the named regular file; -1 when it is missing or not a
// regular file (a FIFO is never opened).
long DHGetFileSize(const char* file_name);

// Seconds since an arbitrary fixed origin (a monotonic clock), and the
// seconds elapsed since such a start value.
double ChronStart();
double ChronEndDelta(double start);

#endif  // VQ_ARCH_H
