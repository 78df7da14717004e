// SPDX-License-Identifier: Apache-2.0
// Decryption: single-part for every key, multi-part for symmetric keys. The
// multi-part path always holds one block back, so the padding is checked
// and removed at the final step.
#include <cstring>
#include <utility>

#include "log/p11_log.h"
#include "operation/cipher_buffer.h"
#include "operation/cipher_ops.h"
#include "operation/crypto_common.h"
#include "session/handle_table.h"
#include "status.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

// Turns ciphertext into plaintext through the key handle in the session's decrypt record, which
// C_DecryptInit fills and the other calls find through CheckActive. C_Decrypt takes the whole
// input at once and picks the symmetric or asymmetric helper by the key's algorithm;
// C_DecryptUpdate and C_DecryptFinal pass the data through the CipherBuffer kept in the same
// record. A call with a null output pointer only asks for a length. These three calls finish in
// ApplyOperationRule, so an error other than CKR_BUFFER_TOO_SMALL costs the caller the operation.
CipherBuffer* DecBuffer(P11Session* s) { return static_cast<CipherBuffer*>(s->decrypt.buffer); }

CK_RV AsymDecryptRet2P11(int code) {
  P11_LOG_LIB_ERROR(kLogError, code, "DDecrypt failed.");
  return LibRv(code, {{D_INVALID_DATA_LENGTH, CKR_ENCRYPTED_DATA_LEN_RANGE},
                      {D_BAD_DATA, CKR_ENCRYPTED_DATA_INVALID},
                      {D_ERR_INVALID_OPERATION, CKR_ENCRYPTED_DATA_INVALID},
                      {D_ERR_OPERATION_FAILED, CKR_ENCRYPTED_DATA_INVALID}});
}

CK_RV SymDecryptFailure(int code) {
  // A buffer too small and a length the cipher cannot take are the caller's to mend, not logged.
  if (code != D_MORE_DATA && code != D_INVALID_DATA_LENGTH) P11_LOG_LIB_ERROR(kLogError, code, "DDecrypt failed.");
  // The length error becomes CKR_DATA_LEN_RANGE here, while the asymmetric mapping answers
  // CKR_ENCRYPTED_DATA_LEN_RANGE for the same library code.
  return LibRv(code, {{D_MORE_DATA, CKR_BUFFER_TOO_SMALL},
                      {D_INVALID_DATA_LENGTH, CKR_DATA_LEN_RANGE},
                      {D_INVALID_PADDING, CKR_ENCRYPTED_DATA_INVALID},
                      {D_BAD_DATA, CKR_ENCRYPTED_DATA_INVALID}});
}

CK_RV CheckActive(CK_SESSION_HANDLE session, P11Session** s) {
  CK_RV rv = LookupOpSession(session, s);
  if (rv == CKR_OK && (*s)->decrypt.key == nullptr) {
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "Decrypt operation not initialized.");
  }
  return rv;
}

