// SPDX-License-Identifier: Apache-2.0
#include "crypto/sign.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/checks.h"
#include "core/config.h"
#include "core/lib_log.h"
#include "crypto/ecc_sig.h"
#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/sig_value.h"
#include "core/session_context.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"

namespace {

// Width of the hash field in the RSA and DSA sign request. ModCorePkiSign refuses a longer hash
// and fills a shorter one with zeros, so a 32-byte hash is followed by 32 zero bytes. SignRsa
// sizes its stack copy by the same constant.
constexpr DWORD kMaxSignHashLen = 64;
// The only key->dwPadding value for which SignRsa can take its local path without NO_HASH_OID.
constexpr DWORD kPadPkcs1 = 4;

// A signing reply must be a signature this key can make. Where the key fixes
// the size, any other size (also one that would not have fit the caller's
// buffer) is the HSM's fault, not a signature.
int FixedSizeSignature(HSESSIONCTX s, int rv, DWORD got, DWORD expected) {
  // D_MORE_DATA is judged along with success, because the length then tells what the HSM wanted to
  // return: with 64 expected, a reply announced as 70 becomes D_MALFORMED_SIGNATURE, while one of
  // 64 stays D_MORE_DATA. An expected size of 0 means the size is unknown and turns the check off.
  // Other errors pass through unchanged.
  if ((rv != D_SUCCESS && rv != D_MORE_DATA) || expected == 0 || got == expected) return rv;
  VQ_LOG_ERROR(s, D_MALFORMED_SIGNATURE, "Signature of a size the key cannot make.",
               "sig_len=%u expected_sig_len=%u", got, expected);
  return D_MALFORMED_SIGNATURE;
}

// No signature is empty.
int NonEmptySignature(HSESSIONCTX s, int rv, DWORD got) {
  // Errors keep their own code; only a reported success with length 0 is turned into a failure.
  if (rv != D_SUCCESS || got != 0) return rv;
  VQ_LOG_ERROR(s, D_MALFORMED_SIGNATURE, "Empty signature.", nullptr);
  return D_MALFORMED_SIGNATURE;
}

// The 0 for any other algorithm is no size: it makes FixedSizeSignature let every length pass.
DWORD EdDsaSignatureSize(DWORD key_alg) {
  switch (key_alg) {
    case ALG_ECX_ED25519: return 64;
    case ALG_ECX_ED448: return 114;
    default: return 0;
  }
}

// A key that is not ML-DSA is looked up as SLH-DSA, so the caller must have settled that it is one
// of the two. A lookup result of zero or less becomes 0, which keeps a negative value from being
// cast to a huge size and leaves the length unchecked.
DWORD PqcSignatureSize(DWORD key_alg) {
  const int size = IsMlDsaPrivKey(key_alg) ? GetMlDsaSignatureSize(key_alg) : GetSlhDsaSignatureSize(key_alg);
  return size > 0 ? static_cast<DWORD>(size) : 0;
}

// A null context is fine as long as its length is 0. Both CalcPqcDsaMsgBuffer and ModCorePqcSign
// call this, since each can be entered on its own; no session is at hand, so the log line goes out
// without one.
int CheckPqcCtx(const BYTE* ctx, BYTE ctx_len) {
  if (ctx_len > 0 && ctx == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid context.", "ctx_len=%u ctx=NULL", ctx_len);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// EdDSA hashes the message as part of signing, so data must be the message itself and any hash_alg
// other than ALG_IDENTITY_FUNC is refused. *signature_len is read whatever the call returned, so
// the pointer must be valid on entry; SignHash checks that.
int SignEddsa(tag_KEY_CTX* key, DWORD hash_alg, const BYTE* data, DWORD data_len, BYTE* signature,
              DWORD* signature_len) {
  if (hash_alg != ALG_IDENTITY_FUNC) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_HASH, "Invalid hash alg for EdDSA signature.", "hash_alg=%u", hash_alg);
    return D_INVALID_HASH;
  }
  int rv = Mod_Core_Eddsa_Sign(key->hSession, key->szKeyId, data, data_len, signature, signature_len);
  return FixedSizeSignature(key->hSession, rv, *signature_len, EdDsaSignatureSize(key->dwKeyAlgId));
}

// Signs with ML-DSA or SLH-DSA, using the det, ph and context settings stored in the key. The aap
// request code must fit the key's algorithm; SignHash picks it.
int SignPqcDsa(tag_KEY_CTX* key, DWORD aap, DWORD hash_alg, const BYTE* data, DWORD data_len, BYTE* signature,
               DWORD* signature_len) {
  BYTE work[kPqcMsgWorkLen];
  DWORD msg_len = sizeof(work);
  const BYTE* msg = nullptr;
  // msg_len goes in as the capacity of work and comes out as the length of the message. msg ends
  // up pointing either into work or at the caller's data, so work has to live until the request
  // below has been sent.
  VQ_RETURN_IF_ERROR(CalcPqcDsaMsgBuffer(key->pqc.ph, key->pqc.ctx, key->pqc.ctx_len, hash_alg, data, data_len, work,
                                         &msg_len, &msg));
  int rv = ModCorePqcSign(key->hSession, aap, key->dwKeyAlgId, key->pqc.det, key->pqc.ph, key->pqc.ctx_len,
                          key->pqc.ctx, key->szKeyId, msg, msg_len, signature, signature_len);
  return FixedSizeSignature(key->hSession, rv, *signature_len, PqcSignatureSize(key->dwKeyAlgId));
}

}  // namespace

