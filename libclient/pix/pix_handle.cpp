// SPDX-License-Identifier: Apache-2.0
// The PIX HTTPS handle: credentials, TLS material from the HSM, the HSM
// signing of the handshake, statistics.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_METHOD: the only hook OpenSSL 3.0 honours for a key of our own
#include "pix/pix_handle.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <atomic>
#include <new>
#include <unordered_set>

#include "fork_locks.h"
#include "auth/credential_digest.h"
#include "core/code_section_lock.h"
#include "core/lib_log.h"
#include "crypto/sig_value.h"
#include "crypto/hash_ctx.h"
#include "crypto/sign.h"
#include "keys/key_handle.h"
#include "keys/public_key.h"
#include "pix/pix_pool.h"
#include "session/session_cache.h"
#include "session/session_ctx.h"
#include "transport/wire.h"
#include "users/hsm_files.h"
#include "vq_memory.h"

namespace {

// Handles alive now. A pointer is looked up, never dereferenced, so freed or
// foreign memory handed in as a handle is simply not found.
vq::platform::ListedMutex g_registry_mutex("live PIX handles", vq::platform::fork_order::kLibPixRegistry);
// The set is allocated once and not freed, so a handle destroyed late in process exit can still
// unregister. The callers here hold g_registry_mutex around each use of the returned reference.
std::unordered_set<const void*>& Registry() {
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}
void RegisterHandle(const PixHandle* h) {
  std::lock_guard lock(g_registry_mutex);
  Registry().insert(h);
}
// Erasing an address that was not registered does nothing, so the destructor may call this for a
// handle whose initialisation failed.
void UnregisterHandle(const PixHandle* h) {
  std::lock_guard lock(g_registry_mutex);
  Registry().erase(h);
}

// Deleters for std::unique_ptr, so that the early returns below release OpenSSL objects without
// cleanup code of their own.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct RsaFree {
  void operator()(RSA* p) const { RSA_free(p); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// The one method our handle keys use: the default RSA operations with the
// signing sent to the HSM. Only keys made by BuildPublicKeyFromCertificate
// carry it; no other RSA key of the process is touched.
RSA_METHOD* g_hsm_rsa_method = nullptr;

// Stands in for the raw private encrypt and decrypt operations. PSS padding reaches OpenSSL's RSA
// method as a raw private encrypt of an already padded block, so it ends here too; -1 is the
// failure value these two callbacks must return.
int RsaRefuseRaw(int, const unsigned char*, unsigned char*, RSA* rsa, int padding) {
  VQ_LOG_FN(Logger::kError, "RsaRefuseRaw", nullptr, Logger::kMid, 0, false,
            "Only PKCS#1 v1.5 signatures are made with the HSM key.", "rsa=%p padding=%d",
            static_cast<void*>(rsa), padding);
  return -1;
}

// OpenSSL calls this for a PKCS#1 v1.5 signature with a key that carries g_hsm_rsa_method. It
// finds the handle through the key's application data and passes the bare digest on; the result
// follows OpenSSL's convention of 1 for success and 0 for failure.
int RsaSignDispatch(int type, const unsigned char* m, unsigned int m_length, unsigned char* sigret,
                    unsigned int* siglen, const RSA* rsa) {
  VQ_LOG_FN(Logger::kDebug, "RsaSignDispatch", nullptr, Logger::kInit, 0, false, nullptr,
            "type=%d data_len=%u sig_ptr=%p rsa=%p", type, m_length, static_cast<void*>(sigret),
            static_cast<const void*>(rsa));
  if (rsa == nullptr) {
    VQ_LOG_FN(Logger::kError, "RsaSignDispatch", nullptr, Logger::kMid, 0, false,
              "Failed to get RSA key from PKEY.", nullptr);
    return 0;
  }
  const unsigned int rsa_size = static_cast<unsigned int>(RSA_size(rsa));
  // A null output buffer is a size query: for a 2048-bit key it reports 256 and makes no HSM call.
  if (sigret == nullptr) {
    *siglen = rsa_size;
    return 1;
  }
  // Slot 0 holds the address stored by BuildPublicKeyFromCertificate. It goes through the registry
  // before use, as a key can be reference-counted beyond the life of its handle.
  PixHandle* handle = PixHandleFromCtx(RSA_get_ex_data(rsa, 0));
  if (handle == nullptr) {
    // The key belongs to no live handle: there is no private half to use.
    VQ_LOG_FN(Logger::kError, "RsaSignDispatch", nullptr, Logger::kMid, 0, false,
              "RSA key of no live PIX handle.", "rsa=%p", static_cast<const void*>(rsa));
    return 0;
  }
  VQ_LOG_FN(Logger::kDebug, "RsaSignDispatch", nullptr, Logger::kMid, 0, false, "Calling HSM signature handler.",
            nullptr);
  return handle->SignHashWithHsm(type, m, m_length, sigret, siglen, rsa_size);
}

// Picks the HSM hash id from the digest's length in bytes alone, so algorithms of equal length
// share an id. A 48-byte digest gives 5; a 20-byte one matches no case and gives 4 with *defaulted
// set, which SignHashWithHsm logs.
int HashIdForDigest(unsigned int len, bool* defaulted) {
  *defaulted = false;
  switch (len) {
    case 28:
      return 7;
    case 32:
      return 4;
    case 48:
      return 5;
    case 64:
      return 6;
    default:
      *defaulted = true;
      return 4;
  }
}

}  // namespace

// Turns an opaque pointer into a handle by looking up its address under the registry lock; null
// and unregistered addresses both give null. The lock ends with the lookup, so keeping the handle
// alive afterwards is up to the caller.
PixHandle* PixHandleFromCtx(const void* ctx) {
  if (ctx == nullptr) return nullptr;
  std::lock_guard lock(g_registry_mutex);
  if (Registry().count(ctx) == 0) return nullptr;
  // Registered only while initialised, so the cast is to a live handle.
  return static_cast<PixHandle*>(const_cast<void*>(ctx));
}

// Copies an id with its terminator or refuses it whole, leaving dst untouched; nothing is
// truncated. With a capacity of 8, seven characters fit and eight are refused. A null src is
// stored as an empty string.
bool CopyObjId(char* dst, size_t capacity, const char* src) {
  if (src == nullptr) src = "";
  const size_t len = strnlen(src, capacity);
  if (len >= capacity) return false;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return true;
}

// Reduces a URL to "host:port" in one canonical form, which MatchesCacheKey can then compare byte
// for byte. An https URL for host HSM1 without a port gives "hsm1:443". False means the URL did
// not parse, has no host or port, or the result does not fit.
bool PixExtractEndpoint(const char* url, char* out, size_t capacity) {
  if (url == nullptr || out == nullptr || capacity == 0) return false;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  std::unique_ptr<char, void (*)(void*)> host_guard(host, curl_free);
  // CURLU_DEFAULT_PORT makes curl supply the scheme's port when the URL names none, so an explicit
  // :443 and an omitted one on https yield the same endpoint.
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || port == nullptr) return false;
  std::unique_ptr<char, void (*)(void*)> port_guard(port, curl_free);
  const size_t host_len = std::strlen(host);
  const size_t port_len = std::strlen(port);
  // The two extra bytes are the colon and the terminator: "hsm1" and "443" need 4 + 1 + 3 + 1 = 9.
  if (host_len == 0 || port_len == 0 || host_len + 1 + port_len + 1 > capacity) return false;
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  for (size_t i = 0; i < host_len; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
  out[host_len] = ':';
  // Copies port_len + 1 bytes so that the port's own terminator ends the result.
  std::memcpy(out + host_len + 1, port, port_len + 1);
  return true;
}

// GetParam copies stats_ out whole, version field included, so the version has to be in place from
// the start.
PixHandle::PixHandle() { stats_.dwVersion = 1; }

// The order matters. Unregistering first stops PixHandleFromCtx from finding a handle that is
// being torn down; the HSM key and session go next, and the curl handle is cleaned up before the
// parsed certificate, key and chain are dropped.
PixHandle::~PixHandle() {
  UnregisterHandle(this);
  ReleaseSession();
  InvalidateTlsMaterial();
  WipeCredentials();
  if (curl_handle_ != nullptr) curl_easy_cleanup(curl_handle_);
  DropParsedMaterial();
  curl_handle_ = nullptr;
  magic_ = 0;
}

// The last step of InitWithCredentials and InitBorrowingSession, so an initialisation that fails
// leaves nothing in the registry.
void PixHandle::SetMagic() {
  magic_ = kPixHandleMagic;
  RegisterHandle(this);
}

// Stores the three ids in turn and stops at the first that is too long. Ids before that one are
// already stored by then, so the caller has to treat the handle as not initialised.
int PixHandle::CopyIds(const char* key_id, const char* cert_id, const char* chain_id) {
  if (!CopyObjId(key_id_, sizeof(key_id_), key_id) || !CopyObjId(cert_id_, sizeof(cert_id_), cert_id) ||
      !CopyObjId(chain_id_, sizeof(chain_id_), chain_id)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Object id longer than MAX_OBJ_ID_LEN.", "max_len=%d",
                 static_cast<int>(kPixObjIdLen));
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Prepares a handle that can open its own HSM session later. Parameters are checked first, then
// ids and credentials are copied, the identity computed and a curl handle made; registration comes
// last. Once the credentials are copied, each failure wipes them again.
int PixHandle::InitWithCredentials(const char* key_id, const char* cert_id, const char* chain_id, DWORD auth_param,
                                   const BYTE* auth_data, DWORD auth_data_len, DWORD auth_flags) {
  VQ_LOG_ENTRY(nullptr, "key_id=\"%s\" cert_id=\"%s\" chain_id=\"%s\" auth_param=%u auth_data_len=%u flags=%u",
               key_id ? key_id : "NULL", cert_id ? cert_id : "NULL", chain_id ? chain_id : "NULL", auth_param,
               auth_data_len, auth_flags);
  if (key_id == nullptr || cert_id == nullptr || chain_id == nullptr || auth_data == nullptr || auth_data_len == 0) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid PIX handle parameters.", nullptr);
    return D_INVALID_PARAM;
  }
  // A size of 0 refuses the authentication type itself. A buffer longer than the structure is
  // accepted and kept at its full length.
  const DWORD required = AuthDataSize(auth_param);
  if (required == 0 || auth_data_len < required) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Authentication data shorter than the structure its type requires.",
                 "auth_param=%u auth_data_len=%u required_len=%u", auth_param, auth_data_len, required);
    return D_INVALID_PARAM;
  }
  VQ_RETURN_IF_ERROR(CopyIds(key_id, cert_id, chain_id));
  auth_data_ = static_cast<BYTE*>(Malloc(auth_data_len));
  if (auth_data_ == nullptr) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate PIX handle credentials.", nullptr);
    return D_MEMORY_ALLOC;
  }
  // The handle needs a copy of its own because AcquireSession reads the credentials in a later
  // call, when the caller's buffer may be gone.
  std::memcpy(auth_data_, auth_data, auth_data_len);
  auth_data_len_ = auth_data_len;
  auth_param_ = auth_param;
  auth_flags_ = auth_flags;
  // Must follow the four assignments above, since ComputeIdentity reads the stored fields and
  // takes no arguments.
  int rv = ComputeIdentity();
  if (rv != D_SUCCESS) {
    WipeCredentials();
    return rv;
  }
  curl_handle_ = curl_easy_init();
  if (curl_handle_ == nullptr) {
    WipeCredentials();
    VQ_LOG_ERROR(nullptr, D_CRL_GENERAL_ERROR, "Failed to initialize curl handle.", nullptr);
    return D_CRL_GENERAL_ERROR;
  }
  SetMagic();
  return D_SUCCESS;
}

