// SPDX-License-Identifier: Apache-2.0
#include "eft/eft_kcv.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <atomic>

#include "core/checks.h"
#include "core/lib_log.h"
#include "made_once.h"
#include "eft/eft_request.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"
#include "vq_system_helper.h"
#include "ssl_error_queue.h"

namespace {

constexpr DWORD kKcvLen = EFT_KCV_LEN;
// Two blocks of DES or one of AES.
constexpr size_t kCmacInputLen = 16;

using CipherPtr = VQUniquePtr<EVP_CIPHER, &EVP_CIPHER_free>;
using CipherCtxPtr = VQUniquePtr<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;
using MacPtr = VQUniquePtr<EVP_MAC, &EVP_MAC_free>;
using MacCtxPtr = VQUniquePtr<EVP_MAC_CTX, &EVP_MAC_CTX_free>;

// Single DES lives in OpenSSL 3's legacy provider. It is loaded into a
// context of the library's own, never into the default one, which the host
// program and its other libraries expect as they configured it.
std::atomic<OSSL_LIB_CTX*> g_kcv_ctx{nullptr};

// Made without a guard a fork could leave held in a child (made_once.h).
OSSL_LIB_CTX* KcvLibCtx() {
  // Later calls get the same context, so the providers are loaded once and not for each check
  // value.
  return vq::platform::MadeOnce(
      g_kcv_ctx,
      [] {
        // A provider that does not load queues errors of the library's:
        // dropped at the end, the application's put back.
        const vq::platform::SslErrorsSetAside aside;
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return ctx;
        // Loaded by name because OpenSSL's automatic fallback to the default provider ends once
        // another one is loaded explicitly. AES, triple DES and CMAC come from here.
        if (OSSL_PROVIDER_load(ctx, "default") == nullptr)
          VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Can't load the default provider for check values.", nullptr);
        // A failure is logged and the context still returned: AES and triple DES go on working,
        // while a fetch of single DES fails later and RunCipher reports D_INVALID_KEY_ALG.
        if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr)
          VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Can't load the legacy provider; no single DES check values.",
                       nullptr);
        return ctx;
      },
      [](OSSL_LIB_CTX* ctx) { OSSL_LIB_CTX_free(ctx); });
}

// Null for an algorithm that has no entry; RunCipher turns that into D_INVALID_KEY_ALG. The
// two-key form of triple DES is DES-EDE, the three-key form DES-EDE3.
const char* EcbCipherName(int alg) {
  switch (alg) {
    case ALG_DES: return "DES-ECB";
    case ALG_3DES_112: return "DES-EDE-ECB";
    case ALG_3DES_168: return "DES-EDE3-ECB";
    case ALG_AES_128: return "AES-128-ECB";
    case ALG_AES_192: return "AES-192-ECB";
    case ALG_AES_256: return "AES-256-ECB";
    default: return nullptr;
  }
}

// Serves CBC encryption and also CMAC, which OpenSSL sets up with the name of a CBC cipher.
const char* CbcCipherName(int alg) {
  switch (alg) {
    case ALG_DES: return "DES-CBC";
    case ALG_3DES_112: return "DES-EDE-CBC";
    case ALG_3DES_168: return "DES-EDE3-CBC";
    case ALG_AES_128: return "AES-128-CBC";
    case ALG_AES_192: return "AES-192-CBC";
    case ALG_AES_256: return "AES-256-CBC";
    default: return nullptr;
  }
}

// Declared ahead because the public ECB and CBC functions below call it before its definition.
std::vector<BYTE> RunCipher(const char* name, int alg, const BYTE* key, const BYTE* iv, const BYTE* data,
                            size_t data_len, bool encrypt, int& rv);

// Logs and hands rv back, so a caller can refuse in one return statement. A format, when given,
// must take exactly one int.
int Fail(int rv, const char* message, const char* format = nullptr, int arg = 0) {
  if (format != nullptr)
    VQ_LOG_ERROR(nullptr, rv, message, format, arg);
  else
    VQ_LOG_ERROR(nullptr, rv, message, nullptr);
  return rv;
}

}  // namespace

bool IsValidKcvType(DWORD type) { return type == EFT_KCV_TYPE_ECB || type == EFT_KCV_TYPE_CMAC; }

// Single DES, triple DES and AES, the families the two name tables above cover.
bool IsValidKcvOfflineAlg(int alg) { return alg == ALG_DES || Is3DES(static_cast<DWORD>(alg)) || IsAESKey(alg); }

DWORD GetOfflineKcvLen(DWORD /*type*/) { return kKcvLen; }