// Tells SignHashHandle whether to sign the collected message instead of a digest. An EdDSA key
// answers true for every hash_alg: a SHA-256 handle is thus not read for its digest, and SignEddsa
// then refuses it with D_INVALID_HASH. ML-DSA and SLH-DSA keys can also sign a digest, so for them
// the hash decides.
bool IsSignHashIdentityHash(DWORD key_alg, DWORD hash_alg) {
  if (IsEdDSAPrivKey(key_alg)) return true;
  return (IsMlDsaPrivKey(key_alg) || IsSlhDsaPrivKey(key_alg)) && hash_alg == ALG_IDENTITY_FUNC;
}

// Common body of the RSA and DSA signers, which differ in request code and padding. Here
// signature_len carries the buffer's capacity in and the signature's length out.
int ModCorePkiSign(HSESSIONCTX session, DWORD code, const char* key_id, DWORD padding, DWORD hash_id,
                   const BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (signature_len == nullptr || (hash == nullptr && hash_len != 0)) return D_INVALID_PARAM;
  if (!IsHash(hash_id)) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash alg for signature.", "hash_alg=%u", hash_id);
    return D_INVALID_HASH;
  }
  // This limit must come before the request is built: kMaxSignHashLen - hash_len is unsigned, and
  // a hash of 65 bytes would wrap it to 4294967295 zero bytes.
  if (hash_len > kMaxSignHashLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid hash data len.", "hash_data_len=%u max_hash_data_len=%zu",
                 hash_len, static_cast<size_t>(kMaxSignHashLen));
    return D_INVALID_DATA_LENGTH;
  }
  DWORD len_flags = 0;
  // The padding id is translated into the byte for the request, with len_flags handed along to
  // take what belongs in the length flags. It has to run before the request is put together, which
  // uses both.
  const BYTE wire_padding = LibAsymPadAlg2AAPAlg(padding, len_flags);
  vq::wire::Request req(code);
  req.IdField(key_id, VQ_OBJ_FQN_FIELD)
      .U8(wire_padding)
      .U8(static_cast<BYTE>(hash_id))
      .Bytes(hash, hash_len)
      .Zeros(kMaxSignHashLen - hash_len)
      .LengthFlags(len_flags);
  VQ_LOG_STEP(session, nullptr, "code=%u key_id=\"%.50s\" padding_type=%u hash_mode=%u hash_len=%u", code,
              key_id ? key_id : "NULL", wire_padding, hash_id, hash_len);
  // The caller's length changes only with a signature: a failed reply's
  // announced length is no length the caller can use.
  DWORD len = *signature_len;
  int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{signature, &len});
  rv = NonEmptySignature(session, rv, len);
  if (rv == D_SUCCESS) *signature_len = len;
  return rv;
}

// Has the shape of the engine table's ModCoreRsaSign slot, including the non-const hash and the
// one-byte hash id, so that SignRsa can fall back to it through the same pointer.
int ModCoreRsaSign(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id, BYTE* hash,
                   DWORD hash_len, BYTE* signature, DWORD* signature_len) {
  return ModCorePkiSign(session, VQ_REQ_RSA_SIGN, key_id, padding, hash_id, hash, hash_len, signature,
                        signature_len);
}

