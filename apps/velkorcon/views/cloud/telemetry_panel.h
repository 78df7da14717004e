// SPDX-License-Identifier: Apache-2.0
// telemetry_panel.h - the telemetry page: binds the connected HSM to the
// logged-in cloud account (its telemetry on) or removes the binding, and
// shows the HSM's ids at the cloud and the telemetry service's address.
#ifndef VELKORCON_TELEMETRY_PANEL_H
#define VELKORCON_TELEMETRY_PANEL_H

#include <wx/image.h>
#include <wx/panel.h>

#include <string>

#include "cloud/cloud_account.h"
#include "device/mi_client.h"

class wxBoxSizer;
class wxCommandEvent;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace velkorcon {

class wxCustomButton;

// The setting (group "general") with the telemetry service's host; no
// default, and nothing is shown while it is unset.
inline constexpr const char* kCloudTelemetryHostKey = "cloud_telemetry_host";

class TelemetryPanel : public wxPanel {
 public:
  TelemetryPanel(wxWindow* parent, MIClient* hsm, CloudAccount* cloud, wxWindow* relayoutWindow,
                 wxStaticBitmap* telemetryStatusIcon, const wxImage& telemetryOffImage,
                 const wxImage& telemetryOnImage);
  ~TelemetryPanel() override;

  void LoadCtrls();
  void FillFields();
  void UpdateStatus();

  // For the tests.
  wxCustomButton* GetActivateButton() const { return activateButton; }
  wxTextCtrl* GetAccountIdField() const { return accountIdField; }
  wxTextCtrl* GetHsmIdField() const { return hsmIdField; }
  wxTextCtrl* GetUrlField() const { return urlField; }

 private:
  void OnActivate(wxCommandEvent& event);

  wxCustomButton* activateButton = nullptr;
  wxBoxSizer* mainSizer = nullptr;
  wxStaticText* accountIdLabel = nullptr;
  wxStaticText* hsmIdLabel = nullptr;
  wxStaticText* urlLabel = nullptr;
  wxTextCtrl* accountIdField = nullptr;
  wxTextCtrl* hsmIdField = nullptr;
  wxTextCtrl* urlField = nullptr;
  wxWindow* relayoutWindow;
  wxStaticBitmap* telemetryStatusIcon;
  wxImage telemetryOffImage;
  wxImage telemetryOnImage;
  MIClient* hsm;
  CloudAccount* cloud;
};

// "name_serial" as the cloud service names an HSM binding.
std::string HsmBindingName(const std::string& address, const std::string& serial);

}  // namespace velkorcon

#endif  // VELKORCON_TELEMETRY_PANEL_H
