// SPDX-License-Identifier: Apache-2.0
// certificate_view_dialog.h - "Certificado": a certificate's own fields,
// read-only (subject, issuer, serial number, validity, thumbprints, key
// usage, and the key provider and container of its store link).
#ifndef VELKORCON_CERTIFICATE_VIEW_DIALOG_H
#define VELKORCON_CERTIFICATE_VIEW_DIALOG_H

#include <wx/dialog.h>

#include <string>

#include "certificates/cert_store_helpers.h"

namespace velkorcon {

class CertificateViewDialog : public wxDialog {
 public:
  CertificateViewDialog(wxWindow* parent, const CertRef& certificate);
  ~CertificateViewDialog() override;
};

// Finds the certificate of the hexadecimal SHA-1 thumbprint in the store and
// shows it; a missing one is told.
void ShowCertificateByThumbprint(wxWindow* parent, CertStore* store, const std::string& thumbprint);

}  // namespace velkorcon

#endif  // VELKORCON_CERTIFICATE_VIEW_DIALOG_H
