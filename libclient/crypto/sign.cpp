#include "crypto/sign.h"

#include <cstdint>
#include <cstring>

#include "core/checks.h"
#include "core/config.h"
#include "core/lib_log.h"
#include "crypto/ecc_sig.h"
#include "crypto/hash_ctx.h"
#include "crypto/rsa_ops.h"
#include "crypto/rsa_padding.h"
#include "core/session_context.h"
#include "transport/framing.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "vq_memory.h"

namespace {

constexpr DWORD kMaxSignHashLen = 64;
constexpr DWORD kPadPkcs1 = 4;

struct KeyIdText {
  explicit KeyIdText(const tag_KEY_CTX* key) { memcpy(text, key->szKeyId, KeyIdLen(key)); }
  char text[kKeyIdFieldLen + 1] = {};
};

int DoRecvSignature(HSESSIONCTX session, BYTE* signature, DWORD* signature_len, const char* what) {
  int len = static_cast<int>(*signature_len > INT32_MAX ? INT32_MAX : *signature_len);
  int rv = RecvDataOutAlloc(session, signature, &len, 0);
  if (rv == D_SUCCESS || rv == D_MORE_DATA) *signature_len = static_cast<DWORD>(len);
  if (rv != D_SUCCESS) VQ_LOG_FN(Logger::kError, what, session, Logger::kMid, rv, true, "Can't execute operation.",
                                 nullptr);
  return rv;
}

bool IsHttpEngine(const SESSION_CTX* ctx) {
  return ctx != nullptr && ctx->engine != nullptr && ctx->engine != vq_hsm_engine::GetEngine();
}

bool IsCheckedPqcCtx(const BYTE* ctx, BYTE ctx_len, int& rv) {
  if (ctx_len > 0 && ctx == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_FN(Logger::kError, "CheckPqcCtx", nullptr, Logger::kMid, rv, true, "Invalid context.",
              "ctx_len=%u ctx=NULL", ctx_len);
    return false;
  }
  return true;
}

int SignEddsa(tag_KEY_CTX* key, DWORD hash_alg, const BYTE* data, DWORD data_len, BYTE* signature,
              DWORD* signature_len) {
  if (hash_alg != ALG_IDENTITY_FUNC) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_HASH, "Invalid hash alg for EdDSA signature.", "hash_alg=%u", hash_alg);
    return D_INVALID_HASH;
  }
  KeyIdText id(key);
  int rv = Mod_Core_Eddsa_Sign(key->hSession, id.text, data, data_len, signature, signature_len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Failed eddsa sign!", nullptr);
  return rv;
}

int SignPqcDsa(tag_KEY_CTX* key, DWORD aap, DWORD hash_alg, const BYTE* data, DWORD data_len, BYTE* signature,
               DWORD* signature_len) {
  BYTE work[kPqcMsgWorkLen] = {};
  DWORD work_len = sizeof(work);
  int rv = D_SUCCESS;
  const BYTE* msg = CalcPqcDsaMsgBuffer(key->pqc.ph, key->pqc.ctx, key->pqc.ctx_len, hash_alg, data, data_len, work,
                                        &work_len, rv);
  if (msg == nullptr) {
    VQ_LOG_ERROR(key->hSession, rv, "Error in CalculateHashBuffer.", nullptr);
    return rv;
  }
  KeyIdText id(key);
  rv = ModCorePqcSign(key->hSession, aap, key->dwKeyAlgId, key->pqc.det, key->pqc.ph, key->pqc.ctx_len,
                      key->pqc.ctx, id.text, msg, work_len, signature, signature_len);
  VQ_LOG_STEP(key->hSession, nullptr, "signature_len=%lu", static_cast<unsigned long>(*signature_len));
  return rv;
}

}  // namespace

bool IsSignHashIdentityHash(DWORD key_alg, DWORD hash_alg) {
  if (IsEdDSAPrivKey(key_alg)) return true;
  return (IsMlDsaPrivKey(key_alg) || IsSlhDsaPrivKey(key_alg)) && hash_alg == ALG_IDENTITY_FUNC;
}

