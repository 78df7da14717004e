// lib_lifecycle.h - start and stop steps that DInitialize/DFinalize run on
// behalf of other parts of the library.
//
// The owner of each stage registers its functions once at load time, from
// its own .cpp:
//   VQ_REGISTER_LIB_STAGE(LibStage::kTlsContext, TlsClientContextInit,
//                         TlsClientContextFree);
// First DInitialize runs, in this order: kSessionCache start (empty the
// cache list), ..., kTlsContext start (a non-zero result aborts start-up with
// that code, the start function logs its own error line), kDiscovery start
// (result only logged), kHttpClient start (result ignored), kLoadBalancing
// start when g_szLoadBalanceListPath is set and not empty (result ignored).
// The last DFinalize runs: kLoadBalancing stop (under code-section lock 1),
// kPixPool stop, kSessionCache stop, then kTlsContext, kDiscovery and
// kHttpClient stops, then closes the log. A stage nobody registered is
// skipped with a log line saying so; nothing pretends it ran.
#ifndef VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H
#define VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H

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

// Call at load time (static initialisation) or while the library is
// stopped; not synchronised with DInitialize/DFinalize. A later registration of the same stage replaces the earlier.
bool RegisterLibStage(LibStage stage, LibStageHooks hooks);
// The hooks currently registered for a stage (empty when none).
LibStageHooks GetLibStage(LibStage stage);

// Text for the "sigpipe_mechanism" start-up line; the transport registers
// its own. Unregistered: "unknown".
bool RegisterSigpipeMechanismName(const char* (*name_fn)());

#define VQ_LIB_STAGE_CAT2(a, b) a##b
#define VQ_LIB_STAGE_CAT(a, b) VQ_LIB_STAGE_CAT2(a, b)
#define VQ_REGISTER_LIB_STAGE(stage, start_fn, stop_fn)                        \
  [[maybe_unused]] static const bool VQ_LIB_STAGE_CAT(vq_lib_stage_, __LINE__) = \
      RegisterLibStage((stage), LibStageHooks{(start_fn), (stop_fn)})

#endif  // VQ_LIBCLIENT_CORE_LIB_LIFECYCLE_H
