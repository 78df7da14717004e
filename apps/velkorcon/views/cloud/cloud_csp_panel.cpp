// SPDX-License-Identifier: Apache-2.0
#include "cloud/cloud_csp_panel.h"

#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/msgdlg.h>
#include <wx/valnum.h>

#include <string>

#include "hsm/busy_cursor.h"
#include "stores/cloud_accounts.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_form.h"
#include "provider/container_dialog.h"
#include "stores/csp_config.h"
#include "provider/csp_helpers.h"
#include "provider/csp_page.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "stores/saved_credentials.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"
#include "settings/number_fields.h"
#include "stores/catalogue.h"
#include "vq_setting_ranges.h"

namespace velkorcon {
namespace {

constexpr const char* kVsTimeoutSetting = "HSM_VS_TIMEOUT";

// The stored API key compared with a typed text; neither copy outlives
// the comparison.
bool EqualsStoredApiKey(const wxCustomTextCtrl* field) {
  const vq::SecureString stored = GetSecretPassword(kCspCloudTarget);
  return ReadSecret(field).view() == stored.view();
}

}  // namespace

CloudCSPPanel::CloudCSPPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel") {
  mainSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(mainSizer);
}

CloudCSPPanel::~CloudCSPPanel() {
  WipeSecret(apiKeyField);
}

bool CloudCSPPanel::IsConfigured() {
  return !GetSecretPassword(kCspCloudTarget).empty() && !GetCspVsTimeout().empty();
}

void CloudCSPPanel::LoadCtrls() {
  mainSizer->Clear(true);
  AddCloudPageHead(this, mainSizer, "cloud_service.png");
  form = new wxGridBagSizer(3, 0);
  form->SetFlexibleDirection(wxBOTH);
  form->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  const int labelFlags = wxALL | wxALIGN_CENTER_VERTICAL;
  addressLabel = new wxStaticText(this, wxID_ANY, _("VELKOR Nimbral Address:"));
  form->Add(addressLabel, wxGBPosition(0, 0), wxGBSpan(1, 1), labelFlags, 5);
  addressField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(250, -1),
                                wxTE_READONLY | wxBORDER_NONE);
  form->Add(addressField, wxGBPosition(0, 1), wxGBSpan(1, 1), wxALL, 5);
  apiKeyLabel = new wxStaticText(this, wxID_ANY, _("API Key:"));
  form->Add(apiKeyLabel, wxGBPosition(1, 0), wxGBSpan(1, 1), labelFlags, 5);
  apiKeyField = MakePageField(this, 320, 30, _("API Key:"), true);
  form->Add(apiKeyField, wxGBPosition(1, 1), wxGBSpan(1, 1), wxALL, 5);
  timeoutLabel = new wxStaticText(this, wxID_ANY, _("Timeout (ms):"));
  timeoutLabel->SetToolTip(_("Time CSP will wait to estabilish a connection with the cloud"));
  form->Add(timeoutLabel, wxGBPosition(2, 0), wxGBSpan(1, 1), labelFlags, 5);
  // The provider's vs_timeout is the library's HSM_VS_TIMEOUT: Apply holds
  // it to that range. No keystroke filter, which would drop keys unseen.
  timeoutField = MakePageField(this, 60, 30, _("Timeout (ms):"), false);
  form->Add(timeoutField, wxGBPosition(2, 1), wxGBSpan(1, 1), wxALL, 5);
  mainSizer->Add(form, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(0, 30, 0, 0, 0);
  testConnection = MakePageButton(this, _("Test Connection"));
  mainSizer->Add(testConnection, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  containers = MakePageButton(this, _("Containers"));
  mainSizer->Add(containers, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(0, 50, 0, 0, 0);
  apply = MakePageButton(this, _("Apply"));
  auto* applyRow = new wxBoxSizer(wxHORIZONTAL);
  applyRow->Add(apply, 0, wxALIGN_BOTTOM | wxALL, 5);
  mainSizer->Add(applyRow, 1, wxALIGN_CENTER_HORIZONTAL, 0);
  mainSizer->Add(0, 50, 0, 0, 0);
  Layout();
  if (!IsConfigured()) UpdateButtons(false);
  apiKeyField->GetInner()->Bind(wxEVT_TEXT, &CloudCSPPanel::OnApiKeyChanged, this);
  timeoutField->GetInner()->Bind(wxEVT_TEXT, &CloudCSPPanel::OnTimeoutChanged, this);
  testConnection->Bind(wxEVT_BUTTON, &CloudCSPPanel::OnTestConnection, this);
  containers->Bind(wxEVT_BUTTON, &CloudCSPPanel::OnContainers, this);
  apply->Bind(wxEVT_BUTTON, &CloudCSPPanel::OnApply, this);
  ApplyPageTheme(this, false);
}

void CloudCSPPanel::RefreshCtrls() {
  if (apply == nullptr) return;
  {
    const vq::SecureString key = GetSecretPassword(kCspCloudTarget);
    apiKeyField->SetValue(WxText(key.view()));
  }
  addressField->SetValue(WxText(GetCspVsUrl()));
  timeoutField->SetValue(WxText(GetCspVsTimeout()));
  // The fields' change handlers just compared them with themselves: a
  // provider still without its settings keeps Apply open for them.
  if (!IsConfigured()) UpdateButtons(false);
}

void CloudCSPPanel::UpdateButtons(bool saved) {
  const bool configured = IsConfigured();
  testConnection->SetEnabled(saved && configured);
  containers->SetEnabled(saved && configured);
  apply->SetEnabled(!saved);
}

void CloudCSPPanel::OnApiKeyChanged(wxCommandEvent& event) {
  UpdateButtons(EqualsStoredApiKey(apiKeyField));
  event.Skip();
}

void CloudCSPPanel::OnTimeoutChanged(wxCommandEvent& event) {
  UpdateButtons(Utf8(timeoutField->GetValue()) == GetCspVsTimeout());
  event.Skip();
}

void CloudCSPPanel::OnTestConnection(wxCommandEvent&) {
  BusyCursor busy;
  TestCspConnection(true);
}

void CloudCSPPanel::OnContainers(wxCommandEvent&) {
  if (!cloud.token.empty()) {
    std::string reply;
    cloud.loggedIn = GetCloudUserInfo(cloud.token, &reply);
    if (!cloud.loggedIn) cloud.token.clear();
  }
  CloudLogin(&cloud);
  if (!cloud.loggedIn || cloud.token.empty()) return;
  ContainerDlg dialog(this, true, WxText(cloud.token));
  dialog.FillGrid();
  dialog.ShowModal();
}

void CloudCSPPanel::OnApply(wxCommandEvent&) {
  const std::string timeout = Utf8(timeoutField->GetValue());
  // The provider needs a timeout (the page is not configured without one).
  if (timeout.empty() || !SettingFieldAccepts(kVsTimeoutSetting, timeout)) {
    wxMessageBox(WxText(SettingFieldRefusal(Tr("Timeout (ms)"), kVsTimeoutSetting)), _("Error"), wxOK | wxICON_ERROR,
                 this);
    return;
  }
  const vq::SecureString key = ReadSecret(apiKeyField);
  std::string notes;
  if (!ApplyCloudCspSettings(timeout, key.view(), &notes)) return;
  ShowSettingsApplied(notes);
  UpdateButtons(true);
}

}  // namespace velkorcon
