// SPDX-License-Identifier: Apache-2.0
// update_firm.h - the dialog that installs new firmware on the portable
// model: both versions, a warning, the operator's login; "Start Update"
// downloads the pack, pushes it through the library, reboots the device and
// waits for it. Ends with wxID_OK after an accepted push and reboot.
#ifndef VELKORCON_UPDATE_FIRM_H
#define VELKORCON_UPDATE_FIRM_H

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include <string>

#include "device/mi_client.h"

namespace velkorcon {

enum UpdateFirmIds {
  kIdFirmStart = 10094,
  kIdFirmCancel = 10095,
  kIdFirmPassword = 10097,
  kIdFirmOperator = 10098,
};

// The new version as the dialog shows it: from the 13th character up to the
// first "-" (the whole remainder without one).
wxString FirmwareVersionShown(const std::string& version);

class UpdateFirm : public wxDialog {
 public:
  UpdateFirm(wxWindow* parent, MIClient& record, bool beta, const std::string& new_version);
  ~UpdateFirm() override;

  void OnStartUpdate(wxCommandEvent& event);
  // The Cancel button and the close request. Asked for while the update
  // runs, they wait for its end: the update's outcome stands.
  void OnCancel(wxEvent& event);

 private:
  // The update itself; true when it ended the dialog.
  bool RunUpdate();

  bool updating = false;
  bool closeAsked = false;
  bool betaChannel;
  std::string newVersion;
  MIClient& miClient;
  wxTextCtrl* operatorField = nullptr;
  wxTextCtrl* passwordField = nullptr;
  wxButton* startButton = nullptr;
  wxButton* cancelButton = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_UPDATE_FIRM_H