// DSA has no padding scheme, so the padding argument is a plain 0.
int ModCoreDsaSign(HSESSIONCTX session, const char* key_id, DWORD hash_id, const BYTE* hash, DWORD hash_len,
                   BYTE* signature, DWORD* signature_len) {
  return ModCorePkiSign(session, VQ_REQ_DSA_SIGN, key_id, 0, hash_id, hash, hash_len, signature, signature_len);
}

// Sends the whole message, up to kMaxSignMessageLen, as the trailing part of the request; an empty
// message may come with a null pointer. Unlike ModCorePkiSign, this hands the caller's length
// straight to Exchange, so after a failure *signature_len need not be the capacity that was passed
// in.
int Mod_Core_Eddsa_Sign(HSESSIONCTX session, const char* key_id, const BYTE* data, DWORD data_len,
                        BYTE* signature, DWORD* signature_len) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (signature_len == nullptr || (data == nullptr && data_len != 0)) return D_INVALID_PARAM;
  if (data_len > kMaxSignMessageLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid EdDSA data len.", "data_len=%u max_data_len=%u", data_len,
                 kMaxSignMessageLen);
    return D_INVALID_DATA_LENGTH;
  }
  vq::wire::Request req(VQ_REQ_EDDSA_SIGN);
  req.IdField(key_id, VQ_OBJ_FQN_FIELD).U8(0).Trailing(data, data_len);
  VQ_LOG_STEP(session, nullptr, "key_id=\"%.50s\" mode=%u data_len=%u", key_id ? key_id : "NULL", 0u, data_len);
  int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{signature, signature_len});
  return NonEmptySignature(session, rv, *signature_len);
}

// Prepares what ModCorePqcSign sends. With ph 0 data is the message and hash_alg must be
// ALG_IDENTITY_FUNC. With ph set data is a digest, and a named hash_alg has it wrapped in work as
// ph, ctx_len, context, hash OID, digest. With ALG_IDENTITY_FUNC nothing is copied and *msg is
// data itself. *msg stays null on the failures after the first check.
int CalcPqcDsaMsgBuffer(BYTE ph, const BYTE* ctx, BYTE ctx_len, DWORD hash_alg, const BYTE* data, DWORD data_len,
                        BYTE* work, DWORD* work_len, const BYTE** msg) {
  if (work_len == nullptr || msg == nullptr)
    return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid work buffer.", nullptr);
  *msg = nullptr;
  VQ_RETURN_IF_ERROR(CheckPqcCtx(ctx, ctx_len));
  if (ph != 0) {
    if (data == nullptr) return VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid hash.", nullptr);
    if (data_len == 0) return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid hash length.", nullptr);
    // A digest passed under ALG_IDENTITY_FUNC names no hash, so there is no length to hold it to
    // and no OID to put before it.
    if (hash_alg != ALG_IDENTITY_FUNC) {
      const DWORD expected = GetHashLen(static_cast<int>(hash_alg));
      if (expected == 0) return VQ_REFUSE(nullptr, D_INVALID_ALG_ID, "Invalid hash alg.", nullptr);
      // The digest must have exactly the length of the hash it claims, as the OID written before
      // it will say which hash that is.
      if (data_len != expected) return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid hash length.", nullptr);
      const auto& oid = GetHashOid(hash_alg);
      if (oid.empty()) return VQ_REFUSE(nullptr, D_INVALID_ALG_ID, "Invalid hash alg.", nullptr);
      // Two bytes for ph and ctx_len, then the variable parts: a 3-byte context, an 11-byte OID
      // and a 32-byte digest need 2 + 3 + 11 + 32 = 48. The writes further down do no bounds
      // checks of their own and rely on this one. When the buffer is too small, *work_len is left
      // as it was and does not report the need.
      const DWORD need = 2 + ctx_len + static_cast<DWORD>(oid.size()) + data_len;
      if (work == nullptr || *work_len < need) return VQ_REFUSE(nullptr, D_MORE_DATA, "Buffer too small.", nullptr);
    }
  } else {
    // Refusing a named hash here means that the wrapping code below is reached only with ph set,
    // after work has been checked.
    if (hash_alg != ALG_IDENTITY_FUNC) return VQ_REFUSE(nullptr, D_INVALID_ALG_ID, "Invalid hash alg.", nullptr);
    if (data_len > kMaxSignMessageLen) return VQ_REFUSE(nullptr, D_INVALID_DATA_LENGTH, "Invalid msg length.", nullptr);
  }
  // The result aliases data, so the caller must keep data alive while it uses *msg. Since work is
  // not touched, it may be null in this case.
  if (hash_alg == ALG_IDENTITY_FUNC) {
    *work_len = data_len;
    *msg = data;
    return D_SUCCESS;
  }
  const auto& oid = GetHashOid(hash_alg);
  DWORD pos = 0;
  // ph is written as given, and any non-zero value gets this far; ModCorePqcSign is the one that
  // refuses values above 1.
  work[pos++] = ph;
  work[pos++] = ctx_len;
  // The context pointer may be null when its length is 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (ctx_len) memcpy(work + pos, ctx, ctx_len);
  pos += ctx_len;
  memcpy(work + pos, oid.data(), oid.size());
  pos += static_cast<DWORD>(oid.size());
  memcpy(work + pos, data, data_len);
  pos += data_len;
  *work_len = pos;
  *msg = work;
  return D_SUCCESS;
}