// Makes a handle that keeps ids, credentials and identity but has no curl handle, so AttachShare
// refuses it. InitOwningFrom can build working handles from it. It stays registered like other
// initialised handles.
int PixHandle::InitCachedReference(const char* key_id, const char* cert_id, const char* chain_id, DWORD auth_param,
                                   const BYTE* auth_data, DWORD auth_data_len, DWORD auth_flags) {
  VQ_RETURN_IF_ERROR(
      InitWithCredentials(key_id, cert_id, chain_id, auth_param, auth_data, auth_data_len, auth_flags));
  curl_easy_cleanup(curl_handle_);
  curl_handle_ = nullptr;
  cached_reference_ = true;
  return D_SUCCESS;
}

// Runs the full initialisation on the reference's stored values, so the new handle gets its own
// credential copy, identity and curl handle. Endpoint and share are not carried over. A reference
// whose credentials were wiped has a null auth_data_ and is refused with D_INVALID_PARAM.
int PixHandle::InitOwningFrom(const PixHandle& reference) {
  return InitWithCredentials(reference.key_id_, reference.cert_id_, reference.chain_id_, reference.auth_param_,
                             reference.auth_data_, reference.auth_data_len_, reference.auth_flags_);
}

// Prepares a handle that works on somebody else's HSM session. It receives no credentials, so the
// identity cannot be computed and has to come from the caller.
int PixHandle::InitBorrowingSession(const char* key_id, const char* cert_id, const char* chain_id,
                                    const BYTE identity[kPixIdentityLen]) {
  if (key_id == nullptr || cert_id == nullptr || chain_id == nullptr || identity == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid PIX handle parameters.", nullptr);
    return D_INVALID_PARAM;
  }
  std::memcpy(identity_, identity, kPixIdentityLen);
  VQ_RETURN_IF_ERROR(CopyIds(key_id, cert_id, chain_id));
  curl_handle_ = curl_easy_init();
  if (curl_handle_ == nullptr) {
    VQ_LOG_ERROR(nullptr, D_CRL_GENERAL_ERROR, "Failed to initialize curl handle.", nullptr);
    return D_CRL_GENERAL_ERROR;
  }
  // From here on AcquireSession will not open a session for this handle, and ReleaseSession
  // forgets the pointer without giving the session back.
  owns_session_ = false;
  SetMagic();
  return D_SUCCESS;
}

