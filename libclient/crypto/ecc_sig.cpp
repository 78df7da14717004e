// SPDX-License-Identifier: Apache-2.0
#include "crypto/ecc_sig.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstring>
#include <memory>

#include "core/lib_log.h"
#include "crypto/sig_value.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "ossl_gate.h"

namespace {

// Longest hash either request accepts, 64 bytes being the size of a SHA-512 digest. Sign and
// verify both refuse a longer one before they build a request.
constexpr DWORD kMaxHashLen = 64;
// Size of the stack buffer that receives the DER reply in Mod_Core_Ecc_Sign. It exceeds the
// largest entry of GetECCSignatureSize (141), so a reply somewhat too long for its curve still
// arrives and is refused by the size check there.
constexpr int kEccSigWorkLen = 320;

// ECDSA_SIG_free also frees the r and s held by the structure, so a BIGNUM handed to it must no
// longer belong to a BnPtr.
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A DER tag and its length octets (short form, or long form of one or two
// bytes: an ECDSA signature is never longer); false for another tag.
bool ReadDerHeader(vq::wire::Reader& r, uint8_t tag, size_t* len) {
  // On success the reader stands at the first content byte. *len is only what the header claims;
  // the caller finds out whether that many bytes exist when it reads them.
  const BYTE* head = r.Bytes(2);
  if (head == nullptr || head[0] != tag) return false;
  if (head[1] < 0x80) {
    *len = head[1];
    return true;
  }
  // In the long form the low seven bits count the length octets that follow. 0x80, BER's
  // indefinite length, and counts above two end in the nullptr branch and are refused.
  const size_t octets = head[1] & 0x7F;
  const BYTE* value = head[1] == 0x81 || head[1] == 0x82 ? r.Bytes(octets) : nullptr;
  // Example: 0x81 0x88 gives 136 and 0x82 0x01 0x05 gives 261, while 0x81 0x7F is refused because
  // 127 fits the short form. In that last case *len is already written, so it means nothing when
  // the result is false.
  if (value == nullptr) return false;
  *len = octets == 1 ? value[0] : static_cast<size_t>(value[0]) << 8 | value[1];
  // DER has one encoding per length: the long form only from 0x80 on, in as
  // few octets as hold it.
  return octets == 1 ? *len >= 0x80 : *len >= 0x100;
}

// One INTEGER of an ECDSA-Sig-Value, as its magnitude without leading zero
// bytes. A negative or non-minimal encoding is no signature value.
bool ReadDerUnsigned(vq::wire::Reader& r, const BYTE** value, size_t* len) {
  size_t n = 0;
  if (!ReadDerHeader(r, 0x02, &n) || n == 0) return false;
  const BYTE* p = r.Bytes(n);
  // A set top bit would make the INTEGER negative, and a leading zero is allowed only where it
  // prevents that. So 00 81 is accepted as 0x81, a lone 81 is refused, and so is 00 01, whose zero
  // is not needed.
  if (p == nullptr || (p[0] & 0x80) != 0 || (n > 1 && p[0] == 0 && (p[1] & 0x80) == 0)) return false;
  // After the check above at most one zero byte is left to skip: the sign byte, or the single byte
  // of the value zero. Zero therefore comes out with length 0, and its pointer must not be read.
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  *value = p;
  *len = n;
  return true;
}

// r and s of a DER ECDSA-Sig-Value (bytes after the SEQUENCE are ignored).
bool ReadEcdsaDer(const BYTE* der, size_t der_len, const BYTE** r, size_t* r_len, const BYTE** s, size_t* s_len) {
  vq::wire::Reader outer(der, der_len);
  size_t body_len = 0;
  if (!ReadDerHeader(outer, 0x30, &body_len)) return false;
  const BYTE* body = outer.Bytes(body_len);
  if (body == nullptr) return false;
  // The second reader sees the SEQUENCE body alone, so an INTEGER whose length runs past the body
  // fails even when more bytes follow in der. The final remaining() test refuses a third element.
  // The pointers returned lead into der and live only as long as it does.
  vq::wire::Reader inner(body, body_len);
  return ReadDerUnsigned(inner, r, r_len) && ReadDerUnsigned(inner, s, s_len) && inner.remaining() == 0;
}

// One whole DER ECDSA-Sig-Value and nothing behind it, r and s non-zero and
// no longer than the curve's order (order_len 0: any curve). Read in place:
// this runs on every signature.
bool IsWholeEcdsaSignature(const BYTE* der, size_t der_len, size_t order_len) {
  vq::wire::Reader outer(der, der_len);
  size_t body_len = 0;
  // ReadEcdsaDer tolerates trailing bytes, so the outer header is read here first and its length
  // must match what is left exactly.
  if (!ReadDerHeader(outer, 0x30, &body_len) || outer.remaining() != body_len) return false;
  const BYTE* r = nullptr;
  const BYTE* s = nullptr;
  size_t r_len = 0, s_len = 0;
  if (!ReadEcdsaDer(der, der_len, &r, &r_len, &s, &s_len)) return false;
  // Length 0 stands for the value zero. The comparison with the order is by length only: a value
  // as long as the order but larger than it still passes here.
  return r_len != 0 && s_len != 0 && (order_len == 0 || (r_len <= order_len && s_len <= order_len));
}

}  // namespace

// Unlike IsWholeEcdsaSignature this lets zero values through, as length 0, and knows no curve.
// Mod_Core_Ecc_Sign tests both lengths itself after the call.
bool ReadEcdsaDerValues(const BYTE* der, size_t der_len, const BYTE** r, size_t* r_len, const BYTE** s,
                        size_t* s_len) {
  if (der == nullptr) return false;
  vq::wire::Reader outer(der, der_len);
  size_t body_len = 0;
  if (!ReadDerHeader(outer, 0x30, &body_len) || outer.remaining() != body_len) return false;
  return ReadEcdsaDer(der, der_len, r, r_len, s, s_len);
}

bool IsWholeEcdsaSignatureOfOrder(const BYTE* der, size_t der_len, size_t order_len) {
  return der != nullptr && IsWholeEcdsaSignature(der, der_len, order_len);
}

// *out_sig_len is the capacity on entry and the size on return. A null out_sig asks for the size
// and gets D_MORE_DATA. That answer comes before decoding, so it says nothing about whether
// ecc_sig is well formed. Bytes after the SEQUENCE are accepted here.
int ECCSig2LegacyP11Sig(const BYTE* ecc_sig, int ecc_sig_len, int key_order_len, BYTE* out_sig, int* out_sig_len) {
  if (ecc_sig == nullptr || out_sig_len == nullptr || key_order_len <= 0 || ecc_sig_len <= 0)
    return D_INVALID_PARAM;
  const int need = 2 * key_order_len;
  if (out_sig == nullptr || *out_sig_len < need) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "Invalid buffer length.", "buffer_len=%d expected_buffer_len=%d",
                 *out_sig_len, need);
    *out_sig_len = need;
    return D_MORE_DATA;
  }
  // Read in place with the bounded reader: two integers copied into fixed
  // halves need no bignums.
  const BYTE* r = nullptr;
  const BYTE* s = nullptr;
  size_t r_len = 0, s_len = 0;
  if (!ReadEcdsaDer(ecc_sig, static_cast<size_t>(ecc_sig_len), &r, &r_len, &s, &s_len)) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to decode ECDSA signature.", "ecc_sig_len=%d", ecc_sig_len);
    return D_BAD_DATA;
  }
  const size_t half = static_cast<size_t>(key_order_len);
  // Needed before the copies: half - r_len is unsigned and would wrap to a huge count if an
  // integer were longer than its half.
  if (r_len > half || s_len > half) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Failed to copy PKCS#11 legacy ECDSA signature.", nullptr);
    return D_INTERNAL_ERROR;
  }
  // Each integer is right-aligned in its half, big-endian. With a 32-byte order and a two-byte r,
  // 30 zeros are written and r lands at offsets 30 and 31. r and s still point into ecc_sig, so
  // out_sig must not overlap it.
  std::memset(out_sig, 0, half - r_len);
  if (r_len != 0) std::memcpy(out_sig + half - r_len, r, r_len);
  std::memset(out_sig + half, 0, half - s_len);
  if (s_len != 0) std::memcpy(out_sig + 2 * half - s_len, s, s_len);
  *out_sig_len = need;
  return D_SUCCESS;
}

