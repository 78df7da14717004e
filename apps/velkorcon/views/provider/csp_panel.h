// SPDX-License-Identifier: Apache-2.0
// csp_panel.h - the "MS CAPI" page: the CNG key storage provider's
// registration, three switches of the CryptoAPI provider's file, its key
// containers and its connection test. Rebuilt on every showing.
#ifndef VELKORCON_CSP_PANEL_H
#define VELKORCON_CSP_PANEL_H

#include <wx/panel.h>

class wxBoxSizer;
class wxCheckBox;
class wxCommandEvent;
class wxGridBagSizer;

namespace velkorcon {

class wxCustomButton;

class CSPPanel : public wxPanel {
 public:
  explicit CSPPanel(wxWindow* parent);
  ~CSPPanel() override;

  void LoadCtrls();
  void RefreshCtrls();
  // Apply when there are unapplied changes or the provider's login is not
  // complete; the test and container buttons exactly when Apply is not.
  void UpdateButtons(bool unapplied_changes);

 private:
  void OnCngEnabledCheck(wxCommandEvent& event);
  void OnCngEnabledCompatibility(wxCommandEvent& event);
  void OnCompatibilityCheck(wxCommandEvent& event);
  void OnShortSessionsCheck(wxCommandEvent& event);
  void OnThreadSafeCheck(wxCommandEvent& event);
  void OnTestConnection(wxCommandEvent& event);
  void OnContainers(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);

  wxBoxSizer* page = nullptr;
  wxCustomButton* testConnection = nullptr;
  wxCustomButton* containers = nullptr;
  wxCustomButton* apply = nullptr;
  wxCheckBox* cngEnabled = nullptr;
  wxCheckBox* shortSessions = nullptr;
  wxCheckBox* threadSafe = nullptr;
  wxCheckBox* compatibility = nullptr;
  wxGridBagSizer* form = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_CSP_PANEL_H
