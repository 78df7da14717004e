// SPDX-License-Identifier: Apache-2.0
// tls_trust.h - how a TLS session that pins no HSM certificate of its own
// checks the HSM's identity, by the setting HSM_TLS_TRUST:
//   tofu        (default) the first certificate seen at an address and port
//               is recorded in the known-HSMs file (HSM_KNOWN_HSMS, else the
//               user's configuration folder); later ones must match it
//   ca:<file>   the HSM's chain must end in a certificate of the PEM file
//   pin:<file>  the HSM must present the certificate of the file
//   off         no check (a warning line per session)
// Read once by DInitialize with the TLS client context; nothing is sent to
// an HSM that fails the check.
#ifndef VQ_TRANSPORT_TLS_TRUST_H
#define VQ_TRANSPORT_TLS_TRUST_H

#include <openssl/ssl.h>

#include <string>

#include "core/session_context.h"

enum class TlsTrustMode { kTofu, kCa, kPin, kOff };

// Reads HSM_TLS_TRUST and HSM_KNOWN_HSMS. D_INVALID_PARAM (with a line naming
// the setting) when the value is of no known form or its file cannot be
// read as PEM certificates.
int LoadTlsTrustPolicy();
void FreeTlsTrustPolicy();
TlsTrustMode CurrentTlsTrustMode();

// Before the handshake: for ca: and pin:, the TLS object verifies the peer
// against the setting's certificates.
int PrepareTlsTrust(SESSION_CTX* ctx);

// After a completed handshake: for tofu, the peer's certificate is looked up
// (and recorded when new) in the known-HSMs file; for off, the warning.
// D_HSM_CERT_NOT_TRUSTED when another certificate is recorded for the peer,
// D_KNOWN_HSMS_UNUSABLE when the file cannot be used.
int CheckTlsTrustAfterHandshake(SESSION_CTX* ctx);

#endif  // VQ_TRANSPORT_TLS_TRUST_H
