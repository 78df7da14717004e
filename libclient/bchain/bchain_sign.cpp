// SPDX-License-Identifier: Apache-2.0
// Blockchain signatures, verification and key recovery, hashing by hash
// mode, public keys and the BIP32 description of a key.
#include <cstring>
#include <memory>

#include "bchain/bchain.h"
#include "bchain/bchain_common.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/ecc_sig.h"
#include "crypto/sig_value.h"
#include "transport/wire.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"

using vq::bchain::CheckFieldName;
using vq::bchain::ExchangeAside;
using vq::bchain::InvalidReply;
using vq::bchain::Text;
using vq::bchain::ToCaller;

namespace {

constexpr size_t kMaxCstrLen = VQ_BCHAIN_CSTR_FIELD - 1;  // RFC 8032's context limit

// For refusals that have no values worth logging. It returns the code it was given, so a check can
// log and leave in one statement.
int Refuse(int rv, const char* why) {
  VQ_LOG_ERROR(nullptr, rv, why, nullptr);
  return rv;
}

// A zero-filled field of `field` bytes holding `n` caller bytes (n <= field).
void PutPadded(vq::wire::Request& req, const BYTE* data, size_t n, size_t field) {
  // A 20-byte hash in a 64-byte field is followed by 44 zeros. With null data the field stays
  // zero, which is how a recovery sends its empty key. A length beyond the field copies nothing at
  // all, so callers must check lengths first; otherwise the HSM would get a field of zeros in
  // place of the data.
  BYTE* at = req.Reserve(field);
  if (at != nullptr && data != nullptr && n <= field && n != 0) memcpy(at, data, n);
}

// Signature types whose form the library knows: a DER ECDSA signature, and
// the two raw forms of 65 bytes (the compact form: one byte, then r and s;
// r and s, then the recovery id). Types 4 and 5 are the HSM's.
constexpr BYTE kSigDer = 1;
// The two 65-byte forms differ in where the extra byte stands, and so in where r begins: at offset
// 1 here, at offset 0 in the recoverable form.
constexpr BYTE kSigCompact = 2;
constexpr BYTE kSigRawRecoverable = 3;
// The ECDSA keys of the module (secp256k1 and P-256) have 256-bit orders:
// r and s are 32 bytes each in the raw forms.
constexpr size_t kScalarLen = 32;
// 2 * 32 + 1 = 65 bytes, the same for both raw forms.
constexpr size_t kRawSigLen = 2 * kScalarLen + 1;

// The curve of a signing key, as the HSM describes the key (request
// 120506). Asked only when a reply cannot be judged without it, so a
// signature costs its one request.
enum class KeyCurve { kOther, kSecp256k1, kP256, kEd25519, kEd448 };

// Runs a full exchange of its own, so it may be called only once the signature's reply has been
// read whole; the callers hold that reply in a local buffer by then. The result stays kOther for a
// key that matches no case below, and callers treat that as a curve that admits nothing.
int CurveOfKey(HSESSIONCTX session, const char* pk, KeyCurve* curve) {
  *curve = KeyCurve::kOther;
  vq::wire::Request req(VQ_REQ_BCHAIN_KEY_INFO);
  // The name has already passed CheckFieldName in the signing call that leads here.
  req.IdField(pk, VQ_BCHAIN_ID_FIELD);
  VQ_BCHAIN_KEY_INFO info{};
  // If the key cannot be described, the error goes up and the signing call fails with it: a
  // signature that could not be judged is not handed out. No length is asked back, as the buffer
  // is exactly one record.
  VQ_RETURN_IF_ERROR(vq::bchain::ExchangeKeyInfo(session, req, &info, sizeof(info), nullptr));
  const DWORD type = info.dwType;
  // The storage type decides which set of numbers dwType belongs to, VQ_BCHAIN_KEY_* for 1 and
  // ALG_* for 0. It has to be tested first, as the same number could mean different keys in the
  // two sets.
  if (info.bStorageType == 1) {
    // The secp256k1 case is a range, from VQ_BCHAIN_KEY_MINIKEY to VQ_BCHAIN_KEY_BIP32_XPRV. A new
    // key type numbered inside it would count as secp256k1 without further change, so a type on
    // another curve needs its own test before the range.
    if (type == VQ_BCHAIN_KEY_BIP32_ED25519_XPRV) *curve = KeyCurve::kEd25519;
    else if (type == VQ_BCHAIN_KEY_BIP32_P256_XPRV) *curve = KeyCurve::kP256;
    else if (type >= VQ_BCHAIN_KEY_MINIKEY && type <= VQ_BCHAIN_KEY_BIP32_XPRV) *curve = KeyCurve::kSecp256k1;
  } else if (info.bStorageType == 0) {
    // Ed448 is recognised here and not under storage type 1, so a 114-byte EdDSA signature can be
    // accepted just for a key of storage type 0.
    if (type == ALG_ECC_SECP256K1) *curve = KeyCurve::kSecp256k1;
    else if (type == ALG_ECC_SECP256R1) *curve = KeyCurve::kP256;
    else if (type == ALG_ECX_ED25519) *curve = KeyCurve::kEd25519;
    else if (type == ALG_ECX_ED448) *curve = KeyCurve::kEd448;
  }
  VQ_LOG_STEP(session, nullptr, "pk=\"%.50s\" storage_type=%u key_type=%u", pk, info.bStorageType, type);
  return D_SUCCESS;
}

// The ECDSA keys of the module lie on secp256k1 or P-256, and the request
// does not name which. r and s in [1, n - 1] of secp256k1's order, the
// larger, and below P-256's too, are in range on either curve; a value in
// between is only on secp256k1's, and only then is the key's curve asked.
int CheckScalarsOfKey(HSESSIONCTX session, const char* pk, const BYTE* sig, size_t len, bool raw_rs) {
  // One bound serves both curves; its number is switched from the larger order to the smaller
  // between the two tests.
  SigBound bound;
  bound.kind = SigBound::kOrder;
  bound.number = EcdsaOrderOfAlg(ALG_ECC_SECP256K1);
  // Zero, or a value at or past secp256k1's order, is out of range on both curves, so it is
  // refused here without asking about the key. An s equal to that order ends at this line.
  VQ_RETURN_IF_ERROR(CheckSignatureValue(session, bound, sig, len, raw_rs));
  bound.number = EcdsaOrderOfAlg(ALG_ECC_SECP256R1);
  // The plain range test is used because failing it is not yet an error. P-256's order begins
  // FFFFFFFF 00000000 and secp256k1's FFFFFFFF FFFFFFFF, so a value beginning 0x11 passes and
  // returns at once, while one beginning FFFFFFFF 00000001 goes on to the question of the curve.
  // For random values that is about one in four billion.
  if (IsSignatureValueInRange(bound, sig, len, raw_rs)) return D_SUCCESS;
  KeyCurve curve = KeyCurve::kOther;
  VQ_RETURN_IF_ERROR(CurveOfKey(session, pk, &curve));
  // The value has already passed secp256k1's own range above, so knowing the curve settles it.
  if (curve == KeyCurve::kSecp256k1) return D_SUCCESS;
  // A P-256 key's value at or past its order (and any key of another
  // curve, whose values no range here admits): refused and logged against
  // P-256's order.
  return CheckSignatureValue(session, bound, sig, len, raw_rs);
}

// A signature the HSM answered has the form its type gives, and for the
// ECDSA forms r and s in range for the key's curve; anything else is no
// signature the caller may pass on.
int CheckSignatureOfType(HSESSIONCTX session, const char* pk, BYTE type, const BYTE* sig, size_t len) {
  // A break means that the form is wrong and leads to the refusal after the switch. The form is
  // settled before the scalars are looked at, so the offsets used below lie inside the reply.
  switch (type) {
    case kSigDer:
      // Must come before the range check: the encoding has to fill len exactly, with r and s of at
      // most 32 bytes. A good signature with one byte behind it stops here.
      if (!IsWholeEcdsaSignatureOfOrder(sig, len, kScalarLen)) break;
      return CheckScalarsOfKey(session, pk, sig, len, false);
    case kSigCompact:
      if (len != kRawSigLen) break;
      // Skips the leading byte, so the 64 bytes judged are r and s. Starting at offset 0 would
      // shift both values by a byte and judge the wrong numbers.
      return CheckScalarsOfKey(session, pk, sig + 1, 2 * kScalarLen, true);
    case kSigRawRecoverable:
      if (len != kRawSigLen) break;
      // Bytes 0 to 63 are r and s; the recovery id at offset 64 is left out of the range check.
      return CheckScalarsOfKey(session, pk, sig, 2 * kScalarLen, true);
    default:
      // For types 4 and 5 the library has no form to compare with, so it refuses an empty reply
      // and passes on the rest as it is.
      if (len != 0) return D_SUCCESS;
  }
  return InvalidReply(session, "signature", len);
}

// An EdDSA signature is as long as its curve makes it: 64 bytes on
// Ed25519, the curve of the module's Edwards keys, 114 on Ed448, which
// only a key on that curve may answer (the request does not name it).
int CheckEdDsaSignatureOfKey(HSESSIONCTX session, const char* pk, size_t len) {
  // The reply is judged by length alone. 64 bytes pass without a further request; 114 bytes cost
  // one more exchange to learn the curve; a length such as 0 or 65 is refused without asking.
  constexpr size_t kEd25519SigLen = 64, kEd448SigLen = 114;
  if (len == kEd25519SigLen) return D_SUCCESS;
  if (len == kEd448SigLen) {
    KeyCurve curve = KeyCurve::kOther;
    VQ_RETURN_IF_ERROR(CurveOfKey(session, pk, &curve));
    // A 114-byte reply for a key on some other curve falls through to the refusal below.
    if (curve == KeyCurve::kEd448) return D_SUCCESS;
  }
  return InvalidReply(session, "EdDSA signature", len);
}

// Length of the public-key encodings the library names (sec1 uncompressed,
// sec1 compressed, BIP340); 0 for types whose length the HSM gives.
size_t NamedPbkLen(BYTE type) {
  // Type 1 gives 65 bytes, type 2 gives 33 and type 3 gives 32. The 0 in the default case means
  // "no fixed length", not "empty", so callers must reject an empty key themselves, as IsPbkOfType
  // does.
  switch (type) {
    case 1:
      return 2 * kScalarLen + 1;
    case 2:
      return kScalarLen + 1;
    case 3:
      return kScalarLen;
    default:
      return 0;
  }
}

// Tests the general limits first, then the type's own length. Type 2 with 65 bytes is false, type
// 12 with 0 bytes is false, and type 12 with 40 bytes is true, since that type names no length.
bool IsPbkOfType(BYTE type, size_t len) {
  if (len == 0 || len > VQ_BCHAIN_MAX_PBK_LEN) return false;
  const size_t named = NamedPbkLen(type);
  return named == 0 || len == named;
}

}  // namespace

