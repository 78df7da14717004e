// SPDX-License-Identifier: Apache-2.0
// Verification: C_VerifyInit .. C_VerifyFinal. The verification hash exists
// for every mechanism while an operation is active.
#include <cstring>
#include <utility>

#include "log/p11_log.h"
#include "module_state.h"
#include "operation/crypto_common.h"
#include "operation/digest.h"
#include "operation/mech_class.h"
#include "operation/mechanisms.h"
#include "operation/sign_verify.h"
#include "session/handle_table.h"
#include "status.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_secure.h"

namespace vp11 {
namespace {

// Room for the computed MAC. FinishHashValue gets it as the capacity and hands back the real
// length, which is the one compared.
constexpr DWORD kMaxMacLen = 2048;

// The library takes DWORD lengths, while CK_ULONG can be 64 bits wide. A plain cast would turn
// 0x100000005 into 5; here it becomes 0xFFFFFFFF.
DWORD ClampLen(CK_ULONG len) { return len > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<DWORD>(len); }

bool IsSinglePartOnly(CK_MECHANISM_TYPE m) { return !IsMultipartSignVerify(m); }

// The session of C_VerifyUpdate and C_VerifyFinal with a multi-part
// verification active, each refusal logged under the caller's name;
// not_started is the caller's own text for no such operation.
CK_RV LookupMultipartVerify(const char* caller, CK_SESSION_HANDLE session, const char* not_started, P11Session** s) {
  CK_RV rv = LookupOpSession(session, s);
  // The mechanism is looked at before the hash, so a single-part mechanism is refused as not
  // supported even while its own operation is active. A mechanism of 0 skips the first two
  // refusals and is left to the last one, which answers with the caller's not_started text.
  if (rv == CKR_OK && (*s)->verify.mechanism == CKM_RSA_PKCS_PSS) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
    P11_LOG_ERROR_AS(caller, rv, "PSS mechanism does not support multipart operations.");
  } else if (rv == CKR_OK && (*s)->verify.mechanism != 0 && IsSinglePartOnly((*s)->verify.mechanism)) {
    // Callers tell a mechanism without multi-part steps by this code.
    rv = CKR_FUNCTION_NOT_SUPPORTED;
    P11_LOG_ERROR_AS(caller, rv, "Mechanism does not support multipart operations. Mechanism: 0x%lx",
                     (*s)->verify.mechanism);
  } else if (rv == CKR_OK && ((*s)->verify.hash == nullptr || IsSinglePartOnly((*s)->verify.mechanism))) {
    // The single-part mechanisms verify given data, never a running hash.
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR_AS(caller, rv, "%s", not_started);
  }
  return rv;
}

// A fresh verification hash holding a given digest.
CK_RV PutVerifyDigest(P11Session* s, int hash_id, const CK_BYTE* digest, DWORD digest_len) {
  // The hash already held is destroyed before its pointer is overwritten, since the session keeps
  // the only handle used here. A hash that has taken in data cannot simply be reused: the digest
  // has to go into a fresh one.
  if (s->verify.hash != nullptr) DDestroyHash(&s->verify.hash);
  s->verify.hash = nullptr;
  if (DCreateHash(s->ctx, hash_id, nullptr, 0, &s->verify.hash) != 0) {
    // A null hash is what the entry points read as no active verification, so no half-made handle
    // may stay behind.
    s->verify.hash = nullptr;
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Error in DCreateHash.");
    return CKR_GENERAL_ERROR;
  }
  // From here on the new hash belongs to the session. A failure therefore returns without
  // destroying it, and C_Verify hands the error to ApplyOperationRule.
  if (SetHashValue(s->verify.hash, digest, digest_len) != 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Error in DSetHashParam.");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

// CKM_ECDSA gets a finished digest but does not say which hash made it, so the algorithm is
// derived from the length of the data. A length that fits no hash gives 0 and is refused before
// the session's hash is touched.
CK_RV VerifyUpdateECDSANoHash(P11Session* s, const CK_BYTE* data, CK_ULONG data_len) {
  const int hash_id = EcdsaHashByDataLen(data_len);
  if (hash_id == 0) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Invalid data length! Must match hash length. DataLen: %lu", data_len);
    return CKR_DATA_LEN_RANGE;
  }
  return PutVerifyDigest(s, hash_id, data, GetHashLen(hash_id));
}

// Used for CKM_RSA_PKCS_PSS, where the data is a digest as well. Unlike the ECDSA case, the hash
// algorithm is the one stored in the session, not one derived from the length.
CK_RV SetVerifyHashValue(P11Session* s, const CK_BYTE* data, CK_ULONG data_len) {
  return PutVerifyDigest(s, s->verify.hash_id, data, ClampLen(data_len));
}

CK_RV VerifyUpdateInternal(P11Session* s, const CK_BYTE* part, CK_ULONG part_len) {
  static BYTE empty = 0;
  const int code = DHashData(s->verify.hash, part != nullptr ? const_cast<BYTE*>(part) : &empty, ClampLen(part_len), 0);
  if (code == 0) return CKR_OK;
  P11_LOG_LIB_ERROR(kLogError, code, "DHashData failed.");
  return LibRv(code);
}

// Ends the operation whatever the outcome.
CK_RV VerifyFinalInternal(P11Session* s, const CK_BYTE* signature, CK_ULONG signature_len) {
  CK_RV rv = CKR_OK;
  // An HMAC is checked by computing it again: the running hash is finished into a MAC and compared
  // with the caller's. The compare takes constant time, so its duration does not tell how many
  // leading bytes were right.
  if (IsHMACMechanism(s->verify.mechanism)) {
    vq::SecureVector mac(kMaxMacLen);
    DWORD len = kMaxMacLen;
    const int code = FinishHashValue(s->verify.hash, mac.data(), &len);
    if (code != 0) {
      rv = LibVerifyRet2P11Ret(code);
    } else if (signature == nullptr || !ConstantTimeEqual(mac.data(), len, signature, signature_len)) {
      rv = CKR_SIGNATURE_INVALID;
      P11_LOG_ERROR(rv, "Invalid HMAC signature.");
    }
  } else {
    // The library reads r || s on its local road only, which needs nothing
    // of the HSM but the public key.
    const DWORD flags = (IsECDSAMechanism(s->verify.mechanism) && !g_flags.ecc_sig_x962)
                            ? VERIFY_ECC_P11_FORMAT | OFFLINE_VERIFY
                            : 0;
    // 0 means that no fixed length is checked: for other mechanisms, and for X9.62 signatures,
    // whose DER encoding varies in length. With r || s on a 256-bit curve the length is 2 x 32 =
    // 64 bytes.
    const DWORD sig_len = IsECDSAMechanism(s->verify.mechanism) && !g_flags.ecc_sig_x962
                              ? EcdsaSignatureLen(s->verify.alg)
                              : 0;
    // With a 2048-bit key only 256 bytes pass. If the size of the key is given as 0, this check is
    // skipped and the library judges the length.
    if ((s->verify.sign_traits & kSvRsa) != 0 && GetRSAKeySize(s->verify.alg) != 0 &&
        signature_len != GetRSAKeySize(s->verify.alg)) {
      // An RSA signature is as long as the modulus.
      P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Signature len: %lu Modulus len: %u", signature_len,
                    static_cast<unsigned>(GetRSAKeySize(s->verify.alg)));
      // The early returns bypass the EndOperation at the bottom, so each has to end the operation
      // itself.
      EndOperation(s, OpKind::kVerify);
      return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig_len != 0 && signature_len != sig_len) {
      // r || s has one length per curve: the length C_Sign answers.
      P11_LOG_ERROR(CKR_SIGNATURE_LEN_RANGE, "Signature len: %lu Expected signature len: %u", signature_len, sig_len);
      EndOperation(s, OpKind::kVerify);
      return CKR_SIGNATURE_LEN_RANGE;
    }
    static BYTE empty = 0;
    BYTE* sig = signature != nullptr ? const_cast<BYTE*>(signature) : &empty;
    int code = DVerifySignature(s->verify.hash, sig, ClampLen(signature_len), s->verify.key, flags);
    if (code == D_INVALID_HASH_STATE) {
      // Nothing was hashed: the signature is checked over the empty message.
      code = DHashData(s->verify.hash, &empty, 0, 0);
      if (code == 0) code = DVerifySignature(s->verify.hash, sig, ClampLen(signature_len), s->verify.key, flags);
    }
    rv = LibVerifyRet2P11Ret(code);
  }
  // This comes last because the hash, key and algorithm used above are all read from s->verify.
  EndOperation(s, OpKind::kVerify);
  return rv;
}

}  // namespace

