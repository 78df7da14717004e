// SPDX-License-Identifier: Apache-2.0
#include "auth/credential_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "ossl_gate.h"
#include "auth/login_digest.h"
#include "core/config.h"
#include "core/session_context.h"
#include "made_once.h"

namespace {

// Fetched once: a fetch by name on every digest costs more than the digest.
// Made without a guard a fork could leave held (made_once.h), and at
// DInitialize, under the start-up lock a fork waits for.
std::atomic<EVP_MD*> g_sha256{nullptr};

const EVP_MD* Sha256() {
  return vq::platform::MadeOnce(
      g_sha256, [] { return EVP_MD_fetch(nullptr, "SHA256", nullptr); }, [](EVP_MD* md) { EVP_MD_free(md); });
}

struct SaltHolder {
  BYTE data[kUserPassSaltLen];
};

std::atomic<SaltHolder*> g_salt{nullptr};
// Where no salt could be allocated: the zero salt still keeps different
// credentials apart.
const SaltHolder kZeroSalt{};

// The per-thread context dies at its thread's end, under no caller's gate.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const {
    vq::platform::OsslCall gate;
    EVP_MD_CTX_free(p);
  }
};

// Field tags of the cache key. Values are part of no format outside this
// process; they only keep fields apart.
enum KeyField : uint32_t {
  kFieldEngine = 1,
  kFieldAuthType,
  kFieldUser,
  kFieldPassword,
  kFieldAddress,
  kFieldPort,
  kFieldSecondFactor,
  kFieldOtp,
  kFieldClientKey,
  kFieldClientCert,
  kFieldPinnedCert,
  kFieldKeyPassphrase,
  kFieldTokenUser,
  kFieldTokenKey,
  kFieldServiceAddress,
  kFieldServiceKey,
};
enum EngineTag : uint32_t { kEngineNative = 1, kEngineHttp = 2 };

// The cache key is hashed on every session open, so the fields are gathered
// in a small buffer and handed to the digest in few calls, with a context
// kept per thread instead of one made and freed per open.
class KeyHasher {
 public:
  KeyHasher() : ctx_(ThreadCtx()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, Sha256(), nullptr) == 1;
    Raw(GetUserPassSalt(), kUserPassSaltLen);
  }
  ~KeyHasher() {
    // The buffer held passwords; wipe what was used of it.
    OPENSSL_cleanse(buf_, high_water_);
    if (ctx_ != nullptr) EVP_MD_CTX_reset(ctx_);  // cleanses the digest state
  }
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;

  void Field(uint32_t tag, const void* data, size_t len) {
    BYTE head[8];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<BYTE>(tag >> (8 * i));
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<BYTE>(static_cast<uint32_t>(len) >> (8 * i));
    Raw(head, sizeof(head));
    if (len) Raw(data, len);
  }
  void Number(uint32_t tag, uint32_t value) {
    BYTE v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<BYTE>(value >> (8 * i));
    Field(tag, v, sizeof(v));
  }
  void Text(uint32_t tag, const char* text, size_t max_len) {
    Field(tag, text, text ? strnlen(text, max_len) : 0);
  }
  // A terminated text of any length (configuration values, pass phrases).
  void Text(uint32_t tag, const char* text) { Field(tag, text, text ? std::strlen(text) : 0); }
  // A 16-byte login field as the login sends it.
  void LoginField(uint32_t tag, const char* field) {
    BYTE buf[kLoginFieldLen + 1];
    CopyLoginField(field, buf);
    Field(tag, buf, kLoginFieldLen);
    OPENSSL_cleanse(buf, sizeof(buf));
  }
  bool Finish(BYTE* out) {
    Flush();
    unsigned len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == kCredentialDigestLen;
    return ok_;
  }

  void Raw(const void* data, size_t len) {
    if (!ok_ || len == 0) return;
    if (len > sizeof(buf_) - used_) Flush();
    if (len >= sizeof(buf_)) {
      ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
      return;
    }
    std::memcpy(buf_ + used_, data, len);
    used_ += len;
    if (used_ > high_water_) high_water_ = used_;
  }

 private:
  static EVP_MD_CTX* ThreadCtx() {
    static thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    return ctx.get();
  }
  void Flush() {
    if (ok_ && used_ > 0) ok_ = EVP_DigestUpdate(ctx_, buf_, used_) == 1;
    used_ = 0;
  }

  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  size_t used_ = 0;
  size_t high_water_ = 0;
  BYTE buf_[512];
};

bool BlobOk(const DBLOB& blob) { return blob.dwDataLen == 0 || blob.pvData != nullptr; }

int Refuse(BYTE* output) {
  std::memset(output, 0, kCredentialDigestLen);
  return D_INVALID_PARAM;
}

// Fields every native record starts with: address and port.
void AddressFields(KeyHasher& h, const char* addr, int32_t port) {
  h.Text(kFieldAddress, addr, AUTH_ADDR_LEN);
  h.Number(kFieldPort, static_cast<uint32_t>(port));
}

int HashHttp(const BYTE* record, DWORD record_len, BYTE* output) {
  KeyHasher h;
  h.Number(kFieldEngine, kEngineHttp);
  if (IsHTTPAuthEnvVarDefined()) {
    h.Text(kFieldServiceAddress, g_szVSAddress.get());
    h.Text(kFieldServiceKey, g_szVSAPIKey.get());
  } else {
    if (record == nullptr || record_len < sizeof(AUTH_HTTP)) return Refuse(output);
    const auto* http = reinterpret_cast<const AUTH_HTTP*>(record);
    h.Text(kFieldServiceAddress, http->szAddr, sizeof(http->szAddr));
    h.Text(kFieldServiceKey, http->szAPIToken, sizeof(http->szAPIToken));
  }
  return h.Finish(output) ? D_SUCCESS : Refuse(output);
}

}  // namespace

