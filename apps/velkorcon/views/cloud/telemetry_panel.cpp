// SPDX-License-Identifier: Apache-2.0
#include "cloud/telemetry_panel.h"
#include "cloud/cloud_form.h"

#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vector>

#include "cloud/cloud_client.h"
#include "hsm/busy_cursor.h"
#include "hsm/console_helpers.h"
#include "widgets/console_widgets.h"
#include "provider/csp_helpers.h"
#include "widgets/custom_button.h"
#include "dialogs/hsm_error_dialog.h"
#include "hsm/hsm_session.h"
#include "transfer/http_transfer.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"

namespace velkorcon {
namespace {

// The "log" right of the HSM user's permission mask.
constexpr uint32_t kAclLog = 0x20;

}  // namespace

std::string HsmBindingName(const std::string& address, const std::string& serial) { return address + "_" + serial; }

TelemetryPanel::TelemetryPanel(wxWindow* parent, MIClient* record, CloudAccount* session, wxWindow* relayout,
                               wxStaticBitmap* telemetryIcon, const wxImage& telemetryOff,
                               const wxImage& telemetryOn)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel"),
      relayoutWindow(relayout),
      telemetryStatusIcon(telemetryIcon),
      telemetryOffImage(telemetryOff),
      telemetryOnImage(telemetryOn),
      hsm(record),
      cloud(session) {
  mainSizer = new wxBoxSizer(wxVERTICAL);
}

TelemetryPanel::~TelemetryPanel() {
  if (GetSizer() != mainSizer) delete mainSizer;
}

void TelemetryPanel::LoadCtrls() {
  mainSizer->Clear(true);
  AddCloudPageHead(this, mainSizer, "cloud_service.png");
  auto* form = new wxGridBagSizer(0, 0);
  accountIdField = AddReadOnlyRow(this, form, 0, _("Nimbral Account Id:"), &accountIdLabel);
  hsmIdField = AddReadOnlyRow(this, form, 1, _("HSM Id:"), &hsmIdLabel);
  urlField = AddReadOnlyRow(this, form, 2, _("URL:"), &urlLabel);
  form->AddGrowableCol(1);
  mainSizer->Add(form, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  activateButton = MakePageButton(this, _("Activate"));
  activateButton->SetToolTip(_("Activate or Deactivate the HSM to the VELKOR Nimbral"));
  mainSizer->Add(activateButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(0, 60, 0, 0, 0);
  if (hsmReachable) {
    activateButton->SetEnabled((GetStoredUserAcl() & kAclLog) != 0);
    cloud->telemetryActive = IsHsmTelemetryEnabled();
  }
  if (cloud->telemetryActive) activateButton->SetCaption(_("Deactivate"));
  Layout();
  SetSizer(mainSizer, false);
  Layout();
  activateButton->Bind(wxEVT_BUTTON, &TelemetryPanel::OnActivate, this);
  if (cloud->token.empty() && !cloud->telemetryActive) activateButton->SetEnabled(false);
  ApplyPageTheme(this, false);
  FillFields();
}

void TelemetryPanel::FillFields() {
  const std::vector<std::string> ids = GetHsmCloudIds();
  // One id alone does not say which of the two it is: the fields keep what
  // they showed.
  if (ids.size() >= 2) {
    hsmIdField->SetValue(WxText(ids[0]));
    accountIdField->SetValue(WxText(ids[1]));
    WriteSetting("bindid", hsm->serial, ids[0]);
  }
  if (cloud->telemetryActive)
    urlField->SetValue(WxText(ServiceUrl(ReadGeneralSetting(kCloudTelemetryHostKey), "")));
  else
    urlField->Clear();
  UpdateStatus();
}

void TelemetryPanel::UpdateStatus() {
  SetTelemetryStatus(telemetryStatusIcon, telemetryOnImage, telemetryOffImage, cloud->telemetryActive,
                     cloud->loggedIn);
  if (relayoutWindow != nullptr) {
    relayoutWindow->Layout();
    relayoutWindow->Refresh();
  }
}

void TelemetryPanel::OnActivate(wxCommandEvent&) {
  if (!cloud->telemetryActive && !cloud->loggedIn) {
    wxMessageBox(_("It is not possible to activate telemetry if you are not connected to VELKOR Nimbral."),
                 _("Not connected"), wxOK | wxCENTRE, this);
    return;
  }
  if (!cloud->telemetryActive) {
    bool bound;
    {
      BusyCursor busy;
      bound = ActivateTelemetry(cloud, hsm->address, hsm->serial);
    }
    if (bound) activateButton->SetCaption(_("Deactivate"));
  } else {
    {
      BusyCursor busy;
      DeactivateTelemetry(cloud, hsm->serial);
    }
    if (!cloud->telemetryActive) {
      activateButton->SetCaption(_("Activate"));
      if (cloud->token.empty()) activateButton->SetEnabled(false);
    }
  }
  FillFields();
  UpdateStatus();
}

}  // namespace velkorcon
