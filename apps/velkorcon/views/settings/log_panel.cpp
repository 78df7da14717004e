// SPDX-License-Identifier: Apache-2.0
#include "settings/log_panel.h"

#include <wx/msgdlg.h>
#include <wx/checkbox.h>
#include <wx/filepicker.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/accessible.h"
#include "stores/csp_config.h"
#include "widgets/custom_button.h"
#include "settings/local_settings.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"
#include "stores/workstation_env.h"

namespace velkorcon {

// Lets the user pick one of three log levels and either a folder or standard output, and stores
// the choice on Apply. The constructor builds and binds the controls once; RefreshCtrls then loads
// the stored values into them. The handlers keep the folder picker off while standard output or
// the Disabled level is chosen, and compare a control with the store to switch Apply. OnApply
// reads the controls themselves, so no second copy of the choices is held.
LogPanel::LogPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel") {
  auto* page = new wxBoxSizer(wxVERTICAL);
  page->Add(0, 60, 0, wxEXPAND, 0);
  auto* levelLabel =
      new wxStaticText(this, wxID_ANY, _("Log level:"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
  levelLabel->SetToolTip(_("Log level of detail"));
  page->Add(levelLabel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  auto* levels = new wxBoxSizer(wxVERTICAL);
  // "Just errors" starts the group, so it is created first and placed second.
  justErrors = new wxRadioButton(this, wxID_ANY, _("Just errors"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP,
                                 wxDefaultValidator, "radioButton");
  disabled = new wxRadioButton(this, wxID_ANY, _("Disabled"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "radioButton");
  complete = new wxRadioButton(this, wxID_ANY, _("Complete"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "radioButton");
  // Keyboard order follows creation order by default; this makes it match the order on the page.
  disabled->MoveBeforeInTabOrder(justErrors);
  justErrors->SetValue(true);
  levels->Add(disabled, 0, wxALL, 5);
  levels->Add(justErrors, 0, wxALL, 5);
  levels->Add(complete, 0, wxALL, 5);
  page->Add(levels, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  page->Add(0, 30, 0, wxEXPAND, 0);

  auto* form = new wxGridBagSizer(1, 0);
  toStdout = new wxCheckBox(this, wxID_ANY, _("Send logs to standard output"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "checkBox");
  toStdout->SetToolTip(_("Recommeded settings to use in containers, it will send logs in raw text to standard "
                         "output (stdout)"));
  form->Add(toStdout, wxGBPosition(0, 1), wxGBSpan(1, 1), wxALL, 5);
  form->Add(0, 20, wxGBPosition(1, 1), wxGBSpan(1, 1), wxALL, 5);
  auto* folderLabel =
      new wxStaticText(this, wxID_ANY, _("Log Folder:"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
  folderLabel->SetToolTip(_("Folder for all log files"));
  form->Add(folderLabel, wxGBPosition(2, 0), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL | wxEXPAND, 5);
  folder = new wxDirPickerCtrl(this, wxID_ANY, wxEmptyString, _("Select a directory for all log files"),
                               wxDefaultPosition, wxSize(220, -1), wxDIRP_USE_TEXTCTRL | wxDIRP_SMALL,
                               wxDefaultValidator, "dirpicker");
  if (folder->GetTextCtrl() != nullptr) SetAccessible(folder->GetTextCtrl(), AccessibleRole::kEntry, _("Log Folder"));
  form->Add(folder, wxGBPosition(2, 1), wxGBSpan(1, 1), wxALL | wxEXPAND, 5);
  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL, 0);

  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  SetSizer(page);
  page->Fit(this);
  Layout();
  apply->SetEnabled(false);

  justErrors->Bind(wxEVT_RADIOBUTTON, &LogPanel::OnJustErrors, this);
  complete->Bind(wxEVT_RADIOBUTTON, &LogPanel::OnComplete, this);
  disabled->Bind(wxEVT_RADIOBUTTON, &LogPanel::OnDisabled, this);
  toStdout->Bind(wxEVT_CHECKBOX, &LogPanel::OnStdoutToggle, this);
  folder->Bind(wxEVT_DIRPICKER_CHANGED, &LogPanel::OnFolderChanged, this);
  apply->Bind(wxEVT_BUTTON, &LogPanel::OnApply, this);
  ApplyPageTheme(this, true);
  // Comes after ApplyPageTheme so that the folder field's own colours are the last ones set.
  ApplyFolderColours();
}

LogPanel::~LogPanel() = default;

void LogPanel::ApplyFolderColours() {
  wxTextCtrl* field = folder != nullptr ? folder->GetTextCtrl() : nullptr;
  if (field == nullptr) return;
  // wxNullColour drops a colour set earlier, so going from dark to light gives the field its
  // default look back.
  field->SetBackgroundColour(IsDarkTheme() ? DarkSurface(110) : wxNullColour);
  field->SetForegroundColour(IsDarkTheme() ? *wxWHITE : wxNullColour);
  field->Refresh();
}

void LogPanel::RefreshCtrls() {
  // Showing the page writes nothing: an Apply moves the older names and
  // drops the provider's own log folder.
  const LogPageState page = ReadLogPage();
  const std::string& dir = page.dir;
  folder->SetPath(WxText(dir));
  // This marker is stored in place of a folder path, so the one value tells both where the log
  // goes and whether the box is checked.
  if (dir == kLogToStdout) {
    folder->Enable(false);
    toStdout->SetValue(true);
  }
  // Without a recognised level the radio buttons stay as they are; on a fresh page that is "Just
  // errors", set by the constructor.
  if (const std::optional<int> level = LogLevelChoice(page.level)) {
    if (*level == kLogJustErrors) justErrors->SetValue(true);
    else if (*level == kLogComplete) complete->SetValue(true);
    else disabled->SetValue(true);
  }
  if (disabled->GetValue()) {
    toStdout->Enable(false);
    folder->Enable(false);
  }
}

// Shared by the two levels that still need a destination. Disabled may have turned both controls
// off, so the box comes back first and the folder only if the box is unchecked. The level is
// compared in its stored form: with "3" stored, Complete passes "3" and turns Apply off, while
// "Just errors" passes "0" and turns it on.
void LogPanel::LevelChosen(const char* level) {
  toStdout->Enable(true);
  folder->Enable(!toStdout->IsChecked());
  apply->SetEnabled(CurrentLogLevel() != level);
}

void LogPanel::OnJustErrors(wxCommandEvent& event) {
  LevelChosen("0");
  event.Skip();
}

void LogPanel::OnComplete(wxCommandEvent& event) {
  LevelChosen("3");
  event.Skip();
}

void LogPanel::OnDisabled(wxCommandEvent& event) {
  // Both controls are greyed but not cleared, so the destination is still there when another level
  // is picked.
  toStdout->Enable(false);
  folder->Enable(false);
  apply->SetEnabled(CurrentLogLevel() != "1000");
  event.Skip();
}

void LogPanel::OnStdoutToggle(wxCommandEvent& event) {
  const std::string dir = CurrentLogDir();
  if (toStdout->IsChecked()) {
    folder->Enable(false);
  } else {
    folder->SetPath(WxText(dir));
    folder->Enable(true);
  }
  apply->SetEnabled(toStdout->IsChecked() != (dir == kLogToStdout));
  event.Skip();
}

void LogPanel::OnFolderChanged(wxFileDirPickerEvent& event) {
  apply->SetEnabled(Utf8(folder->GetPath()) != CurrentLogDir());
  event.Skip();
}

void LogPanel::OnApply(wxCommandEvent&) {
  const int level = complete->GetValue() ? kLogComplete : disabled->GetValue() ? kLogDisabled : kLogJustErrors;
  const std::string chosen = Utf8(folder->GetPath());
  // An empty folder is refused only where one is needed: neither standard output nor the Disabled
  // level uses it. The check comes before ApplyLogSettings, so a refusal leaves the stored
  // settings alone.
  if (!toStdout->IsChecked() && chosen.empty() && level != kLogDisabled) {
    wxMessageBox(_("Please choose a folder for the log."), _("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  // A failed write was said by the writer; nothing was applied.
  std::string notes;
  if (!ApplyLogSettings(toStdout->IsChecked(), chosen, level, &notes)) return;
  ShowSettingsApplied(notes);
  // Reached only after a successful write; a failure returns earlier and leaves Apply on for
  // another try.
  apply->SetEnabled(false);
}

}  // namespace velkorcon
