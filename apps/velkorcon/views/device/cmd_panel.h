// SPDX-License-Identifier: Apache-2.0
// cmd_panel.h - the remote management page of device management: the
// custodian authentication face with its session countdown, or the command
// list (model picture, one button per command, the operation-mode radios),
// and the commands behind it. It keeps the main window's header and status
// bar in step with the device.
#ifndef VELKORCON_CMD_PANEL_H
#define VELKORCON_CMD_PANEL_H

#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <array>
#include <functional>

#include "window/device_page_parts.h"
#include "device/remote_commands.h"

class wxBoxSizer;
class wxRadioButton;

namespace velkorcon {

class wxCustomButton;

enum CmdPanelIds {
  kIdAuthButton = 10222,
  kIdServiceButton = 10198,
  kIdRebootButton = 10197,
  kIdShutdownButton = 10199,
  kIdUnblockButton = 10203,
  kIdFirmwareButton = 10202,
  kIdLiveSyncButton = 10201,
  kIdResetButton = 10204,
  kIdChangeModeButton = 10200,
  kIdModeRadio0 = 10055,
  kIdBetaChannel = 10096,
};

// Follows a live synchronisation: `read_progress` gives the device's percent
// (below 0: a failure the reader already said). The box is the window's own,
// not one that holds every window: the console's window stays closable for
// the whole synchronisation, while its controls show off, so none of its
// handlers starts other work meanwhile. Once whole, the box stays until the
// person closes it; its Cancel only closes the box. True once it was whole.
bool FollowLiveSync(wxWindow* parent, const std::function<int()>& read_progress);

class CMDPanel : public wxPanel {
 public:
  CMDPanel(wxWindow* parent, const DevicePageParts& parts);
  ~CMDPanel() override;

  // ---- faces ----
  void BuildAuthPage();
  void BuildCommands();
  void ShowCommands();

  // ---- header and navigation ----
  void UpdateHeader();
  void ClearHeader();
  void ReturnToInformationPage();
  // The device ended the custodians' login: the authentication page again.
  void AskCustodiansAgain();
  void ResetToDisconnected();
  void StartSessionCountdown();
  void ShowServiceState(bool running);
  void SelectModeRadio();
  int GetSelectedMode() const;
  void LoadModelPicture(wxBitmap* bitmap) const;
  static wxString WaitTitle(int purpose, int mode);

  // ---- handlers ----
  void OnStartAuthentication(wxCommandEvent& event);
  // What an authentication result does to the page (0 done, 2 next custodian).
  void ApplyAuthenticationResult(int result);
  void OnSessionTick(wxTimerEvent& event);
  void OnServiceButton(wxCommandEvent& event);
  void OnReboot(wxCommandEvent& event);
  void OnPowerOff(wxCommandEvent& event);
  void OnUnblockMaster(wxCommandEvent& event);
  void OnUpdateFirmware(wxCommandEvent& event);
  void OnLiveSync(wxCommandEvent& event);
  void OnResetDatabase(wxCommandEvent& event);
  void OnChangeMode(wxCommandEvent& event);
  void OnModeRadio(wxCommandEvent& event);
  void OnToggleBetaChannel(wxCommandEvent& event);

  // Whether the smart-card reader library is present (IsLibusbInstalled);
  // tests install their own. Null puts the default back.
  static void SetReaderLibraryProbe(bool (*probe)());

  // For the tests and the main window.
  wxCustomButton* Button(int id) const;
  wxRadioButton* ModeRadio(int mode) const { return modeRadios[static_cast<size_t>(mode)]; }
  const wxTimer& SessionTimer() const { return sessionTimer; }
  bool BetaChannel() const { return betaChannel; }

 private:
  void ApplyEnabledStates(bool running);
  void SetStatus(const wxString& text, int colour);
  void EnableSideEntries(bool enable);
  // The portable model logs in again before a command; false: the page went
  // back to the information page and nothing may be sent.
  bool ReauthenticateBeforeCommand(struct RemoteAuthContext* context);
  // 5101 when the person gave up waiting.
  int WaitForHsm(int purpose);
  void AfterRestart(struct RemoteAuthContext* context);

  DevicePageParts parts;
  MIClient& miClient;
  wxBoxSizer* pageSizer;
  wxTimer sessionTimer;
  SessionCountdown countdown;
  bool betaChannel = false;
  wxCustomButton* authButton = nullptr;
  wxCustomButton* serviceButton = nullptr;
  wxCustomButton* rebootButton = nullptr;
  wxCustomButton* resetButton = nullptr;
  wxCustomButton* shutdownButton = nullptr;
  wxCustomButton* changeModeButton = nullptr;
  wxCustomButton* unblockButton = nullptr;
  wxCustomButton* liveSyncButton = nullptr;
  wxCustomButton* firmwareButton = nullptr;
  std::array<wxRadioButton*, 3> modeRadios{};
};

}  // namespace velkorcon

#endif  // VELKORCON_CMD_PANEL_H
