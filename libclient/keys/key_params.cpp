// SPDX-License-Identifier: Apache-2.0
#include "keys/key_params.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "keys/cert_info.h"
#include "keys/object_ops.h"
#include "keys/pubkey_alg_id.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"
#include "vq_alg_helper.h"

namespace {

// The byMode value at which IsValidIvLen applies the GCM length rule instead of the fixed 16
// bytes.
constexpr DWORD kAesGcmMode = 32;
// Also the largest length the one-byte pqc.ctx_len can hold, so raising it would make SetPqcCtx
// store a truncated length.
constexpr DWORD kPqcCtxMax = 255;

// Accepts a null key so that the shared checks can log without testing it first.
HSESSIONCTX SessionOf(const tag_KEY_CTX* key) { return key ? key->hSession : nullptr; }

// Common end of the readers that return a DWORD. With a null buffer the check stores 4 in
// *data_len and leaves ret at D_SUCCESS, so the early return is a successful size query. The value
// is copied by bytes because the caller's buffer need not be aligned.
int GetKeyDWORD(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD value) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(DWORD), data, data_len, ret)) return ret;
  memcpy(data, &value, sizeof(value));
  *data_len = sizeof(DWORD);
  return D_SUCCESS;
}

// Same contract as GetKeyDWORD, but the value takes a single byte, so a caller's buffer of length
// 1 is enough.
int GetKeyByte(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, BYTE value) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, 1, data, data_len, ret)) return ret;
  data[0] = value;
  *data_len = 1;
  return D_SUCCESS;
}

// Callers pass __func__ so that the log entry names the reader or setter that refused the key, not
// this helper. The key must not be null here.
int NotForThisKey(const tag_KEY_CTX* key, const char* fn) {
  VQ_LOG_FN(Logger::kError, fn, SessionOf(key), Logger::kMid, D_INVALID_KEY_ALG, true,
            "This parameter can't be applied to this key type.", "key_type=%u", key->dwKeyAlgId);
  return D_INVALID_KEY_ALG;
}

// -- readers ---------------------------------------------------------------

int GetKeyAlgId(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, key->dwKeyAlgId);
}

// The key type is tested before the size, so an asymmetric key gets an error even on a size query.
// The length is the current nIVlen, which SetIv can change; a new AES-128 handle reports 16 and a
// new 3DES one 8.
int GetKeyIv(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (IsAsymKey(key->dwKeyAlgId) || sym == nullptr) return NotForThisKey(key, __func__);
  int ret = D_SUCCESS;
  DWORD iv_len = static_cast<DWORD>(sym->nIVlen);
  if (!CheckGetKeyDataParam(key, iv_len, data, data_len, ret)) return ret;
  memcpy(data, sym->pbIV, iv_len);
  *data_len = iv_len;
  return D_SUCCESS;
}

// The padding field exists in every handle but is reported only for RSA and symmetric keys; other
// types get D_INVALID_KEY_ALG.
int GetKeyPadding(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  if (!IsRSAKey(key->dwKeyAlgId) && !IsSymKey(key->dwKeyAlgId)) return NotForThisKey(key, __func__);
  return GetKeyDWORD(key, data, data_len, key->dwPadding);
}

// The mode is stored in one byte but travels as a DWORD, the same width SetMode expects.
int GetKeyMode(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (sym == nullptr) return NotForThisKey(key, __func__);
  return GetKeyDWORD(key, data, data_len, sym->byMode);
}

// Fills the rows of known but unsupported ids so that the table has a callable reader there. A
// size query gets D_NOT_IMPLEMENTED as well.
int GetKeyParamNotSupported(tag_KEY_CTX* key, BYTE*, DWORD*, DWORD) {
  VQ_LOG_ERROR(SessionOf(key), D_NOT_IMPLEMENTED, "Parameter not supported.", nullptr);
  return D_NOT_IMPLEMENTED;
}

// The answer is the inverse of the flag: a key with EXPORTABLE_KEY set reads 0 and one without it
// reads 1.
int GetKeyReadLock(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, (key->dwKeyAttr & EXPORTABLE_KEY) ? 0 : 1);
}

// Inverse of NO_CRYPTO: 0 when that flag is set, otherwise 1.
int GetKeyEncrypted(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, (key->dwKeyAttr & NO_CRYPTO) ? 0 : 1);
}

int GetKeyKeyLen(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, key->dwKeySize);
}