// Derives identity_ from the stored credentials and flags through UserPassHashing. MatchesIdentity
// compares the result, so handles count as the same user when these bytes agree.
int PixHandle::ComputeIdentity() {
  bool mutual_tls = false;
  if (auth_param_ == AUTH_TYPE_USER_PWD_EX && auth_data_len_ >= sizeof(AUTH_PWD_EX)) {
    // Copied into a local because auth_data_ is a plain byte buffer. The copy holds credentials as
    // well, hence the cleanse before it goes out of scope.
    AUTH_PWD_EX rec;
    std::memcpy(&rec, auth_data_, sizeof(rec));
    mutual_tls = rec.dwAuthType == 2;
    OPENSSL_cleanse(&rec, sizeof(rec));
  }
  const bool use_address = !IsSessionLoadBalanceActive(auth_flags_);
  return UserPassHashing(auth_param_, auth_data_, auth_data_len_, identity_, mutual_tls, use_address, false);
}

// Clears the bytes before freeing them, while auth_data_len_ still gives their length; resetting
// the length first would clear nothing. OPENSSL_cleanse is used since a memset just before a free
// may be optimised away. Repeated calls are harmless.
void PixHandle::WipeCredentials() {
  if (auth_data_ != nullptr) {
    OPENSSL_cleanse(auth_data_, auth_data_len_);
    Free(auth_data_);
  }
  auth_data_ = nullptr;
  auth_data_len_ = 0;
  auth_param_ = 0;
  auth_flags_ = 0;
}

bool PixHandle::set_endpoint(const char* endpoint) { return CopyObjId(endpoint_, sizeof(endpoint_), endpoint); }