bool IsValidSigType(BYTE type) { return type >= 1 && type <= 5; }
// The parameter checks call this before GetBchainHashLen, so the length is looked up for a mode
// from 1 to 7.
bool IsValidSigHashMode(BYTE mode) { return mode >= 1 && mode <= 7; }
bool IsValidEdDsaSigType(BYTE type) { return type >= 246 && type <= 254; }
// The recovery marker VQ_BCHAIN_PBK_RECOVER is not a key type in this range, so CheckVerifyParams
// has to recognise it before it asks here. A recovered key's type goes through the same range.
bool IsValidPbkType(BYTE type) { return type >= 1 && type <= 12; }

// ---------------------------------------------------------------- sign a hash

int CheckSigParams(BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const char* pk, const BYTE* sig,
                   const DWORD* sig_len) {
  // The pointers come first and the hash mode before the hash length, because the length test
  // depends on a valid mode.
  if (hash == nullptr || pk == nullptr || sig == nullptr || sig_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "hash_data, pk, out_sig and out_sig_len cannot be null.",
                 "hash_data=%p pk=\"%.50s\" out_sig=%p", static_cast<const void*>(hash), Text(pk),
                 static_cast<const void*>(sig));
    return D_INVALID_PARAM;
  }
  if (!IsValidSigType(type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid signature type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  if (!IsValidSigHashMode(hash_mode)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid hash mode.", "hash_mode=%u", hash_mode);
    return D_INVALID_PARAM;
  }
  // The mode fixes the length exactly: mode 2 takes 20 bytes and mode 3 takes 32. The request has
  // no length field for the hash, so a wrong length would reach the HSM unnoticed behind the zero
  // padding.
  if (hash_len != GetBchainHashLen(hash_mode)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "hash_data_len is invalid.", "hash_data_len=%u", hash_len);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

// The signature passes through a local buffer: it is received, judged by its type and then copied
// to the caller. A failure before the copy leaves the caller's signature and length as they were.
// Most calls cost one request; an ECDSA value between the two curve orders costs a second one.
int Mod_Bchain_Sign(HSESSIONCTX session, BYTE type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                    const char* pk, BYTE* sig, DWORD* sig_len) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p type=%u hash_mode=%u hash_data=%p hash_data_len=%u pk=\"%.50s\" out_sig=%p "
               "out_sig_len=%u",
               session, type, hash_mode, static_cast<const void*>(hash), hash_len, Text(pk),
               static_cast<void*>(sig), sig_len ? *sig_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // A null buffer with a length pointer is a size question. It is answered with the upper limit,
  // without a request and before the other parameters are looked at, so a wrong type or a null
  // hash is not reported in such a call.
  if (sig == nullptr && sig_len != nullptr) {
    *sig_len = VQ_BCHAIN_MAX_SIG_LEN;
    return D_SUCCESS;
  }
  int rv = CheckSigParams(type, hash_mode, hash, hash_len, pk, sig, sig_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "type=%u hash_mode=%u hash_data=%p hash_data_len=%u pk=\"%.50s\"",
                 type, hash_mode, static_cast<const void*>(hash), hash_len, Text(pk));
    return rv;
  }
  VQ_RETURN_IF_ERROR(CheckFieldName(session, pk, "pk"));
  vq::wire::Request req(VQ_REQ_BCHAIN_SIGN);
  req.U8(type).U8(hash_mode);
  // The field is 64 bytes whatever the mode, so the name behind it stays at a fixed offset.
  PutPadded(req, hash, hash_len, VQ_BCHAIN_HASH_FIELD);
  req.IdField(pk, VQ_BCHAIN_ID_FIELD);
  // Ties the fields written above to the declared record. If a field's size changes on one side
  // only, the build stops instead of the HSM reading shifted fields.
  static_assert(sizeof(BchainSign) == sizeof(MSG_HEADER) + 2 + VQ_BCHAIN_HASH_FIELD + VQ_BCHAIN_ID_FIELD);
  BYTE reply[VQ_BCHAIN_MAX_SIG_LEN];
  DWORD got = 0;
  // A reply longer than the local buffer ends here with an error. On success got is the length
  // that the HSM really sent, which the next check judges.
  VQ_RETURN_IF_ERROR(ExchangeAside(session, req, reply, sizeof(reply), &got, "signature"));
  VQ_RETURN_IF_ERROR(CheckSignatureOfType(session, pk, type, reply, got));
  // A caller's buffer that is too small gets D_MORE_DATA and the needed length, such as 72 for a
  // long DER signature. The signature just made is then dropped, and a repeated call has the HSM
  // sign again.
  return ToCaller(session, reply, got, sig, sig_len);
}

