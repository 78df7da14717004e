// SPDX-License-Identifier: Apache-2.0
// cert_issue_dialog.h - the two dialogs of certificate issuance through the
// outside certificate authority: the choice of authority (CertIssue) and
// the request dialog (CertIssueSoluti), which runs the issuance procedure
// of ca_issuance.h under a progress display.
#ifndef VELKORCON_CERT_ISSUE_DIALOG_H
#define VELKORCON_CERT_ISSUE_DIALOG_H

#include <string>

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "certificates/ca_issuance.h"

namespace velkorcon {

class CertIssue : public wxDialog {
 public:
  CertIssue(wxWindow* parent, const std::string& serial);
  ~CertIssue() override = default;

  void OnSolutiButton(wxCommandEvent& event);

 private:
  std::string serial_;
};

class CertIssueSoluti : public wxDialog {
 public:
  CertIssueSoluti(wxWindow* parent, const std::string& serial);
  ~CertIssueSoluti() override = default;

  void OnIssue(wxCommandEvent& event);
  static std::string StepText(int step) { return velkorcon::StepText(step); }
  // The three-button key-name question, as the procedure asks it.
  KeyNameChoice AskKeyNameChoice();

  wxTextCtrl* RequestField() const { return request_; }
  wxTextCtrl* PasswordField() const { return password_; }

 private:
  wxStaticText* requestLabel_ = nullptr;
  wxStaticText* passwordLabel_ = nullptr;
  wxTextCtrl* request_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  void OnClose(wxCloseEvent& event);

  std::string serial_;
  IssuanceContext context_;
  bool issuing_ = false;
  bool closeAsked_ = false;
};

}  // namespace velkorcon

#endif  // VELKORCON_CERT_ISSUE_DIALOG_H