// The reverse direction goes through OpenSSL, which drops leading zeros and adds sign bytes as DER
// requires. *out_sig_len must hold the capacity of out_sig on entry. Input beyond 2 *
// key_order_len bytes is ignored, and zero halves are encoded like other values.
int LegacyP11Sig2ECCSig(const BYTE* ecc_sig, int ecc_sig_len, int key_order_len, BYTE* out_sig, int* out_sig_len) {
  if (ecc_sig == nullptr || out_sig == nullptr || out_sig_len == nullptr || key_order_len <= 0)
    return D_INVALID_PARAM;
  if (ecc_sig_len < 2 * key_order_len) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Invalid data length.", "ecc_sig_len=%d key_order_len=%d", ecc_sig_len,
                 key_order_len);
    return D_BAD_DATA;
  }
  // Declared before the smart pointers, so it is destroyed after them and their OpenSSL frees
  // still run within its lifetime.
  vq::platform::OsslCall gate;
  BnPtr r(BN_bin2bn(ecc_sig, key_order_len, nullptr));
  BnPtr s(BN_bin2bn(ecc_sig + key_order_len, key_order_len, nullptr));
  if (!r || !s) {
    VQ_LOG_ERROR(nullptr, D_BAD_DATA, "Failed to convert big numbers.", nullptr);
    return D_BAD_DATA;
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!sig) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to create ECDSA signature structure.", nullptr);
    return D_SSL_GENERAL_ERROR;
  }
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to setup ECDSA signature structure.", nullptr);
    return D_SSL_GENERAL_ERROR;
  }
  // ECDSA_SIG_set0 took ownership when it succeeded, so both pointers must let go or the BIGNUMs
  // would be freed twice. On failure they are still owned here, which is why the release comes
  // only after the check.
  r.release();
  s.release();
  // With a null output i2d only measures. It is never told the capacity of out_sig, so the size
  // has to be compared before the call that writes.
  const int der_len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (der_len <= 0) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to convert ECDSA sig to DER.", nullptr);
    return D_SSL_GENERAL_ERROR;
  }
  if (der_len > *out_sig_len) {
    VQ_LOG_ERROR(nullptr, D_INTERNAL_ERROR, "Not enough internal ECC sig buffer.", "out_sig_len=%d",
                 *out_sig_len);
    return D_INTERNAL_ERROR;
  }
  // i2d moves the pointer it is given past the bytes written, so it gets a copy.
  unsigned char* q = out_sig;
  const int written = i2d_ECDSA_SIG(sig.get(), &q);
  if (written <= 0) {
    VQ_LOG_ERROR(nullptr, D_SSL_GENERAL_ERROR, "Failed to convert ECDSA sig to DER.", nullptr);
    return D_SSL_GENERAL_ERROR;
  }
  *out_sig_len = written;
  return D_SUCCESS;
}