int GetKeyTemporaryKey(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, (key->dwKeyAttr & TEMPORARY_KEY) ? 0 : 1);
}

// The buffer is checked before the export, so a size query or a short buffer costs no request on
// the session.
int GetKeyMapValue(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(MAP_2_OBJ_INFO), data, data_len, ret)) return ret;
  HandleKeyId id(key);
  BYTE* value = nullptr;
  DWORD value_len = 0;
  ret = Mod_Core_Obj_Exp(key->hSession, VQ_REQ_EXPORT_MAP_VALUE, id.c_str(), &value, &value_len, FALSE);
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to retrieve MAP value.", nullptr);
    return ret;
  }
  // The length must match exactly before the bytes are treated as a MAP_2_OBJ_INFO. The exported
  // buffer belongs to this function and is freed on both paths from here on.
  if (value_len != sizeof(MAP_2_OBJ_INFO)) {
    Free(value);
    VQ_LOG_ERROR(key->hSession, D_INVALID_TYPE, "Invalid type.", "data_len=%u", value_len);
    return D_INVALID_TYPE;
  }
  MAP_2_OBJ_INFO in;
  memcpy(&in, value, sizeof(in));
  Free(value);
  auto* out = reinterpret_cast<MAP_2_OBJ_INFO*>(data);
  out->dwObj1AlgId = in.dwObj1AlgId;
  memcpy(out->szObj1Id, in.szObj1Id, sizeof(out->szObj1Id));
  out->dwObj2AlgId = in.dwObj2AlgId;
  memcpy(out->szObj2Id, in.szObj2Id, sizeof(out->szObj2Id));
  return D_SUCCESS;
}

// Asks for the block state through the session instead of reading it from the handle, so the call
// can fail with a session error. Only VQ_BLOCK_OP_BLOCK reads as 1; every other state reads as 0.
int GetKeyBlocked(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(DWORD), data, data_len, ret)) return ret;
  HandleKeyId id(key);
  BYTE state = 0;
  VQ_RETURN_IF_ERROR(Mod_Stat_Block_Obj(AsSession(key->hSession), id.c_str(), VQ_BLOCK_OP_QUERY, &state));
  DWORD blocked = state == VQ_BLOCK_OP_BLOCK ? 1 : 0;
  VQ_LOG_STEP(key->hSession, blocked ? "BLOCKED" : "UNBLOCKED", nullptr);
  memcpy(data, &blocked, sizeof(blocked));
  return D_SUCCESS;
}

// Here the size comes before the key type: a null buffer gets the record size whatever the key is,
// and D_INVALID_KEY_ALG appears only once a large enough buffer is passed.
int GetKeyCertX509Info(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(CERT_X509_INFO), data, data_len, ret)) return ret;
  if (key->dwKeyAlgId != ALG_OBJ_X509) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "The object is not a X509 certificate.", nullptr);
    return D_INVALID_KEY_ALG;
  }
  HandleKeyId id(key);
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  ret = Mod_Core_Obj_Exp(key->hSession, 0, id.c_str(), &cert, &cert_len, FALSE);
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to export certificate.", nullptr);
    return ret;
  }
  // The parser writes straight into the caller's buffer. The exported certificate is freed
  // whatever the parser returns, and its result is passed on. DCleanCERT_X509_INFO is the call
  // that releases the blobs of such a record.
  ret = X509ToCERT_X509_INFO(cert, cert_len, reinterpret_cast<CERT_X509_INFO*>(data));
  Free(cert);
  return ret;
}

