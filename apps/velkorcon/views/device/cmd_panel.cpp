// SPDX-License-Identifier: Apache-2.0
#include "device/cmd_panel.h"

#include <wx/accel.h>
#include <wx/bmpbuttn.h>
#include <wx/choicdlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textdlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <vector>

#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "window/main_window.h"
#include "device/remote_auth.h"
#include "widgets/theme.h"
#include "transfer/update_check.h"
#include "device/update_firm.h"
#include "hsm/validators.h"
#include "device/wait_for_mi.h"
#include "widgets/page_parts.h"

namespace velkorcon {
namespace {

// Swaps one panel between an authentication face and a command list, both laid out in the same
// pageSizer, and runs the device commands behind the buttons. A finished authentication calls
// BuildCommands, then ShowCommands, which needs the new buttons to exist, then UpdateHeader, which
// asks the device for its state and passes it to the header, the radios and the buttons. The
// database reset and the mode change follow one path: question, fresh login on a portable device,
// command, disconnect, wait, refresh. The handlers share miClient, so the mode, service_running
// and authenticated fields left by one decide what the next does.
constexpr int kMiPort = 3344;
// One minute. UpdateHeader and OnLiveSync both start the shared timer with this value, so the
// rhythm is the same whichever of them restarts it.
constexpr int kKeepAliveMs = 60000;
// WaitForHsm returns this in place of the wait's own code when the person gave up. Its callers
// compare with this value alone and go on to Refresh on any other.
constexpr int kWaitAborted = 5101;

// True only for OK; closing the box counts as Cancel, so a command behind this question is not
// sent by accident.
bool AskOkCancel(const wxString& text, const wxString& caption) {
  return wxMessageBox(text, caption, wxOK | wxCANCEL | wxICON_WARNING, nullptr) == wxOK;
}

void Tell(const wxString& text, const wxString& caption, long icon) {
  wxMessageBox(text, caption, wxOK | icon, nullptr);
}

// Shared by all panels and read when the authentication face is built, so a changed probe shows at
// the next BuildAuthPage, not on a face already up.
bool (*g_reader_probe)() = IsLibusbInstalled;

}  // namespace

// Null maps to the default, which keeps the pointer callable: BuildAuthPage calls it with no check
// of its own.
void CMDPanel::SetReaderLibraryProbe(bool (*probe)()) { g_reader_probe = probe != nullptr ? probe : IsLibusbInstalled; }

// Builds neither face; the page stays empty until BuildAuthPage or BuildCommands is called. The
// client is kept as a reference, so pageParts.miClient must not be null and must outlive the
// panel.
CMDPanel::CMDPanel(wxWindow* parent, const DevicePageParts& pageParts)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel"),
      parts(pageParts),
      miClient(*pageParts.miClient),
      pageSizer(new wxBoxSizer(wxVERTICAL)),
      sessionTimer(this, wxID_ANY) {
  // Bound by the timer's own id, so ticks of another timer that reach this panel are not taken for
  // the session countdown.
  Bind(wxEVT_TIMER, &CMDPanel::OnSessionTick, this, sessionTimer.GetId());
}

// The timer names this panel as its event target, so it stops before the panel goes.
CMDPanel::~CMDPanel() { sessionTimer.Stop(); }

// Null when the id is not on the current face or belongs to another kind of control. For example,
// kIdAuthButton gives null once the command list is up.
wxCustomButton* CMDPanel::Button(int id) const { return dynamic_cast<wxCustomButton*>(FindWindow(id)); }

// ---- faces ----

void CMDPanel::BuildAuthPage() {
  // Clear(true) destroys the controls of the old face as well as their sizer items. The pointers
  // to them are therefore nulled at once, because ApplyEnabledStates, SelectModeRadio and others
  // tell by null that a control is absent. A handler of one of these controls must put this call
  // off until its event is over.
  pageSizer->Clear(true);
  authButton = serviceButton = rebootButton = resetButton = shutdownButton = nullptr;
  changeModeButton = unblockButton = liveSyncButton = firmwareButton = nullptr;
  modeRadios = {};
  pageSizer->Add(0, 100);
  // Without the reader library only a hint is shown and authButton stays null, so authentication
  // cannot be started from this face.
  if (g_reader_probe()) {
    wxColour navy, amber;
    ThemeColour(navy, kThemeNavy);
    ThemeColour(amber, kThemeAmber);
    authButton = new wxCustomButton(this, kIdAuthButton, _("Start remote authentication"), wxSize(180, 30), *wxWHITE,
                                    navy, wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), amber, true);
    authButton->SetToolTip(_("Initializes remote authentication."));
    pageSizer->Add(authButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    authButton->Bind(wxEVT_BUTTON, &CMDPanel::OnStartAuthentication, this);
    pageSizer->Add(0, 40);
    auto* warning = new wxStaticText(
        this, wxID_ANY,
        wxString(' ', 51) +
            _("!!! Warning !!! \n\nYou are one the custodians for the M of N authentication process.\nOnly the last "
              "custodian will have the full control of the HSM.\n\nPlease pay attention to the expiring time for the "
              "authentication process."),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTER_HORIZONTAL, "staticText");
    warning->Wrap(400);
    pageSizer->Add(warning, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  } else {
    auto* hint = new wxStaticText(
        this, wxID_ANY,
        _("To use the Remote HSM Management feature you need a usb card reader and install the Remote Console option "
          "in the VELKORcon installation.\nYou can reinstall the application and select Complete or Custom and select "
          "Remote Console."),
        wxDefaultPosition, wxDefaultSize, 0, "staticText");
    hint->Wrap(400);
    pageSizer->Add(hint, 0, wxALL, 5);
  }
  // False tells wx not to delete the sizer set before: on every rebuild that is this same
  // pageSizer.
  SetSizer(pageSizer, false);
  Layout();
  pageSizer->Fit(this);
  ApplyPageTheme(this, true);
}

void CMDPanel::BuildCommands() {
  pageSizer->Clear(true);
  authButton = nullptr;
  // Only these two need nulling: the other button pointers and the radios are all assigned anew
  // below, while the firmware button is made for a portable device alone and would otherwise point
  // at a destroyed control.
  firmwareButton = nullptr;
  pageSizer->Add(0, 10);
  wxBitmap picture;
  // When there is no picture the bitmap stays empty, and the list is built all the same.
  LoadModelPicture(&picture);
  auto* bitmap = new wxStaticBitmap(this, wxID_ANY, picture, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
  pageSizer->Add(bitmap, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  pageSizer->Add(0, 10);

  wxColour navy, amber;
  ThemeColour(navy, kThemeNavy);
  ThemeColour(amber, kThemeAmber);
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  // With add false the button is created but not yet placed, so the caller can put it further down
  // the page.
  auto make = [&](int id, const wxString& label, const wxString& tip, bool add) {
    auto* button = new wxCustomButton(this, id, label, wxSize(180, 30), *wxWHITE, navy, menu, amber, true);
    button->SetToolTip(tip);
    if (add) pageSizer->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    return button;
  };
  // The caption is left empty because it depends on the service state; ShowServiceState fills it
  // in once UpdateHeader has asked the device.
  serviceButton = make(kIdServiceButton, wxString(), _("Starts or stops the HSM service."), true);
  rebootButton = make(kIdRebootButton, _("Reboot"), _("Restarts the HSM"), true);
  shutdownButton = make(kIdShutdownButton, _("Shutdown"), _("Turns the HSM down"), true);
  unblockButton = make(kIdUnblockButton, _("Unblock user master"), _("Unblocks the master user"), true);
  if (miClient.portable) {
    firmwareButton = make(kIdFirmwareButton, _("Update Firmware"), _("Updates firmware"), true);
    // Mode 0 is the first radio, "Non Restricted Mode"; in the other modes the button starts off
    // disabled.
    if (miClient.mode != 0) firmwareButton->SetEnabled(false);
  }
  liveSyncButton = make(kIdLiveSyncButton, _("Live sync"), _("Syncronizes HSM with the first in the list of nodes"),
                        true);
  resetButton = make(kIdResetButton, _("Reset to factory mode"), _("Resets the HSM Database, all data will be lost"),
                     true);
  // Created here but added to the sizer only after the radios, so that it stands below the choice
  // it applies.
  changeModeButton = make(kIdChangeModeButton, _("Change operation mode"),
                          _("Change HSM to other modes, all data will be lost"), false);
  pageSizer->Add(0, 10);
  // Stays off until OnModeRadio finds that the chosen radio calls for it.
  changeModeButton->SetEnabled(false);

  auto* radios = new wxBoxSizer(wxVERTICAL);
  // wxTRANSLATE only marks the names for the catalogue; the lookup happens in the loop through
  // wxGetTranslation, in the language then active.
  const char* const names[] = {wxTRANSLATE("Non Restricted Mode"), wxTRANSLATE("Restricted Mode 1"),
                               wxTRANSLATE("Restricted Mode 2")};
  for (int mode = 0; mode < 3; ++mode) {
    // The ids run on from kIdModeRadio0: modes 0, 1 and 2 get 10055, 10056 and 10057. Only the
    // first carries wxRB_GROUP, which makes the three one exclusive group; the flag on a later one
    // would split them.
    auto* radio = new wxRadioButton(this, kIdModeRadio0 + mode, wxGetTranslation(names[mode]), wxDefaultPosition,
                                    wxDefaultSize, mode == 0 ? wxRB_GROUP : 0, wxDefaultValidator, "radioButton");
    modeRadios[static_cast<size_t>(mode)] = radio;
    radios->Add(radio, 0, wxALL, 5);
  }
  pageSizer->Add(radios, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  pageSizer->Add(changeModeButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  SetSizer(pageSizer, false);
  Layout();
  pageSizer->Fit(this);
  // The book that holds this page has to take up the page's new size too.
  if (parts.deviceBook != nullptr) {
    parts.deviceBook->Layout();
    parts.deviceBook->Fit();
  }
  ApplyPageTheme(this, true);
}

void CMDPanel::ShowCommands() {
  // Must follow BuildCommands, since these seven buttons are used with no null check. Their
  // bindings vanish with the buttons, so a rebuilt list simply binds again.
  serviceButton->Bind(wxEVT_BUTTON, &CMDPanel::OnServiceButton, this);
  rebootButton->Bind(wxEVT_BUTTON, &CMDPanel::OnReboot, this);
  shutdownButton->Bind(wxEVT_BUTTON, &CMDPanel::OnPowerOff, this);
  resetButton->Bind(wxEVT_BUTTON, &CMDPanel::OnResetDatabase, this);
  changeModeButton->Bind(wxEVT_BUTTON, &CMDPanel::OnChangeMode, this);
  unblockButton->Bind(wxEVT_BUTTON, &CMDPanel::OnUnblockMaster, this);
  liveSyncButton->Bind(wxEVT_BUTTON, &CMDPanel::OnLiveSync, this);
  // Bound once for the page: the radios of a rebuilt list send the same event.
  Unbind(wxEVT_RADIOBUTTON, &CMDPanel::OnModeRadio, this);
  Bind(wxEVT_RADIOBUTTON, &CMDPanel::OnModeRadio, this);
  if (miClient.portable && firmwareButton != nullptr) {
    firmwareButton->Bind(wxEVT_BUTTON, &CMDPanel::OnUpdateFirmware, this);
    // Ctrl+F10 on this panel arrives as a menu event with this id; there is no visible control for
    // it.
    wxAcceleratorEntry entry(wxACCEL_CTRL, WXK_F10, kIdBetaChannel);
    SetAcceleratorTable(wxAcceleratorTable(1, &entry));
    // The panel outlives its buttons, so the old binding is taken off first and one remains
    // however often the list is rebuilt.
    Unbind(wxEVT_MENU, &CMDPanel::OnToggleBetaChannel, this, kIdBetaChannel);
    Bind(wxEVT_MENU, &CMDPanel::OnToggleBetaChannel, this, kIdBetaChannel);
  }
}

void CMDPanel::LoadModelPicture(wxBitmap* bitmap) const {
  const std::string code = ModelPictureCode(miClient.model);
  // At each failure the method returns with the caller's bitmap untouched, so an empty one stays
  // empty.
  if (code.empty()) return;
  wxImage image = ModelPicture(WxText(code));
  if (!image.IsOk()) return;
  const double scale = ModelPictureScale(miClient);
  // The cast cuts off fractions: a picture of 301 by 200 at a scale of 0.5 becomes 150 by 100. A
  // side that falls to 0 ends the method below, as Rescale needs positive sizes.
  const int width = static_cast<int>(image.GetWidth() * scale);
  const int height = static_cast<int>(image.GetHeight() * scale);
  if (width < 1 || height < 1) return;
  image.Rescale(width, height, wxIMAGE_QUALITY_HIGH);
  *bitmap = wxBitmap(image);
}

// The device logic hands over its texts looked up in the catalogue already.
wxString CMDPanel::WaitTitle(int purpose, int mode) { return WxText(velkorcon::WaitTitle(purpose, mode)); }

// ---- authentication and the countdown ----

void CMDPanel::SetStatus(const wxString& text, int colour) {
  if (parts.statusBar == nullptr) return;
  wxColour shade;
  parts.statusBar->SetForegroundColour(ThemeColour(shade, colour));
  parts.statusBar->SetStatusText(text, 0);
}

void CMDPanel::EnableSideEntries(bool enable) {
  if (parts.sideMenu == nullptr) return;
  for (int id : {kIdNetworkEntry, kIdInfoEntry}) {
    if (wxWindow* entry = parts.sideMenu->FindWindow(id)) entry->Enable(enable);
  }
}

void CMDPanel::OnStartAuthentication(wxCommandEvent&) {
  RemoteAuthContext context(this, &miClient);
  // The result is copied into the deferred call below, because the context lives on this stack
  // frame and is gone when that call runs.
  const int result = RemoteAuthenticate(&context);
  // The command list replaces the button whose click is still being
  // delivered: change the face once that delivery is over.
  CallAfter([this, result] { ApplyAuthenticationResult(result); });
}

void CMDPanel::ApplyAuthenticationResult(int result) {
  // Results other than these two leave the page, the timers and the side menu as they were.
  if (result == kAuthDone) {
    BuildCommands();
    ShowCommands();
    SetStatus(_("Authenticated"), kThemeGood);
    // A further tick would write the remaining time over "Authenticated" in the status bar.
    sessionTimer.Stop();
    UpdateHeader();
    if (wxWindow* area = GetParent() != nullptr ? GetParent()->GetParent() : nullptr) {
      area->Layout();
      area->Fit();
    }
    EnableSideEntries(true);
  } else if (result == kAuthNextCustodian) {
    EnableSideEntries(false);
    // Stays stopped while the next custodian is awaited; UpdateHeader starts it again after the
    // last one succeeds.
    if (parts.keepAliveTimer != nullptr) parts.keepAliveTimer->Stop();
    StartSessionCountdown();
  }
}

void CMDPanel::StartSessionCountdown() {
  // The timer may still run from the custodian before. It is then left alone and only the count
  // starts afresh, so each custodian gets the full time.
  if (!sessionTimer.IsRunning()) sessionTimer.Start(1000, wxTIMER_CONTINUOUS);
  countdown.Restart();
}

void CMDPanel::OnSessionTick(wxTimerEvent&) {
  const CountdownStep step = countdown.Tick();
  // Nothing here restarts an expired countdown; that takes another StartSessionCountdown.
  if (step.stop) sessionTimer.Stop();
  if (step.stop) {
    SetStatus(_("Time for authentication expired"), step.colour);
  } else {
    // The session length less the ticks counted, one per second: with a length of 120 and 5 ticks
    // the text shows 115.
    SetStatus(_("Time left for the session: ") + wxString::Format("%d", kCustodianSessionSeconds - countdown.ticks()),
              step.colour);
  }
}

// ---- header ----

void CMDPanel::UpdateHeader() {
  // The point where the keep-alive comes back after ClearHeader or a handler stopped it. A running
  // timer is left alone, since Start would begin its minute again.
  if (parts.keepAliveTimer != nullptr && !parts.keepAliveTimer->IsRunning()) {
    parts.keepAliveTimer->Start(kKeepAliveMs, wxTIMER_CONTINUOUS);
  }
  // If the device does not answer, the address, version and mode cells keep their former text, and
  // the service state is still asked for below.
  if (miClient.Hello(kMiPort)) {
    if (parts.headerAddressText != nullptr) parts.headerAddressText->SetLabel(WxText(miClient.address));
    // The header's one form of the version, as every other page writes it.
    if (parts.headerFirmwareText != nullptr) {
      parts.headerFirmwareText->SetLabel(wxString::Format(_("v.%s"), WxText(miClient.firmware)));
    }
    SetStatusVersionText(parts.statusBar, WxText(VersionStatusText(kConsoleVersion)));
    const std::string mode = ModeName(miClient.mode);
    if (!mode.empty() && parts.headerModeText != nullptr) parts.headerModeText->SetLabel(WxText(mode));
  }
  SelectModeRadio();
  miClient.service_running = miClient.GetServiceStatus() != 0;
  miClient.service_state_known = true;
  ShowServiceState(miClient.service_running);
  // The new label may be wider or narrower than the old one, so its container is laid out again.
  if (parts.headerServiceText != nullptr && parts.headerServiceText->GetParent() != nullptr) {
    parts.headerServiceText->GetParent()->Layout();
  }
  ApplyEnabledStates(miClient.service_running);
}

// Leaves changeModeButton alone: that one follows the radios, through OnModeRadio.
void CMDPanel::ApplyEnabledStates(bool running) {
  // The authentication face has none of these buttons: nothing to set.
  const CommandStates states = CommandStatesFor(running);
  if (firmwareButton != nullptr && miClient.portable) firmwareButton->SetEnabled(states.firmware);
  if (unblockButton != nullptr) unblockButton->SetEnabled(states.unblock);
  if (liveSyncButton != nullptr) liveSyncButton->SetEnabled(states.live_sync);
  if (resetButton != nullptr) resetButton->SetEnabled(states.reset);
}

// Display only. The caller stores the state in miClient itself, as UpdateHeader does.
void CMDPanel::ShowServiceState(bool running) {
  if (parts.headerServiceText != nullptr) {
    wxColour colour;
    parts.headerServiceText->SetForegroundColour(ThemeColour(colour, running ? kThemeGood : kThemeError));
    parts.headerServiceText->SetLabel(WxText(ServiceStateText(running)));
  }
  if (serviceButton != nullptr) serviceButton->SetCaption(WxText(ServiceButtonCaption(running)));
}

void CMDPanel::SelectModeRadio() {
  // Guards the index into the array of three; an unknown mode leaves the selection as it is.
  // SetValue sends no radio event, so OnModeRadio does not run from here.
  if (miClient.mode < 0 || miClient.mode > 2) return;
  if (wxRadioButton* radio = modeRadios[static_cast<size_t>(miClient.mode)]) radio->SetValue(true);
}

// Gives -1 when no radio is selected or the authentication face is up, where all three pointers
// are null.
int CMDPanel::GetSelectedMode() const {
  for (int mode = 0; mode < 3; ++mode) {
    const wxRadioButton* radio = modeRadios[static_cast<size_t>(mode)];
    if (radio != nullptr && radio->GetValue()) return mode;
  }
  return -1;
}

void CMDPanel::ClearHeader() {
  // Called when the device is about to go away, so nothing should keep talking to it. The service
  // cell is not emptied here; the next ShowServiceState rewrites it.
  if (parts.keepAliveTimer != nullptr) parts.keepAliveTimer->Stop();
  for (wxStaticText* cell : {parts.headerAddressText, parts.headerFirmwareText, parts.headerModeText}) {
    if (cell != nullptr) cell->SetLabel(wxString());
  }
}

void CMDPanel::ReturnToInformationPage() {
  miClient.authenticated = false;
  // A portable device keeps its command list, as it logs in again per command. Any other device
  // goes back to the custodians' face.
  if (miClient.portable) {
    UpdateHeader();
  } else {
    // Called from a command button's click: the button is destroyed with
    // the command list once its click has been delivered.
    CallAfter([this] { BuildAuthPage(); });
  }
  // ChangeSelection switches the page without sending page-change events.
  if (parts.deviceBook != nullptr) parts.deviceBook->ChangeSelection(2);
  if (parts.sideMenu == nullptr) return;
  // Redraws one side menu entry to match the page switch above, which does not touch the menu; an
  // entry that is missing or no bitmap button is passed over.
  auto draw = [&](int id, const wxString& label, bool selected) {
    auto* entry = dynamic_cast<wxBitmapButton*>(parts.sideMenu->FindWindow(id));
    if (entry == nullptr) return;
    wxBitmap picture;
    // As wide as the side menu, which a long label may have widened.
    MakeMenuButtonBitmap(&picture, label, selected, IsDarkTheme(), parts.sideMenu->GetClientSize().GetWidth());
    entry->SetBitmapLabel(picture);
    entry->Refresh();
  };
  draw(kIdInfoEntry, _("HSM Information"), true);
  draw(kIdDeviceEntry, miClient.portable ? _("Tessel Management") : _("Remote HSM Management"), false);
}

void CMDPanel::AskCustodiansAgain() {
  // Called while a command button's click is delivered: the command list
  // goes once that delivery is over.
  CallAfter([this] {
    // Otherwise an old countdown would go on writing to the status bar behind the new
    // authentication face.
    sessionTimer.Stop();
    BuildAuthPage();
    if (parts.deviceBook != nullptr) parts.deviceBook->ChangeSelection(0);
  });
}

void CMDPanel::ResetToDisconnected() {
  MIClient::Disconnect(&miClient);
  // Saved before the fresh client is copied over the old one and put back after, so the address is
  // still at hand for a new connection. Disconnect comes first, while the client still holds the
  // connection to close.
  const std::string address = miClient.address;
  miClient.CopyFrom(MIClient());
  miClient.address = address;
  if (parts.mainScreen != nullptr) parts.mainScreen->Show();
  if (parts.splitter != nullptr) parts.splitter->Hide();
  if (parts.keepAliveTimer != nullptr) parts.keepAliveTimer->Stop();
  if (wxWindow* top = wxGetTopLevelParent(this)) top->Layout();
}

// ---- commands ----

bool CMDPanel::ReauthenticateBeforeCommand(RemoteAuthContext* context) {
  // Without a portable device the custodians' login stands for the command too, and the context
  // goes unused.
  if (!miClient.portable) return true;
  if (RemoteAuthenticate(context) == kAuthDone) return true;
  ReturnToInformationPage();
  return false;
}

int CMDPanel::WaitForHsm(int purpose) {
  // The title depends on the client's mode, which OnChangeMode has by then set to the newly chosen
  // one. Purposes used in this code: 0 for a reset, 1 for a mode change, 2 for a reboot.
  waitforMI wait(this, miClient, WaitTitle(purpose, miClient.mode), purpose);
  wait.Show();
  wait.WaitForHsm();
  wait.Hide();
  return wait.aborted() ? kWaitAborted : wait.GetReturnCode();
}

// The common end of a reset or a mode change.
void CMDPanel::AfterRestart(RemoteAuthContext* context) {
  if (!miClient.portable) {
    ReturnToInformationPage();
    return;
  }
  // Brings back the header and the keep-alive that ClearHeader took down, before the login; the
  // second call shows the state after it.
  UpdateHeader();
  if (PortableRemoteLogin(context) != kAuthDone) {
    ReturnToInformationPage();
    return;
  }
  UpdateHeader();
}

void CMDPanel::OnServiceButton(wxCommandEvent&) {
  if (miClient.portable || miClient.authenticated) {
    if (miClient.Hello(kMiPort)) {
      // Stopped before the toggle; the UpdateHeader at the end of the handler starts it again.
      if (parts.keepAliveTimer != nullptr) parts.keepAliveTimer->Stop();
      miClient.ToggleService();
    }
  } else if (wxMessageBox(_("Your session has expired, do you want to authenticate again?"), _("Session Expired"),
                          wxYES_NO | wxICON_WARNING, nullptr) == wxYES) {
    MIClient::Disconnect(&miClient);
    RemoteAuthContext context(this, &miClient);
    RemoteAuthenticate(&context);
  }
  ApplyEnabledStates(miClient.service_running);
  UpdateHeader();
}

void CMDPanel::OnReboot(wxCommandEvent&) {
  // A refused reboot leaves the page, the header and the login as they were.
  if (miClient.Reboot(false) != 0) return;
  ClearHeader();
  // The old connection cannot outlast the restart, so it is closed before the wait begins.
  MIClient::Disconnect(&miClient);
  if (WaitForHsm(2) == kWaitAborted) {
    ResetToDisconnected();
    return;
  }
  miClient.Refresh();
  UpdateHeader();
  Tell(_("HSM has finished rebooting, you need to authenticate again to start operating."), _("HSM is rebooted"),
       wxICON_WARNING);
  // The restart ended the login on the device; a flag left true would let OnServiceButton skip its
  // question about the expired session.
  miClient.authenticated = false;
  if (miClient.portable) {
    RemoteAuthContext context(this, &miClient);
    if (RemoteAuthenticate(&context) != kAuthDone) ReturnToInformationPage();
  } else {
    ReturnToInformationPage();
  }
}

void CMDPanel::OnPowerOff(wxCommandEvent&) {
  if (!AskOkCancel(WxText(PowerOffQuestion(miClient.portable)), _("Power off"))) return;
  RemoteAuthContext context(this, &miClient);
  if (!ReauthenticateBeforeCommand(&context)) return;
  const int status = miClient.Halt();
  // Status 0 drops the client's state and goes back to the main screen. Status 4 clears the header
  // and the login but leaves the page where it is. Any other goes to the information page.
  if (status == 0) {
    ClearHeader();
    miClient.authenticated = false;
    ResetToDisconnected();
  } else if (status == 4) {
    ClearHeader();
    miClient.authenticated = false;
  } else {
    ReturnToInformationPage();
  }
}

void CMDPanel::OnResetDatabase(wxCommandEvent&) {
  // Asked before the warning, so the person is not made to confirm a reset that is then refused.
  if (!CheckResetAllowed(miClient)) return;
  if (!AskOkCancel(WxText(ResetWarning()), _("Reset HSM Database"))) return;
  RemoteAuthContext context(this, &miClient);
  if (!ReauthenticateBeforeCommand(&context)) return;
  if (miClient.ResetDatabase() != 0) {
    ReturnToInformationPage();
    return;
  }
  ClearHeader();
  MIClient::Disconnect(&miClient);
  if (WaitForHsm(0) == kWaitAborted) {
    ResetToDisconnected();
    return;
  }
  miClient.Refresh();
  miClient.authenticated = false;
  miClient.directory_integrated = false;
  // The same context that served the login before the reset serves the portable login after it.
  AfterRestart(&context);
}

void CMDPanel::OnChangeMode(wxCommandEvent&) {
  if (!CheckModeChangeAllowed(miClient)) return;
  if (!AskOkCancel(WxText(ResetWarning()), _("Change Mode"))) return;
  RemoteAuthContext context(this, &miClient);
  if (!ReauthenticateBeforeCommand(&context)) return;
  // SetMode takes no argument, so the choice has to be in the client before the call.
  miClient.mode = GetSelectedMode();
  if (miClient.SetMode() != 0) {
    ReturnToInformationPage();
    return;
  }
  ClearHeader();
  MIClient::Disconnect(&miClient);
  if (WaitForHsm(1) == kWaitAborted) {
    ResetToDisconnected();
    return;
  }
  miClient.Refresh();
  miClient.authenticated = false;
  AfterRestart(&context);
  // The plain enable keeps the button's colours as they were.
  if (miClient.portable && miClient.authenticated && firmwareButton != nullptr) {
    firmwareButton->Enable(miClient.mode == 0);
  }
}

void CMDPanel::OnModeRadio(wxCommandEvent&) {
  // Null on the authentication face, where there is nothing to switch.
  if (changeModeButton == nullptr) return;
  switch (ModeRadioChange(miClient.service_running, miClient.mode, GetSelectedMode())) {
    case ModeButtonChange::kDisable: changeModeButton->SetEnabled(false); break;
    case ModeButtonChange::kEnable: changeModeButton->SetEnabled(true); break;
    case ModeButtonChange::kUnchanged: break;
  }
}

void CMDPanel::OnUnblockMaster(wxCommandEvent&) {
  if (!CheckUnblockAllowed(miClient)) return;
  const int status = miClient.UnblockMaster();
  if (status == 0) {
    UpdateHeader();
    Tell(_("Master has been Unblocked."), _("Master unblocked"), wxICON_WARNING);
  } else {
    // A lost answer is not a refusal: the device may have done it.
    Tell(WxText(UnblockMasterFailureWords(status, miClient.address)), _("Error"), wxICON_ERROR);
  }
}

void CMDPanel::OnLiveSync(wxCommandEvent&) {
  if (!CheckLiveSyncAllowed(miClient)) return;
  std::vector<std::string> nodes;
  // An empty list is no obstacle: the chooser then offers only the entry for typing an address.
  miClient.GetReplicationNodes(&nodes);
  const wxString typeAddress = _("Enter HSM IP Address");
  wxArrayString choices;
  for (const std::string& node : nodes) choices.Add(WxText(node));
  choices.Add(typeAddress);
  wxSingleChoiceDialog chooser(nullptr, _("Choose the HSM to syncronize the database from"), _("Choose HSM"), choices,
                               nullptr, wxCHOICEDLG_STYLE);
  MakeDialogFixedSize(&chooser);
  if (chooser.ShowModal() != wxID_OK) return;
  wxString source = chooser.GetStringSelection();
  // The last entry is told apart by its translated text, so the same string must serve for adding
  // and comparing.
  if (source == typeAddress) {
    wxTextEntryDialog entry(nullptr, _("Enter the HSM IP you want syncronize from"), _("Enter IP Address"),
                            WxText(miClient.address), wxOK | wxCANCEL | wxCENTRE);
    MakeDialogFixedSize(&entry);
    if (entry.ShowModal() != wxID_OK) return;
    source = entry.GetValue();
    // Typed as it was: an address with a character it cannot hold is
    // refused with words, and nothing is sent.
    if (!CheckLiveSyncAddress(source.utf8_string())) return;
  }
  const std::string address = source.utf8_string();
  if (!AskOkCancel(WxText(LiveSyncWarning(address)), _("Live sync warning"))) return;
  // From its start the device streams the progress on this connection: a
  // keep-alive exchange in between would take a progress message for its
  // answer and leave its own answer to the next command.
  const bool keptAlive = parts.keepAliveTimer != nullptr && parts.keepAliveTimer->IsRunning();
  if (keptAlive) parts.keepAliveTimer->Stop();
  if (miClient.StartLiveSync(address) != 0) {
    Tell(_("Could not start live sync."), _("Error"), wxICON_ERROR);
    // Also starts the keep-alive again, which was stopped for the sync.
    UpdateHeader();
    return;
  }
  if (FollowLiveSync(this, [this] { return miClient.ReadSyncProgress(); })) {
    UpdateHeader();
  } else if (keptAlive && !parts.keepAliveTimer->IsRunning()) {
    parts.keepAliveTimer->Start(kKeepAliveMs, wxTIMER_CONTINUOUS);
  }
}

bool FollowLiveSync(wxWindow* parent, const std::function<int()>& read_progress) {
  wxWindow* top = parent != nullptr ? wxGetTopLevelParent(parent) : nullptr;
  // The window's controls show off for the whole synchronisation (the reads
  // hold them only while each lasts); the window itself stays enabled.
  std::vector<wxWindowRef> disabled;
  if (top != nullptr) {
    for (wxWindow* child : top->GetChildren()) {
      // Dialogs of the window are passed over, and so are controls that were already off: the list
      // holds only what this function disabled, so the end does not enable anything that was off
      // before.
      if (child->IsTopLevel() || !child->IsThisEnabled()) continue;
      child->Disable();
      disabled.emplace_back(child);
    }
  }
  int value = 0;
  {
    // The inner block ends the box's life before the controls are enabled again.
    wxProgressDialog progress(
        _("Online syncing"),
        _("\n\n\nSyncing progress\n\nCancelling will only close the window, it will not stop the syncronization."),
        100, top, wxPD_CAN_ABORT | wxPD_SMOOTH);
    // The box disables its parent: the window's close box is taken again.
    if (top != nullptr) top->Enable();
    // Three ways out: a negative reading, the box's Cancel, or a whole sync. Readings of 40, 75
    // and 103 update the box twice, then the last is cut to 100 and the function returns true.
    while (value != 100) {
      value = read_progress();
      // A failure the device reported, or progress that never came whole:
      // both already shown by the MI layer.
      if (value < 0) break;
      if (value >= 100) {
        value = 100;
        progress.Update(100, WxText(SyncProgressMessage(100)));
        // The window stays until the person closes it.
        while (!progress.WasCancelled() && progress.IsShown()) {
          // This loop holds up the normal event loop, so the click that closes the box arrives
          // only through the yield; the sleep keeps the wait from using a full processor core.
          wxYield();
          wxMilliSleep(50);
        }
        break;
      }
      // Update returns false once Cancel was pressed; the value is then below 100, so the function
      // returns false.
      if (!progress.Update(value, WxText(SyncProgressMessage(value)))) break;
      wxMilliSleep(250);
    }
  }
  for (wxWindowRef& child : disabled) {
    // Events ran meanwhile, so a control may have been destroyed; its weak reference is then null
    // and is skipped.
    if (child) child->Enable();
  }
  return value == 100;
}

void CMDPanel::OnUpdateFirmware(wxCommandEvent&) {
  if (!CheckFirmwareUpdateAllowed(miClient)) return;
  std::string version;
  // The channel chosen with Ctrl+F10 decides which version is fetched, and the dialog below gets
  // the same channel and version.
  if (!FetchFirmwareVersion(&version, betaChannel)) {
    Tell(_("Could not download version file, please check your internet connection."), _("Error"), wxICON_ERROR);
    return;
  }
  if (IsVersionAtLeast(miClient.firmware, version)) {
    Tell(_("Your firmware version is already up to date."), _("Up to date"), wxICON_INFORMATION);
    return;
  }
  auto* dialog = new UpdateFirm(this, miClient, betaChannel, version);
  // A modal dialog still delivers timer events, so a running countdown would go on changing the
  // status bar behind it.
  sessionTimer.Stop();
  if (dialog->ShowModal() == wxID_OK) UpdateHeader();
  // The dialog was made with new, and wx windows are ended with Destroy, not delete.
  dialog->Destroy();
}

void CMDPanel::OnToggleBetaChannel(wxCommandEvent&) {
  // The caption is asked for with the value the flag takes on the next line: going from false to
  // true, it is the caption for true.
  if (firmwareButton != nullptr) firmwareButton->SetCaption(WxText(FirmwareButtonCaption(!betaChannel)));
  betaChannel = !betaChannel;
}

}  // namespace velkorcon
