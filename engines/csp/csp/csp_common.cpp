// SPDX-License-Identifier: Apache-2.0
#include "csp/csp_common.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/capi_map.h"
#include "common/log_file.h"
#include "vq_csp_ini.h"

namespace {

// Holds what the entry points share: process start-up, error reporting, argument and flag checks,
// locking and key helpers. InitializeCSP works under the start-up lock, opens the log and
// initializes the library once per process, guarded by this flag. The check functions report their
// own failure through SetError, which writes a log line and then the thread's last error, so a
// caller only has to return. Library result codes take the same path after translation in
// dret_2_capi_ret.
bool g_config_logged = false;

// Gives fixed strings for the log only. A code not listed logs as unknown, but the last error
// still carries its exact value.
const char* ErrorText(DWORD code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "End of enumeration reached.";
    case NTE_BAD_UID: return "Bad UID (CSP context).";
    case NTE_BAD_KEY: return "Bad Key.";
    case NTE_BAD_LEN: return "Bad Length.";
    case NTE_BAD_DATA: return "Bad Data.";
    case NTE_BAD_SIGNATURE: return "Invalid Signature.";
    case NTE_BAD_VER: return "Bad Version of provider.";
    case NTE_BAD_ALGID: return "Invalid algorithm specified.";
    case NTE_BAD_FLAGS: return "Invalid flags specified.";
    case NTE_BAD_TYPE: return "Invalid type specified.";
    case NTE_BAD_KEY_STATE: return "Key not valid for use in specified state.";
    case NTE_BAD_HASH_STATE: return "Hash not valid for use in specified state.";
    case NTE_NO_KEY: return "Key does not exist.";
    case NTE_EXISTS: return "Object already exists.";
    case NTE_PERM: return "Access denied.";
    case NTE_BAD_PUBLIC_KEY: return "Provider's public key is invalid.";
    case NTE_BAD_KEYSET: return "The Keyset is invalid.";
    case NTE_BAD_KEYSET_PARAM: return "The Keyset parameter is invalid.";
    case NTE_FAIL: return "An internal error occurred.";
    case NTE_SILENT_CONTEXT: return "context was acquired as silent.";
    default: return "Unknown error.";
  }
}

// The value is logged before the test, so a refused null shows in the log as well. Only null is
// detected; a stale or foreign handle passes.
bool log_ptr(const char* func, const char* name, const void* p, DWORD code) {
  CSP_LOG(CLogFile::LDEBUG, "[%s] %s: 0x%016lX", func, name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  if (p != nullptr) return true;
  return set_func_err_ret(func, code);
}

}  // namespace

std::atomic<DWORD> g_kp_mode_bits{0};
std::atomic<DWORD> g_kp_effective_keylen{0};

vq::platform::CriticalSection& sec_init_lock() {
  // A function-local static is built on first use and then shared, so the returned reference stays
  // the same for the life of the process.
  static vq::platform::CriticalSection cs("provider start-up", vq::platform::fork_order::kCspInit,
                                          vq::platform::AcrossFork::kHeldAcrossFork);
  return cs;
}

// Held around a whole signature (the HSM's answer included): a fork does not
// wait for it; the child gets it free.
vq::platform::CriticalSection& thread_safe_lock() {
  static vq::platform::CriticalSection cs("provider signing", vq::platform::fork_order::kCspSigning,
                                          vq::platform::AcrossFork::kRenewedInChild);
  return cs;
}

// The library's load step: the locks exist before any entry point runs.
__attribute__((constructor)) static void csp_process_attach() {
  sec_init_lock();
  thread_safe_lock();
}

namespace {

// The process's log as the configuration asks for it, its default folder
// made first; a log asked for that cannot be written is said (once).
bool OpenProviderLog(const CConfigBag& config) {
  CLogFile& log = CLogFile::instance();
  // Later calls stop here, so the folder is made and a failure is told only while no log is open.
  if (log.is_open()) return true;
  std::string why;
  const bool folder = make_default_log_folder(config, &why);
  // Cleared so that a value left by making the folder is not taken for the reason the log failed
  // to open. If opening fails without setting errno, EIO stands in, which keeps err nonzero.
  errno = 0;
  const int err = log.open_process_log(config.GetLogFile(), config.GetDebugLevel(), config.IsStdoutLog()) ? 0
                  : errno != 0                                                                           ? errno
                                                                                                         : EIO;
  if (err == 0) return true;
  // A missing log is worth telling only at a level that would have written something; with other
  // levels it stays quiet.
  const int level = config.GetDebugLevel();
  if (level == CLogFile::LERROR || level == CLogFile::LINFO || level == CLogFile::LDEBUG)
    tell_log_not_opened(CLogFile::ProcessLogName(config.GetLogFile(), static_cast<unsigned long>(::getpid())),
                        folder ? std::strerror(err) : why);
  return false;
}

}  // namespace

