// SPDX-License-Identifier: Apache-2.0
#include "keys/svault.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "transport/wire.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

// The one token type CheckSVaultParams lets through.
constexpr BYTE kTokenType = 1;
// A token that fills the text field plus its terminator, 256 + 1 = 257 bytes. The szToken buffer
// of SVaultGenToken must have this much room, as all of it is cleared.
constexpr size_t kTokenOut = VQ_SVAULT_TEXT_FIELD + 1;

// Request records that carry a secret or a mask are wiped when done.
template <class T>
struct WipedRecord {
  // Starts zeroed, so text copied in without its terminator is still zero-padded to the end of its
  // field.
  T rec{};
  // Runs on every way out, early error returns included. OPENSSL_cleanse is used because a plain
  // memset on a dying object may be optimized away.
  ~WipedRecord() { OPENSSL_cleanse(&rec, sizeof(rec)); }
};

// The reply must be a whole token blob: at least up to the token text and
// at most the 805-byte record.
bool IsTokenBlobLen(size_t len) { return len >= VQ_SVAULT_TOKEN_OFFSET && len <= kSvaultBlobLen; }

}  // namespace

// Checks everything Mod_Svault_Token relies on for its copies. Pointers come first because the
// later steps read through them. The log lines give the secret only as a pointer and a length,
// never as text.
int CheckSVaultParams(HSESSIONCTX session, BYTE flags, BYTE cks, BYTE type, BYTE from, BYTE to, const char* secret,
                      size_t secret_len, const char* mk, const sv_tblob_t* token_blob, const DWORD* token_blob_len) {
  if (secret == nullptr || mk == nullptr || secret_len == 0 || token_blob == nullptr || token_blob_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Params cannot be NULL or 0 legth.",
                 "secret_ptr=%p secret_len=%zu mk=\"%.50s\" token_blob_ptr=%p token_blob_len=%p", secret, secret_len,
                 mk ? mk : "NULL", static_cast<const void*>(token_blob), static_cast<const void*>(token_blob_len));
    return D_INVALID_PARAM;
  }
  // Both ends are allowed: 6 and 256 bytes pass, 5 and 257 do not.
  if (secret_len < kSvaultMinSecretLen || secret_len > kSvaultMaxSecretLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid secret length.",
                 "secret_ptr=%p secret_len=%zu min_secret_len=%zu max_secret_len=%zu", secret, secret_len,
                 kSvaultMinSecretLen, kSvaultMaxSecretLen);
    return D_INVALID_DATA_LENGTH;
  }
  // The caller must offer room for the largest blob, even if the reply turns out shorter; this is
  // what lets the reply be copied later without another look at the room.
  if (*token_blob_len < kSvaultBlobLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid token blob length.", "token_blob_len=%lu",
                 static_cast<unsigned long>(*token_blob_len));
    return D_INVALID_DATA_LENGTH;
  }
  // Looks one byte past the limit at most, so an unterminated name is refused without being read
  // to its end. The limit is one less than the field, which keeps a zero after the longest name.
  const size_t mk_len = strnlen(mk, kSvaultMaxMkLen + 1);
  if (mk_len > kSvaultMaxMkLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid mk length.", "mk=\"%.50s\" mk_len=%zu max_mk_len=%zu", mk,
                 mk_len, kSvaultMaxMkLen);
    return D_INVALID_DATA_LENGTH;
  }
  if (!IsValidSvaultTokenBase(from) || !IsValidSvaultTokenBase(to) || !IsValidSvaultTokenFlags(flags) ||
      !IsValidSvaultTokenCKS(cks) || type != kTokenType) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Invalid param data.", "from=%u to=%u flags=%u type=%u cks=%u", from, to,
                 flags, type, cks);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// Checks the arguments, sends them as one fixed record and hands the reply blob to the caller. The