// Returns a DBLOB that points to a newly allocated exponent; on success the caller owns that
// memory. The DER public key is fetched first, then read twice: once for the exponent's length and
// once for its bytes.
int GetKeyPubKeyExp(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(DBLOB), data, data_len, ret)) return ret;
  // The caller's buffer need not be aligned for a DBLOB: write it by bytes.
  DBLOB blob = {nullptr, 0};
  // The empty blob is written before anything can fail, so after a later error the caller finds a
  // null pointer and length 0 instead of stale bytes.
  memcpy(data, &blob, sizeof(blob));
  if (!IsRSAKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "The object is not a RSA key pair.", nullptr);
    return D_INVALID_KEY_ALG;
  }
  BYTE* der = nullptr;
  DWORD der_len = 0;
  ret = GetPubKey(key, &der, &der_len);
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to export RSA public key.", nullptr);
    return ret;
  }
  DWORD exp_len = 0;
  // With a null output this call only reports the length, which sizes the allocation below.
  ret = GetDERRSAPubKeyInfo(der, der_len, kRsaInfoPubExponent, nullptr, &exp_len);
  // The allocation below asks for at least one byte, so a null result means that memory ran out
  // and not that the length was zero.
  BYTE* exponent = nullptr;
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to recover RSA public exponent from key.", nullptr);
  } else if ((exponent = static_cast<BYTE*>(Malloc(exp_len == 0 ? 1 : exp_len))) == nullptr) {
    ret = D_MEMORY_ALLOC;
    VQ_LOG_ERROR(key->hSession, ret, "Failed allocate memory for RSA public key exponent.", "key_len=%u", exp_len);
  } else {
    ret = GetDERRSAPubKeyInfo(der, der_len, kRsaInfoPubExponent, exponent, &exp_len);
    if (ret != D_SUCCESS) {
      VQ_LOG_ERROR(key->hSession, ret, "Failed to recover RSA public exponent from key.", nullptr);
      // The blob has not been published at this point, so nobody else could release the exponent.
      Free(exponent);
    } else {
      blob = {exponent, exp_len};
      memcpy(data, &blob, sizeof(blob));
    }
  }
  // Reached by success and by each failure after GetPubKey, so the DER buffer is released once in
  // every case.
  Free(der);
  return ret;
}

// Copies the session pointer itself, not what it points to; the caller gets the same session the
// key uses.
int GetKeySession(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(HSESSIONCTX), data, data_len, ret)) return ret;
  memcpy(data, &key->hSession, sizeof(HSESSIONCTX));
  return D_SUCCESS;
}

// Returns the whole fixed-size field, so a buffer of only the name's length gets D_MORE_DATA.
// SetKeyId clears the field before writing, which keeps the bytes after a newly set name zero.
int GetKeyKeyId(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, kKeyIdFieldLen, data, data_len, ret)) return ret;
  memcpy(data, key->szKeyId, kKeyIdFieldLen);
  *data_len = kKeyIdFieldLen;
  return D_SUCCESS;
}

// The structure is filled in place in the caller's buffer, and *data_len is set only once the call
// has succeeded.
int GetKeySP80057Info(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(OBJ_SP80057_INFO), data, data_len, ret)) return ret;
  HandleKeyId id(key);
  ret = Mod_Core_Get_Obj_SP80057(key->hSession, id.c_str(), reinterpret_cast<OBJ_SP80057_INFO*>(data));
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to recover SP80057 info.", nullptr);
    return ret;
  }
  *data_len = sizeof(OBJ_SP80057_INFO);
  return D_SUCCESS;
}

// Built from the handle alone, with no request to the session. The key data is copied into its own
// allocation so that the result does not depend on the life of the handle; on success the caller
// owns pbPubKey. A handle without key data gives a null pointer and length 0.
int GetKeyKeyInfo(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(GET_USR_KEY_OFFLINE), data, data_len, ret)) return ret;
  GET_USR_KEY_OFFLINE info = {};
  memcpy(info.szKeyId, key->szKeyId, kKeyIdFieldLen);
  info.nAlgId = static_cast<int>(key->dwKeyAlgId);
  info.dwFlags = key->dwKeyAttr;
  info.bTempKey = key->bTempKey;
  BYTE* copy = nullptr;
  DWORD copy_len = 0;
  if (key->KeyData.pbData != nullptr) {
    // Asking for one byte when the length is zero keeps a null result meaning only that the
    // allocation failed.
    copy = static_cast<BYTE*>(Malloc(key->KeyData.dwLength == 0 ? 1 : key->KeyData.dwLength));
    if (copy == nullptr) {
      VQ_LOG_ERROR(key->hSession, D_MEMORY_ALLOC, "Failed to set key data in GET_USR_KEY_OFFLINE structure.",
                   nullptr);
      return D_MEMORY_ALLOC;
    }
    memcpy(copy, key->KeyData.pbData, key->KeyData.dwLength);
    copy_len = key->KeyData.dwLength;
  }
  info.pbPubKey = copy;
  info.dwPubKeyLen = copy_len;
  memcpy(data, &info, sizeof(info));
  *data_len = sizeof(info);
  return D_SUCCESS;
}