// Asks the HSM for the check value of a key it holds. A null kcv with a length pointer is answered
// here with 3, before the key id or type is looked at and without a request. Otherwise the
// arguments are checked, the record is sent, and the reply goes through a local buffer, so the
// caller's is written only on success.
int Mod_Eft_Get_Kcv(HSESSIONCTX session, BYTE type, const char* key_id, BYTE* kcv, DWORD* kcv_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p type=%u id=\"%s\" data=%p data_len=%lu", session, type,
               key_id != nullptr ? key_id : "NULL", kcv, kcv_len != nullptr ? static_cast<unsigned long>(*kcv_len) : 0UL);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (kcv == nullptr && kcv_len != nullptr) {
    *kcv_len = kKcvLen;
    return D_SUCCESS;
  }
  int rv = D_SUCCESS;
  const char* why = nullptr;
  // The first rule broken decides the code. The null test has to come before CheckKeyId, which is
  // given the name itself.
  if (key_id == nullptr) {
    rv = D_INVALID_PARAM, why = "Id cannot be null.";
  } else if (kcv == nullptr || kcv_len == nullptr) {
    rv = D_INVALID_PARAM, why = "Data and data_len cannot be null.";
  } else if (!IsValidKcvType(type)) {
    rv = D_INVALID_PARAM, why = "Invalid type.";
  } else if (CheckKeyId(key_id, kMaxFQNKeyIdLen, false) != D_SUCCESS) {
    // Refused, never cut: a cut name can address another key.
    rv = D_INVALID_KEY_ID, why = "Invalid key id.";
  }
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, why, "type=%u id=\"%.60s\"", type, key_id != nullptr ? key_id : "NULL");
    return rv;
  }
  // Zeroed first, so bytes of the record that are not set below go out as zero and not as leftover
  // stack content.
  EftGetKcv rec{};
  rec.header.SetID(VQ_REQ_EFT_GET_KCV);
  rec.header.SetPayloadLenMinusHeader(sizeof(rec));
  rec.type = type;
  // The length was checked above, so the name goes into its field whole.
  eft::PutText(rec.key, key_id);
  vq::wire::Request req(VQ_REQ_EFT_GET_KCV);
  req.BodyOf(rec);
  // A check value is 3 bytes whatever the type: a shorter or longer one
  // compares with no key's and is never handed on.
  BYTE got[kKcvLen];
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::ExactSize{got, sizeof(got)}));
  // Looked at only after the exchange, so a short buffer still costs a request. The caller learns
  // the length, 3, and kcv stays untouched.
  if (*kcv_len < kKcvLen) {
    VQ_LOG_ERROR(session, D_MORE_DATA, "Buffer too small.", "data_len=%lu expected_data_len=%u",
                 static_cast<unsigned long>(*kcv_len), kKcvLen);
    *kcv_len = kKcvLen;
    return D_MORE_DATA;
  }
  memcpy(kcv, got, kKcvLen);
  *kcv_len = kKcvLen;
  VQ_LOG_STEP(session, nullptr, "data_len=%lu", static_cast<unsigned long>(*kcv_len));
  return D_SUCCESS;
}

// Checks everything the offline generators take for granted. The order decides the code: a buffer
// of 2 bytes with an unsupported algorithm gives D_MORE_DATA, with 3 written to kcv_len, and not
// D_INVALID_KEY_ALG. A null kcv is not refused here; GenKcvOffline has answered that case already
// when the type is valid.
int CheckGenKcvOfflineParams(int alg, DWORD type, const BYTE* key, DWORD key_len, const BYTE* kcv,
                             DWORD* kcv_len) {
  if (key == nullptr) return Fail(D_INVALID_PARAM, "Invalid key pointer.");
  if (kcv_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid KCV size ptr.", "kcv_ptr=%p kcv_len_ptr=%p", kcv,
                 static_cast<void*>(kcv_len));
    return D_INVALID_PARAM;
  }
  if (*kcv_len < kKcvLen) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "More data needed.", "kcv_ptr=%p kcv_len=%d", kcv, static_cast<int>(*kcv_len));
    *kcv_len = kKcvLen;
    return D_MORE_DATA;
  }
  if (!IsValidKcvOfflineAlg(alg)) return Fail(D_INVALID_KEY_ALG, "Unsupported algorithm.", "alg=%d", alg);
  if (!IsValidKcvType(type)) return Fail(D_INVALID_PARAM, "Unsupported KCV type.", "type=%d", static_cast<int>(type));
  // The ECB path passes no key length on and OpenSSL reads as many bytes as the cipher needs, 32
  // for AES-256, so a shorter key must be stopped here.
  if (key_len != GetKeySize(static_cast<DWORD>(alg)))
    return Fail(D_INVALID_PARAM, "Invalid key length.", "key_len=%d", static_cast<int>(key_len));
  return D_SUCCESS;
}

