// SPDX-License-Identifier: Apache-2.0
// Signing: C_SignInit .. C_SignFinal, and the checks both directions share.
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

namespace vp11 {
namespace {

// A PSS mechanism has to announce exactly this many parameter bytes. The check comes before the
// record is read, so the copy in CheckSignVerifyPssParams never reads more than the application
// declared.
constexpr CK_ULONG kPssParamsLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);

// The library counts lengths in a 32-bit DWORD, while CK_ULONG is 64 bits wide on LP64 platforms.
// A plain cast would turn a buffer capacity of 0x100000000 into 0; clamped, it becomes 0xFFFFFFFF
// and still counts as a large buffer.
DWORD ClampLen(CK_ULONG len) { return len > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<DWORD>(len); }

// Tells whether a signing call used up its operation. Two outcomes keep it for another call: a
// buffer that was too small, and a successful call without a signature buffer, which was only a
// length query. A signature made and any other error end it.
bool IsTerminateSign(CK_RV rv, const CK_BYTE* signature) {
  return !(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && signature == nullptr));
}

// Finds the length C_Sign compares with the caller's buffer before it touches any data. HMAC takes
// the hash size, ECDSA and RSA take the length that follows from the key's algorithm, and only a
// key whose algorithm gives no length (0) falls through to a query of the library. Assigning *len
// inside the conditions is harmless on that path, because it leaves 0 behind.
CK_RV GetSignBufferLen(P11Session* s, DWORD* len) {
  *len = 0;
  int code = 0;
  if ((s->sign.sign_traits & kSvHmac) != 0) {
    code = HashSize(s->sign.hash, len);
  } else if ((s->sign.sign_traits & kSvEcdsa) != 0 && (*len = EcdsaSignatureLen(s->sign.alg)) != 0) {
    // The length a signature of this curve has, not the library's estimate:
    // callers size their buffer from it and refuse a longer answer.
    return CKR_OK;
  } else if ((s->sign.sign_traits & kSvRsa) != 0 && (*len = GetRSAKeySize(s->sign.alg)) != 0) {
    // An RSA signature is as long as the modulus, known from the key.
    return CKR_OK;
  } else {
    // With no signature buffer this call is a length query: it passes hash 0 and the key alone, so
    // no running hash of the session is involved.
    code = DSignHash(nullptr, s->sign.key, 0, nullptr, len);
  }
  // The length query answers D_MORE_DATA with the length.
  const CK_RV rv = LibRv(code, {{D_MORE_DATA, CKR_OK}}, CKR_DEVICE_ERROR);
  // A removed device is logged without the numeric codes; other failures carry them. Both return
  // the mapped code, and C_Sign then stops before signing.
  if (rv == CKR_DEVICE_REMOVED)
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to recover the required size.");
  else if (rv != CKR_OK)
    P11_LOG_LIB_ERROR(kLogError, code, "Failed to recover the required size. Error: [%d] Returned Error: [%d]", code,
                      code);
  return rv;
}

// One signature over a digest that is already computed. *signature_len is the buffer's capacity on
// entry and the signature's length on success; on failure it keeps the caller's value, so it must
// not be read as a length then.
CK_RV SignHashedData(HKEYCTX key, const CK_BYTE* digest, DWORD digest_len, int hash_id, DWORD flags,
                     CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  DWORD len = ClampLen(*signature_len);
  const int code =
      DSignHashedData(key, const_cast<BYTE*>(digest), digest_len, hash_id, flags, signature, &len);
  if (code != 0) {
    P11_LOG_LIB_ERROR(kLogError, code, "Error in DSignHashedData.");
    return LibRv(code);
  }
  *signature_len = len;
  return CKR_OK;
}