// ---------------------------------------------------------------- EdDSA

// The context string and the signature type both EdDSA directions send.
static int CheckEdDsaCstrAndType(BYTE type, const char* cstr) {
  // Looks at no more than 256 bytes, so a string without a terminator is not read further. 255
  // characters pass; 256 are refused, since the field needs its last byte for the zero.
  const size_t cstr_len = strnlen(cstr, kMaxCstrLen + 1);
  if (cstr_len > kMaxCstrLen) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid cstr length.", "cstr=\"%.256s\" cstr_len=%zu", cstr, cstr_len);
    return D_INVALID_PARAM;
  }
  if (!IsValidEdDsaSigType(type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid signature type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int CheckEdDsaSigParams(BYTE type, const char* cstr, const BYTE* data, DWORD data_len, const char* pk,
                        const BYTE* sig, const DWORD* sig_len) {
  // The context may be empty but not null, as its length is measured below. The data pointer must
  // be set even when data_len is 0.
  if (data == nullptr || pk == nullptr || sig == nullptr || sig_len == nullptr || cstr == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "data, pk, out_sig and out_sig_len cannot be null.",
                 "cstr=\"%.256s\" data=%p pk=\"%.50s\" out_sig=%p", Text(cstr), static_cast<const void*>(data),
                 Text(pk), static_cast<const void*>(sig));
    return D_INVALID_PARAM;
  }
  // An upper limit only: an empty message is valid and gives a request that ends with the key's
  // name.
  if (data_len > VQ_BCHAIN_MAX_EDDSA_DATA_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  return CheckEdDsaCstrAndType(type, cstr);
}

int Mod_Bchain_EdDsa_Sign(HSESSIONCTX session, BYTE type, const char* cstr, const BYTE* data, DWORD data_len,
                          const char* pk, BYTE* sig, DWORD* sig_len) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p type=%u cstr=\"%.256s\" data=%p data_len=%u pk=\"%.50s\" out_sig=%p out_sig_len=%u",
               session, type, Text(cstr), static_cast<const void*>(data), data_len, Text(pk),
               static_cast<void*>(sig), sig_len ? *sig_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  // Answered with the general signature limit, not with the 64 or 114 bytes that the key would
  // give, because the curve is not known without asking the HSM.
  if (sig == nullptr && sig_len != nullptr) {
    *sig_len = VQ_BCHAIN_MAX_SIG_LEN;
    return D_SUCCESS;
  }
  int rv = CheckEdDsaSigParams(type, cstr, data, data_len, pk, sig, sig_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "type=%u cstr=\"%.256s\" data=%p data_len=%u pk=\"%.50s\"", type,
                 Text(cstr), static_cast<const void*>(data), data_len, Text(pk));
    return rv;
  }
  VQ_RETURN_IF_ERROR(CheckFieldName(session, pk, "pk"));
  // The record and the message leave in one write.
  vq::wire::Request req(VQ_REQ_BCHAIN_EDDSA_SIGN);
  req.U8(type).TextField(cstr, VQ_BCHAIN_CSTR_FIELD, D_INVALID_PARAM).IdField(pk, VQ_BCHAIN_ID_FIELD);
  // The fixed part is 1 + 256 + 50 = 307 bytes, and the message begins right after it.
  static_assert(sizeof(BchainEdDsaSign) == sizeof(MSG_HEADER) + 1 + VQ_BCHAIN_CSTR_FIELD + VQ_BCHAIN_ID_FIELD);
  // The message has no length field. Its size is the header's total less the fixed part: 407 - 307
  // = 100. It must therefore stay the last thing added.
  req.Trailing(data, data_len);
  BYTE reply[VQ_BCHAIN_MAX_SIG_LEN];
  DWORD got = 0;
  VQ_RETURN_IF_ERROR(ExchangeAside(session, req, reply, sizeof(reply), &got, "signature"));
  // Comes before the copy, so a signature of the wrong length does not reach the caller. It may
  // use the session for a request of its own, as the first reply has been read by then.
  VQ_RETURN_IF_ERROR(CheckEdDsaSignatureOfKey(session, pk, got));
  rv = ToCaller(session, reply, got, sig, sig_len);
  // Logged on success alone: after D_MORE_DATA the same variable holds the length needed, not that
  // of a signature handed out.
  if (rv == D_SUCCESS) VQ_LOG_STEP(session, nullptr, "out_sig_len=%u", *sig_len);
  return rv;
}