// Three library codes mean that the signature does not match, and all become
// CKR_SIGNATURE_INVALID. Any other code goes through the general mapping of LibRv, so a device or
// connection failure is not reported as a bad signature.
CK_RV LibVerifyRet2P11Ret(int code) {
  const CK_RV rv = LibRv(code, {{D_BAD_DATA, CKR_SIGNATURE_INVALID},
                                {D_INVALID_SIGNATURE, CKR_SIGNATURE_INVALID},
                                {D_ERR_INVALID_SIGNATURE, CKR_SIGNATURE_INVALID}});
  // A signature that does not verify is an answer, not a failure.
  if (rv != CKR_OK && rv != CKR_SIGNATURE_INVALID) P11_LOG_LIB_ERROR(kLogError, code, "DVerifySignature failed.");
  return rv;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p  hKey: %lu", session, static_cast<void*>(mechanism), key);
  static constexpr SignVerifyInitKind kKind{__func__, kMetaVerify, "Algorithm not recognized: ", "CreateHash failed.",
                                            false, OpKind::kVerify};
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && mechanism == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
    P11_LOG_ERROR(rv, "Mechanism cannot be NULL.");
  }
  if (rv == CKR_OK && key == 0) {
    rv = CKR_KEY_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "Invalid key handle.");
  }
  // The hash pointer is the mark of an active verification, whatever the mechanism. This refusal
  // leaves the running operation as it was.
  if (rv == CKR_OK && s->verify.hash != nullptr) {
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "Cannot initialize already initialized operation.");
  }
  if (rv == CKR_OK) rv = StartSignVerify(kKind, s, mechanism, key);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
               CK_ULONG signature_len) {
  P11_LOG_ENTRY("hSession: %lu  pData: %p  ulDataLen: %lu  pSignature: %p  ulSignatureLen: %lu", session,
                static_cast<void*>(data), data_len, static_cast<void*>(signature), signature_len);
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && s->verify.hash == nullptr) {
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "Operation is not initialized.");
  }
  // A null pointer is accepted with length 0, which stands for an empty message or an empty
  // signature.
  if (rv == CKR_OK && ((data == nullptr && data_len > 0) || (signature == nullptr && signature_len > 0))) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (rv == CKR_OK) {
    LogDebugDumpBuffer(kLogDetail, __func__, "   ", "Signature: ", signature, signature_len);
    static const CK_BYTE empty = 0;
    const CK_BYTE* in = data != nullptr ? data : &empty;
    const CK_BYTE* sig = signature != nullptr ? signature : &empty;
    switch (s->verify.mechanism) {
      // The two raw RSA cases check the data directly under the key and never feed the session's
      // hash. They also bypass VerifyFinalInternal, so they end the operation themselves.
      case CKM_RSA_X_509:
        rv = VerifyRawRsaX509(s->verify.key, in, data_len, sig, signature_len);
        EndOperation(s, OpKind::kVerify);
        break;
      case CKM_RSA_PKCS:
        rv = VerifyRsaPkcs(s->verify.key, in, data_len, sig, signature_len);
        EndOperation(s, OpKind::kVerify);
        break;
      default:
        if (s->verify.mechanism == CKM_ECDSA)
          rv = VerifyUpdateECDSANoHash(s, in, data_len);
        else if (s->verify.mechanism == CKM_RSA_PKCS_PSS)
          rv = SetVerifyHashValue(s, in, data_len);
        else
          rv = VerifyUpdateInternal(s, in, data_len);
        // If the data could not be taken in, no signature is checked and the error goes on as it
        // is. The caller's own pointer is passed, not sig, because the HMAC branch treats a null
        // signature as invalid.
        if (rv == CKR_OK) rv = VerifyFinalInternal(s, signature, signature_len);
        break;
    }
  }
  // Reached on every path, also after a failed session lookup, when s may still be null, and after
  // the operation has already been ended above.
  rv = ApplyOperationRule(s, OpKind::kVerify, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  P11_LOG_ENTRY("hSession: %lu  pPart: %p  ulPartLen: %lu", session, static_cast<void*>(part), part_len);
  P11Session* s = nullptr;
  CK_RV rv = LookupMultipartVerify(__func__, session, "Hash context not initilized.", &s);
  if (rv == CKR_OK && part == nullptr && part_len > 0) rv = CKR_ARGUMENTS_BAD;
  // A null part of length 0 gets here and adds nothing to the hash, so the operation simply goes
  // on.
  if (rv == CKR_OK) rv = VerifyUpdateInternal(s, part, part_len);
  rv = ApplyOperationRule(s, OpKind::kVerify, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  P11_LOG_ENTRY("hSession: %lu  pSignature: %p  ulSignatureLen: %lu", session, static_cast<void*>(signature),
                signature_len);
  P11Session* s = nullptr;
  CK_RV rv = LookupMultipartVerify(__func__, session,
                                   "Operation is not initialized. C_VerifyInit must be called first.", &s);
  if (rv == CKR_OK) {
    LogDebugDumpBuffer(kLogDetail, __func__, "   ", "Signature: ", signature, signature_len);
    // A signature of the wrong length or one that does not match ends the operation too. Another
    // try needs a new C_VerifyInit and all the parts again.
    rv = VerifyFinalInternal(s, signature, signature_len);
  }
  rv = ApplyOperationRule(s, OpKind::kVerify, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