// Records the share after curl has accepted it, so share_ does not name one that is not in effect.
// The destructor does not free the share, which must outlive its use by the curl handle.
bool PixHandle::AttachShare(CURLSH* share) {
  if (curl_handle_ == nullptr || share == nullptr) return false;
  if (curl_easy_setopt(curl_handle_, CURLOPT_SHARE, share) != CURLE_OK) return false;
  share_ = share;
  return true;
}

// The identity is binary and may contain zero bytes, so the full fixed length is compared and no
// string function is used.
bool PixHandle::MatchesIdentity(const BYTE identity[kPixIdentityLen]) const {
  return identity != nullptr && std::memcmp(identity_, identity, kPixIdentityLen) == 0;
}

// A null id matches nothing, not even an empty stored id. The comparison is case-sensitive.
bool PixHandle::MatchesObjectIds(const char* key_id, const char* cert_id, const char* chain_id) const {
  return key_id != nullptr && cert_id != nullptr && chain_id != nullptr && std::strcmp(key_id_, key_id) == 0 &&
         std::strcmp(cert_id_, cert_id) == 0 && std::strcmp(chain_id_, chain_id) == 0;
}

// A cached handle fits when session ownership, identity, all three object ids and the endpoint
// agree. Ownership is part of the key because a borrowing handle cannot open a session and must
// not replace an owning one. The endpoint is compared exactly: "HSM1:443" does not match
// "hsm1:443".
bool PixHandle::MatchesCacheKey(const BYTE identity[kPixIdentityLen], const char* key_id, const char* cert_id,
                                const char* chain_id, const char* endpoint, bool borrowing) const {
  return borrowing == IsBorrowing() && MatchesIdentity(identity) && MatchesObjectIds(key_id, cert_id, chain_id) &&
         endpoint != nullptr && std::strcmp(endpoint_, endpoint) == 0;
}

// Ensures session_ is set before the TLS material is read or a hash is signed. A session already
// held is reused and not counted again; otherwise an owning handle opens one with its stored
// credentials, while a borrowing handle fails.
int PixHandle::AcquireSession() {
  if (session_ != nullptr) return D_SUCCESS;
  if (!owns_session_) {
    VQ_LOG_ERROR(nullptr, D_INVALID_CONTEXT, "No borrowed session available for the TLS handshake.", nullptr);
    return D_INVALID_CONTEXT;
  }
  HSESSIONCTX session = nullptr;
  const int rv = OpenSessionImpl(&session, auth_param_, auth_data_, auth_data_len_, auth_flags_);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Failed to open HSM session for the TLS handshake.", nullptr);
    return rv;
  }
  session_ = session;
  ++stats_.open_session_count;
  VQ_LOG_STEP(session_, "HSM session acquired for the TLS handshake.", "session_ptr=%p", session_);
  return D_SUCCESS;
}

// Nulling the pointer makes repeated calls harmless; ReleaseSession and InvalidateTlsMaterial both
// come through here, and the destructor calls both.
void PixHandle::CloseKey() {
  if (private_key_ != nullptr) FreeKeyHandle(AsKey(private_key_));
  private_key_ = nullptr;
}

void PixHandle::ReleaseSession() {
  // The key was obtained through this session, so it is freed while the session is still held.
  CloseKey();
  if (session_ == nullptr) return;
  if (owns_session_) {
    // Back to the session cache, as a close with flags 0 does.
    ::ReleaseSession(AsSession(session_), 0);
    ++stats_.close_session_count;
  }
  // Reached for borrowed sessions too: the handle drops its pointer and the lender keeps the
  // session.
  session_ = nullptr;
}

// Drops the material read for the current connection and the HSM key. The parsed_ members stay, so
// that the next load can skip parsing when the HSM returns the same bytes.
void PixHandle::InvalidateTlsMaterial() {
  certificate_len_ = 0;
  peer_chain_len_ = 0;
  if (certificate_ != nullptr) Free(certificate_);
  certificate_ = nullptr;
  if (peer_chain_ != nullptr) Free(peer_chain_);
  peer_chain_ = nullptr;
  // Gives up this member's reference; parsed_key_ holds its own, so the cached key survives.
  if (public_key_ != nullptr) EVP_PKEY_free(public_key_);
  public_key_ = nullptr;
  CloseKey();
}

// The OpenSSL free functions accept null, so an empty cache needs no check. Clearing the DER copy
// keeps SameBytes from matching a certificate whose parsed form is gone.
void PixHandle::DropParsedCertificate() {
  X509_free(parsed_cert_);
  parsed_cert_ = nullptr;
  EVP_PKEY_free(parsed_key_);
  parsed_key_ = nullptr;
  parsed_cert_der_.clear();
}

void PixHandle::DropParsedMaterial() {
  DropParsedCertificate();
  // Frees the stack together with the reference it holds on each certificate.
  sk_X509_pop_free(parsed_chain_, X509_free);
  parsed_chain_ = nullptr;
  parsed_chain_der_.clear();
}

