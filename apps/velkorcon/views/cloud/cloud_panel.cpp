// SPDX-License-Identifier: Apache-2.0
#include "cloud/cloud_panel.h"
#include "cloud/cloud_form.h"

#include <wx/choicdlg.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "cloud/account_mng.h"
#include "hsm/busy_cursor.h"
#include "stores/cloud_accounts.h"
#include "cloud/cloud_client.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "dialogs/hsm_error_dialog.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "transfer/http_transfer.h"
#include "transfer/launcher.h"
#include "stores/saved_credentials.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"

namespace velkorcon {

// The account-creation page is always the production host's: the
// development and local server settings do not move it.
std::string CloudJoinPageAddress() { return ServiceUrl(ReadGeneralSetting(kCloudJoinHostKey), "/join"); }

CloudPanel::CloudPanel(wxWindow* parent, MIClient* record, CloudAccount* session, wxStaticBitmap* cloudIcon,
                       wxWindow* relayout, wxStaticBitmap* telemetryIcon, const wxImage& telemetryOff,
                       const wxImage& telemetryOn, const wxImage& cloudOn, const wxImage& cloudOff)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel"),
      relayoutWindow(relayout),
      telemetryStatusIcon(telemetryIcon),
      telemetryOffImage(telemetryOff),
      telemetryOnImage(telemetryOn),
      cloudOnImage(cloudOn),
      cloudOffImage(cloudOff),
      hsm(record),
      cloud(session),
      cloudStatusIcon(cloudIcon) {
  mainSizer = new wxBoxSizer(wxVERTICAL);
}

CloudPanel::~CloudPanel() {
  // Set as the panel's sizer only by LoadCtrls.
  if (GetSizer() != mainSizer) delete mainSizer;
}

void CloudPanel::LoadCtrls() {
  mainSizer->Clear(true);
  AddCloudPageHead(this, mainSizer, "cloud_service.png");
  auto* form = new wxGridBagSizer(0, 0);
  emailField = AddReadOnlyRow(this, form, 0, _("E-mail:"), &emailLabel);
  accountIdField = AddReadOnlyRow(this, form, 1, _("Nimbral Account Id:"), &accountIdLabel);
  nameField = AddReadOnlyRow(this, form, 2, _("Name:"), &nameLabel);
  const std::string server = ReadSetting("server", "environment");
  if (!server.empty()) {
    AddReadOnlyRow(this, form, 3, _("Server:"))->SetValue(WxText(server));
  }
  form->AddGrowableCol(1);
  mainSizer->Add(form, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(0, 30, 0, 0, 0);
  loginButton = MakePageButton(this, _("Login"));
  loginButton->SetToolTip(_("Opens a new session to the VELKOR Nimbral"));
  mainSizer->Add(loginButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(0, 40, 0, 0, 0);
  createAccountButton = MakePageButton(this, _("Create new account"));
  createAccountButton->SetToolTip(_("Creates a new account in the VELKOR Nimbral"));
  mainSizer->Add(createAccountButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);
  mainSizer->Add(0, 60, 0, 0, 0);
  if (cloud->loggedIn) loginButton->SetCaption(_("Logout"));
  if (hsmReachable) cloud->telemetryActive = IsHsmTelemetryEnabled();
  Layout();
  SetSizer(mainSizer, false);
  Layout();
  createAccountButton->Bind(wxEVT_BUTTON, &CloudPanel::OnCreateAccount, this);
  loginButton->Bind(wxEVT_BUTTON, &CloudPanel::OnLogin, this);
  ApplyPageTheme(this, false);
  UpdateState();
  FillFields();
}

void CloudPanel::UpdateState() {
  if (cloud->loggedIn) {
    if (cloudStatusIcon != nullptr) {
      cloudStatusIcon->SetBitmap(wxBitmap(cloudOnImage));
      cloudStatusIcon->SetToolTip(_("Cloud Connected"));
    }
    emailField->SetValue(WxText(GetSecretUser(kCloudPasswordPrefix + GetCurrentCloudAccount())));
    loginButton->SetCaption(_("Logout"));
  } else {
    if (cloudStatusIcon != nullptr) {
      cloudStatusIcon->SetBitmap(wxBitmap(cloudOffImage));
      cloudStatusIcon->SetToolTip(_("Cloud not connected."));
    }
    emailField->Clear();
    loginButton->SetCaption(_("Login"));
  }
  SetTelemetryStatus(telemetryStatusIcon, telemetryOnImage, telemetryOffImage, cloud->telemetryActive,
                     cloud->loggedIn);
  if (relayoutWindow != nullptr) {
    relayoutWindow->Layout();
    relayoutWindow->Refresh();
  }
}

void CloudPanel::FillFields() {
  cloud->bindId = cloud->telemetryActive ? GetCloudBindId(hsm != nullptr ? hsm->serial : std::string()) : "";
  nameField->SetValue(WxText(cloud->label));
  accountIdField->SetValue(WxText(cloud->accountId));
  emailField->SetValue(WxText(GetSecretUser(kCloudPasswordPrefix + GetCurrentCloudAccount())));
}

void CloudPanel::OnCreateAccount(wxCommandEvent&) {
  const std::string address = CloudJoinPageAddress();
  if (address.empty()) {
    wxMessageBox(_("No address of the VELKOR Nimbral is configured."), _("Error"), wxOK | wxICON_WARNING, this);
    return;
  }
  OpenWithLauncher(address);
}

void CloudPanel::OnLogin(wxCommandEvent&) {
  if (cloud->loggedIn) {
    LogOutCloudAccount(cloud);
    UpdateState();
    FillFields();
    return;
  }
  const int result = LogInCloudAccount(cloud, [this] {
    AccountMng dialog(this, cloud, true);
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
    if (dialog.StoreFailed()) return false;
    // The login that follows is the long part.
    wxBeginBusyCursor();
    return true;
  });
  if (wxIsBusy()) wxEndBusyCursor();
  if (result == -6) cloud->token.clear();
  UpdateState();
  FillFields();
}

void CloudPanel::OnUploadCertificates(wxCommandEvent&) {
  std::vector<std::string> names;
  const int rv = ListHsmCertificateNames(&names);
  if (rv != 0) {
    ShowHsmErrorDialog(wxString::Format(_("Could not connect to HSM, error: %d"), rv), rv,
                       wxString::Format("%d", rv));
    return;
  }
  if (names.empty()) {
    wxMessageBox(_("You don't have any certificates in this user."), _("No certificates"), wxOK | wxICON_WARNING,
                 this);
    return;
  }
  wxArrayString choices;
  for (const std::string& name : names) choices.Add(WxText(name));
  wxMultiChoiceDialog dialog(this, _("Please choose which certificates you want to import."),
                             _("Select Certificates"), choices, wxCHOICEDLG_STYLE | wxRESIZE_BORDER);
  if (dialog.ShowModal() != wxID_OK) return;
  wxArrayInt selected = dialog.GetSelections();
  if (selected.empty()) return;
  selected.Sort([](int* a, int* b) { return *a - *b; });
  std::vector<std::string> chosen;
  for (int index : selected) chosen.push_back(names[static_cast<size_t>(index)]);
  std::vector<HsmCertRecord> records;
  // A certificate the HSM did not hand over is not uploaded, and no
  // upload is said to have gone through: nothing is sent.
  if (const int read = ListHsmCertificateFiles(chosen, &records); read != 0) {
    ShowHsmErrorDialog(wxString::Format(_("Could not read the certificates from the HSM, error: %d. Nothing was "
                                          "imported."),
                                        read),
                       read, wxString::Format("%d", read));
    return;
  }
  bool imported;
  {
    BusyCursor busy;
    imported = ImportCertificatesToCloud(records, cloud->token);
  }
  if (imported)
    wxMessageBox(_("Your certificates were imported correctly."), _("Certificates imported"), wxOK | wxCENTRE, this);
  else
    wxMessageBox(_("Error, something went wrong."), _("Error"), wxOK | wxICON_ERROR, this);
}

}  // namespace velkorcon
