// SPDX-License-Identifier: Apache-2.0
// lib_lifecycle.h - the reference-counted start and stop of the library,
// run over a start-up list that the owner of DInitialize/DFinalize (the top
// family, startup/) names explicitly: the record of each family's start and
// stop functions, the installation of the hooks records that lower families
// call upwards through, and the transport's SIGPIPE mechanism name.
// First start-up runs, in this order: connect (install the hooks),
// kSessionCache start (empty the cache list), ..., kTlsContext start (a
// non-zero result aborts start-up with that code, the start function logs
// its own error line), kDiscovery start (result only logged), kHttpClient
// start (result ignored), kLoadBalancing start when g_szLoadBalanceListPath
// is set and not empty (result ignored). The last stop runs: kLoadBalancing
// stop (which takes code-section lock 1 itself), kPixPool stop, kSessionCache stop, then
// kTlsContext, kDiscovery and kHttpClient stops, then closes the log. A
// stage the list leaves empty is skipped with a log line saying so; nothing
// pretends it ran.
#ifndef VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H
#define VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H

#include "velkor.h"

enum class LibStage : int {
  kSessionCache = 0,
  kTlsContext,
  kDiscovery,
  kHttpClient,
  kLoadBalancing,
  kPixPool,
  kCount,
};

struct LibStageHooks {
  int (*start)() = nullptr;  // 0 on success, else a result code
  void (*stop)() = nullptr;
};

struct LibStartList {
  // Installs the hooks records; first start-up, before any stage.
  void (*connect)() = nullptr;
  // Text for the "sigpipe_mechanism" start-up line ("unknown" when null).
  const char* (*sigpipe_mechanism_name)() = nullptr;
  LibStageHooks stages[static_cast<int>(LibStage::kCount)] = {};
};

// DInitialize's and DFinalize's work over the given list.
int LibInitialize(DWORD reserved, const LibStartList& list);
int LibFinalize(const LibStartList& list);

#endif  // VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H
