// SPDX-License-Identifier: Apache-2.0
// cloud_csp_panel.h - the cloud CryptoAPI provider's page: the service
// address it uses, its API key and connection time-out, its connection
// test and its key containers (the container dialog in cloud mode).
#ifndef VELKORCON_CLOUD_CSP_PANEL_H
#define VELKORCON_CLOUD_CSP_PANEL_H

#include <wx/panel.h>

#include "cloud/cloud_account.h"

class wxBoxSizer;
class wxCommandEvent;
class wxGridBagSizer;
class wxStaticText;
class wxTextCtrl;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;

class CloudCSPPanel : public wxPanel {
 public:
  explicit CloudCSPPanel(wxWindow* parent);
  ~CloudCSPPanel() override;

  void LoadCtrls();
  void RefreshCtrls();
  // Test Connection and Containers when `saved` and the provider is
  // configured; Apply when not `saved`.
  void UpdateButtons(bool saved);
  // The provider has an API key and a time-out stored.
  static bool IsConfigured();

  // For the tests.
  wxCustomButton* GetApplyButton() const { return apply; }
  wxCustomButton* GetTestButton() const { return testConnection; }
  wxCustomButton* GetContainersButton() const { return containers; }
  wxCustomTextCtrl* GetApiKeyField() const { return apiKeyField; }
  wxCustomTextCtrl* GetTimeoutField() const { return timeoutField; }
  wxTextCtrl* GetAddressField() const { return addressField; }
  CloudAccount& GetCloudAccount() { return cloud; }

 private:
  void OnApiKeyChanged(wxCommandEvent& event);
  void OnTimeoutChanged(wxCommandEvent& event);
  void OnTestConnection(wxCommandEvent& event);
  void OnContainers(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);

  wxBoxSizer* mainSizer = nullptr;
  wxStaticText* addressLabel = nullptr;
  wxStaticText* apiKeyLabel = nullptr;
  wxStaticText* timeoutLabel = nullptr;
  wxTextCtrl* addressField = nullptr;
  wxCustomTextCtrl* apiKeyField = nullptr;
  wxCustomTextCtrl* timeoutField = nullptr;
  wxCustomButton* testConnection = nullptr;
  wxCustomButton* containers = nullptr;
  wxCustomButton* apply = nullptr;
  CloudAccount cloud;
  wxGridBagSizer* form = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_CLOUD_CSP_PANEL_H