// Signs a ready digest under CKM_RSA_PKCS_PSS. The hash was fixed by the parameter record at
// C_SignInit, so the data must have exactly that length: with SHA-256, 32 bytes pass and 20 give
// CKR_DATA_LEN_RANGE.
CK_RV SignPssHashedData(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                        CK_ULONG_PTR signature_len) {
  if (data_len != GetHashLen(s->sign.hash_id)) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Invalid data length! Must match hash length. DataLen: %lu", data_len);
    return CKR_DATA_LEN_RANGE;
  }
  // The narrowing cast loses nothing, since data_len was just found equal to a hash length.
  const CK_RV rv = SignHashedData(s->sign.key, data, static_cast<DWORD>(data_len), s->sign.hash_id, 0, signature,
                                  signature_len);
  // The length check applies only to a signature really written; an error code from the signing
  // step is passed on unchanged.
  return rv == CKR_OK && signature != nullptr ? CheckRsaSignatureLen(s->sign.alg, signature, signature_len) : rv;
}

// Signs a ready digest under CKM_ECDSA, where the mechanism names no hash and the data length
// selects one. Only the selected hash's length is signed: 40 bytes select SHA-256, so the first 32
// are signed and the last 8 are ignored.
CK_RV SignECDSANoHash(P11Session* s, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE_PTR signature,
                      CK_ULONG_PTR signature_len) {
  const int hash_id = EcdsaHashByDataLen(data_len);
  if (hash_id == 0) {
    P11_LOG_ERROR(CKR_DATA_LEN_RANGE, "Invalid data length! Must match hash length. DataLen: %lu", data_len);
    return CKR_DATA_LEN_RANGE;
  }
  // The output form must agree with EcdsaSignatureLen, which reads the same setting: DER when
  // ecc_sig_x962 is set, otherwise r || s. If the two disagreed, the buffer check in C_Sign would
  // use the wrong length.
  const DWORD flags = g_flags.ecc_sig_x962 ? 0 : SIGN_ECC_P11_FORMAT;
  return SignHashedData(s->sign.key, data, GetHashLen(hash_id), hash_id, flags, signature, signature_len);
}

// DSignHash over the session's hash; a hash that saw no data signs the empty
// message.
int SignRunningHash(P11Session* s, DWORD flags, CK_BYTE_PTR signature, DWORD* len) {
  // The first attempt covers the usual case of a hash that has seen data. Only the state error,
  // and only with a buffer to fill, leads to the second attempt, so a length query never feeds the
  // hash.
  int code = DSignHash(s->sign.hash, s->sign.key, flags, signature, len);
  if (code == D_INVALID_HASH_STATE && signature != nullptr) {
    // Gives the zero-length update a real address to go with its length of 0.
    static BYTE empty = 0;
    code = DHashData(s->sign.hash, &empty, 0, 0);
    if (code == 0) code = DSignHash(s->sign.hash, s->sign.key, flags, signature, len);
  }
  return code;
}

// The session of C_SignUpdate and C_SignFinal with a multi-part signing
// operation active, each refusal logged under the caller's name.
CK_RV LookupMultipartSign(const char* caller, CK_SESSION_HANDLE session, P11Session** s) {
  // The order of the tests decides the code the caller sees. PSS and the other single-part
  // mechanisms are recognised first, because a missing hash is normal for them and would otherwise
  // be reported as an operation that was never started. Mechanism 0, meaning nothing active, skips
  // both tests and ends at the hash test with CKR_OPERATION_NOT_INITIALIZED.
  CK_RV rv = LookupOpSession(session, s);
  if (rv == CKR_OK && (*s)->sign.mechanism == CKM_RSA_PKCS_PSS) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
    P11_LOG_ERROR_AS(caller, rv, "PSS mechanism does not support multipart operations.");
  } else if (rv == CKR_OK && (*s)->sign.mechanism != 0 && !IsMultipartSignVerify((*s)->sign.mechanism)) {
    // Callers tell a mechanism without multi-part steps by this code.
    rv = CKR_FUNCTION_NOT_SUPPORTED;
    P11_LOG_ERROR_AS(caller, rv, "Mechanism does not support multipart operations. Mechanism: 0x%lx",
                     (*s)->sign.mechanism);
  } else if (rv == CKR_OK && (*s)->sign.hash == nullptr) {
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR_AS(caller, rv, "Operation is not initialized.");
  }
  return rv;
}

}  // namespace