// blob and its length are written only after the reply has passed its length check, so both are
// unchanged on failure.
int Mod_Svault_Token(HSESSIONCTX session, BYTE flags, BYTE cks, BYTE type, BYTE from, BYTE to, const char* secret,
                     const char* mk, sv_tblob_t* token_blob, DWORD* token_blob_len) {
  // A secret longer than its field is measured only as far as needed to refuse it.
  const size_t secret_len = secret ? strnlen(secret, kSvaultMaxSecretLen + 1) : 0;
  VQ_LOG_ENTRY(session, "session_ptr=%p secret_ptr=%p secret_len=%zu mk=\"%.50s\" token_blob_ptr=%p", session,
               secret, secret_len, mk ? mk : "NULL", static_cast<void*>(token_blob));
  // A null secret arrives here with length 0, and an overlong one with 257, so both are refused
  // before any copy.
  int rv = CheckSVaultParams(session, flags, cks, type, from, to, secret, secret_len, mk, token_blob, token_blob_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR_END(session, rv, "Invalid params.", nullptr);
    return rv;
  }
  WipedRecord<SVaultToken> body;
  body.rec.flags = flags;
  body.rec.cks = cks;
  body.rec.type = type;
  body.rec.from = from;
  body.rec.to = to;
  // Neither copy takes a terminator along; the zeroed record supplies the padding.
  memcpy(body.rec.secret, secret, secret_len);
  memcpy(body.rec.mk, mk, strlen(mk));
  vq::wire::Request req(VQ_REQ_SVAULT_TOKEN);
  req.Record(body.rec);
  vq::SecureVector reply;
  // The reply goes into a growing buffer first because its length is not known in advance and has
  // to be judged before it reaches the caller.
  rv = vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply});
  if (rv != D_SUCCESS) return rv;
  if (!IsTokenBlobLen(reply.size())) {
    VQ_LOG_ERROR_END(session, D_INVALID_RESPONSE, "Invalid token blob length.", "reply_len=%zu", reply.size());
    return D_INVALID_RESPONSE;
  }
  // Fits because the reply is at most kSvaultBlobLen and the caller's room at least that. Bytes
  // past a shorter reply are left alone, so the returned length must be respected.
  memcpy(token_blob, reply.data(), reply.size());
  *token_blob_len = static_cast<DWORD>(reply.size());
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// The way back from a blob to its contents. The record with name and mask goes first and the blob
// trails behind it. decoded_token_blob is touched only on success and may then hold the secret in
// the clear, so its owner has to wipe it, as SVaultGetData does.
int Mod_Svault_Secret(HSESSIONCTX session, const char* mk, const char* mask, const BYTE* token_blob,
                      DWORD token_blob_len, sv_tblob_t& decoded_token_blob) {
  VQ_LOG_ENTRY(session, "session_ptr=%p mk=\"%.50s\" mask=\"%s\" token_blob_ptr=%p token_blob_len=%lu", session,
               mk ? mk : "NULL", mask ? "TRUE" : "NULL", token_blob, static_cast<unsigned long>(token_blob_len));
  if (mk == nullptr || token_blob == nullptr || token_blob_len == 0) {
    VQ_LOG_ERROR_END(session, D_INVALID_PARAM, "Params cannot be NULL or 0 legth.", "mk=\"%.50s\" token_blob=%p",
                     mk ? mk : "NULL", token_blob);
    return D_INVALID_PARAM;
  }
  if (strnlen(mk, kSvaultMaxMkLen + 1) > kSvaultMaxMkLen) {
    VQ_LOG_ERROR_END(session, D_INVALID_DATA_LENGTH, "Invalid mk length.", "max_mk_len=%zu", kSvaultMaxMkLen);
    return D_INVALID_DATA_LENGTH;
  }
  // Only the upper limit is tested here; a blob that is too short but not empty is left to the HSM
  // to judge.
  if (token_blob_len > kSvaultBlobLen) {
    VQ_LOG_ERROR_END(session, D_INVALID_DATA_LENGTH, "Invalid token blob length.", "token_blob_len=%lu max=%lu",
                     static_cast<unsigned long>(token_blob_len), static_cast<unsigned long>(kSvaultBlobLen));
    return D_INVALID_DATA_LENGTH;
  }
  WipedRecord<SVaultSecret> body;
  memcpy(body.rec.mk, mk, strlen(mk));
  // Copies the full width of the field whatever the text length, so a mask that is given must
  // point to that many readable bytes. Without one the field stays zero.
  if (mask != nullptr) memcpy(body.rec.mask, mask, sizeof(body.rec.mask));
  vq::wire::Request req(VQ_REQ_SVAULT_SECRET);
  req.Record(body.rec).Trailing(token_blob, token_blob_len);
  vq::SecureVector reply;
  int rv = vq::wire::Exchange(session, req, vq::wire::GrowSecure{&reply});
  if (rv != D_SUCCESS) return rv;
  if (!IsTokenBlobLen(reply.size())) {
    VQ_LOG_ERROR_END(session, D_INVALID_RESPONSE, "Invalid token blob length.", "reply_len=%zu", reply.size());
    return D_INVALID_RESPONSE;
  }
  // A reply may end before the record does; clearing first makes the fields beyond it read as
  // empty text, not as old memory.
  memset(&decoded_token_blob, 0, sizeof(decoded_token_blob));
  memcpy(&decoded_token_blob, reply.data(), reply.size());
  VQ_LOG_EXIT(session, rv);
  return rv;
}