// RSA keys report their key size. Symmetric keys report the IV length in its place, by default 16
// for AES-128 and 8 for 3DES. Other asymmetric keys have neither and are refused.
int GetKeyBlockSize(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  if (IsRSAKey(key->dwKeyAlgId)) return GetKeyDWORD(key, data, data_len, key->dwKeySize);
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (sym == nullptr) return NotForThisKey(key, __func__);
  return GetKeyDWORD(key, data, data_len, static_cast<DWORD>(sym->nIVlen));
}

// Returns the raw flag word from which GetKeyReadLock and GetKeyEncrypted each derive a single
// answer.
int GetKeyObjAttributes(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  return GetKeyDWORD(key, data, data_len, key->dwKeyAttr);
}

int GetKeyObjStats(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, sizeof(VQ_OBJ_STATS), data, data_len, ret)) return ret;
  HandleKeyId id(key);
  // Collected in a local first, so a failed request leaves the caller's buffer untouched.
  VQ_OBJ_STATS stats = {};
  ret = Mod_Core_Get_Obj_Stat(key->hSession, id.c_str(), &stats);
  if (ret != D_SUCCESS) {
    VQ_LOG_ERROR(key->hSession, ret, "Failed to retrieve object stats.", "key_id=\"%s\" data=%p data_len=%lu",
                 id.c_str(), data, static_cast<unsigned long>(*data_len));
    return ret;
  }
  memcpy(data, &stats, sizeof(stats));
  return D_SUCCESS;
}

// Limited to the keys that IsPqcSigPrivKey accepts. The value is one byte, the same width
// SetPqcByte takes.
int GetPqcDet(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  if (!IsPqcSigPrivKey(key->dwKeyAlgId)) return NotForThisKey(key, __func__);
  return GetKeyByte(key, data, data_len, key->pqc.det);
}

int GetPqcPh(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  if (!IsPqcSigPrivKey(key->dwKeyAlgId)) return NotForThisKey(key, __func__);
  return GetKeyByte(key, data, data_len, key->pqc.ph);
}

// The size varies with the stored context. A size query may answer 0, and a non-null buffer with
// length 0 is then enough, since nothing is copied.
int GetPqcCtx(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  if (!IsPqcSigPrivKey(key->dwKeyAlgId)) return NotForThisKey(key, __func__);
  int ret = D_SUCCESS;
  if (!CheckGetKeyDataParam(key, key->pqc.ctx_len, data, data_len, ret)) return ret;
  memcpy(data, key->pqc.ctx, key->pqc.ctx_len);
  *data_len = key->pqc.ctx_len;
  return D_SUCCESS;
}

// Needs both an algorithm that takes an IV and a symmetric handle, because the flag lives in the
// symmetric part of the record.
int GetIvAuto(tag_KEY_CTX* key, BYTE* data, DWORD* data_len, DWORD) {
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (!IsIvSupportedAlg(static_cast<int>(key->dwKeyAlgId)) || sym == nullptr) return NotForThisKey(key, __func__);
  return GetKeyByte(key, data, data_len, sym->bIsIvAutoGen);
}

// -- setters -----------------------------------------------------------------

int BadLength(const tag_KEY_CTX* key, DWORD len, DWORD expected) {
  VQ_LOG_ERROR(SessionOf(key), D_INVALID_DATA_LENGTH, "Invalid parameter size.", "data_len=%u expected_data_len=%u",
               len, expected);
  return D_INVALID_DATA_LENGTH;
}

// Also used to refuse values that are not null, such as an IV while DKP_IV_AUTO_GEN is on. The
// message tells the cases apart; the code is D_INVALID_PARAM for all of them.
int NullData(const tag_KEY_CTX* key, const char* message) {
  VQ_LOG_ERROR(SessionOf(key), D_INVALID_PARAM, message, nullptr);
  return D_INVALID_PARAM;
}

// A DWORD value given with exactly 4 bytes.
int ReadDword(const tag_KEY_CTX* key, const BYTE* data, DWORD len, DWORD& value) {
  // The length is tested before the pointer, so a null value with a wrong length reports
  // D_INVALID_DATA_LENGTH.
  if (len != sizeof(DWORD)) return BadLength(key, len, sizeof(DWORD));
  if (data == nullptr) return NullData(key, "Invalid parameter. Cannot be null.");
  memcpy(&value, data, sizeof(value));
  return D_SUCCESS;
}

