// SPDX-License-Identifier: Apache-2.0
// cloud_panel.h - the cloud account page: log the console into a cloud
// account and out of it, see which account is in, reach the service's
// account-creation page, and upload the partition's certificates. The page
// reflects the main window's cloud session and its header indicators.
#ifndef VELKORCON_CLOUD_PANEL_H
#define VELKORCON_CLOUD_PANEL_H

#include <wx/image.h>
#include <wx/panel.h>

#include "cloud/cloud_account.h"
#include "device/mi_client.h"

class wxBoxSizer;
class wxCommandEvent;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace velkorcon {

class wxCustomButton;

class CloudPanel : public wxPanel {
 public:
  CloudPanel(wxWindow* parent, MIClient* hsm, CloudAccount* cloud, wxStaticBitmap* cloudStatusIcon,
             wxWindow* relayoutWindow, wxStaticBitmap* telemetryStatusIcon, const wxImage& telemetryOffImage,
             const wxImage& telemetryOnImage, const wxImage& cloudOnImage, const wxImage& cloudOffImage);
  ~CloudPanel() override;

  void LoadCtrls();
  void UpdateState();
  void FillFields();
  void OnUploadCertificates(wxCommandEvent& event);

  // For the tests.
  wxCustomButton* GetLoginButton() const { return loginButton; }
  wxTextCtrl* GetEmailField() const { return emailField; }
  wxTextCtrl* GetAccountIdField() const { return accountIdField; }
  wxTextCtrl* GetNameField() const { return nameField; }

 private:
  void OnCreateAccount(wxCommandEvent& event);
  void OnLogin(wxCommandEvent& event);

  wxCustomButton* createAccountButton = nullptr;
  wxCustomButton* loginButton = nullptr;
  wxBoxSizer* mainSizer = nullptr;
  wxStaticText* nameLabel = nullptr;
  wxStaticText* accountIdLabel = nullptr;
  wxStaticText* emailLabel = nullptr;
  wxTextCtrl* nameField = nullptr;
  wxTextCtrl* accountIdField = nullptr;
  wxTextCtrl* emailField = nullptr;
  wxWindow* relayoutWindow;
  wxStaticBitmap* telemetryStatusIcon;
  wxImage telemetryOffImage;
  wxImage telemetryOnImage;
  wxImage cloudOnImage;
  wxImage cloudOffImage;
  MIClient* hsm;
  CloudAccount* cloud;
  wxStaticBitmap* cloudStatusIcon;
};

// The service's account-creation page ("/join" at the "cloud_join_host"
// setting), or empty when no host is set.
std::string CloudJoinPageAddress();

}  // namespace velkorcon

#endif  // VELKORCON_CLOUD_PANEL_H
