// SPDX-License-Identifier: Apache-2.0
// info_panel.h - the "HSM Information" page of device management: what the
// console last read of the connected device, read-only, from its own copy of
// the main window's record (the copy shares the connection and never uses
// or closes it).
#ifndef VELKORCON_INFO_PANEL_H
#define VELKORCON_INFO_PANEL_H

#include <wx/panel.h>

#include <array>

#include "device/mi_client.h"

class wxTextCtrl;

namespace velkorcon {

class InfoPanel : public wxPanel {
 public:
  InfoPanel(wxWindow* parent, const MIClient& record);
  ~InfoPanel() override;

  void SetRecord(const MIClient& record);
  // Writes the nine value fields from the copy.
  void UpdateFields();

  static wxString ModeText(int32_t mode);
  static wxString PendingOperationsText(int32_t warning);

  // The value field of a row (0 address ... 8 hardware profile).
  wxTextCtrl* Field(size_t row) const { return fields[row]; }

 private:
  MIClient record;
  std::array<wxTextCtrl*, 9> fields{};
};

}  // namespace velkorcon

#endif  // VELKORCON_INFO_PANEL_H
