// SPDX-License-Identifier: Apache-2.0
#include "settings/pkcs11_panel.h"

#include <wx/checkbox.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "widgets/custom_button.h"
#include "settings/local_settings.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace velkorcon {

// Builds a settings page of five checkboxes and an Apply button, and carries their state between
// the stored settings and the screen. The constructor leaves the page empty: LoadCtrls makes the
// controls, and RefreshCtrls then fills them from the store and keeps that snapshot in shown. Each
// click on a box runs a handler that compares it with what is stored and switches Apply on or off.
// OnApply gathers all five boxes, passes them on together with shown, and on success makes them
// the new snapshot.
PKCS11Panel::PKCS11Panel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel") {
  page = new wxBoxSizer(wxVERTICAL);
  SetSizer(page);
}

PKCS11Panel::~PKCS11Panel() = default;

void PKCS11Panel::LoadCtrls() {
  // Deletes the windows and nested sizers of an earlier showing, so the control pointers dangle
  // until the code below sets them again. On the first call the sizer is empty and nothing
  // happens.
  page->Clear(true);
  page->Add(0, 60, 0, wxEXPAND, 0);
  form = new wxGridBagSizer(5, 0);
  struct Row {
    const char* label;
    const char* tip;
    wxCheckBox** box;
  };
  // Each row holds the address of a member pointer, so the loop below fills in specialPin,
  // encrypted and the others; the Bind calls further down need them set. wxTRANSLATE only marks
  // the text for the catalogue, and wxGetTranslation looks it up when the control is made.
  const Row rows[] = {
      {wxTRANSLATE("Special PIN"),
       wxTRANSLATE("Enables Special Password with user, password and HSM IP as a pPin parameter\nie: "
                   "master:58206914@192.168.1.1"),
       &specialPin},
      {wxTRANSLATE("Encrypted Connection"), wxTRANSLATE("Enables TLS connection"), &encrypted},
      {wxTRANSLATE("Auto Reconnected"), wxTRANSLATE("Enables automatic reconnect"), &autoReconnect},
      {wxTRANSLATE("Find Large List"), wxTRANSLATE("Enables searching large amount of objects (over 512)"),
       &largeFindList},
      {wxTRANSLATE("Password for application"), wxTRANSLATE("Apply the password"), &appPassword},
  };
  int row = 0;
  for (const Row& r : rows) {
    *r.box = new wxCheckBox(this, wxID_ANY, wxGetTranslation(r.label), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "checkBox");
    (*r.box)->SetToolTip(wxGetTranslation(r.tip));
    form->Add(*r.box, wxGBPosition(row++, 1), wxGBSpan(1, 1), wxALL, 5);
  }
  auto* note = new wxStaticText(this, wxID_ANY,
                                _("This password field will only be used by a few applications.\nThey will also ask "
                                  "for the PIN (same password)."),
                                wxDefaultPosition, wxDefaultSize, 0, "staticText");
  // The loop has left row at 5 after placing the boxes in rows 0 to 4, so the note lands right
  // under the last one, even if the table grows.
  form->Add(note, wxGBPosition(row, 1), wxGBSpan(1, 1), wxALL, 5);
  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  Layout();
  apply->SetEnabled(false);
  specialPin->Bind(wxEVT_CHECKBOX, &PKCS11Panel::OnSpecialPinCheck, this);
  encrypted->Bind(wxEVT_CHECKBOX, &PKCS11Panel::OnEncryptedCheck, this);
  autoReconnect->Bind(wxEVT_CHECKBOX, &PKCS11Panel::OnAutoReconnectCheck, this);
  largeFindList->Bind(wxEVT_CHECKBOX, &PKCS11Panel::OnLargeFindListCheck, this);
  appPassword->Bind(wxEVT_CHECKBOX, &PKCS11Panel::OnAppPasswordCheck, this);
  apply->Bind(wxEVT_BUTTON, &PKCS11Panel::OnApply, this);
  ApplyPageTheme(this, true);
}

void PKCS11Panel::RefreshCtrls() {
  // Before LoadCtrls has run there are no boxes to fill.
  if (apply == nullptr) return;
  shown = ReadPkcs11Page();
  // wxCheckBox::SetValue raises no wxEVT_CHECKBOX, so filling the boxes does not run the click
  // handlers.
  appPassword->SetValue(shown.app_password);
  autoReconnect->SetValue(shown.auto_reconnect);
  encrypted->SetValue(shown.encrypted);
  largeFindList->SetValue(shown.large_find_list);
  specialPin->SetValue(shown.special_pin);
}

void PKCS11Panel::TrackSwitch(wxCommandEvent& event, wxCheckBox* box, const char* variable) {
  apply->SetEnabled(box->IsChecked() != StoredSwitchOn(variable));
  event.Skip();
}

void PKCS11Panel::OnSpecialPinCheck(wxCommandEvent& event) { TrackSwitch(event, specialPin, kP11SpecialPwdVar); }
void PKCS11Panel::OnEncryptedCheck(wxCommandEvent& event) { TrackSwitch(event, encrypted, kP11EncryptedVar); }
void PKCS11Panel::OnAutoReconnectCheck(wxCommandEvent& event) {
  TrackSwitch(event, autoReconnect, kP11AutoReconnectVar);
}
void PKCS11Panel::OnLargeFindListCheck(wxCommandEvent& event) {
  TrackSwitch(event, largeFindList, kP11LargeFindListVar);
}

void PKCS11Panel::OnAppPasswordCheck(wxCommandEvent& event) {
  // The stored state of this box comes from StoredAppPasswordOn and not from a named variable, so
  // it cannot go through TrackSwitch.
  apply->SetEnabled(appPassword->IsChecked() != StoredAppPasswordOn());
  event.Skip();
}

void PKCS11Panel::OnApply(wxCommandEvent&) {
  Pkcs11SettingsInput input;
  input.encrypted = encrypted->IsChecked();
  input.auto_reconnect = autoReconnect->IsChecked();
  input.special_pin = specialPin->IsChecked();
  input.large_find_list = largeFindList->IsChecked();
  input.app_password = appPassword->IsChecked();
  std::string notes;
  // On failure shown keeps the old snapshot and Apply stays enabled, so the same choices can be
  // sent again.
  if (!ApplyPkcs11Settings(input, shown, &notes)) return;
  ShowSettingsApplied(notes);
  // What is stored now is what the page shows.
  shown = input;
  apply->SetEnabled(false);
}

}  // namespace velkorcon
