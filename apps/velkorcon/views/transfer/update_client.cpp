// SPDX-License-Identifier: Apache-2.0
#include "transfer/update_client.h"

#include <unistd.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdio>

#include "settings/client_library.h"
#include "transfer/launcher.h"
#include "window/main_window.h"
#include "transfer/update_check.h"
#include "transfer/update_widgets.h"

namespace velkorcon {

// Shows the running and the offered version with the release notes, then either installs the offer
// or closes after a question. OnUpdate goes in a fixed order: download with a progress window,
// verify, open the package, shut down the client library, end the process. A failed step returns
// to the open dialog, where the user can start again. OnCancel takes both the Cancel button and
// the window's close request.
UpdateClient::UpdateClient(wxWindow* parent, const std::string& new_version, const std::string& notes)
    : wxDialog(parent, wxID_ANY, _("Client update"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      newVersion(new_version),
      parentWindow(parent) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* title = new wxStaticText(this, wxID_ANY, _("\nA new version of VELKOR Client is available!"));
  title->SetFont(wxFontInfo(12).Bold());
  sizer->Add(title, 0, wxALL, 6);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              _("\nThe application will be closed after the update starts.\n\nPlease read the "
                                "release notes carefully.")),
             0, wxALL, 6);
  sizer->Add(MakeStyledLine(this, 280, {{_("Your current version is: ")}, {kConsoleVersion, true}}), 0,
             wxTOP | wxBOTTOM | wxRIGHT, 5);
  // The version is kept as UTF-8 in newVersion and converted only for display; OnUpdate passes the
  // same member to the download and to the check, so both work on the version shown here.
  sizer->Add(MakeStyledLine(this, 280,
                            {{_("The new version after the update will be: ")},
                             {wxString::FromUTF8(newVersion), true}}),
             0, wxTOP | wxBOTTOM | wxRIGHT, 5);
  auto* notesText = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(notes), wxDefaultPosition, wxSize(400, 300),
                                   wxTE_MULTILINE | wxTE_READONLY | wxBORDER_NONE);
  sizer->Add(notesText, 0, wxALL, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* update = new wxButton(this, kIdUpdateClientUpdate, _("Update"), wxDefaultPosition, wxSize(150, 30));
  auto* cancel = new wxButton(this, kIdUpdateClientCancel, _("Cancel"), wxDefaultPosition, wxSize(150, 30));
  buttons->Add(update, 0, wxALL, 5);
  buttons->Add(cancel, 0, wxALL, 5);
  sizer->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  sizer->AddSpacer(20);
  SetSizerAndFit(sizer);
  Centre(wxBOTH);

  update->Bind(wxEVT_BUTTON, &UpdateClient::OnUpdate, this);
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { OnCancel(event); });
  // Both routes reach OnCancel as a plain wxEvent, which has to find out for itself which one it
  // got.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { OnCancel(event); });
}

UpdateClient::~UpdateClient() = default;

void UpdateClient::OnCancel(wxEvent& event) {
  const int answer = wxMessageBox(_("Do you really want to cancel the client update?"), _("Close?"),
                                  wxYES_NO | wxICON_WARNING, nullptr);
  if (answer == wxYES) {
    EndModal(wxID_CANCEL);
    return;
  }
  // After "No", a close request must be vetoed to keep the window. A button click is no
  // wxCloseEvent, so the cast gives null and returning is enough to leave the dialog open.
  if (auto* close = dynamic_cast<wxCloseEvent*>(&event); close != nullptr && close->CanVeto()) close->Veto();
}

void UpdateClient::OnUpdate(wxCommandEvent&) {
  std::string path;
  bool downloaded = false;
  {
    // Owned by this dialog, so that closing it hands the screen back here.
    DownloadProgressWindow progress(this);
    downloaded = DownloadInstaller(newVersion, &path, &progress);
    // A cancel returns to the dialog; "Update" starts a fresh download.
    if (progress.WasCancelled()) return;
  }
  // A package that did not arrive whole is never opened.
  if (!downloaded) return;
  // The check must pass before OpenWithLauncher sees the path; a failure leaves the dialog open.
  if (!VerifyDownloadedInstaller(newVersion, path)) {
    wxMessageBox(_("The downloaded package could not be verified."), _("Error"), wxOK | wxICON_ERROR, nullptr);
    return;
  }
  if (!OpenWithLauncher(path)) return;
  // The package handler runs on its own; the console makes way for it.
  FinalizeClientLibrary();
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the library is
  // finalized and all output streams are flushed by hand first.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace velkorcon