int ModCorePkiSign(HSESSIONCTX session, DWORD code, const char* key_id, DWORD padding, DWORD hash_id,
                   const BYTE* hash, DWORD hash_len, BYTE* signature, DWORD* signature_len) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (signature_len == nullptr || (hash == nullptr && hash_len != 0)) return D_INVALID_PARAM;
  const size_t id_len = key_id ? strnlen(key_id, VQ_OBJ_FQN_FIELD + 1) : 0;
  if (id_len == 0 || id_len > VQ_OBJ_FQN_FIELD) {
    VQ_LOG_ERROR(session, D_INVALID_KEY_ID, "Invalid key id.", nullptr);
    return D_INVALID_KEY_ID;
  }
  if (!IsHash(hash_id)) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash alg for signature.", "hash_alg=%u", hash_id);
    return D_INVALID_HASH;
  }
  if (hash_len > kMaxSignHashLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid hash data len.", "hash_data_len=%u max_hash_data_len=%zu",
                 hash_len, static_cast<size_t>(kMaxSignHashLen));
    return D_INVALID_DATA_LENGTH;
  }
  CoreRsaSign req{};
  DWORD len_flags = 0;
  req.header = MSG_HEADER(code, sizeof(CoreRsaSign) - sizeof(MSG_HEADER));
  memcpy(req.id, key_id, id_len);
  req.padding_type = LibAsymPadAlg2AAPAlg(padding, len_flags);
  req.header.dwPayloadLen |= len_flags;
  req.hash_mode = static_cast<BYTE>(hash_id);
  if (hash_len) memcpy(req.hash_data, hash, hash_len);
  VQ_LOG_STEP(session, nullptr, "code=%u key_id=\"%s\" padding_type=%u hash_mode=%u hash_len=%u", code, key_id,
              req.padding_type, req.hash_mode, hash_len);
  int rv = SendData(session, &req, sizeof(req));
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  return DoRecvSignature(session, signature, signature_len, "ModCorePkiSign");
}

int ModCoreRsaSign(HSESSIONCTX session, const char* key_id, DWORD padding, BYTE hash_id, BYTE* hash,
                   DWORD hash_len, BYTE* signature, DWORD* signature_len) {
  return ModCorePkiSign(session, VQ_REQ_RSA_SIGN, key_id, padding, hash_id, hash, hash_len, signature,
                        signature_len);
}

int ModCoreDsaSign(HSESSIONCTX session, const char* key_id, DWORD hash_id, const BYTE* hash, DWORD hash_len,
                   BYTE* signature, DWORD* signature_len) {
  return ModCorePkiSign(session, VQ_REQ_DSA_SIGN, key_id, 0, hash_id, hash, hash_len, signature, signature_len);
}

int Mod_Core_Eddsa_Sign(HSESSIONCTX session, const char* key_id, const BYTE* data, DWORD data_len,
                        BYTE* signature, DWORD* signature_len) {
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (signature_len == nullptr || (data == nullptr && data_len != 0)) return D_INVALID_PARAM;
  const size_t id_len = key_id ? strnlen(key_id, VQ_OBJ_FQN_FIELD + 1) : 0;
  if (id_len == 0 || id_len > VQ_OBJ_FQN_FIELD) {
    VQ_LOG_ERROR(session, D_INVALID_KEY_ID, "Invalid key id.", nullptr);
    return D_INVALID_KEY_ID;
  }
  if (data_len > kMaxSignMessageLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid EdDSA data len.", "data_len=%u max_data_len=%u", data_len,
                 kMaxSignMessageLen);
    return D_INVALID_DATA_LENGTH;
  }
  CoreEddsaSign req{};
  req.header = MSG_HEADER(VQ_REQ_EDDSA_SIGN, sizeof(CoreEddsaSign) - sizeof(MSG_HEADER) + data_len);
  memcpy(req.id, key_id, id_len);
  req.mode = 0;
  VQ_LOG_STEP(session, nullptr, "key_id=\"%s\" mode=%u data_len=%u", key_id, req.mode, data_len);
  int rv = SendData(session, &req, sizeof(req));
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send data header.", nullptr);
    return rv;
  }
  if (data_len != 0) {
    rv = SendData(session, data, static_cast<int>(data_len));
    if (rv < 0) {
      VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
      return rv;
    }
  }
  return DoRecvSignature(session, signature, signature_len, "Mod_Core_Eddsa_Sign");
}