// Sends one ML-DSA or SLH-DSA request: det, ph, context length, a context field of fixed width,
// key id, then the message. The data must already be in the form CalcPqcDsaMsgBuffer yields;
// nothing is wrapped here.
int ModCorePqcSign(HSESSIONCTX session, DWORD aap, DWORD key_alg, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                   const char* key_id, const BYTE* data, DWORD data_len, BYTE* signature, DWORD* signature_len) {
  VQ_LOG_ENTRY(session, "session=%p aap=0x%08lx det=%u ph=%u ctx_len=%u key_id=%.50s data_len=%u sig=%p sig_len=%p",
               session, static_cast<unsigned long>(aap), det, ph, ctx_len, key_id ? key_id : "NULL", data_len,
               static_cast<void*>(signature), static_cast<void*>(signature_len));
  (void)key_alg;
  if (session == nullptr) return VQ_REFUSE(session, D_INVALID_CONTEXT, "Invalid session.", nullptr);
  // The request code comes from code in this library and not from the user, so a wrong one is
  // reported as an internal error.
  if (aap != VQ_REQ_MLDSA_SIGN && aap != VQ_REQ_SLHDSA_SIGN)
    return VQ_REFUSE(session, D_INTERNAL_ERROR, "Invalid aap.", nullptr);
  if (det > 1) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid det value.", nullptr);
  if (ph > 1) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid ph value.", nullptr);
  VQ_RETURN_IF_ERROR(CheckPqcCtx(ctx, ctx_len));
  // An empty message is refused here, though Mod_Core_Eddsa_Sign accepts one. For a wrapped digest
  // the limit counts the bytes put before the digest too.
  if (data_len == 0 || data_len > kMaxSignMessageLen)
    return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, "Invalid data.", nullptr);
  if (data == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid data.", nullptr);
  if (signature_len == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid sig_len.", nullptr);
  vq::wire::Request req(aap);
  // ctx_len tells how much of the context field counts. If it is not 0, ctx must point to a full
  // array of sizeof(PQC_KEY_INFO::ctx) bytes, because the whole array is read however short the
  // context is.
  req.U8(det).U8(ph).U8(ctx_len);
  // The whole context field goes out once a context is set.
  if (ctx_len) req.Bytes(ctx, sizeof(PQC_KEY_INFO::ctx));
  else req.Zeros(sizeof(PQC_KEY_INFO::ctx));
  req.IdField(key_id, VQ_OBJ_FQN_FIELD).Trailing(data, data_len);
  int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{signature, signature_len});
  VQ_LOG_STEP(session, nullptr, "sig_len=%u", *signature_len);
  return NonEmptySignature(session, rv, *signature_len);
}

