// SPDX-License-Identifier: Apache-2.0
// engine_panel.h - the "Engine" page: whether the OpenSSL engine reaches
// the HSM over TLS. Rebuilt on every showing.
#ifndef VELKORCON_ENGINE_PANEL_H
#define VELKORCON_ENGINE_PANEL_H

#include <wx/panel.h>

class wxBoxSizer;
class wxCheckBox;
class wxCommandEvent;
class wxGridBagSizer;

namespace velkorcon {

class wxCustomButton;

class EnginePanel : public wxPanel {
 public:
  explicit EnginePanel(wxWindow* parent);
  ~EnginePanel() override;

  void LoadCtrls();
  void RefreshCtrls();

 private:
  void OnEncryptedCheck(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);

  wxBoxSizer* page = nullptr;
  wxCheckBox* encrypted = nullptr;
  wxCustomButton* apply = nullptr;
  wxGridBagSizer* form = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_ENGINE_PANEL_H
