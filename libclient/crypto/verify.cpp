// SPDX-License-Identifier: Apache-2.0
// verify.cpp - what DVerifySignature does, by its three roads.
#include "crypto/verify.h"

#include <algorithm>
#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/hash_ctx.h"
#include "crypto/offline_crypto.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "crypto/sign.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"

namespace {

constexpr DWORD kExportPubKeyFlag = 0x80000000u;
constexpr DWORD kPubKeyFetchLen = 2048;

// The session is checked first because the error line for a bad id is logged against it.
// CheckFQNKeyId hands its reason back through rv, which still holds D_SUCCESS on entry, so the
// return below relies on that call having replaced it.
int CheckSessionAndKeyId(HSESSIONCTX session, const char* key_id) {
  int rv = CheckSession(session);
  if (rv != D_SUCCESS) return rv;
  if (!CheckFQNKeyId(key_id, rv, false)) {
    // The precision limits what is printed of an id that has just failed its check, and a null id
    // is swapped for a word because %s needs a real string.
    VQ_LOG_ERROR(session, rv, "Invalid key id.", "key_id=\"%.50s\"", key_id ? key_id : "NULL");
    return rv;
  }
  return D_SUCCESS;
}

// A verification answers with a bare status. Valid is a reply header of this
// request (code 0, or the request's own code) with nothing behind it; a
// refusal is the HSM's error reply. Anything else (a header-only form, a
// notification, a payload) is no verdict and never reads as valid.
int Verdict(HSESSIONCTX session, const vq::wire::Request& req) {
  vq::wire::ReplyHeader reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CodeOnly{}, {.header = &reply}));
  // For an RSA request (69), a reply with id 0 or 69 and no payload is a valid signature. The same
  // id 69 with 4 payload bytes falls through to D_INVALID_RESPONSE. A failed exchange has already
  // left through the macro above, so this test sees successful exchanges alone.
  if ((reply.id == 0 || reply.id == req.id()) && reply.payload_len == 0) return D_SUCCESS;
  VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "No verdict in the verification reply.", "reply_id=0x%08x payload_len=%u",
               reply.id, reply.payload_len);
  return D_INVALID_RESPONSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Road choice

bool IsUnnamedObj(const tag_KEY_CTX* key) { return key->szKeyId[0] == '\0'; }

// EdDSA answers true whatever the hash algorithm, so a SHA-256 handle paired with an Ed25519 key
// also takes the message branch; the mode checks further down then refuse it. A post-quantum
// public key takes that branch just for an identity handle and otherwise gets the finished hash
// value.
bool IsVerifyHashIdentityHash(const tag_KEY_CTX* key, int hash_alg) {
  if (IsEdDSAKey(key->dwKeyAlgId)) return true;
  return IsPqcSigPubKey(key->dwKeyAlgId) && IsHashIdentityFunc(static_cast<DWORD>(hash_alg));
}

// NO_HASH_OID outranks both reasons for going local. An unnamed RSA key with flags 0 is verified
// offline; the same key with NO_HASH_OID goes to VerifyOnlineSignature, which holds the bare-hash
// check.
bool IsOfflineVerifyOp(const tag_KEY_CTX* key, DWORD flags) {
  return ((flags & OFFLINE_VERIFY) || IsUnnamedObj(key)) && !(flags & NO_HASH_OID);
}

// The RSA case comes first because the bare-hash check sends no verification request and so needs
// no key id in the HSM. An unnamed ECC key with NO_HASH_OID fails both tests and ends as
// D_INVALID_KEY.
bool IsVerifyOnlineKeySupported(const tag_KEY_CTX* key, DWORD flags) {
  if (IsRSAKey(key->dwKeyAlgId) && (flags & NO_HASH_OID)) return true;
  return !IsUnnamedObj(key) && !(flags & OFFLINE_VERIFY);
}