int CheckEdDsaVerifyParams(BYTE type, const char* cstr, const BYTE* data, DWORD data_len, BYTE pbk_type,
                           const BYTE* pbk, DWORD pbk_len, const BYTE* sig, DWORD sig_len) {
  if (cstr == nullptr || data == nullptr || sig == nullptr || pbk == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "cstr, data, sig and pbk cannot be null.",
                 "cstr=\"%.256s\" data=%p sig=%p pbk=%p", Text(cstr), static_cast<const void*>(data),
                 static_cast<const void*>(sig), static_cast<const void*>(pbk));
    return D_INVALID_PARAM;
  }
  // Without these three upper limits PutPadded could meet a length beyond its field and send zeros
  // in place of the key or the signature, and the HSM would judge something the caller did not
  // give.
  if (data_len > VQ_BCHAIN_MAX_EDDSA_DATA_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (pbk_len > VQ_BCHAIN_MAX_PBK_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid public key length.", "pbk_len=%u", pbk_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (sig_len > VQ_BCHAIN_MAX_SIG_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid signature length.", "sig_len=%u", sig_len);
    return D_INVALID_DATA_LENGTH;
  }
  // Follows the null test, because it reads cstr.
  VQ_RETURN_IF_ERROR(CheckEdDsaCstrAndType(type, cstr));
  if (!IsEdDsaPbkType(pbk_type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid public key type.", "pbk_type=%u", pbk_type);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

// There is no output to fill: the HSM's verdict is the return code, and D_SUCCESS means that the
// signature was accepted.
int Mod_Bchain_EdDsa_Verify(HSESSIONCTX session, BYTE type, const char* cstr, const BYTE* data, DWORD data_len,
                            BYTE pbk_type, const BYTE* pbk, DWORD pbk_len, const BYTE* sig, DWORD sig_len) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p type=%u cstr=\"%.256s\" data=%p data_len=%u pbk_type=%u pbk=%p pbk_len=%u sig=%p "
               "sig_len=%u",
               session, type, Text(cstr), static_cast<const void*>(data), data_len, pbk_type,
               static_cast<const void*>(pbk), pbk_len, static_cast<const void*>(sig), sig_len);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckEdDsaVerifyParams(type, cstr, data, data_len, pbk_type, pbk, pbk_len, sig, sig_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.",
                 "type=%u cstr=\"%.256s\" data=%p data_len=%u pbk_type=%u pbk=%p pbk_len=%u sig=%p sig_len=%u", type,
                 Text(cstr), static_cast<const void*>(data), data_len, pbk_type, static_cast<const void*>(pbk),
                 pbk_len, static_cast<const void*>(sig), sig_len);
    return rv;
  }
  vq::wire::Request req(VQ_REQ_BCHAIN_EDDSA_VERIFY);
  req.U8(type).TextField(cstr, VQ_BCHAIN_CSTR_FIELD, D_INVALID_PARAM).U8(pbk_type);
  // Neither the key's nor the signature's length is sent. A 32-byte key is followed by 96 zeros
  // and a 64-byte signature by 64, and the fields that follow keep their offsets.
  PutPadded(req, pbk, pbk_len, VQ_BCHAIN_KEY_FIELD);
  PutPadded(req, sig, sig_len, VQ_BCHAIN_KEY_FIELD);
  static_assert(sizeof(BchainEdDsaVerify) == sizeof(MSG_HEADER) + 2 + VQ_BCHAIN_CSTR_FIELD + 2 * VQ_BCHAIN_KEY_FIELD);
  req.Trailing(data, data_len);
  // No data is expected with the reply, so there is nothing to judge or copy afterwards.
  return vq::wire::Exchange(session, req, vq::wire::CodeOnly{});
}

