// SPDX-License-Identifier: Apache-2.0
// The transfer family's exported shells: key import and export, BYOK
// exports, key derivation and session-key hashing.
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "core/checks.h"
#include "keys/key_handle.h"
#include "transfer/byok_export.h"
#include "transfer/key_derive.h"
#include "transfer/key_import.h"
#include "velkor.h"
#include "vq_alg_helper.h"

namespace {

// Wraps the transfer work in exported C-style calls that log entry and exit, check arguments and
// return a library code. Each call reaches its worker through vq::GuardedCall, after the simple
// refusals have been dealt with. The two BYOK exports share ByokExport, which clears the optional
// report and chooses the Azure or AWS worker. The calls that return a key handle clear it before
// the worker starts, so a refused request leaves no stale handle with the caller.
int ByokExport(HSESSIONCTX hSession, const char* cszKeyId, const char* cszKekId, DWORD dwType, const void* pvData,
               BYTE** ppbOutData, DWORD* pdwOutDataLen, BYOK_EXPORT_REPORT* report) {
  // Reset before the type is looked at, so an unknown type or an AWS export leaves an empty report
  // instead of old contents; only the Azure worker fills it.
  if (report != nullptr) *report = BYOK_EXPORT_REPORT{};
  if (dwType == kByokTypeAzure) {
    return vq::GuardedCall(
        [&] { return ExportByokAzureKey(hSession, cszKeyId, cszKekId, pvData, ppbOutData, pdwOutDataLen, report); });
  }
  if (dwType == kByokTypeAws) {
    return vq::GuardedCall(
        [&] { return ExportByokAwsKey(hSession, cszKeyId, cszKekId, pvData, ppbOutData, pdwOutDataLen); });
  }
  VQ_LOG_ERROR(hSession, D_INVALID_PARAM, "Invalid BYOK type.", "type=%lu", static_cast<unsigned long>(dwType));
  return D_INVALID_PARAM;
}

}  // namespace

