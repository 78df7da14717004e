// SPDX-License-Identifier: Apache-2.0
#include "provider/csp_panel.h"

#include <wx/checkbox.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "hsm/busy_cursor.h"
#include "provider/cng_registration.h"
#include "provider/container_dialog.h"
#include "stores/csp_config.h"
#include "provider/csp_helpers.h"
#include "provider/csp_page.h"
#include "widgets/custom_button.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"
#include "stores/workstation_env.h"

namespace velkorcon {

// Shows the provider switches as check boxes and writes them out together when Apply is pressed.
// The constructor makes just an empty sizer; LoadCtrls builds the controls and must run before the
// buttons are updated, and RefreshCtrls then fills in the stored values. Each check box handler
// compares its box with the stored or registered state and passes the result to UpdateButtons,
// which switches between Apply and the test and container buttons. OnApply gathers the boxes into
// one CspPageSwitches and, if that is accepted, resets the buttons.
CSPPanel::CSPPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel") {
  page = new wxBoxSizer(wxVERTICAL);
  SetSizer(page);
}

CSPPanel::~CSPPanel() = default;

void CSPPanel::LoadCtrls() {
  // Clear(true) also destroys the controls of the previous build, so the member pointers dangle
  // until they are assigned again below. It lets LoadCtrls run repeatedly without stacking a
  // second form on the page.
  page->Clear(true);
  page->Add(0, 50, 0, wxEXPAND, 0);
  form = new wxGridBagSizer(5, 0);
  // Callers mark the texts with wxTRANSLATE, which only flags them for the catalogue; the lookup
  // happens here at run time, so each rebuild uses the current language.
  auto box = [this](const char* label, const char* tip) {
    auto* check = new wxCheckBox(this, wxID_ANY, wxGetTranslation(label), wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "checkBox");
    check->SetToolTip(wxGetTranslation(tip));
    return check;
  };
  cngEnabled = box(wxTRANSLATE("CNG enabled"), wxTRANSLATE("Enable CNG"));
  auto* shield = new wxStaticBitmap(this, wxID_ANY, ScalePicture("admin_shield.png", 5));
  shield->SetToolTip(_("You need to open the application as an administrator to use this option."));
  auto* cngRow = new wxBoxSizer(wxHORIZONTAL);
  cngRow->Add(cngEnabled, 0, wxALIGN_CENTER_VERTICAL, 0);
  cngRow->Add(shield, 0, wxALIGN_CENTER_VERTICAL, 0);
  form->Add(cngRow, wxGBPosition(0, 1), wxGBSpan(1, 1), wxALL, 5);
  compatibility = box(wxTRANSLATE("CNG compatibility mode"), wxTRANSLATE("Activate CNG compatibility mode"));
  form->Add(compatibility, wxGBPosition(1, 1), wxGBSpan(1, 1), wxALL, 5);
  shortSessions =
      box(wxTRANSLATE("Short sessions"), wxTRANSLATE("Change the way CSP opens and closes HSM sessions"));
  form->Add(shortSessions, wxGBPosition(2, 1), wxGBSpan(1, 1), wxALL, 5);
  threadSafe = box(wxTRANSLATE("Thread Safe"), wxTRANSLATE("Activate safe threads for CSP"));
  form->Add(threadSafe, wxGBPosition(3, 1), wxGBSpan(1, 1), wxALL, 5);
  containers = MakePageButton(this, _("Containers"));
  form->Add(containers, wxGBPosition(5, 0), wxGBSpan(1, 2), wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  testConnection = MakePageButton(this, _("Test Connection"));
  form->Add(testConnection, wxGBPosition(6, 0), wxGBSpan(1, 2), wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  Layout();
  // Registering a provider for every user needs the machine's rights.
  if (!IsProcessElevated()) cngEnabled->Disable();
  // An incomplete login counts as an unapplied change, so the page opens with Apply enabled and
  // the test and container buttons off; with a complete login it is the reverse.
  UpdateButtons(!CspLoginComplete());
  // Two handlers share this event, and wxWidgets calls the one bound last first. Each must skip
  // the event, or the other would not run.
  cngEnabled->Bind(wxEVT_CHECKBOX, &CSPPanel::OnCngEnabledCheck, this);
  cngEnabled->Bind(wxEVT_CHECKBOX, &CSPPanel::OnCngEnabledCompatibility, this);
  compatibility->Bind(wxEVT_CHECKBOX, &CSPPanel::OnCompatibilityCheck, this);
  shortSessions->Bind(wxEVT_CHECKBOX, &CSPPanel::OnShortSessionsCheck, this);
  threadSafe->Bind(wxEVT_CHECKBOX, &CSPPanel::OnThreadSafeCheck, this);
  testConnection->Bind(wxEVT_BUTTON, &CSPPanel::OnTestConnection, this);
  containers->Bind(wxEVT_BUTTON, &CSPPanel::OnContainers, this);
  apply->Bind(wxEVT_BUTTON, &CSPPanel::OnApply, this);
  ApplyPageTheme(this, true);
}

void CSPPanel::RefreshCtrls() {
  // Null until LoadCtrls has built the page; there is nothing to fill before that.
  if (apply == nullptr) return;
  const CspPageSwitches stored = ReadCspPageSwitches();
  cngEnabled->SetValue(stored.cng_enabled);
  // Follows the actual registration of the provider, as the mode has no use without it. SetValue
  // sends no check box event, so filling the boxes does not run the handlers or touch the buttons.
  compatibility->Enable(IsCngProviderRegistered());
  shortSessions->SetValue(stored.short_sessions);
  threadSafe->SetValue(stored.thread_safe);
  compatibility->SetValue(stored.compatibility);
}

void CSPPanel::UpdateButtons(bool unapplied_changes) {
  const CspPageButtons buttons = CspButtonsFor(unapplied_changes, CspLoginComplete());
  apply->SetEnabled(buttons.apply);
  testConnection->SetEnabled(buttons.test_and_containers);
  containers->SetEnabled(buttons.test_and_containers);
}

void CSPPanel::OnCngEnabledCheck(wxCommandEvent& event) {
  // With the provider registered, clearing the box is a change and enables Apply; ticking it again
  // matches the registration and takes that back.
  UpdateButtons(cngEnabled->IsChecked() != IsCngProviderRegistered());
  event.Skip();
}

void CSPPanel::OnCngEnabledCompatibility(wxCommandEvent& event) {
  // The compatibility mode means something only with the CNG provider.
  compatibility->Enable(cngEnabled->IsChecked());
  // Cleared as well as disabled, because OnApply reads the box even when it is disabled and would
  // otherwise save the mode without the provider.
  if (!cngEnabled->IsChecked()) compatibility->SetValue(false);
  event.Skip();
}

void CSPPanel::OnCompatibilityCheck(wxCommandEvent& event) {
  UpdateButtons(compatibility->IsChecked() != CspFlagOn(GetCspForceLegacyKeySpec()));
  event.Skip();
}

void CSPPanel::OnShortSessionsCheck(wxCommandEvent& event) {
  UpdateButtons(shortSessions->IsChecked() != CspFlagOn(GetCspShortLivedSession()));
  event.Skip();
}

void CSPPanel::OnThreadSafeCheck(wxCommandEvent& event) {
  UpdateButtons(threadSafe->IsChecked() != CspFlagOn(GetCspThreadSafe()));
  event.Skip();
}

void CSPPanel::OnTestConnection(wxCommandEvent&) {
  // Lives until the handler returns, so it spans the whole connection test.
  BusyCursor busy;
  TestCspConnection(false);
}

void CSPPanel::OnContainers(wxCommandEvent&) {
  ContainerDlg dialog(this, false, wxEmptyString);
  // Filled before ShowModal, which blocks until the dialog is closed.
  dialog.FillGrid();
  dialog.ShowModal();
}

void CSPPanel::OnApply(wxCommandEvent&) {
  CspPageSwitches switches;
  switches.cng_enabled = cngEnabled->IsChecked();
  switches.short_sessions = shortSessions->IsChecked();
  switches.thread_safe = threadSafe->IsChecked();
  switches.compatibility = compatibility->IsChecked();
  std::string notes;
  // On failure the buttons stay as they are, so Apply can be pressed again with the same choices.
  if (!ApplyCspPage(switches, &notes)) return;
  ShowSettingsApplied(notes);
  // UpdateButtons reads the login state again, so Apply stays enabled after a successful save if
  // the login is still incomplete.
  UpdateButtons(false);
}

}  // namespace velkorcon
