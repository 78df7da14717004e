// SPDX-License-Identifier: Apache-2.0
#include "certificates/certificate_view_dialog.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/page_parts.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Shows one certificate as a modal form of labelled, read-only fields. The dialog's constructor
// parses the certificate's DER bytes, looks up the key container and provider separately, and adds
// one grid row for each value. ShowCertificateByThumbprint leads there from a thumbprint: it
// searches the given store, then runs the dialog until it is closed.
wxString UtcText(std::time_t when) {
  return wxDateTime(when).ToUTC().Format("%d/%m/%Y %H:%M:%S UTC", wxDateTime::UTC);
}

wxString Joined(const std::vector<std::string>& items) {
  wxString text;
  for (const std::string& item : items) {
    // The separator waits until there is text before it, so "a" and "b" give "a, b" and an empty
    // list gives an empty string.
    if (!text.empty()) text += ", ";
    text += WxText(item);
  }
  return text;
}

}  // namespace

CertificateViewDialog::CertificateViewDialog(wxWindow* parent, const CertRef& certificate)
    : wxDialog(parent, wxID_ANY, _("Certificado"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  std::optional<vq::platform::CertificateInfo> info = vq::platform::ReadCertificateInfo(certificate.cert.der);
  std::string container, provider;
  // Both strings start empty, so a lookup that fills neither leaves those two rows blank. The rows
  // are added even when the certificate itself could not be parsed.
  GetCertKeyContainer(certificate, &container, &provider);
  auto* grid = new wxFlexGridSizer(2, 6, 8);
  grid->AddGrowableCol(1, 1);
  auto add = [this, grid](const wxString& label, const wxString& value) {
    grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* field = new wxTextCtrl(this, wxID_ANY, value, wxDefaultPosition, wxSize(460, -1), wxTE_READONLY);
    // The name is the translated label, so a lookup by window name depends on the interface
    // language.
    field->SetName(label);
    grid->Add(field, 1, wxEXPAND);
  };
  if (info) {
    add(_("Subject"), WxText(info->subject));
    add(_("Issuer"), WxText(info->issuer));
    add(_("Serial number"), WxText(info->serial));
    add(_("Valid from"), UtcText(info->not_before));
    add(_("Valid to"), UtcText(info->not_after));
    add(_("SHA-1 thumbprint"), WxText(info->sha1));
    add(_("SHA-256 thumbprint"), WxText(info->sha256));
    add(_("Key usage"), Joined(info->key_usage));
  }
  add(_("Key provider"), WxText(provider));
  add(_("Container"), WxText(container));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(grid, 1, wxEXPAND | wxALL, 12);
  // With the wxID_CANCEL id, wxDialog's own handling ends the modal loop, so no click handler is
  // needed.
  sizer->Add(new wxButton(this, wxID_CANCEL, _("Close")), 0, wxALIGN_RIGHT | wxALL, 10);
  SetEscapeId(wxID_CANCEL);
  SetSizerAndFit(sizer);
}

CertificateViewDialog::~CertificateViewDialog() = default;

void ShowCertificateByThumbprint(wxWindow* parent, CertStore* store, const std::string& thumbprint) {
  std::optional<CertRef> found = FindCertificateBySha1Text(store, thumbprint);
  if (!found) {
    Ui().ShowMessage(Utf8(_("ERROR!!!\n\nCould not find certificate in store\n")), Utf8(_("ERROR")),
                     MessageKind::kError);
    return;
  }
  CertificateViewDialog dialog(parent, *found);
  dialog.CentreOnParent(wxBOTH);
  dialog.ShowModal();
}

}  // namespace velkorcon