// ---------------------------------------------------------------- verify, recover

int CheckVerifyParams(BYTE sig_type, BYTE hash_mode, const BYTE* hash, DWORD hash_len, const BYTE* sig,
                      DWORD sig_len, BYTE pbk_type, const BYTE* pbk, DWORD pbk_len, const VQ_BCHAIN_PBK* out_pbk) {
  // The mode is tested here because GetBchainHashLen is asked for its length further down.
  if (!IsValidSigHashMode(hash_mode)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid hash mode.", "hash_mode=%u", hash_mode);
    return D_INVALID_PARAM;
  }
  if (!IsValidSigType(sig_type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid signature type.", "sig_type=%u", sig_type);
    return D_INVALID_PARAM;
  }
  // Verification and recovery share this check and one request. The key type tells them apart: a
  // recovery needs a place for the result and no key, a verification needs a key and no place for
  // a result.
  const bool recover = pbk_type == VQ_BCHAIN_PBK_RECOVER;
  if (!recover && !IsValidPbkType(pbk_type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid in PBK type.", "in_pbk_type=%u", pbk_type);
    return D_INVALID_PARAM;
  }
  if (!recover && pbk == nullptr) return Refuse(D_INVALID_PARAM, "in_pbk cannot be NULL if not recovering PBK.");
  if (recover && out_pbk == nullptr) return Refuse(D_INVALID_PARAM, "pbk cannot be NULL if recovering PBK.");
  if (hash_len != GetBchainHashLen(hash_mode)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "hash_len is invalid.", "hash_len=%u", hash_len);
    return D_INVALID_DATA_LENGTH;
  }
  if (hash == nullptr || sig == nullptr) return Refuse(D_INVALID_PARAM, "sig and hash cannot be NULL.");
  // At least one byte and no more than the field. The length travels in a single byte, so without
  // the limit 300 would be sent as 44. The same holds for the key's length below.
  if (sig_len == 0 || sig_len > VQ_BCHAIN_MAX_SIG_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid sig length.", "sig_len=%u", sig_len);
    return D_INVALID_DATA_LENGTH;
  }
  // A key longer than its field cannot be sent whole.
  if (!recover && pbk_len > VQ_BCHAIN_MAX_PBK_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid in PBK length.", "in_pbk_len=%u", pbk_len);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

// One request serves both uses. For a verification the HSM's result is the return code and out_pbk
// is not written, even if given; for a recovery the key is copied out after it has been checked.
int Mod_Bchain_Verify(HSESSIONCTX session, BYTE sig_type, BYTE hash_mode, const BYTE* hash, DWORD hash_len,
                      const BYTE* sig, DWORD sig_len, BYTE pbk_type, const BYTE* pbk, DWORD pbk_len,
                      VQ_BCHAIN_PBK* out_pbk) {
  VQ_LOG_ENTRY(session,
               "session_ptr=%p sig_type=%u hash_mode=%u hash=%p hash_len=%u sig=%p sig_len=%u in_pbk_type=%u "
               "in_pbk=%p in_pbk_len=%u pbk=%p",
               session, sig_type, hash_mode, static_cast<const void*>(hash), hash_len, static_cast<const void*>(sig),
               sig_len, pbk_type, static_cast<const void*>(pbk), pbk_len, static_cast<void*>(out_pbk));
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckVerifyParams(sig_type, hash_mode, hash, hash_len, sig, sig_len, pbk_type, pbk, pbk_len, out_pbk);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.",
                 "sig_type=%u hash_mode=%u hash_len=%u sig_len=%u in_pbk_type=%u in_pbk_len=%u", sig_type, hash_mode,
                 hash_len, sig_len, pbk_type, pbk_len);
    return rv;
  }
  const bool recover = pbk_type == VQ_BCHAIN_PBK_RECOVER;
  vq::wire::Request req(VQ_REQ_BCHAIN_VERIFY);
  req.U8(sig_type).U8(hash_mode);
  PutPadded(req, hash, hash_len, VQ_BCHAIN_HASH_FIELD);
  // For a recovery the key's length is sent as 0 and its field as zeros, whatever pbk and pbk_len
  // hold, so leftover arguments do not reach the HSM.
  req.U8(pbk_type).U8(static_cast<BYTE>(recover ? 0 : pbk_len));
  PutPadded(req, recover ? nullptr : pbk, pbk_len, VQ_BCHAIN_KEY_FIELD);
  req.U8(static_cast<BYTE>(sig_len));
  PutPadded(req, sig, sig_len, VQ_BCHAIN_KEY_FIELD);
  // The five single bytes are the signature type, hash mode, key type, key length and signature
  // length. With fields of 64 and twice 128 the body is 325 bytes.
  static_assert(sizeof(BchainVerify) == sizeof(MSG_HEADER) + 5 + VQ_BCHAIN_HASH_FIELD + 2 * VQ_BCHAIN_KEY_FIELD);
  // The reply is one whole VQ_BCHAIN_PBK; when only verifying it is read and
  // dropped, but a reply of any other size is no verdict.
  VQ_BCHAIN_PBK reply{};
  // Received into a local record, so a short or failed reply leaves the caller's record as it was.
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::Exact{&reply}));
  if (!recover) return D_SUCCESS;
  // The type is the HSM's answer here, not the caller's wish, so it is checked as well as the
  // length. Type 1 with 65 bytes passes; type 1 with 33, type 0, and a length of 0 or past the key
  // field are refused.
  if (!IsValidPbkType(reply.bType) || !IsPbkOfType(reply.bType, reply.bLen))
    return InvalidReply(session, "recovered public key", reply.bLen);
  *out_pbk = reply;
  return D_SUCCESS;
}

