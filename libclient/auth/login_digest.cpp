// SPDX-License-Identifier: Apache-2.0
#include "auth/login_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "ossl_gate.h"
#include "auth/aes_cmac.h"
#include "core/lib_log.h"
#include "vq_aap.h"

namespace {

// Computes the HSM login responses: a 16-byte digest or MAC over the challenge, followed by the
// 16-byte user field. BuildPasswordResponse checks its arguments, lays out the hash input and
// calls ModCoreAuthDigest, which picks the algorithm by mode id and runs either two OfflineDigest
// passes or two AES-CMAC passes. BuildAccessTokenResponse needs no mode and does one CMAC. The
// first 16 bytes of the hash input are a slot that the first pass fills, so that buffer is changed
// in place. Small owner types free OpenSSL objects and wipe secrets on every return.
struct MdDeleter {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Wipes a stack buffer on every exit path.
template <size_t N>
struct WipedBytes {
  BYTE data[N] = {};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about
  // to die.
  ~WipedBytes() { OPENSSL_cleanse(data, N); }
};

// A zeroed record that is wiped when it goes out of scope.
template <typename T>
struct WipedRecord {
  T rec{};
  ~WipedRecord() { OPENSSL_cleanse(&rec, sizeof(rec)); }
  BYTE* bytes() { return reinterpret_cast<BYTE*>(&rec); }
};

}  // namespace

// The normal mode is not included, so a caller that also accepts it must test for kAuthIdNrm
// itself, as BuildPasswordResponse does.
bool IsSupportedOpMode(DWORD id) { return id == kAuthIdRm1 || id == kAuthIdRm2 || id == kAuthIdRm3; }

// An unknown id gives the same result as the normal mode, so the return value cannot be used to
// validate an id.
DWORD AuthId2HsmOpMode(DWORD id) {
  switch (id) {
    case kAuthIdRm1: return HSM_MODE_RM1;
    case kAuthIdRm2: return HSM_MODE_RM2;
    case kAuthIdRm3: return HSM_MODE_RM3;
    default: return HSM_MODE_NRM;
  }
}

const char* OpModeName(DWORD id) {
  switch (id) {
    case kAuthIdNrm: return "NRM";
    case kAuthIdRm1: return "RM1";
    case kAuthIdRm2: return "RM2";
    case kAuthIdRm3: return "RM3";
    default: return "unknown";
  }
}

void CopyLoginField(const char* src, BYTE out[kLoginFieldLen + 1]) {
  // Clearing all 17 bytes before the null check gives a null source an empty field and keeps byte
  // 16 at 0.
  std::memset(out, 0, kLoginFieldLen + 1);
  if (src == nullptr) return;
  // The search stops after 16 bytes, so a full 16-character value without a terminator is not read
  // past its end. "abcde" gives n = 5.
  const void* nul = std::memchr(src, '\0', kLoginFieldLen);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - src) : kLoginFieldLen;
  std::memcpy(out, src, n);
}

bool OfflineDigest(const char* name, const BYTE* input, unsigned length, BYTE* output, unsigned& output_len) {
  // Declared first, the gate is destroyed last, after the context and digest below have been
  // freed.
  vq::platform::OsslCall gate;  // local work only (platform/ossl_gate.h)
  if (name == nullptr) return false;
  std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) return false;
  // The size query comes after the fetch, so an unknown name fails here too.
  if (output == nullptr) {
    output_len = static_cast<unsigned>(EVP_MD_get_size(md.get()));
    return true;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned int out_len = 0;
  // Zero length skips the update, which lets a null input stand for an empty message. The output
  // must have room for the full digest, and output_len is set only on success.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      (length != 0 && (input == nullptr || EVP_DigestUpdate(ctx.get(), input, length) != 1)) ||
      EVP_DigestFinal_ex(ctx.get(), output, &out_len) != 1)
    return false;
  output_len = out_len;
  return true;
}

bool CoreAuthOsslDigest(const char* name, const BYTE* password16, BYTE* input, DWORD length, BYTE* output16) {
  if (password16 == nullptr || input == nullptr || output16 == nullptr || length < kLoginFieldLen) return false;
  WipedBytes<EVP_MAX_MD_SIZE> d;
  unsigned len = 0;
  // Digests shorter than 16 bytes are refused, since 16 are copied out. MD5 gives exactly 16,
  // SHA3-224 gives 28 and SHA3-256 gives 32.
  if (!OfflineDigest(name, password16, kLoginFieldLen, d.data, len) || len < kLoginFieldLen) return false;
  std::memcpy(input, d.data, kLoginFieldLen);
  // This pass covers the truncated digest just stored plus the rest of input. If it fails, input
  // has already been changed but output16 has not.
  if (!OfflineDigest(name, input, length, d.data, len) || len < kLoginFieldLen) return false;
  std::memcpy(output16, d.data, kLoginFieldLen);
  return true;
}