namespace {

// Tells whether freshly read bytes equal those behind a parsed object. Empty input matches
// nothing, not even an empty cache. If 900 bytes were kept and 901 arrive, the size check answers
// before memcmp runs.
bool SameBytes(const std::vector<BYTE>& kept, const BYTE* data, int len) {
  return data != nullptr && len > 0 && kept.size() == static_cast<size_t>(len) &&
         std::memcmp(kept.data(), data, kept.size()) == 0;
}

// The certificates of a DER PKCS#7 signed-data bundle, each with a reference
// of its own; null (logged) when the bundle does not decode or holds none.
STACK_OF(X509)* ParsePkcs7Chain(const BYTE* chain, int chain_len) {
  // The decoder advances the pointer it is given, so it works on a copy.
  const unsigned char* p = chain;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, chain_len));
  if (!p7) {
    VQ_LOG_ERROR(nullptr, 0, "Failed to decode the peer chain.", "bool_rv=%s chain_data=%p chain_data_len=%u",
                 "FALSE", static_cast<const void*>(chain), static_cast<unsigned>(chain_len));
    return nullptr;
  }
  // Only a signed-data bundle carries certificates; anything else, or a
  // bundle without any, would leave the server unverifiable.
  if (OBJ_obj2nid(p7->type) != NID_pkcs7_signed || p7->d.sign == nullptr || p7->d.sign->cert == nullptr) {
    VQ_LOG_ERROR(nullptr, 0, "Peer chain holds no certificate.", "bool_rv=%s type_nid=%d", "FALSE",
                 OBJ_obj2nid(p7->type));
    return nullptr;
  }
  // The certificates belong to p7, which is freed on return; taking references and a stack of its
  // own lets the result outlive it.
  STACK_OF(X509)* certs = X509_chain_up_ref(p7->d.sign->cert);
  if (certs == nullptr) VQ_LOG_ERROR(nullptr, 0, "Peer chain holds no certificate.", "bool_rv=%s", "FALSE");
  return certs;
}

// Adds the HSM's certificates to the context's trust store. Individual failures are tolerated as
// long as one certificate goes in. The store takes references of its own, so the caller keeps
// certs and can add them to another context later.
bool AddChainToStore(SSL_CTX* ctx, STACK_OF(X509)* certs) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    VQ_LOG_ERROR(nullptr, 0, "Failed to get certstore from SSL_CTX", "bool_rv=%s cert_store=%p", "FALSE",
                 static_cast<void*>(store));
    return false;
  }
  int installed = 0;
  for (int i = 0; i < sk_X509_num(certs); ++i)
    if (X509_STORE_add_cert(store, sk_X509_value(certs, i)) == 1) ++installed;
  if (installed == 0) {
    VQ_LOG_ERROR(nullptr, 0, "Peer chain holds no certificate.", "bool_rv=%s", "FALSE");
    return false;
  }
  return true;
}

}  // namespace

// Reads the client certificate through session_, which must be held. The buffer passes to
// certificate_ and is freed by InvalidateTlsMaterial; the member is overwritten without a free, so
// LoadTlsMaterial clears it beforehand.
int PixHandle::LoadCertificate() {
  BYTE* data = nullptr;
  DWORD len = 0;
  const int rv = ReadFileBuffer(session_, cert_id_, &data, &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session_, rv, "Failed to read certificate file", "cert_id=%s rv=%d", cert_id_, rv);
    return rv;
  }
  // A successful read may still deliver no bytes. That counts as an error here, and a buffer that
  // came with a zero length is freed.
  if (data == nullptr || len == 0) {
    if (data != nullptr) Free(data);
    certificate_len_ = 0;
    VQ_LOG_ERROR(session_, D_CRL_CERT_LOAD_FAILED, "Certificate file is empty.", "cert_id=%s", cert_id_);
    return D_CRL_CERT_LOAD_FAILED;
  }
  certificate_ = data;
  certificate_len_ = static_cast<int>(len);
  return D_SUCCESS;
}

// Works as LoadCertificate does, for the PKCS#7 chain. The bytes are not decoded here;
// InstallPeerChain does that once an SSL_CTX exists.
int PixHandle::LoadPeerChain() {
  BYTE* data = nullptr;
  DWORD len = 0;
  const int rv = ReadFileBuffer(session_, chain_id_, &data, &len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session_, rv, "Failed to read chain file", "chain_id=%s rv=%d", chain_id_, rv);
    return rv;
  }
  if (data == nullptr || len == 0) {
    if (data != nullptr) Free(data);
    peer_chain_len_ = 0;
    VQ_LOG_ERROR(session_, D_CRL_CHAIN_LOAD_FAILED, "Chain file is empty.", "chain_id=%s", chain_id_);
    return D_CRL_CHAIN_LOAD_FAILED;
  }
  peer_chain_ = data;
  peer_chain_len_ = static_cast<int>(len);
  return D_SUCCESS;
}