// For classes other than RSA the flag does not select this check: a named ECC key with NO_HASH_OID
// still sends an ordinary request 70.
bool IsVerifyLegacyHashWithNoOid(const tag_KEY_CTX* key, DWORD flags) {
  return IsRSAKey(key->dwKeyAlgId) && (flags & NO_HASH_OID);
}

// Only RSA keeps the padding set on the key. DSA and ECC get 0, which LibAsymPadAlg2AAPAlg later
// turns into a wire code. On false, aap and padding are left as they were, so the caller must test
// the result before using them.
bool VerifyAapFromKeyAlgId(DWORD key_alg, DWORD key_padding, DWORD& aap, DWORD& padding) {
  if (IsRSAKey(key_alg)) {
    aap = VQ_REQ_RSA_VERIFY;
    padding = key_padding;
  } else if (IsDSAKey(key_alg)) {
    aap = VQ_REQ_DSA_VERIFY;
    padding = 0;
  } else if (IsECCKey(key_alg)) {
    aap = VQ_REQ_ECDSA_VERIFY;
    padding = 0;
  } else {
    return false;
  }
  return true;
}

// Any code other than ECDSA gets the larger limit, even an unknown one, so the caller has to
// validate the code first, as CheckCoreRsaEccVerifyParams does.
DWORD MaxSigLenFromVerifyAap(DWORD aap) {
  // A DSA signature may reach 1152 bytes, but the record has room for 1024:
  // a longer one is refused rather than written past the field.
  return aap == VQ_REQ_ECDSA_VERIFY ? kVerifyMaxEccSigLen : kVerifyMaxSigLen;
}

bool IsValidPqcVerifyAap(DWORD aap) { return aap == VQ_REQ_MLDSA_VERIFY || aap == VQ_REQ_SLHDSA_VERIFY; }

// ---------------------------------------------------------------------------
// Request senders

int CheckCoreRsaEccVerifyParams(HSESSIONCTX session, DWORD aap, const char* key_id, DWORD, BYTE, const BYTE* hash,
                                DWORD hash_len, const BYTE* signature, DWORD signature_len) {
  VQ_RETURN_IF_ERROR(CheckSessionAndKeyId(session, key_id));
  if (aap != VQ_REQ_RSA_VERIFY && aap != VQ_REQ_ECDSA_VERIFY && aap != VQ_REQ_DSA_VERIFY) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid AAP id.", "aap=%u", aap);
    return D_INVALID_PARAM;
  }
  // This bound also protects the record layout: ModCoreRsaEccVerify fills the hash field with
  // kVerifyMaxHashLen - hash_len zeros, an unsigned subtraction that would wrap for a longer hash.
  // A 32-byte hash leaves 32 zeros.
  if (hash_len > kVerifyMaxHashLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid hash data length.",
                 "hash_data_len=%u max_hash_data_len=%zu", hash_len, static_cast<size_t>(kVerifyMaxHashLen));
    return D_INVALID_DATA_LENGTH;
  }
  if (hash == nullptr || hash_len == 0 || signature == nullptr || signature_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid hash data or signature.", nullptr);
    return D_INVALID_PARAM;
  }
  // The limit depends on the request code: 321 bytes are refused for ECDSA but accepted for RSA
  // and DSA, which stop at 1024.
  const DWORD max_sig = MaxSigLenFromVerifyAap(aap);
  if (signature_len > max_sig) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid signature length.", "signature_len=%u max_signature_len=%u",
                 signature_len, max_sig);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