// ---------------------------------------------------------------- hash

int CheckHashParams(BYTE mode, const BYTE* data, DWORD data_len, const DWORD* hash_len) {
  if (!IsValidSigHashMode(mode)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid hash mode.", "mode=%u", mode);
    return D_INVALID_PARAM;
  }
  // The hash pointer itself is not tested, because null is how a caller asks for the size.
  if (data == nullptr || hash_len == nullptr) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "data and hash cannot be NULL.", "data=%p data_len=%u hash_len=%p",
                 static_cast<const void*>(data), data_len, static_cast<const void*>(hash_len));
    return D_INVALID_PARAM;
  }
  // Empty data is refused, and so is data past the limit. This runs before the size question is
  // answered, so even that question needs valid data, unlike in the signing calls.
  if (data_len == 0 || data_len > VQ_BCHAIN_MAX_HASH_DATA_LEN) {
    VQ_LOG_ERROR(nullptr, D_INVALID_DATA_LENGTH, "Invalid data length.", "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  return D_SUCCESS;
}

int Mod_Bchain_Hash(HSESSIONCTX session, BYTE mode, const BYTE* data, DWORD data_len, BYTE* hash,
                    DWORD* hash_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p mode=%u data=%p data_len=%u hash=%p hash_len=%u", session, mode,
               static_cast<const void*>(data), data_len, static_cast<void*>(hash), hash_len ? *hash_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckHashParams(mode, data, data_len, hash_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "mode=%u data=%p data_len=%u", mode, static_cast<const void*>(data),
                 data_len);
    return rv;
  }
  // Known from the mode alone, so the size question gets the exact length and a small buffer is
  // refused before anything is sent.
  const DWORD want = GetBchainHashLen(mode);
  if (hash == nullptr) {
    *hash_len = want;
    VQ_LOG_STEP(session, nullptr, "hash_len=%u", want);
    return D_SUCCESS;
  }
  // This gives D_INVALID_DATA_LENGTH and leaves *hash_len as it was, where the signing and key
  // calls give D_MORE_DATA with the needed length. A caller learns the size by passing a null
  // hash.
  if (*hash_len < want) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "hash_len is invalid.", "hash_len=%u", *hash_len);
    return D_INVALID_DATA_LENGTH;
  }
  // The record and the data leave in one write.
  vq::wire::Request req(VQ_REQ_BCHAIN_HASH);
  // The mode is the whole fixed part, one byte; the data's length is the header's total less 1.
  req.U8(mode).Trailing(data, data_len);
  static_assert(sizeof(BchainHash) == sizeof(MSG_HEADER) + 1);
  // Every hash mode gives a hash of its own fixed length.
  BYTE reply[VQ_BCHAIN_HASH_FIELD];
  DWORD got = 0;
  VQ_RETURN_IF_ERROR(ExchangeAside(session, req, reply, sizeof(reply), &got, "hash"));
  // The length must be exactly the mode's: for a mode of 28 bytes a reply of 32 is refused,
  // although it would fit the local buffer.
  if (got != want) return InvalidReply(session, "hash", got);
  return ToCaller(session, reply, got, hash, hash_len);
}

