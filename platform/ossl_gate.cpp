// SPDX-License-Identifier: Apache-2.0
#include "ossl_gate.h"

namespace vq::platform::ossl_gate_detail {

ListedForkGate g_gate{"OpenSSL calls", fork_order::kOpensslCalls};
// Zero in each new thread, so its first OsslCall takes the gate.
__thread unsigned g_depth = 0;

}  // namespace vq::platform::ossl_gate_detail
