// SPDX-License-Identifier: Apache-2.0
// tls.h - the shared TLS client context and the TLS layer of a session:
// handshake, client key, pinned HSM certificate, and fetching the HSM's
// certificate.
#ifndef VQ_TRANSPORT_TLS_H
#define VQ_TRANSPORT_TLS_H

#include <openssl/ssl.h>

#include <cstdint>

#include "core/session_context.h"

// Created by the first DInitialize, freed by the last DFinalize; every TLS
// connection is made from it.
extern const SSL_METHOD* g_psslMethod;
extern SSL_CTX* g_psslCtx;

// Start-up and shut-down steps of the context (registered with the library
// life cycle), with the TLS trust setting. Init returns 0, D_SSL_CTX_NEW_FAILED
// or D_INVALID_PARAM for a trust setting of the wrong form.
int TlsClientContextInit();
void TlsClientContextFree();

// Cipher suites offered up to TLS 1.2 (TLS 1.3 suites are OpenSSL's).
extern const char* const kTlsCipherList;

// A session that pins no HSM certificate of its own checks the HSM by the
// trust setting (tls_trust.h); only the certificate fetch, which sends no
// credential, passes apply_trust_setting = false.
int DoTLSHandshake(SESSION_CTX* ctx, uint16_t session_type, bool client_certificate, bool check_hsm_certificate,
                   const AUTH_PWD_EX* record, bool apply_trust_setting = true);
int TLSHandShake(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                 DWORD cert_len, const BYTE* hsm_cert, DWORD hsm_cert_len, bool apply_trust_setting = true);
int SetUpClientKey(SESSION_CTX* ctx, const BYTE* key, DWORD key_len, const char* pass_phrase, const BYTE* cert,
                   DWORD cert_len);
int SetUpServerCertCheck(SESSION_CTX* ctx, const BYTE* cert, DWORD cert_len);

// The longer of the session's send and receive time-outs: a handshake step
// waits for either.
DWORD HandshakeTimeoutMs(const SESSION_CTX* ctx);
// Frees the TLS object and the HSM certificate (no shutdown message).
void ReleaseSessionTls(SESSION_CTX* ctx);

// Output formats of GetHSMTLSCertificate.
constexpr DWORD kCertFormatDer = 1;
constexpr DWORD kCertFormatPem = 2;
// The HSM's TLS certificate, in a library buffer released with Free/DFree.
// It makes a connection of its own (hsm_certificate.cpp, above both the
// connection and the TLS layer).
int GetHSMTLSCertificate(const char* host, int port, DWORD format, BYTE** out, DWORD* out_len);

#endif  // VQ_TRANSPORT_TLS_H