const BYTE* CalcPqcDsaMsgBuffer(BYTE ph, const BYTE* ctx, BYTE ctx_len, DWORD hash_alg, const BYTE* data,
                                DWORD data_len, BYTE* work, DWORD* work_len, int& rv) {
  rv = D_SUCCESS;
  auto fail = [&](int code, const char* msg) -> const BYTE* {
    rv = code;
    if (msg) VQ_LOG_FN(Logger::kError, "CheckPqcDsaMsgBufferParams", nullptr, Logger::kMid, code, true, msg, nullptr);
    VQ_LOG_FN(Logger::kError, "CalcPqcDsaMsgBuffer", nullptr, Logger::kMid, code, true,
              "Error in CheckPqcDsaMsgBufferParams.", nullptr);
    return nullptr;
  };
  if (work_len == nullptr) return fail(D_INVALID_PARAM, "Invalid work buffer.");
  if (!IsCheckedPqcCtx(ctx, ctx_len, rv)) return fail(rv, "Error in CheckPqcCtx.");
  if (ph != 0) {
    if (data == nullptr) return fail(D_INVALID_PARAM, "Invalid hash.");
    if (data_len == 0) return fail(D_INVALID_DATA_LENGTH, "Invalid hash length.");
    if (hash_alg != ALG_IDENTITY_FUNC) {
      const DWORD expected = GetHashLen(static_cast<int>(hash_alg));
      if (expected == 0) return fail(D_INVALID_ALG_ID, "Invalid hash alg.");
      if (data_len != expected) return fail(D_INVALID_DATA_LENGTH, "Invalid hash length.");
      const auto& oid = GetHashOid(hash_alg);
      if (oid.empty()) return fail(D_INVALID_ALG_ID, "Invalid hash alg.");
      const DWORD need = 2 + ctx_len + static_cast<DWORD>(oid.size()) + data_len;
      if (work == nullptr || *work_len < need) return fail(D_MORE_DATA, "Buffer too small.");
    }
  } else {
    if (hash_alg != ALG_IDENTITY_FUNC) return fail(D_INVALID_ALG_ID, "Invalid hash alg.");
    if (data_len > kMaxSignMessageLen) return fail(D_INVALID_DATA_LENGTH, "Invalid msg length.");
  }
  if (hash_alg == ALG_IDENTITY_FUNC) {
    *work_len = data_len;
    return data;
  }
  const auto& oid = GetHashOid(hash_alg);
  DWORD pos = 0;
  work[pos++] = ph;
  work[pos++] = ctx_len;
  if (ctx_len) memcpy(work + pos, ctx, ctx_len);
  pos += ctx_len;
  memcpy(work + pos, oid.data(), oid.size());
  pos += static_cast<DWORD>(oid.size());
  memcpy(work + pos, data, data_len);
  pos += data_len;
  *work_len = pos;
  return work;
}

