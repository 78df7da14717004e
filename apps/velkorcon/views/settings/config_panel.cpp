// SPDX-License-Identifier: Apache-2.0
#include "settings/config_panel.h"

#include <wx/checkbox.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>

#include <iterator>
#include <string>
#include <utility>

#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "settings/local_settings.h"
#include "settings/number_fields.h"
#include "stores/catalogue.h"
#include "vq_setting_ranges.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"
#include "stores/workstation_env.h"

namespace velkorcon {

// Edits the session cache switch and four numeric connection settings, saved together by Apply.
// The constructor builds the controls once, and RefreshCtrls loads the stored values into them on
// demand. Each edit is compared with its stored value to decide whether Apply is enabled, the text
// fields sharing Track for this. OnApply first looks for a field whose value is refused and names
// it to the user; the settings are written only when there is none.
ConfigPanel::ConfigPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel") {
  page = new wxBoxSizer(wxVERTICAL);
  form = new wxGridBagSizer(5, 0);
  form->SetFlexibleDirection(wxBOTH);
  form->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

  cacheSession = new wxCheckBox(this, wxID_ANY, _("Cache Session"), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "checkBox");
  cacheSession->SetToolTip(_("Enables session cache"));
  form->Add(cacheSession, wxGBPosition(0, 1), wxGBSpan(1, 1), wxALL, 5);

