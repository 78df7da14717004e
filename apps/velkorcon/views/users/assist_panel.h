// SPDX-License-Identifier: Apache-2.0
// assist_panel.h - the current-user page: which HSM user the console works
// as for the current HSM, the user dialogs, the change of user and, on an
// HSM integrated with the directory, the account's mapped HSM user.
#ifndef VELKORCON_ASSIST_PANEL_H
#define VELKORCON_ASSIST_PANEL_H

#include <wx/panel.h>

#include <string>

#include "users/ad_integration.h"
#include "device/mi_client.h"

class wxBoxSizer;
class wxStaticText;
class wxToggleButton;

namespace velkorcon {

class wxCustomButton;

class AssistPanel : public wxPanel {
 public:
  // The serial and the directory flag are copied from the owner's record.
  AssistPanel(wxWindow* parent, const MIClient& hsm);
  ~AssistPanel() override;

  // Clears the page and builds it again from the stored login.
  void BuildPage();

 private:
  std::string CurrentUser() const;
  bool IsDirectoryUser() const;
  void RefreshPage();
  void OnToggle(wxCommandEvent& event);
  void OnChangeToAdUser(wxCommandEvent& event);
  void OnCreateUser(wxCommandEvent& event);
  void OnShare(wxCommandEvent& event);
  void OnChangeUser(wxCommandEvent& event);
  void OnChangePassword(wxCommandEvent& event);

  std::string serial;
  std::string address;  // the HSM the page shows
  bool ad;
  std::string currentUser;
  std::string currentAccount;
  AdMapping mapping;
  wxBoxSizer* sizer = nullptr;
  wxStaticText* userName = nullptr;
  wxToggleButton* toggle = nullptr;
  wxCustomButton* createButton = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_ASSIST_PANEL_H
