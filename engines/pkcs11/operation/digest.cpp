// SPDX-License-Identifier: Apache-2.0
#include "operation/digest.h"

#include <utility>

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/crypto_common.h"
#include "operation/mechanisms.h"
#include "session/handle_table.h"
#include "session/session.h"
#include "status.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

// Computes digests in the HSM through one hash context per session, held in the session's digest
// record. C_DigestInit creates it, C_DigestUpdate and C_DigestKey feed it, and C_DigestFinal reads
// the value and ends the operation; C_Digest is built from the update and final calls. A null hash
// in the record means that no digest is active. The feeding and finishing calls end in
// ApplyOperationRule, so a failure other than CKR_BUFFER_TOO_SMALL discards what was hashed so
// far.
CK_RV HashFailure(int code, const char* text) {
  Log(kLogError, "Digest", "   ", nullptr, nullptr, "%s (%d)", text, code);
  return LibRv(code);
}

// Digest length of the running hash into *len.
CK_RV WriteDigestSize(HHASHCTX hash, CK_ULONG_PTR len) {
  DWORD size = 0;
  const int code = HashSize(hash, &size);
  if (code != 0) return HashFailure(code, "Erro em DGetHashParam");
  *len = size;
  return CKR_OK;
}

}  // namespace

int HashMech2HsmAlg(CK_MECHANISM_TYPE mechanism) {
  const MechanismRow* row = FindMechanism(mechanism);
  // The -1 covers both a mechanism missing from the table and a row without a digest; C_DigestInit
  // turns it into CKR_MECHANISM_INVALID.
  if (row == nullptr || row->digest_alg == 0) {
    P11_LOG_DEBUG("Algorithm not recognized : %lu", mechanism);
    return -1;
  }
  P11_LOG_DEBUG("Algorithm: %s", row->digest_text);
  return row->digest_alg;
}

int HashSize(HHASHCTX hash, DWORD* size) {
  DWORD value = 0;
  DWORD value_len = sizeof(value);
  const int code = DGetHashParam(hash, DHP_HASH_SIZE, reinterpret_cast<BYTE*>(&value), &value_len, 0);
  *size = code == 0 ? value : 0;
  return code;
}

// *out_len is the room in out on entry and the digest length on success. The retry makes the
// digest of an empty message possible, as when C_DigestFinal directly follows C_DigestInit; if the
// hash cannot be started, that error is returned instead.
int FinishHashValue(HHASHCTX hash, BYTE* out, DWORD* out_len) {
  int code = DGetHashParam(hash, DHP_HASH_VALUE, out, out_len, 0);
  if (code == D_INVALID_HASH_STATE) {
    // Nothing was hashed yet: an empty part starts the hash in the HSM.
    static BYTE empty = 0;
    code = DHashData(hash, &empty, 0, 0);
    if (code == 0) code = DGetHashParam(hash, DHP_HASH_VALUE, out, out_len, 0);
  }
  return code;
}

CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p", session, static_cast<void*>(mechanism));
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && mechanism == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK && s->digest.hash != nullptr) {
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "A digest operation is already active.");
  }
  if (rv == CKR_OK) rv = ProbeBeforeOperation(s, nullptr, false);
  if (rv == CKR_OK) {
    const int alg = HashMech2HsmAlg(mechanism->mechanism);
    if (alg < 0) {
      rv = CKR_MECHANISM_INVALID;
    } else {
      Operation op;
      const int code = DCreateHash(s->ctx, alg, nullptr, 0, &op.hash);
      if (code != 0) {
        op.hash = nullptr;
        rv = HashFailure(code, "Erro em DCreateHash");
      } else {
        op.mechanism = mechanism->mechanism;
        // Only a hash that was really created reaches the session, so after a failed start the
        // record is still free for another C_DigestInit.
        StartOperation(s, OpKind::kDigest, std::move(op));
      }
    }
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  P11_LOG_ENTRY("hSession: %lu  pPart: %p  ulPartLen: %lu", session, static_cast<void*>(part), part_len);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && s->digest.hash == nullptr) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv == CKR_OK && part == nullptr && part_len > 0) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    static BYTE empty = 0;
    const int code = DHashData(s->digest.hash, part != nullptr ? part : &empty, static_cast<DWORD>(part_len), 0);
    if (code != 0) rv = HashFailure(code, "DHashData failed.");
  }
  rv = ApplyOperationRule(s, OpKind::kDigest, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) {
  P11_LOG_ENTRY("hSession: %lu  pDigest: %p  pulDigestLen: %p", session, static_cast<void*>(digest),
                static_cast<void*>(digest_len));
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && s->digest.hash == nullptr) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv == CKR_OK && digest_len == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK && digest == nullptr) {
    rv = WriteDigestSize(s->digest.hash, digest_len);
  } else if (rv == CKR_OK) {
    // CK_ULONG can be wider than DWORD, so the room is capped rather than cut: a plain cast of
    // 0x100000010 would leave 16 and make a huge buffer look too small for a 32-byte digest.
    DWORD len = static_cast<DWORD>(*digest_len > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : *digest_len);
    const int code = FinishHashValue(s->digest.hash, digest, &len);
    if (code == 0) {
      *digest_len = len;
      EndOperation(s, OpKind::kDigest);
    } else if (code == D_MORE_DATA) {
      // The caller is told the size it needs, for example 32 for SHA-256 when it offered 20, and
      // the hash stays so that C_DigestFinal can be repeated. If the size cannot be read either,
      // that error ends the operation.
      rv = WriteDigestSize(s->digest.hash, digest_len);
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
    } else {
      rv = HashFailure(code, "Erro em DGetHashParam");
    }
  }
  if (digest_len != nullptr) P11_LOG_DEBUG("*pulDigestLen: %lu bytes (buffer de saida)", *digest_len);
  rv = ApplyOperationRule(s, OpKind::kDigest, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
               CK_ULONG_PTR digest_len) {
  P11_LOG_ENTRY("hSession: %lu  pData: %p  ulDataLen: %lu", session, static_cast<void*>(data), data_len);
  CK_RV rv = CKR_OK;
  if (digest == nullptr) {
    // A length query: nothing is hashed, the operation stays.
    rv = C_DigestFinal(session, nullptr, digest_len);
  } else {
    // The session look-up, the argument checks and ApplyOperationRule all happen inside the two
    // calls. A failed update is returned as it is, without asking for a value.
    rv = C_DigestUpdate(session, data, data_len);
    if (rv == CKR_OK) rv = C_DigestFinal(session, digest, digest_len);
  }
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  P11_LOG_ENTRY("hSession: %lu  hKey: %lu", session, key);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && s->digest.hash == nullptr) rv = CKR_OPERATION_NOT_INITIALIZED;
  KeyCopy copy;
  if (rv == CKR_OK) {
    // The type is tested before a copy is acquired, so anything but a secret key is answered with
    // CKR_KEY_INDIGESTIBLE. Like the other errors here, this also ends the running digest.
    if (HM_GetHandleType(key) != HM_SECRET_KEY) {
      rv = CKR_KEY_INDIGESTIBLE;
    } else if (!copy.Acquire(s, key)) {
      rv = copy.FailureRv(s);
      // Not on C_DigestKey's list: the key cannot be had.
      if (rv == CKR_USER_NOT_LOGGED_IN) rv = CKR_KEY_HANDLE_INVALID;
    }
  }
  if (rv == CKR_OK) {
    DWORD len = 0;
    int code = DExportKey(copy.get(), nullptr, PLAINTEXTKEY_BLOB, 0, nullptr, &len);
    // The size query is repeated once, and only if the connection was lost and the session and the
    // key copy could be restored.
    if (g_flags.auto_reconnect && ConnectionLost(s, code) && CheckReconnectSessionAndKey(s, copy.get()) == 0)
      code = DExportKey(copy.get(), nullptr, PLAINTEXTKEY_BLOB, 0, nullptr, &len);
    // D_MORE_DATA is a normal answer to a size query. Any other error, such as the HSM refusing to
    // export the key in plain form, means that the key cannot be digested.
    if ((code != 0 && code != D_MORE_DATA) || len == 0) {
      rv = CKR_KEY_INDIGESTIBLE;
    } else {
      vq::SecureVector value(len);
      code = DExportKey(copy.get(), nullptr, PLAINTEXTKEY_BLOB, 0, value.data(), &len);
      if (code != 0) {
        P11_LOG_LIB_ERROR(kLogError, code, "DExportKey failed.");
        rv = LibRv(code, {}, CKR_KEY_INDIGESTIBLE);
      } else {
        // Feeds the same running hash as C_DigestUpdate, so key bytes and message parts count in
        // the order of the calls.
        code = DHashData(s->digest.hash, value.data(), len, 0);
        if (code != 0) rv = HashFailure(code, "DHashData failed.");
      }
    }
  }
  rv = ApplyOperationRule(s, OpKind::kDigest, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