// Builds the EVP_PKEY given to TLS: public numbers from the certificate, signing by the HSM.
// Expects certificate_ to be loaded, public_key_ to be empty and InstallHsmSignHook to have run,
// because g_hsm_rsa_method is attached here.
int PixHandle::BuildPublicKeyFromCertificate() {
  if (parsed_key_ != nullptr && SameBytes(parsed_cert_der_, certificate_, certificate_len_)) {
    // The same certificate as for the last connection: its key again.
    EVP_PKEY_up_ref(parsed_key_);
    public_key_ = parsed_key_;
    return D_SUCCESS;
  }
  const unsigned char* p = certificate_;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, certificate_len_));
  // The decoder must stop exactly at the end of the buffer; a certificate followed by further
  // bytes is refused.
  if (!cert || p != certificate_ + certificate_len_) {
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Failed to parse the client certificate.",
                 "cert_id=%s cert_len=%d", cert_id_, certificate_len_);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> cert_key(X509_get_pubkey(cert.get()));
  if (!cert_key) {
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Failed to extract the public key from the certificate.",
                 nullptr);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  const RSA* cert_rsa = EVP_PKEY_get0_RSA(cert_key.get());
  if (cert_rsa == nullptr) {
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Certificate does not carry an RSA public key.", nullptr);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  // A key of our own with the certificate's numbers and the HSM signing
  // method; its application data leads back to this handle.
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  // The get0 functions return numbers still owned by cert_key, while RSA_set0_key takes ownership
  // of what it gets, hence the duplicates.
  BIGNUM* n = BN_dup(RSA_get0_n(cert_rsa));
  BIGNUM* e = BN_dup(RSA_get0_e(cert_rsa));
  // RSA_set0_key has to stay last in this condition. It takes n and e when it succeeds, so on each
  // path into the error branch both are still ours to free; a check placed after it would free
  // them twice.
  if (!rsa || n == nullptr || e == nullptr || RSA_set_method(rsa.get(), g_hsm_rsa_method) != 1 ||
      RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Failed to extract the public key from the certificate.",
                 nullptr);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  RSA_set_ex_data(rsa.get(), 0, this);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Failed to extract the public key from the certificate.",
                 nullptr);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  // The EVP_PKEY now owns the RSA object, so the guard must let go of it.
  rsa.release();
  // The old cache is dropped after the last step that returns an error, so a certificate that
  // fails to parse leaves the previous entry intact.
  DropParsedCertificate();
  parsed_cert_der_.assign(certificate_, certificate_ + certificate_len_);
  parsed_cert_ = cert.release();
  // Two members will hold this key and each frees it separately: one reference is added for
  // parsed_key_, and the original one goes to public_key_.
  EVP_PKEY_up_ref(key.get());
  parsed_key_ = key.get();
  public_key_ = key.release();
  return D_SUCCESS;
}

// Reloads certificate, chain and public key for a new connection. It starts by discarding the old
// material, including the HSM key, and any failed step discards whatever was loaded so far, so a
// partial set is not left behind. A session must be held already.
int PixHandle::LoadTlsMaterial() {
  InvalidateTlsMaterial();
  // Has to precede BuildPublicKeyFromCertificate, which attaches the method created here.
  if (!InstallHsmSignHook()) return D_CRL_INSTALL_SIGN_CALL_FAILED;
  int rv = LoadCertificate();
  if (rv == D_SUCCESS) rv = LoadPeerChain();
  if (rv == D_SUCCESS) rv = BuildPublicKeyFromCertificate();
  if (rv != D_SUCCESS) {
    InvalidateTlsMaterial();
    return rv;
  }
  ++stats_.cert_load_count;
  return D_SUCCESS;
}

// Obtains the HSM key handle that SignHashWithHsm uses. LoadTlsMaterial has to run first: it sets
// the public_key_ that CheckPrivateKey compares with, and it closes a key already held.
int PixHandle::AcquirePrivateKey() {
  if (private_key_ != nullptr) return D_SUCCESS;
  HKEYCTX key = nullptr;
  const int rv = GetUserKeyImpl(session_, key_id_, 0, &key);
  if (rv != D_SUCCESS) {
    private_key_ = nullptr;
    VQ_LOG_ERROR(session_, rv, "Failed to get user key.", "key_id=%s rv=%d", key_id_, rv);
    return rv;
  }
  private_key_ = key;
  ++stats_.get_user_key_count;
  return CheckPrivateKey();
}

// Confirms that the HSM key and the certificate form a pair by exporting the HSM's public half and
// comparing modulus and exponent. A mismatch is thus reported here with both ids, before a
// signature is made.
int PixHandle::CheckPrivateKey() {
  // Ample for a PKCS#1 public key: with exponent 65537, a 4096-bit key encodes to 526 bytes.
  BYTE exported[1024];
  DWORD len = sizeof(exported);
  const int rv = ExportPlainTextKey(private_key_, exported, &len, FALSE, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session_, rv, "Failed to export the HSM public key.", "key_id=%s", key_id_);
    return rv;
  }
  // The handshake's signature is checked against this public half: kept
  // now, it costs the connection no request of its own.
  KeepPublicHalfBound(session_, key_id_, exported, len);
  const unsigned char* p = exported;
  std::unique_ptr<RSA, RsaFree> hsm_rsa(d2i_RSAPublicKey(nullptr, &p, static_cast<long>(len)));
  if (!hsm_rsa) {
    VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "Failed to convert the HSM public key.", "key_id=%s",
                 key_id_);
    return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  }
  // Borrowed from public_key_, so it is not freed. Without a loaded certificate key there is
  // nothing to compare and the check fails.
  const RSA* cert_rsa = public_key_ != nullptr ? EVP_PKEY_get0_RSA(public_key_) : nullptr;
  if (cert_rsa == nullptr) return D_CRL_PRIVATE_KEY_LOAD_FAILED;
  const BIGNUM* n1 = RSA_get0_n(cert_rsa);
  const BIGNUM* e1 = RSA_get0_e(cert_rsa);
  const BIGNUM* n2 = RSA_get0_n(hsm_rsa.get());
  const BIGNUM* e2 = RSA_get0_e(hsm_rsa.get());
  if (n1 != nullptr && e1 != nullptr && n2 != nullptr && e2 != nullptr && BN_cmp(n1, n2) == 0 &&
      BN_cmp(e1, e2) == 0)
    return D_SUCCESS;
  VQ_LOG_ERROR(session_, D_CRL_PRIVATE_KEY_LOAD_FAILED, "HSM key does not match the client certificate.",
               "key_id=%s cert_id=%s", key_id_, cert_id_);
  return D_CRL_PRIVATE_KEY_LOAD_FAILED;
}