// Signs in one of two ways. Either the engine's RSA signer gets the hash and the key's padding id,
// and its reply is checked for size and value; or the hash is placed in the signature buffer and
// RSAPrivateEncrypt turns it into the signature there. NO_HASH_OID always leads to the second way,
// whatever the legacy settings say.
int SignRsa(tag_KEY_CTX* key, DWORD hash_alg, const BYTE* hash, DWORD hash_len, BYTE* signature,
            DWORD* signature_len, DWORD flags) {
  SESSION_CTX* ctx = AsSession(key->hSession);
  const bool no_oid = (flags & NO_HASH_OID) != 0;
  // Any one of these rules out the local path for a call without NO_HASH_OID. A kPadPkcs1 key on a
  // session that is not HTTP, with the global switch and the flag both off, still takes it; the
  // same key with another padding does not.
  const bool legacy_off = g_bDisableLegacyMode != 0 || (flags & DISABLE_LEGACY_SIGN) != 0 || IsHttpEngine(ctx) ||
                          (key->dwPadding != kPadPkcs1 && !no_oid);
  VQ_LOG_STEP(key->hSession, nullptr, "disable_legacy_mode=%d", legacy_off ? 1 : 0);
  // Tested before either path, since both need room for a full key-sized signature. The caller
  // gets the needed size back and can call again.
  if (*signature_len < key->dwKeySize) {
    VQ_LOG_ERROR(key->hSession, D_MORE_DATA, "Buffer too small.", "sig_len=%u expected_sig_len=%u", *signature_len,
                 key->dwKeySize);
    *signature_len = key->dwKeySize;
    return D_MORE_DATA;
  }
  if (legacy_off && !no_oid) {
    auto slot = ctx != nullptr && ctx->engine != nullptr ? ctx->engine->ModCoreRsaSign : nullptr;
    // The native table may not carry the signer yet; it is this one.
    if (slot == nullptr && !IsHttpEngine(ctx)) slot = ModCoreRsaSign;
    if (slot == nullptr) {
      VQ_LOG_ERROR(key->hSession, D_NOT_IMPLEMENTED, "No RSA signer for this session.", nullptr);
      return D_NOT_IMPLEMENTED;
    }
    // The signer's hash parameter is not const, so it gets a copy and the caller's buffer cannot
    // be changed through it.
    BYTE hash_copy[kMaxSignHashLen];
    if (hash_len > sizeof(hash_copy)) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid hash data len.", "hash_data_len=%u", hash_len);
      return D_INVALID_DATA_LENGTH;
    }
    if (hash_len) memcpy(hash_copy, hash, hash_len);
    SigBound bound;
    // The bound is fetched before signing: if it cannot be had, the call ends without asking for a
    // signature that could not be checked.
    VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
    int rv = slot(key->hSession, key->szKeyId, key->dwPadding, static_cast<BYTE>(hash_alg), hash_copy, hash_len,
                  signature, signature_len);
    // The buffer holds the key size, so a reply that did not fit is too long as well.
    VQ_RETURN_IF_ERROR(FixedSizeSignature(key->hSession, rv, *signature_len, key->dwKeySize));
    // Runs after the size check, so the length passed on is the key's size. The padding check
    // comes last, on a value already known to fit the key.
    VQ_RETURN_IF_ERROR(CheckSignatureOfKey(key, &bound, signature, *signature_len));
    return CheckPaddedRsaValue(key->hSession, signature, *signature_len);
  }
  // This is a range test on the numeric ids, so it depends on their order: an id added between
  // ALG_MD5 and ALG_SHA2_224 would be accepted here as well.
  if (!no_oid && !(hash_alg >= ALG_MD5 && hash_alg <= ALG_SHA2_224)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_HASH, "Invalid hash alg for legacy sign operation.", "hash_alg=%u",
                 hash_alg);
    return D_INVALID_HASH;
  }
  // Keeps the copy below inside the caller's buffer, whose capacity *signature_len still holds at
  // this point.
  if (hash_len > *signature_len) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length. (KEY - 11).", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  // memmove, because a caller may pass the same or an overlapping buffer for hash and signature.
  if (hash_len) memmove(signature, hash, hash_len);
  const DWORD selector = no_oid ? 0 : GetHashOIDFromAlgId(static_cast<int>(hash_alg));
  DWORD len = hash_len;
  // The buffer is input and output at once: len is the number of data bytes in it and
  // *signature_len its capacity, so the latter may be overwritten only after this call.
  VQ_RETURN_IF_ERROR(RSAPrivateEncrypt(key, kRsaBlockType1, signature, &len, *signature_len, selector));
  *signature_len = key->dwKeySize;
  return D_SUCCESS;
}

