// SPDX-License-Identifier: Apache-2.0
// key_info_api.cpp - exported key-information conversions (no HSM request).
#include <climits>
#include <cstring>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "keys/key_info.h"
#include "keys/pubkey_alg_id.h"
#include "ossl_gate.h"
#include "vq_ossl_helper.h"
#include "vq_secure.h"

namespace {

// Every conversion here is local work, OpenSSL's decoders and encoders and
// nothing else: it runs whole inside the OpenSSL gate, so a fork waits for
// it rather than leave a child one of OpenSSL's locks held.
template <typename Work>
int GatedCall(Work&& work) {
  // The gate is a local of the inner lambda, so it is released before GuardedCall returns, also
  // when work leaves by an exception.
  return vq::GuardedCall([&] {
    vq::platform::OsslCall gate;
    return work();
  });
}

// The identifier goes out in every case; 0 (unknown) is refused.
int ReportAlgId(const char* function, int alg_id, int* out) {
  *out = alg_id;
  // The name comes in as a parameter so that the log shows the exported function and not this
  // helper.
  VQ_LOG_FN(Logger::kDebug, function, nullptr, Logger::kMid, 0, false, nullptr, "alg_id=%d", alg_id);
  if (alg_id == 0) {
    VQ_LOG_FN(Logger::kError, function, nullptr, Logger::kMid, D_BAD_DATA, true, "Unknown key algorithm.", nullptr);
    return D_BAD_DATA;
  }
  return D_SUCCESS;
}

}  // namespace