// The HSM's reply goes into a local buffer and reaches data only after the size, DER and order
// checks. The caller's capacity is tested last, so a call with a null or short buffer still costs
// a full signing request, and the retry sends another one.
int Mod_Core_Ecc_Sign(HSESSIONCTX session, const char* key_id, DWORD key_alg, WORD hash_mode, const BYTE* hash,
                      DWORD hash_len, DWORD flags, BYTE* data, DWORD* data_len) {
  VQ_LOG_ENTRY(session,
               "session=%p key_id=%.50s key_alg=%lu hash_mode=%u hash=%p hash_len=%u flags=0x%08lx data=%p "
               "data_len=%lu",
               session, key_id ? key_id : "NULL", static_cast<unsigned long>(key_alg), hash_mode,
               static_cast<const void*>(hash), hash_len, static_cast<unsigned long>(flags),
               static_cast<void*>(data), static_cast<unsigned long>(data_len ? *data_len : 0));
  if (session == nullptr) return D_INVALID_CONTEXT;
  if (data_len == nullptr || (hash == nullptr && hash_len != 0)) return D_INVALID_PARAM;
  if (!IsHash(hash_mode)) {
    VQ_LOG_ERROR(session, D_INVALID_HASH, "Invalid hash alg for ECC signature.", "hash_alg=%u", hash_mode);
    return D_INVALID_HASH;
  }
  if (hash_len > kMaxHashLen) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid hash length for ECC signature.",
                 "hash_alg=%u hash_len=%u max_hash_len=%u", hash_mode, hash_len, kMaxHashLen);
    return D_INVALID_DATA_LENGTH;
  }
  // r and s are checked against the curve's order: a key of a curve without
  // one known here could give no signature the caller may trust.
  SigBound bound;
  bound.number = EcdsaOrderOfAlg(key_alg);
  if (bound.number.empty()) {
    VQ_LOG_ERROR(session, D_INVALID_KEY, "No curve order for the key.", "key_alg=%u", key_alg);
    return D_INVALID_KEY;
  }
  bound.kind = SigBound::kOrder;
  vq::wire::Request req(VQ_REQ_ECC_SIGN);
  req.IdField(key_id, VQ_OBJ_ID_FIELD).U8(static_cast<BYTE>(hash_mode)).Bytes(hash, hash_len);
  // Room for any ECDSA signature; a longer reply, or one longer than the
  // curve's largest DER signature, is no signature of this key.
  BYTE der[kEccSigWorkLen];
  DWORD der_len = sizeof(der);
  int rv = vq::wire::Exchange(session, req, vq::wire::CallerBuffer{der, &der_len});
  const int curve_max = GetECCSignatureSize(key_alg);
  const DWORD max_len = curve_max > 0 ? static_cast<DWORD>(curve_max) : sizeof(der);
  // D_MORE_DATA here is about the local buffer. Passed on, it would tell the caller to enlarge its
  // own, so it becomes a malformed signature. Other exchange errors go through unchanged below.
  // For algorithm 30 the limit is 72, so a 73-byte reply is refused.
  if (rv == D_MORE_DATA || (rv == D_SUCCESS && (der_len < kMinEcdsaDerLen || der_len > max_len))) {
    VQ_LOG_ERROR(session, D_MALFORMED_SIGNATURE, "Signature of a size the curve cannot make.",
                 "sig_len=%u max_sig_len=%u", der_len, max_len);
    return D_MALFORMED_SIGNATURE;
  }
  VQ_RETURN_IF_ERROR(rv);
  // The value is read once: r and s, in place, serve the checks and the
  // r || s form. A reply cut, padded or garbled on the way is no signature,
  // whatever its size: the caller must not hand it on as one.
  const BYTE* r = nullptr;
  const BYTE* s = nullptr;
  size_t r_len = 0, s_len = 0;
  const size_t key_len = GetECCKeySize(key_alg);
  // Also the width of each half in the r || s form, so the length check below is what keeps the
  // copies at the end within data.
  const size_t order_len = key_len != 0 ? key_len : bound.number.size();
  if (!ReadEcdsaDerValues(der, der_len, &r, &r_len, &s, &s_len) || r_len == 0 || s_len == 0 ||
      r_len > order_len || s_len > order_len) {
    VQ_LOG_ERROR(session, D_MALFORMED_SIGNATURE, "The HSM's ECDSA signature is malformed.", "sig_len=%u",
                 der_len);
    return D_MALFORMED_SIGNATURE;
  }
  VQ_RETURN_IF_ERROR(CheckSignatureRs(session, bound, r, r_len, s, s_len));
  if ((flags & kEccSigP11Format) == 0) {
    if (data == nullptr || *data_len < der_len) {
      VQ_LOG_ERROR(session, D_MORE_DATA, "Buffer too small.", "data_len=%u expected_data_len=%u", *data_len, der_len);
      *data_len = der_len;
      return D_MORE_DATA;
    }
    memcpy(data, der, der_len);
    *data_len = der_len;
    return D_SUCCESS;
  }
  const DWORD need = static_cast<DWORD>(2 * order_len);
  if (data == nullptr || *data_len < need) {
    VQ_LOG_ERROR(nullptr, D_MORE_DATA, "Invalid buffer length.", "buffer_len=%u expected_buffer_len=%u", *data_len,
                 need);
    *data_len = need;
    return D_MORE_DATA;
  }
  // Clearing everything first supplies the padding for both halves. With order_len 32, a 31-byte r
  // starts at offset 1 and a 32-byte s at offset 32.
  std::memset(data, 0, need);
  std::memcpy(data + order_len - r_len, r, r_len);
  std::memcpy(data + need - s_len, s, s_len);
  *data_len = need;
  return D_SUCCESS;
}