// ---------------------------------------------------------------- public key, key information

int CheckGetPbkParams(BYTE type, const char* id, const DWORD* data_len) {
  // The id pointer is tested before its first character is read.
  if (id == nullptr || id[0] == '\0') return Refuse(D_INVALID_PARAM, "Id cannot be null or empty.");
  if (data_len == nullptr) return Refuse(D_INVALID_PARAM, "Data length cannot be NULL.");
  if (!IsValidPbkType(type)) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid type.", "type=%u", type);
    return D_INVALID_PARAM;
  }
  return D_SUCCESS;
}

int Mod_Bchain_Get_Pbk(HSESSIONCTX session, BYTE type, const char* id, BYTE* data, DWORD* data_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p type=%u id=\"%.50s\" data=%p data_len=%u", session, type, Text(id),
               static_cast<void*>(data), data_len ? *data_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckGetPbkParams(type, id, data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "type=%u id=\"%.50s\" data=%p", type, Text(id),
                 static_cast<void*>(data));
    return rv;
  }
  // The size question is answered with the limit for all key types, even for types whose exact
  // length the library knows. It comes after the parameter check, so a wrong type or an empty id
  // is still reported.
  if (data == nullptr) {
    *data_len = VQ_BCHAIN_MAX_PBK_LEN;
    VQ_LOG_STEP(session, nullptr, "data_len=%u", *data_len);
    return D_SUCCESS;
  }
  VQ_RETURN_IF_ERROR(CheckFieldName(session, id, "id"));
  vq::wire::Request req(VQ_REQ_BCHAIN_GET_PBK);
  req.U8(type).IdField(id, VQ_BCHAIN_ID_FIELD);
  static_assert(sizeof(BchainGetPbk) == sizeof(MSG_HEADER) + 1 + VQ_BCHAIN_ID_FIELD);
  BYTE reply[VQ_BCHAIN_MAX_PBK_LEN];
  DWORD got = 0;
  VQ_RETURN_IF_ERROR(ExchangeAside(session, req, reply, sizeof(reply), &got, "public key"));
  // Holds the reply to the type that was asked for: 65 bytes for type 2 are refused, 33 pass.
  // Without this a caller could take an encoding of one form for another.
  if (!IsPbkOfType(type, got)) return InvalidReply(session, "public key", got);
  // A small buffer gets D_MORE_DATA and the needed length. Nothing is lost by it, as the key can
  // be asked for again.
  rv = ToCaller(session, reply, got, data, data_len);
  if (rv == D_SUCCESS) VQ_LOG_STEP(session, nullptr, "data_len=%u", *data_len);
  return rv;
}