// Whether a padding is allowed depends on the key's algorithm. The handle changes only after that
// check, so a refused value leaves the old padding in force.
int SetPadding(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  DWORD padding = 0;
  VQ_RETURN_IF_ERROR(ReadDword(key, data, len, padding));
  if (!IsSuportedKeyAlgPadding(key->dwKeyAlgId, padding)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_PADDING, "Invalid padding.", "key_type=%u padding=%u", key->dwKeyAlgId,
                 padding);
    return D_INVALID_PADDING;
  }
  key->dwPadding = padding;
  VQ_LOG_STEP(key->hSession, nullptr, "padding=%u", padding);
  return D_SUCCESS;
}

int SetIvAutoGen(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  if (len != 1) return BadLength(key, len, 1);
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (!IsIvSupportedAlg(static_cast<int>(key->dwKeyAlgId)) || sym == nullptr) return NotForThisKey(key, __func__);
  if (data == nullptr) return NullData(key, "Invalid parameter. Cannot be null.");
  // Any nonzero byte is stored as 1, so GetIvAuto returns only 0 or 1 after a set.
  sym->bIsIvAutoGen = data[0] != 0 ? 1 : 0;
  VQ_LOG_STEP(key->hSession, nullptr, "is_iv_auto_gen=%d", sym->bIsIvAutoGen);
  return D_SUCCESS;
}

// The accepted length depends on the algorithm and the current mode: 8 bytes for DES types, 16 for
// AES, and the GCM rule once byMode is kAesGcmMode. Set the mode before the IV when the length
// differs from 16. Automatic IV generation has to be switched off first.
int SetIv(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (!IsIvSupportedAlg(static_cast<int>(key->dwKeyAlgId)) || sym == nullptr) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "This parameter can't be applied to this key type.",
                 "key_type=%lu", static_cast<unsigned long>(key->dwKeyAlgId));
    return D_INVALID_KEY_ALG;
  }
  if (sym->bIsIvAutoGen != 0) return NullData(key, "This parameter cannot be set with DKP_IV_AUTO_GEN on.");
  // The upper bound comes first: it keeps the copy below within kMaxIvLen and ensures that a huge
  // DWORD never reaches the cast to int.
  if (len > kMaxIvLen || !IsValidIvLen(sym, static_cast<int>(len))) return BadLength(key, len, sym->nIVlen);
  if (data == nullptr) return NullData(key, "Invalid parameter. Cannot be null.");
  memcpy(sym->pbIV, data, len);
  // The stored length has to follow the new bytes, since GetKeyIv returns exactly nIVlen of them.
  sym->nIVlen = static_cast<int16_t>(len);
  return D_SUCCESS;
}

int SetMode(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  DWORD value = 0;
  VQ_RETURN_IF_ERROR(ReadDword(key, data, len, value));
  BYTE mode = static_cast<BYTE>(value & 0xFF);
  if (!IsSupportedMode(mode)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_MODE, "Invalid mode.", "mode=%d", mode);
    return D_INVALID_MODE;
  }
  // The mode has already been validated here, so an unsupported mode on an asymmetric key reports
  // D_INVALID_MODE and not the key type error.
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (sym == nullptr) return NotForThisKey(key, __func__);
  // Only the mode changes; pbIV and nIVlen keep their values, and later calls to SetIv judge
  // lengths by this new mode.
  sym->byMode = mode;
  VQ_LOG_STEP(key->hSession, nullptr, "mode=0x%02x", mode);
  return D_SUCCESS;
}

// Translates the caller's operation code into the one used by the session request. Nothing is kept
// in the handle, so GetKeyBlocked has to ask again to see the effect.
int SetBlocked(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  DWORD op = 0;
  VQ_RETURN_IF_ERROR(ReadDword(key, data, len, op));
  HandleKeyId id(key);
  VQ_LOG_STEP(key->hSession, nullptr, "key_id=\"%s\" operation=%u", id.c_str(), op);
  BYTE state;
  if (op == OP_OBJ_BLOCKED) {
    VQ_LOG_STEP(key->hSession, "OBJ_BLOCKED", nullptr);
    state = VQ_BLOCK_OP_BLOCK;
  } else if (op == OP_OBJ_UNBLOCKED) {
    VQ_LOG_STEP(key->hSession, "OP_OBJ_UNBLOCKED", nullptr);
    state = VQ_BLOCK_OP_UNBLOCK;
  } else {
    VQ_LOG_ERROR(key->hSession, D_INVALID_FLAG, "Invalid blocked operation.", nullptr);
    return D_INVALID_FLAG;
  }
  // The last argument is null because this is a change and not a query; GetKeyBlocked passes a
  // state pointer there.
  return Mod_Stat_Block_Obj(AsSession(key->hSession), id.c_str(), state, nullptr);
}

