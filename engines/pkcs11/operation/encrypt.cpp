// SPDX-License-Identifier: Apache-2.0
// Encryption: single-part for every key, multi-part for symmetric keys.
#include <cstring>
#include <vector>
#include <utility>

#include "log/p11_log.h"
#include "operation/cipher_buffer.h"
#include "operation/cipher_ops.h"
#include "operation/crypto_common.h"
#include "session/handle_table.h"
#include "status.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

namespace vp11 {
namespace {

// CK_ULONG can be wider than the library's DWORD. Capping a buffer size keeps it large, where a
// plain cast would turn 0x100000010 into 16.
DWORD ClampLen(CK_ULONG len) { return len > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<DWORD>(len); }

// The session holds the buffer as an untyped pointer. Null means there is no block buffering, and
// callers test for that before they use the result.
CipherBuffer* EncBuffer(P11Session* s) { return static_cast<CipherBuffer*>(s->encrypt.buffer); }

// Ciphertext length of a final block run over n bytes.
size_t FinalOutputLen(const CipherBuffer& b, size_t n) {
  // Padding adds between one byte and a whole block: with 16-byte blocks, 0 and 5 bytes give 16,
  // and 16 bytes give 32. Without padding the length is returned as it is, so whole blocks have to
  // be checked elsewhere.
  return b.pads() ? (n / b.block_len() + 1) * b.block_len() : n;
}

// Turns a library error into a PKCS#11 code, with two codes mapped specially for encryption and
// the rest left to LibRv.
CK_RV EncryptFailure(int code, const char* text) {
  // A buffer too small and a length the cipher cannot take are the caller's to mend, not logged.
  if (code != D_MORE_DATA && code != D_INVALID_DATA_LENGTH) P11_LOG_LIB_ERROR(kLogError, code, "%s", text);
  return LibRv(code, {{D_MORE_DATA, CKR_BUFFER_TOO_SMALL}, {D_INVALID_DATA_LENGTH, CKR_DATA_LEN_RANGE}});
}

// Finds the session and requires a started encryption, which is recognised by a non-null key. The
// session pointer is read only after the lookup has succeeded.
CK_RV CheckActive(CK_SESSION_HANDLE session, P11Session** s) {
  CK_RV rv = LookupOpSession(session, s);
  if (rv == CKR_OK && (*s)->encrypt.key == nullptr) {
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "Encrypt operation not initialized.");
  }
  return rv;
}

// Parts can be taken only when the key is symmetric and the session has a buffer to hold
// incomplete blocks between calls.
CK_RV CheckMultiPart(P11Session* s) {
  if (IsSymKey(s->encrypt.alg) && EncBuffer(s) != nullptr) return CKR_OK;
  P11_LOG_ERROR(CKR_FUNCTION_NOT_SUPPORTED, "Multi-part encryption not supported for this key.");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Encrypts one block through a local copy, so the caller's output is written only after the
// library has succeeded. The ciphertext length k is also the size of that copy.
CK_RV EncryptRsa(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  const DWORD k = GetKeySize(s->encrypt.alg);
  if (data_len == 0) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Empty data is not supported for RSA.");
    return CKR_DATA_LEN_RANGE;
  }
  // The size answer comes before the check for overlong data, so a query with too much data still
  // returns k.
  if (out == nullptr || *out_len < k) {
    *out_len = k;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  // Must come before the copies: longer data would overrun the block, and k - data_len would wrap
  // around.
  if (data_len > k) return CKR_DATA_LEN_RANGE;
  // A raw block shorter than the modulus is the same number zero-extended.
  std::vector<CK_BYTE> block(k, 0);
  DWORD len = static_cast<DWORD>(data_len);
  if (s->encrypt.flags & RAW_RSA) {
    // Right-aligned, since the block is read as a big-endian number. With k = 256 and 20 bytes of
    // data, the data starts at offset 236 behind zeros, and the whole 256 bytes are passed on.
    std::memcpy(block.data() + (k - data_len), data, data_len);
    len = k;
  } else {
    std::memcpy(block.data(), data, data_len);
  }
  // Encrypts in place. len goes in as the data length and comes back as the ciphertext length,
  // with k as the room available.
  const int code = DEncrypt(s->encrypt.key, nullptr, TRUE, s->encrypt.flags, block.data(), &len, k);
  if (code != 0) return EncryptFailure(code, "DEncrypt failed.");
  std::memcpy(out, block.data(), len);
  *out_len = len;
  return CKR_OK;
}

// Encrypts a whole message inside the caller's output buffer, so the size check must allow for
// padding before anything is copied.
CK_RV EncryptSymmetric(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR out,
                       CK_ULONG_PTR out_len) {
  const size_t needed = FinalOutputLen(*EncBuffer(s), data_len);
  if (out == nullptr || *out_len < needed) {
    *out_len = needed;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  // The two buffers may overlap, which memmove allows and memcpy does not. When they are the same
  // buffer, nothing needs moving.
  if (data_len > 0 && out != data) std::memmove(out, data, data_len);
  DWORD len = static_cast<DWORD>(data_len);
  const int code = DEncrypt(s->encrypt.key, nullptr, TRUE, s->encrypt.flags, out, &len, ClampLen(*out_len));
  if (code != 0) return EncryptFailure(code, "DEncrypt failed.");
  *out_len = len;
  return CKR_OK;
}

// A length query and a short buffer leave the operation active, so that the caller can repeat the
// call with enough room. Other results end it.
bool SkipEncDecOperationTermination(CK_RV rv, const CK_BYTE* out) {
  return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr);
}

}  // namespace

CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p  hKey: %lu", session, static_cast<void*>(mechanism), key);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && mechanism == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Mechanism cannot be null. Mechanism: %p", static_cast<void*>(mechanism));
  } else if (rv == CKR_OK && mechanism->mechanism == CKM_RSA_PKCS_OAEP) {
    rv = CKR_MECHANISM_INVALID;
    P11_LOG_ERROR(rv, "OAEP is not supported for encryption. Mechanism: %lu", mechanism->mechanism);
  } else if (rv == CKR_OK && s->encrypt.key != nullptr) {
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "An encryption is already active.");
  }
  if (rv == CKR_OK) rv = StartCipherOperation(s, mechanism, key, true);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pData: %p  ulDataLen: %lu  pEncryptedData: %p", session, static_cast<void*>(data),
                data_len, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK && (out_len == nullptr || (data == nullptr && data_len > 0))) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    rv = IsSymKey(s->encrypt.alg) && EncBuffer(s) != nullptr ? EncryptSymmetric(s, data, data_len, out, out_len)
                                                             : EncryptRsa(s, data, data_len, out, out_len);
    if (SkipEncDecOperationTermination(rv, out))
      P11_LOG_DEBUG("Operation not terminated.");
    else
      rv = EndOperationAfter(s, OpKind::kEncrypt, rv);
  }
  // Runs for each outcome, including a failed session lookup, where s may still be null.
  rv = ApplyOperationRule(s, OpKind::kEncrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

// Feeds a part through the session's buffer, which decides how many bytes are ready for the
// cipher. The rest stays held for a later update or for C_EncryptFinal.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pPart: %p  ulPartLen: %lu  pEncryptedPart: %p", session, static_cast<void*>(part),
                part_len, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK) rv = CheckMultiPart(s);
  if (rv == CKR_OK && (out_len == nullptr || (part == nullptr && part_len > 0))) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    CipherBuffer& b = *EncBuffer(s);
    const size_t needed = b.UpdateOutputLen(part_len);
    // The buffer's Update is not called on this path, so the part has not been taken in and the
    // caller passes the same part again.
    if (out == nullptr || *out_len < needed) {
      if (out != nullptr) {
        rv = CKR_BUFFER_TOO_SMALL;
        P11_LOG_ERROR(rv, "*pulEncryptedPartLen: %lu bytes", static_cast<CK_ULONG>(needed));
      }
      *out_len = needed;
    } else {
      const size_t prepared = b.Update(part, part_len, out);
      DWORD len = static_cast<DWORD>(prepared);
      // A part that completes nothing gives 0 prepared bytes. The library is then not called and
      // the reported output length is 0.
      if (prepared > 0) {
        // FALSE marks this as not the last block, so the library adds no padding yet and the next
        // call continues the message.
        const int code = DEncrypt(s->encrypt.key, nullptr, FALSE, 0, out, &len, ClampLen(*out_len));
        if (code != 0) rv = EncryptFailure(code, "DEncrypt failed.");
      }
      *out_len = len;
    }
  }
  rv = ApplyOperationRule(s, OpKind::kEncrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  P11_LOG_ENTRY("hSession: %lu  pLastEncryptedPart: %p", session, static_cast<void*>(out));
  P11Session* s = nullptr;
  CK_RV rv = CheckActive(session, &s);
  if (rv == CKR_OK) rv = CheckMultiPart(s);
  if (rv == CKR_OK && out_len == nullptr) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    CipherBuffer& b = *EncBuffer(s);
    const size_t held = b.held_len();
    // With padding, no data at all still gives one padding block.
    const size_t needed = FinalOutputLen(b, held);
    // Without padding and with nothing held there is nothing left to encrypt. The operation ends
    // only if an output buffer was given, so a length query leaves it active.
    if (held == 0 && !b.pads()) {
      *out_len = 0;
      if (out != nullptr) EndOperation(s, OpKind::kEncrypt);
    } else if (!b.pads() && held % b.block_len() != 0) {
      rv = CKR_DATA_LEN_RANGE;
      P11_LOG_ERROR(rv, "DEncrypt invalid data length.");
    } else if (out == nullptr || *out_len < needed) {
      if (out != nullptr) rv = CKR_BUFFER_TOO_SMALL;
      *out_len = needed;
    } else {
      if (held > 0) std::memcpy(out, b.held(), held);
      DWORD len = static_cast<DWORD>(held);
      // TRUE marks the last block, which makes the library add the padding: 5 held bytes come back
      // as 16, and 0 held bytes still give one block.
      const int code = DEncrypt(s->encrypt.key, nullptr, TRUE, 0, out, &len, ClampLen(*out_len));
      if (code == D_INVALID_DATA_LENGTH) {
        rv = CKR_DATA_LEN_RANGE;
      } else {
        if (code != 0) {
          P11_LOG_LIB_ERROR(kLogError, code, "DEncrypt failed!");
          rv = code == D_MORE_DATA ? CKR_BUFFER_TOO_SMALL : LibRv(code);
        }
        *out_len = code == 0 ? len : 0;
        // Success and failure both end the operation here. A short buffer does not, so the final
        // call can be repeated with more room.
        if (rv != CKR_BUFFER_TOO_SMALL) rv = EndOperationAfter(s, OpKind::kEncrypt, rv);
      }
    }
  }
  rv = ApplyOperationRule(s, OpKind::kEncrypt, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
