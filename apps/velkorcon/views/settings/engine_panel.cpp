// SPDX-License-Identifier: Apache-2.0
#include "settings/engine_panel.h"

#include <wx/checkbox.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>

#include "widgets/custom_button.h"
#include "settings/local_settings.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace velkorcon {

// Shows one stored switch as a check box and writes it back on Apply. The constructor makes only
// an empty sizer; LoadCtrls must run first to create and bind the controls, then RefreshCtrls sets
// the box from the store.
EnginePanel::EnginePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel") {
  page = new wxBoxSizer(wxVERTICAL);
  SetSizer(page);
}

EnginePanel::~EnginePanel() = default;

void EnginePanel::LoadCtrls() {
  // The true argument destroys the windows of the last showing too, so their pointers are dropped
  // before new ones are made.
  page->Clear(true);
  encrypted = nullptr;
  apply = nullptr;
  page->Add(0, 60, 0, wxEXPAND, 0);
  form = new wxGridBagSizer(4, 0);
  encrypted = new wxCheckBox(this, wxID_ANY, _("Encrypted Connection"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "checkBox");
  encrypted->SetToolTip(_("Enables TLS connection"));
  form->Add(encrypted, wxGBPosition(3, 1), wxGBSpan(1, 1), wxALL, 5);
  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  Layout();
  apply->SetEnabled(false);
  encrypted->Bind(wxEVT_CHECKBOX, &EnginePanel::OnEncryptedCheck, this);
  apply->Bind(wxEVT_BUTTON, &EnginePanel::OnApply, this);
  ApplyPageTheme(this, true);
}

void EnginePanel::RefreshCtrls() {
  // SetValue sends no check box event, so Apply stays off after LoadCtrls.
  if (encrypted != nullptr) encrypted->SetValue(ReadEnginePage());
}

void EnginePanel::OnEncryptedCheck(wxCommandEvent& event) {
  // With the switch stored as on, unchecking turns Apply on and checking again turns it off.
  apply->SetEnabled(encrypted->IsChecked() != StoredSwitchOn(kEngineEncryptedVar));
  event.Skip();
}

void EnginePanel::OnApply(wxCommandEvent&) {
  // A failed write was shown with its cause; the box keeps the choice to try again.
  std::string notes;
  if (!ApplyEngineSettings(encrypted->IsChecked(), &notes)) return;
  ShowSettingsApplied(notes);
  apply->SetEnabled(false);
}

}  // namespace velkorcon