// The value is the session pointer itself, passed by bytes, so len must be the size of a pointer.
// Later requests made through this key use the new session.
int SetSession(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  if (len != sizeof(HSESSIONCTX)) return BadLength(key, len, sizeof(HSESSIONCTX));
  if (data == nullptr) return NullData(key, "Invalid Session pointer cannot be null.");
  HSESSIONCTX session = nullptr;
  memcpy(&session, data, sizeof(session));
  key->hSession = session;
  VQ_LOG_STEP(nullptr, nullptr, "session=%p", session);
  return D_SUCCESS;
}

// Changes the name held in the handle only; no request goes to the session. Names longer than
// MAX_OBJ_ID_FQN_LEN are refused. With len = 10 and the bytes "abc" followed by a zero, the stored
// name is "abc" and nKeyIdLen is 3.
int SetKeyId(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  if (len > MAX_OBJ_ID_FQN_LEN) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_DATA_LENGTH, "Invalid parameter size.", "data_len=%lu max_data_len=%lu",
                 static_cast<unsigned long>(len), static_cast<unsigned long>(MAX_OBJ_ID_FQN_LEN));
    return D_INVALID_DATA_LENGTH;
  }
  if (data == nullptr) return NullData(key, "Key id cannot be null.");
  // Only the given bytes are read; the name ends at the first zero byte.
  size_t name_len = strnlen(reinterpret_cast<const char*>(data), len);
  // Catches a length of zero as well as data that starts with a zero byte, so the handle never
  // gets an empty name here.
  if (name_len == 0) return BadLength(key, len, 1);
  // Without this, a shorter name would leave the tail of the previous one in the field.
  memset(key->szKeyId, 0, kKeyIdFieldLen);
  memcpy(key->szKeyId, data, name_len);
  key->nKeyIdLen = static_cast<int>(name_len);
  VQ_LOG_STEP(key->hSession, nullptr, "key_id=\"%s\"", key->szKeyId);
  return D_SUCCESS;
}

// Serves two parameters with the same checks: det selects pqc.det, otherwise pqc.ph is written.
// The byte is stored as given, not reduced to 0 or 1.
int SetPqcByte(tag_KEY_CTX* key, const BYTE* data, DWORD len, bool det) {
  if (!IsPqcSigKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_type=%u", key->dwKeyAlgId);
    return D_INVALID_KEY_ALG;
  }
  if (len != 1) return BadLength(key, len, 1);
  if (data == nullptr) return NullData(key, "Invalid parameter. Cannot be null.");
  if (det) {
    // SLH-DSA handles are created with det = 1, and refusing zero here keeps them that way. Other
    // signature keys may switch between the two.
    if (IsSlhDsaKey(key->dwKeyAlgId) && data[0] == 0)
      return NullData(key, "SLH key cannot be non deterministc.");
    key->pqc.det = data[0];
  } else {
    key->pqc.ph = data[0];
  }
  return D_SUCCESS;
}

// Replaces the whole context. A null pointer or a length of 0 clears it and succeeds, which is how
// to return to an empty context.
int SetPqcCtx(tag_KEY_CTX* key, const BYTE* data, DWORD len) {
  if (!IsPqcSigKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(key->hSession, D_INVALID_KEY_ALG, "Invalid key algorithm.", "key_type=%u", key->dwKeyAlgId);
    return D_INVALID_KEY_ALG;
  }
  if (len > kPqcCtxMax) return BadLength(key, len, kPqcCtxMax);
  // The old context is wiped only after the key type and length have passed, so a refused call
  // leaves it intact. The wipe also keeps bytes of a longer old context from remaining behind a
  // shorter new one.
  memset(key->pqc.ctx, 0, sizeof(key->pqc.ctx));
  key->pqc.ctx_len = 0;
  if (data != nullptr && len != 0) {
    memcpy(key->pqc.ctx, data, len);
    key->pqc.ctx_len = static_cast<BYTE>(len);
  }
  return D_SUCCESS;
}

// Used for logging before the id has been validated, so it must cope with any number. Row 0 has a
// null name and also reads as "unknown".
const char* ParamName(DWORD param) {
  return param < kKeyParamRows && params_list[param].name != nullptr ? params_list[param].name : "unknown";
}

}  // namespace

