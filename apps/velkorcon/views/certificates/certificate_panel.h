// SPDX-License-Identifier: Apache-2.0
// certificate_panel.h - "Certificates in HSM": the partition's certificates
// page by page (read through the HSM work runner), whether each one's key and
// certificate object are in the HSM and whether it sits in the user's
// personal certificate store linked to its HSM key; Open, Enable and
// Disable from the list's context menu; Import of PFX/P12 files.
#ifndef VELKORCON_CERTIFICATE_PANEL_H
#define VELKORCON_CERTIFICATE_PANEL_H

#include <wx/bmpbuttn.h>
#include <wx/dataview.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "certificates/cert_store_helpers.h"
#include "certificates/certificate_page.h"
#include "cloud/cloud_account.h"
#include "device/mi_client.h"
#include "hsm/hsm_keys.h"

class wxBoxSizer;

namespace velkorcon {

class wxCustomButton;

class CertificatePanel : public wxPanel {
 public:
  enum { kIdOpen = 20001, kIdEnable, kIdDisable, kIdEnableAll, kIdDisableAll, kIdUploadToCloud, kIdChangeProvider };

  CertificatePanel(wxWindow* parent, MIClient& miClient, CloudAccount& cloudAccount);
  ~CertificatePanel() override;

  // Reads the partition from its first name as an HSM work, behind the
  // progress dialog; returns once the page shows the result.
  void StartLoading();
  // Empties the rows, then RefreshRows.
  void ReloadRows();
  void RefreshRows();

  // The page's width in which every header of its list shows whole, in the
  // running language; `parent` hosts the list it is measured on for a moment.
  static int WholeHeadersWidth(wxWindow* parent);

  // For the tests.
  wxDataViewListCtrl* GetList() const { return list; }
  wxStaticText* GetPageLabel() const { return pageLabel; }
  wxBitmapButton* GetPreviousButton() const { return previousButton; }
  wxBitmapButton* GetNextButton() const { return nextButton; }
  const std::vector<CertificateRow>& GetRows() const { return rows; }
  bool IsLoading() const { return loading; }
  // The enabled state the context menu gives its entries for the selected
  // row: open, enable, disable.
  void MenuStates(bool* open, bool* enable, bool* disable);
  void EnableSelected();
  void DisableSelected();
  // Import's work after its two dialogs: the file read, the key and
  // certificate imported to the HSM, the personal store's copy linked to the
  // key. True, and said, only when every step succeeded; a copy that failed
  // after the HSM took the import is said with what the HSM now holds.
  bool ImportPfx(const std::string& path, const std::string& password, const std::string& key_name);

  // ---- the cloud side (certificate_panel_cloud.cpp) ----
  // Links the page's certificates to the cloud keys the service holds for
  // their public keys; they join the cloud store.
  void MatchCloudKeys();
  void OpenCertificateReport();
  // `cloud`: link through the cloud provider with the row's cloud key.
  void EnableRowCertificate(int row, bool cloud);
  bool IsInCloudStore(const std::string& thumbprint) const;
  void SetCloudCellCode(const std::string& thumbprint);
  void RemoveRowsOfThumbprint(const std::string& thumbprint);
  int FindRowOfThumbprint(const std::string& thumbprint) const;
  // Whether the context menu of the selected row offers the provider change.
  bool OffersProviderChange();
  const std::vector<HsmCertRecord>& GetCloudMatches() const { return cloudMatches; }
  // The opener of the report's web page; the default browser unless a test sets one.
  void SetReportOpener(std::function<void(const std::string&)> opener) { reportOpener = std::move(opener); }

 private:
  // Opens the personal store for one operation and closes it again, unless
  // it was already open.
  class PersonalStoreScope {
   public:
    explicit PersonalStoreScope(std::unique_ptr<CertStore>* store);
    ~PersonalStoreScope();
    PersonalStoreScope(const PersonalStoreScope&) = delete;
    PersonalStoreScope& operator=(const PersonalStoreScope&) = delete;