// D_SUCCESS needs all three: an exchange without error, a zero id in the reply header and an empty
// payload.
int Mod_Core_Ecc_Verify(HSESSIONCTX psessionCtx, WORD wSigDataLen, const BYTE* pbSigData, WORD wPubKeyLen,
                        const BYTE* pbPubKey, BYTE bHashMode, DWORD dwHashLen, const BYTE* pbHash) {
  if (psessionCtx == nullptr) return D_INVALID_CONTEXT;
  if ((pbSigData == nullptr && wSigDataLen) || (pbPubKey == nullptr && wPubKeyLen) ||
      (pbHash == nullptr && dwHashLen))
    return D_INVALID_PARAM;
  if (static_cast<DWORD>(wSigDataLen) + wPubKeyLen > VQ_ECC_VERIFY_MAX_SIG_KEY || dwHashLen > kMaxHashLen) {
    VQ_LOG_ERROR(psessionCtx, D_INVALID_DATA_LENGTH, "Invalid data length.", "sig_len=%u pub_key_len=%u",
                 wSigDataLen, wPubKeyLen);
    return D_INVALID_DATA_LENGTH;
  }
  vq::wire::Request req(VQ_REQ_ECC_VERIFY);
  req.U16(wSigDataLen).Bytes(pbSigData, wSigDataLen).U16(wPubKeyLen).Bytes(pbPubKey, wPubKeyLen).U8(bHashMode);
  req.Trailing(pbHash, dwHashLen);
  // Verified is a reply header with code 0 and nothing behind it.
  vq::wire::ReplyHeader reply;
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(psessionCtx, req, vq::wire::CodeOnly{}, {.header = &reply}));
  if (reply.id != 0) {
    VQ_LOG_ERROR(psessionCtx, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", reply.id);
    return D_ERROR_NOTIFY;
  }
  if (reply.payload_len != 0) {
    VQ_LOG_ERROR(psessionCtx, D_INVALID_RESPONSE, "Verification reply with data.", "payload_len=%u",
                 reply.payload_len);
    return D_INVALID_RESPONSE;
  }
  return D_SUCCESS;
}