CK_RV CheckMultiPart(P11Session* s) {
  // A refusal here goes through ApplyOperationRule in the caller, so C_DecryptUpdate on an
  // asymmetric key also ends the operation that C_Decrypt could have used.
  if (IsSymKey(s->decrypt.alg) && DecBuffer(s) != nullptr) return CKR_OK;
  P11_LOG_ERROR(CKR_FUNCTION_NOT_SUPPORTED, "Multi-part decryption not supported for this key.");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV InternalAsymDecrypt(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR out,
                          CK_ULONG_PTR out_len) {
  if (data == nullptr) {
    P11_LOG_ERROR(CKR_ARGUMENTS_BAD, "Encrypted data and output length cannot be NULL.");
    return CKR_ARGUMENTS_BAD;
  }
  const DWORD k = GetKeySize(s->decrypt.alg);
  // An asymmetric input must fill the key size exactly: with k = 256, both 255 and 257 bytes are
  // refused before the HSM is asked.
  if (data_len != k) {
    P11_LOG_ERROR(CKR_ENCRYPTED_DATA_LEN_RANGE, "Invalid encrypted data length: %lu. Expected: %lu", data_len,
                  static_cast<CK_ULONG>(k));
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  if (out == nullptr) {
    *out_len = k;
    return CKR_OK;
  }
  // DDecrypt works in place, so the caller's input is copied; the plaintext stays in this buffer
  // until the output is known to be large enough.
  vq::SecureVector work(data, data + k);
  DWORD len = k;
  const int code = DDecrypt(s->decrypt.key, nullptr, TRUE, s->decrypt.flags, work.data(), &len);
  if (code != 0) return AsymDecryptRet2P11(code);
  // With 32 bytes of plaintext and room for 20, *out_len becomes 32 and nothing is copied. The
  // operation survives, and the repeated call decrypts the same input again.
  if (*out_len < len) {
    P11_LOG_ERROR(CKR_BUFFER_TOO_SMALL, "*pulPartLen: %lu bytes", static_cast<CK_ULONG>(len));
    *out_len = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, work.data(), len);
  *out_len = len;
  return CKR_OK;
}

CK_RV InternalSymDecrypt(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) {
  // Room for the full ciphertext is demanded, because the padding is not known before decryption:
  // 32 bytes of input need an *out_len of 32, even if only 20 come back. The test runs before
  // DDecrypt, so a refused call has not touched the key's cipher state.
  if (out == nullptr || *out_len < data_len) {
    *out_len = data_len;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  vq::SecureVector work(data, data + data_len);
  DWORD len = static_cast<DWORD>(data_len);
  const int code = DDecrypt(s->decrypt.key, nullptr, TRUE, s->decrypt.flags, work.data(), &len);
  if (code != 0) return SymDecryptFailure(code);
  std::memcpy(out, work.data(), len);
  *out_len = len;
  return CKR_OK;
}

}  // namespace

CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p  hKey: %lu", session, static_cast<void*>(mechanism), key);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && mechanism == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Mechanism cannot be NULL.");
  } else if (rv == CKR_OK && s->decrypt.key != nullptr) {
    // The running decryption is left as it is, since the *Init calls do not go through
    // ApplyOperationRule.
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "A decryption is already active.");
  }
  if (rv == CKR_OK) rv = StartCipherOperation(s, mechanism, key, false);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pEncryptedData: %p  ulEncryptedDataLen: %lu  pData: %p", session,
                static_cast<void*>(data), data_len, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK && (out_len == nullptr || (data == nullptr && data_len > 0))) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Encrypted data and output length cannot be NULL.");
  }
  if (rv == CKR_OK) {
    static const CK_BYTE empty = 0;
    const CK_BYTE* in = data != nullptr ? data : &empty;
    rv = IsSymKey(s->decrypt.alg) ? InternalSymDecrypt(s, in, data_len, out, out_len)
                                 : InternalAsymDecrypt(s, in, data_len, out, out_len);
    // Only a call that had an output buffer, and did not find it too small, completes the
    // operation; after a successful length query or CKR_BUFFER_TOO_SMALL the key stays for the
    // next call.
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL)
      rv = EndOperationAfter(s, OpKind::kDecrypt, rv);
    else
      P11_LOG_DEBUG("Operation not terminated.");
  }
  rv = ApplyOperationRule(s, OpKind::kDecrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pEncryptedPart: %p  ulEncryptedPartLen: %lu  pPart: %p", session,
                static_cast<void*>(part), part_len, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK) rv = CheckMultiPart(s);
  if (rv == CKR_OK && (out_len == nullptr || (part == nullptr && part_len > 0))) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    CipherBuffer& b = *DecBuffer(s);
    // The size is asked before b.Update takes anything in, so after a length query or a too small
    // output the same part can be sent again.
    const size_t needed = b.UpdateOutputLen(part_len);
    if (out == nullptr || *out_len < needed) {
      if (out != nullptr) {
        rv = CKR_BUFFER_TOO_SMALL;
        P11_LOG_ERROR(rv, "*pulPartLen: %lu bytes", static_cast<CK_ULONG>(needed));
      }
      *out_len = needed;
    } else {
      // Update writes the ciphertext that is ready into out, and DDecrypt then turns it into
      // plaintext there. The FALSE argument keeps the cipher open for later parts. When prepared
      // is 0 the HSM is not called and the caller gets a length of 0.
      const size_t prepared = b.Update(part, part_len, out);
      DWORD len = static_cast<DWORD>(prepared);
      if (prepared > 0) {
        const int code = DDecrypt(s->decrypt.key, nullptr, FALSE, 0, out, &len);
        if (code != 0) {
          rv = SymDecryptFailure(code);
          len = 0;
        }
      }
      *out_len = len;
    }
  }
  rv = ApplyOperationRule(s, OpKind::kDecrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pLastPart: %p", session, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK) rv = CheckMultiPart(s);
  if (rv == CKR_OK && out_len == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    CipherBuffer& b = *DecBuffer(s);
    const size_t held = b.held_len();
    if (out == nullptr || *out_len < held) {
      if (out != nullptr) rv = CKR_BUFFER_TOO_SMALL;
      *out_len = held;
    } else if (held == 0) {
      *out_len = 0;
      EndOperation(s, OpKind::kDecrypt);
    } else {
      vq::SecureVector work(b.held(), b.held() + held);
      DWORD len = static_cast<DWORD>(held);
      const int code = DDecrypt(s->decrypt.key, nullptr, TRUE, 0, work.data(), &len);
      // This case skips EndOperationAfter; the error itself makes ApplyOperationRule end the
      // operation.
      if (code == D_INVALID_DATA_LENGTH) {
        rv = CKR_DATA_LEN_RANGE;
      } else {
        if (code == 0) {
          std::memcpy(out, work.data(), len);
          *out_len = len;
        } else {
          // D_MORE_DATA must not go through SymDecryptFailure here: it would become
          // CKR_BUFFER_TOO_SMALL and invite the caller to repeat a call whose operation
          // EndOperationAfter is about to end.
          rv = code == D_MORE_DATA ? CKR_DATA_LEN_RANGE : SymDecryptFailure(code);
          *out_len = 0;
        }
        rv = EndOperationAfter(s, OpKind::kDecrypt, rv);
      }
    }
  }
  rv = ApplyOperationRule(s, OpKind::kDecrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
