// SPDX-License-Identifier: Apache-2.0
#include "crypto/sym_op.h"

#include <algorithm>
#include <cstring>

#include "core/lib_log.h"
#include "crypto/sym_padding.h"
#include "keys/key_params.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper.h"
#include "vq_secure.h"
#include "crypto/hash_ctx.h"

namespace {

// Encrypts or decrypts a caller's buffer in place with a symmetric key handle. SymmetricOperation
// checks the handle, the IV settings and the length, packs them into a SymCall and runs the steps:
// SymOpen if the handle has no context, SymFeed unless SymOpen already finished the job, then
// SymFinish. The steps share the caller's length through data_len, which padding, replies and
// unpadding rewrite, so their order matters. Between calls the handle carries the state: bContext
// and nTicket tie a multi-call operation together until a final call clears bContext.
constexpr DWORD kArc4 = 10;
constexpr const char* kMinHsmIvVersion = "6.2.0.0";
constexpr BYTE kModeEcb = 1;
constexpr BYTE kModeCbc = 2;
constexpr BYTE kHsmIvBit = 0x01;
constexpr BYTE kDecryptBit = 0x80;

// ECB and CBC give back exactly as many whole blocks as they take.
bool IsWholeBlockMode(BYTE mode) { return mode == kModeEcb || mode == kModeCbc; }

// An ECB or CBC reply of another length than the blocks sent lost or made
// up output.
bool WrongBlockOutput(BYTE mode, DWORD block, size_t got, DWORD sent) {
  // Whole blocks alone are not enough, the count must match too: with 16-byte blocks and 32 bytes
  // sent, a 16-byte reply is still wrong. Other modes, and handles with no known block length, are
  // not judged here.
  return IsWholeBlockMode(mode) && block != 0 && (got == 0 || got % block != 0 || got != sent);
}

// One call of the driver, worked out once and handed through its steps.
struct SymCall {
  // Both pointers refer to the same handle: the general key fields and the symmetric part.
  tag_KEY_CTX* key;
  tag_SYM_KEY_CTX* sym;
  HSESSIONCTX s;
  HHASHCTX hash;
  bool final;
  bool is_enc;
  bool stream;
  // Taken from the handle's IV length; 0 means the block length is unknown and block checks are
  // skipped.
  DWORD block;
  // True when this call has to add padding: a final encryption in a block mode.
  bool pad_here;
  BYTE* data;
  // The caller's own length variable: input length at first, then padded length, then output
  // length.
  DWORD* data_len;
  DWORD buf_len;
  bool padded = false;
};

// The top bit gives the direction and the lowest bit asks the HSM for an IV. CBC (2) goes out as 2
// for encryption, 3 with an HSM IV, and 0x82 for decryption.
BYTE EncDecMode(const tag_SYM_KEY_CTX* sym, bool is_enc, bool use_hsm_iv) {
  BYTE mode = sym->byMode;
  if (use_hsm_iv) mode |= kHsmIvBit;
  return is_enc ? static_cast<BYTE>(mode & ~kDecryptBit) : static_cast<BYTE>(mode | kDecryptBit);
}

// Stores an IV the HSM generated; it must fit the handle's field.
int TakeHsmIv(tag_SYM_KEY_CTX* sym, const BYTE* iv, size_t len) {
  if (len > kMaxIvLen) {
    VQ_LOG_ERROR(sym->keyCtx.hSession, D_INVALID_RESPONSE, "HSM IV longer than its field.",
                 "iv_len=%zu max_iv_len=%zu", len, kMaxIvLen);
    return D_INVALID_RESPONSE;
  }
  // The length is stored with the bytes because SymmetricOperation later reads nIVlen as the block
  // length and SymOpen as the size of the IV field.
  memcpy(sym->pbIV, iv, len);
  sym->nIVlen = static_cast<int16_t>(len);
  return D_SUCCESS;
}

// Reports the required size through the caller's length variable, so the caller can allocate that
// much.
int NeedMore(HSESSIONCTX s, DWORD* pdwDataLen, DWORD needed, DWORD buf_len) {
  VQ_LOG_ERROR(s, D_MORE_DATA, "Output buffer too small.", "buffer_len=%u expected_buffer_len=%u", buf_len, needed);
  *pdwDataLen = needed;
  return D_MORE_DATA;
}

int WrongOutput(HSESSIONCTX s, size_t got, DWORD block) {
  VQ_LOG_ERROR(s, D_INVALID_RESPONSE, "Cipher output of a length the mode cannot give.", "reply_len=%zu block_len=%u",
               got, block);
  return D_INVALID_RESPONSE;
}

// The IV the request carries: null when the HSM makes it (zeros are sent),
// else the handle's, which for an encryption with automatic IVs on is first
// drawn fresh from the HSM.
int FetchIv(SymCall& c, bool use_hsm_iv, const BYTE** iv) {
  *iv = nullptr;
  if (c.sym->nIVlen == 0 || use_hsm_iv) return D_SUCCESS;
  int rv = D_SUCCESS;
  *iv = c.sym->GetIV(rv, c.is_enc);
  if (*iv == nullptr) {
    // A null IV must end in an error even if GetIV left rv at success, or the caller would carry
    // on and send zeros.
    if (rv == D_SUCCESS) rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(c.s, rv, "Failed to copy key IV.", nullptr);
    return rv;
  }
  return D_SUCCESS;
}

// The reply of a one-shot request 26: the output in place, and an IV the HSM
// made behind it.
int TakeFastReply(SymCall& c, bool use_hsm_iv, const vq::SecureVector& payload) {
  size_t out = payload.size();
  if (use_hsm_iv) {
    // Splits the reply by the expected output length. For 32 bytes of CBC, a 48-byte payload is 32
    // of output and a 16-byte IV; for 20 bytes of GCM the output part is 20 + 16 = 36. At least
    // one IV byte must follow.
    out = static_cast<size_t>(*c.data_len) + (c.sym->byMode == kModeGcm ? kGcmTagLen : 0);
    if (payload.size() <= out) {
      VQ_LOG_ERROR(c.s, D_INVALID_DATA_LENGTH, "Payload too short for IV extraction.", nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    VQ_RETURN_IF_ERROR(TakeHsmIv(c.sym, payload.data() + out, payload.size() - out));
  } else if (WrongBlockOutput(c.sym->byMode, c.block, out, *c.data_len)) {
    return WrongOutput(c.s, out, c.block);
  }
  if (out > c.buf_len || (out != 0 && c.data == nullptr)) {
    return NeedMore(c.s, c.data_len, static_cast<DWORD>(out), c.buf_len);
  }
  if (out) memcpy(c.data, payload.data(), out);
  *c.data_len = static_cast<DWORD>(out);
  return D_SUCCESS;
}

// Step one, on a handle without an HSM context: short final data travels in
// one request 26 and the call's output is in place when *done is set;
// otherwise request 5 opens a context.
int SymOpen(SymCall& c, bool* done) {
  *done = false;
  const int id_len = c.key->nKeyIdLen;
  if (id_len <= 0 || id_len > static_cast<int>(MAX_OBJ_ID_FQN_LEN)) {
    VQ_LOG_ERROR(c.s, D_INVALID_PARAM, "Invalid object ID Len.", "object_id_len=%d max_object_id_len=%d", id_len,
                 static_cast<int>(MAX_OBJ_ID_FQN_LEN));
    return D_INVALID_PARAM;
  }
  // nIVlen is signed and is cast to uint16_t for the request below, so a negative value has to be
  // stopped here.
  if (c.sym->nIVlen < 0 || c.sym->nIVlen > static_cast<int16_t>(kMaxIvLen)) {
    VQ_LOG_ERROR(c.s, D_INVALID_RESPONSE, "IV longer than its field.", "iv_len=%d", c.sym->nIVlen);
    return D_INVALID_RESPONSE;
  }
  bool use_hsm_iv = false;
  if (c.is_enc && c.sym->bIsIvAutoGen) {
    int version_rv = SupportsHsmIvAutoGen(c.s, &use_hsm_iv);
    // A failed version check does not end the call: it falls back to FetchIv, which gets the IV
    // through the handle before the request is built.
    if (version_rv != D_SUCCESS) {
      VQ_LOG_ERROR(c.s, version_rv, "Failed to check firmware version for IV auto-gen.", nullptr);
      use_hsm_iv = false;
    }
  }
  const BYTE* iv = nullptr;
  VQ_RETURN_IF_ERROR(FetchIv(c, use_hsm_iv, &iv));
  // Padding comes before the choice of request because the limit applies to the padded length.
  // With 16-byte blocks and PKCS#5, 1183 bytes become 1184 and fit into one request; 1184 become
  // 1200, exceed 1192 and need a context.
  if (c.pad_here) {
    VQ_RETURN_IF_ERROR(DoSymmetricPadding(c.block, c.key->dwPadding, c.data, c.data_len, c.buf_len));
    // Keeps SymFeed from padding a second time, which under PKCS#5 would add another full block.
    // Without padding the flag stays false, and SymFeed merely repeats the length check.
    c.padded = c.key->dwPadding != kSymNoPadding;
  }
  // Answered before any request 26 or 5 is sent, so no context is left open. The length variable
  // is unchanged and already holds the size reported in the log.
  if (c.final && c.stream && (c.data == nullptr || c.buf_len == 0)) {
    VQ_LOG_ERROR(c.s, D_MORE_DATA, "Invalid buffer size (stream cipher mode).", "data_len=%u expected_buffer_len=%u",
                 *c.data_len, *c.data_len);
    return D_MORE_DATA;
  }
  const bool fast = CanWeUseFastSymOp(c.key, c.final, *c.data_len) == 1;
  // The request may carry plaintext and the IV; the writer wipes what it held.
  vq::wire::Request req(fast ? VQ_REQ_FAST_SYM_OP : VQ_REQ_OPEN_SYMMETRIC_OP);
  const auto iv_len = static_cast<uint16_t>(c.sym->nIVlen);
  req.ObjId(c.key->szKeyId, {.empty_code = D_INVALID_PARAM, .too_long_code = D_INVALID_PARAM, .flag_long = true})
      .U8(EncDecMode(c.sym, c.is_enc, use_hsm_iv))
      .U16(iv_len);
  // Either branch writes exactly the iv_len bytes announced just before; with an IV length of 0
  // nothing is written.
  if (iv != nullptr)
    req.Bytes(iv, iv_len);
  else
    req.Zeros(iv_len);
  if (fast) req.U16(static_cast<uint16_t>(*c.data_len)).Bytes(c.data, *c.data_len);

  // Without an HSM IV the reply is output alone and can land in the caller's buffer. With one, the
  // IV follows the output, so the reply goes through a temporary buffer and TakeFastReply
  // separates them.
  if (fast && !use_hsm_iv) {
    // The output goes straight to its place.
    DWORD out = c.buf_len;
    int rv = vq::wire::Exchange(c.s, req, vq::wire::CallerBuffer{c.data, &out});
    if (rv == D_MORE_DATA) return NeedMore(c.s, c.data_len, out, c.buf_len);
    VQ_RETURN_IF_ERROR(rv);
    if (WrongBlockOutput(c.sym->byMode, c.block, out, *c.data_len)) return WrongOutput(c.s, out, c.block);
    *c.data_len = out;
    *done = true;
    return D_SUCCESS;
  }
  vq::SecureVector payload;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(c.s, req, vq::wire::GrowSecure{&payload}));
  if (fast) {
    VQ_RETURN_IF_ERROR(TakeFastReply(c, use_hsm_iv, payload));
    *done = true;
    return D_SUCCESS;
  }
  vq::wire::Reader reader(payload.data(), payload.size());
  const auto ticket = static_cast<int16_t>(reader.U16());
  if (reader.status() != D_SUCCESS) {
    VQ_LOG_ERROR(c.s, D_INVALID_RESPONSE, "No context id in reply.", "payload_len=%zu", payload.size());
    return D_INVALID_RESPONSE;
  }
  // From here on, later calls on this handle skip SymOpen and send their chunks under this ticket.
  c.sym->nTicket = ticket;
  c.sym->bContext = TRUE;
  if (use_hsm_iv) {
    if (reader.remaining() == 0) {
      VQ_LOG_ERROR(c.s, D_INVALID_DATA_LENGTH, "No IV data in multi-block response when IV auto-gen was requested.",
                   nullptr);
      return D_INVALID_DATA_LENGTH;
    }
    // The context id took the first two bytes, so the IV is everything after them.
    VQ_RETURN_IF_ERROR(TakeHsmIv(c.sym, payload.data() + 2, reader.remaining()));
  }
  VQ_LOG_STEP(c.s, "New cryptography context established.", "context_id=%d", ticket);
  return D_SUCCESS;
}

// Step two: the data in chunks of request 6 on the open context. Each chunk
// is read from where the output so far ends and its output lands there, in
// place, never over input not yet sent.
int SymFeed(SymCall& c) {
  // Covers a final call on a context opened by an earlier call, where SymOpen did not run and
  // nothing has been padded yet.
  if (!c.padded && c.pad_here)
    VQ_RETURN_IF_ERROR(DoSymmetricPadding(c.block, c.key->dwPadding, c.data, c.data_len, c.buf_len));
  const DWORD total = *c.data_len;
  DWORD remaining = total;
  DWORD in_off = 0;
  DWORD out = 0;
  const bool whole_blocks = IsWholeBlockMode(c.sym->byMode) && c.block != 0;
  while (remaining > 0) {
    const DWORD chunk = std::min<DWORD>(remaining, VQ_SYM_OP_MAX_CHUNK);
    remaining -= chunk;
    uint16_t n = static_cast<uint16_t>(chunk);
    // The flag shares the 16-bit field with the chunk length. It is set only on the last chunk of
    // a final call; the last chunk of an earlier call leaves the operation open.
    if (c.final && remaining == 0) n |= VQ_SYM_OP_LAST_CHUNK;
    vq::wire::Request req(VQ_REQ_CONT_SYMMETRIC_OP);
    req.U16(static_cast<uint16_t>(c.sym->nTicket)).U16(n).Bytes(c.data + in_off, chunk);
    in_off += chunk;
    // Output may fill only the space of input already sent, except for the last chunk, which may
    // use the whole buffer. If chunks were 1000 bytes and the first returned 984, a middle second
    // chunk would have 2000 - 984 = 1016 bytes of room.
    const DWORD room = (remaining > 0 ? in_off : c.buf_len) - out;
    DWORD got = room;
    int rv = vq::wire::Exchange(c.s, req, vq::wire::CallerBuffer{c.data + out, &got});
    if (rv == D_MORE_DATA) {
      // Two cases share this code. If the output would pass the end of the caller's buffer, the
      // needed size is reported, counting the unsent input as well. If it would fit but run over
      // input not yet sent, the reply is treated as invalid.
      const uint64_t end = static_cast<uint64_t>(out) + got;
      if (end > c.buf_len) return NeedMore(c.s, c.data_len, static_cast<DWORD>(end + remaining), c.buf_len);
      VQ_LOG_ERROR(c.s, D_INVALID_RESPONSE, "Chunk reply longer than the chunk.", "reply_len=%u", got);
      return D_INVALID_RESPONSE;
    }
    VQ_RETURN_IF_ERROR(rv);
    if (whole_blocks && got != chunk) return WrongOutput(c.s, got, c.block);
    out += got;
  }
  if (whole_blocks && c.final && total != 0 && out == 0) return WrongOutput(c.s, out, c.block);
  *c.data_len = out;
  return D_SUCCESS;
}

// Step three: padding off and the hash fed after a decryption; a final call
// closes the context.
int SymFinish(SymCall& c) {
  // Unpadding precedes hashing so that the hash covers the plaintext without padding, matching
  // encryption, which hashes before padding. Earlier calls of a multi-call decryption keep all
  // their bytes, since padding sits only at the very end.
  if (c.final && !c.is_enc && !c.stream && c.key->dwPadding != kSymNoPadding)
    VQ_RETURN_IF_ERROR(UndoSymmetricPadding(c.block, c.key->dwPadding, c.data, c.data_len));
  if (!c.is_enc && c.hash != nullptr) VQ_RETURN_IF_ERROR(HashData(AsHash(c.hash), c.data, *c.data_len));
  if (c.final) c.sym->bContext = FALSE;
  return D_SUCCESS;
}

}  // namespace

bool IsSymmetricKey(HKEYCTX hKey) { return hKey != nullptr && IsSymKey(AsKey(hKey)->dwKeyAlgId); }

int CanWeUseFastSymOp(HKEYCTX hKey, BOOL bFinal, DWORD dwDataLen) {
  tag_SYM_KEY_CTX* sym = hKey ? AsSymKey(AsKey(hKey)) : nullptr;
  if (sym == nullptr) return 0;
  // An open context rules out the single request, because the data must continue the operation
  // already running in the HSM.
  return (!sym->bContext && bFinal && dwDataLen <= kFastSymOpMaxData) ? 1 : 0;
}

int IsFastSymOp(HKEYCTX hKey, BOOL bFinal, DWORD dwDataLen) { return CanWeUseFastSymOp(hKey, bFinal, dwDataLen); }

bool CheckEncryptIvDefinitionSupport(const tag_SYM_KEY_CTX* key, bool is_encrypt) {
  const SESSION_CTX* ctx = AsSession(key->keyCtx.hSession);
  const DWORD mode = ctx ? ctx->HsmOpMode : 0;
  return !(is_encrypt && RequiresAutoGeneratedIV(mode) && !key->bIsIvAutoGen && IsIVCipherMode(key->byMode));
}

int SupportsHsmIvAutoGen(HSESSIONCTX session, bool* supported) {
  *supported = false;
  SESSION_CTX* ctx = AsSession(session);
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  int rv = D_SUCCESS;
  const QWORD version = ctx->GetFirmwareVersion(rv);
  if (rv != D_SUCCESS) return rv;
  // The minimum version is the first argument, so the accepted results depend on this argument
  // order.
  const int cmp = CompServerVersion(Version2Qword(kMinHsmIvVersion), version);
  *supported = cmp == 0 || cmp == 1;
  return D_SUCCESS;
}

int SymmetricOperation(HKEYCTX hKey, HHASHCTX hHash, BOOL bFinal, int nDirection, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwBufLen) {
  tag_KEY_CTX* key = AsKey(hKey);
  if (key == nullptr) return D_INVALID_KEY;
  tag_SYM_KEY_CTX* sym = AsSymKey(key);
  if (sym == nullptr) return D_INVALID_KEY_ALG;
  if (pdwDataLen == nullptr || (pbData == nullptr && *pdwDataLen != 0)) return D_INVALID_PARAM;
  HSESSIONCTX s = key->hSession;
  VQ_LOG_ENTRY(s, "key_ptr=%p hash_ptr=%p final=%d direction=%u data_len=%u  buffer_len=%u", hKey, hHash, bFinal,
               static_cast<unsigned>(nDirection), *pdwDataLen, dwBufLen);
  const bool is_enc = nDirection == kSymEncrypt;
  if (!CheckEncryptIvDefinitionSupport(sym, is_enc)) {
    const SESSION_CTX* ctx = AsSession(s);
    VQ_LOG_ERROR(s, D_INVALID_PARAM, "Auto IV must be on in this operation mode", "hsm_op_mode=%lu",
                 static_cast<unsigned long>(ctx ? ctx->HsmOpMode : 0));
  }
  if (sym->bIsIvAutoGen && (!IsIVCipherMode(sym->byMode) || nDirection == kSymDecrypt)) {
    VQ_LOG_ERROR(s, D_INVALID_PARAM, "Auto IV generation is not allowed for decryption operations or non IV modes.",
                 nullptr);
    return D_INVALID_PARAM;
  }
  // The plaintext must be hashed now: the operation works in place and will overwrite it with
  // padding and ciphertext.
  if (is_enc && hHash != nullptr) VQ_RETURN_IF_ERROR(HashData(AsHash(hHash), pbData, *pdwDataLen));
  const bool stream = IsStreamCipherMode(sym->byMode);
  const DWORD block = sym->nIVlen > 0 ? static_cast<DWORD>(sym->nIVlen) : 0;
  // Padding is added only on the final call, so earlier calls must bring whole blocks. With a
  // 16-byte block, 20 bytes are refused on a non-final call, but a final PKCS#5 encryption accepts
  // them and pads to 32.
  if (!stream && sym->byMode != 0 && (key->dwPadding == kSymNoPadding || !bFinal) && block != 0 &&
      *pdwDataLen % block != 0 && IsSymKey(key->dwKeyAlgId)) {
    VQ_LOG_ERROR(s, D_INVALID_DATA_LENGTH, "Invalid data length for this operation.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  SymCall call{key,   sym,    s,     hHash, bFinal != FALSE, is_enc, stream,
               block, bFinal && is_enc && key->dwKeyAlgId != kArc4 && !stream,
               pbData, pdwDataLen, dwBufLen};
  if (!sym->bContext) {
    bool done = false;
    VQ_RETURN_IF_ERROR(SymOpen(call, &done));
    // The single request has already put the output in place; feeding it again would process it
    // twice.
    if (done) return SymFinish(call);
  }
  VQ_RETURN_IF_ERROR(SymFeed(call));
  return SymFinish(call);
}
