// SPDX-License-Identifier: Apache-2.0
// csp_dialogs.h - two small modal dialogs: "CSP Configuration" asks the HSM
// user and password the CryptoAPI provider is to use with one HSM address
// and stores them; "PFX Information" asks the name under which a PFX file's
// key goes into the HSM and the file's password.
#ifndef VELKORCON_CSP_DIALOGS_H
#define VELKORCON_CSP_DIALOGS_H

#include <wx/dialog.h>

#include <string>

#include "vq_secure.h"

class wxGridBagSizer;
class wxStaticText;
class wxStdDialogButtonSizer;
class wxTextCtrl;

namespace velkorcon {

inline constexpr int kCspUserFieldId = 10109;
inline constexpr int kCspPasswordFieldId = 10108;
inline constexpr int kPfxNameFieldId = 10119;
inline constexpr int kPfxPasswordFieldId = 10120;

class CSPConfig : public wxDialog {
 public:
  CSPConfig(wxWindow* parent, const wxString& address);
  ~CSPConfig() override;

  // Whether the provider's stored login can be used as it is (no dialog
  // needed): false when the person asked to configure it now.
  bool CheckExisting();
  void OnOk(wxCommandEvent& event);

 private:
  wxStaticText* userLabel = nullptr;
  wxStaticText* passwordLabel = nullptr;
  wxTextCtrl* userField = nullptr;
  wxTextCtrl* passwordField = nullptr;
  wxStdDialogButtonSizer* buttons = nullptr;
  wxWindow* parentWindow;
  wxString user;
  wxString address;
};

// The telemetry activation's CSP login step: the dialog for the HSM's
// address, shown only when the stored login cannot be used. Installed once
// at start-up; without it the activation stops there.
void InstallCspCredentialPrompt();

class PFXInfo : public wxDialog {
 public:
  PFXInfo(wxWindow* parent, const wxString& path);
  ~PFXInfo() override;

  void OnOk(wxCommandEvent& event);

  // Read by the caller after a run that ended with OK; the password is
  // wiped when the dialog goes.
  wxString name;
  vq::SecureString password;

 private:
  wxStaticText* nameLabel = nullptr;
  wxStaticText* passwordLabel = nullptr;
  wxTextCtrl* nameField = nullptr;
  wxTextCtrl* passwordField = nullptr;
  wxStdDialogButtonSizer* buttons = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_CSP_DIALOGS_H