// Dispatches to one setter per parameter, each of which checks length and key type itself. The key
// must not be null, because its session is read for logging.
int SetKeyParamImpl(tag_KEY_CTX* key, DWORD dwParam, const BYTE* pbData, DWORD dwDataLen) {
  // DKP_SESSION is left out, so the session about to be replaced is not used for this log entry.
  if (dwParam != DKP_SESSION) VQ_LOG_STEP(key->hSession, nullptr, "Param: %s", ParamName(dwParam));
  switch (dwParam) {
    case DKP_PADDING:
      return SetPadding(key, pbData, dwDataLen);
    case DKP_IV_AUTO_GEN:
      return SetIvAutoGen(key, pbData, dwDataLen);
    case DKP_IV:
      return SetIv(key, pbData, dwDataLen);
    case DKP_MODE:
      return SetMode(key, pbData, dwDataLen);
    case DKP_BLOCKED:
      return SetBlocked(key, pbData, dwDataLen);
    // Accepted without any effect: GetKeyReadLock goes on reporting what the EXPORTABLE_KEY flag
    // says.
    case DKP_READ_LOCK:
      return D_SUCCESS;
    case DKP_SESSION:
      return SetSession(key, pbData, dwDataLen);
    case DKP_KEY_ID:
      return SetKeyId(key, pbData, dwDataLen);
    case DKP_PQC_SIG_DET:
      return SetPqcByte(key, pbData, dwDataLen, true);
    case DKP_PQC_SIG_PH:
      return SetPqcByte(key, pbData, dwDataLen, false);
    case DKP_PQC_CTX:
      return SetPqcCtx(key, pbData, dwDataLen);
    // Ids that can be read but not set, such as DKP_ALGID or DKP_KEYLEN, end up here along with
    // unknown ones.
    default:
      VQ_LOG_ERROR(key->hSession, D_INVALID_TYPE, "Invalid parameter.", "param=%u", dwParam);
      return D_INVALID_TYPE;
  }
}

// The check has to come before the table access: it keeps the index in range and keeps out id 0,
// whose reader is null. It also guarantees a non-null data_len, which the readers use without
// testing.
int GetKeyParamValue(tag_KEY_CTX* key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags) {
  int rv = D_SUCCESS;
  if (!CheckGetKeyParamParams(param, kKeyParamRows, data_len, rv)) return rv;
  return params_list[param].reader(key, data, data_len, flags);
}

int SetKeyParamValue(tag_KEY_CTX* key, DWORD param, const BYTE* data, DWORD data_len) {
  return SetKeyParamImpl(key, param, data, data_len);
}

// Indexed directly by parameter id, so a row's position must equal its id. If kKeyParamRows grows
// without a matching row, the language fills the gap with null pointers and the lookup would call
// a null reader. The RowsInIdOrder test checks both points.
const KeyParamRow params_list[kKeyParamRows] = {
    {0, nullptr, nullptr},
    {DKP_ALGID, "DKP_ALGID", GetKeyAlgId},
    {DKP_IV, "DKP_IV", GetKeyIv},
    {DKP_PADDING, "DKP_PADDING", GetKeyPadding},
    {DKP_MODE, "DKP_MODE", GetKeyMode},
    {DKP_OWNER, "DKP_OWNER", GetKeyParamNotSupported},
    {DKP_USER, "DKP_USER", GetKeyParamNotSupported},
    {DKP_READ_LOCK, "DKP_READ_LOCK", GetKeyReadLock},
    {DKP_ENCRYPTED, "DKP_ENCRYPTED", GetKeyEncrypted},
    {DKP_KEYLEN, "DKP_KEYLEN", GetKeyKeyLen},
    {DKP_TEMPORARY_KEY, "DKP_TEMPORARY_KEY", GetKeyTemporaryKey},
    {DKP_MAP_VALUE, "DKP_MAP_VALUE", GetKeyMapValue},
    {DKP_BLOCKED, "DKP_BLOCKED", GetKeyBlocked},
    {DKP_CERT_X509_INFO, "DKP_CERT_X509_INFO", GetKeyCertX509Info},
    {DKP_SESSION, "DKP_SESSION", GetKeySession},
    {DKP_KEY_ID, "DKP_KEY_ID", GetKeyKeyId},
    {DKP_PUB_KEY_EXP, "DKP_PUB_KEY_EXP", GetKeyPubKeyExp},
    {DKP_SP80057_INFO, "DKP_SP80057_INFO", GetKeySP80057Info},
    {DKP_KEY_INFO, "DKP_KEY_INFO", GetKeyKeyInfo},
    {DKP_BLOCK_SIZE, "DKP_BLOCK_SIZE", GetKeyBlockSize},
    {DKP_OBJ_ATTRIBUTES, "DKP_OBJ_ATTRIBUTES", GetKeyObjAttributes},
    {DKP_OBJ_STATS, "DKP_OBJ_STATS", GetKeyObjStats},
    {DKP_PQC_SIG_DET, "DKP_PQC_SIG_DET", GetPqcDet},
    {DKP_PQC_SIG_PH, "DKP_PQC_SIG_PH", GetPqcPh},
    {DKP_PQC_CTX, "DKP_PQC_CTX", GetPqcCtx},
    {DKP_IV_AUTO_GEN, "DKP_IV_AUTO_GEN", GetIvAuto},
};

