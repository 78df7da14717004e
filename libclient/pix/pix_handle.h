// SPDX-License-Identifier: Apache-2.0
// pix_handle.h - one HTTPS client of the PIX interface whose TLS client key
// stays in the HSM: a libcurl easy handle, the client certificate and the
// CA chain read from HSM file objects, and an RSA key whose signing
// operation is sent to the HSM.
//
// Four kinds, told apart by how they were initialised:
//   dedicated / pooled owning: InitWithCredentials (own HSM session per
//                              new TLS connection, from stored credentials)
//   cached reference:          InitCachedReference (no easy handle; the pool
//                              serves its requests)
//   borrowing:                 InitBorrowingSession (the caller lends its
//                              HSM session for each request)
//
// Handles are recognised through a registry of live handles, never by
// reading through a pointer the caller hands in.
#ifndef VQ_PIX_PIX_HANDLE_H
#define VQ_PIX_PIX_HANDLE_H

#include <curl/curl.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velkor.h"

constexpr uint32_t kPixHandleMagic = 0x50495848;
constexpr size_t kPixObjIdLen = 50;  // MAX_OBJ_ID_LEN, terminator included
constexpr size_t kPixEndpointLen = 260;
constexpr size_t kPixIdentityLen = 32;

class PixHandle {
 public:
  PixHandle();
  ~PixHandle();
  PixHandle(const PixHandle&) = delete;
  PixHandle& operator=(const PixHandle&) = delete;

  int InitWithCredentials(const char* key_id, const char* cert_id, const char* chain_id, DWORD auth_param,
                          const BYTE* auth_data, DWORD auth_data_len, DWORD auth_flags);
  int InitCachedReference(const char* key_id, const char* cert_id, const char* chain_id, DWORD auth_param,
                          const BYTE* auth_data, DWORD auth_data_len, DWORD auth_flags);
  int InitOwningFrom(const PixHandle& reference);
  int InitBorrowingSession(const char* key_id, const char* cert_id, const char* chain_id,
                           const BYTE identity[kPixIdentityLen]);

  bool IsValid() const { return magic_ == kPixHandleMagic; }
  const char* key_id() const { return key_id_; }
  const char* cert_id() const { return cert_id_; }
  const char* chain_id() const { return chain_id_; }
  const BYTE* identity() const { return identity_; }
  const BYTE* certificate() const { return certificate_; }
  int certificate_len() const { return certificate_len_; }
  const BYTE* peer_chain() const { return peer_chain_; }
  int peer_chain_len() const { return peer_chain_len_; }
  EVP_PKEY* public_key() const { return public_key_; }
  HSESSIONCTX session() const { return session_; }
  int last_error() const { return last_error_; }
  CURL* curl_handle() const { return curl_handle_; }
  CURLSH* share() const { return share_; }
  bool IsBorrowing() const { return !owns_session_; }
  bool IsCachedReference() const { return cached_reference_; }
  bool IsCacheOwned() const { return cache_owned_; }
  void MarkCacheOwned() { cache_owned_ = true; }
  bool set_endpoint(const char* endpoint);
  void set_last_error(int rv) { last_error_ = rv; }
  void SetBorrowedSession(HSESSIONCTX session) { session_ = session; }
  bool AttachShare(CURLSH* share);
  bool MatchesIdentity(const BYTE identity[kPixIdentityLen]) const;
  bool MatchesObjectIds(const char* key_id, const char* cert_id, const char* chain_id) const;
  bool MatchesCacheKey(const BYTE identity[kPixIdentityLen], const char* key_id, const char* cert_id,
                       const char* chain_id, const char* endpoint, bool borrowing) const;

  // TLS set-up for a new connection, in this order; 0 or a library code.
  int AcquireSession();
  int LoadTlsMaterial();
  int AcquirePrivateKey();
  // Adds the certificates of the PKCS#7 chain last read to ctx's trust
  // store; the chain is parsed again only when its bytes changed since the
  // last connection.
  bool InstallPeerChain(SSL_CTX* ctx);
  // The client certificate last read, parsed (valid after LoadTlsMaterial).
  X509* client_certificate() const { return parsed_cert_; }

