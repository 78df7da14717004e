// SPDX-License-Identifier: Apache-2.0
// Exported certificate decoder: no session, local OpenSSL work only.
#include "certs/cert_convert.h"
#include "certs/cert_summary.h"
#include "core/api_guard.h"
#include "core/lib_log.h"
#include "vq_memory.h"
#include "vq_system_helper.h"

namespace {

// Brings a PEM or DER certificate to DER with ConvertCert, then has X509_2_CERT_INFO parse that
// and fill the caller's structure. An unknown out_type is therefore refused only after the
// certificate has been decoded.
int Cert2CertInfo(const BYTE* cert, DWORD cert_len, DWORD out_type, void* info) {
  BYTE* der = nullptr;
  DWORD der_len = 0;
  int rv = ConvertCert(cert, cert_len, kCertFormatDer, &der, &der_len);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(nullptr, rv, "Error converting certificate.", nullptr);
    return rv;
  }
  // Frees the DER copy on success and failure alike; the public key placed in info has a buffer of
  // its own.
  VQUniquePtr<void, &Free> der_owner(der);
  rv = X509_2_CERT_INFO(der, der_len, out_type, info);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(nullptr, rv, "Error recovering certificate info.", nullptr);
  return rv;
}

}  // namespace

extern "C" VQ_EXPORT int DCert2CertInfo(BYTE* pbCert, DWORD dwCertLen, DWORD dwOutType, void* pvCertInfo,
                                        DWORD dwFlags) {
  VQ_LOG_ENTRY(nullptr, "cert_ptr=%p cert_len=%u out_type=%u cert_info_ptr=%p flags=%u", static_cast<void*>(pbCert),
               dwCertLen, dwOutType, pvCertInfo, dwFlags);
  // Preset for the refused branch, which makes no call but still reaches the exit log line.
  int rv = D_INVALID_PARAM;
  if (pbCert == nullptr || dwCertLen == 0 || pvCertInfo == nullptr) {
    VQ_LOG_ERROR(nullptr, rv, "Invalid parameters.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return Cert2CertInfo(pbCert, dwCertLen, dwOutType, pvCertInfo); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