int ModCoreRsaEccVerify(HSESSIONCTX session, DWORD aap, const char* key_id, DWORD padding, BYTE hash_alg,
                        const BYTE* hash, DWORD hash_len, const BYTE* signature, DWORD signature_len) {
  VQ_RETURN_IF_ERROR(CheckCoreRsaEccVerifyParams(session, aap, key_id, padding, hash_alg, hash, hash_len, signature,
                                                 signature_len));
  // The record has no room for the PSS-with-digest-length mark; it is not sent.
  DWORD unused_flags = 0;
  vq::wire::Request req(aap);
  // The layout is fixed up to the signature: 50 bytes of id, one of padding, one of hash algorithm
  // and 64 of hash, 116 in all. The signature comes last without fill, so a 256-byte RSA signature
  // makes 372 bytes. The hash is followed by zeros to keep the signature at offset 116 whatever
  // the digest size.
  req.IdField(key_id, VQ_OBJ_FQN_FIELD)
      .U8(LibAsymPadAlg2AAPAlg(padding, unused_flags))
      .U8(hash_alg)
      .Bytes(hash, hash_len)
      .Zeros(kVerifyMaxHashLen - hash_len)
      .Bytes(signature, signature_len);
  return Verdict(session, req);
}

int CheckCoreEdDsaVerifyParams(HSESSIONCTX session, const char* key_id, BYTE hash_alg, const BYTE* signature,
                               DWORD signature_len, const BYTE* message, DWORD message_len) {
  VQ_RETURN_IF_ERROR(CheckSessionAndKeyId(session, key_id));
  // EdDSA needs the message itself. Testing the mode before the message means that a digest
  // handle, which arrives here with an empty message, is reported as a wrong mode rather than as
  // missing data.
  if (!IsHashIdentityFunc(hash_alg)) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid mode.", "mode=%u", static_cast<unsigned>(hash_alg));
    return D_INVALID_PARAM;
  }
  if (message_len > kVerifyMaxMessageLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u max_data_len=%zu", message_len,
                 static_cast<size_t>(kVerifyMaxMessageLen));
    return D_INVALID_DATA_LENGTH;
  }
  // Keeps the zero fill in ModCoreEdDsaVerify from wrapping, since it is computed as
  // kEdDsaVerifyMaxSigLen - signature_len.
  if (signature_len > kEdDsaVerifyMaxSigLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid signature length.",
                 "signature_len=%u max_signature_len=%zu", signature_len,
                 static_cast<size_t>(kEdDsaVerifyMaxSigLen));
    return D_INVALID_DATA_LENGTH;
  }
  if (message == nullptr || message_len == 0 || signature == nullptr || signature_len == 0) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid data or signature.", nullptr);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int ModCoreEdDsaVerify(HSESSIONCTX session, const char* key_id, BYTE hash_alg, const BYTE* signature,
                       DWORD signature_len, const BYTE* message, DWORD message_len) {
  VQ_RETURN_IF_ERROR(
      CheckCoreEdDsaVerifyParams(session, key_id, hash_alg, signature, signature_len, message, message_len));
  vq::wire::Request req(VQ_REQ_EDDSA_VERIFY);
  // The checked hash_alg is not sent; a constant 0 takes that byte. The signature field has a
  // fixed 256 bytes, so a 64-byte signature is followed by 192 zeros and the message starts at 50
  // + 1 + 256 = 307. An 11-byte message gives a length of 318.
  req.IdField(key_id, VQ_OBJ_FQN_FIELD)
      .U8(0)
      .Bytes(signature, signature_len)
      .Zeros(kEdDsaVerifyMaxSigLen - signature_len)
      .Trailing(message, message_len);
  return Verdict(session, req);
}

// No session is passed in, so the errors here are logged without one, and CheckCorePqcVerifyParams
// logs the failure again with its session. The upper limit of 49856 also makes the 16-bit
// signature length in ModCorePqcVerify lossless.
int CheckPqcVerifySigParam(DWORD signature_len, const BYTE* signature) {
  if (signature == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid signature.", "sig=NULL");
    return D_INVALID_PARAM;
  }
  if (signature_len > kPqcVerifyMaxSigLen) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid signature length.", "sig_len=%u max_sig_len=%u",
                 signature_len, kPqcVerifyMaxSigLen);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

