// SPDX-License-Identifier: Apache-2.0
// hsm_key_cert_pairs.h - the asymmetric keys of the partition (and, when
// asked, its certificate objects) read into a certificate list: what the
// container dialog offers as key choices.
#ifndef VELKORCON_HSM_KEY_CERT_PAIRS_H
#define VELKORCON_HSM_KEY_CERT_PAIRS_H

#include "hsm/hsm_cert_records.h"

namespace velkorcon {

enum class KeyLoadResult { kLoaded, kNoSession, kListFailed };

// Opens a session with the provider's login (`use_csp_credential`) or the
// console's, empties the list and appends one key record per asymmetric key
// (name, algorithm, exported public part of at most 1024 bytes) and, with
// `with_certificates`, one certificate record per certificate object. Shows
// nothing: a worker thread calls it and the window thread tells the outcome.
KeyLoadResult ReadHsmKeyCertPairs(HsmCertList* list, bool with_certificates, bool use_csp_credential);

// The same on the window thread: no session shows "Could not connect to
// HSM."; true when the partition was listed.
// The container dialog loads on its worker and reports itself, so it does not use this.
bool LoadHsmKeyCertPairs(HsmCertList* list, bool with_certificates, bool use_csp_credential);

// Tells the outcome of a load that failed to open its session.
void ReportKeyLoadResult(KeyLoadResult result);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_KEY_CERT_PAIRS_H