// Returns the same record seen as its symmetric form, or null for asymmetric algorithms, so
// callers must test the result. The cast relies on keyCtx being at the start of tag_SYM_KEY_CTX.
// Nothing is allocated, and key itself must not be null.
tag_SYM_KEY_CTX* AsSymKey(tag_KEY_CTX* key) {
  return IsAsymKeyHandle(key->dwKeyAlgId) ? nullptr : reinterpret_cast<tag_SYM_KEY_CTX*>(key);
}

// Writes ret only on failure, so callers set it to D_SUCCESS beforehand. Valid ids run from 1 to
// max_param - 1.
bool CheckGetKeyParamParams(DWORD param, DWORD max_param, const DWORD* data_len, int& ret) {
  if (data_len == nullptr) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, ret, "Data length cannot be NULL.", nullptr);
    return false;
  }
  if (param < 1 || param >= max_param) {
    ret = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, ret, "Invalid param.", "param=%lu", static_cast<unsigned long>(param));
    return false;
  }
  return true;
}

// Returning false does not always mean an error; callers must return ret as it stands. If 16 bytes
// are expected, a null buffer gives D_SUCCESS with *data_len = 16, and a length of 8 gives
// D_MORE_DATA with *data_len = 16. With 16 or more the result is true and *data_len is left alone.
bool CheckGetKeyDataParam(const tag_KEY_CTX* key, DWORD expected_len, const BYTE* data, DWORD* data_len,
                          int& ret) {
  ret = D_SUCCESS;
  if (data == nullptr) {
    *data_len = expected_len;
    return false;
  }
  if (*data_len < expected_len) {
    // Logged before *data_len is overwritten, so that the entry shows the size the caller passed.
    VQ_LOG_ERROR(SessionOf(key), D_MORE_DATA, "Invalid parameter size.", "data_len=%u expected_data_len=%u",
                 *data_len, expected_len);
    *data_len = expected_len;
    ret = D_MORE_DATA;
    return false;
  }
  return true;
}

// Judges a length against the key's algorithm and its current mode, so the same length can be
// valid before a mode change and invalid after it.
bool IsValidIvLen(const tag_SYM_KEY_CTX* key, int iv_len) {
  int alg = static_cast<int>(key->keyCtx.dwKeyAlgId);
  if (!IsIvSupportedAlg(alg) || !IsSupportedMode(key->byMode)) return false;
  // GCM must be handled before the general AES rule below, which would accept nothing but 16
  // bytes.
  if (IsAESKey(alg) && key->byMode == kAesGcmMode) return IsValidAesGcmIvLen(iv_len);
  if (IsAnyDESKey(static_cast<DWORD>(alg))) return iv_len == 8;
  if (IsAESKey(alg)) return iv_len == 16;
  return false;
}

// Same lookup as GetKeyParamValue with a log entry added. That entry reads the name from the
// table, so it too has to wait for the range check.
int GetKeyParamImpl(tag_KEY_CTX* key, DWORD param, BYTE* data, DWORD* data_len, DWORD flags) {
  int rv = D_SUCCESS;
  if (!CheckGetKeyParamParams(param, kKeyParamRows, data_len, rv)) return rv;
  VQ_LOG_STEP(SessionOf(key), nullptr, "param=%s", params_list[param].name);
  return params_list[param].reader(key, data, data_len, flags);
}
