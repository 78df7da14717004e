// SPDX-License-Identifier: Apache-2.0
#include "device/update_firm.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "stores/catalogue.h"
#include "device/remote_auth.h"
#include "widgets/console_widgets.h"
#include "widgets/theme.h"
#include "transfer/update_check.h"
#include "transfer/update_widgets.h"
#include "device/wait_for_mi.h"

namespace velkorcon {
namespace {

// Shows the firmware dialog and carries an update from the download to the login after the reboot.
// The constructor picks the warning by model and firmware; OnStartUpdate then runs RunUpdate in
// place, with the updating flag set around it. While that flag is set, OnCancel only records the
// request in closeAsked. RunUpdate returns true once it has called EndModal, and this tells
// OnStartUpdate whether a recorded close still has to be made. The record belongs to the caller,
// who sees the changes to its login state.
constexpr size_t kVersionPrefix = 12;
// Kind 2 gives waitforMI its reboot message; it has no Cancel button, which only kind 3 gets.
constexpr int kRebootWaitKind = 2;

}  // namespace

wxString FirmwareVersionShown(const std::string& version) {
  // Exactly 12 characters leave nothing to show, and with fewer substr would throw.
  if (version.size() <= kVersionPrefix) return wxString();
  const std::string rest = version.substr(kVersionPrefix);
  return wxString::FromUTF8(rest.substr(0, rest.find('-')));
}

UpdateFirm::UpdateFirm(wxWindow* parent, MIClient& record, bool beta, const std::string& new_version)
    : wxDialog(parent, wxID_ANY, _("Firmware update"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      betaChannel(beta),
      newVersion(new_version),
      miClient(record) {
  wxColour red;
  ThemeColour(red, kThemeError);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* warning = new wxStaticText(this, wxID_ANY, _("\nWARNING!!!"));
  warning->SetFont(wxFontInfo(12).Bold());
  warning->SetForegroundColour(red);
  sizer->Add(warning, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  if (ParseVersionField(miClient.firmware) <= 3 && miClient.portable) {
    sizer->Add(MakeStyledLine(this, 250,
                              {{_("The "), true},
                               {_("Wi-Fi"), true, red},
                               {_(" and "), true, *wxBLACK},
                               {_("webconsole"), true, red},
                               {_(" will be "), true, *wxBLACK},
                               {_("disabled"), true, red}},
                              true),
               0, wxALL, 5);
    sizer->Add(new wxStaticText(this, wxID_ANY, _("Please read carefully the lines bellow.")), 0, wxALL, 5);
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                _("\nAfter the update all configuration will be done using this console.\n"
                                  "Before you update, switch the HSM from Wi-Fi to Ethernet in its web console.\n"
                                  "Then enter the user name and password of an HSM user allowed to update\n"
                                  "the firmware."),
                                wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE),
               0, wxALL, 5);
  } else {
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                _("Firmware update is a critical process for the correct\nand safe operation of the "
                                  "HSM. In case of doubt\nconsult the technical support of your vendor.\n\nPlease "
                                  "make sure to backup your database.\nThe process will only be finished after a "
                                  "full reboot.")),
               0, wxALL, 5);
  }
  sizer->Add(MakeStyledLine(this, 345,
                            {{_("Your current firmware version is: ")},
                             {wxString::FromUTF8(miClient.firmware), true}}),
             0, wxALL, 5);
  sizer->Add(MakeStyledLine(this, 345,
                            {{_("The new version after the update will be: ")},
                             {FirmwareVersionShown(newVersion), true}}),
             0, wxALL, 5);

  auto* grid = new wxFlexGridSizer(3);
  grid->Add(new wxStaticText(this, wxID_ANY, _("HSM Operator:")), 0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL,
            5);
  operatorField = new wxTextCtrl(this, kIdFirmOperator, wxEmptyString, wxDefaultPosition, wxSize(150, -1));
  grid->Add(operatorField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  // The grid has three columns, so an empty third cell is needed for the next label to start a new
  // row.
  grid->AddSpacer(0);
  grid->Add(new wxStaticText(this, wxID_ANY, _("Password:")), 0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 5);
  passwordField =
      new wxTextCtrl(this, kIdFirmPassword, wxEmptyString, wxDefaultPosition, wxSize(150, -1), wxTE_PASSWORD);
  grid->Add(passwordField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  grid->AddSpacer(0);
  sizer->Add(grid, 0, wxALL, 5);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  wxString start = _("Start Update");
  if (betaChannel) start += _(" (BETA)");
  startButton = new wxButton(this, kIdFirmStart, start, wxDefaultPosition, wxSize(150, 30));
  cancelButton = new wxButton(this, kIdFirmCancel, _("Cancel"), wxDefaultPosition, wxSize(150, 30));
  buttons->Add(startButton, 0, wxALL, 5);
  buttons->Add(cancelButton, 0, wxALL, 5);
  sizer->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  sizer->AddSpacer(20);
  SetSizer(sizer);
  sizer->Fit(this);
  Layout();
  Centre(wxBOTH);
  // Typing starts in the operator's field, not in a read-only line.
  operatorField->SetFocus();

  startButton->Bind(wxEVT_BUTTON, &UpdateFirm::OnStartUpdate, this);
  cancelButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { OnCancel(event); });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { OnCancel(event); });
}