// Creates the shared RSA method once per process, using double-checked locking. The flag stays
// false on failure, so a later call tries again.
bool PixHandle::InstallHsmSignHook() {
  static std::atomic<bool> is_installed{false};
  // The acquire load pairs with the release store below: a thread that sees true also sees
  // g_hsm_rsa_method set.
  if (is_installed.load(std::memory_order_acquire)) return true;
  VQLibLock lock(kCodeSectionPixRequest);
  // Another thread may have finished the installation while this one waited for the lock. Relaxed
  // order is enough because the lock already synchronises the two.
  if (is_installed.load(std::memory_order_relaxed)) return true;
  VQ_LOG_STEP(nullptr, "Install HSM sign hook.", nullptr);
  // Starting from a copy of the default method keeps its public-key operations; the shared default
  // itself is not modified.
  RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (method == nullptr || RSA_meth_set1_name(method, "vq pix hsm rsa") != 1 ||
      RSA_meth_set_sign(method, RsaSignDispatch) != 1 || RSA_meth_set_priv_enc(method, RsaRefuseRaw) != 1 ||
      RSA_meth_set_priv_dec(method, RsaRefuseRaw) != 1) {
    if (method != nullptr) RSA_meth_free(method);
    VQ_LOG_ERROR(nullptr, D_CRL_INSTALL_SIGN_CALL_FAILED, "Failed to create new RSA_METHOD.", "bool_rv=%s",
                 "FALSE");
    return false;
  }
  g_hsm_rsa_method = method;  // kept for the life of the process
  // Must come after the pointer is assigned, or a thread on the lock-free path could use a null
  // method.
  is_installed.store(true, std::memory_order_release);
  return true;
}

// Signs a handshake digest in the HSM: it creates a hash object, loads the finished digest into it
// and signs that with private_key_. OpenSSL receives just 1 or 0, so the actual error code is kept
// in last_error_, from where the statistics pick it up.
int PixHandle::SignHashWithHsm(int digest_nid, const unsigned char* digest, unsigned int digest_len,
                               unsigned char* sig, unsigned int* sig_len, unsigned int rsa_size) {
  // This method does not open anything itself; session and key must have been acquired before the
  // handshake starts.
  if (session_ == nullptr || private_key_ == nullptr) {
    last_error_ = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(nullptr, last_error_, "No HSM session held for this handshake.", "session=%p key=%p", session_,
                 private_key_);
    return 0;
  }
  bool defaulted = false;
  const int hash_id = HashIdForDigest(digest_len, &defaulted);
  if (defaulted) VQ_LOG_STEP(session_, "Using default hash algorithm.", "digest_nid=%d", digest_nid);
  HHASHCTX hash = nullptr;
  int rv = CreateHash(session_, hash_id, nullptr, 0, &hash);
  if (rv != D_SUCCESS) {
    last_error_ = rv;
    VQ_LOG_ERROR(session_, rv, "Failed to create hash.", nullptr);
    return 0;
  }
  // Destroys the hash object on all return paths from here on. DestroyHash takes the address of a
  // handle, so the deleter passes that of a local copy.
  std::unique_ptr<void, void (*)(void*)> hash_guard(hash, [](void* h) {
    HHASHCTX p = h;
    DestroyHash(&p);
  });
  rv = SetHashParam(AsHash(hash), DHP_HASH_VALUE, digest, digest_len);
  if (rv != D_SUCCESS) {
    last_error_ = rv;
    VQ_LOG_ERROR(session_, rv, "Failed to set hash param.", nullptr);
    return 0;
  }
  BYTE signature[1024];
  // On input this is the room offered, on output the signature's length. For a 2048-bit key it
  // starts at 256.
  DWORD len = rsa_size;
  // Flag 2: plain PKCS#1 v1.5 over the hash, no legacy mode.
  rv = SignHashHandle(hash, private_key_, 2, signature, &len);
  if (rv != D_SUCCESS) {
    last_error_ = rv;
    VQ_LOG_ERROR(session_, rv, "Failed to sign hash.", nullptr);
    return 0;
  }
  // OpenSSL's buffer holds RSA_size bytes, so a longer result is refused before the copy. Until
  // then the signature stays in the local buffer, and sig is untouched on failure.
  if (len > rsa_size) {
    last_error_ = D_INVALID_RESPONSE;
    VQ_LOG_ERROR(session_, last_error_, "Failed to sign hash.", "sig_len=%u rsa_size=%u", len, rsa_size);
    return 0;
  }
  std::memcpy(sig, signature, len);
  *sig_len = len;
  ++stats_.hsm_sign_count;
  // Signatures made by handles the cache owns are also added to the cache's own counter.
  if (cache_owned_) PixCountCacheHsmSign();
  return 1;
}

