// SPDX-License-Identifier: Apache-2.0
#include "certs/cns_cert.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "crypto/sig_value.h"
#include "keys/public_key.h"
#include "transport/wire.h"
#include "vq_aap.h"

namespace {

constexpr WORD kMinModulus = 64;
// The upper limits are the sizes of the record's fields, which keeps the copies into the record
// within bounds.
constexpr WORD kMaxModulus = VQ_CNS_MODULUS_FIELD;
constexpr BYTE kMinExponent = 1;
constexpr BYTE kMaxExponent = VQ_CNS_EXPONENT_FIELD;
constexpr DWORD kCertificateType = 2;

// The names are logged before they are checked, so a null one has to be printable.
const char* NameOrNull(const char* s) { return s ? s : "NULL"; }

// A text of 1 to 32 characters into its 33-byte field; longer ones are
// refused, never cut.
int PutText(HSESSIONCTX session, char (&field)[VQ_CNS_TEXT_FIELD], const char* text, int too_long, const char* what) {
  if (text == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Text cannot be NULL.", "field=%s", what);
    return D_INVALID_PARAM;
  }
  // Reads at most 33 characters, so a text without a terminator is not followed further. A length
  // of 32 passes; 33 means "too long".
  const size_t len = strnlen(text, VQ_CNS_TEXT_FIELD);
  if (len == 0 || len >= VQ_CNS_TEXT_FIELD) {
    VQ_LOG_ERROR(session, too_long, "Invalid text length.", "field=%s max_len=%d", what, VQ_CNS_TEXT_FIELD - 1);
    return too_long;
  }
  // No terminator is copied. The field must already be zeroed, as rec{} does in the caller, and
  // the limit of 32 leaves at least one zero byte.
  std::memcpy(field, text, len);
  return D_SUCCESS;
}

}  // namespace

// Checks every argument before the exchange, so a bad call fails without asking for a signature.
// The answer is checked afterwards against the certifier key. By then sig may already be filled,
// so its content counts only when the result is D_SUCCESS.
int Mod_Core_P_Iso_9796_Sign_Cert(HSESSIONCTX session, const char* key_id, const char* user_id,
                                  const char* user_name, WORD modulus_len, const BYTE* modulus, BYTE exponent_len,
                                  const BYTE* exponent, DWORD* sig_len, BYTE* sig) {
  VQ_LOG_ENTRY(session, "session_ptr=%p key_id=\"%.33s\" user_id=\"%.33s\" user_name=\"%.33s\" modulus_len=%u "
               "exponent_len=%u", session, NameOrNull(key_id), NameOrNull(user_id), NameOrNull(user_name),
               modulus_len, exponent_len);
  VQ_RETURN_IF_ERROR(CheckSession(session));
  if (sig_len == nullptr) return D_INVALID_PARAM;
  CORE_P_ISO_9796_SIGN_CERT rec{};
  VQ_RETURN_IF_ERROR(PutText(session, rec.szKeyID, key_id, D_INVALID_KEY_ID, "key id"));
  VQ_RETURN_IF_ERROR(PutText(session, rec.szUSR_ID, user_id, D_INVALID_TEXT_SIZE, "user id"));
  VQ_RETURN_IF_ERROR(PutText(session, rec.szUSR_NAME, user_name, D_INVALID_TEXT_SIZE, "user name"));
  if (modulus_len < kMinModulus || modulus_len > kMaxModulus) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid Modulus Length.", "min_modulus_len=%u max_modulus_len=%u",
                 kMinModulus, kMaxModulus);
    return D_INVALID_DATA_LENGTH;
  }
  if (exponent_len < kMinExponent || exponent_len > kMaxExponent) {
    VQ_LOG_ERROR(session, D_INVALID_DATA_LENGTH, "Invalid Exponent Length.",
                 "exponent_len=%u min_exp_len=%u max_exp_len=%u", exponent_len, kMinExponent, kMaxExponent);
    return D_INVALID_DATA_LENGTH;
  }
  if (modulus == nullptr || exponent == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Modulus and exponent cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  rec.wMODULUS_LEN = modulus_len;
  // A modulus shorter than the field leaves zeros behind it, and wMODULUS_LEN tells where it ends.
  // The exponent works the same way.
  std::memcpy(rec.pbMODULUS_STREAM, modulus, modulus_len);
  rec.bEXP_LEN = exponent_len;
  std::memcpy(rec.pbEXP_STREAM, exponent, exponent_len);
  vq::wire::Request req(VQ_REQ_ISO9796_SIGN_CERT);
  req.Record(rec);
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(session, req, vq::wire::CallerBuffer{sig, sig_len}));
  // Without a buffer there are no signature bytes to check.
  if (sig == nullptr) return D_SUCCESS;
  // The certifier's signature is one block of its RSA key, below the
  // modulus: read the key's public half, as the call names the key only.
  // (Kept by the process: read once, and again when this signature falls
  // outside it.)
  SigBound bound;
  VQ_RETURN_IF_ERROR(SigBoundOfKeyNameFitting(
      session, key_id,
      [&](const SigBound& b) {
        // Sizes are compared before the range check, which is then made only on numbers of equal
        // length.
        return b.kind == SigBound::kRsa && *sig_len == b.number.size() && IsSignatureValueInRange(b, sig, *sig_len);
      },
      &bound));
  // The key that was read may still not fit the signature, so kind and size are tested again here,
  // where a mismatch gets its own log line and error code.
  if (bound.kind != SigBound::kRsa || *sig_len != bound.number.size()) {
    VQ_LOG_ERROR(session, D_INVALID_RESPONSE, "Signature of a size the certifier key cannot make.",
                 "sig_len=%u rsa=%d modulus_len=%zu", *sig_len, bound.kind == SigBound::kRsa ? 1 : 0,
                 bound.number.size());
    return D_INVALID_RESPONSE;
  }
  VQ_RETURN_IF_ERROR(CheckSignatureValue(session, bound, sig, *sig_len));
  return CheckPaddedRsaValue(session, sig, *sig_len);
}