UpdateFirm::~UpdateFirm() = default;

void UpdateFirm::OnCancel(wxEvent& event) {
  if (updating) {
    closeAsked = true;
    // A button click is no wxCloseEvent and needs no veto; a close request does, or its sender
    // would take the dialog as closed.
    if (auto* close = dynamic_cast<wxCloseEvent*>(&event); close != nullptr && close->CanVeto()) close->Veto();
    return;
  }
  const int answer = wxMessageBox(
      _("Do you really want to cancel? You will not be able to use all new features until you update to v5 or "
        "higher."),
      _("Close?"), wxYES_NO | wxICON_WARNING, nullptr);
  if (answer == wxYES) {
    EndModal(wxID_CANCEL);
    return;
  }
  // The answer was not Yes, so the dialog stays and a close request is refused.
  if (auto* close = dynamic_cast<wxCloseEvent*>(&event); close != nullptr && close->CanVeto()) close->Veto();
}

void UpdateFirm::OnStartUpdate(wxCommandEvent&) {
  updating = true;
  // A cancelled or failed download leaves the dialog open for another try, so a request from an
  // earlier run must not carry over.
  closeAsked = false;
  const bool ended = RunUpdate();
  // Cleared before Close, which comes back through OnCancel: with the flag still set the request
  // would only be recorded again, and the user would never be asked.
  updating = false;
  // A close asked for meanwhile comes now, unless the update ended the dialog.
  if (closeAsked && !ended) Close();
}

// The false returns all come from the download stage, before anything is sent to the device, and
// leave the dialog open. From the push onwards each path ends the dialog.
bool UpdateFirm::RunUpdate() {
  bool downloaded = false;
  {
    // Owned by this dialog, so that closing it hands the screen back here.
    DownloadProgressWindow progress(this);
    downloaded = DownloadFirmwarePack(betaChannel, newVersion, &progress);
    if (progress.WasCancelled()) return false;
  }
  // A pack that did not arrive whole is never pushed.
  if (!downloaded) return false;

  int result = 0;
  {
    const std::string user(operatorField->GetValue().utf8_str());
    // The block ends the life of the password copy as soon as the push returns, before the message
    // boxes and the reboot wait.
    const vq::SecureString password = ReadSecret(passwordField);
    result = UploadFirmwarePack(miClient.address, user, password.view());
  }
  // This answer ends the dialog as cancelled without an error message, unlike the other failures
  // below.
  if (result == kAnswerNo) {
    EndModal(wxID_CANCEL);
    return true;
  }
  if (result != kAnswerYes) {
    // A lost reply was already told as a push that may have been made.
    if (!ReplyMayBeLost(result))
      wxMessageBox(wxString::FromUTF8(FillIn(Tr(wxTRANSLATE("The firmware update of the HSM %s failed: %s. Please "
                                                             "restart the process.")),
                                             {miClient.address, HsmErrorCause(result)})),
                   _("Error"), wxOK | wxICON_ERROR, nullptr);
    EndModal(wxID_CANCEL);
    return true;
  }
  // The user and password typed in this dialog served the push only; a record without a login gets
  // one here, ahead of the reboot command.
  if (!miClient.authenticated) {
    RemoteAuthContext login(this, &miClient);
    PortableRemoteLogin(&login);
  }
  // Zero is taken as an accepted reboot, and only then is there a restart to wait for.
  if (miClient.Reboot(true) == 0) {
    waitforMI wait(this, miClient, _("Rebooting..."), kRebootWaitKind);
    wait.WaitForHsm();
    // The wait window lives until the end of this block, so it is hidden by hand before the
    // message box appears.
    wait.Hide();
    // The wait window's copy shares this connection and leaves it open, so the one from before the
    // reboot is dropped here, ahead of Refresh.
    MIClient::Disconnect(&miClient);
    miClient.Refresh();
    wxMessageBox(_("HSM has finished rebooting, you need to authenticate again to start operating."),
                 _("HSM is rebooted"), wxOK | wxICON_WARNING, nullptr);
    // The login from before the reboot no longer counts, so the flag is cleared before the new
    // login starts.
    miClient.authenticated = false;
    RemoteAuthContext login(this, &miClient);
    PortableRemoteLogin(&login);
  }
  EndModal(wxID_OK);
  return true;
}

}  // namespace velkorcon