namespace {

bool AuthDigestByMode(DWORD mode_id, const BYTE* password16, BYTE* input, DWORD length, BYTE* output16) {
  const char* digest = nullptr;
  switch (mode_id) {
    case kAuthIdNrm: digest = "MD5"; break;
    case kAuthIdRm2: digest = "SHA3-224"; break;
    case kAuthIdRm3: digest = "SHA3-256"; break;
    case kAuthIdRm1: {
      VQ_LOG_FN(Logger::kDebug, "ModCoreAuthDigest", nullptr, Logger::kMid, 0, false, nullptr, "operation_mode=RM1");
      if (password16 == nullptr || input == nullptr || output16 == nullptr || length < kLoginFieldLen) return false;
      static const BYTE kZero[16] = {};
      // The password keys a CMAC over one zero block, and the result lands in the first 16 bytes
      // of input.
      if (FIPS_AES_cmac(password16, kLoginFieldLen, kZero, sizeof(kZero), input) != D_SUCCESS) return false;
      WipedBytes<16> key;
      // The derived value serves twice: as the key of the second CMAC and as the start of its
      // message.
      std::memcpy(key.data, input, 16);
      return FIPS_AES_cmac(key.data, 16, input, length, output16) == D_SUCCESS;
    }
    default: return false;
  }
  VQ_LOG_FN(Logger::kDebug, "ModCoreAuthDigest", nullptr, Logger::kMid, 0, false, nullptr, "operation_mode=%s",
            OpModeName(mode_id));
  return CoreAuthOsslDigest(digest, password16, input, length, output16);
}

}  // namespace

// The work sits in AuthDigestByMode, which has several returns, so that the result is logged here
// in one place.
bool ModCoreAuthDigest(DWORD mode_id, const BYTE* password16, BYTE* input, DWORD length, BYTE* output16) {
  // Only whether each buffer was given is logged, never its content.
  VQ_LOG_ENTRY(nullptr, "mode=%u pwd_buffer=\"%s\" intermediary_buffer=\"%s\" intermediary_buffer_len=%u out_buffer=\"%s\"",
               mode_id, password16 ? "true" : "NULL", input ? "true" : "NULL", length, output16 ? "true" : "NULL");
  bool ok = AuthDigestByMode(mode_id, password16, input, length, output16);
  VQ_LOG_FN(Logger::kDebug, __func__, nullptr, Logger::kEnd, 0, false, nullptr, "bool_rv=%s", ok ? "TRUE" : "FALSE");
  return ok;
}

int BuildPasswordResponse(DWORD mode_id, const BYTE password16[kLoginFieldLen], const BYTE* challenge,
                          size_t challenge_len, const BYTE* otp, size_t otp_len,
                          const BYTE user16[kLoginFieldLen], BYTE response[kLoginResponseLen]) {
  if (challenge == nullptr || challenge_len != kLoginChallengeLen) return D_INVALID_RESPONSE;
  // The normal mode is let through by its own test because IsSupportedOpMode rejects it.
  if (mode_id != kAuthIdNrm && !IsSupportedOpMode(mode_id)) return D_INVALID_RESPONSE;
  if (otp_len > kLoginMaxOtpLen) return D_INVALID_DATA_LENGTH;
  if (otp == nullptr && otp_len != 0) return D_INVALID_PARAM;
  if (password16 == nullptr || user16 == nullptr || response == nullptr) return D_INVALID_PARAM;

  WipedRecord<MOD_CORE_AUTHENTICATE_to_Hash_Std> input;
  std::memcpy(input.rec.pbChallenge, challenge, kLoginChallengeLen);
  if (otp_len) std::memcpy(input.rec.pbSecret, otp, otp_len);
  WipedBytes<16> digest;
  // The length is 16 bytes for the password digest slot, 16 for the challenge, then the OTP: 38
  // for a 6-byte OTP, 132 for the longest. The OTP field must therefore directly follow the
  // challenge in the record.
  if (!ModCoreAuthDigest(mode_id, password16, input.bytes(), static_cast<DWORD>(32 + otp_len), digest.data))
    return D_INTERNAL_ERROR;
  // The response is written only after the digest succeeded, so a failure leaves the caller's
  // buffer untouched.
  std::memcpy(response, digest.data, 16);
  std::memcpy(response + 16, user16, kLoginFieldLen);
  return D_SUCCESS;
}

int BuildAccessTokenResponse(const VQ_A_TOKEN& token, const BYTE* challenge, size_t challenge_len,
                             BYTE response[kLoginResponseLen]) {
  if (challenge == nullptr || challenge_len != kLoginChallengeLen) return D_INVALID_RESPONSE;
  if (response == nullptr) return D_INVALID_PARAM;
  WipedRecord<MOD_CORE_AUTHENTICATE_to_Hash_Atoken> input;
  std::memcpy(input.rec.pcUserName, token.pcUserName, sizeof(input.rec.pcUserName));
  std::memcpy(input.rec.pbKey, token.pbKey, sizeof(input.rec.pbKey));
  std::memcpy(input.rec.pbChallenge, challenge, kLoginChallengeLen);
  WipedBytes<16> mac;
  // The token key is both the CMAC key and part of the message. The whole record is covered, so
  // its field order and size are part of the result.
  if (FIPS_AES_cmac(token.pbKey, 16, input.bytes(), sizeof(input.rec), mac.data) != D_SUCCESS) return D_INTERNAL_ERROR;
  BYTE user[kLoginFieldLen + 1];
  // The MAC covers pcUserName as stored, while the response carries it cut at its terminator and
  // padded with zeros to 16 bytes.
  CopyLoginField(token.pcUserName, user);
  std::memcpy(response, mac.data, 16);
  std::memcpy(response + 16, user, kLoginFieldLen);
  return D_SUCCESS;
}