// sig_len must not exceed the certificate field. A shorter signature leaves zeros behind it, and
// certifier_key_size holds the real length.
void FillCnsCertificate(const BYTE* sig, DWORD sig_len, const std::tm& when, CNS_HL_CERTIFICATE* out) {
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->certifier_id, "ROOT", 4);
  out->certifier_key_size = sig_len;
  out->certificate_type = kCertificateType;
  std::memcpy(out->certificate, sig, sig_len);
  // The values are stored as struct tm has them: March 2024 becomes month 2 and year 124.
  out->cert_date = {when.tm_sec, when.tm_min, when.tm_hour, when.tm_mday, when.tm_mon, when.tm_year};
}

int GenerateCnsCert(HSESSIONCTX session, const char* key_id, const char* user_id, const char* user_name,
                    WORD modulus_len, const BYTE* modulus, BYTE exponent_len, const BYTE* exponent, DWORD* cert_len,
                    BYTE* cert_out) {
  // The signature goes to a local buffer first, so a failed call leaves cert_out and *cert_len
  // untouched.
  BYTE sig[kCnsSignatureRoom];
  DWORD sig_len = sizeof(sig);
  int r = Mod_Core_P_Iso_9796_Sign_Cert(session, key_id, user_id, user_name, modulus_len, modulus, exponent_len,
                                        exponent, &sig_len, sig);
  if (r == D_MORE_DATA) {
    // On D_MORE_DATA sig_len is logged as the size that would have been needed.
    VQ_LOG_ERROR(session, r, "Output buffer too small.", "cert_len=%u expected_cert_len=%u", kCnsSignatureRoom,
                 sig_len);
  }
  if (r != D_SUCCESS) return r;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The certificate date is in the local time zone of the process, not in UTC.
  localtime_r(&now, &local);
  CNS_HL_CERTIFICATE cert;
  FillCnsCertificate(sig, sig_len, local, &cert);
  // cert_out must have room for the whole structure; DGenerateCNSCert makes sure of that before
  // calling.
  std::memcpy(cert_out, &cert, sizeof(cert));
  *cert_len = kCnsCertLen;
  return D_SUCCESS;
}