  // The HSM signature of a handshake digest (OpenSSL convention: 1 or 0).
  int SignHashWithHsm(int digest_nid, const unsigned char* digest, unsigned int digest_len, unsigned char* sig,
                      unsigned int* sig_len, unsigned int rsa_size);
  static bool InstallHsmSignHook();

  void BeginRequest();
  void EndRequest() { ReleaseSession(); }
  void CollectTransferStats(const PIX_HTTP_REQUEST_DETAILS& details, long http_code);
  void CountSslContextHook() { ++stats_.ssl_hook_count; }
  void CopyStats(PIX_HANDLE_STATS* out) const;
  void AbsorbRequest(const PixHandle& served_by, const PIX_HANDLE_STATS& baseline);
  int GetParam(DWORD param, BYTE* data, DWORD* data_len);
  const PIX_HTTP_REQUEST_DETAILS& last_request_details() const { return last_request_details_; }
  int last_http_response_code() const { return last_http_response_code_; }

 private:
  int CopyIds(const char* key_id, const char* cert_id, const char* chain_id);
  int ComputeIdentity();
  void ReleaseSession();
  void InvalidateTlsMaterial();
  void DropParsedCertificate();
  void DropParsedMaterial();
  void WipeCredentials();
  int LoadCertificate();
  int LoadPeerChain();
  int BuildPublicKeyFromCertificate();
  int CheckPrivateKey();
  void CloseKey();
  void SetMagic();

  uint32_t magic_ = 0;
  CURL* curl_handle_ = nullptr;
  CURLSH* share_ = nullptr;
  BYTE identity_[kPixIdentityLen] = {};
  char key_id_[kPixObjIdLen] = {};
  char cert_id_[kPixObjIdLen] = {};
  char chain_id_[kPixObjIdLen] = {};
  char endpoint_[kPixEndpointLen] = {};
  DWORD auth_param_ = 0;
  BYTE* auth_data_ = nullptr;
  DWORD auth_data_len_ = 0;
  DWORD auth_flags_ = 0;
  BYTE* certificate_ = nullptr;
  int certificate_len_ = 0;
  BYTE* peer_chain_ = nullptr;
  int peer_chain_len_ = 0;
  EVP_PKEY* public_key_ = nullptr;
  // Parsed forms of the certificate and chain, kept across connections while
  // the bytes read from the HSM for each new connection stay the same:
  // parsing costs far more than reading. Each pointer holds one OpenSSL
  // reference; public_key_ and the TLS contexts take references of their own.
  std::vector<BYTE> parsed_cert_der_;
  X509* parsed_cert_ = nullptr;
  EVP_PKEY* parsed_key_ = nullptr;
  std::vector<BYTE> parsed_chain_der_;
  STACK_OF(X509)* parsed_chain_ = nullptr;
  HSESSIONCTX session_ = nullptr;
  HKEYCTX private_key_ = nullptr;
  bool owns_session_ = true;
  bool cached_reference_ = false;
  bool cache_owned_ = false;
  int last_error_ = 0;
  PIX_HANDLE_STATS stats_ = {};
  PIX_HTTP_REQUEST_DETAILS last_request_details_ = {};
  int last_http_response_code_ = 0;
};

// The live handle behind an opaque pointer, or null (the pointer is only
// compared, never read).
PixHandle* PixHandleFromCtx(const void* ctx);

// False when src (null: empty) does not fit in capacity with its terminator.
bool CopyObjId(char* dst, size_t capacity, const char* src);

// "host:port" of a URL, host in lower case, the scheme's port when the URL
// names none. False on any failure or when it does not fit.
bool PixExtractEndpoint(const char* url, char* out, size_t capacity);

#endif  // VQ_PIX_PIX_HANDLE_H
