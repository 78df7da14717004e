// SPDX-License-Identifier: Apache-2.0
// pkcs11_panel.h - the "PKCS#11" page: the module's four switches and
// whether its stored credential carries the CryptoAPI provider's password.
// Rebuilt on every showing.
#ifndef VELKORCON_PKCS11_PANEL_H
#define VELKORCON_PKCS11_PANEL_H

#include <wx/panel.h>

#include "settings/local_settings.h"

class wxBoxSizer;
class wxCheckBox;
class wxCommandEvent;
class wxGridBagSizer;

namespace velkorcon {

class wxCustomButton;

class PKCS11Panel : public wxPanel {
 public:
  explicit PKCS11Panel(wxWindow* parent);
  ~PKCS11Panel() override;

  void LoadCtrls();
  void RefreshCtrls();

 private:
  void OnSpecialPinCheck(wxCommandEvent& event);
  void OnEncryptedCheck(wxCommandEvent& event);
  void OnAutoReconnectCheck(wxCommandEvent& event);
  void OnLargeFindListCheck(wxCommandEvent& event);
  void OnAppPasswordCheck(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);
  void TrackSwitch(wxCommandEvent& event, wxCheckBox* box, const char* variable);

  wxBoxSizer* page = nullptr;
  wxCheckBox* specialPin = nullptr;
  wxCheckBox* encrypted = nullptr;
  wxCheckBox* autoReconnect = nullptr;
  wxCheckBox* largeFindList = nullptr;
  wxCheckBox* appPassword = nullptr;
  // What the last refresh showed: Apply writes only the boxes changed since.
  Pkcs11SettingsInput shown;
  wxCustomButton* apply = nullptr;
  wxGridBagSizer* form = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_PKCS11_PANEL_H