// Serializes start-up between threads. A failed load does not set the once-only flag, so a later
// call with a loaded configuration still does the full start-up.
BOOL InitializeCSP(ConfigLocation location) {
  vq::platform::CriticalSection& cs = sec_init_lock();
  cs.Enter();
  CConfigBag& config = CConfigBag::GetInstance(location);
  if (!config.IsLoaded()) {
    // Why the file was refused reaches a log the environment asked for.
    if (OpenProviderLog(config)) config.TellReadNotes();
    cs.Leave();
    // Set as the last step, after the log and the lock have been dealt with, so the caller reads
    // this code.
    vq::platform::SetLastError(NTE_FAIL);
    return FALSE;
  }
  // The result is ignored on purpose: the provider goes on without a log.
  OpenProviderLog(config);
  // Read and written only under the start-up lock. The flag covers the process, not the location,
  // so a second location's configuration is not logged here.
  if (!g_config_logged) {
    g_config_logged = true;
    config.Log();
    DInitialize(0);
  }
  cs.Leave();
  return TRUE;
}

// Nonzero codes are logged at error level even when the call returns TRUE, as CPExportKey does for
// a size query. The last error is written in both cases, so success resets it to 0.
void SetError(const char* prefix, DWORD code) {
  if (code == 0)
    CSP_LOG(CLogFile::LDEBUG, "%sSuccess!", prefix);
  else
    CSP_LOG(CLogFile::LERROR, "%s%s", prefix, ErrorText(code));
  vq::platform::SetLastError(code);
}

void SetErrorFunc(const char* func, DWORD code) {
  char prefix[300];
  std::snprintf(prefix, sizeof(prefix), "[%s]", func);
  SetError(prefix, code);
}

void SetErrorFunc(const char* func, const char* text, DWORD code) {
  char prefix[512];
  std::snprintf(prefix, sizeof(prefix), "[%s] %s", func, text);
  SetError(prefix, code);
}

// The constant false lets a check end with a single return statement; in a BOOL entry point it
// converts to FALSE.
bool set_func_err_ret(const char* func, DWORD code) {
  char prefix[300];
  std::snprintf(prefix, sizeof(prefix), "[%s] Return: FALSE. ", func);
  SetError(prefix, code);
  return false;
}

// Only 0 counts as success. D_MORE_DATA from the library therefore also returns FALSE here, and
// callers that expect it must handle it first.
BOOL dret_2_capi_ret(const char* func, int result) {
  char prefix[300];
  std::snprintf(prefix, sizeof(prefix), "[%s] Return: %s. ", func, result == 0 ? "TRUE" : "FALSE");
  SetError(prefix, derr_2_capi_err(result));
  return result == 0 ? TRUE : FALSE;
}

// The flags are only logged here; their values are checked by the clean_* functions.
bool is_valid_prov_ctx(const char* func, HCRYPTPROV prov, DWORD flags) {
  if (!log_ptr(func, "hProv", reinterpret_cast<const void*>(prov), NTE_BAD_UID)) return false;
  CSP_LOG(CLogFile::LDEBUG, "[%s] dwFlags:%u", func, flags);
  return true;
}
// A null handle is a bad key, while a null pointer to a handle, in the overload below, is a bad
// parameter. The argument's type picks the overload and with it the error code.
bool is_valid_key_ptr(const char* func, const char* name, HCRYPTKEY key) {
  return log_ptr(func, name, reinterpret_cast<const void*>(key), NTE_BAD_KEY);
}
bool is_valid_key_ptr(const char* func, const char* name, const HCRYPTKEY* key) {
  return log_ptr(func, name, key, ERROR_INVALID_PARAMETER);
}
bool is_valid_hash_ptr(const char* func, const char* name, HCRYPTHASH hash) {
  return log_ptr(func, name, reinterpret_cast<const void*>(hash), NTE_BAD_HASH);
}
bool is_valid_hash_ptr(const char* func, const char* name, const HCRYPTHASH* hash) {
  return log_ptr(func, name, hash, ERROR_INVALID_PARAMETER);
}
bool is_valid_data_ptr(const char* func, const char* name, const void* data) {
  return log_ptr(func, name, data, ERROR_INVALID_PARAMETER);
}

bool clean_flags(const char* func, DWORD* flags, DWORD allowed, DWORD ignorable) {
  // The upper 16 bits are dropped, not refused, and are missing from *flags afterwards. A caller
  // that needs them must read its original value.
  DWORD value = *flags & 0xFFFFu;
  // A numeric comparison, as the provider always made it.
  if (value > ignorable) return set_func_err_ret(func, NTE_BAD_FLAGS);
  // With the export set 0xC3 and CRYPT_DESTROYKEY (4) allowed, 0x44 loses the ignorable 0x40 and
  // passes as 4, while 8 survives the mask and is refused below.
  value &= ~ignorable;
  *flags = value;
  if ((value & ~allowed) != 0) return set_func_err_ret(func, NTE_BAD_FLAGS);
  return true;
}
// The last argument is both the mask of ignored bits and the highest value let in, so an allowed
// flag above it can never pass.
bool clean_gen_key_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0xBFDC); }
bool clean_deriv_key_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0x41C); }
bool clean_exp_key_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0xC3); }
bool clean_imp_key_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0x152); }
bool clean_hash_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0x1); }
bool clean_shash_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0x6); }
bool clean_encrypt_flags(const char* f, DWORD* fl, DWORD a) { return clean_flags(f, fl, a, 0x40); }