// Picks the signer by the key's algorithm. For EdDSA, and for ML-DSA and SLH-DSA with
// ALG_IDENTITY_FUNC and ph 0, the hash argument is really the message. Size queries with a null
// signature are answered by SignHashHandle and SignHashedData before they come here.
int SignHash(HKEYCTX hKey, DWORD hash_alg, const BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len,
             DWORD flags) {
  tag_KEY_CTX* key = AsKey(hKey);
  VQ_LOG_ENTRY(key ? key->hSession : nullptr,
               "key_ptr=%p hash_alg=%u hash_ptr=%p hash_len=%u signature_ptr=%p signature_len=%u flags=%u", hKey,
               hash_alg, static_cast<const void*>(hash), hash_len, static_cast<void*>(signature),
               signature_len ? *signature_len : 0u, flags);
  if (key == nullptr) return D_INVALID_KEY;
  if (signature_len == nullptr || (hash == nullptr && hash_len != 0)) return D_INVALID_PARAM;
  const DWORD alg = key->dwKeyAlgId;
  if (IsRSAPrivKey(alg)) return SignRsa(key, hash_alg, hash, hash_len, signature, signature_len, flags);
  if (IsECCPrivKey(alg)) {
    // Only the SIGN_ECC_P11_FORMAT bit is passed on; the other flags have no say in an ECC
    // signature.
    return Mod_Core_Ecc_Sign(key->hSession, key->szKeyId, alg, static_cast<WORD>(hash_alg), hash, hash_len,
                             flags & SIGN_ECC_P11_FORMAT, signature, signature_len);
  }
  if (IsEdDSAPrivKey(alg)) return SignEddsa(key, hash_alg, hash, hash_len, signature, signature_len);
  if (IsMlDsaPrivKey(alg) || IsSlhDsaPrivKey(alg)) {
    const DWORD aap = IsMlDsaPrivKey(alg) ? VQ_REQ_MLDSA_SIGN : VQ_REQ_SLHDSA_SIGN;
    return SignPqcDsa(key, aap, hash_alg, hash, hash_len, signature, signature_len);
  }
  if (IsDSAPrivKey(alg)) {
    SigBound bound;
    // As in SignRsa, the bound comes first and the finished signature is then held against it, so
    // a failed lookup costs no signing request.
    VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
    VQ_RETURN_IF_ERROR(
        ModCoreDsaSign(key->hSession, key->szKeyId, hash_alg, hash, hash_len, signature, signature_len));
    return CheckSignatureOfKey(key, &bound, signature, *signature_len);
  }
  VQ_LOG_ERROR(key->hSession, D_INVALID_KEY, "Key is not a valid asymmetric algorithm.", "key_type=%u", alg);
  return D_INVALID_KEY;
}

namespace {

// Both public entry points call this before they answer a size query, so a key that cannot sign
// gets an error and not a size.
int CheckSigningKey(tag_KEY_CTX* key) {
  if (key == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_KEY, "Invalid key.", nullptr);
    return D_INVALID_KEY;
  }
  if (!IsAsymSigPrivKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY, "Key is not a valid asymmetric algorithm.", "key_type=%u",
                 key->dwKeyAlgId);
    return D_INVALID_KEY;
  }
  return D_SUCCESS;
}

}  // namespace

// Signs what a hash handle holds: the collected message or the digest, depending on key and hash.
// A null signature asks for the size and returns D_MORE_DATA, where SignHashedData returns
// D_SUCCESS. The query is answered before the hash handle is looked at, so it works without one
// and leaves the hash as it is.
int SignHashHandle(HHASHCTX hHash, HKEYCTX hKey, DWORD flags, BYTE* signature, DWORD* signature_len) {
  tag_KEY_CTX* key = AsKey(hKey);
  VQ_RETURN_IF_ERROR(CheckSigningKey(key));
  if (signature_len == nullptr) return D_INVALID_PARAM;
  if (signature == nullptr) {
    *signature_len = GetAsymEstimatedSigSize(key->dwKeyAlgId);
    VQ_LOG_STEP(key->hSession, "Buffer too small.", nullptr);
    return D_MORE_DATA;
  }
  HASH_CTX* hash = AsHash(hHash);
  if (hash == nullptr) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_HASH, "Invalid hash.", nullptr);
    return D_INVALID_HASH;
  }
  DWORD hash_alg = 0;
  DWORD len = sizeof(hash_alg);
  VQ_RETURN_IF_ERROR(GetHashParam(hash, DHP_ALGID, reinterpret_cast<BYTE*>(&hash_alg), &len));
  if (IsSignHashIdentityHash(key->dwKeyAlgId, hash_alg)) {
    // Only an identity handle collects a message; any other reads as empty.
    const BYTE* msg = hash->bIsIdentityHash ? hash->vecIdentityBuffer.data() : nullptr;
    const DWORD msg_len = hash->bIsIdentityHash ? static_cast<DWORD>(hash->vecIdentityBuffer.size()) : 0;
    // An empty message reaches the signers with length 0: Ed25519 and Ed448 keys sign it, while
    // ModCorePqcSign refuses it with D_INVALID_DATA_LENGTH.
    return SignHash(hKey, hash_alg, msg, msg_len, signature, signature_len, flags);
  }
  BYTE value[kMaxHashValueLen];
  DWORD value_len = sizeof(value);
  // value_len starts as the buffer's capacity, and SignHash takes it afterwards as the digest's
  // length.
  VQ_RETURN_IF_ERROR(GetHashParam(hash, DHP_HASH_VALUE, value, &value_len));
  return SignHash(hKey, hash_alg, value, value_len, signature, signature_len, flags);
}

