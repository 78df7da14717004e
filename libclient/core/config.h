// SPDX-License-Identifier: Apache-2.0
// config.h - the library's configuration globals.
//
// Written only by the first DInitialize (under code-section lock 2) from the
// HSM_* / MIRVAX_* environment variables; read without a lock by the rest of
// the library. They keep their values after DFinalize until the next start.
// Changes of the process environment take effect after the last DFinalize
// and a new DInitialize.
#ifndef VQ_LIBCLIENT_CORE_CONFIG_H
#define VQ_LIBCLIENT_CORE_CONFIG_H

#include <cstdint>

#include "vq_secure.h"

// A text setting owned by the library: a private copy of the environment's
// value, so a later setenv/unsetenv cannot invalidate it. Converts to
// const char*, null when the variable is unset ("none").
class ConfigText {
 public:
  const char* get() const noexcept { return is_set_ ? value_.c_str() : nullptr; }
  operator const char*() const noexcept { return get(); }  // NOLINT: reads like the C global
  bool IsSet() const noexcept { return is_set_; }
  bool IsEmpty() const noexcept { return !is_set_ || value_.empty(); }
  void Set(const char* text);  // null: none
  void Reset() noexcept;

 private:
  vq::SecureString value_;  // wiped on change: HSM_VS_API_KEY is a secret
  bool is_set_ = false;
};

// Log (see lib_log.h): file path, level number (-1 unset), flush flag.
extern ConfigText g_szLogPath;
extern int32_t g_nLogLevel;
extern int32_t g_nLogFlush;
// Load balancing: list file path(s) (none when unset or empty), seconds a
// failed server is skipped, reload interval of the list file (0 never).
extern ConfigText g_szLoadBalanceListPath;
extern double g_dBalanceSuspendTime;
extern double g_dLBFileRefreshInterval;
// Session cache: non-zero disables it; seconds an idle session stays usable.
extern int32_t g_bDisableSessionCache;
extern double g_dSessionCacheTimeout;
// Connections: socket and connect attempts in all (0..16; 0 and 1 both mean
// one; about 1.2 s and 5.2 s or more apart), send/receive/connect time-outs
// in ms (0: system default), non-zero keeps Nagle on, non-zero never tells
// the HSM our address.
extern int32_t g_nMaxSocketRetries;
extern int32_t g_nMaxConnectRetries;
extern int32_t g_nSendTimeout;
extern int32_t g_nRecvTimeout;
extern int32_t g_nConnectTimeout;
extern int32_t g_bEnableNaggle;
extern int32_t g_bDisableTellAddr;
// PIX handle pool: maximum handles (0 no limit), idle seconds before reaping.
extern int32_t g_nPIXPoolMaxHandles;
extern int32_t g_nPIXPoolIdleTTL;
// Non-zero switches off the legacy mode of RSA signing.
extern int32_t g_bDisableLegacyMode;
// Remote key service: address, API key (secret: never log it), time-out ms.
extern ConfigText g_szVSAddress;
extern ConfigText g_szVSAPIKey;
extern int32_t g_lVSTimeout;
// HSM discovery: where the SLP service request goes ("address:port"); none:
// the SLP multicast group.
extern ConfigText g_szSlpDestination;

// DInitialize calls not yet matched by DFinalize.
extern int32_t g_initRefCount;

// dwReserved value of DInitialize that selects the quick-connect presets.
constexpr uint32_t kInitQuickConnect = 128;

#endif  // VQ_LIBCLIENT_CORE_CONFIG_H
