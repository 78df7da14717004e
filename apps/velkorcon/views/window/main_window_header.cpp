// SPDX-License-Identifier: Apache-2.0
// The main window's header row, the device status checks after a
// connection, the HSM chooser, and the return to the main screen.
#include <wx/choicdlg.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textdlg.h>

#include <unistd.h>

#include <cstdio>

#include "hsm/busy_cursor.h"
#include "dialogs/message_dialogs.h"
#include "cloud/cloud_account.h"
#include "widgets/console_widgets.h"
#include "device/device_texts.h"
#include "hsm/hsm_session.h"
#include "device/info_panel.h"
#include "window/main_window.h"

#include "device/first_boot_wiz.h"
#include "device/mi_discovery.h"
#include "device/remote_auth.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"
#include "transfer/update_check.h"
#include "device/update_firm.h"
#include "hsm/validators.h"
#include "widgets/page_parts.h"

namespace velkorcon {
namespace {

constexpr int kMiPort = 3344;
// One minute between ticks. Both RefreshHsmStatus and CheckFirstBootAndFirmware start the timer
// with this period.
constexpr int kKeepAliveMs = 60000;


}  // namespace

// Needs headerRow to exist already, so BuildHeader makes the sizer first. The text's parent is
// contentPanel, which destroys it; the sizer only places it.
wxStaticText* MainWindow::AddHeaderCell(int column, const wxString& text) {
  auto* cell = new wxStaticText(contentPanel, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  headerRow->Add(cell, wxGBPosition(0, column), wxGBSpan(1, 1), wxALL, 5);
  return cell;
}

// A null cell is skipped, so the refresh methods can name a cell that the current header did not
// create.
void MainWindow::SetCell(wxStaticText* cell, const std::string& text) {
  if (cell != nullptr) cell->SetLabel(WxText(text));
}

// Assigns only the pointers of the mode being built and leaves the others as they were, so
// pointers from an earlier header must be cleared before this runs. Any mode other than device or
// local gets the third layout.
void MainWindow::BuildHeader(int mode) {
  headerRow = new wxGridBagSizer(1, 8);
  if (mode == kModeDevice) {
    headerServiceText = AddHeaderCell(0, _("Service Running"));
    headerServiceText->SetFont(headerFont);
    headerModelText = AddHeaderCell(1, wxEmptyString);
    headerSerialText = AddHeaderCell(2, wxEmptyString);
    headerFirmwareText = AddHeaderCell(3, wxEmptyString);
    headerAliasText = AddHeaderCell(4, wxEmptyString);
    // This text and the mode text after it are placeholders. They stay visible until
    // RefreshDeviceHeader gets an answer from the device.
    headerAddressText = AddHeaderCell(5, "255.255.255.255");
    headerModeText = AddHeaderCell(6, _("Non Restricted Mode"));
  } else if (mode == kModeLocal) {
    headerBalanceText = AddHeaderCell(0, wxEmptyString);
    headerModelText = AddHeaderCell(1, wxEmptyString);
    headerSerialText = AddHeaderCell(2, wxEmptyString);
    headerFirmwareText = AddHeaderCell(3, wxEmptyString);
    headerAliasText = AddHeaderCell(4, wxEmptyString);
    headerRemoteText = AddHeaderCell(5, wxEmptyString);
    headerAddressText = AddHeaderCell(6, wxEmptyString);
    headerUserText = AddHeaderCell(7, wxEmptyString);
  } else {
    // Three blank cells fill columns 0 to 2 and no pointer to them is kept, so the named cells
    // start at column 3 and end at column 10.
    for (int column = 0; column < 3; ++column) AddHeaderCell(column, wxEmptyString);
    headerBalanceText = AddHeaderCell(3, wxEmptyString);
    headerModelText = AddHeaderCell(4, wxEmptyString);
    headerSerialText = AddHeaderCell(5, wxEmptyString);
    headerFirmwareText = AddHeaderCell(6, wxEmptyString);
    headerAliasText = AddHeaderCell(7, wxEmptyString);
    headerRemoteText = AddHeaderCell(8, wxEmptyString);
    headerAddressText = AddHeaderCell(9, wxEmptyString);
    headerUserText = AddHeaderCell(10, wxEmptyString);
  }
  // Add appends, so the row and its line land below whatever contentSizer already holds. The
  // header has to be built before the content that belongs under it.
  contentSizer->Add(headerRow, 0, wxEXPAND);
  headerLine = new wxStaticLine(contentPanel, wxID_ANY, wxDefaultPosition, wxSize(-1, 1), wxLI_HORIZONTAL,
                                "staticLine");
  contentSizer->Add(headerLine, 0, wxEXPAND);
  contentPanel->Layout();
}

void MainWindow::RefreshDeviceHeader() {
  if (headerServiceText == nullptr) return;  // not the device-management header
  // Without an answer the method stops here, and the header and the stored service state keep
  // their previous values.
  if (!miClient.Hello(kMiPort)) return;
  SetCell(headerAddressText, miClient.address);
  SetCell(headerModelText, miClient.model);
  // Used without a null check because BuildHeader creates this cell together with
  // headerServiceText, which was tested above.
  headerSerialText->SetLabel(wxString::Format(_("NS %s"), WxText(miClient.serial)));
  headerFirmwareText->SetLabel(wxString::Format(_("v.%s"), WxText(miClient.firmware)));
  SetCell(headerAliasText, miClient.alias);
  const std::string mode = ModeText(miClient.mode);
  // A mode that has no text leaves the cell showing what it showed before.
  if (!mode.empty()) SetCell(headerModeText, mode);
  // A missing reply (-1) counts as running.
  const bool running = miClient.GetServiceStatus() != 0;
  SetServiceState(true, running);
  SetServiceLabel(running ? 1 : 0);
  contentPanel->Layout();
}

// The state is kept in the device record, where OfferFirmwareUpdate reads service_running to
// decide whether to ask for a start.
void MainWindow::SetServiceState(bool known, bool running) {
  miClient.service_state_known = known;
  miClient.service_running = running;
}

// Accepts only 0 (stopped) and 1 (running). Any other value, such as -1 for a missing reply,
// leaves the label and colour untouched.
void MainWindow::SetServiceLabel(int state) {
  if (headerServiceText == nullptr || (state != 0 && state != 1)) return;
  wxColour colour;
  headerServiceText->SetForegroundColour(ThemeColour(colour, state == 1 ? kThemeGood : kThemeError));
  headerServiceText->SetLabel(state == 1 ? _("Service Running") : _("Service Stopped"));
}

// The page and the header are redrawn whether or not Refresh succeeds. The page exists only once
// it has been created, hence the null test.
void MainWindow::RefreshDeviceInfo() {
  miClient.Refresh();
  if (infoPage != nullptr) {
    infoPage->SetRecord(miClient);
    infoPage->UpdateFields();
  }
  RefreshDeviceHeader();
}

bool MainWindow::RefreshHsmStatus() {
  std::string status;
  const int code = miClient.GetSelfTestResult(&status);
  if (code != 0) {
    // Code 6 counts as a self-test failure only when a status text comes with it. Code 6 with an
    // empty text is reported like the other non-zero codes, as a failed connection.
    if (code == 6 && !status.empty()) {
      wxMessageBox(_("AUTOTESTS FAILURE: ") + WxText(status), _("ERROR"), wxOK | wxICON_ERROR, nullptr);
      // A device that failed its self-tests must not be used: the console
      // ends at once.
      std::fflush(nullptr);
      // _exit skips destructors, exit handlers and the flushing of stdio buffers, which is why
      // fflush comes first.
      _exit(0);
    }
    wxMessageBox(_("Could not connect to HSM."), _("ERROR"), wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  if (!miClient.Refresh()) {
    wxMessageBox(_("Could not connect to HSM."), _("ERROR"), wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  // Start on a running timer would begin its interval again, so a running one is left alone.
  if (!keepAliveTimer.IsRunning()) keepAliveTimer.Start(kKeepAliveMs, wxTIMER_CONTINUOUS);
  return true;
}

// False tells the caller to leave the device. First boot and the firmware check exclude each
// other: a device that has just been through the wizard is not also asked about its firmware here.
bool MainWindow::CheckFirstBootAndFirmware() {
  if (miClient.NeedsFirstBoot()) {
    ShowDeviceBeingSetUp(miClient.address, miClient.serial);
    FirstBootWiz wizard(this, &miClient, &cloudAccount);
    const bool finished = wizard.Run();
    // Runs before the result is tested, so the status bar gets the login back after an abandoned
    // wizard too.
    RestoreStatusBar();
    if (!finished) return false;
  } else if (IsFirmwareOutdated(miClient.firmware)) {
    const int answer =
        wxMessageBox(_("Warning!!!\n\nYour firmware version is outdated, do you want to update your firmware now?"),
                     _("Update Firmware"), wxOK | wxCANCEL | wxICON_WARNING, nullptr);
    // Cancel keeps the outdated firmware and carries on. Only an accepted offer that
    // OfferFirmwareUpdate could not carry through ends in false.
    if (answer == wxOK && !OfferFirmwareUpdate()) return false;
  }
  // Also restarts the timer that OfferFirmwareUpdate stopped for its dialog.
  if (!keepAliveTimer.IsRunning()) keepAliveTimer.Start(kKeepAliveMs, wxTIMER_CONTINUOUS);
  RefreshDeviceInfo();
  return true;
}

// The outdated-firmware step: the release channel's version file, the
// service started when it is stopped, then the firmware dialog. False when
// the console must leave the device.
bool MainWindow::OfferFirmwareUpdate() {
  std::string version;
  if (!FetchFirmwareVersion(&version, false)) {
    wxMessageBox(_("Could not download version file, please check your internet connection"), _("Error"),
                 wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  if (!miClient.service_running) {
    wxMessageDialog ask(nullptr,
                        _("The HSM service is not running, you need to start it before updating the firware, do you "
                          "want to start it now?"),
                        _("Service Stopped"), wxYES_NO | wxICON_INFORMATION | wxCENTRE);
    ask.SetYesNoLabels(_("Start service"), _("No"));
    if (ask.ShowModal() != wxID_YES) return false;
    RemoteAuthContext context(this, &miClient);
    if (RemoteAuthenticate(&context) == 0) miClient.ToggleService();
  }
  // A modal dialog still processes timer events, so the keep-alive would otherwise tick during the
  // update. CheckFirstBootAndFirmware starts it again afterwards.
  keepAliveTimer.Stop();
  {
    UpdateFirm dialog(this, miClient, false, version);
    dialog.ShowModal();
  }
  RefreshDeviceHeader();
  return true;
}

void MainWindow::RefreshCertificatesHeader() {
  const ModeHeaderTexts texts = CertificatesHeaderTexts(miClient);
  SetCell(headerAddressText, texts.address);
  SetCell(headerUserText, texts.user);
  SetCell(headerFirmwareText, texts.firmware);
  SetCell(headerModelText, texts.model);
  SetCell(headerSerialText, texts.serial);
  SetCell(headerRemoteText, texts.remote);
  SetCell(headerAliasText, texts.alias);
  SetCell(headerBalanceText, texts.balance);
  // New labels change the cell widths, so the row has to be laid out again.
  contentPanel->Layout();
}

void MainWindow::RefreshLocalHeader(bool reachable) {
  const ModeHeaderTexts texts = LocalHeaderTexts(&miClient, reachable);
  SetCell(headerModelText, texts.model);
  SetCell(headerSerialText, texts.serial);
  SetCell(headerFirmwareText, texts.firmware);
  SetCell(headerAliasText, texts.alias);
  SetCell(headerAddressText, texts.address);
  SetCell(headerUserText, texts.user);
  SetCell(headerBalanceText, texts.balance);
  SetCell(headerRemoteText, texts.remote);
  contentPanel->Layout();
}

// Needs an existing status bar; RestoreStatusBar tests for that before calling.
void MainWindow::WriteStatusBar() {
  std::string name;
  vq::SecureString password;
  // If loading fails, whatever was left in name is dropped and the login is split from an empty
  // string. The password is loaded along with the name but not used here.
  if (!LoadSecret(kHsmUserTarget, &name, &password)) name.clear();
  const StoredLogin login = SplitStoredUser(name);
  wxString first = "     ";
  // With load balancing enabled, that text takes the place of the address, while the user is still
  // appended.
  first += IsLoadBalancingEnabled() ? _("Load balancing enabled") : WxText(login.address);
  first += "      " + WxText(login.user);
  statusBar->SetStatusText(first, 0);
  // The same texts as at construction (the field is as wide as that text).
  SetStatusVersionText(statusBar, wxString("v ") + kConsoleVersion + "     ");
}

// Uses the same spacing as WriteStatusBar: five spaces, the address, then six spaces and the
// serial. An empty serial leaves out its gap as well.
void MainWindow::ShowDeviceBeingSetUp(const std::string& address, const std::string& serial) {
  if (statusBar == nullptr) return;
  wxString first = "     " + WxText(address);
  if (!serial.empty()) first += "      " + WxText(serial);
  statusBar->SetStatusText(first, 0);
}

void MainWindow::RestoreStatusBar() {
  if (statusBar != nullptr) WriteStatusBar();
}

void MainWindow::ReturnToMainScreen() {
  // Disconnect gets the record while it still describes the connection; the next line overwrites
  // it with a blank one.
  MIClient::Disconnect(&miClient);
  miClient.CopyFrom(MIClient());
  cloudAccount = CloudAccount();
  WriteStatusBar();
  keepAliveTimer.Stop();
  // Showing and hiding sizer items does not move anything by itself, so Layout has to follow to
  // give the main screen the space of the work area.
  mainSizer->Show(mainScreen);
  mainScreen->Show();
  mainSizer->Hide(splitter);
  Layout();
  Refresh();
}

// ---- HSM selection ----

bool MainWindow::ChooseHsm() { return ChooseHsmAddress(this, &miClient); }

// False means that no device was chosen or that its status check failed. True can also mean that
// the console is back at the main screen, because an unfinished first-boot or firmware step
// returns there without changing the result.
bool MainWindow::ChooseAndConnect() {
  // The old connection goes before the chooser opens, so cancelling the choice leaves a blank
  // record, not the previous device.
  MIClient::Disconnect(&miClient);
  miClient.CopyFrom(MIClient());
  if (!ChooseHsm()) return false;
  if (!RefreshHsmStatus()) return false;
  // Stored only after the status check has passed, so a device that did not answer is not
  // remembered.
  WriteSetting("IP", miClient.serial, miClient.address);
  AddToIpList(miClient.address, miClient.serial, miClient.model);
  SwitchMode(kModeDevice);
  // Comes after the mode switch because it does nothing without the device header, and before the
  // firmware check because it stores the service state which that check reads.
  RefreshDeviceHeader();
  if (miClient.portable && !CheckFirstBootAndFirmware()) ReturnToMainScreen();
  return true;
}

}  // namespace velkorcon