// Upper bound of a DER signature for an order of order_len bytes. For 32 bytes the content is 2 x
// 35 = 70, giving 72 in all; for 66 bytes it is 2 x 69 = 138, which needs the longer header,
// giving 141. A real signature may be shorter.
DWORD EcdsaDerMaxLen(DWORD order_len) {
  if (order_len == 0) return 0;
  // Each INTEGER may carry a leading zero byte; the SEQUENCE header grows a
  // length byte once its content passes 127 bytes.
  const DWORD content = 2 * (2 + order_len + 1);
  return content + (content < 128 ? 2 : 3);
}

// For P-256 the order has 32 bytes, so the answer is 64 as r || s and at most 72 as DER. The 0 for
// other keys lets callers use the result as a test as well as a length.
DWORD EcdsaSignatureLen(DWORD alg) {
  if (!IsECKey(alg)) return 0;
  const DWORD order_len = GetECCKeySize(alg);
  return g_flags.ecc_sig_x962 ? EcdsaDerMaxLen(order_len) : 2 * order_len;
}

// Picks the largest hash that the data can fill, so the tests must run from long to short. 48
// bytes give SHA-384, 47 still give SHA-256, and 15 give 0, which SignECDSANoHash turns into
// CKR_DATA_LEN_RANGE.
int EcdsaHashByDataLen(CK_ULONG data_len) {
  if (data_len >= 64) return kHashSha512;
  if (data_len >= 48) return kHashSha384;
  if (data_len >= 32) return kHashSha256;
  if (data_len >= 28) return kHashSha224;
  if (data_len >= 20) return kHashSha1;
  if (data_len >= 16) return kHashMd5;
  return 0;
}

bool IsSignVerifyMechanismConsistent(const CK_MECHANISM* mechanism, DWORD alg) {
  return AreTraitsConsistent(SignTraitsOf(mechanism->mechanism), alg);
}

// Generic mechanisms accept a key of any algorithm here; ECDSA and RSA traits need a key of their
// own family. Traits of 0, as an unlisted mechanism has, match no key.
bool AreTraitsConsistent(unsigned traits, DWORD alg) {
  return (traits & kSvGeneric) != 0 || ((traits & kSvEcdsa) != 0 && IsECKey(alg)) ||
         ((traits & kSvRsa) != 0 && IsRSAKey(alg));
}