extern "C" {

// The algorithm id travels through pnAlgId and the return value reports the outcome. Null pointers
// are refused before the gate is taken, and in that case pnAlgId is not written.
VQ_EXPORT int DECPubKeyDER2AlgId(BYTE* pbECPubKeyDER, DWORD dwECPubKeyDERLen, int* pnAlgId, DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "ec_pub_key_der_ptr=%p ec_pub_key_der_len=%u alg_id_ptr=%p flags=%u",
               static_cast<void*>(pbECPubKeyDER), dwECPubKeyDERLen, static_cast<void*>(pnAlgId), dwFlags);
  // Taken outside the lambda, because inside it __func__ would name the lambda's call operator.
  const char* fn = __func__;
  int rv = D_INVALID_PARAM;
  if (pbECPubKeyDER == nullptr || pnAlgId == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else {
    rv = GatedCall([&] { return ReportAlgId(fn, ECPubKeyDER2AlgID(pbECPubKeyDER, dwECPubKeyDERLen), pnAlgId); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Works in two steps: the DER is decoded to OpenSSL's numeric curve id, and that is mapped to the
// library's algorithm id. A key with no mapping ends as 0 and D_BAD_DATA.
VQ_EXPORT int DECPrivKeyDER2AlgId(const BYTE* pbDER, DWORD dwDERLen, int* pnAlgId, DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "der_ptr=%p der_len=%u alg_id_ptr=%p flags=%u", static_cast<const void*>(pbDER), dwDERLen,
               static_cast<void*>(pnAlgId), dwFlags);
  const char* fn = __func__;
  int rv = D_INVALID_PARAM;
  if (pbDER == nullptr || pnAlgId == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else {
    rv = GatedCall([&] {
      // The decoder takes a signed length. A value above INT_MAX, such as 0x80000000, would turn
      // negative in the cast, so 0 is passed in its place.
      const int len = dwDERLen > static_cast<DWORD>(INT_MAX) ? 0 : static_cast<int>(dwDERLen);
      return ReportAlgId(fn, ECNid2AlgId(GetECPrivKeyDerNid(pbDER, len)), pnAlgId);
    });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Maps parameters by the curve they name. Explicit parameters are reported as 0 with D_BAD_DATA
// even when they spell out a supported curve.
VQ_EXPORT int DECParam2AlgId(BYTE* pbECParam, DWORD dwECParamLen, int* pnAlgId, DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "ec_param_ptr=%p ec_param_len=%u alg_id_ptr=%p flags=%u", static_cast<void*>(pbECParam),
               dwECParamLen, static_cast<void*>(pnAlgId), dwFlags);
  const char* fn = __func__;
  int rv = D_INVALID_PARAM;
  if (pbECParam == nullptr || pnAlgId == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else {
    rv = GatedCall([&] { return ReportAlgId(fn, ECParamNamedCurve2AlgId(pbECParam, dwECParamLen), pnAlgId); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The two void-like arguments change type with the forms: pbEC is DER bytes or one of two input
// structures, and pvPubKeyInfo is a VQ_EC_PUB_KEY_INFO for binary and hex output but a DBLOB for
// the point and SPKI outputs. A mismatch cannot be detected here, so the form values must describe
// what was really passed.
VQ_EXPORT int DECPublicKey2Info(BYTE* pbEC, DWORD dwECLen, DWORD dwInForm, void* pvPubKeyInfo, DWORD dwOutForm,
                                DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "ec_ptr=%p ec_len=%u in_form=%u pub_key_info_ptr=%p out_form=%u reserved=%u",
               static_cast<void*>(pbEC), dwECLen, dwInForm, pvPubKeyInfo, dwOutForm, dwReserved);
  int rv = D_INVALID_PARAM;
  if (pbEC == nullptr || pvPubKeyInfo == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else {
    // These tests admit five pairs of forms: DER to binary record, hex record or point, and raw
    // octets or key parts to SPKI. Each form may be valid alone and still be refused in another
    // pairing.
    const bool to_record = dwInForm == VQ_KEY_IN_DER && (dwOutForm == VQ_EC_OUT_BINARY || dwOutForm == VQ_EC_OUT_HEX);
    const bool to_point = dwInForm == VQ_KEY_IN_DER && dwOutForm == VQ_EC_OUT_P11_POINT;
    const bool from_octets = dwInForm == VQ_EC_IN_RAW_OCTET_WITH_HINT && dwOutForm == VQ_EC_OUT_SPKI;
    const bool from_parts = dwInForm == VQ_EC_IN_PUB_KEY_PARTS && dwOutForm == VQ_EC_OUT_SPKI;
    if (!to_record && !to_point && !from_octets && !from_parts) {
      // rv still holds its initial D_INVALID_PARAM, which is what the caller gets.
      VQ_LOG_ERROR(nullptr, rv, "Invalid input/output format.", "in_form=%lu out_form=%lu",
                   static_cast<unsigned long>(dwInForm), static_cast<unsigned long>(dwOutForm));
    } else {
      rv = GatedCall([&] {
        if (to_record)
          return GetECPublic_DERProperty(pbEC, dwECLen, static_cast<VQ_EC_PUB_KEY_INFO*>(pvPubKeyInfo), dwOutForm);
        if (to_point) return GetECPublic_DERECPoint(pbEC, dwECLen, static_cast<DBLOB*>(pvPubKeyInfo));
        // The structure forms carry their own pointers and lengths, so dwECLen plays no part in
        // these two conversions and callers may pass 0.
        if (from_octets)
          return ConvertECOctetStringToSPKI(*reinterpret_cast<const VQ_EC_RAW_OCTET_WITH_HINT*>(pbEC),
                                            static_cast<DBLOB*>(pvPubKeyInfo));
        // Needs no test of its own: the check above let in four cases and the other three have
        // returned.
        return ConvertECPubKeyPartsToSPKI(*reinterpret_cast<const EC_PUB_KEY_PARTS*>(pbEC),
                                          static_cast<DBLOB*>(pvPubKeyInfo));
      });
    }
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The output form is checked before the record is touched, so a refused form leaves the caller's
// record as it was, while a failed conversion leaves it zeroed.
VQ_EXPORT int DECPrivateKey2Info(BYTE* pbEC, DWORD dwECLen, DWORD dwInForm, void* pvPrivKeyInfo, DWORD dwOutForm,
                                 DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "ec_ptr=%p ec_len=%u in_form=%u priv_key_info_ptr=%p out_form=%u reserved=%u",
               static_cast<void*>(pbEC), dwECLen, dwInForm, pvPrivKeyInfo, dwOutForm, dwReserved);
  int rv = D_INVALID_PARAM;
  if (pbEC == nullptr || pvPrivKeyInfo == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else if (dwOutForm != VQ_EC_OUT_BINARY && dwOutForm != VQ_EC_OUT_HEX) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid output format.", "out_form=%lu",
                 static_cast<unsigned long>(dwOutForm));
  } else {
    auto* info = static_cast<VQ_EC_PRIV_KEY_INFO*>(pvPrivKeyInfo);
    rv = GatedCall([&] { return GetECPrivate_DERProperty(pbEC, dwECLen, info, dwOutForm); });
    // A half-filled record must not keep a private value.
    if (rv != D_SUCCESS) vq::SecureZero(info, sizeof(*info));
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The checks on pointers and form come before the first write to stRsaInfo, so those refusals
// leave the record unchanged. After a decoding failure it is all zero.
VQ_EXPORT int DRSAPrivateKey2Info(const BYTE* pbRsa, DWORD dwRsaLen, DWORD dwInForm, VQ_RSA_PRIVATE_KEY_INFO* stRsaInfo,
                                  DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "rsa_ptr=%p rsa_len=%u in_form=%u rsa_info_ptr=%p reserved=%u",
               static_cast<const void*>(pbRsa), dwRsaLen, dwInForm, static_cast<void*>(stRsaInfo), dwReserved);
  int rv = D_INVALID_PARAM;
  if (pbRsa == nullptr || stRsaInfo == nullptr) {
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  } else if (dwInForm != VQ_KEY_IN_DER) {
    VQ_LOG_ERROR(nullptr, D_INVALID_PARAM, "Invalid input format.", "inform=%lu", static_cast<unsigned long>(dwInForm));
  } else {
    // Starts from zero so that bytes past the end of each number do not keep what the caller's
    // memory held.
    memset(stRsaInfo, 0, sizeof(*stRsaInfo));
    rv = GatedCall([&] { return ConvertRsaPrivateKey2DecodedPrivateKey(pbRsa, dwRsaLen, stRsaInfo); });
    // A conversion that fails halfway may already have stored some of the private numbers, so the
    // whole record is wiped.
    if (rv != D_SUCCESS) vq::SecureZero(stRsaInfo, sizeof(*stRsaInfo));
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// With DER input the record is filled by GetDERRSAPubKeyInfo, asked for the whole key information.
// There is no wipe on failure, unlike in the private key functions, as the numbers here are
// public.
VQ_EXPORT int DRSAPublicKey2Info(BYTE* pbKey, DWORD dwKeyLen, DWORD dwInForm, void* pvPubKeyInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "key_ptr=%p key_len=%u in_form=%u pub_key_info_ptr=%p reserved=%u",
               static_cast<void*>(pbKey), dwKeyLen, dwInForm, pvPubKeyInfo, dwReserved);
  // Both refusal branches below just log and rely on this initial value as their result.
  int rv = D_INVALID_PARAM;
  if (pbKey == nullptr || pvPubKeyInfo == nullptr) {
    VQ_LOG_ERROR(nullptr, rv, "key and key info cannot be NULL.", "key_ptr=%p pub_key_info=%p",
                 static_cast<void*>(pbKey), pvPubKeyInfo);
  } else if (dwInForm != VQ_KEY_IN_DER) {
    VQ_LOG_ERROR(nullptr, rv, "Invalid in format.", "in_form=%u", dwInForm);
  } else {
    rv = GatedCall([&] { return GetDERRSAPubKeyInfo(pbKey, dwKeyLen, kRsaInfoWhole, pvPubKeyInfo, nullptr); });
    if (rv != D_SUCCESS)
      VQ_LOG_ERROR(nullptr, rv, "Failed decode RSA public key.", "key_len=%u in_form=%u", dwKeyLen, dwInForm);
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

}  // extern "C"