   private:
    std::unique_ptr<CertStore>* store_;
    bool opened_;
  };
  static void TellNoSelection();

  void OnItemActivated(wxDataViewEvent& event);
  void OnContextMenu(wxDataViewEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnIdle(wxIdleEvent& event);
  void OnImport(wxCommandEvent& event);
  void OnIssue(wxCommandEvent& event);
  void OnRefresh(wxCommandEvent& event);
  void OnEnable(wxCommandEvent& event);
  void OnDisable(wxCommandEvent& event);
  void OnOpen(wxCommandEvent& event);
  void ShowLoaded();
  void OnPreviousPage(wxCommandEvent& event);
  void OnNextPage(wxCommandEvent& event);
  void OnEnableAll(wxCommandEvent& event);
  void OnDisableAll(wxCommandEvent& event);
  void OnUploadToCloud(wxCommandEvent& event);
  void OnChangeProvider(wxCommandEvent& event);
  bool IsOnPage(const std::string& thumbprint);
  bool IsInWindowsStore(const std::string& thumbprint);
  void OfferCloudImport(const CertRef& certificate, const std::string& key_name);

  // The "Loading" box of a wait; the main window stays enabled.
  void ShowProgress();
  void CloseProgress();
  void ShowPageChange(CertLoadResult result);
  // Tells what a read of the pager left out: no session, no listing,
  // objects that could not be read, or a connection that failed part-way.
  // `page_move`: the result of a move or a re-paging, not of a load.
  void SayLoadResult(CertLoadResult result, bool page_move);
  void FitListHeight();
  void FitColumns();
  void ApplyListColours();
  void FillList();
  int SelectedRow() const;
  wxString Cell(int row, int column) const;
  void SetWindowsCellCode(const std::string& thumbprint, bool clear);
  // One box naming the keys whose certificate links the rows could not repair.
  // `files`: the file layer's failures while the links were made, said in
  // the same box, or alone under `filesCaption` when every link was made.
  void TellFailedLinks(const std::string& files, const std::string& filesCaption);
  void SetCellText(int row, int column, const std::string& text);
  // The key provider and container cells of the row that shows `thumbprint`.
  void SetKeyCells(const std::string& thumbprint, const std::string& provider, const std::string& container);
  bool TopLevelMaximized() const;
  wxBitmap CodeBitmap(const std::string& code) const;

  MIClient& miClient;
  CloudAccount& cloudAccount;
  std::string hsmSerial;

  CertificatePager pager;
  std::vector<CertificateRow> rows;
  std::unique_ptr<CertStore> viewStore;
  std::unique_ptr<CertStore> pageStore;
  std::unique_ptr<CertStore> cloudStore;
  std::unique_ptr<CertStore> personalStore;  // open during one operation only
  std::vector<HsmCertRecord> cloudMatches;
  std::function<void(const std::string&)> reportOpener;
  bool cloudImported = false;

  wxBoxSizer* mainSizer = nullptr;
  wxBoxSizer* listSizer = nullptr;
  wxDataViewListCtrl* list = nullptr;
  wxStaticText* pageLabel = nullptr;
  wxBitmapButton* previousButton = nullptr;
  wxBitmapButton* nextButton = nullptr;
  wxCustomButton* importButton = nullptr;
  wxCustomButton* issueButton = nullptr;
  wxCustomButton* refreshButton = nullptr;
  wxBitmap cellBitmaps[4];
  wxProgressDialog* progress = nullptr;

  // Set on the window thread before the load's work starts and read by it.
  std::string loadFirmware;
  int loadRows = 0;
  bool loadMaximized = false;
  CertLoadResult loadResult = CertLoadResult::kLoaded;
  bool loading = false;
  bool resized = false;
  bool reloadRequested = false;
  // Certificates whose failed link was said: the loads that retry it do
  // not say it again.
  std::set<std::string> toldLinkFailures;
};

}  // namespace velkorcon

#endif  // VELKORCON_CERTIFICATE_PANEL_H