const BYTE* GetUserPassSalt() {
  const SaltHolder* salt = vq::platform::MadeOnce(
      g_salt,
      [] {
        auto* s = new (std::nothrow) SaltHolder{};
        // Should the generator fail, the zero salt still keeps different
        // credentials apart; only the cross-process unlinkability is lost.
        if (s != nullptr && RAND_bytes(s->data, sizeof(s->data)) != 1) std::memset(s->data, 0, sizeof(s->data));
        return s;
      },
      [](SaltHolder* s) {
        OPENSSL_cleanse(s->data, sizeof(s->data));
        delete s;
      });
  return salt != nullptr ? salt->data : kZeroSalt.data;
}

void PrepareCredentialDigest() {
  Sha256();
  GetUserPassSalt();
}

void HashCacheConnectionData(const BYTE* user, size_t user_len, const BYTE* password, size_t password_len,
                             const BYTE* address, size_t address_len, BYTE output[kCredentialDigestLen]) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), GetUserPassSalt(), kUserPassSaltLen) == 1;
  if (ok && user && user_len) ok = EVP_DigestUpdate(ctx.get(), user, user_len) == 1;
  if (ok && password && password_len) ok = EVP_DigestUpdate(ctx.get(), password, password_len) == 1;
  if (ok && address && address_len) ok = EVP_DigestUpdate(ctx.get(), address, address_len) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), output, &len) != 1) std::memset(output, 0, kCredentialDigestLen);
}

int UserPassHashing(DWORD auth_type, const BYTE* record, DWORD record_len, BYTE output[kCredentialDigestLen],
                    bool client_certificate, bool use_address, bool http_engine) {
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  if (output == nullptr) return D_INVALID_PARAM;
  if (http_engine || auth_type == AUTH_TYPE_HTTP) return HashHttp(record, record_len, output);

  DWORD required = AuthDataSize(auth_type);
  if (record == nullptr || required == 0 || record_len < required) return Refuse(output);

  KeyHasher h;
  h.Number(kFieldEngine, kEngineNative);
  h.Number(kFieldAuthType, auth_type);

  if (auth_type == AUTH_TYPE_ATOKEN) {
    const auto* rec = reinterpret_cast<const AUTH_ATOKEN*>(record);
    if (use_address) AddressFields(h, rec->szAddr, rec->nPort);
    h.LoginField(kFieldTokenUser, rec->stAToken.pcUserName);
    h.Field(kFieldTokenKey, rec->stAToken.pbKey, sizeof(rec->stAToken.pbKey));
    return h.Finish(output) ? D_SUCCESS : Refuse(output);
  }
  if (auth_type == AUTH_TYPE_WIN_CREDENTIAL) {
    // The stored credential is resolved into a type-16 record before any
    // key is made; hashing the bare address would let anyone who knows it
    // share a session.
    return Refuse(output);
  }

  const auto* pwd = reinterpret_cast<const AUTH_PWD*>(record);
  if (use_address) AddressFields(h, pwd->szAddr, pwd->nPort);
  h.LoginField(kFieldUser, pwd->szUserId);
  h.LoginField(kFieldPassword, pwd->szPassword);

  if (auth_type == AUTH_TYPE_USER_PWD_EX) {
    const auto* ex = reinterpret_cast<const AUTH_PWD_EX*>(record);
    h.Number(kFieldSecondFactor, ex->dwAuthType);
    if (ex->nStrongAuthLen < 0 || (ex->pbStrongAuth == nullptr && ex->nStrongAuthLen != 0)) return Refuse(output);
    switch (ex->dwAuthType) {
      case STRONG_AUTH_OTP:
        h.Field(kFieldOtp, ex->pbStrongAuth, static_cast<size_t>(ex->nStrongAuthLen));
        break;
      case STRONG_AUTH_HSM_CERT:
        h.Field(kFieldPinnedCert, ex->pbStrongAuth, static_cast<size_t>(ex->nStrongAuthLen));
        break;
      case STRONG_AUTH_MTLS: {
        if (ex->pbStrongAuth == nullptr) return Refuse(output);
        TLS_MUTUAL_AUTH_INFO info;
        std::memcpy(&info, ex->pbStrongAuth, sizeof(info));
        if (!BlobOk(info.dbPrivateKey) || !BlobOk(info.dbPrivateKeyCert) || !BlobOk(info.dbHSMCert))
          return Refuse(output);
        h.Field(kFieldClientKey, info.dbPrivateKey.pvData, info.dbPrivateKey.dwDataLen);
        h.Field(kFieldClientCert, info.dbPrivateKeyCert.pvData, info.dbPrivateKeyCert.dwDataLen);
        h.Field(kFieldPinnedCert, info.dbHSMCert.pvData, info.dbHSMCert.dwDataLen);
        h.Text(kFieldKeyPassphrase, info.szPrivateKeyPwd);
        OPENSSL_cleanse(&info, sizeof(info));
        break;
      }
      default:
        break;
    }
  } else if (client_certificate) {
    return Refuse(output);
  }
  return h.Finish(output) ? D_SUCCESS : Refuse(output);
}
