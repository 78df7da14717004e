// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_dialogs.h"

#include <wx/button.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "cloud/cloud_client.h"
#include "provider/csp_page.h"
#include "widgets/console_widgets.h"
#include "stores/saved_credentials.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Runs two modal forms, each taking a text and a password and handing them on when OK is pressed.
// The helpers give both the same layout, a grid above the buttons, and each constructor binds its
// own OnOk to the OK button. CSPConfig stores its login itself, while PFXInfo leaves the name and
// password in public members for the caller. InstallCspCredentialPrompt wraps CSPConfig in a
// callback that answers true at once when a usable login already exists.
std::string Utf8Of(const wxString& text) { return std::string(text.utf8_str()); }

void AddCell(wxGridBagSizer* grid, wxWindow* control, int row, int column) {
  grid->Add(control, wxGBPosition(row, column), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL, 5);
}

// The grid above the buttons, both centred; fitted, the first field focused.
void LayOut(wxDialog* dialog, wxGridBagSizer* grid, wxStdDialogButtonSizer* buttons, wxWindow* first) {
  grid->SetFlexibleDirection(wxBOTH);
  grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  box->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  dialog->SetSizer(box);
  dialog->Layout();
  // Fit sizes the dialog to what the sizer holds, so the grid and the buttons must be filled
  // before LayOut is called.
  box->Fit(dialog);
  first->SetFocus();
}

wxStdDialogButtonSizer* OkCancel(wxDialog* dialog) {
  auto* buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(dialog, wxID_OK, _("OK")));
  buttons->AddButton(new wxButton(dialog, wxID_CANCEL, _("Cancel")));
  // Realize puts the buttons in the platform's order, so it has to follow both AddButton calls.
  buttons->Realize();
  return buttons;
}

}  // namespace

CSPConfig::CSPConfig(wxWindow* parent, const wxString& hsmAddress)
    : wxDialog(parent, wxID_ANY, _("CSP Configuration"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      parentWindow(parent),
      address(hsmAddress) {
  auto* grid = new wxGridBagSizer(2, 0);
  userLabel = new wxStaticText(this, wxID_ANY, _("HSM User:"));
  userField = new wxTextCtrl(this, kCspUserFieldId, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
  passwordLabel = new wxStaticText(this, wxID_ANY, _("Password:"));
  passwordField =
      new wxTextCtrl(this, kCspPasswordFieldId, wxEmptyString, wxDefaultPosition, wxSize(180, -1), wxTE_PASSWORD);
  AddCell(grid, userLabel, 0, 0);
  AddCell(grid, userField, 0, 1);
  AddCell(grid, passwordLabel, 1, 0);
  AddCell(grid, passwordField, 1, 1);
  buttons = OkCancel(this);
  LayOut(this, grid, buttons, userField);
  // Bound on the button itself, so OnOk gets the click before the dialog's standard OK handling.
  // OnOk does not skip the event, so a click on OK closes the dialog just where OnOk calls
  // EndModal.
  FindWindow(wxID_OK)->Bind(wxEVT_BUTTON, &CSPConfig::OnOk, this);
}

CSPConfig::~CSPConfig() = default;

bool CSPConfig::CheckExisting() { return CspLoginUsableFor(Utf8Of(address)); }

void CSPConfig::OnOk(wxCommandEvent&) {
  user = userField->GetValue();
  const vq::SecureString secret = ReadSecret(passwordField);
  // Comes after the read, which needs the text, and before the store, so it runs whether or not
  // the login is accepted.
  WipeSecret(passwordField);
  // A refused login, for example one with an empty user, ends the run as cancelled, so a caller
  // testing for wxID_OK does not go on without a login.
  if (!StoreCspLogin(Utf8Of(address), Utf8Of(user), secret.view())) {
    EndModal(wxID_CANCEL);
    return;
  }
  EndModal(wxID_OK);
}

void InstallCspCredentialPrompt() {
  SetCspCredentialPrompt([](const std::string& address) {
    if (CspLoginUsableFor(address)) return true;
    // The address arrives as UTF-8 and OnOk turns it back into UTF-8 for the store, so both
    // conversions must stay in step.
    CSPConfig dialog(nullptr, wxString::FromUTF8(address));
    dialog.CentreOnScreen(wxBOTH);
    return dialog.ShowModal() == wxID_OK;
  });
}

PFXInfo::PFXInfo(wxWindow* parent, const wxString& path)
    : wxDialog(parent, wxID_ANY, _("PFX Information"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog") {
  auto* grid = new wxGridBagSizer(3, 0);
  AddCell(grid, new wxStaticText(this, wxID_ANY, _("Certificate Path: ")), 0, 0);
  AddCell(grid, new wxStaticText(this, wxID_ANY, path), 0, 1);
  nameLabel = new wxStaticText(this, wxID_ANY, _("Name (to be registered in the HSM):"));
  nameField = new wxTextCtrl(this, kPfxNameFieldId, wxEmptyString, wxDefaultPosition, wxSize(180, -1));
  passwordLabel = new wxStaticText(this, wxID_ANY, _("File Password:"));
  passwordField =
      new wxTextCtrl(this, kPfxPasswordFieldId, wxEmptyString, wxDefaultPosition, wxSize(180, -1), wxTE_PASSWORD);
  AddCell(grid, nameLabel, 1, 0);
  AddCell(grid, nameField, 1, 1);
  AddCell(grid, passwordLabel, 2, 0);
  AddCell(grid, passwordField, 2, 1);
  buttons = OkCancel(this);
  LayOut(this, grid, buttons, nameField);
  FindWindow(wxID_OK)->Bind(wxEVT_BUTTON, &PFXInfo::OnOk, this);
}

PFXInfo::~PFXInfo() = default;

void PFXInfo::OnOk(wxCommandEvent&) {
  name = nameField->GetValue();
  // With an empty name the handler falls through to the warning without EndModal: the dialog stays
  // open and the typed password stays in its field. The password is not checked, since a PFX file
  // may have an empty one.
  if (!name.empty()) {
    password = ReadSecret(passwordField);
    WipeSecret(passwordField);
    EndModal(wxID_OK);
    return;
  }
  Ui().ShowMessage(Utf8Of(_("Certificate name can't be empty.")), Utf8Of(_("Empty Name")), MessageKind::kWarning);
}

}  // namespace velkorcon