int ModCorePqcSign(HSESSIONCTX session, DWORD aap, DWORD key_alg, BYTE det, BYTE ph, BYTE ctx_len, const BYTE* ctx,
                   const char* key_id, const BYTE* data, DWORD data_len, BYTE* signature, DWORD* signature_len) {
  VQ_LOG_ENTRY(session, "session=%p aap=0x%08lx det=%u ph=%u ctx_len=%u key_id=%s data_len=%u sig=%p sig_len=%p",
               session, static_cast<unsigned long>(aap), det, ph, ctx_len, key_id ? key_id : "NULL", data_len,
               static_cast<void*>(signature), static_cast<void*>(signature_len));
  (void)key_alg;
  int rv = CheckSession(session);
  auto invalid = [&](int code, const char* msg) {
    VQ_LOG_ERROR(session, code, msg, nullptr);
    VQ_LOG_ERROR(session, code, "Invalid parameters.", nullptr);
    return code;
  };
  if (rv != D_SUCCESS) return invalid(rv, "Invalid session.");
  if (!CheckFQNKeyId(key_id, rv, false)) return invalid(rv, "Invalid key id.");
  if (aap != VQ_REQ_MLDSA_SIGN && aap != VQ_REQ_SLHDSA_SIGN) return invalid(D_INTERNAL_ERROR, "Invalid aap.");
  if (det > 1) return invalid(D_INVALID_PARAM, "Invalid det value.");
  if (ph > 1) return invalid(D_INVALID_PARAM, "Invalid ph value.");
  if (!IsCheckedPqcCtx(ctx, ctx_len, rv)) return invalid(rv, "Invalid context.");
  if (data_len == 0 || data_len > kMaxSignMessageLen) return invalid(D_INVALID_DATA_LENGTH, "Invalid data.");
  if (data == nullptr) return invalid(D_INVALID_PARAM, "Invalid data.");
  if (signature_len == nullptr) return invalid(D_INVALID_PARAM, "Invalid sig_len.");
  CorePqcSign req{};
  req.header = MSG_HEADER(aap, sizeof(CorePqcSign) - sizeof(MSG_HEADER) + data_len);
  req.det = det;
  req.ph = ph;
  req.ctx_len = ctx_len;
  if (ctx_len) memcpy(req.ctx, ctx, sizeof(req.ctx));
  memcpy(req.id, key_id, strlen(key_id));
  rv = SendData(session, &req, sizeof(req));
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send message.", nullptr);
    return rv;
  }
  rv = SendData(session, data, static_cast<int>(data_len));
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  int len = static_cast<int>(*signature_len > INT32_MAX ? INT32_MAX : *signature_len);
  rv = RecvDataOutAlloc(session, signature, &len, 0);
  if (rv == D_SUCCESS || rv == D_MORE_DATA) *signature_len = static_cast<DWORD>(len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
  VQ_LOG_STEP(session, nullptr, "sig_len=%u", *signature_len);
  return rv;
}