std::vector<BYTE> OfflineEcbEncrypt(int alg, const BYTE* key, const BYTE* data, size_t data_len, int& rv) {
  return OfflineEcb(alg, key, data, data_len, true, rv);
}

std::vector<BYTE> OfflineEcbDecrypt(int alg, const BYTE* key, const BYTE* data, size_t data_len, int& rv) {
  return OfflineEcb(alg, key, data, data_len, false, rv);
}

// ECB has no IV, hence the null. The data must be whole blocks, as for all that goes through
// RunCipher.
std::vector<BYTE> OfflineEcb(int alg, const BYTE* key, const BYTE* data, size_t data_len, bool encrypt, int& rv) {
  return RunCipher(EcbCipherName(alg), alg, key, nullptr, data, data_len, encrypt, rv);
}

// The IV must be one block long: 8 bytes for the DES family, 16 for AES.
std::vector<BYTE> OfflineCbcEncrypt(int alg, const BYTE* key, const BYTE* iv, const BYTE* data, size_t data_len,
                                    int& rv) {
  return RunCipher(CbcCipherName(alg), alg, key, iv, data, data_len, true, rv);
}

namespace {

// Runs one cipher over the data in a single pass and returns output of the same length. On failure
// the vector is empty and rv holds the code; on success rv is set to D_SUCCESS. The key comes
// without a length, so the caller must know that it fits alg.
std::vector<BYTE> RunCipher(const char* name, int alg, const BYTE* key, const BYTE* iv, const BYTE* data,
                            size_t data_len, bool encrypt, int& rv) {
  // The application's OpenSSL errors are set aside; what the cipher queues
  // is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  if (name == nullptr) {
    rv = Fail(D_INVALID_KEY_ALG, "Invalid algorithm.", "alg=%d", alg);
    return {};
  }
  // Fetched from the library's own context, the one place where the legacy provider was loaded for
  // single DES.
  CipherPtr cipher(EVP_CIPHER_fetch(KcvLibCtx(), name, nullptr));
  if (cipher.Get() == nullptr) {
    rv = Fail(D_INVALID_KEY_ALG, "Invalid algorithm.", "alg=%d", alg);
    return {};
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx.Get() == nullptr) {
    rv = Fail(D_MEMORY_ALLOC, "Failed to allocate EVP_CIPHER_CTX.");
    return {};
  }
  if (EVP_CipherInit_ex2(ctx.Get(), cipher.Get(), key, iv, encrypt ? 1 : 0, nullptr) != 1) {
    rv = Fail(D_INVALID_KEY, "Failed to initialize AES ECB encryption.");
    return {};
  }
  // With padding on, encryption would add up to a block and overrun out, which has room for
  // data_len bytes only. With it off, data that is not whole blocks fails at the final step.
  EVP_CIPHER_CTX_set_padding(ctx.Get(), 0);
  std::vector<BYTE> out(data_len);
  int len = 0;
  if (EVP_CipherUpdate(ctx.Get(), out.data(), &len, data, static_cast<int>(data_len)) != 1) {
    rv = Fail(D_INTERNAL_ERROR, "Failed to encrypt ECB data.");
    return {};
  }
  int tail = 0;
  // The final call writes behind the len bytes already there; the two counts together must give
  // data_len.
  if (EVP_CipherFinal_ex(ctx.Get(), out.data() + len, &tail) != 1 || static_cast<size_t>(len + tail) != data_len) {
    rv = Fail(D_INTERNAL_ERROR, "Failed to finalize ECB encryption.");
    return {};
  }
  rv = D_SUCCESS;
  return out;
}

}  // namespace

