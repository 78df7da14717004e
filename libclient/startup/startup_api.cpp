// SPDX-License-Identifier: Apache-2.0
// DInitialize / DFinalize and the library's start-up list: the stages each
// family needs, in the order they run, and the hooks records through which
// lower families reach the ones above them. Named here, at the top, rather
// than registered by each family at load time, so a family's objects link
// alone (its tests carry it and the families below it only).
#include "admin/hsm_info.h"
#include "auth/authenticate.h"
#include "auth/credential_digest.h"
#include "core/lib_lifecycle.h"
#include "discovery/find_hsm.h"
#include "http/curl_handle.h"
#include "pix/pix_pool.h"
#include "session/load_balance.h"
#include "session/session_cache.h"
#include "session/session_ctx.h"
#include "transport/sigpipe_guard.h"
#include "transport/tls.h"
#include "transport/transport_hooks.h"

namespace {

void ConnectFamilies() {
  SetTransportHooks({AuthenticateConnection, IsTellAddrFWSupported, ModStatTellAddr, FlagSessionsOnServer});
  SetSessionHooks({ReadHsmInfoText});
  ProvideLogSessionInfo();
  // One-time set-ups are made here, under the start-up lock that a fork
  // waits for, rather than by whichever thread first needs them: one under
  // way in another thread at a fork would stay under way in the child.
  PrepareCredentialDigest();
}

constexpr LibStartList MakeStartList() {
  LibStartList list;
  list.connect = ConnectFamilies;
  list.sigpipe_mechanism_name = SigpipeMechanismName;
  auto stage = [&list](LibStage s, LibStageHooks hooks) { list.stages[static_cast<int>(s)] = hooks; };
  stage(LibStage::kSessionCache, {StartSessionCache, FinalizeSessionCache});
  stage(LibStage::kTlsContext, {TlsClientContextInit, TlsClientContextFree});
  stage(LibStage::kDiscovery, {StartDiscovery, StopDiscovery});
  stage(LibStage::kHttpClient, {StartHttpClient, StopHttpClient});
  stage(LibStage::kLoadBalancing, {StartLoadBalancing, StopLoadBalancing});
  stage(LibStage::kPixPool, {nullptr, StopPixPool});
  return list;
}

// Constant: ready before any code of the process runs (a DInitialize from
// another object's static initialiser finds it), and never made at a first
// use that a fork could interrupt.
constinit const LibStartList kStartList = MakeStartList();

const LibStartList& StartList() { return kStartList; }

}  // namespace

VQ_EXPORT int DInitialize(DWORD dwReserved) { return LibInitialize(dwReserved, StartList()); }

VQ_EXPORT int DFinalize(void) { return LibFinalize(StartList()); }