int SignRsa(tag_KEY_CTX* key, DWORD hash_alg, const BYTE* hash, DWORD hash_len, BYTE* signature,
            DWORD* signature_len, DWORD flags) {
  SESSION_CTX* ctx = AsSession(key->hSession);
  const bool no_oid = (flags & NO_HASH_OID) != 0;
  const bool legacy_off = g_bDisableLegacyMode != 0 || (flags & DISABLE_LEGACY_SIGN) != 0 || IsHttpEngine(ctx) ||
                          (key->dwPadding != kPadPkcs1 && !no_oid);
  VQ_LOG_STEP(key->hSession, nullptr, "disable_legacy_mode=%d", legacy_off ? 1 : 0);
  if (*signature_len < key->dwKeySize) {
    VQ_LOG_ERROR(key->hSession, D_MORE_DATA, "Buffer too small.", "sig_len=%u expected_sig_len=%u", *signature_len,
                 key->dwKeySize);
    *signature_len = key->dwKeySize;
    return D_MORE_DATA;
  }
  KeyIdText id(key);
  if (legacy_off && !no_oid) {
    auto slot = ctx != nullptr && ctx->engine != nullptr ? ctx->engine->ModCoreRsaSign : nullptr;
    // The native table may not carry the signer yet; it is this one.
    if (slot == nullptr && !IsHttpEngine(ctx)) slot = ModCoreRsaSign;
    if (slot == nullptr) {
      VQ_LOG_ERROR(key->hSession, D_NOT_IMPLEMENTED, "Error in ModCoreRsaSign.", nullptr);
      return D_NOT_IMPLEMENTED;
    }
    BYTE hash_copy[kMaxSignHashLen] = {};
    if (hash_len > sizeof(hash_copy)) {
      VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid hash data len.", "hash_data_len=%u", hash_len);
      return D_INVALID_DATA_LENGTH;
    }
    if (hash_len) memcpy(hash_copy, hash, hash_len);
    int rv = slot(key->hSession, id.text, key->dwPadding, static_cast<BYTE>(hash_alg), hash_copy, hash_len,
                  signature, signature_len);
    if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Error in ModCoreRsaSign.", nullptr);
    return rv;
  }
  if (!no_oid && !(hash_alg >= ALG_MD5 && hash_alg <= ALG_SHA2_224)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_HASH, "Invalid hash alg for legacy sign operation.", "hash_alg=%u",
                 hash_alg);
    return D_INVALID_HASH;
  }
  if (hash_len > *signature_len) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid data length. (KEY - 11).", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  if (hash_len) memmove(signature, hash, hash_len);
  const DWORD selector = no_oid ? 0 : GetHashOIDFromAlgId(static_cast<int>(hash_alg));
  DWORD len = hash_len;
  int rv = RSAPrivateEncrypt(key, kRsaBlockType1, signature, &len, *signature_len, selector);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, rv, "Error in RSAPrivateEncrypt.", nullptr);
    return rv;
  }
  *signature_len = key->dwKeySize;
  return D_SUCCESS;
}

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
  int rv = D_SUCCESS;
  KeyIdText id(key);
  if (IsRSAPrivKey(alg)) {
    rv = SignRsa(key, hash_alg, hash, hash_len, signature, signature_len, flags);
  } else if (IsECCPrivKey(alg)) {
    rv = Mod_Core_Ecc_Sign(key->hSession, id.text, alg, static_cast<WORD>(hash_alg), hash, hash_len,
                           flags & SIGN_ECC_P11_FORMAT, signature, signature_len);
  } else if (IsEdDSAPrivKey(alg)) {
    rv = SignEddsa(key, hash_alg, hash, hash_len, signature, signature_len);
  } else if (IsMlDsaPrivKey(alg)) {
    rv = SignPqcDsa(key, VQ_REQ_MLDSA_SIGN, hash_alg, hash, hash_len, signature, signature_len);
  } else if (IsSlhDsaPrivKey(alg)) {
    rv = SignPqcDsa(key, VQ_REQ_SLHDSA_SIGN, hash_alg, hash, hash_len, signature, signature_len);
  } else if (IsDSAPrivKey(alg)) {
    rv = ModCoreDsaSign(key->hSession, id.text, hash_alg, hash, hash_len, signature, signature_len);
  } else {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY, "Key is not a valid asymmetric algorithm.", "key_type=%u", alg);
    return D_INVALID_KEY;
  }
  if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Error in signing operation.", nullptr);
  return rv;
}

namespace {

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

int SignHashHandle(HHASHCTX hHash, HKEYCTX hKey, DWORD flags, BYTE* signature, DWORD* signature_len) {
  tag_KEY_CTX* key = AsKey(hKey);
  int rv = CheckSigningKey(key);
  if (rv != D_SUCCESS) return rv;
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
  rv = DGetHashParam(hHash, DHP_ALGID, reinterpret_cast<BYTE*>(&hash_alg), &len, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, rv, "Error in DGetHashParam(DHP_ALGID).", nullptr);
    return rv;
  }
  if (IsSignHashIdentityHash(key->dwKeyAlgId, hash_alg)) {
    // Only an identity handle collects a message; any other reads as empty.
    const BYTE* msg = hash->bIsIdentityHash ? hash->vecIdentityBuffer.data() : nullptr;
    const DWORD msg_len = hash->bIsIdentityHash ? static_cast<DWORD>(hash->vecIdentityBuffer.size()) : 0;
    rv = SignHash(hKey, hash_alg, msg, msg_len, signature, signature_len, flags);
  } else {
    BYTE value[kMaxHashValueLen] = {};
    DWORD value_len = sizeof(value);
    rv = DGetHashParam(hHash, DHP_HASH_VALUE, value, &value_len, 0);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(key->hSession, rv, "Error in DGetHashParam(DHP_HASH_VALUE) RSA.", nullptr);
      return rv;
    }
    rv = SignHash(hKey, hash_alg, value, value_len, signature, signature_len, flags);
  }
  if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Error in SignHash.", nullptr);
  return rv;
}