int GetMlDsaSignatureSize(DWORD alg_id) {
  switch (alg_id) {
    case 500: return 2420;
    case 501: return 3309;
    case 502: return 4627;
    default: return 0;
  }
}

int GetSlhDsaSignatureSize(DWORD alg_id) {
  switch (alg_id) {
    case 506: case 507: return 7856;
    case 508: case 509: return 17088;
    case 510: case 511: return 16224;
    case 512: case 513: return 35664;
    case 514: case 515: return 29792;
    case 516: case 517: return 49856;
    default: return 0;
  }
}

// These values are limits as well as estimates: Mod_Core_Ecc_Sign refuses a longer reply, so too
// small an entry would reject good signatures. For an id that yields 0 it falls back to its buffer
// size.
int GetECCSignatureSize(DWORD alg_id) {
  switch (alg_id) {
    case 18: case 19: return 36;
    case 20: case 21: return 40;
    case 22: case 23: case 24: case 38: case 39: return 50;
    case 25: case 26: case 33: case 34: case 40: case 41: return 56;
    case 28: return 64;
    case 27: case 42: case 43: return 66;
    case 35: case 36: case 37: return 68;
    case 29: case 30: case 44: case 45: return 72;
    case 31: case 46: case 47: case 48: case 49: return 104;
    case 32: case 50: case 51: return 141;
    default: return 0;
  }
}

int GetECXSignatureSize(DWORD alg_id) {
  switch (alg_id) {
    case 201: return 72;
    case 202: return 141;
    default: return 0;
  }
}

// The first matching family decides, and what matches none is looked up as RSA. Only the ECC and
// EdDSA sizes get 10 bytes of slack: algorithm 32 gives 141 + 10 = 151.
DWORD GetAsymEstimatedSigSize(DWORD alg_id) {
  if (IsMlDsaPrivKey(alg_id)) return static_cast<DWORD>(GetMlDsaSignatureSize(alg_id));
  if (IsSlhDsaPrivKey(alg_id)) return static_cast<DWORD>(GetSlhDsaSignatureSize(alg_id));
  if (IsECCKey(alg_id)) return static_cast<DWORD>(GetECCSignatureSize(alg_id) + 10);
  if (IsEdDSAPrivKey(alg_id)) return static_cast<DWORD>(GetECXSignatureSize(alg_id) + 10);
  if (IsDSAPrivKey(alg_id)) return 1152;
  return GetRSAKeySize(alg_id);
}

int GetRSAKeyAlgFromByteSize(DWORD modulus_bytes) {
  // The upper bound also keeps the product small: 1024 bytes make 8192 bits, which fits an int.
  if (modulus_bytes == 0 || modulus_bytes > 1024) return 0;
  return GetRSAKeyAlgByLen(static_cast<int>(modulus_bytes * 8));
}
