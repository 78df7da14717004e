// SPDX-License-Identifier: Apache-2.0
// hsm_panel.h - the "HSM" page: which HSM the workstation's library,
// PKCS#11 module, engine and CryptoAPI provider use and as which user, the
// load-balance list, discovery and the connection test. Rebuilt on every
// showing; its Apply refreshes the main window's header.
#ifndef VELKORCON_HSM_PANEL_H
#define VELKORCON_HSM_PANEL_H

#include <wx/panel.h>

#include <string>
#include <string_view>
#include <vector>

#include "device/mi_client.h"
#include "stores/workstation_env.h"

class wxBoxSizer;
class wxCheckBox;
class wxCommandEvent;
class wxGrid;
class wxGridBagSizer;
class wxGridEditorCreatedEvent;
class wxGridEvent;
class wxSizerItem;
class wxStaticText;
class wxStatusBar;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;

// The pieces of the main window's header that the page sets (not owned).
struct HsmHeaderRefs {
  wxWindow* panel = nullptr;
  wxStaticText* notice = nullptr;
  wxStaticText* model = nullptr;
  wxStaticText* serial = nullptr;
  wxStaticText* firmware = nullptr;
  wxStaticText* alias = nullptr;
  wxStaticText* remote = nullptr;
  wxStaticText* address = nullptr;
  wxStaticText* user = nullptr;
  wxStatusBar* statusBar = nullptr;
};

class HsmPanel : public wxPanel {
 public:
  HsmPanel(wxWindow* parent, const HsmHeaderRefs& header);
  ~HsmPanel() override;

  void LoadCtrls();
  void RefreshCtrls();
  void SetPageSynced(bool synced);
  // The code of the header refresh's failed read or login (said already), or 0.
  int UpdateHeader(const std::string& address, const std::string& user, std::string_view password);
  // The discovery dialogs; true when the identity record holds an HSM to use.
  bool DiscoverHsm();

  // The list editor.
  void FillGridFromList();
  void ReadGridIntoList();

 private:
  void OnAddressChanged(wxCommandEvent& event);
  void OnUserChanged(wxCommandEvent& event);
  void OnPasswordChanged(wxCommandEvent& event);
  void OnSuspensionChanged(wxCommandEvent& event);
  void OnLoadBalanceToggle(wxCommandEvent& event);
  void OnSearchHsm(wxCommandEvent& event);
  void OnTestConnection(wxCommandEvent& event);
  void OnApply(wxCommandEvent& event);
  void OnAddEntry(wxCommandEvent& event);
  void OnRemoveEntry(wxCommandEvent& event);
  void OnGridEditorCreated(wxGridEditorCreatedEvent& event);
  void OnGridCellChanged(wxGridEvent& event);
  void ShowBalanceControls(bool show);
  bool PageMatchesStored();
  bool FieldsRefused();
  void FitPage();

  wxCustomTextCtrl* address = nullptr;
  wxCustomTextCtrl* user = nullptr;
  wxCustomTextCtrl* password = nullptr;
  wxCustomTextCtrl* suspension = nullptr;
  wxStaticText* suspensionLabel = nullptr;
  wxCheckBox* loadBalance = nullptr;
  wxGrid* grid = nullptr;
  wxCustomButton* addEntry = nullptr;
  wxCustomButton* removeEntry = nullptr;
  wxCustomButton* search = nullptr;
  wxCustomButton* test = nullptr;
  wxCustomButton* apply = nullptr;
  std::vector<std::string> entries;
  // One per grid row, in the grid's order: where each row was read (a row
  // added has none), and the files as the refresh read them.
  std::vector<LoadBalanceRow> rows;
  LoadBalanceShown lists;
  bool listEdited = false;
  // The blank rows that shrink while the list's controls show.
  wxSizerItem* topSpace = nullptr;
  wxSizerItem* bottomSpace = nullptr;
  wxSizerItem* listSpaces[2] = {nullptr, nullptr};  // a row added, removed or changed since the list was read
  MIClient record;
  HsmHeaderRefs header;
  wxBoxSizer* page = nullptr;
  wxGridBagSizer* form = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_HSM_PANEL_H
