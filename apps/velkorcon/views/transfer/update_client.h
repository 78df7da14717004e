// SPDX-License-Identifier: Apache-2.0
// update_client.h - the dialog that installs a new release of the client
// suite: both versions and the release notes; "Update" downloads the
// package, checks its signature, hands it to the desktop's package handler
// and ends the console.
#ifndef VELKORCON_UPDATE_CLIENT_H
#define VELKORCON_UPDATE_CLIENT_H

#include <wx/dialog.h>

#include <string>

namespace velkorcon {

enum UpdateClientIds { kIdUpdateClientUpdate = 10144, kIdUpdateClientCancel = 10145 };

class UpdateClient : public wxDialog {
 public:
  UpdateClient(wxWindow* parent, const std::string& new_version, const std::string& notes);
  ~UpdateClient() override;

  void OnUpdate(wxCommandEvent& event);
  // The Cancel button and the close request.
  void OnCancel(wxEvent& event);

 private:
  std::string newVersion;
  wxWindow* parentWindow;
};

}  // namespace velkorcon

#endif  // VELKORCON_UPDATE_CLIENT_H