int SignHashedData(HKEYCTX hKey, const BYTE* hash, DWORD hash_len, int hash_alg, DWORD flags, BYTE* signature,
                   DWORD* signature_len) {
  tag_KEY_CTX* key = AsKey(hKey);
  VQ_RETURN_IF_ERROR(CheckSigningKey(key));
  if (signature_len == nullptr) return D_INVALID_PARAM;
  if (signature == nullptr) {
    *signature_len = GetAsymEstimatedSigSize(key->dwKeyAlgId);
    return D_SUCCESS;
  }
  return SignHash(hKey, static_cast<DWORD>(hash_alg), hash, hash_len, signature, signature_len, flags);
}

// Signs many blocks in one request and in place. The buffer starts with
// VQ_ASYM_ENC_ATTACHED_HEADER bytes, followed by block_count blocks of dwKeySize bytes each, and
// the caller must provide all of it. After a failure the blocks may already have been overwritten,
// so their content is usable only on D_SUCCESS.
int BatchSign(HKEYCTX hKey, BYTE* blocks, DWORD block_count) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (blocks == nullptr || block_count == 0) return D_INVALID_PARAM;
  if (key->dwKeySize == 0) return D_INVALID_KEY;
  // Computed in 64 bits because the 32-bit product could wrap: 65536 blocks of 65536 bytes would
  // come out as 0 and pass the limit.
  const uint64_t total = static_cast<uint64_t>(key->dwKeySize) * block_count + VQ_ASYM_ENC_ATTACHED_HEADER;
  if (total > INT32_MAX) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Batch too large.", "key_size=%u block_count=%u",
                 key->dwKeySize, block_count);
    return D_INVALID_DATA_LENGTH;
  }
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKey(key, &bound));
  VQ_RETURN_IF_ERROR(Mod_Core_Asym_Enc(key->hSession, key->szKeyId, key->dwKeySize, block_count, blocks, TRUE,
                                       D_MALFORMED_SIGNATURE));
  // Each signature is checked on its own, past the header. The first one out of bounds fails the
  // whole batch, even if those before it were good.
  const BYTE* block = blocks + VQ_ASYM_ENC_ATTACHED_HEADER;
  for (DWORD i = 0; i < block_count; ++i, block += key->dwKeySize)
    VQ_RETURN_IF_ERROR(CheckSignatureOfKey(key, &bound, block, key->dwKeySize));
  return D_SUCCESS;
}

namespace {

// Bytes of a big-endian number without its leading zero bytes.
size_t Magnitude(const BYTE* p, size_t len) {
  while (len > 0 && *p == 0) ++p, --len;
  // A number made only of zero bytes has length 0; 00 00 7F has length 1.
  return len;
}

}  // namespace

