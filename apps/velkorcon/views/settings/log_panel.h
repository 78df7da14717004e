// SPDX-License-Identifier: Apache-2.0
// log_panel.h - the "Log" page: the log level of the library, the PKCS#11
// module and the CryptoAPI provider, and their log folder or standard
// output. Its controls live as long as the page.
#ifndef VELKORCON_LOG_PANEL_H
#define VELKORCON_LOG_PANEL_H

#include <wx/panel.h>

class wxCheckBox;
class wxCommandEvent;
class wxDirPickerCtrl;
class wxFileDirPickerEvent;
class wxRadioButton;

namespace velkorcon {

class wxCustomButton;

class LogPanel : public wxPanel {
 public:
  explicit LogPanel(wxWindow* parent);
  ~LogPanel() override;

  void RefreshCtrls();
  // The folder field in the theme's colours (the toolkit leaves it light).
  void ApplyFolderColours();
  wxDirPickerCtrl* GetFolderPicker() const { return folder; }

 private:
  void OnJustErrors(wxCommandEvent& event);
  void OnComplete(wxCommandEvent& event);
  void OnDisabled(wxCommandEvent& event);
  void OnStdoutToggle(wxCommandEvent& event);
  void OnFolderChanged(wxFileDirPickerEvent& event);
  void OnApply(wxCommandEvent& event);
  void LevelChosen(const char* level);

  wxRadioButton* justErrors = nullptr;
  wxRadioButton* complete = nullptr;
  wxRadioButton* disabled = nullptr;
  wxCheckBox* toStdout = nullptr;
  wxDirPickerCtrl* folder = nullptr;
  wxCustomButton* apply = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_LOG_PANEL_H
