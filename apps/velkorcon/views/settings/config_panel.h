// SPDX-License-Identifier: Apache-2.0
// config_panel.h - the "Session" page: the library's connect retries,
// connect, send and receive time-outs and its session cache.
#ifndef VELKORCON_CONFIG_PANEL_H
#define VELKORCON_CONFIG_PANEL_H

#include <wx/panel.h>

// Declares a wxPanel with one check box, four text fields and an Apply button, plus a private
// handler for each of them. The toolkit and widget classes are only named ahead because the class
// holds them by pointer or reference; a source file that uses their members needs their own
// headers.
class wxBoxSizer;
class wxCheckBox;
class wxCommandEvent;
class wxGridBagSizer;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;
struct ConnectionSetting;

class ConfigPanel : public wxPanel {
 public:
  explicit ConfigPanel(wxWindow* parent);
  ~ConfigPanel() override;

  void RefreshCtrls();

  // The pointer starts null, and the button belongs to its parent window, so a caller must not
  // delete it.
  wxCustomButton* GetApplyButton() const { return apply; }

 private:
  void OnCacheSessionCheck(wxCommandEvent& event);
  void OnRetriesText(wxCommandEvent& event);
  void OnConnectTimeoutText(wxCommandEvent& event);
  void OnSendTimeoutText(wxCommandEvent& event);
  void OnRecvTimeoutText(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);
  void Track(wxCommandEvent& event, wxCustomTextCtrl* field, const ConnectionSetting& setting);

  wxCheckBox* cacheSession = nullptr;
  wxCustomTextCtrl* retries = nullptr;
  wxCustomTextCtrl* connectTimeout = nullptr;
  wxCustomTextCtrl* sendTimeout = nullptr;
  wxCustomTextCtrl* recvTimeout = nullptr;
  wxGridBagSizer* form = nullptr;
  wxCustomButton* apply = nullptr;
  wxBoxSizer* page = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_CONFIG_PANEL_H