// Computes the full CMAC, one cipher block long: 8 bytes for the DES family, 16 for AES. Like
// RunCipher it returns an empty vector and a code in rv on failure.
std::vector<BYTE> OfflineCmac(int alg, const BYTE* key, DWORD key_len, const BYTE* data, size_t data_len, int& rv) {
  const vq::platform::SslErrorsSetAside aside;
  MacPtr mac(EVP_MAC_fetch(KcvLibCtx(), "CMAC", nullptr));
  // A failed fetch skips the context, so both failures meet in the one check below.
  MacCtxPtr ctx(mac.Get() != nullptr ? EVP_MAC_CTX_new(mac.Get()) : nullptr);
  if (ctx.Get() == nullptr) {
    rv = Fail(D_MEMORY_ALLOC, "Failed to create CMAC context.");
    return {};
  }
  const char* name = CbcCipherName(alg);
  // The MAC is told its cipher by name. The empty text only keeps the parameter valid when there
  // is no name; the test of name below stops before it is used.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name != nullptr ? name : ""), 0),
      OSSL_PARAM_construct_end()};
  if (name == nullptr || EVP_MAC_init(ctx.Get(), key, key_len, params) != 1 ||
      EVP_MAC_update(ctx.Get(), data, data_len) != 1) {
    rv = Fail(D_INTERNAL_ERROR, "Failed to initialize CMAC context.");
    return {};
  }
  size_t out_len = 0;
  // A null output only asks for the MAC's size; the call after the allocation produces it.
  if (EVP_MAC_final(ctx.Get(), nullptr, &out_len, 0) != 1) {
    rv = Fail(D_INTERNAL_ERROR, "Failed to finalize CMAC context.");
    return {};
  }
  std::vector<BYTE> out(out_len);
  if (EVP_MAC_final(ctx.Get(), out.data(), &out_len, out.size()) != 1) {
    rv = Fail(D_INTERNAL_ERROR, "Failed to finalize CMAC context.");
    return {};
  }
  out.resize(out_len);
  rv = D_SUCCESS;
  return out;
}

// The check value is the first 3 bytes of one zero block encrypted under the key. An empty result
// from the cipher counts as failure, and its own code is returned when it set one.
int GenEcbKcv(int alg, const BYTE* key, BYTE* kcv) {
  if (kcv == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid KCV buffer.", "kcv=%p", static_cast<void*>(kcv));
    return D_INVALID_PARAM;
  }
  // Room for the largest block, AES's 16 bytes; the DES family uses the first 8.
  const BYTE zeros[16] = {};
  int rv = D_SUCCESS;
  const std::vector<BYTE> out = OfflineEcbEncrypt(alg, key, zeros, GetSymKeyBlockSize(static_cast<DWORD>(alg)), rv);
  if (out.size() < kKcvLen) return Fail(rv != D_SUCCESS ? rv : D_INTERNAL_ERROR, "Failed to generate KCV.");
  std::memcpy(kcv, out.data(), kKcvLen);
  return D_SUCCESS;
}

// Same cut as the ECB form: the first 3 bytes, here of the CMAC over zeros.
int GenCmacKcv(int alg, const BYTE* key, DWORD key_len, BYTE* kcv) {
  if (kcv == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid KCV buffer.", "kcv=%p", static_cast<void*>(kcv));
    return D_INVALID_PARAM;
  }
  // 16 zero bytes for every algorithm: two blocks for the DES family.
  const BYTE zeros[kCmacInputLen] = {};
  int rv = D_SUCCESS;
  const std::vector<BYTE> out = OfflineCmac(alg, key, key_len, zeros, sizeof(zeros), rv);
  if (out.size() < kKcvLen) return Fail(rv != D_SUCCESS ? rv : D_INTERNAL_ERROR, "Failed to generate KCV.");
  std::memcpy(kcv, out.data(), kKcvLen);
  return D_SUCCESS;
}

// Takes every type other than ECB as CMAC, so the type must have been checked before. The
// generators' own codes are in the log; the caller sees D_INTERNAL_ERROR for each failure.
int GenEftKcvOffline(int alg, DWORD type, const BYTE* key, DWORD key_len, BYTE* kcv) {
  const int rv = type == EFT_KCV_TYPE_ECB ? GenEcbKcv(alg, key, kcv) : GenCmacKcv(alg, key, key_len, kcv);
  if (rv == D_SUCCESS) return rv;
  return Fail(D_INTERNAL_ERROR, "Failed to generate KCV.");
}

// Entry point for a check value computed without the HSM. A null kcv with a valid type asks for
// the length and succeeds with 3, whatever the key and algorithm are. Otherwise the check must
// pass before GenEftKcvOffline runs, since neither generator checks the key's length itself.
int GenKcvOffline(DWORD type, int alg, const BYTE* key, DWORD key_len, BYTE* kcv, DWORD* kcv_len) {
  if (kcv == nullptr && kcv_len != nullptr && IsValidKcvType(type)) {
    *kcv_len = GetOfflineKcvLen(type);
    return D_SUCCESS;
  }
  // The check logs the reason of a refusal.
  VQ_RETURN_IF_ERROR(CheckGenKcvOfflineParams(alg, type, key, key_len, kcv, kcv_len));
  const int rv = GenEftKcvOffline(alg, type, key, key_len, kcv);
  *kcv_len = GetOfflineKcvLen(type);
  return rv;
}
