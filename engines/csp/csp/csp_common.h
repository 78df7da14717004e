// SPDX-License-Identifier: Apache-2.0
// csp_common.h - what every CryptoAPI entry point of the provider shares: the
// provider context behind an HCRYPTPROV, the null checks of handles and
// pointers, the one flag filter, the result reporter (log line plus the
// thread's last error) and the optional process-wide lock.
#ifndef VORAXCSP_CSP_COMMON_H
#define VORAXCSP_CSP_COMMON_H

#include <atomic>

#include "common/chsm.h"
#include "common/config_bag.h"
#include "win_sync.h"
#include "win_types.h"

inline constexpr const char* kCspVersionText = "4.31.0.0";
inline constexpr const char* kDefaultContainer = "default_container";
inline constexpr const char* kHsmProviderName = "Velkor HSM Cryptographic Provider";
inline constexpr const char* kCloudProviderName = "Velkor Cloud Cryptographic Provider";

struct CSP_CONTEXT_ {
  BOOL bVerifyContext;
  BOOL bSilent;
  ConfigLocation eLocation;
  DWORD dwEnumContainer;
  char szContainer[kContainerNameLen];
  CHsm* pHsm;
  uint8_t bEnumAlg;
  bool bIsVSProvider;
  char szUserId[33];
  // Held by every entry point that works on the context (ContextCall).
  vq::platform::CriticalSection csCalls;
};

inline CSP_CONTEXT_* ctx_of(HCRYPTPROV prov) { return reinterpret_cast<CSP_CONTEXT_*>(prov); }
inline HKEYCTX key_of(HCRYPTKEY key) { return reinterpret_cast<HKEYCTX>(key); }
inline HHASHCTX hash_of(HCRYPTHASH hash) { return reinterpret_cast<HHASHCTX>(hash); }

// Process-wide state made when the library is loaded.
vq::platform::CriticalSection& sec_init_lock();
vq::platform::CriticalSection& thread_safe_lock();
// Shared by every key of the process; the last writer wins.
extern std::atomic<DWORD> g_kp_mode_bits;
extern std::atomic<DWORD> g_kp_effective_keylen;

BOOL InitializeCSP(ConfigLocation location);

// Result reporting.
void SetError(const char* prefix, DWORD code);
void SetErrorFunc(const char* func, DWORD code);
void SetErrorFunc(const char* func, const char* text, DWORD code);
bool set_func_err_ret(const char* func, DWORD code);
BOOL dret_2_capi_ret(const char* func, int result);

// Null checks; each reports its own failure.
bool is_valid_prov_ctx(const char* func, HCRYPTPROV prov, DWORD flags);
bool is_valid_key_ptr(const char* func, const char* name, HCRYPTKEY key);
bool is_valid_key_ptr(const char* func, const char* name, const HCRYPTKEY* key);
bool is_valid_hash_ptr(const char* func, const char* name, HCRYPTHASH hash);
bool is_valid_hash_ptr(const char* func, const char* name, const HCRYPTHASH* hash);
bool is_valid_data_ptr(const char* func, const char* name, const void* data);

// The flag filter and its wrappers (the ignorable set fixed by each).
bool clean_flags(const char* func, DWORD* flags, DWORD allowed, DWORD ignorable);
bool clean_gen_key_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_deriv_key_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_exp_key_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_imp_key_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_hash_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_shash_flags(const char* func, DWORD* flags, DWORD allowed);
bool clean_encrypt_flags(const char* func, DWORD* flags, DWORD allowed);

// Takes the process-wide lock when thread_safe is on for the location; the
// guard remembers whether it did, so the release always pairs with it.
class CspLock {
 public:
  explicit CspLock(ConfigLocation location);
  ~CspLock() { unlock(); }
  void unlock();
  CspLock(const CspLock&) = delete;
  CspLock& operator=(const CspLock&) = delete;

 private:
  bool m_locked = false;
};

// Calls on one context run one at a time. CryptoAPI callers commonly share a
// provider handle between threads, and the context's one HSM session carries
// one request at a time (and, with short-lived sessions, is opened and closed
// around each operation): without this, one thread's call closes or reuses
// the session another thread is in the middle of. Re-entrant, since entry
// points call each other on the same context. Taken before the process-wide
// lock of thread_safe, never after it.
class ContextCall {
 public:
  explicit ContextCall(HCRYPTPROV prov) : m_ctx(ctx_of(prov)) {
    if (m_ctx != nullptr) m_ctx->csCalls.Enter();
  }
  ~ContextCall() {
    if (m_ctx != nullptr) m_ctx->csCalls.Leave();
  }
  ContextCall(const ContextCall&) = delete;
  ContextCall& operator=(const ContextCall&) = delete;

 private:
  CSP_CONTEXT_* m_ctx;
};

// Shared helpers of the key, blob and operation entry points.
bool destroy_key(const char* func, CHsm* hsm, DWORD flags, const char* key_id, HKEYCTX key);
bool get_rnd_fqn(const CSP_CONTEXT_* ctx, char* name, size_t size);
// The key id of the context's container for a key spec; false when none.
bool container_key_id(const CSP_CONTEXT_* ctx, DWORD key_spec, char* key_id, size_t size);
// Whether the context's container line can take a key id: a name written
// by hand that the file's form cannot hold again is said in the log, before
// a key is made on the HSM that the container could not record.
bool container_takes_key_ids(const char* func, const CSP_CONTEXT_* ctx);
void reverse_mem(BYTE* data, size_t len);

#endif  // VORAXCSP_CSP_COMMON_H