CspLock::CspLock(ConfigLocation location) {
  if (CConfigBag::GetInstance(location).GetThreadLock() != 0) {
    // Blocks until the lock is free. m_locked is set only after that, so the destructor never
    // releases a lock this guard does not hold.
    thread_safe_lock().Enter();
    m_locked = true;
  }
}

// May be called early to end the locked stretch; the destructor then finds m_locked false and does
// nothing.
void CspLock::unlock() {
  if (!m_locked) return;
  m_locked = false;
  thread_safe_lock().Leave();
}

// Works from an open handle or, when key is null, opens the key by its id. With neither there is
// nothing to remove, which counts as success.
bool destroy_key(const char* func, CHsm* hsm, DWORD flags, const char* key_id, HKEYCTX key) {
  if (key == nullptr) {
    if (key_id == nullptr || key_id[0] == '\0') return true;
    const int rv = hsm->GetUserKey(key_id, &key);
    // A key that is already gone is the wanted end state, so removing it twice succeeds. The same
    // answer from DestroyKey is treated alike below.
    if (rv == D_ERR_CANNOT_OPEN_OBJ) return true;
    if (rv != 0 || key == nullptr) {
      CSP_LOG(CLogFile::LERROR, "[%s] Unable to access key %s", func, key_id);
      return false;
    }
  }
  if (key_id != nullptr && key_id[0] != '\0') CSP_LOG(CLogFile::LDEBUG, "[%s] HSM key to remove: %s", func, key_id);
  int rv = 0;
  hsm->DestroyKey(key, flags, &rv);
  if (rv == 0 || rv == D_ERR_CANNOT_OPEN_OBJ) return true;
  CSP_LOG(CLogFile::LERROR, "[%s] Unable to remove key %s", func, key_id != nullptr ? key_id : "");
  return false;
}

// The name comes from the monotonic clock in nanoseconds, low 32 bits first. At 5 s the count is
// 0x12A05F200, giving the ending csp2A05F2000001. Names can clash, which is why CPImportKey tries
// again. False means the name did not fit into size.
bool get_rnd_fqn(const CSP_CONTEXT_* ctx, char* name, size_t size) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  const int n = std::snprintf(name, size, "%s/csp%08X%04X", ctx->szUserId, static_cast<unsigned>(counter & 0xFFFFFFFFu),
                              static_cast<unsigned>(counter >> 32));
  return n > 0 && static_cast<size_t>(n) < size;
}

bool container_key_id(const CSP_CONTEXT_* ctx, DWORD key_spec, char* key_id, size_t size) {
  // Done first, so the caller finds an empty string on each false return; size must be at least 1.
  key_id[0] = '\0';
  char* id = nullptr;
  CConfigBag& config = CConfigBag::GetInstance(ctx->eLocation);
  if (!config.find_container(ctx->szContainer, ctx->bIsVSProvider, &id, nullptr,
                             key_spec == AT_SIGNATURE ? CConfigBag::ksig : CConfigBag::kexc))
    return false;
  if (id == nullptr || id[0] == '\0') return false;
  // Copied into the caller's buffer, cut to size if longer, so the caller does not hold on to the
  // configuration's pointer.
  std::snprintf(key_id, size, "%s", id);
  return true;
}

bool container_takes_key_ids(const char* func, const CSP_CONTEXT_* ctx) {
  const vq::CspLineFault fault = vq::CspContainerFault(ctx->szContainer, "", "");
  if (fault == vq::CspLineFault::kNone) return true;
  // Only logs and sets no last error; the caller has to report one, as CPImportKey does with
  // NTE_BAD_KEYSET_PARAM.
  CSP_LOG(CLogFile::LERROR, "[%s] The container's line cannot record a key id: %s", func, vq::CspLineFaultText(fault));
  return false;
}

void reverse_mem(BYTE* data, size_t len) {
  // j is one past the right-hand byte, so len 0 never underflows. With three bytes, 0 and 2 are
  // swapped, then 1 + 1 < 2 fails and the middle byte stays. Reversing twice restores the data.
  for (size_t i = 0, j = len; i + 1 < j; ++i, --j) {
    const BYTE t = data[i];
    data[i] = data[j - 1];
    data[j - 1] = t;
  }
}
