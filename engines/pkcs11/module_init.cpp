// SPDX-License-Identifier: Apache-2.0
#include "module_init.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "call_gate.h"
#include "fork_locks.h"
#include "locks.h"
#include "log/p11_log.h"
#include "module_config.h"
#include "module_state.h"
#include "session/making_names.h"
#include "session/session.h"

namespace vp11 {
namespace {

// All four mutex functions or none; pReserved must be null.
bool InitArgsAreConsistent(const CK_C_INITIALIZE_ARGS* args) {
  if (args->pReserved != nullptr) return false;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  return given == 0 || given == 4;
}

// The application hands its own mutex functions and does not allow the
// operating system's locks. The module cannot honour that: the client
// library under it (and OpenSSL under that) lock with the operating
// system's primitives, which no mutex function given here can replace.
bool OnlyApplicationLocksAllowed(const CK_C_INITIALIZE_ARGS* args) {
  return args->CreateMutex != nullptr && (args->flags & CKF_OS_LOCKING_OK) == 0;
}

// A forked child starts uninitialised, as Cryptoki asks: every call answers
// CKR_CRYPTOKI_NOT_INITIALIZED until the child's own C_Initialize, which
// first lets go of what the parent had (the library closes the inherited
// sessions without a word to the HSM).
std::atomic<bool> g_inherited_state{false};
// Whether the child's part is on the list. Not a std::call_once: one under
// way in another thread at a fork would stay under way in the child, whose
// C_Initialize would then wait for ever. C_Initialize runs alone (the call
// gate), so the first one adds it, once.
std::atomic<bool> g_fork_child_added{false};

// The child's part, after every listed lock of the module is new and free.
void ForkChild() {
  ForgetLogStreamInChild();
  ForgetThisProcess();
  g_inherited_state.store(g_bInitialized.load());
  g_bInitialized.store(false);
}

void DropInheritedState() {
  if (!g_inherited_state.exchange(false)) return;
  // What the parent's threads were making at the fork is theirs, whichever
  // way the rest is let go.
  KeepParentsMakings();
  // A call of another thread of the parent was under way at the fork: it
  // may have been half-way through changing a record (a session being
  // closed, its connection half freed). Freeing those again here could free
  // twice; they are forgotten instead, their memory and the child's copies
  // of their connections left to the child's end or exec.
  if (CallGate().WasHeldAtFork())
    ForgetEverything();
  else
    ReleaseEverything(true);
  ClearConnectionRecord();
  g_bIsParamUserPwd = false;
}

}  // namespace

CK_RV C_Initialize(CK_VOID_PTR init_args) {
  DropInheritedState();
  NoteThisProcess();
  if (g_bInitialized.load()) {
    P11_LOG_RETURN(kLogDebug, CKR_CRYPTOKI_ALREADY_INITIALIZED, nullptr);
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  const LogSettings log = ReadLogSettings();
  // The log follows this initialisation's settings only.
  if (!log.path.empty() || log.is_stdout)
    OpenLog(log.path.c_str(), log.level, log.flush, log.is_stdout);
  else
    CloseLog();

  P11_LOG_ENTRY("pInitArgs: %p", init_args);
  if (!log.ignored_empty_folder.empty())
    P11_LOG_ERROR(CKR_OK, "%s is set but empty; ignored.", log.ignored_empty_folder.c_str());
  LogCaller();
  const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
  if (args != nullptr) {
    P11_LOG_DEBUG("CreateMutex : %p", reinterpret_cast<void*>(args->CreateMutex));
    P11_LOG_DEBUG("DestroyMutex: %p", reinterpret_cast<void*>(args->DestroyMutex));
    P11_LOG_DEBUG("LockMutex   : %p", reinterpret_cast<void*>(args->LockMutex));
    P11_LOG_DEBUG("UnlockMutex : %p", reinterpret_cast<void*>(args->UnlockMutex));
    P11_LOG_DEBUG("flags       : %lu", args->flags);
    P11_LOG_DEBUG("pReserved   : %p", args->pReserved);
    if (!InitArgsAreConsistent(args)) {
      P11_LOG_ERROR(CKR_ARGUMENTS_BAD, "Inconsistent initialization arguments.");
      P11_LOG_RETURN(kLogError, CKR_ARGUMENTS_BAD, nullptr);
      return CKR_ARGUMENTS_BAD;
    }
    if (OnlyApplicationLocksAllowed(args)) {
      P11_LOG_ERROR(CKR_CANT_LOCK, "Only the application's mutex functions may be used; the module locks with the "
                                   "operating system's.");
      P11_LOG_RETURN(kLogError, CKR_CANT_LOCK, nullptr);
      return CKR_CANT_LOCK;
    }
  }
  const int code = DInitialize(0);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "DInitialize failed.");
    P11_LOG_RETURN(kLogError, CKR_GENERAL_ERROR, nullptr);
    return CKR_GENERAL_ERROR;
  }
  // The module's locks are its own list's (platform/fork_locks.h), whose
  // handlers were installed after the library's: fork takes them before the
  // library's, in the order in which the module's code nests them (a module
  // lock held around a library call).
  if (!g_fork_child_added.exchange(true)) vq::platform::AddForkChildAction(ForkChild);
  const CK_RV rv = ReadModuleConfiguration();
  // A configuration that cannot be used leaves the module uninitialised, so
  // nothing runs on half of it.
  if (rv == CKR_OK) {
    g_bInitialized.store(true);
  } else {
    ClearConnectionRecord();
    g_bIsParamUserPwd = false;
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
  P11_LOG_ENTRY("Reserved: %p", reserved);
  if (!g_bInitialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  // Session objects end with their sessions; one that cannot be removed
  // now is removed with what failed calls left.
  ReleaseEverySessionsObjects();
  FlushPendingRemovals();
  ReleaseEverything();
  ClearConnectionRecord();
  g_bIsParamUserPwd = false;
  g_bInitialized.store(false);
  P11_LOG_RETURN(kLogDebug, CKR_OK, nullptr);
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  P11_LOG_ENTRY("pInfo : %p", static_cast<void*>(info));
  if (const CK_RV init = CheckCryptoKiInit(); init != CKR_OK) {
    P11_LOG_RETURN(kLogDebug, init, nullptr);
    return init;
  }
  if (info == nullptr) {
    P11_LOG_RETURN(kLogDebug, CKR_ARGUMENTS_BAD, nullptr);
    return CKR_ARGUMENTS_BAD;
  }
  std::memset(info, ' ', sizeof(*info));
  info->cryptokiVersion = CK_VERSION{2, 40};
  std::memcpy(info->manufacturerID, "Velkor networks", 15);
  info->flags = 0;
  std::memcpy(info->libraryDescription, "Velkor HSM", 10);
  info->libraryVersion = CK_VERSION{4, 31};
  P11_LOG_DEBUG("libraryVersion.major = %lu", static_cast<unsigned long>(info->libraryVersion.major));
  P11_LOG_DEBUG("libraryVersion.minor = %lu", static_cast<unsigned long>(info->libraryVersion.minor));
  P11_LOG_DEBUG("cryptokiVersion.major = %lu", static_cast<unsigned long>(info->cryptokiVersion.major));
  P11_LOG_DEBUG("cryptokiVersion.minor = %lu", static_cast<unsigned long>(info->cryptokiVersion.minor));
  P11_LOG_RETURN(kLogDebug, CKR_OK, nullptr);
  return CKR_OK;
}

}  // namespace vp11