int CheckCorePqcVerifyParams(HSESSIONCTX session, DWORD aap, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                             const char* key_id, DWORD message_len, const BYTE* message, DWORD signature_len,
                             const BYTE* signature) {
  VQ_RETURN_IF_ERROR(CheckSessionAndKeyId(session, key_id));
  // This is an internal error rather than a bad parameter because the request code is picked by
  // VerifyOnlineSignature from the key's algorithm, not supplied with the signature.
  if (!IsValidPqcVerifyAap(aap)) {
    VQ_LOG_ERROR(session, D_INTERNAL_ERROR, "Invalid AAP.", "aap=%u", aap);
    return D_INTERNAL_ERROR;
  }
  if (det > 1) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid det value.", "det=%u", static_cast<unsigned>(det));
    return D_INVALID_PARAM;
  }
  if (ph > 1) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid ph value.", "ph=%u", static_cast<unsigned>(ph));
    return D_INVALID_PARAM;
  }
  // An absent context is legal as long as its length is 0; the sender then writes the whole
  // context field as zeros.
  if (ctx_len > 0 && ctx == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid context.", nullptr);
    return D_INVALID_PARAM;
  }
  if (message_len == 0 || message_len > kVerifyMaxMessageLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid data.", "data_len=%u", message_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (message == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid data.", nullptr);
    return D_INVALID_PARAM;
  }
  int rv = CheckPqcVerifySigParam(signature_len, signature);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Invalid signature.", nullptr);
  return rv;
}

int ModCorePqcVerify(HSESSIONCTX session, DWORD aap, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                     const char* key_id, DWORD message_len, const BYTE* message, DWORD signature_len,
                     const BYTE* signature) {
  VQ_RETURN_IF_ERROR(CheckCorePqcVerifyParams(session, aap, det, ph, ctx_len, ctx, key_id, message_len, message,
                                              signature_len, signature));
  vq::wire::Request req(aap);
  // The context is filled up to its full field so that the key id keeps a fixed place. ctx_len
  // goes out ahead of it, which tells the context bytes from the fill.
  req.U8(det).U8(ph).U8(ctx_len).Bytes(ctx, ctx_len).Zeros(sizeof(PQC_KEY_INFO::ctx) - ctx_len);
  // Two parts of variable size follow, so both lengths are written before them. The fixed part is
  // 314 bytes; an 11-byte message and a 2420-byte signature give 314 + 11 + 2420 = 2745.
  req.IdField(key_id, VQ_OBJ_FQN_FIELD).U32(message_len).U16(static_cast<uint16_t>(signature_len));
  req.Trailing(message, message_len).Trailing(signature, signature_len);
  return Verdict(session, req);
}

// ---------------------------------------------------------------------------
// Roads

int VerifyRSANoOIDSignature(tag_KEY_CTX* key, const BYTE* hash, DWORD hash_len, const BYTE* signature,
                            DWORD signature_len) {
  if (signature == nullptr || signature_len == 0) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_PARAM, "Invalid signature.", nullptr);
    return D_INVALID_PARAM;
  }
  // RSAPublicDecrypt works in place, so the signature is copied to keep the caller's buffer
  // untouched. The size check must precede the memcpy, as this array is all the room there is.
  BYTE block[kVerifyMaxSigLen] = {};
  if (signature_len > sizeof(block)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid signature length.",
                 "signature_len=%u max_signature_len=%zu", signature_len, sizeof(block));
    return D_INVALID_DATA_LENGTH;
  }
  memcpy(block, signature, signature_len);
  DWORD len = signature_len;
  // On entry len is the signature length and on success it is the length of the recovered data. A
  // damaged signature often fails right here, because its block no longer has valid type 1
  // padding, and that code is returned instead of D_INVALID_SIGNATURE.
  int rv = RSAPublicDecrypt(key, kRsaBlockType1, block, &len, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, rv, "Failed to decrypt signature.", nullptr);
    return rv;
  }
  // Comparing lengths first keeps memcmp inside the recovered data and rejects signatures that
  // wrap the hash in a DigestInfo. For SHA-256 such a block holds 51 bytes against the expected
  // 32.
  if (len != hash_len) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_SIGNATURE, "Invalid sinagnature hash size.",
                 "hash_len=%u hash_len_expected=%u", len, hash_len);
    return D_INVALID_SIGNATURE;
  }
  if (hash_len > 0 && memcmp(block, hash, hash_len) != 0) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_SIGNATURE, "Invalid signature content.", nullptr);
    return D_INVALID_SIGNATURE;
  }
  return D_SUCCESS;
}

