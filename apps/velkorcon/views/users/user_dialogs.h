// SPDX-License-Identifier: Apache-2.0
// user_dialogs.h - the HSM user dialogs: the credential dialog that tests
// and stores the per-HSM login (SecretConfig), a new user (AddUser), a new
// password for the current user (ChangePass) and the users trusted with the
// current user's partition (SharePartition).
#ifndef VELKORCON_USER_DIALOGS_H
#define VELKORCON_USER_DIALOGS_H

#include <wx/dialog.h>

#include <string>
#include <vector>

#include "users/ad_integration.h"

class wxBoxSizer;
class wxCheckBox;
class wxListBox;
class wxTextCtrl;

namespace velkorcon {

class SecretConfig : public wxDialog {
 public:
  explicit SecretConfig(wxWindow* parent);
  ~SecretConfig() override;

 private:
  void OnOk(wxCommandEvent& event);

  wxTextCtrl* userField = nullptr;
  wxTextCtrl* passwordField = nullptr;
  std::string serial;
};

class AddUser : public wxDialog {
 public:
  explicit AddUser(wxWindow* parent);
  ~AddUser() override;

 private:
  void OnOk(wxCommandEvent& event);
  void OnShowPassword(wxCommandEvent& event);

  wxTextCtrl* userField = nullptr;
  wxTextCtrl* passwordField = nullptr;
  wxTextCtrl* repeatField = nullptr;
  wxCheckBox* showPassword = nullptr;
};

class ChangePass : public wxDialog {
 public:
  ChangePass(wxWindow* parent, const std::string& serial, const std::string& address);
  ~ChangePass() override;

 private:
  void OnText(wxCommandEvent& event);
  void OnOk(wxCommandEvent& event);
  void OnShowPassword(wxCommandEvent& event);

  wxTextCtrl* firstField = nullptr;
  wxTextCtrl* secondField = nullptr;
  wxCheckBox* showPassword = nullptr;
  wxWindow* okButton = nullptr;
  std::string serial;
  std::string address;  // the HSM whose user's password changes
  int minLength;
};

class SharePartition : public wxDialog {
 public:
  SharePartition(wxWindow* parent, bool ad);
  ~SharePartition() override;

 private:
  void BuildManualLayout(wxBoxSizer* top);
  void BuildTwoListLayout(wxBoxSizer* top);
  void OnAddTyped(wxCommandEvent& event);
  void OnRemoveSelected(wxCommandEvent& event);
  void OnMoveRight(wxCommandEvent& event);
  void OnMoveLeft(wxCommandEvent& event);
  void Refill();

  bool ad;
  std::vector<std::string> untrusted;
  std::vector<std::string> trusted;
  AdMapping mapping;
  wxListBox* untrustedBox = nullptr;
  wxListBox* trustedBox = nullptr;
  wxTextCtrl* entry = nullptr;
};

// EnsureHsmUserCredential with the credential dialog over the top window.
bool EnsureHsmUserCredentialWithDialog(const std::string& serial, bool ad);

}  // namespace velkorcon

#endif  // VELKORCON_USER_DIALOGS_H
