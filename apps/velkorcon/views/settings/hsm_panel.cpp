// SPDX-License-Identifier: Apache-2.0
#include "settings/hsm_panel.h"

#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/gbsizer.h>
#include <wx/grid.h>
#include <wx/scrolwin.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textdlg.h>

#include <algorithm>

#include "hsm/busy_cursor.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "device/device_texts.h"
#include "hsm/hsm_session.h"
#include "settings/local_settings.h"
#include "settings/number_fields.h"
#include "stores/catalogue.h"
#include "dialogs/message_dialogs.h"
#include "device/mi_discovery.h"
#include "stores/saved_credentials.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "stores/workstation_env.h"
#include "hsm/validators.h"
#include "widgets/theme.h"

namespace velkorcon {

HsmPanel::HsmPanel(wxWindow* parent, const HsmHeaderRefs& refs)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel"), header(refs) {
  page = new wxBoxSizer(wxVERTICAL);
  SetSizer(page);
}

HsmPanel::~HsmPanel() = default;

void HsmPanel::LoadCtrls() {
  page->Clear(true);
  topSpace = page->Add(0, 60, 0, wxEXPAND, 0);
  form = new wxGridBagSizer(5, 0);
  form->SetFlexibleDirection(wxBOTH);
  form->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

  auto label = [this](const wxString& text, int row) {
    // At least 150 x 20; a longer translation widens the column instead of
    // being cut.
    auto* item = new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    const wxSize best = item->GetBestSize();
    item->SetMinSize(wxSize(std::max(150, best.GetWidth()), std::max(20, best.GetHeight())));
    form->Add(item, wxGBPosition(row, 0), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL, 5);
    return item;
  };
  const wxString addressTip = _("This field accepts both the numeric IP address and the domain name");
  label(_("IP/Address:"), 0)->SetToolTip(addressTip);
  // No character filter: a key dropped as it is typed saves another host
  // than the one typed. Apply refuses what an address cannot hold, saying so.
  address = MakePageField(this, 180, 32, _("IP/Address"), false);
  address->SetToolTip(addressTip);
  form->Add(address, wxGBPosition(0, 1), wxGBSpan(1, 1), wxALL, 5);
  search = MakePageButton(this, _("Search HSM ..."), 150, 28);
  form->Add(search, wxGBPosition(0, 2), wxGBSpan(1, 1), wxALL, 5);
  label(_("User:"), 1);
  user = MakePageField(this, 180, 32, _("User"), false);
  form->Add(user, wxGBPosition(1, 1), wxGBSpan(1, 1), wxALL, 5);
  label(_("Password:"), 2);
  password = MakePageField(this, 180, 32, _("Password"), true);
  form->Add(password, wxGBPosition(2, 1), wxGBSpan(1, 1), wxALL, 5);
  listSpaces[0] = form->Add(0, 10, wxGBPosition(3, 0), wxGBSpan(1, 1), wxALL, 5);

  loadBalance = new wxCheckBox(this, wxID_ANY, _("Load Balance"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "checkBox");
  loadBalance->SetToolTip(_("Enables load balance"));
  form->Add(loadBalance, wxGBPosition(4, 1), wxGBSpan(1, 1), wxALL | wxEXPAND, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  addEntry = MakePageButton(this, "+", 30, 30);
  removeEntry = MakePageButton(this, "-", 30, 30);
  buttons->Add(addEntry, 0, 0, 0);
  buttons->Add(9, 0, 0, 0, 0);
  buttons->Add(removeEntry, 0, 0, 0);
  form->Add(buttons, wxGBPosition(5, 1), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  grid = new wxGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "grid");
  grid->CreateGrid(0, 1);
  grid->SetRowLabelSize(0);
  grid->SetColLabelSize(0);
  grid->SetColSize(0, 180);
  grid->EnableEditing(true);
  grid->SetDefaultCellBackgroundColour(IsDarkTheme() ? *wxBLACK : wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
  grid->SetDefaultCellTextColour(IsDarkTheme() ? *wxWHITE : *wxBLACK);
  // Four rows high whatever the list holds; more scroll.
  grid->SetMinSize(wxSize(180 + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X), 4 * grid->GetDefaultRowSize() + 2));
  form->Add(grid, wxGBPosition(6, 1), wxGBSpan(4, 1), wxALL | wxEXPAND, 5);

  suspensionLabel = label(_("Suspension time (segs):"), 10);
  suspensionLabel->SetToolTip(_("Time an entry from the balance list will be removed if not responding"));
  suspension = MakePageField(this, 180, 32, _("Suspension time (segs)"), false);
  form->Add(suspension, wxGBPosition(10, 1), wxGBSpan(1, 1), wxALL, 5);
  listSpaces[1] = form->Add(0, 10, wxGBPosition(11, 0), wxGBSpan(1, 1), wxALL, 5);
  test = MakePageButton(this, _("Test Connection"));
  form->Add(test, wxGBPosition(12, 1), wxGBSpan(1, 2), wxALL, 5);

  page->Add(form, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  page->Add(0, 10, 0, wxEXPAND, 0);
  apply = MakePageButton(this, _("Apply"));
  AddApplyRow(page, apply);
  bottomSpace = page->GetItem(page->GetItemCount() - 1);
  Layout();

  address->Bind(wxEVT_TEXT, &HsmPanel::OnAddressChanged, this);
  user->Bind(wxEVT_TEXT, &HsmPanel::OnUserChanged, this);
  password->Bind(wxEVT_TEXT, &HsmPanel::OnPasswordChanged, this);
  suspension->Bind(wxEVT_TEXT, &HsmPanel::OnSuspensionChanged, this);
  loadBalance->Bind(wxEVT_CHECKBOX, &HsmPanel::OnLoadBalanceToggle, this);
  search->Bind(wxEVT_BUTTON, &HsmPanel::OnSearchHsm, this);
  test->Bind(wxEVT_BUTTON, &HsmPanel::OnTestConnection, this);
  apply->Bind(wxEVT_BUTTON, &HsmPanel::OnApply, this);
  addEntry->Bind(wxEVT_BUTTON, &HsmPanel::OnAddEntry, this);
  removeEntry->Bind(wxEVT_BUTTON, &HsmPanel::OnRemoveEntry, this);
  grid->Bind(wxEVT_GRID_EDITOR_CREATED, &HsmPanel::OnGridEditorCreated, this);
  grid->Bind(wxEVT_GRID_CELL_CHANGED, &HsmPanel::OnGridCellChanged, this);
  ApplyPageTheme(this, true);
}

void HsmPanel::ShowBalanceControls(bool show) {
  for (wxWindow* window : {static_cast<wxWindow*>(addEntry), static_cast<wxWindow*>(removeEntry),
                           static_cast<wxWindow*>(grid), static_cast<wxWindow*>(suspensionLabel),
                           static_cast<wxWindow*>(suspension)}) {
    window->Show(show);
  }
  // With the list's controls the page is taller: the blank rows above and
  // below shrink so that Apply stays inside the window at its first size.
  if (topSpace != nullptr) topSpace->AssignSpacer(0, show ? 10 : 60);
  if (bottomSpace != nullptr) bottomSpace->AssignSpacer(0, show ? 10 : 50);
  for (wxSizerItem* space : listSpaces)
    if (space != nullptr) space->AssignSpacer(0, show ? 0 : 10);
}

void HsmPanel::RefreshCtrls() {
  if (apply == nullptr) return;
  HsmPageState state = ReadHsmPageState();
  entries = state.entries;
  rows = state.rows;
  lists = state.lists;
  FillGridFromList();
  loadBalance->SetValue(state.load_balance);
  ShowBalanceControls(state.load_balance);
  address->SetValue(WxText(state.address));
  address->Enable(!state.address_is_balance);
  user->SetValue(WxText(state.user));
  password->SetValue(WxText(state.password.view()));
  suspension->SetValue(WxText(state.suspension));
  listEdited = false;
  SetPageSynced(state.synced);
  FitPage();
}

void HsmPanel::SetPageSynced(bool synced) {
  apply->SetEnabled(!synced);
  test->SetEnabled(synced && StoredHsmCredentialComplete());
}

// The whole page against what is stored: one field typed back to its
// stored value leaves Apply on while another change (a server added, the
// switch) is still unapplied.
bool HsmPanel::PageMatchesStored() {
  if (listEdited) return false;
  if (loadBalance->IsChecked() != LoadBalanceSwitchOn()) return false;
  // With load balancing on the field shows the switch, not an address.
  if (address->IsEnabled() && Utf8(address->GetValue()) != GetStoredHsmAddress()) return false;
  if (Utf8(user->GetValue()) != StoredHsmUserPart()) return false;
  if (Utf8(suspension->GetValue()) != StoredSuspensionTime()) return false;
  const vq::SecureString stored = StoredHsmPassword();
  const vq::SecureString typed = ReadSecret(password);
  return typed.view() == stored.view();
}

void HsmPanel::OnAddressChanged(wxCommandEvent& event) {
  SetPageSynced(PageMatchesStored());
  event.Skip();
}

void HsmPanel::OnUserChanged(wxCommandEvent& event) {
  SetPageSynced(PageMatchesStored());
  event.Skip();
}

void HsmPanel::OnPasswordChanged(wxCommandEvent& event) {
  SetPageSynced(PageMatchesStored());
  event.Skip();
}

void HsmPanel::OnSuspensionChanged(wxCommandEvent& event) {
  SetPageSynced(PageMatchesStored());
  event.Skip();
}

void HsmPanel::OnLoadBalanceToggle(wxCommandEvent& event) {
  ShowBalanceControls(loadBalance->IsChecked());
  FitPage();
  SetPageSynced(PageMatchesStored());
  event.Skip();
}

// The page grows and shrinks with the list's controls: the scrolling holder
// it sits in learns its new size, or the controls below the old one are
// cut with no scroll bar to reach them.
void HsmPanel::FitPage() {
  Layout();
  if (auto* holder = dynamic_cast<wxScrolledWindow*>(GetParent())) {
    holder->Layout();
    holder->FitInside();
  }
}

void HsmPanel::OnSearchHsm(wxCommandEvent&) {
  BusyCursor busy;
  if (!DiscoverHsm()) return;
  address->SetValue(WxText(record.address));
  // Kept per serial, which a typed address has none of (a root-level line nobody reads).
  if (!record.serial.empty()) WriteSetting("IP", record.serial, record.address);
}

bool HsmPanel::DiscoverHsm() { return ChooseHsmAddress(this, &record); }

void HsmPanel::OnTestConnection(wxCommandEvent&) {
  BusyCursor busy;
  RunHsmCallTest();
}

// The fields' texts as typed, refused with words before anything is
// written when one holds a character its setting cannot keep.
bool HsmPanel::FieldsRefused() {
  // The row being typed is taken as it stands, with the others.
  ReadGridIntoList();
  std::string refusal;
  // With load balancing on the field shows the switch, not an address.
  if (address->IsEnabled())
    refusal = FieldCharacterRefusal(Tr("IP/Address"), Utf8(address->GetValue()), FieldText::kHost);
  if (refusal.empty()) refusal = FieldCharacterRefusal(Tr("User"), Utf8(user->GetValue()), FieldText::kHsmUser);
  size_t row = 0;
  if (refusal.empty()) {
    refusal = ListRowsRefusal(lists, rows, &row);
    // The refused row is the current one, shown whole: "-" removes it, a
    // key edits it.
    if (!refusal.empty() && row < static_cast<size_t>(grid->GetNumberRows())) {
      grid->SetGridCursor(static_cast<int>(row), 0);
      grid->MakeCellVisible(static_cast<int>(row), 0);
    }
  }
  if (refusal.empty()) return false;
  wxMessageBox(WxText(refusal + "\n\n" + Tr("Nothing was written.")), _("Wrong format"), wxOK | wxICON_WARNING,
               this);
  return true;
}

void HsmPanel::OnApply(wxCommandEvent&) {
  if (FieldsRefused()) return;
  HsmApplyInput input;
  input.entries = entries;
  input.lists = lists;
  for (const LoadBalanceRow& row : rows)
    if (!row.address.empty()) input.rows.push_back(row);
  input.load_balance = loadBalance->IsChecked();
  input.address_field = Utf8(address->GetValue());
  input.user = Utf8(user->GetValue());
  input.password = ReadSecret(password);
  input.suspension = Utf8(suspension->GetValue());
  const HsmApplyResult result = ApplyHsmSettings(input);
  if (result.suspension_refused) {
    wxMessageBox(WxText(SettingFieldRefusal(Tr("Suspension time (segs)"), kSuspensionSetting)), _("Error"),
                 wxOK | wxICON_ERROR, this);
    return;
  }
  if (!result.refusal.empty()) {
    wxMessageBox(WxText(result.refusal), _("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  if (!result.applied) return;
  // What the writers said on the way goes into the click's one box.
  const wxString notes = result.notes.empty() ? wxString() : "\n\n" + wxString::FromUTF8(result.notes);
  if (result.missing_ip) {
    wxMessageBox(_("No IP address found in the load balance list, please add at least one") + notes,
                 _("Missing IP"), wxOK | wxICON_WARNING, this);
    return;
  }
  // The rows now point into the files as this Apply wrote them.
  entries.clear();
  rows.clear();
  LoadLoadBalanceList(&entries, &lists, &rows);
  FillGridFromList();
  listEdited = false;
  if (WxText(result.address_field) != address->GetValue()) address->SetValue(WxText(result.address_field));
  address->Enable(result.address_enabled);
  SetPageSynced(true);
  // The header's refresh logs in with what was applied: it is the Apply's
  // last step, and a refusal there (an unknown user) was said in its own box.
  if (UpdateHeader(result.effective_address, Utf8(user->GetValue()), input.password.view()) == 0)
    wxMessageBox(_("New Settings have been applied.") + notes, _("Success"), wxOK, this);
  else if (!result.notes.empty())
    // The Apply's notes (a folder not synced, a file's other names, the
    // servers added) under words that hold for each.
    wxMessageBox(WxText(result.notes), _("File saved"), wxOK | wxICON_WARNING, this);
}

int HsmPanel::UpdateHeader(const std::string& where, const std::string& who, std::string_view secret) {
  HsmHeaderUpdate update;
  {
    BusyCursor busy;
    update = RefreshHsmHeader(&record, where, who, secret);
  }
  auto set = [](wxStaticText* label, const std::string& text) {
    if (label != nullptr) label->SetLabel(WxText(text));
  };
  set(header.notice, update.notice);
  set(header.model, update.texts.model);
  set(header.serial, update.texts.serial);
  set(header.firmware, update.texts.firmware);
  set(header.alias, update.texts.alias);
  set(header.remote, update.texts.remote);
  set(header.address, update.texts.address);
  set(header.user, update.texts.user);
  if (header.panel != nullptr) {
    header.panel->Layout();
    header.panel->Refresh();
  }
  if (header.statusBar != nullptr) header.statusBar->SetStatusText(WxText(update.status), 0);
  return update.error;
}

// ---- the list editor ----

void HsmPanel::FillGridFromList() {
  if (grid->GetNumberRows() > 0) grid->DeleteRows(0, grid->GetNumberRows());
  if (rows.size() != entries.size()) {
    rows.clear();
    for (const std::string& entry : entries) rows.push_back({entry, -1, -1});
  }
  for (const LoadBalanceRow& row : rows) {
    grid->AppendRows(1);
    const int at = grid->GetNumberRows() - 1;
    // An address that is no UTF-8 text would show as an empty cell, which
    // the next Apply would take for a server removed: it shows by its bytes
    // and stays as it is in its file unless its row is removed ("-").
    const std::string shown = LoadBalanceAddressShown(row.address);
    grid->SetCellValue(at, 0, WxText(shown));
    grid->SetReadOnly(at, 0, shown != row.address);
  }
  grid->Show();
}

void HsmPanel::ReadGridIntoList() {
  entries.clear();
  if (grid->IsCellEditControlEnabled()) grid->DisableCellEditControl();
  rows.resize(static_cast<size_t>(grid->GetNumberRows()));
  for (int row = 0; row < grid->GetNumberRows(); ++row) {
    // A row keeps its place in its file whatever its text now says; an
    // emptied one is a server removed.
    const wxString cell = grid->GetCellValue(row, 0);
    LoadBalanceRow& kept = rows[static_cast<size_t>(row)];
    if (!grid->IsReadOnly(row, 0)) kept.address = Utf8(cell);
    if (!kept.address.empty()) entries.push_back(kept.address);
  }
}

void HsmPanel::OnAddEntry(wxCommandEvent&) {
  grid->AppendRows(1);
  rows.resize(static_cast<size_t>(grid->GetNumberRows() - 1));
  rows.push_back(LoadBalanceRow{});
  const int row = grid->GetNumberRows() - 1;
  grid->SetGridCursor(row, 0);
  grid->MakeCellVisible(row, 0);
  grid->SetFocus();
  grid->EnableCellEditControl();
  listEdited = true;
  SetPageSynced(false);
}

void HsmPanel::OnRemoveEntry(wxCommandEvent&) {
  const int row = grid->GetGridCursorRow();
  if (row < 0 || row >= grid->GetNumberRows()) {
    wxMessageBox(_("Please select an ip."), _("ERROR"), wxOK | wxICON_INFORMATION, this);
    return;
  }
  grid->DeleteRows(row);
  if (static_cast<size_t>(row) < rows.size()) rows.erase(rows.begin() + row);
  listEdited = true;
  SetPageSynced(false);
}

void HsmPanel::OnGridEditorCreated(wxGridEditorCreatedEvent& event) {
  // No character filter on the cell either: a key dropped as it is typed
  // would write another server than the one typed. Apply refuses what a
  // server's address cannot hold, saying so (FieldsRefused).
  event.Skip();
}

void HsmPanel::OnGridCellChanged(wxGridEvent& event) {
  // The cell keeps what was typed, whatever it holds: a refused text is
  // said whole on Apply, never taken back here.
  listEdited = true;
  SetPageSynced(false);
  event.Skip();
}

}  // namespace velkorcon
