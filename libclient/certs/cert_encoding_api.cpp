// SPDX-License-Identifier: Apache-2.0
// DCertEncodingConvert: a certificate between DER and PEM, here.
#include "certs/cert_convert.h"
#include "core/api_guard.h"
#include "core/lib_log.h"

// Runs ConvertCert inside GuardedCall, with a log line on entry and on exit. Nothing is checked
// here: null pointers and unknown output formats are refused further down, in Bin2X509 and
// ConvertX509, and dwReserved is only logged.
int DCertEncodingConvert(BYTE* pbCert, DWORD dwCertLen, DWORD dwOutFormat, BYTE** ppbOutCert, DWORD* pdwOutCertLen,
                         DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "cert_ptr=%p cert_len=%u out_format=%u out_cert_ptr=%p out_cert_len_ptr=%p reserved=%u",
               pbCert, dwCertLen, dwOutFormat, static_cast<void*>(ppbOutCert), static_cast<void*>(pdwOutCertLen),
               dwReserved);
  const int rv =
      vq::GuardedCall([&] { return ConvertCert(pbCert, dwCertLen, dwOutFormat, ppbOutCert, pdwOutCertLen); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
