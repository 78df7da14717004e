// SPDX-License-Identifier: Apache-2.0
#include "cloud/account_mng.h"

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tipwin.h>

#include <string>
#include <vector>

#include "hsm/busy_cursor.h"
#include "stores/catalogue.h"
#include "stores/cloud_accounts.h"
#include "cloud/cloud_client.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_text_ctrl.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "hsm/validators.h"

namespace velkorcon {
namespace {

void WarnEmpty(wxWindow* parent, const wxString& text) {
  wxMessageBox(text, _("Empty fields"), wxOK | wxICON_WARNING, parent);
}

}  // namespace

AccountMng::AccountMng(wxWindow* parent, CloudAccount* cloud, bool login)
    : wxDialog(parent, wxID_ANY, login ? _("Login") : _("Create new account"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      loginMode(login),
      account(cloud) {
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(0, 10, 0, wxEXPAND, 0);
  if (!loginMode) {
    auto* explanation = new wxStaticText(
        this, wxID_ANY,
        _("Here you can create a new account or login to a existing on in the VELKOR Nimbral.\n\nWith This account you "
          "will be able to generate certificate usage reports, block certificates, see your Tessel/HSM remote log and "
          "you will also be able to use this account as a HSM in the cloud.\n\nIf you are creating a new account you "
          "will need to verify it in your e-mail."));
    explanation->Wrap(300);
    box->Add(explanation, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);
  }
  auto* grid = new wxGridBagSizer(2, 0);
  grid->SetFlexibleDirection(wxBOTH);
  const int cell = wxALL | wxALIGN_CENTER_VERTICAL;
  int row = 0;
  auto addRow = [&](const wxString& label, wxWindow* field) {
    grid->Add(new wxStaticText(this, wxID_ANY, label), wxGBPosition(row, 0), wxGBSpan(1, 1), cell, 5);
    grid->Add(field, wxGBPosition(row, 1), wxGBSpan(1, 1), cell, 5);
    ++row;
  };
  if (!loginMode) {
    usernameField = new wxTextCtrl(this, kIdUsername, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
    addRow(_("Username:"), usernameField);
    phoneField = new wxTextCtrl(this, kIdPhone, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
    addRow(_("Phone:"), phoneField);
    // No character filter: a number with a character it cannot hold is
    // refused on OK, naming it.
    taxPayerField = new wxTextCtrl(this, kIdTaxPayer, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
    addRow(_("CPF/CNPJ:"), taxPayerField);
    companyField = new wxTextCtrl(this, kIdCompany, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
    addRow(_("Company:"), companyField);
  }
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  emailField = new wxCustomTextCtrl(this, kIdEmail, wxEmptyString, wxSize(180, 32), menu, menu, false, true, true);
  emailField->SetAccessibleLabel(_("E-mail:"));
  addRow(_("E-mail:"), emailField);
  passwordField =
      new wxCustomTextCtrl(this, kIdPassword, wxEmptyString, wxSize(180, 32), menu, menu, true, true, true, wxTE_PASSWORD);
  passwordField->SetAccessibleLabel(_("Password:"));
  addRow(_("Password:"), passwordField);
  box->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(this, wxID_OK, _("OK")));
  buttons->AddButton(new wxButton(this, wxID_CANCEL, _("Cancel")));
  buttons->Realize();
  box->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  SetSizer(box);
  Layout();
  Fit();
  FindWindow(wxID_OK)->Bind(wxEVT_BUTTON, &AccountMng::OnOk, this);
  if (loginMode)
    emailField->GetInner()->SetFocus();
  else
    usernameField->SetFocus();
}

AccountMng::~AccountMng() { ForgetTypedSecrets(); }

void AccountMng::ForgetTypedSecrets() {
  if (passwordField != nullptr) WipeSecret(passwordField->GetInner());
}

void AccountMng::OnOk(wxCommandEvent&) {
  email = emailField->GetValue();
  // A longer password is refused whole, never cut to the limit.
  const std::optional<vq::SecureString> typed =
      ReadSecret(passwordField->GetInner(), kPasswordMaxLength, _("Enter password"));
  if (!typed) return;
  const vq::SecureString& secret = *typed;
  if (loginMode) {
    if (secret.empty() || email.empty()) {
      WarnEmpty(this, _("E-mail or Password can't be empty"));
      return;
    }
    // A login that was not stored ends the dialog as failed: the caller
    // would log in with the account stored before. Its box said why.
    storeFailed = !SaveCloudAccount(Utf8(email), secret.view());
    ForgetTypedSecrets();
    EndModal(storeFailed ? wxID_CANCEL : wxID_OK);
    return;
  }
  username = usernameField->GetValue();
  taxPayer = taxPayerField->GetValue();
  phone = phoneField->GetValue();
  company = companyField->GetValue();
  if (username.empty() || secret.empty() || email.empty() || taxPayer.empty() || company.empty() ||
      phone.empty()) {
    WarnEmpty(this, _("Filling all fields is mandatory."));
    return;
  }
  if (!IsCpfOrCnpj(Utf8(taxPayer))) {
    const std::string named = FieldCharacterRefusal(Tr("CPF/CNPJ"), Utf8(taxPayer), FieldText::kTaxId);
    WarnEmpty(this, named.empty() ? _("CPF/CNPJ is not valid.") : WxText(named));
    return;
  }
  int created;
  bool stored = false;
  int login = 1;
  {
    BusyCursor busy;
    // The sign-up says its outcome, with the login that follows it.
    created = CloudSignUp(Utf8(username), Utf8(email), secret.view(), Utf8(company), Utf8(phone), Utf8(taxPayer),
                          &stored, account, &login);
  }
  ForgetTypedSecrets();
  // The account's login could not be stored (said with the account's
  // state): the login would use the account stored before.
  if ((created == 0 || created == 406) && !stored) storeFailed = true;
  EndModal(login == 0 ? wxID_OK : wxID_CANCEL);
}

int ChooseCloudAccount(wxWindow* parent) {
  wxArrayString choices;
  const wxString other = _("Enter a different account");
  choices.Add(other);
  std::vector<std::string> emails;
  ListCloudAccountEmails(&emails);
  for (const std::string& address : emails) choices.Add(WxText(address));
  wxSingleChoiceDialog dialog(parent, _("Choose an account"), _("Choose account"), choices);
  MakeDialogFixedSize(&dialog);
  if (dialog.ShowModal() != wxID_OK) return wxID_CANCEL;
  const wxString chosen = dialog.GetStringSelection();
  if (chosen == other) return kCloudAccountOther;
  // An account that could not be made current is not announced as chosen
  // (the failed write was said).
  return MakeCloudAccountCurrent(Utf8(chosen)) ? kCloudAccountChosen : wxID_CANCEL;
}

void InstallCloudLoginDialog() {
  SetCloudLoginDialogOpener([](CloudAccount* account) {
    AccountMng dialog(nullptr, account, true);
    dialog.CentreOnScreen(wxBOTH);
    dialog.ShowModal();
    return !dialog.StoreFailed();
  });
}

}  // namespace velkorcon
