// SPDX-License-Identifier: Apache-2.0
#include "provider/container_dialog.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/app.h>
#include <wx/utils.h>

#include "cloud/cloud_client.h"
#include "hsm/busy_cursor.h"
#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "stores/csp_config.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace velkorcon {
namespace {

constexpr int kLoadingTickMs = 100;
constexpr int kStatusLingerMs = 5000;

// The partition's keys as the last load found them; one container dialog
// exists at a time (it is modal) and only it reads them.
HsmCertList& HsmKeyList() {
  static HsmCertList list;
  return list;
}

std::string Utf8Of(const wxString& text) { return std::string(text.utf8_str()); }

}  // namespace

ContainerDlg::ContainerDlg(wxWindow* parent, bool cloud, const wxString& cloudToken)
    : wxDialog(parent, wxID_ANY, _("Containers"), wxDefaultPosition, wxSize(800, 500),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER),
      token(cloudToken),
      timer(this),
      cloudMode(cloud),
      lightAlternate(220, 220, 220),
      darkAlternate(wxColour(0, 0, 0).ChangeLightness(130)) {
  mainSizer = new wxBoxSizer(wxVERTICAL);
  mainSizer->Add(0, 10, 0, 0, 0);
  gridSizer = new wxBoxSizer(wxVERTICAL);
  grid = new wxGrid(this, wxID_ANY, wxDefaultPosition, wxSize(650, 200), wxBORDER_SIMPLE);
  grid->CreateGrid(0, 3, wxGrid::wxGridSelectCells);
  grid->SetRowLabelSize(0);
  grid->SetDefaultCellOverflow(false);
  grid->SetColLabelValue(kContainerNameColumn, _("Container"));
  grid->SetColLabelValue(kSignatureKeyColumn, _("Signature Key"));
  grid->SetColLabelValue(kExchangeKeyColumn, _("Encryption Key"));
  grid->SetColSize(kContainerNameColumn, 250);
  grid->SetColSize(kSignatureKeyColumn, 199);
  grid->SetColSize(kExchangeKeyColumn, 199);
  gridSizer->Add(grid, 1, wxEXPAND | wxLEFT | wxRIGHT, 30);
  buttonSizer = new wxBoxSizer(wxHORIZONTAL);
  addButton = new wxButton(this, wxID_ANY, _("Add"), wxDefaultPosition, wxSize(180, 30));
  deleteButton = new wxButton(this, wxID_ANY, _("Delete"), wxDefaultPosition, wxSize(180, 30));
  closeButton = new wxButton(this, wxID_ANY, _("Close"), wxDefaultPosition, wxSize(180, 30));
  buttonSizer->Add(addButton, 0, wxALL, 5);
  buttonSizer->Add(80, 0, 0, 0, 0);
  buttonSizer->Add(deleteButton, 0, wxALL, 5);
  gridSizer->Add(buttonSizer, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  mainSizer->Add(gridSizer, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 10);
  mainSizer->Add(0, 20, 0, 0, 0);
  mainSizer->Add(closeButton, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  statusBar = new wxStatusBar(this, wxID_ANY, wxSTB_SIZEGRIP);
  statusBar->SetFieldsCount(2);
  // The status line belongs at the dialog's foot, its size grip in the
  // corner, whatever the dialog's height.
  mainSizer->AddStretchSpacer(1);
  mainSizer->Add(statusBar, 0, wxEXPAND | wxTOP, 5);
  gauge = new wxGauge(statusBar, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
  SetSizer(mainSizer);
  Layout();
  PlaceGauge();
  statusBar->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    PlaceGauge();
    event.Skip();
  });
  if (IsDarkTheme()) {
    const wxColour surface = DarkSurface(110);
    SetBackgroundColour(surface);
    SetForegroundColour(*wxWHITE);
    grid->SetDefaultCellBackgroundColour(surface);
    grid->SetLabelBackgroundColour(surface);
    grid->SetDefaultCellTextColour(*wxWHITE);
    grid->SetLabelTextColour(*wxWHITE);
    for (wxButton* button : {addButton, deleteButton, closeButton}) {
      button->SetBackgroundColour(darkAlternate);
      button->SetForegroundColour(*wxWHITE);
    }
  }
  grid->Bind(wxEVT_GRID_CELL_CHANGING, &ContainerDlg::OnCellChanging, this);
  grid->Bind(wxEVT_GRID_EDITOR_SHOWN, &ContainerDlg::OnEditorShown, this);
  grid->Bind(wxEVT_GRID_EDITOR_HIDDEN, &ContainerDlg::OnEditorHidden, this);
  addButton->Bind(wxEVT_BUTTON, &ContainerDlg::OnAdd, this);
  deleteButton->Bind(wxEVT_BUTTON, &ContainerDlg::OnDelete, this);
  closeButton->Bind(wxEVT_BUTTON, &ContainerDlg::OnCloseButton, this);
  Bind(wxEVT_CLOSE_WINDOW, &ContainerDlg::OnClose, this);
  Bind(wxEVT_THREAD, &ContainerDlg::OnKeysLoaded, this);
  Bind(wxEVT_TIMER, &ContainerDlg::OnTimer, this);
  StartLoading();
}

ContainerDlg::~ContainerDlg() {
  // The worker fills this dialog's members: it must be over before they go.
  {
    wxCriticalSectionLocker lock(section);
    stopRequested = true;
  }
  WaitForWorker();
  timer.Stop();
}

void ContainerDlg::WaitForWorker() {
  if (GetThread() == nullptr || !GetThread()->IsRunning()) return;
  // The worker may be waiting on a silent HSM for a whole receive time-out:
  // the wait for it is an HSM wait like any other, so the windows go on
  // painting and the main window's close box still asks. A message of the
  // listing reaches this thread as a call the worker waits for, which runs
  // during such a wait.
  wxThread* worker = GetThread();
  RunHsmWork([worker] { worker->Wait(); });
}

void ContainerDlg::PlaceGauge() {
  wxRect field;
  if (statusBar->GetFieldRect(1, field)) gauge->SetSize(field);
}

void ContainerDlg::StartLoading() {
  closeButton->Disable();
  timer.Start(kLoadingTickMs, wxTIMER_CONTINUOUS);
  if (CreateThread(wxTHREAD_JOINABLE) == wxTHREAD_NO_ERROR) GetThread()->Run();
}

void ContainerDlg::StyleRow(int row) {
  if (row % 2 == 0) return;
  auto* attr = new wxGridCellAttr;
  attr->SetBackgroundColour(IsDarkTheme() ? darkAlternate : lightAlternate);
  grid->SetRowAttr(row, attr);
}

void ContainerDlg::FillGrid() {
  BusyCursor busy;
  containers.clear();
  for (const CspContainer& entry : ListCspContainers(cloudMode))
    containers.push_back({entry.name, entry.signature_key, entry.exchange_key});
  for (const ContainerRow& container : containers) {
    grid->AppendRows(1);
    const int row = grid->GetNumberRows() - 1;
    // No character filter: a name the provider's file cannot hold is
    // refused whole, saying why (OnCellChanging).
    grid->SetCellEditor(row, kContainerNameColumn, new wxGridCellAutoWrapStringEditor);
    grid->SetCellRenderer(row, kContainerNameColumn, new wxGridCellAutoWrapStringRenderer);
    grid->SetCellValue(row, kContainerNameColumn, WxText(container.name));
    StyleRow(row);
  }
}

wxThread::ExitCode ContainerDlg::Entry() {
  if (GetThread()->TestDestroy()) return nullptr;
  if (cloudMode) {
    // A failed listing leaves the list empty and editing open; the listing
    // tells the person why itself.
    std::vector<std::string> ids;
    ListCloudKeys(std::string(token.utf8_str()), &ids);
    cloudKeys.Clear();
    for (const std::string& id : ids) cloudKeys.Add(WxText(id));
  } else {
    // Nothing is shown from here: the window thread tells the outcome. The
    // read runs without the lock: a close while the HSM is slow takes the
    // lock to ask the worker to stop, and must not wait for the read to do so.
    const KeyLoadResult result = ReadHsmKeyCertPairs(&HsmKeyList(), false, true);
    wxCriticalSectionLocker lock(section);
    loadResult = result;
    keysLoaded = loadResult == KeyLoadResult::kLoaded;
    if (stopRequested) return nullptr;
  }
  // Named, the end waits for an HSM work the window is waiting for.
  auto* done = new wxThreadEvent(wxEVT_THREAD, wxID_ANY);
  done->SetEventObject(this);
  wxQueueEvent(this, done);
  return nullptr;
}

void ContainerDlg::OnKeysLoaded(wxThreadEvent&) {
  {
    wxCriticalSectionLocker lock(section);
    if (stopRequested) return;
  }
  gauge->SetValue(0);
  timer.Stop();
  timer.StartOnce(kStatusLingerMs);
  statusBar->SetStatusText(_("Finished loading keys"), 0);
  closeButton->Enable();
  loadOver = true;
  UpdateEditability();
  if (grid->IsCellEditControlShown()) {
    // A name typed while the listing ended keeps its editor and every key
    // typed into it: renewing the editors now would drop the one in use,
    // and with it the rest of the name and its hidden event.
    editorsPending = true;
  } else {
    SetupEditors();
    FillKeyColumns();
  }
  if (!cloudMode) ReportKeyLoadResult(loadResult);
}

void ContainerDlg::OnTimer(wxTimerEvent&) {
  if (timer.IsOneShot()) {
    statusBar->Hide();
    Layout();
    return;
  }
  statusBar->SetStatusText("\t" + _("Loading Keys"), 0);
  gauge->Pulse();
}

// Until the listing ends the grid takes edits as it was opened; after it,
// only when the keys could be read.
bool ContainerDlg::EditingAllowed() const { return cloudMode || !loadOver || keysLoaded; }

void ContainerDlg::UpdateEditability() {
  if (cloudMode) return;
  grid->EnableEditing(keysLoaded);
  addButton->Enable(keysLoaded);
  deleteButton->Enable(keysLoaded && !grid->IsCellEditControlShown());
}

void ContainerDlg::RefreshKeyChoices() {
  keyChoices.Clear();
  if (cloudMode) {
    keyChoices = cloudKeys;
    return;
  }
  // A failed load leaves the previous load's list behind: offer none of it.
  if (!keysLoaded) return;
  for (const HsmKeyRecord& key : HsmKeyList().keys)
    if (!key.name.empty()) keyChoices.Add(WxText(key.name));
}

void ContainerDlg::SetupEditors() {
  RefreshKeyChoices();
  for (int row = 0; row < grid->GetNumberRows(); ++row) {
    grid->SetCellEditor(row, kSignatureKeyColumn, new wxGridCellChoiceEditor(keyChoices, false));
    grid->SetCellEditor(row, kExchangeKeyColumn, new wxGridCellChoiceEditor(keyChoices, false));
    // No character filter: a name the provider's file cannot hold is
    // refused whole, saying why (OnCellChanging).
    grid->SetCellEditor(row, kContainerNameColumn, new wxGridCellAutoWrapStringEditor);
    grid->SetCellRenderer(row, kContainerNameColumn, new wxGridCellAutoWrapStringRenderer);
  }
}

ContainerRow ContainerDlg::RowAt(int row) const {
  return {Utf8Of(grid->GetCellValue(row, kContainerNameColumn)), Utf8Of(grid->GetCellValue(row, kSignatureKeyColumn)),
          Utf8Of(grid->GetCellValue(row, kExchangeKeyColumn))};
}

void ContainerDlg::FillKeyColumns() {
  // Each row shows its own container's key ids as the file holds them now.
  std::vector<ContainerRow> rows;
  for (int row = 0; row < grid->GetNumberRows(); ++row) rows.push_back(RowAt(row));
  RefreshContainerKeys(&rows, cloudMode);
  for (int row = 0; row < grid->GetNumberRows(); ++row) {
    grid->SetCellValue(row, kSignatureKeyColumn, WxText(rows[static_cast<size_t>(row)].signature_key));
    grid->SetCellValue(row, kExchangeKeyColumn, WxText(rows[static_cast<size_t>(row)].exchange_key));
  }
}

void ContainerDlg::OnCellChanging(wxGridEvent& event) {
  const int row = event.GetRow();
  const int column = event.GetCol();
  ContainerRow changed = RowAt(row);
  if (!ApplyContainerCellChange(&changed, column, Utf8Of(event.GetString()), cloudMode)) {
    event.Veto();
    return;
  }
  if (column != kExchangeKeyColumn) grid->SetCellValue(row, kExchangeKeyColumn, WxText(changed.exchange_key));
  // The grid takes the new text once this handler returns; the editors and
  // the key cells are renewed after that.
  CallAfter([this] {
    SetupEditors();
    FillKeyColumns();
  });
  event.Skip();
}

void ContainerDlg::OnEditorShown(wxGridEvent& event) {
  deleteButton->Disable();
  event.Skip();
}

void ContainerDlg::OnEditorHidden(wxGridEvent& event) {
  deleteButton->Enable(EditingAllowed());
  if (editorsPending) {
    editorsPending = false;
    // After the grid has taken the cell's text.
    CallAfter([this] {
      SetupEditors();
      FillKeyColumns();
    });
  }
  event.Skip();
}

void ContainerDlg::OnAdd(wxCommandEvent&) {
  grid->AppendRows(1);
  const int row = grid->GetNumberRows() - 1;
  StyleRow(row);
  grid->SetCellValue(row, kContainerNameColumn, WxText(NewContainerName()));
  SetupEditors();
  grid->SetGridCursor(row, kContainerNameColumn);
  grid->EnableCellEditControl();
}

void ContainerDlg::OnDelete(wxCommandEvent&) {
  const int row = grid->GetGridCursorRow();
  if (row < 0 || row >= grid->GetNumberRows()) {
    Ui().ShowMessage(Utf8Of(_("Please select a container.")), Utf8Of(_("ERROR")), MessageKind::kInfo);
    return;
  }
  DeleteContainerRow(Utf8Of(grid->GetCellValue(row, kContainerNameColumn)), cloudMode);
  grid->DeleteRows(row, 1);
}

void ContainerDlg::OnCloseButton(wxCommandEvent&) { Close(); }

void ContainerDlg::OnClose(wxCloseEvent&) {
  {
    wxCriticalSectionLocker lock(section);
    stopRequested = true;
  }
  WaitForWorker();
  timer.Stop();
  if (IsModal())
    EndModal(wxID_CANCEL);
  else
    Hide();
}

}  // namespace velkorcon
