// SPDX-License-Identifier: Apache-2.0
// account_mng.h - the cloud account dialog: the e-mail and password of a
// cloud account (login mode: stored, the caller logs in afterwards), or a
// new account signed up and logged in (sign-up mode); and the list that
// switches the console's current cloud account among the stored ones.
#ifndef VELKORCON_ACCOUNT_MNG_H
#define VELKORCON_ACCOUNT_MNG_H

#include <wx/dialog.h>

#include "cloud/cloud_account.h"

class wxCommandEvent;
class wxStdDialogButtonSizer;
class wxTextCtrl;

namespace velkorcon {

class wxCustomTextCtrl;

// Results of ChooseCloudAccount besides wxID_CANCEL.
inline constexpr int kCloudAccountChosen = 10136;
inline constexpr int kCloudAccountOther = 10138;

class AccountMng : public wxDialog {
 public:
  enum {
    kIdUsername = 10143,
    kIdTaxPayer = 10158,
    kIdEmail = 10159,
    kIdPhone = 10160,
    kIdCompany = 10161,
    kIdPassword = 10162,
  };
  // The longest password the service takes, in characters.
  static constexpr size_t kPasswordMaxLength = 32;

  AccountMng(wxWindow* parent, CloudAccount* account, bool loginMode);
  ~AccountMng() override;

  // True when OK was pressed and the typed login could not be stored
  // (said in a box); the dialog then ended with wxID_CANCEL.
  bool StoreFailed() const { return storeFailed; }

  // For the tests.
  wxCustomTextCtrl* GetEmailField() const { return emailField; }
  wxCustomTextCtrl* GetPasswordField() const { return passwordField; }

 private:
  void OnOk(wxCommandEvent& event);
  void ForgetTypedSecrets();

  wxTextCtrl* usernameField = nullptr;
  wxCustomTextCtrl* emailField = nullptr;
  wxCustomTextCtrl* passwordField = nullptr;
  wxTextCtrl* phoneField = nullptr;
  wxTextCtrl* companyField = nullptr;
  wxTextCtrl* taxPayerField = nullptr;
  wxStdDialogButtonSizer* buttons = nullptr;
  wxString username, email, phone, taxPayer, company;
  bool loginMode;
  bool storeFailed = false;
  CloudAccount* account;
};

// "Choose account": kCloudAccountChosen when a stored account was chosen
// and made current, kCloudAccountOther for "Enter a different account",
// wxID_CANCEL when the list was cancelled.
int ChooseCloudAccount(wxWindow* parent);

// Makes a refused cloud login that the person wants to retry open this
// dialog (login mode) for the account to try with.
void InstallCloudLoginDialog();

}  // namespace velkorcon

#endif  // VELKORCON_ACCOUNT_MNG_H