int VerifyOfflineSignature(const tag_KEY_CTX* key, int hash_alg, const BYTE* message, DWORD message_len,
                           const BYTE* signature, DWORD signature_len, DWORD flags) {
  HSESSIONCTX session = key->hSession;
  if (IsEdDSAKey(key->dwKeyAlgId) && !IsHashIdentityFunc(static_cast<DWORD>(hash_alg))) {
    // EdDSA signs the message itself, which only an identity handle collects.
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid mode.", "mode=%d", hash_alg);
    return D_INVALID_PARAM;
  }
  BYTE fetched[kPubKeyFetchLen] = {};
  const BYTE* pub = key->KeyData.pbData;
  DWORD pub_len = key->KeyData.dwLength;
  // A private-key handle, or one without local key bytes, gets its public key through an export on
  // each call; nothing is kept in the handle. A local public-key handle uses its own bytes and
  // skips the export.
  if (IsAsymSigPrivKey(key->dwKeyAlgId) || key->KeyData.pbData == nullptr) {
    pub_len = sizeof(fetched);
    VQ_RETURN_IF_ERROR(
        ExportPlainTextKey(const_cast<tag_KEY_CTX*>(key), fetched, &pub_len, FALSE, kExportPubKeyFlag));
    pub = fetched;
  }
  // The public flag is added because a private-key handle carries the private algorithm id while
  // pub now holds public bytes. For an id that already has the flag the OR changes nothing.
  return OfflineSignatureVerify(static_cast<DWORD>(hash_alg), key->dwKeyAlgId | ALG_PUB_KEY_FLAG, key->dwPadding,
                                pub, pub_len, message, message_len, signature, signature_len, flags);
}

int VerifyPqcDsaSignature(const tag_KEY_CTX* key, DWORD aap, int hash_alg, const BYTE* message, DWORD message_len,
                          const BYTE* signature, DWORD signature_len, DWORD) {
  // The prepared message is returned as a pointer and may refer to this array, so the array has to
  // stay in scope until ModCorePqcVerify has sent the request.
  BYTE work[kPqcMsgWorkLen];
  DWORD prepared_len = sizeof(work);
  const BYTE* prepared = nullptr;
  VQ_RETURN_IF_ERROR(CalcPqcDsaMsgBuffer(key->pqc.ph, key->pqc.ctx, key->pqc.ctx_len, static_cast<DWORD>(hash_alg),
                                         message, message_len, work, &prepared_len, &prepared));
  return ModCorePqcVerify(key->hSession, aap, key->pqc.det, key->pqc.ph, key->pqc.ctx_len, key->pqc.ctx,
                          key->szKeyId, prepared_len, prepared, signature_len, signature);
}

