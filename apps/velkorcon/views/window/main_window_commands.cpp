// SPDX-License-Identifier: Apache-2.0
// The menu's own commands (About, the log folder, the update check on
// request) and the update check at start.
#include <wx/aboutdlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <string>

#include "transfer/launcher.h"
#include "window/main_window.h"
#include "transfer/update_check.h"
#include "transfer/update_client.h"

namespace velkorcon {
namespace {

void OfferClientUpdate(wxWindow* parent, bool forced) {
  std::string version, notes;
  const int result = CheckClientUpdate(kConsoleVersion, &version, &notes, forced);
  if (result == kUpdateAccepted) {
    UpdateClient dialog(parent, version, notes);
    dialog.ShowModal();
  } else if (result == kUpToDate && forced) {
    wxMessageBox(_("You already have the last version."), _("Client updated"), wxOK | wxICON_INFORMATION, nullptr);
  }
}

}  // namespace

void MainWindow::OnMenuCommand(wxCommandEvent& event) {
  switch (event.GetId()) {
    case kIdAbout:
      ShowAbout();
      break;
    case kIdOpenLogFolder:
      OpenLogFolder();
      break;
    case kIdCheckForUpdates:
      CheckForUpdatesOnRequest();
      break;
    default:
      event.Skip();
      break;
  }
}

void MainWindow::ShowAbout() {
  wxAboutDialogInfo info;
  info.SetName("VELKORcon");
  info.SetVersion(kConsoleVersion);
  // The language the catalog was loaded for; empty without a catalog.
  const wxString language = appLocale != nullptr && appLocale->IsOk() ? appLocale->GetLocale() : wxString();
  info.SetDescription(language.empty() ? wxString() : wxGetTranslation(language));
  wxAboutBox(info, nullptr);
}

void MainWindow::OpenLogFolder() {
  const char* folder = std::getenv("HSM_LOG_DIR");
  std::string target = folder != nullptr ? folder : "";
  // Without a log folder the file manager opens at home.
  if (target.empty()) {
    const char* home = std::getenv("HOME");
    target = home != nullptr ? home : "/";
  }
  OpenWithLauncher(target);
}

void MainWindow::CheckForUpdatesOnRequest() { OfferClientUpdate(this, true); }

void MainWindow::OnStartupTimer(wxTimerEvent&) { OfferClientUpdate(this, false); }

}  // namespace velkorcon