// Signs with a key known only by its name, so the reply is judged by the bound looked up for that
// name. On success *signature is a block from Malloc that the caller must release. After the
// argument checks *signature is null on every failure, and *signature_len is written only on
// success.
int PowerSignHash(HSESSIONCTX hSession, const char* key_id, int hash_alg, DWORD data_len, const BYTE* data,
                  DWORD* signature_len, BYTE** signature) {
  if (hSession == nullptr) return D_INVALID_CONTEXT;
  if (signature_len == nullptr || signature == nullptr) return D_INVALID_PARAM;
  *signature = nullptr;
  if (data_len == 0) {
    VQ_LOG_ERROR(hSession, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (data == nullptr) return D_INVALID_PARAM;
  // Leaves room for the request's fixed part, so that the sum of both stays within a signed 32-bit
  // length.
  if (data_len > INT32_MAX - sizeof(POWER_SIGN)) return D_INVALID_DATA_LENGTH;
  vq::wire::Request req(VQ_REQ_POWER_SIGN);
  req.IdField(key_id, VQ_OBJ_ID_FIELD).U8(static_cast<BYTE>(hash_alg)).U32(data_len).Trailing(data, data_len);
  std::vector<BYTE> payload;
  int rv = vq::wire::Exchange(hSession, req, vq::wire::Grow{&payload});
  VQ_RETURN_IF_ERROR(NonEmptySignature(hSession, rv, static_cast<DWORD>(payload.size())));
  const DWORD got = static_cast<DWORD>(payload.size());
  // Only the key's name comes with the call: what its signature must be is
  // the named key's bound, kept by the process (read once, and again only
  // when a signature falls outside it: the name may hold another key now).
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKeyName(hSession, key_id, &bound));
  // RSA: exactly the modulus's size, a number below it, not zero. ECDSA:
  // one whole DER signature, r and s read once, each in 1..order-1. Against
  // a kept order, r and s both two bytes or more shorter than it are taken
  // as a sign of a key on a smaller curve under the name: its values at or
  // above its own order would lie below the kept one, and the kept key
  // makes such a pair once in 2^18 signatures or fewer (P-521).
  const auto judge = [&](const SigBound& b, bool kept) {
    // Gives one of three verdicts: D_SUCCESS, D_MALFORMED_SIGNATURE for a wrong size or form,
    // D_INVALID_RESPONSE for a well-formed value outside the bound. Nothing is logged here, as a
    // first bad verdict may only mean that the kept bound is out of date.
    if (b.kind == SigBound::kRsa) {
      if (got != b.number.size()) return D_MALFORMED_SIGNATURE;
      return IsSignatureValueInRange(b, payload.data(), got) ? D_SUCCESS : D_INVALID_RESPONSE;
    }
    const BYTE *r = nullptr, *s = nullptr;
    size_t r_len = 0, s_len = 0;
    if (!ReadEcdsaDerValues(payload.data(), got, &r, &r_len, &s, &s_len) || r_len == 0 || s_len == 0 ||
        r_len > b.number.size() || s_len > b.number.size())
      return D_MALFORMED_SIGNATURE;
    // With a kept 32-byte order, values of 28 bytes from a 224-bit curve give 28 + 2 <= 32 and
    // force a fresh look at the key. If just one of the two has 31 bytes, 31 + 2 = 33 and the
    // normal range check decides.
    if (kept && std::max(Magnitude(r, r_len), Magnitude(s, s_len)) + 2 <= b.number.size()) return D_INVALID_RESPONSE;
    return AreRsInRange(b, r, r_len, s, s_len) ? D_SUCCESS : D_INVALID_RESPONSE;
  };
  int verdict = judge(bound, true);
  if (verdict != D_SUCCESS) {
    SigBound fresh;
    // The last argument asks for the bound to be read again instead of taken from the process's
    // store. The second judgement passes kept as false, so a rare pair of short values that the
    // key really made is now accepted if it is in range.
    VQ_RETURN_IF_ERROR(SigBoundOfKeyName(hSession, key_id, &fresh, true));
    bound = std::move(fresh);
    verdict = judge(bound, false);
  }
  if (verdict == D_MALFORMED_SIGNATURE) {
    VQ_LOG_ERROR(hSession, D_MALFORMED_SIGNATURE, "Signature of a form the key cannot make.",
                 "sig_len=%u key=%s bound_len=%zu", got, bound.kind == SigBound::kRsa ? "rsa" : "ecdsa",
                 bound.number.size());
    return D_MALFORMED_SIGNATURE;
  }
  // Out of range even for the fresh bound: the shared check goes over the same bytes again and
  // supplies the error returned.
  if (verdict != D_SUCCESS) return CheckSignatureValue(hSession, bound, payload.data(), got);
  if (bound.kind == SigBound::kRsa) VQ_RETURN_IF_ERROR(CheckPaddedRsaValue(hSession, payload.data(), got));
  // The payload vector dies with this call, so the caller gets a copy. Its size cannot be 0 here,
  // because NonEmptySignature has already refused an empty reply.
  BYTE* out = static_cast<BYTE*>(Malloc(static_cast<DWORD>(payload.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", "requested_size=%u",
                 static_cast<DWORD>(payload.size()));
    return D_MEMORY_ALLOC;
  }
  memcpy(out, payload.data(), payload.size());
  *signature = out;
  *signature_len = static_cast<DWORD>(payload.size());
  return D_SUCCESS;
}