int DByokExport(HSESSIONCTX hSession, const char* cszKeyId, const char* cszKekId, DWORD dwType, const void* pvData,
                BYTE** ppbOutData, DWORD* pdwOutDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session=%p key_id=%.50s kek_id=%.50s type=%lu data=%p out_data=%p out_data_len=%lu reserved=%lu",
               hSession, cszKeyId ? cszKeyId : "NULL", cszKekId ? cszKekId : "NULL", static_cast<unsigned long>(dwType),
               pvData, static_cast<void*>(ppbOutData),
               static_cast<unsigned long>(pdwOutDataLen ? *pdwOutDataLen : 0), static_cast<unsigned long>(dwReserved));
  // Passes no report, which is the only difference in work from DByokExportEx.
  const int rv = ByokExport(hSession, cszKeyId, cszKekId, dwType, pvData, ppbOutData, pdwOutDataLen, nullptr);
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DByokExportEx(HSESSIONCTX hSession, const char* cszKeyId, const char* cszKekId, DWORD dwType, const void* pvData,
                  BYTE** ppbOutData, DWORD* pdwOutDataLen, void* pvReport) {
  VQ_LOG_ENTRY(hSession, "session=%p key_id=%.50s kek_id=%.50s type=%lu data=%p out_data=%p out_data_len=%lu report=%p",
               hSession, cszKeyId ? cszKeyId : "NULL", cszKekId ? cszKekId : "NULL", static_cast<unsigned long>(dwType),
               pvData, static_cast<void*>(ppbOutData),
               static_cast<unsigned long>(pdwOutDataLen ? *pdwOutDataLen : 0), pvReport);
  // The untyped pointer is cast unchecked, so a non-null pvReport must point to a writable
  // BYOK_EXPORT_REPORT.
  const int rv = ByokExport(hSession, cszKeyId, cszKekId, dwType, pvData, ppbOutData, pdwOutDataLen,
                            static_cast<BYOK_EXPORT_REPORT*>(pvReport));
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DDeriveKey(HHASHCTX hHash, char* szKeyId, int nAlgId, DWORD dwFlags, HKEYCTX* phKey) {
  HASH_CTX* hash = AsHash(hHash);
  // The session is taken from the hash and stays null without one, so the log calls below can
  // still run before the hash is checked.
  HSESSIONCTX s = hash ? hash->hSession : nullptr;
  VQ_LOG_ENTRY(s, "hash_ptr=%p key_id=\"%.50s\" alg_id=%d flags=%u", hHash, szKeyId ? szKeyId : "NULL", nAlgId,
               dwFlags);
  VQ_LOG_STEP(s, nullptr, "temporary_key=%u exportable_key=%u no_crypto=%u", (dwFlags & TEMPORARY_KEY) ? 1u : 0u,
              (dwFlags & EXPORTABLE_KEY) ? 1u : 0u, (dwFlags & NO_CRYPTO) ? 1u : 0u);
  int rv = D_SUCCESS;
  // The handle pointer is tested first because both later branches write through it; with a null
  // pointer and a null hash the caller gets D_INVALID_PARAM, not D_INVALID_HASH.
  if (phKey == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(s, rv, "Key handle pointer cannot be NULL.", nullptr);
  } else if (hash == nullptr) {
    *phKey = nullptr;
    rv = D_INVALID_HASH;
    VQ_LOG_ERROR(s, rv, "Invalid hash.", nullptr);
  } else {
    *phKey = nullptr;
    // Reached only with a non-null hash and handle pointer, so the worker can rely on both.
    rv = vq::GuardedCall([&] { return DeriveKeyImpl(hash, szKeyId, nAlgId, dwFlags, phKey); });
  }
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DHashSessionKey(HKEYCTX hKey, HHASHCTX hHash, DWORD dwFlags) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX s = key ? key->hSession : nullptr;
  VQ_LOG_ENTRY(s, "key_ptr=%p hash_ptr=%p flags=%u dhs_little_endian=%d", hKey, hHash, dwFlags,
               (dwFlags & kReverseBytes) ? 1 : 0);
  int rv = D_SUCCESS;
  // Checks run in the order key, hash, flags, and the first failure decides the code: a null key
  // with bad flags gives D_INVALID_KEY.
  if (key == nullptr) {
    rv = D_INVALID_KEY;
    VQ_LOG_ERROR(s, rv, "Invalid key.", nullptr);
  } else if (hHash == nullptr) {
    rv = D_INVALID_HASH;
    VQ_LOG_ERROR(s, rv, "Invalid hash.", nullptr);
  } else if (dwFlags != 0 && dwFlags != kReverseBytes) {
    // The whole value is compared, not a single bit, so kReverseBytes combined with any other flag
    // is refused.
    rv = D_INVALID_FLAG;
    VQ_LOG_ERROR(s, rv, "Invalid flags.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return HashSessionKeyImpl(key, hHash, dwFlags); });
  }
  VQ_LOG_EXIT(s, rv);
  return rv;
}

int DExportKey(HKEYCTX hKey, HKEYCTX hKEKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  HSESSIONCTX session = key != nullptr ? key->hSession : nullptr;
  VQ_LOG_ENTRY(session, "key_ptr=%p kek_ptr=%p blob_type=%u flags=%u data_len=%u", hKey, hKEKey, dwBlobType, dwFlags,
               pdwDataLen ? *pdwDataLen : 0);
  int rv = D_SUCCESS;
  // CheckKeyHandle sets rv itself when it fails, so there is no else branch and its code goes
  // straight to the exit log.
  if (CheckKeyHandle(hKey, rv)) {
    // The length pointer is required even for a size query, since the export reads and writes
    // through it; pbData may be null.
    if (pdwDataLen == nullptr) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(session, rv, "Data length cannot be NULL.", nullptr);
    } else {
      rv = vq::GuardedCall([&] { return ExportKeyBlob(key, AsKey(hKEKey), dwBlobType, pbData, pdwDataLen); });
    }
  }
  // Logged again because the export may have changed it: a size query entering with 0 can leave
  // with 256, and a short buffer leaves with the size needed.
  VQ_LOG_STEP(session, nullptr, "data_len=%u", pdwDataLen ? *pdwDataLen : 0);
  VQ_LOG_EXIT(session, rv);
  return rv;
}

int DImportKey(HSESSIONCTX hSession, char* szKeyId, HKEYCTX hKEKey, DWORD dwBlobType, int nAlgId, DWORD dwFlags,
               BYTE* pbData, DWORD dwDataLen, HKEYCTX* phKey) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p key_id=\"%.50s\" kek_ptr=%p blob_type=%u blob_type_name=\"%s\" alg_id=%d flags=%u "
               "data_len=%u",
               hSession, szKeyId ? szKeyId : "NULL", hKEKey, dwBlobType, GetKeyBlobString(dwBlobType), nAlgId,
               dwFlags, dwDataLen);
  VQ_LOG_STEP(hSession, nullptr, "exportable_key=%d no_crypto=%d temporary_key=%d", (dwFlags & EXPORTABLE_KEY) ? 1 : 0,
              (dwFlags & NO_CRYPTO) ? 1 : 0, (dwFlags & TEMPORARY_KEY) ? 1 : 0);
  int rv = D_SUCCESS;
  // Done ahead of the checks, so the deprecated refusal also returns a null handle. The pointer
  // itself is not tested until later, hence the guard.
  if (phKey != nullptr) *phKey = nullptr;
  // Comes before the null test, so algorithm 16 or RAW_BLOB gives D_DEPRECATED even when phKey is
  // null.
  if (nAlgId == kHotpAlg || dwBlobType == RAW_BLOB) {
    rv = D_DEPRECATED;
    VQ_LOG_ERROR(hSession, rv, "DEPRECATED OPTION(HOTP_BLOB).", nullptr);
  } else if (phKey == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(hSession, rv, "Key handle pointer cannot be NULL.", nullptr);
  } else {
    // The remaining checks on blob type, algorithm, data and KEK belong to ImportKeyBlob and the
    // functions it calls; their code is returned unchanged.
    rv = vq::GuardedCall([&] {
      return ImportKeyBlob(hSession, szKeyId, hKEKey, dwBlobType, nAlgId, dwFlags, pbData, dwDataLen, phKey);
    });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