  // One text field of the form. The field member points to the panel's own pointer, so the loop
  // below can set retries, connectTimeout and the others through it.
  struct Row {
    const char* label;
    const char* tip;
    wxCustomTextCtrl** field;
    const ConnectionSetting& setting;
  };
  const Row rows[] = {
      {wxTRANSLATE("Connection retries:"), wxTRANSLATE("Number of times to try connect to HSM before failing"),
       &retries, kRetriesSetting},
      {wxTRANSLATE("Connection timeout (ms):"),
       wxTRANSLATE("Maximum time to wait before giving up establishing a connection"), &connectTimeout,
       kConnectTimeoutSetting},
      {wxTRANSLATE("Send Timeout (ms):"), wxTRANSLATE("Maximum time to wait before giving up sending data"),
       &sendTimeout, kSendTimeoutSetting},
      {wxTRANSLATE("Receive Timeout (ms):"), wxTRANSLATE("Maximum time to wait before giving up receiving data"),
       &recvTimeout, kRecvTimeoutSetting},
  };
  // Row 0 already holds the check box, so the text fields take rows 1 to 4.
  int row = 1;
  for (const Row& r : rows) {
    const wxString label = wxGetTranslation(r.label);
    auto* text = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    text->SetToolTip(wxGetTranslation(r.tip));
    form->Add(text, wxGBPosition(row, 0), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // No keystroke filter: one that drops keys turns 17 into 1. The text is
    // kept as typed or pasted and Apply refuses what the library does not take.
    *r.field = MakePageField(this, 160, 30, label.BeforeLast(':'), false);
    form->Add(*r.field, wxGBPosition(row, 1), wxGBSpan(1, 1), wxALL, 5);
    ++row;
  }

  page->Add(0, 60, 0, wxEXPAND, 0);
  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  SetSizer(page);
  Layout();
  apply->SetEnabled(false);

  cacheSession->Bind(wxEVT_CHECKBOX, &ConfigPanel::OnCacheSessionCheck, this);
  // Binding has to come after the loop, which is what gives these four pointers their values.
  retries->Bind(wxEVT_TEXT, &ConfigPanel::OnRetriesText, this);
  connectTimeout->Bind(wxEVT_TEXT, &ConfigPanel::OnConnectTimeoutText, this);
  sendTimeout->Bind(wxEVT_TEXT, &ConfigPanel::OnSendTimeoutText, this);
  recvTimeout->Bind(wxEVT_TEXT, &ConfigPanel::OnRecvTimeoutText, this);
  apply->Bind(wxEVT_BUTTON, &ConfigPanel::OnApply, this);
  ApplyPageTheme(this, true);
}

ConfigPanel::~ConfigPanel() = default;

void ConfigPanel::Track(wxCommandEvent& event, wxCustomTextCtrl* field, const ConnectionSetting& setting) {
  // Compares text, not numbers: with 5 stored, typing 05 counts as a change, and typing 5 again
  // disables Apply. The null checks cover a text event that arrives while the controls are still
  // being built.
  if (field != nullptr && apply != nullptr) apply->SetEnabled(Utf8(field->GetValue()) != StoredValue(setting));
  event.Skip();
}

void ConfigPanel::OnCacheSessionCheck(wxCommandEvent& event) {
  // Ticking the box and then clearing it again returns to the stored state and disables Apply.
  apply->SetEnabled(cacheSession->IsChecked() != StoredSessionCacheOn());
  event.Skip();
}

void ConfigPanel::OnRetriesText(wxCommandEvent& event) { Track(event, retries, kRetriesSetting); }
void ConfigPanel::OnConnectTimeoutText(wxCommandEvent& event) { Track(event, connectTimeout, kConnectTimeoutSetting); }
void ConfigPanel::OnSendTimeoutText(wxCommandEvent& event) { Track(event, sendTimeout, kSendTimeoutSetting); }
void ConfigPanel::OnRecvTimeoutText(wxCommandEvent& event) { Track(event, recvTimeout, kRecvTimeoutSetting); }

void ConfigPanel::OnApply(wxCommandEvent&) {
  ConnectionSettingsInput input;
  input.cache_session = cacheSession->IsChecked();
  // The numbers are passed on as typed text, so unusable input such as letters reaches the check
  // below unchanged.
  input.retries = Utf8(retries->GetValue());
  input.connect_timeout = Utf8(connectTimeout->GetValue());
  input.send_timeout = Utf8(sendTimeout->GetValue());
  input.recv_timeout = Utf8(recvTimeout->GetValue());
  // The second member is a reference to the shared setting object, not a copy, because the loop
  // below finds the refused field by its address. A new numeric setting needs an entry here too,
  // or its refusal would show no message.
  const std::pair<const char*, const ConnectionSetting&> fields[] = {
      {wxTRANSLATE("Connection retries"), kRetriesSetting},
      {wxTRANSLATE("Connection timeout (ms)"), kConnectTimeoutSetting},
      {wxTRANSLATE("Send Timeout (ms)"), kSendTimeoutSetting},
      {wxTRANSLATE("Receive Timeout (ms)"), kRecvTimeoutSetting}};
  if (const ConnectionSetting* refused = RefusedConnectionField(input)) {
    for (const auto& [label, setting] : fields) {
      // Identity test: if the refused setting is kRetriesSetting, just the first entry matches and
      // its label goes into the message.
      if (&setting != refused) continue;
      wxMessageBox(WxText(SettingFieldRefusal(Tr(label), setting.name)), _("Error"), wxOK | wxICON_ERROR, this);
    }
    // Leaves before anything is written, even when the other fields are fine; the typed values and
    // the Apply button stay for a correction.
    return;
  }
  std::string notes;
  // A failed save also keeps Apply enabled, so the user can try again.
  if (!ApplyConnectionSettings(input, &notes)) return;
  ShowSettingsApplied(notes);
  apply->SetEnabled(false);
}

void ConfigPanel::RefreshCtrls() {
  // Showing the page writes nothing: the values read fall back to the
  // older names, and an Apply moves them.
  const ConnectionPageState page = ReadConnectionPage();
  retries->SetValue(WxText(page.retries));
  cacheSession->SetValue(page.cache_session);
  const wxString placeholder = _("system default");
  // The hint belongs to the inner text control and shows only while the field is empty, so an
  // unset timeout reads as "system default" without that text becoming a value that Apply would
  // send.
  if (page.recv_unset) recvTimeout->GetInner()->SetHint(placeholder);
  recvTimeout->SetValue(WxText(page.recv_timeout));
  if (page.send_unset) sendTimeout->GetInner()->SetHint(placeholder);
  sendTimeout->SetValue(WxText(page.send_timeout));
  if (!page.connect_unset) connectTimeout->SetValue(WxText(page.connect_timeout));
  else connectTimeout->GetInner()->SetHint(placeholder);
}

}  // namespace velkorcon