int VerifyOnlineSignature(tag_KEY_CTX* key, int hash_alg, const BYTE* message, DWORD message_len,
                          const BYTE* signature, DWORD signature_len, DWORD flags) {
  HSESSIONCTX session = key->hSession;
  VQ_LOG_STEP(session, nullptr, "key_id=\"%.50s\"", key->szKeyId);
  if (!IsVerifyOnlineKeySupported(key, flags)) {
    VQ_LOG_ERROR(session, D_INVALID_KEY, "Key is not an online supported object.", "key_id=\"%.50s\"",
                 key->szKeyId);
    return D_INVALID_KEY;
  }
  const DWORD alg = key->dwKeyAlgId;
  // This has to come before the request codes are chosen: VerifyAapFromKeyAlgId accepts any RSA
  // key and would send request 69 for it. On this path message is the plain hash value.
  if (IsVerifyLegacyHashWithNoOid(key, flags)) {
    if (key->dwPadding != D_PKCS1_PADDING) {
      VQ_LOG_ERROR(session, D_INVALID_PADDING, "Invalid padding for OID operations. Must be D_PKCS1_PADDING.",
                   "padding_type=%u", key->dwPadding);
      return D_INVALID_PADDING;
    }
    return VerifyRSANoOIDSignature(key, message, message_len, signature, signature_len);
  }
  // The public ids alone are matched. A private ML-DSA id passes through the remaining cases and
  // ends as D_INVALID_KEY_ALG.
  if (IsMlDsaPubKey(alg) || IsSlhDsaPubKey(alg)) {
    const DWORD aap = IsMlDsaPubKey(alg) ? VQ_REQ_MLDSA_VERIFY : VQ_REQ_SLHDSA_VERIFY;
    return VerifyPqcDsaSignature(key, aap, hash_alg, message, message_len, signature, signature_len, flags);
  }
  DWORD aap = 0;
  DWORD padding = 0;
  if (VerifyAapFromKeyAlgId(alg, key->dwPadding, aap, padding)) {
    return ModCoreRsaEccVerify(session, aap, key->szKeyId, padding, static_cast<BYTE>(hash_alg), message,
                               message_len, signature, signature_len);
  }
  if (IsECXSigKey(alg)) {
    return ModCoreEdDsaVerify(session, key->szKeyId, static_cast<BYTE>(hash_alg), signature, signature_len, message,
                              message_len);
  }
  VQ_LOG_ERROR(session, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_alg=%u", alg);
  return D_INVALID_KEY_ALG;
}

// The hash handle decides what is verified, a digest or the collected message, and the key and
// flags decide where. Offline verification is tested first; whatever it declines goes to
// VerifyOnlineSignature, which also refuses combinations that fit neither.
int VerifySignatureImpl(HHASHCTX hHash, const BYTE* signature, DWORD signature_len, HKEYCTX hPubKey, DWORD flags) {
  HASH_CTX* hash = AsHash(hHash);
  tag_KEY_CTX* key = AsKey(hPubKey);
  HSESSIONCTX session = key ? key->hSession : nullptr;
  DWORD hash_alg = 0;
  DWORD len = sizeof(hash_alg);
  VQ_RETURN_IF_ERROR(GetHashParam(hash, DHP_ALGID, reinterpret_cast<BYTE*>(&hash_alg), &len));
  BYTE value[kMaxHashValueLen] = {};
  // The defaults serve the digest branch: message already points at value, and message_len goes
  // into GetHashParam as the capacity and comes back as the digest length. The message branch
  // replaces both.
  const BYTE* message = value;
  DWORD message_len = sizeof(value);
  if (IsVerifyHashIdentityHash(key, static_cast<int>(hash_alg))) {
    // Only an identity handle collects a message; any other reads as empty.
    message = hash->vecIdentityBuffer.data();
    // Taking the smaller of the recorded length and the buffer's real size keeps the read inside
    // the vector. With a recorded length of 11 and 11 bytes held, the message length is 11.
    message_len = hash->bIsIdentityHash
                      ? static_cast<DWORD>(std::min<size_t>(hash->dwHashLen, hash->vecIdentityBuffer.size()))
                      : 0;
  } else {
    VQ_RETURN_IF_ERROR(GetHashParam(hash, DHP_HASH_VALUE, value, &message_len));
  }
  VQ_LOG_STEP(session, nullptr, "hash_alg=%d padding=%lu", static_cast<int>(hash_alg),
              static_cast<unsigned long>(key->dwPadding));
  if (IsOfflineVerifyOp(key, flags)) {
    return VerifyOfflineSignature(key, static_cast<int>(hash_alg), message, message_len, signature, signature_len,
                                  flags);
  }
  return VerifyOnlineSignature(key, static_cast<int>(hash_alg), message, message_len, signature, signature_len,
                               flags);
}