// A size query gives the text length without the terminator, while a real copy needs one byte
// more. For a 16-character text the query returns 16, a buffer of 16 gives D_MORE_DATA with 17,
// and a buffer of 17 succeeds and sets the length to 16.
int GetSVaultTokenData(const char* svault_data, int svault_data_len, char* out_data, DWORD* out_data_len) {
  const DWORD text_len = static_cast<DWORD>(GetZeroPaddedStringLen(svault_data, static_cast<size_t>(svault_data_len)));
  if (out_data == nullptr) {
    VQ_LOG_STEP(nullptr, nullptr, "expected_secret_len=%u", text_len);
    *out_data_len = text_len;
    return D_SUCCESS;
  }
  // Equal is still too small, since the terminator needs its own byte.
  if (*out_data_len <= text_len) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "More data needed.", "secret_len=%lu expected_buffer_len=%u",
                 static_cast<unsigned long>(*out_data_len), text_len + 1);
    *out_data_len = text_len + 1;
    return D_MORE_DATA;
  }
  memcpy(out_data, svault_data, text_len);
  out_data[text_len] = '\0';
  *out_data_len = text_len;
  return D_SUCCESS;
}

int SVaultGenToken(HSESSIONCTX hSession, const BYTE* pbInData, BYTE* pbTokenBlob, DWORD* pdwTokenBlobLen,
                   char* szToken) {
  // The caller's record need not be aligned; its fields are all bytes.
  const auto* in = reinterpret_cast<const SVAULT_GEN_TOKEN*>(pbInData);
  // A secret or name not terminated inside its field is refused, never read past.
  char mk[sizeof(in->szMK) + 1] = {};
  // The copy is one byte longer than the field and starts zeroed, so it is terminated even when
  // szMK is not and can be logged and passed on as a string.
  memcpy(mk, in->szMK, sizeof(in->szMK));
  if (strnlen(in->szSecret, sizeof(in->szSecret)) == sizeof(in->szSecret) ||
      strnlen(mk, sizeof(in->szMK)) == sizeof(in->szMK)) {
    VQ_LOG_ERROR(hSession, D_INVALID_DATA_LENGTH, "Invalid secret or mk length.", nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  VQ_LOG_STEP(hSession, nullptr, "flags=%u cks=%u type=%u from=%u to=%u secret_ptr=%p mk=\"%s\"", in->bFlags, in->bCKS,
              in->bType, in->bFrom, in->bTo, static_cast<const void*>(in->szSecret), mk);
  // A secret that fills szSecret completely was refused above, so the string handed over here ends
  // inside the record.
  int r = Mod_Svault_Token(hSession, in->bFlags, in->bCKS, in->bType, in->bFrom, in->bTo, in->szSecret, mk,
                           reinterpret_cast<sv_tblob_t*>(pbTokenBlob), pdwTokenBlobLen);
  if (r != D_SUCCESS) {
    VQ_LOG_ERROR(hSession, r, "Error generating SVAULT token.", nullptr);
    return r;
  }
  if (szToken != nullptr) {
    memset(szToken, 0, kTokenOut);
    // The accepted blob length is never below the token offset, so the subtraction in
    // GetSvaultTokenLen cannot wrap; a blob that ends right at the offset gives an empty token.
    memcpy(szToken, pbTokenBlob + VQ_SVAULT_TOKEN_OFFSET, GetSvaultTokenLen(*pdwTokenBlobLen));
  }
  return r;
}

// Recovers the whole blob, then returns one text field of it. The HSM is asked again on each call,
// so a size query followed by the real call costs two requests.
int SVaultGetData(HSESSIONCTX hSession, DWORD dwOp, const char* szMK, const char* szMask, const BYTE* pbTokenBlob,
                  DWORD dwTokenBlobLen, char* szData, DWORD* pdwDataLen) {
  // Holds the recovered secret even when just the token is wanted, so it is wiped on every return.
  WipedRecord<sv_tblob_t> decoded;
  int r = Mod_Svault_Secret(hSession, szMK, szMask, pbTokenBlob, dwTokenBlobLen, decoded.rec);
  if (r != D_SUCCESS) {
    VQ_LOG_ERROR(hSession, r, "Error recovering SVAULT secret.", nullptr);
    return r;
  }
  // Every operation other than kGetSecretOp selects the token; the value is not checked here.
  const char* field = dwOp == kGetSecretOp ? decoded.rec.spec.secret : decoded.rec.spec.token;
  return GetSVaultTokenData(field, VQ_SVAULT_TEXT_FIELD, szData, pdwDataLen);
}
