// SPDX-License-Identifier: Apache-2.0
// Hashes, signatures, encryption and random numbers, all in the HSM. The
// CryptoAPI side is little-endian for signatures and RSA ciphertexts, the
// library big-endian.
#include <cstring>
#include <vector>

#include "common/capi_map.h"
#include "csp/csp_api.h"
#include "csp/csp_common.h"
#include "common/log_file.h"

// Passes hashing, signing, encryption and random number calls to the HSM, and translates algorithm
// ids, error codes and byte order on the way. A hash runs from CPCreateHash through CPHashData to
// a call that needs its value; if it was never fed, fixed_hash completes it and that call is tried
// once more. CPSignHash and CPEncrypt use the provider's own key functions to get a key handle for
// a single operation and close it afterwards. Creating a hash, signing and verifying also hold the
// CspLock of the context's location.
bool fixed_hash(HCRYPTPROV prov, HCRYPTHASH hash);

namespace {

bool is_capi_keyed_hash(ALG_ID alg) { return alg == CALG_HMAC || alg == CALG_MAC; }

// Repeats an operation once after completing a hash that was never fed.
template <class Op>
int with_fixed_hash(HCRYPTPROV prov, HCRYPTHASH hash, Op op) {
  // op may run twice, so it must restore any length that the first run could have changed, as
  // CPSignHash does. If fixed_hash fails, the first error stands.
  int rv = op();
  if (rv == D_INVALID_HASH_STATE && fixed_hash(prov, hash)) rv = op();
  return rv;
}

// Shared entry check of CPEncrypt and CPDecrypt. It sets the error itself, so they simply return
// FALSE.
bool check_encryption_params(const char* func, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final,
                             DWORD flags, DWORD* data_len, DWORD buf_len) {
  if (!is_valid_prov_ctx(func, prov, flags) || !is_valid_key_ptr(func, "hKey", key) ||
      !is_valid_data_ptr(func, "pcbDataLen", data_len))
    return false;
  DWORD f = flags;
  if (!clean_encrypt_flags(func, &f, 0)) return false;
  // Runs after the pointer check, which makes the read possible. A length of 0 is refused even
  // when the caller only asks for the output size.
  if (*data_len == 0) return set_func_err_ret(func, NTE_BAD_LEN);
  CSP_LOG(CLogFile::LDEBUG, "[%s] hHash:0x%016lX F:%u *pcbData:%u buf_len:%u", func, static_cast<unsigned long>(hash),
          static_cast<unsigned>(final), *data_len, buf_len);
  return true;
}

}  // namespace

extern "C" {

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  static const char* kFunc = "CPCreateHash";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_hash_ptr(kFunc, "phHash", phHash)) return FALSE;
  *phHash = 0;
  DWORD flags = dwFlags;
  if (!clean_hash_flags(kFunc, &flags, 0)) return FALSE;
  // Keyed hashes are not offered: a key handle is refused with any algorithm, and HMAC and MAC are
  // refused even without one.
  if (hKey != 0 || is_capi_keyed_hash(Algid)) return set_func_err_ret(kFunc, NTE_BAD_KEY);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Algid:%u hKey:0x%016lX", kFunc, Algid, static_cast<unsigned long>(hKey));
  DWORD lib = 0;
  if (!capi_hash_2_dhash(Algid, &lib)) return set_func_err_ret(kFunc, NTE_BAD_ALGID);
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  HHASHCTX hash = nullptr;
  int rv = 0;
  {
    CspLock lock(ctx->eLocation);
    rv = ctx->pHsm->CreateHash(lib, &hash);
  }
  // Only a successful call stores a handle; otherwise *phHash stays 0.
  if (rv == 0) *phHash = reinterpret_cast<HCRYPTHASH>(hash);
  CSP_LOG(CLogFile::LDEBUG, "[%s] new hash ctx: 0x%016lX", kFunc, static_cast<unsigned long>(*phHash));
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  static const char* kFunc = "CPHashData";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_hash_ptr(kFunc, "hHash", hHash) ||
      !is_valid_data_ptr(kFunc, "pbData", pbData))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_hash_flags(kFunc, &flags, CRYPT_USERDATA)) return FALSE;
  // CRYPT_USERDATA means the data comes from the user and not from pbData, so a length other than
  // 0 contradicts it.
  if ((dwFlags & CRYPT_USERDATA) != 0 && cbDataLen != 0) return set_func_err_ret(kFunc, NTE_BAD_LEN);
  return dret_2_capi_ret(kFunc, ctx_of(hProv)->pHsm->HashData(hash_of(hHash), pbData, cbDataLen));
}

BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  static const char* kFunc = "CPHashSessionKey";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_key_ptr(kFunc, "hKey", hKey) ||
      !is_valid_hash_ptr(kFunc, "hHash", hHash))
    return FALSE;
  // The flag is checked here without a cleaning step because it is passed on to the HSM as it is.
  if (dwFlags != 0 && dwFlags != CRYPT_LITTLE_ENDIAN) return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
  return dret_2_capi_ret(kFunc, ctx_of(hProv)->pHsm->HashSessionKey(key_of(hKey), hash_of(hHash), dwFlags));
}

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  static const char* kFunc = "CPGetHashParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_hash_ptr(kFunc, "hHash", hHash) ||
      !is_valid_data_ptr(kFunc, "pcbDataLen", pcbDataLen))
    return FALSE;
  if (dwFlags != 0) return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Param:%u", kFunc, dwParam);
  if (dwParam != HP_ALGID && dwParam != HP_HASHVAL && dwParam != HP_HASHSIZE)
    return set_func_err_ret(kFunc, NTE_BAD_TYPE);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  // Kept because the first call may overwrite the length; the second try has to see the real size
  // of the caller's buffer.
  const DWORD have = *pcbDataLen;
  int rv = hsm->GetHashParam(hash_of(hHash), dwParam, pbData, pcbDataLen);
  // Only the hash value needs a finished hash, so asking for the algorithm or size does not
  // complete it.
  if (rv == D_INVALID_HASH_STATE && dwParam == HP_HASHVAL && fixed_hash(hProv, hHash)) {
    *pcbDataLen = have;
    rv = hsm->GetHashParam(hash_of(hHash), dwParam, pbData, pcbDataLen);
  }
  if (rv != 0) return dret_2_capi_ret(kFunc, rv);
  // A length query succeeds, with ERROR_MORE_DATA left as the last error. Returning here also
  // keeps the id translation below away from a null buffer.
  if (pbData == nullptr) {
    SetErrorFunc(kFunc, "Return: TRUE. ", ERROR_MORE_DATA);
    return TRUE;
  }
  // The HSM wrote its own algorithm id, which is replaced in place by the CryptoAPI one. An id
  // with no counterpart stays as it is and the call still succeeds.
  if (dwParam == HP_ALGID && *pcbDataLen >= sizeof(DWORD)) {
    DWORD lib = 0;
    std::memcpy(&lib, pbData, sizeof(lib));
    ALG_ID capi = 0;
    if (dhash_2_capi_hash(lib, &capi))
      std::memcpy(pbData, &capi, sizeof(capi));
    else
      CSP_LOG(CLogFile::LDEBUG, "[%s] Invalid AlgId returned [%u]", kFunc, lib);
  }
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  static const char* kFunc = "CPSetHashParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_data_ptr(kFunc, "pbData", pbData) ||
      !is_valid_hash_ptr(kFunc, "hHash", hHash))
    return FALSE;
  if (dwFlags != 0) return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) {
    SetErrorFunc(kFunc, "Return: FALSE.", NTE_BAD_TYPE);
    return FALSE;
  }
  CHsm* hsm = ctx_of(hProv)->pHsm;
  DWORD size = 0, len = sizeof(size);
  // The caller gives no length, so the hash itself tells how many bytes to read. For SHA-256
  // pbData must hold 32.
  int rv = hsm->GetHashParam(hash_of(hHash), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len);
  if (rv != 0) return dret_2_capi_ret(kFunc, rv);
  // The HSM call gets a writable copy, so the caller's const bytes are not handed to it.
  std::vector<BYTE> value(pbData, pbData + size);
  rv = hsm->SetHashParam(hash_of(hHash), HP_HASHVAL, value.data(), size, 0);
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
  static const char* kFunc = "CPDuplicateHash";
  ContextCall call(hProv);
  (void)pdwReserved;
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_hash_ptr(kFunc, "hHash", hHash) ||
      !is_valid_hash_ptr(kFunc, "phHash", phHash))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_hash_flags(kFunc, &flags, 0)) return FALSE;
  int rv = 0;
  // rv tells why no copy came back, which the return below needs to choose its error.
  HHASHCTX copy = ctx_of(hProv)->pHsm->DuplicateHash(hash_of(hHash), &rv);
  CSP_LOG(CLogFile::LDEBUG, "[%s] new hash ctx:0x%016lX", kFunc, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(copy)));
  *phHash = reinterpret_cast<HCRYPTHASH>(copy);
  // The HSM keeps one context per running hash and cannot copy it: a hash
  // that has data and no value yet cannot be duplicated.
  if (copy == nullptr) return set_func_err_ret(kFunc, rv == D_INVALID_HASH_STATE ? NTE_BAD_HASH_STATE : NTE_FAIL);
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  static const char* kFunc = "CPDestroyHash";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, 0) || !is_valid_hash_ptr(kFunc, "hHash", hHash)) return FALSE;
  return dret_2_capi_ret(kFunc, ctx_of(hProv)->pHsm->DestroyHash(hash_of(hHash)));
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pcbSigLen) {
  static const char* kFunc = "CPSignHash";
  ContextCall call(hProv);
  (void)szDescription;
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_data_ptr(kFunc, "pcbSigLen", pcbSigLen) ||
      !is_valid_hash_ptr(kFunc, "hHash", hHash))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_shash_flags(kFunc, &flags, CRYPT_NOHASHOID)) return FALSE;
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return set_func_err_ret(kFunc, NTE_BAD_ALGID);
  CSP_LOG(CLogFile::LDEBUG, "[%s] KeySpec:%u pbSignature:0x%016lX SigLen:%u", kFunc, dwKeySpec,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pbSignature)), *pcbSigLen);
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  int rv = 0;
  {
    // Held from opening the key until it is closed, so both steps and the signature happen under
    // one lock.
    CspLock lock(ctx->eLocation);
    HCRYPTKEY key = 0;
    // CPGetUserKey has already recorded the error, and there is no handle to close yet.
    if (!CPGetUserKey(hProv, dwKeySpec, &key)) return FALSE;
    const DWORD lib_flags = (flags & CRYPT_NOHASHOID) != 0 ? NO_HASH_OID : 0;
    // Restored before each try: a first failure may have changed *pcbSigLen, and the retry would
    // then run with the wrong buffer size.
    const DWORD have = *pcbSigLen;
    rv = with_fixed_hash(hProv, hHash, [&] {
      *pcbSigLen = have;
      return ctx->pHsm->SignHash(hash_of(hHash), key_of(key), pbSignature, pcbSigLen, lib_flags);
    });
    // Closed before rv is examined, so the handle does not leak when signing fails.
    CPDestroyKey(hProv, key);
  }
  // Both a length query and a short buffer set ERROR_MORE_DATA, but only the query, with a null
  // pbSignature, returns TRUE.
  if (rv == D_MORE_DATA) {
    SetErrorFunc(kFunc, "Return: TRUE || FALSE. ", ERROR_MORE_DATA);
    return pbSignature == nullptr ? TRUE : FALSE;
  }
  // Turns the library's big-endian signature into CryptoAPI order. It is skipped on failure and
  // for a length query, when there is no signature to turn.
  if (rv == 0 && pbSignature != nullptr) reverse_mem(pbSignature, *pcbSigLen);
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                       HCRYPTKEY hPubKey, const char16_t* szDescription, DWORD dwFlags) {
  static const char* kFunc = "CPVerifySignature";
  ContextCall call(hProv);
  (void)szDescription;
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_hash_ptr(kFunc, "hHash", hHash) ||
      !is_valid_data_ptr(kFunc, "pbSignature", pbSignature) || !is_valid_key_ptr(kFunc, "hPubKey", hPubKey))
    return FALSE;
  DWORD flags = dwFlags;
  if (!clean_shash_flags(kFunc, &flags, CRYPT_NOHASHOID)) return FALSE;
  if (cbSigLen == 0) return set_func_err_ret(kFunc, ERROR_INVALID_PARAMETER);
  // A reversed copy: the caller's bytes never change.
  std::vector<BYTE> sig(pbSignature, pbSignature + cbSigLen);
  reverse_mem(sig.data(), sig.size());
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  const DWORD lib_flags = (flags & CRYPT_NOHASHOID) != 0 ? NO_HASH_OID : 0;
  int rv = 0;
  {
    CspLock lock(ctx->eLocation);
    rv = with_fixed_hash(hProv, hHash, [&] {
      return ctx->pHsm->VerifySignature(hash_of(hHash), key_of(hPubKey), sig.data(), cbSigLen, lib_flags);
    });
  }
  // Signature bytes the library cannot make sense of are reported like a signature that does not
  // match, so callers have one result to test for.
  if (rv == D_BAD_DATA) rv = D_INVALID_SIGNATURE;
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen, DWORD cbBufLen) {
  static const char* kFunc = "CPEncrypt";
  ContextCall call(hProv);
  if (!check_encryption_params(kFunc, hProv, hKey, hHash, Final, dwFlags, pcbDataLen, cbBufLen)) return FALSE;
  CHsm* hsm = ctx_of(hProv)->pHsm;
  const CHsm::KEYTYPE kind = hsm->IsRsaKey(key_of(hKey));
  HCRYPTKEY use = hKey;
  HCRYPTKEY temp = 0;
  // Encryption needs the public half. It is exported as a PUBLICKEYBLOB, first for the length and
  // then for the bytes, and imported as a temporary key. If one of these calls fails, FALSE is
  // returned at once, before a temporary key exists.
  if (kind == CHsm::PRIVATEKEY) {
    DWORD len = 0;
    if (!CPExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, nullptr, &len)) return FALSE;
    std::vector<BYTE> blob(len);
    if (!CPExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) return FALSE;
    if (!CPImportKey(hProv, blob.data(), len, 0, 0, &temp)) return FALSE;
    use = temp;
  }
  const int rv = hsm->Encrypt(key_of(use), hash_of(hHash), Final, 0, pbData, pcbDataLen, cbBufLen);
  // Closed before the result is looked at, so each return below leaves no temporary key open.
  if (temp != 0) CPDestroyKey(hProv, temp);
  if (pbData == nullptr && rv == D_MORE_DATA) {
    SetErrorFunc(kFunc, "Return: TRUE. ", ERROR_MORE_DATA);
    return TRUE;
  }
  // Only RSA ciphertext is reversed; the output of a symmetric key is a plain byte sequence and
  // stays as it is.
  if (rv == 0 && pbData != nullptr && kind != CHsm::NORSAKEY) reverse_mem(pbData, *pcbDataLen);
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen) {
  static const char* kFunc = "CPDecrypt";
  ContextCall call(hProv);
  // The length pointer is tested here because the argument is read before check_encryption_params
  // can refuse a null one.
  if (!check_encryption_params(kFunc, hProv, hKey, hHash, Final, dwFlags, pcbDataLen,
                               pcbDataLen != nullptr ? *pcbDataLen : 0))
    return FALSE;
  // Decryption works in place, so unlike CPEncrypt it has no length query with a null buffer.
  if (pbData == nullptr) return set_func_err_ret(kFunc, ERROR_INVALID_PARAMETER);
  CHsm* hsm = ctx_of(hProv)->pHsm;
  const CHsm::KEYTYPE kind = hsm->IsRsaKey(key_of(hKey));
  if (kind == CHsm::PUBLICKEY) return set_func_err_ret(kFunc, NTE_BAD_KEY);
  // The ciphertext arrives little-endian and must be turned before the HSM sees it. The decrypted
  // result is not turned again.
  if (kind == CHsm::PRIVATEKEY) reverse_mem(pbData, *pcbDataLen);
  int rv = hsm->Decrypt(key_of(hKey), hash_of(hHash), Final, 0, pbData, pcbDataLen);
  // Reported as bad data, the code CryptoAPI callers expect when a ciphertext does not decrypt.
  if (rv == D_ERR_INVALID_OPERATION) return set_func_err_ret(kFunc, NTE_BAD_DATA);
  return dret_2_capi_ret(kFunc, rv);
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  static const char* kFunc = "CPGenRandom";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, 0) || !is_valid_data_ptr(kFunc, "pbBuffer", pbBuffer)) return FALSE;
  return dret_2_capi_ret(kFunc, ctx_of(hProv)->pHsm->GetRandom(pbBuffer, dwLen));
}

}  // extern "C"