// Accepts one consistent choice only: the message hash, the MGF hash and the salt length must all
// belong to the same hash. SHA-256 with MGF1-SHA-256 and a salt of 32 passes; the same with a salt
// of 0 or with MGF1-SHA-1 is refused.
CK_RV CheckSignVerifyPssParams(const CK_MECHANISM* mechanism) {
  // A missing or mis-sized parameter record is the mechanism's parameter
  // fault, as for every other mechanism of the module.
  if (mechanism->pParameter == nullptr) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid parameter: %p", mechanism->pParameter);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (mechanism->ulParameterLen != kPssParamsLen) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Invalid parameter length: %p", mechanism->pParameter);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // Copied instead of read through a cast pointer, because the application's record need not be
  // aligned for the struct.
  CK_RSA_PKCS_PSS_PARAMS params;
  std::memcpy(&params, mechanism->pParameter, sizeof(params));
  const int h = HashMechanismType2HsmHashAlg(params.hashAlg);
  // CKM_RSA_PKCS_PSS signs a ready digest and names no hash itself, so there is nothing to
  // compare. The combined mechanisms do name one, and it has to be the hash in the record.
  if (mechanism->mechanism != CKM_RSA_PKCS_PSS && h != PssMechanismType2HsmHashAlg(mechanism->mechanism)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID, "Message and PSS hash must be the same. mechanism: 0x%lx hash_alg: 0x%lx",
                  mechanism->mechanism, params.hashAlg);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (h != RsaPkcsMgfType2HsmHashAlg(params.mgf)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID,
                  "PSS and MGF hash must be the same. mechanism: 0x%lx hash_alg: 0x%lx mgf: 0x%lx",
                  mechanism->mechanism, params.hashAlg, params.mgf);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The test for 0 is needed on its own: an unknown message hash and an unknown MGF both map to 0
  // and would pass the equality test above.
  if (h == 0 || params.sLen != GetHashLen(h)) {
    P11_LOG_ERROR(CKR_MECHANISM_PARAM_INVALID,
                  "Hash length and seed length must have the same size. pss_hash_len: %lu seed_length: %lu",
                  static_cast<CK_ULONG>(GetHashLen(h)), params.sLen);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// Does nothing for mechanisms other than PSS. The padding set here makes the salt as long as the
// digest, which is the one salt length CheckSignVerifyPssParams lets through, so the check must
// come first. It changes state of the key context, which is why StartSignVerify applies it to the
// operation's own key copy.
CK_RV SetSignVerifyKeyParam(const CK_MECHANISM* mechanism, HKEYCTX key) {
  if (!IsSupportedSignVerifyPssMechanism(mechanism->mechanism)) return CKR_OK;
  const CK_RV rv = CheckSignVerifyPssParams(mechanism);
  if (rv != CKR_OK) return rv;
  if (SetKeyPadding(key, D_PSS_SALTLEN_MD_PADDING) != 0) {
    P11_LOG_ERROR(CKR_GENERAL_ERROR, "Failed to set PSS key padding.");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

namespace {

// What the checks of StartSignVerify hand to the session's operation.
struct SignVerifyStart {
  KeyCopy key;
  int hash_id = 0;
  // Null unless PrepareSignVerify created a hash. Creating it is the last step there, so no later
  // refusal has a hash to destroy.
  HHASHCTX hash = nullptr;
  DWORD alg = 0;  // the key's algorithm
  uint64_t key_generation = 0;  // of the key handle (operation/operation.h)
  unsigned traits = 0;          // the mechanism's kSv* traits
};

// Collects everything in start and leaves filling the session's operation to StartSignVerify,
// which does so only after CKR_OK. The order of the checks is visible to applications, since it
// decides which code a request with several faults gets.
CK_RV PrepareSignVerify(const SignVerifyInitKind& kind, P11Session* s, const CK_MECHANISM* mechanism,
                        CK_OBJECT_HANDLE key, SignVerifyStart* start) {
  KeyForUse facts;
  if (!start->key.AcquireForUse(s, key, kind.usage, &facts)) {
    const CK_RV failed = start->key.FailureRv(s);
    P11_LOG_ERROR_AS(kind.caller, failed, "Invalid key handle: %lu", key);
    return failed;
  }
  start->key_generation = facts.generation;
  CK_RV rv = KeyUsageResult(key, kind.usage, facts.usage_false);
  if (rv != CKR_OK) return rv;
  // Signing needs the private (or secret) half: a public key would have the
  // library sign with whatever key it can reach behind it.
  if (kind.usage == kMetaSign && facts.type == HM_PUBLIC_KEY) {
    P11_LOG_ERROR_AS(kind.caller, CKR_KEY_TYPE_INCONSISTENT, "Mechanism and key are not compatible: %lu",
                     mechanism->mechanism);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const HKEYCTX copy = start->key.get();
  if ((rv = ProbeBeforeOperation(s, copy)) != CKR_OK) return rv;
  // The mechanism's row read once, for its traits and its hash.
  const MechanismRow* row = FindMechanism(mechanism->mechanism);
  // An unlisted mechanism gets traits 0 and goes on, so that the hash lookup below can answer
  // CKR_MECHANISM_INVALID instead of a complaint about the key.
  const unsigned traits = start->traits = row != nullptr ? row->sign : 0;
  // The PSS parameter record is checked whole before its hash is read.
  if ((traits & kSvPss) != 0 &&
      (mechanism->pParameter == nullptr || mechanism->ulParameterLen != kPssParamsLen)) {
    P11_LOG_ERROR_AS(kind.caller, CKR_MECHANISM_PARAM_INVALID, "Invalid PSS parameters: %p len: %lu",
                     mechanism->pParameter, mechanism->ulParameterLen);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  int hash_id = 0;
  // For CKM_RSA_PKCS_PSS the hash stands in the parameter record, not in the row, so it has to be
  // looked up from the mechanism. The same lookup serves a mechanism with no row or no hash in its
  // row.
  if (mechanism->mechanism == CKM_RSA_PKCS_PSS || row == nullptr || row->sign_hash == 0) {
    hash_id = Mech2SignVerifyHashAlgId(mechanism);
  } else {
    hash_id = row->sign_hash;
    P11_LOG_DEBUG_AS("Mech2SignVerifyHashAlgId", "Hash algorithm: %s", row->sign_text);
  }
  if (hash_id == 0) {
    P11_LOG_ERROR_AS(kind.caller, CKR_MECHANISM_INVALID, "%s%lu", kind.unknown_mechanism, mechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  int ignored = 0;
  // The algorithm already known from acquiring the key is preferred; the key context is asked only
  // when that is 0.
  start->alg = facts.alg != 0 ? facts.alg : GetKeyAlgId(copy, ignored);
  if (!AreTraitsConsistent(traits, start->alg)) {
    P11_LOG_ERROR_AS(kind.caller, CKR_KEY_TYPE_INCONSISTENT, "Mechanism and key are not compatible: %lu",
                     mechanism->mechanism);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if ((traits & kSvPss) != 0 && (rv = SetSignVerifyKeyParam(mechanism, copy)) != CKR_OK) {
    P11_LOG_ERROR_AS(kind.caller, rv, "Failed to set key parameters.");
    return rv;
  }
  start->hash_id = hash_id;
  // Signing returns here without a hash for a single-part mechanism, and C_Sign then works on the
  // data directly. A kind with hash_for_multipart_only false goes on and creates the hash in every
  // case.
  if (kind.hash_for_multipart_only && !(hash_id > 0 && (traits & kSvSinglePart) == 0)) return CKR_OK;
  // Only an HMAC hash is bound to the key when it is created; for the others the key enters at the
  // signature.
  const int code = DCreateHash(s->ctx, hash_id, IsHMACObj(hash_id) ? copy : nullptr, 0, &start->hash);
  if (code != 0) {
    start->hash = nullptr;
    P11_LOG_LIB_ERROR_AS(kind.caller, kLogError, code, "%s", kind.hash_failure);
    return LibRv(code);
  }
  return CKR_OK;
}

}  // namespace

CK_RV StartSignVerify(const SignVerifyInitKind& kind, P11Session* s, const CK_MECHANISM* mechanism,
                      CK_OBJECT_HANDLE key) {
  SignVerifyStart start;
  const CK_RV rv = PrepareSignVerify(kind, s, mechanism, key, &start);
  if (rv != CKR_OK) return rv;
  // Filled where it runs: the session's operation of this kind is free
  // (its *Init refused an active one), and a copy would cost a move.
  Operation& op = s->op(kind.op);
  // No mechanism is active here, but a handle or buffer may still be left in the operation. It is
  // ended before the fields are overwritten, since overwriting them would lose those handles.
  if (op.mechanism != 0 || op.key != nullptr || op.hash != nullptr || op.buffer != nullptr) op.End();
  op.flags = 0;
  op.block = 0;
  op.hash = start.hash;
  // Take hands the key copy over to the operation, so start no longer owns it when it goes out of
  // scope.
  op.key = start.key.Take();
  op.key_handle = key;
  op.mechanism = mechanism->mechanism;
  op.hash_id = start.hash_id;
  op.alg = start.alg;
  op.key_generation = start.key_generation;
  op.ctx_epoch = s->ctx_epoch;
  op.sign_traits = start.traits;
  return CKR_OK;
}

// Starts signing through the checks shared with C_VerifyInit. A refusal returns without
// ApplyOperationRule, unlike in the continuing calls: a second start gets CKR_OPERATION_ACTIVE and
// the running operation can still be completed.
CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  P11_LOG_ENTRY("hSession: %lu  pMechanism: %p  hKey: %lu", session, static_cast<void*>(mechanism), key);
  static constexpr SignVerifyInitKind kKind{__func__, kMetaSign, "Algorithm not recognized! Mechanism: ",
                                            "DCreateHash failed.", true,
                                            OpKind::kSign};
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && mechanism == nullptr) rv = CKR_ARGUMENTS_BAD;
  // Handle 0 is never a valid object handle.
  if (rv == CKR_OK && key == 0) {
    rv = CKR_KEY_HANDLE_INVALID;
    P11_LOG_ERROR(rv, "Invalid key handle.");
  }
  if (rv == CKR_OK && s->sign.mechanism != 0) {
    rv = CKR_OPERATION_ACTIVE;
    P11_LOG_ERROR(rv, "Cannot initialize already initialized operation.");
  }
  if (rv == CKR_OK) rv = StartSignVerify(kKind, s, mechanism, key);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  P11_LOG_ENTRY("hSession: %lu  pPart: %p  ulPartLen: %lu", session, static_cast<void*>(part), part_len);
  P11Session* s = nullptr;
  CK_RV rv = LookupMultipartSign(__func__, session, &s);
  // A null part is accepted with length 0 and adds nothing to the message; with a length it is an
  // argument error, which ends the operation through the rule below.
  if (rv == CKR_OK && part == nullptr && part_len > 0) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK) {
    static BYTE empty = 0;
    const int code = DHashData(s->sign.hash, part != nullptr ? part : &empty, ClampLen(part_len), 0);
    if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "DHashData failed.");
      rv = LibRv(code);
    }
  }
  rv = ApplyOperationRule(s, OpKind::kSign, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  P11_LOG_ENTRY("hSession: %lu  pSignature: %p  pulSignatureLen: %p", session, static_cast<void*>(signature),
                static_cast<void*>(signature_len));
  P11Session* s = nullptr;
  CK_RV rv = LookupMultipartSign(__func__, session, &s);
  if (rv == CKR_OK && signature_len == nullptr) rv = CKR_ARGUMENTS_BAD;
  DWORD needed = 0;
  // An ECDSA length query or short buffer is answered here, before the hash is finished, so the
  // operation can go on. For P-256 as r || s, a capacity of 63 gives CKR_BUFFER_TOO_SMALL with 64
  // written back.
  if (rv == CKR_OK && IsECDSAMechanism(s->sign.mechanism) && (needed = EcdsaSignatureLen(s->sign.alg)) != 0 &&
      (signature == nullptr || *signature_len < needed)) {
    // The same length C_Sign answers, known without the HSM.
    if (signature != nullptr) {
      P11_LOG_ERROR(CKR_BUFFER_TOO_SMALL, "Signature len: %lu Min signature len: %u", *signature_len, needed);
      rv = CKR_BUFFER_TOO_SMALL;
    }
    *signature_len = needed;
  } else if (rv == CKR_OK) {
    DWORD len = ClampLen(*signature_len);
    int code = 0;
    // An HMAC is the final value of the keyed hash itself, so it is read from the hash; RSA and
    // ECDSA need a signature over it.
    if (IsHMACMechanism(s->sign.mechanism)) {
      code = signature == nullptr ? HashSize(s->sign.hash, &len) : FinishHashValue(s->sign.hash, signature, &len);
    } else {
      const DWORD flags = (IsECDSAMechanism(s->sign.mechanism) && !g_flags.ecc_sig_x962) ? SIGN_ECC_P11_FORMAT : 0;
      code = SignRunningHash(s, flags, signature, &len);
    }
    *signature_len = len;
    // The library gives one answer for a length query and for a short buffer; whether the caller
    // passed a buffer tells success from CKR_BUFFER_TOO_SMALL.
    if (code == D_MORE_DATA) {
      rv = signature == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    } else if (code != 0) {
      P11_LOG_LIB_ERROR(kLogError, code, "DSignHash failed.");
      rv = LibRv(code);
    } else if (signature != nullptr && (s->sign.sign_traits & kSvRsa) != 0) {
      CK_ULONG got = len;
      rv = CheckRsaSignatureLen(s->sign.alg, signature, &got);
      *signature_len = got;
    }
    if (rv == CKR_OK && signature != nullptr)
      LogDebugDumpBuffer(kLogDetail, __func__, "   ", "Out Signature: ", signature, len);
    if (IsTerminateSign(rv, signature)) rv = EndOperationAfter(s, OpKind::kSign, rv);
  }
  rv = ApplyOperationRule(s, OpKind::kSign, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

// Signs in one call. Length queries and short buffers are answered before any data is hashed: the
// caller repeats the call with the same data, and an earlier update would have put it into the
// message twice.
CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_len) {
  P11_LOG_ENTRY("hSession: %lu  pData: %p  ulDataLen: %lu  pSignature: %p", session, static_cast<void*>(data),
                data_len, static_cast<void*>(signature));
  P11Session* s = nullptr;
  CK_RV rv = LookupOpSession(session, &s);
  if (rv == CKR_OK && s->sign.mechanism == 0) {
    rv = CKR_OPERATION_NOT_INITIALIZED;
    P11_LOG_ERROR(rv, "Operation is not initialized.");
  } else if (rv == CKR_OK && (signature_len == nullptr || (data == nullptr && data_len > 0))) {
    rv = CKR_ARGUMENTS_BAD;
  }
  // Leaves early because the code below reads *signature_len, which may be null here, and the
  // operation, which may not exist.
  if (rv != CKR_OK) {
    rv = ApplyOperationRule(s, OpKind::kSign, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
    return rv;
  }
  DWORD needed = 0;
  rv = GetSignBufferLen(s, &needed);
  if (rv != CKR_OK) {
    P11_LOG_ERROR(rv, "Failed to recover the required signature buffer size.");
  } else if (signature == nullptr) {
    *signature_len = needed;
  } else if (*signature_len < needed) {
    P11_LOG_ERROR(CKR_BUFFER_TOO_SMALL, "Signature len: %lu Min signature len: %u", *signature_len, needed);
    *signature_len = needed;
    rv = CKR_BUFFER_TOO_SMALL;
  } else if ((s->sign.sign_traits & kSvSinglePart) == 0) {
    if (s->sign.hash == nullptr) {
      rv = CKR_OPERATION_NOT_INITIALIZED;
    } else {
      // Hash-and-sign mechanisms run through the multi-part calls, which end the operation
      // themselves. The update must succeed first, or the final would sign an incomplete message.
      rv = C_SignUpdate(session, data, data_len);
      if (rv == CKR_OK) rv = C_SignFinal(session, signature, signature_len);
    }
  } else {
    static const CK_BYTE empty = 0;
    const CK_BYTE* in = data != nullptr ? data : &empty;
    // The single-part mechanisms, whose operation holds no hash. signature is not null here, since
    // a length query was answered above.
    switch (s->sign.mechanism) {
      case CKM_RSA_PKCS:
        rv = SignRawRsaPKCS(s->sign.key, GetRSAKeySize(s->sign.alg), in, data_len, signature, signature_len);
        break;
      case CKM_RSA_X_509:
        rv = SignRawRsaX509(s->sign.key, in, data_len, signature, signature_len);
        break;
      case CKM_RSA_PKCS_PSS:
        rv = SignPssHashedData(s, in, data_len, signature, signature_len);
        break;
      case CKM_ECDSA:
        rv = SignECDSANoHash(s, in, data_len, signature, signature_len);
        break;
      default:
        rv = CKR_MECHANISM_INVALID;
        break;
    }
    if (rv == CKR_OK) LogDebugDumpBuffer(kLogDetail, __func__, "   ", "Out Signature: ", signature, *signature_len);
    // A signature made ends the operation with nothing to look into.
    if (rv == CKR_OK && signature != nullptr) {
      EndOperation(s, OpKind::kSign);
      P11_LOG_RETURN(kLogDebug, rv, nullptr);
      return rv;
    }
    if (IsTerminateSign(rv, signature)) rv = EndOperationAfter(s, OpKind::kSign, rv);
  }
  rv = ApplyOperationRule(s, OpKind::kSign, rv);
  P11_LOG_RETURN(kLogDebug, rv, nullptr);
  return rv;
}

}  // namespace vp11