int CheckGetKeyInfoParams(const char* id, const DWORD* data_len) {
  if (id == nullptr || id[0] == '\0') return Refuse(D_INVALID_PARAM, "Id cannot be null or empty.");
  if (data_len == nullptr) return Refuse(D_INVALID_PARAM, "Data length cannot be NULL.");
  return D_SUCCESS;
}

// CurveOfKey sends the same request for the library's own use; here the record goes to the caller.
int Mod_Bchain_Key_Info(HSESSIONCTX session, const char* id, void* data, DWORD* data_len) {
  VQ_LOG_ENTRY(session, "session_ptr=%p id=\"%.50s\" data=%p data_len=%u", session, Text(id), data,
               data_len ? *data_len : 0);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  int rv = CheckGetKeyInfoParams(id, data_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Invalid params.", "id=\"%.50s\" data=%p", Text(id), data);
    return rv;
  }
  // The record has one fixed size, so this answer is exact and not an upper limit.
  if (data == nullptr) {
    *data_len = sizeof(VQ_BCHAIN_KEY_INFO);
    VQ_LOG_STEP(session, nullptr, "data_len=%u", *data_len);
    return D_SUCCESS;
  }
  VQ_RETURN_IF_ERROR(CheckFieldName(session, id, "id"));
  vq::wire::Request req(VQ_REQ_BCHAIN_KEY_INFO);
  req.IdField(id, VQ_BCHAIN_ID_FIELD);
  static_assert(sizeof(BchainKeyInfo) == sizeof(MSG_HEADER) + VQ_BCHAIN_ID_FIELD);
  // The buffer's size goes in by value and the pointer lets the needed length come back. A buffer
  // of 10 bytes gets D_MORE_DATA and 18; a reply of 17 bytes is refused and leaves buffer and
  // length unchanged.
  return vq::bchain::ExchangeKeyInfo(session, req, data, *data_len, data_len);
}