// Makes the HSM's chain the trust material of a TLS context. The bundle is parsed again when its
// bytes differ from the last ones; a failed parse leaves the cache empty, so the next call parses
// afresh.
bool PixHandle::InstallPeerChain(SSL_CTX* ctx) {
  if (parsed_chain_ == nullptr || !SameBytes(parsed_chain_der_, peer_chain_, peer_chain_len_)) {
    sk_X509_pop_free(parsed_chain_, X509_free);
    parsed_chain_ = nullptr;
    parsed_chain_der_.clear();
    STACK_OF(X509)* certs = ParsePkcs7Chain(peer_chain_, peer_chain_len_);
    if (certs == nullptr) return false;
    parsed_chain_ = certs;
    parsed_chain_der_.assign(peer_chain_, peer_chain_ + peer_chain_len_);
  }
  // Needed on each call, cached chain or not, because the certificate store belongs to the given
  // context.
  return AddChainToStore(ctx, parsed_chain_);
}

// Resets what describes a single request, so an error or HTTP code from the previous one does not
// show through. The counters in stats_ are left to accumulate.
void PixHandle::BeginRequest() {
  last_error_ = 0;
  std::memset(&last_request_details_, 0, sizeof(last_request_details_));
  last_http_response_code_ = 0;
}

// Records a finished transfer. Connections are summed while times are replaced: a request that
// opens one connection and a second that reuses it leave the total at 1.
void PixHandle::CollectTransferStats(const PIX_HTTP_REQUEST_DETAILS& details, long http_code) {
  last_request_details_ = details;
  last_http_response_code_ = static_cast<int>(http_code);
  stats_.num_connects_total += details.connection_count;
  stats_.last_connect_time = details.connect_time;
  stats_.last_appconnect_time = details.tls_connect_time;
  stats_.nLastError = last_error_;
}

void PixHandle::CopyStats(PIX_HANDLE_STATS* out) const { *out = stats_; }

// Credits this handle with a request that another handle carried out. The baseline is a copy of
// the other's statistics from before the request, so only the difference is added: with 7
// signatures now, 6 in the baseline and 2 here, the result is 3.
void PixHandle::AbsorbRequest(const PixHandle& served_by, const PIX_HANDLE_STATS& baseline) {
  const PIX_HANDLE_STATS& s = served_by.stats_;
  stats_.ssl_hook_count += s.ssl_hook_count - baseline.ssl_hook_count;
  stats_.hsm_sign_count += s.hsm_sign_count - baseline.hsm_sign_count;
  stats_.open_session_count += s.open_session_count - baseline.open_session_count;
  stats_.close_session_count += s.close_session_count - baseline.close_session_count;
  stats_.cert_load_count += s.cert_load_count - baseline.cert_load_count;
  stats_.get_user_key_count += s.get_user_key_count - baseline.get_user_key_count;
  stats_.num_connects_total += s.num_connects_total - baseline.num_connects_total;
  // Times, request details, HTTP code and error describe the latest request, so they are taken
  // over as they are and not summed.
  stats_.last_connect_time = s.last_connect_time;
  stats_.last_appconnect_time = s.last_appconnect_time;
  last_request_details_ = served_by.last_request_details_;
  last_http_response_code_ = served_by.last_http_response_code_;
  last_error_ = served_by.last_error_;
  stats_.nLastError = last_error_;
}

// Copies one value out by the usual two-step protocol: null data yields the needed size, a short
// buffer yields D_MORE_DATA with that size. A 4-byte buffer for PIX_HP_HTTP_RET is refused and
// *data_len becomes 8. data_len itself must not be null.
int PixHandle::GetParam(DWORD param, BYTE* data, DWORD* data_len) {
  DWORD needed = 0;
  switch (param) {
    case PIX_HP_HTTP_RET:
      needed = sizeof(int64_t);
      break;
    case PIX_HP_HTTP_REQ_DETAILS:
      needed = sizeof(PIX_HTTP_REQUEST_DETAILS);
      break;
    case PIX_HP_STATS:
      needed = sizeof(PIX_HANDLE_STATS);
      break;
    default:
      VQ_LOG_ERROR(nullptr, D_INVALID_TYPE, "Invalid parameter.", "param=%u", param);
      return D_INVALID_TYPE;
  }
  if (data == nullptr) {
    *data_len = needed;
    return D_SUCCESS;
  }
  if (*data_len < needed) {
    *data_len = needed;
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "Invalid data len.", "expected_data_len=%u", needed);
    return D_MORE_DATA;
  }
  if (param == PIX_HP_HTTP_RET) {
    // Widened first, because the caller is promised eight bytes and the member is an int.
    const int64_t code = last_http_response_code_;
    std::memcpy(data, &code, sizeof(code));
  } else if (param == PIX_HP_HTTP_REQ_DETAILS) {
    std::memcpy(data, &last_request_details_, sizeof(last_request_details_));
  } else {
    // For statistics the buffer is also input: the caller writes version 1 into its first bytes,
    // which are checked before being overwritten. memcpy is used since a BYTE buffer need not be
    // aligned for a DWORD.
    DWORD version = 0;
    std::memcpy(&version, data, sizeof(version));
    if (version != 1) {
      VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Unsupported PIX_HANDLE_STATS version.",
                   "version=%u expected_version=%d", version, 1);
      return D_INVALID_PARAM;
    }
    // last_error_ may have changed since the statistics were last updated, so it is copied in
    // again before they go out.
    stats_.nLastError = last_error_;
    std::memcpy(data, &stats_, sizeof(stats_));
  }
  *data_len = needed;
  return D_SUCCESS;
}
