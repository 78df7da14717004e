// SPDX-License-Identifier: Apache-2.0
// container_dialog.h - "Containers": the CryptoAPI provider's key containers
// of one section of its file, each with its signature and exchange key
// chosen among the keys that exist (the HSM partition's asymmetric keys, or
// the cloud service's keys). Every accepted change is written at once. The
// keys are loaded by a worker thread while the dialog is up.
#ifndef VELKORCON_CONTAINER_DIALOG_H
#define VELKORCON_CONTAINER_DIALOG_H

#include <wx/dialog.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <vector>

#include "provider/container_rows.h"
#include "hsm/hsm_key_cert_pairs.h"

class wxBoxSizer;
class wxButton;
class wxGauge;
class wxGrid;
class wxGridEvent;
class wxStatusBar;
class wxThreadEvent;

namespace velkorcon {

class ContainerDlg : public wxDialog, public wxThreadHelper {
 public:
  ContainerDlg(wxWindow* parent, bool cloud, const wxString& token);
  ~ContainerDlg() override;

  // Reads the section's containers and fills the name column.
  void FillGrid();

  // For the tests: the grid, the buttons and the status line.
  wxGrid* GetGrid() const { return grid; }
  wxButton* GetAddButton() const { return addButton; }
  wxButton* GetDeleteButton() const { return deleteButton; }
  wxButton* GetCloseButton() const { return closeButton; }
  wxStatusBar* GetStatusBar() const { return statusBar; }
  const wxArrayString& GetKeyChoices() const { return keyChoices; }

 protected:
  wxThread::ExitCode Entry() override;

 private:
  void StartLoading();
  void WaitForWorker();
  void OnCellChanging(wxGridEvent& event);
  void OnEditorShown(wxGridEvent& event);
  void OnEditorHidden(wxGridEvent& event);
  void OnAdd(wxCommandEvent& event);
  void OnDelete(wxCommandEvent& event);
  void OnCloseButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnKeysLoaded(wxThreadEvent& event);
  void OnTimer(wxTimerEvent& event);
  bool EditingAllowed() const;
  void UpdateEditability();
  void SetupEditors();
  void RefreshKeyChoices();
  void FillKeyColumns();
  void StyleRow(int row);
  void PlaceGauge();
  ContainerRow RowAt(int row) const;

  wxBoxSizer* mainSizer = nullptr;
  wxBoxSizer* gridSizer = nullptr;
  wxBoxSizer* buttonSizer = nullptr;
  wxGrid* grid = nullptr;
  wxButton* closeButton = nullptr;
  wxButton* deleteButton = nullptr;
  wxButton* addButton = nullptr;
  wxArrayString keyChoices;
  wxArrayString cloudKeys;
  wxString token;
  std::vector<ContainerRow> containers;
  wxStatusBar* statusBar = nullptr;
  wxGauge* gauge = nullptr;
  wxTimer timer;
  bool cloudMode;
  wxColour lightAlternate;
  wxColour darkAlternate;
  bool keysLoaded = false;
  // The listing ended while a name was being typed: the editors are renewed
  // once its editor closes, not under it.
  bool editorsPending = false;
  bool loadOver = false;
  bool stopRequested = false;
  KeyLoadResult loadResult = KeyLoadResult::kLoaded;
  wxCriticalSection section;
};

}  // namespace velkorcon

#endif  // VELKORCON_CONTAINER_DIALOG_H