int SignHashedData(HKEYCTX hKey, const BYTE* hash, DWORD hash_len, int hash_alg, DWORD flags, BYTE* signature,
                   DWORD* signature_len) {
  tag_KEY_CTX* key = AsKey(hKey);
  int rv = CheckSigningKey(key);
  if (rv != D_SUCCESS) return rv;
  if (signature_len == nullptr) return D_INVALID_PARAM;
  if (signature == nullptr) {
    *signature_len = GetAsymEstimatedSigSize(key->dwKeyAlgId);
    return D_SUCCESS;
  }
  rv = SignHash(hKey, static_cast<DWORD>(hash_alg), hash, hash_len, signature, signature_len, flags);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Error in SignHash.", nullptr);
  return rv;
}

int BatchSign(HKEYCTX hKey, BYTE* blocks, DWORD block_count) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  if (blocks == nullptr || block_count == 0) return D_INVALID_PARAM;
  if (key->dwKeySize == 0) return D_INVALID_KEY;
  const uint64_t total = static_cast<uint64_t>(key->dwKeySize) * block_count + VQ_ASYM_ENC_ATTACHED_HEADER;
  if (total > INT32_MAX) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Batch too large.", "key_size=%u block_count=%u",
                 key->dwKeySize, block_count);
    return D_INVALID_DATA_LENGTH;
  }
  KeyIdText id(key);
  int rv = Mod_Core_Asym_Enc(key->hSession, id.text, key->dwKeySize, block_count, blocks, TRUE);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(key->hSession, rv, "Failed to operate block RSA signatures.", nullptr);
  return rv;
}

int PowerSignHash(HSESSIONCTX hSession, const char* key_id, int hash_alg, DWORD data_len, const BYTE* data,
                  DWORD* signature_len, BYTE** signature) {
  int rv = CheckSession(hSession);
  if (rv != D_SUCCESS) return rv;
  if (signature_len == nullptr || signature == nullptr) return D_INVALID_PARAM;
  *signature = nullptr;
  rv = CheckKeyId(key_id, MAX_OBJ_ID_LEN, false);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(hSession, rv, "Invalid key id.", nullptr);
    return rv;
  }
  if (data_len == 0) {
    VQ_LOG_ERROR(hSession, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (data == nullptr) return D_INVALID_PARAM;
  if (data_len > INT32_MAX - sizeof(POWER_SIGN)) return D_INVALID_DATA_LENGTH;
  POWER_SIGN_REQ req{};
  req.header = MSG_HEADER(VQ_REQ_POWER_SIGN, static_cast<DWORD>(sizeof(POWER_SIGN) + data_len));
  memcpy(req.body.cbKeyId, key_id, strlen(key_id));
  req.body.cHashMode = static_cast<BYTE>(hash_alg);
  req.body.dwDataLen = data_len;
  rv = SendData(hSession, &req, sizeof(req));
  if (rv <= 0) return rv == 0 ? D_SEND_FAILED : rv;
  rv = SendData(hSession, data, static_cast<int>(data_len));
  if (rv <= 0) return rv == 0 ? D_SEND_FAILED : rv;
  MSG_HEADER reply{};
  std::vector<BYTE> payload;
  rv = RecvDataInAlloc(hSession, reply, payload, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(hSession, rv, "Can't receive data.", nullptr);
    return rv;
  }
  BYTE* out = static_cast<BYTE*>(DAlloc(static_cast<DWORD>(payload.empty() ? 1 : payload.size())));
  if (out == nullptr) {
    VQ_LOG_ERROR(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", "requested_size=%u",
                 static_cast<DWORD>(payload.size()));
    return D_MEMORY_ALLOC;
  }
  if (!payload.empty()) memcpy(out, payload.data(), payload.size());
  *signature = out;
  *signature_len = static_cast<DWORD>(payload.size());
  return D_SUCCESS;
}
