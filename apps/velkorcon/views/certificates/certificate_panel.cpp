// SPDX-License-Identifier: Apache-2.0
#include "certificates/certificate_panel.h"

#include <algorithm>

#include <wx/filedlg.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include "widgets/accessible.h"
#include "hsm/busy_cursor.h"
#include "hsm/validators.h"
#include "hsm/hsm_work.h"
#include "certificates/cert_issue_dialog.h"
#include "stores/cert_store.h"
#include "certificates/certificate_disable.h"
#include "certificates/certificate_view_dialog.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "provider/csp_dialogs.h"
#include "widgets/custom_button.h"
#include "certificates/date_renderer.h"
#include "certificates/pkcs12_import.h"
#include "dialogs/hsm_error_dialog.h"
#include "hsm/hsm_error.h"
#include "stores/catalogue.h"
#include "hsm/hsm_keys.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "widgets/text_fit.h"
#include "widgets/theme.h"
#include "hsm/user_interaction.h"

namespace velkorcon {
namespace {

// Shows the HSM's certificates as a paged table and runs the commands on the selected one. The
// pager reads a page from the HSM, the page's certificates go into in-memory stores, rows are
// built by comparing them with the personal store, and the list is filled from those rows.
// Clearing the rows is what makes the next refresh rebuild them, and a separate request flag makes
// it read the HSM first. While the loading flag is set, paging and refresh clicks are refused.
// Commands find their certificate by the fingerprint in the row, and open the personal store only
// for their own duration.
const int kColumnWidths[kCertificateColumns] = {160, 70, 70, 70, 110, 140, 140, 160, 100, 100, 140};
// The list's margin in the page, and the page's around the list's sizer.
constexpr int kListMargin = 10;
constexpr int kPageMargin = 5;
// What FitColumns keeps free beside the columns.
constexpr int kColumnSlack = 4;
// Single selection is part of the contract: the commands work on the one row that SelectedRow
// gives.
constexpr long kListStyle =
    wxDV_SINGLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES | wxDV_ROW_LINES | wxDV_VARIABLE_LINE_HEIGHT;
// Indexed by a cell's code less one, as CodeBitmap reads it: code "1" is the first picture and
// code "4" the last.
const char* const kCellPictures[4] = {"cell_key.png", "cell_cert.png", "cell_cert_key.png", "cell_cert_grey_key.png"};

// The list's columns, titled in the running language; the cloud's two are
// hidden until an account is in use.
void AppendColumns(wxDataViewListCtrl* list) {
  const int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE | wxDATAVIEW_COL_REORDERABLE;
  // The text columns name no model index, so the order of these calls sets it, while the picture
  // and date columns name theirs. The order must therefore agree with the kCol constants and
  // kColumnWidths, because FillList pushes a row's values by index.
  list->AppendTextColumn(_("Issued to"), wxDATAVIEW_CELL_INERT, kColumnWidths[0], wxALIGN_LEFT, flags);
  list->AppendBitmapColumn(_("HSM"), kColHsm, wxDATAVIEW_CELL_INERT, kColumnWidths[1], wxALIGN_CENTER, flags);
  list->AppendBitmapColumn(_("Windows"), kColWindows, wxDATAVIEW_CELL_INERT, kColumnWidths[2], wxALIGN_CENTER, flags);
  list->AppendBitmapColumn(_("Cloud"), kColCloud, wxDATAVIEW_CELL_INERT, kColumnWidths[3], wxALIGN_CENTER, flags);
  list->GetColumn(kColCloud)->SetHidden(true);
  auto* renderer = new MyCustomDateColumnRenderer();
  // The type given here is the one the list's store keeps for the column; FillList supplies a
  // wxDateTime for it.
  list->AppendColumn(new wxDataViewColumn(_("Expiration date"), renderer, kColExpiration, kColumnWidths[4],
                                          wxALIGN_CENTER, flags),
                     "datetime");
  const wxString texts[] = {_("HSM private key"), _("Cloud Private Key (id / label)"), _("Key provider"),
                            _("Container"), _("Fingerprint"), _("Object in HSM")};
  // The titles start at kColHsmKey, so texts[0] belongs to that column and the array needs one
  // entry for each column from there to the end.
  for (int column = kColHsmKey; column < kCertificateColumns; ++column) {
    list->AppendTextColumn(texts[column - kColHsmKey], wxDATAVIEW_CELL_INERT, kColumnWidths[column], wxALIGN_LEFT,
                           flags);
  }
  list->GetColumn(kColCloudKey)->SetHidden(true);
}

}  // namespace

// Opens the personal store only when nobody further out has, and remembers which was the case.
// Scopes can therefore nest: the one in MenuStates finds the store that OnContextMenu opened and
// leaves it open. A failed open leaves the pointer empty, so users of the store must allow for
// null.
CertificatePanel::PersonalStoreScope::PersonalStoreScope(std::unique_ptr<CertStore>* store)
    : store_(store), opened_(!*store) {
  if (opened_) *store_ = vq::platform::OpenPersonalCertStore();
}

// Only the scope that opened the store closes it; an inner scope closing it would leave the outer
// one's code with a null store.
CertificatePanel::PersonalStoreScope::~PersonalStoreScope() {
  if (opened_) store_->reset();
}

// Builds the controls and ties the events, but reads nothing from the HSM: the table stays empty
// until StartLoading runs or a reload is requested.
CertificatePanel::CertificatePanel(wxWindow* parent, MIClient& miClient, CloudAccount& cloudAccount)
    : wxPanel(parent, wxID_ANY),
      miClient(miClient),
      cloudAccount(cloudAccount),
      hsmSerial(miClient.serial),
      viewStore(vq::platform::OpenMemoryCertStore()),
      pageStore(vq::platform::OpenMemoryCertStore()),
      cloudStore(vq::platform::OpenMemoryCertStore()) {
  SetName("CertificatePanel");
  for (int i = 0; i < 4; ++i) cellBitmaps[i] = ScalePicture(kCellPictures[i], 15);

  list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(800, 465), kListStyle);
  list->SetName("certificates");
  // The initial size is no floor: the page follows the window down, and
  // its rows per page with it.
  list->SetMinSize(wxSize(-1, 120));
  AppendColumns(list);
  FitColumnsToTitles(list);
  // FitListHeight counts on this same height of 30 for each row; change the two together.
  list->SetRowHeight(30);
  list->SetBackgroundColour(IsDarkTheme() ? DarkSurface(110) : *wxWHITE);

  previousButton = new wxBitmapButton(this, wxID_ANY, ScalePicture("chevron_left.png", 20), wxDefaultPosition,
                                      wxDefaultSize, wxBU_EXACTFIT);
  SetAccessible(previousButton, AccessibleRole::kPushButton, "<");
  previousButton->SetToolTip("<");
  nextButton = new wxBitmapButton(this, wxID_ANY, ScalePicture("chevron_right.png", 20), wxDefaultPosition,
                                  wxDefaultSize, wxBU_EXACTFIT);
  // The message about a lost connection calls this button ">", so its accessible name and tooltip
  // have to stay the same as in that text.
  SetAccessible(nextButton, AccessibleRole::kPushButton, ">");
  nextButton->SetToolTip(">");
  pageLabel = new wxStaticText(this, wxID_ANY, "1");
  pageLabel->SetName("page");

  importButton = MakePageButton(this, _("Import"));
  importButton->SetToolTip(_("Import a certificate in the PFX/P12 format to the Tessel"));
  issueButton = MakePageButton(this, _("Issue via CA"));
  issueButton->SetToolTip(_("Use this to issue A3 certificates"));
  refreshButton = MakePageButton(this, _("Refresh"));
  refreshButton->SetToolTip(_("This button will refresh the table connecting to the HSM"));

  mainSizer = new wxBoxSizer(wxVERTICAL);
  mainSizer->Add(0, 6);
  auto* buttons = new wxGridBagSizer(1, 4);
  buttons->Add(importButton, wxGBPosition(0, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->Add(issueButton, wxGBPosition(0, 2), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->Add(refreshButton, wxGBPosition(0, 3), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->SetFlexibleDirection(wxBOTH);
  mainSizer->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  listSizer = new wxBoxSizer(wxVERTICAL);
  listSizer->Add(list, 1, wxEXPAND | wxALL, kListMargin);
  auto* paging = new wxBoxSizer(wxHORIZONTAL);
  paging->Add(previousButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  paging->Add(pageLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  paging->Add(nextButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  listSizer->Add(paging, 0, wxALIGN_RIGHT | wxALL, 5);
  mainSizer->Add(listSizer, 1, wxEXPAND | wxALL, kPageMargin);
  SetSizer(mainSizer);

  list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &CertificatePanel::OnItemActivated, this);
  list->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &CertificatePanel::OnContextMenu, this);
  // A resize is handled in two steps: OnSize only notes it, and OnIdle re-pages afterwards.
  // Dragging the window's edge thus does not start HSM work for each size event.
  Bind(wxEVT_SIZE, &CertificatePanel::OnSize, this);
  Bind(wxEVT_IDLE, &CertificatePanel::OnIdle, this);
  importButton->Bind(wxEVT_BUTTON, &CertificatePanel::OnImport, this);
  issueButton->Bind(wxEVT_BUTTON, &CertificatePanel::OnIssue, this);
  refreshButton->Bind(wxEVT_BUTTON, &CertificatePanel::OnRefresh, this);
  // The menu commands are bound on the panel because OnContextMenu pops the menu up on the panel,
  // not on the list.
  Bind(wxEVT_MENU, &CertificatePanel::OnEnable, this, kIdEnable);
  Bind(wxEVT_MENU, &CertificatePanel::OnDisable, this, kIdDisable);
  Bind(wxEVT_MENU, &CertificatePanel::OnOpen, this, kIdOpen);
  Bind(wxEVT_MENU, &CertificatePanel::OnEnableAll, this, kIdEnableAll);
  Bind(wxEVT_MENU, &CertificatePanel::OnDisableAll, this, kIdDisableAll);
  Bind(wxEVT_MENU, &CertificatePanel::OnUploadToCloud, this, kIdUploadToCloud);
  Bind(wxEVT_MENU, &CertificatePanel::OnChangeProvider, this, kIdChangeProvider);
  previousButton->Bind(wxEVT_BUTTON, &CertificatePanel::OnPreviousPage, this);
  nextButton->Bind(wxEVT_BUTTON, &CertificatePanel::OnNextPage, this);
  previousButton->Disable();
  ApplyPageTheme(this, true);
}

// A progress box that is still open goes with the panel.
CertificatePanel::~CertificatePanel() { CloseProgress(); }

// ---- loading ----

void CertificatePanel::ShowProgress() {
  // An earlier box is closed first, since the single pointer would otherwise lose it and leave it
  // on the screen.
  CloseProgress();
  // The first load and a page move wait inside an HSM work, which already
  // holds the page's input: a box that holds every window would leave the
  // main window's close box unanswered for the whole wait.
  progress = new wxProgressDialog(_("Loading"), _("\tLoading certificates"), 100, this, wxPD_AUTO_HIDE);
  // Even without wxPD_APP_MODAL the progress dialog disables its parent's top-level window, so
  // that window is enabled again here.
  if (wxWindow* top = wxGetTopLevelParent(this); top != nullptr) top->Enable();
  // The work reports no percentage to this box, so it shows movement instead of a value.
  progress->Pulse();
}

// May be called at any time, also with no box open: the pointer is cleared at the end, so a second
// call does nothing.
void CertificatePanel::CloseProgress() {
  if (progress == nullptr) return;
  // Reaching the maximum of 100 with wxPD_AUTO_HIDE hides the box instead of leaving it to wait
  // for its button.
  progress->Update(100, wxEmptyString);
  progress->Destroy();
  progress = nullptr;
}

// The cast is needed only because wxGetTopLevelParent takes a non-const window; nothing is
// changed. A panel without a top-level window counts as not maximized.
bool CertificatePanel::TopLevelMaximized() const {
  const auto* top = dynamic_cast<const wxTopLevelWindow*>(wxGetTopLevelParent(const_cast<CertificatePanel*>(this)));
  return top != nullptr && top->IsMaximized();
}

// Reads the first page anew and shows it. A call during a running load returns at once, and that
// load finishes by itself.
void CertificatePanel::StartLoading() {
  if (loading) return;
  ShowProgress();
  // ShowLoaded only ever turns ">" off, so it has to be on before the load; otherwise a last page
  // reached earlier would leave it off. "<" goes off because a load begins at the first page.
  nextButton->Enable();
  previousButton->Disable();
  // The firmware, rows per page and window state are read from the page before the work begins, so
  // the work itself touches no window.
  loadFirmware = miClient.firmware;
  loadRows = RowsPerPageFor(GetClientSize().y);
  loadMaximized = TopLevelMaximized();
  // The pager belongs to the load until it is over: the work's guard keeps
  // the page's clicks, idle re-paging and deferred calls out meanwhile.
  loading = true;
  // ShowLoaded reads loadResult in the very next statement, so this relies on RunHsmWork returning
  // only when the load is over.
  RunHsmWork([&] { loadResult = pager.Load(loadFirmware, loadRows, loadMaximized, nullptr); });
  ShowLoaded();
}

// Ends the load: says what went wrong, then builds the rows from whatever the pager holds, which
// after a lost connection may be only part of a page.
void CertificatePanel::ShowLoaded() {
  loading = false;
  SayLoadResult(loadResult, false);
  pageLabel->SetLabel(pager.Label());
  // Must be cleared before ReloadRows: with the flag still set, RefreshRows would call
  // StartLoading again and the load would repeat without end.
  reloadRequested = false;
  ReloadRows();
  FitListHeight();
  CloseProgress();
  refreshButton->SetEnabled(true);
  list->Refresh();
  list->Update();
  if (!pager.next_enabled()) nextButton->Disable();
  ApplyListColours();
  Layout();
}

// Asks for a full reload rather than a redraw. With the flag set and the rows cleared, RefreshRows
// goes to StartLoading, and ShowLoaded then comes back through ReloadRows to build the rows.
void CertificatePanel::OnRefresh(wxCommandEvent&) {
  if (loading) return;
  reloadRequested = true;
  ReloadRows();
}

// Puts a load's outcome into words. Results other than the three tested here show no box of this
// method's own. page_move tells a failed step to another page, where the old page stays, from a
// failed load, where the part already read is shown.
void CertificatePanel::SayLoadResult(CertLoadResult result, bool page_move) {
  ReportCertLoadResult(result);
  if (result == CertLoadResult::kListFailed) {
    Ui().ShowMessage(FillIn(Utf8(_("The objects of the HSM %s could not be listed: %s. The page shows none of its "
                                   "certificates.")),
                            {pager.list_address(), HsmErrorCause(pager.list_error())}),
                     Utf8(_("Error")), MessageKind::kError);
  }
  if (result == CertLoadResult::kObjectsUnread) {
    const UnreadObjects& unread = pager.unread();
    Ui().ShowMessage(FillIn(Utf8(_("Not every object of the HSM %s could be read: %s could not (the first, %s: %s). "
                                   "The page shows the others.")),
                            {pager.list_address(), std::to_string(unread.count), unread.first_name,
                             HsmErrorCause(unread.first_error)}),
                     Utf8(_("Error")), MessageKind::kError);
  }
  if (result == CertLoadResult::kConnectionLost) {
    const UnreadObjects& unread = pager.unread();
    // Both texts take the same three values in the same order (HSM address, name of the object
    // being read, cause), so a change to one must keep the placeholders in step with the other.
    const std::string words =
        page_move ? Utf8(_("The connection to the HSM %s failed while %s was read: %s. The page stays as it was; "
                           "\">\" reads the next one again."))
                  : Utf8(_("The connection to the HSM %s failed while %s was read: %s. The page shows what was read "
                           "before it; \">\" reads on from there, and Refresh reads the page again."));
    Ui().ShowMessage(FillIn(words, {pager.list_address(), unread.lost_name, HsmErrorCause(unread.lost_error)}),
                     Utf8(_("Error")), MessageKind::kError);
  }
}

// The common end of every page move and re-paging. Unlike ShowLoaded it sets both buttons from the
// pager, since the page reached may be the first, the last or one between.
void CertificatePanel::ShowPageChange(CertLoadResult result) {
  SayLoadResult(result, true);
  pageLabel->SetLabel(pager.Label());
  ReloadRows();
  FitListHeight();
  previousButton->Enable(pager.previous_enabled());
  nextButton->Enable(pager.next_enabled());
  Layout();
}

void CertificatePanel::OnNextPage(wxCommandEvent&) {
  if (loading) return;
  BusyCursor busy;
  CertLoadResult result = CertLoadResult::kLoaded;
  // There is a further page if names are still unread, or if the pages up to this one hold fewer
  // than the certificates already read. With 10 rows a page and 25 certificates, page 2 gives 20 <
  // 25 and moves on, while page 3 gives 30 and does not. The casts make the product and the
  // comparison unsigned and of full width.
  if (pager.names_remain() ||
      static_cast<size_t>(pager.page_number()) * static_cast<size_t>(pager.rows_per_page()) <
          pager.all().certificates.size()) {
    ShowProgress();
    // While the rows are empty, Cell answers with an empty string, so nothing reads the old page's
    // cells during the move.
    rows.clear();
    RunHsmWork([&] { pager.Next(&result); });
    CloseProgress();
    ShowPageChange(result);
  } else {
    // Nothing further is known to show, so the table stays and only the button follows the pager's
    // answer.
    RunHsmWork([&] { pager.Next(&result); });
    nextButton->Enable(pager.next_enabled());
  }
}

void CertificatePanel::OnPreviousPage(wxCommandEvent&) {
  if (loading) return;
  BusyCursor busy;
  if (pager.page_number() > 1) {
    ShowProgress();
    rows.clear();
    RunHsmWork([&] { pager.Previous(); });
    CloseProgress();
    // Previous hands back no result, so the move is shown as kLoaded, for which SayLoadResult has
    // no box of its own.
    ShowPageChange(CertLoadResult::kLoaded);
  }
  previousButton->Enable(pager.previous_enabled());
  nextButton->Enable();
}

void CertificatePanel::OnSize(wxSizeEvent& event) {
  // Only a mark; Skip lets the sizers still lay the page out for the new size.
  resized = true;
  event.Skip();
}

void CertificatePanel::OnIdle(wxIdleEvent& event) {
  event.Skip();
  // A running load owns the paging state; the first idle after it compares
  // the window state with the one it recorded.
  if (!resized || loading) return;
  // Cleared before the work, so that a resize arriving during it sets the mark again and the next
  // idle re-pages once more. When a load makes the method return above, the mark is kept for
  // later.
  resized = false;
  const bool maximized = TopLevelMaximized();
  CertLoadResult result = CertLoadResult::kLoaded;
  {
    BusyCursor busy;
    // Started by the idle after a resize, not by a click: a person typing
    // or clicking meanwhile keeps every key and click.
    BackgroundHsmWork background;
    // The pager belongs to the re-paging until it is over, as to a load:
    // a click let through meanwhile (">" or Refresh) is refused, never run
    // on a page half made.
    bool repaged = false;
    {
      loading = true;
      // Clears the flag on every way out of the block, an exception included; left set, it would
      // make paging and Refresh refuse every click.
      struct Over {
        bool& loading;
        ~Over() { loading = false; }
      } over{loading};
      repaged = pager.Repaginate(maximized, RowsPerPageFor(GetClientSize().y), &result);
    }
    // Runs after the inner block has cleared the loading flag. When the pager kept its paging, the
    // rows stay as they are and the HSM result is not reported.
    if (repaged) {
      rows.clear();
      ShowPageChange(result);
    }
  }
  // Done for every resize, re-paged or not, because the list's height and column widths depend on
  // the page's size as well as on its rows.
  FitListHeight();
  FitColumns();
}

void CertificatePanel::FitColumns() {
  // A column never gets narrower than its header's title needs (the
  // toolkit's own measure of the header, bold text, padding and sort arrow):
  // when the titles need more than the list's width, the list scrolls.
  std::vector<unsigned> shown;
  std::vector<int> preferred, minimum;
  for (unsigned column = 0; column < list->GetColumnCount(); ++column) {
    wxDataViewColumn* item = list->GetColumn(column);
    // Hidden columns take no width, so the three vectors hold the visible ones only, and shown
    // maps an entry back to its column. With the cloud column at position 3 hidden, entry 3 is
    // column 4, the expiration date.
    if (item->IsHidden()) continue;
    shown.push_back(column);
    // Looked up by model column, not by position, because the person can reorder the columns.
    preferred.push_back(kColumnWidths[item->GetModelColumn()]);
    minimum.push_back(ColumnTitleWidth(item));
  }
  const int available = list->GetClientSize().GetWidth() - kColumnSlack;
  // Before the first layout the list can have no usable width; the columns then keep the widths
  // they have.
  if (available <= 0) return;
  const std::vector<int> widths = FitColumnWidths(preferred, minimum, available);
  for (size_t i = 0; i < shown.size(); ++i) {
    wxDataViewColumn* item = list->GetColumn(shown[i]);
    // Widths that already fit are not set again, which spares the list needless updates.
    if (item->GetWidth() != widths[i]) item->SetWidth(widths[i]);
  }
}

// Tells how wide the page must be for every visible header to show whole. It builds a hidden list
// with the same columns, adds up the title widths and throws the list away.
int CertificatePanel::WholeHeadersWidth(wxWindow* parent) {
  // Measured on a list of the page's own kind: the header's font is the
  // list's, which need not be the parent's.
  auto* probe = new wxDataViewListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(200, 100), kListStyle);
  probe->Hide();
  AppendColumns(probe);
  int width = 0;
  for (unsigned column = 0; column < probe->GetColumnCount(); ++column) {
    wxDataViewColumn* item = probe->GetColumn(column);
    if (!item->IsHidden()) width += ColumnTitleWidth(item);
  }
  // The list's own frame, besides its client area.
  width += probe->GetSize().GetWidth() - probe->GetClientSize().GetWidth();
  probe->Destroy();
  // Beyond the headers and the list's frame this adds 4 + 2 * (10 + 5) = 34 pixels: the slack
  // FitColumns keeps free and the margins on both sides.
  return width + kColumnSlack + 2 * (kListMargin + kPageMargin);
}

void CertificatePanel::FitListHeight() {
  const int count = static_cast<int>(list->GetItemCount());
  // An empty table keeps the limits it had instead of shrinking to a strip.
  if (count == 0) return;
  // 30 for each row, as set by SetRowHeight, and a fixed 45 on top: 10 rows give 345. Using the
  // size as both minimum and maximum pins the list to its rows, whatever share the sizer would
  // give it.
  const wxSize size(GetClientSize().x, 30 * count + 45);
  list->SetMinSize(size);
  list->SetMaxSize(size);
  mainSizer->Layout();
}

void CertificatePanel::ApplyListColours() {
  if (IsDarkTheme()) {
    list->SetBackgroundColour(DarkSurface(110));
    list->SetForegroundColour(*wxWHITE);
    list->SetAlternateRowColour(wxColour(40, 40, 40));
    for (wxBitmapButton* button : {previousButton, nextButton}) {
      button->SetBackgroundColour(DarkSurface(110));
      button->SetForegroundColour(*wxBLACK);
    }
  } else {
    list->SetBackgroundColour(*wxWHITE);
    list->SetForegroundColour(*wxBLACK);
    list->SetAlternateRowColour(*wxWHITE);
    for (wxBitmapButton* button : {previousButton, nextButton}) button->SetBackgroundColour(*wxWHITE);
  }
  list->Refresh();
  previousButton->Refresh();
  nextButton->Refresh();
}

// ---- rows ----

void CertificatePanel::ReloadRows() {
  // Empty rows are the sign for RefreshRows to build them anew; with rows present it would only
  // fill the list again from them.
  rows.clear();
  RefreshRows();
}

// Works in one of three ways: with rows present it just refills the list; with none it builds them
// from the pager's page; and with a reload requested it hands over to StartLoading.
void CertificatePanel::RefreshRows() {
  BusyCursor busy;
  if (rows.empty()) {
    if (reloadRequested) {
      StartLoading();
      // Nothing is left to do here, since the load ends in ShowLoaded, which calls back into this
      // method to build the rows and fill the list.
      return;
    }
    PersonalStoreScope personal(&personalStore);
    // The page's stores must be filled before the rows are built, because BuildCertificateRows
    // reads the page store next to the personal one.
    FillPageStores(pager.page(), pageStore.get(), viewStore.get(), personalStore.get());
    auto said = std::make_unique<CollectFailureReports>();
    rows = BuildCertificateRows(pager.page(), personalStore.get(), pageStore.get());
    // The texts are copied out before the collector is destroyed, and the box comes only after
    // that.
    const std::string files = said->Text();
    const std::string filesCaption = said->Caption();
    said.reset();
    TellFailedLinks(files, filesCaption);
  }
  FillList();
}

// Tells of personal store copies that could not be linked to their keys, once for each fingerprint
// as long as the panel lives. Messages about local files are joined to the same box, so one
// rebuild of the page does not raise two.
void CertificatePanel::TellFailedLinks(const std::string& files, const std::string& filesCaption) {
  std::string failed;
  for (const CertificateRow& row : rows) {
    // The insert both tests and records: its second is false for a fingerprint already told.
    // Linked rows stop at the first test and are not recorded, so a link that fails later is still
    // told.
    if (row.link_result == kStoreLinked || !toldLinkFailures.insert(row.cells[kColFingerprint]).second) continue;
    failed += (failed.empty() ? "" : "; ") + row.cells[kColHsmKey] + " (" +
              StoreCopyCause(row.link_result, false, nullptr, row.link_code) + ")";
  }
  // With no new link failure, the messages about files still have to be shown, on their own.
  if (failed.empty()) {
    if (!files.empty()) ReportFailureText(files, filesCaption);
    return;
  }
  std::string words = FillIn(Utf8(_("The personal store's copies of the certificates of these keys on the HSM %s "
                                    "could not be linked to them: %s.")),
                             {GetCspHost(), failed});
  if (!files.empty()) words += "\n\n" + files;
  Ui().ShowMessage(words, Utf8(_("Error")), MessageKind::kError);
}

// Any other code, the empty one included, gives an empty bitmap, which leaves the cell blank.
wxBitmap CertificatePanel::CodeBitmap(const std::string& code) const {
  if (code == "1") return cellBitmaps[0];
  if (code == "2") return cellBitmaps[1];
  if (code == "3") return cellBitmaps[2];
  if (code == "4") return cellBitmaps[3];
  return wxBitmap();
}

void CertificatePanel::FillList() {
  list->DeleteAllItems();
  for (const CertificateRow& row : rows) {
    wxVector<wxVariant> values;
    // The values must be pushed in model column order, one for each column, with the variant type
    // that column was made with: a bitmap, a date or text.
    for (int column = 0; column < kCertificateColumns; ++column) {
      const std::string& text = row.cells[column];
      if (column >= kColHsm && column <= kColCloud) {
        wxVariant picture;
        picture << CodeBitmap(text);
        values.push_back(picture);
      } else if (column == kColExpiration) {
        wxDateTime date;
        // A text that is not a day/month/year date, such as an empty one, becomes an invalid
        // wxDateTime, so the row still gets a value of the column's type.
        if (!date.ParseFormat(WxText(text), "%d/%m/%Y")) date = wxDateTime();
        values.push_back(wxVariant(date));
      } else {
        values.push_back(wxVariant(WxText(text)));
      }
    }
    list->AppendItem(values);
  }
}

int CertificatePanel::SelectedRow() const { return list->GetSelectedRow(); }

// Reads the text the list shows, not the one in rows: SetKeyCells changes only the list, so rows
// may still hold the earlier provider and container. A row out of range, such as -1 for no
// selection, gives an empty string.
wxString CertificatePanel::Cell(int row, int column) const {
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) return wxString();
  wxVariant value;
  list->GetValue(value, static_cast<unsigned>(row), static_cast<unsigned>(column));
  return value.GetString();
}

void CertificatePanel::SetCellText(int row, int column, const std::string& text) {
  // The row is put back whole: GTK's accessible cells keep the text they
  // had when a single value changes in place.
  const unsigned index = static_cast<unsigned>(row);
  // Deleting the row drops its selection, so it is noted first and restored on the new row;
  // commands that follow read the selected row.
  const bool selected = list->GetSelectedRow() == row;
  wxVector<wxVariant> values;
  for (unsigned c = 0; c < static_cast<unsigned>(kCertificateColumns); ++c) {
    wxVariant value;
    list->GetValue(value, index, c);
    values.push_back(static_cast<int>(c) == column ? wxVariant(WxText(text)) : value);
  }
  list->DeleteItem(index);
  list->InsertItem(index, values);
  if (selected) list->SelectRow(index);
}

void CertificatePanel::SetKeyCells(const std::string& thumbprint, const std::string& provider,
                                   const std::string& container) {
  // Found again by what it holds: the list may have been rebuilt since the
  // operation read its row.
  const int row = FindRowOfThumbprint(thumbprint);
  // The certificate may no longer be on the page shown; then there is nothing to update.
  if (row < 0) return;
  SetCellText(row, kColKeyProvider, provider);
  SetCellText(row, kColContainer, container);
}

// Sets or clears the personal store's picture, in rows and in the list alike, so that a later
// FillList shows the same. Code "2" gives the second picture and an empty code a blank cell.
void CertificatePanel::SetWindowsCellCode(const std::string& thumbprint, bool clear) {
  for (size_t i = 0; i < rows.size(); ++i) {
    // The loop does not stop at the first match: several rows can carry the same fingerprint, and
    // each one gets the picture.
    if (rows[i].cells[kColFingerprint] != thumbprint) continue;
    rows[i].cells[kColWindows] = clear ? "" : "2";
    wxVariant picture;
    picture << CodeBitmap(rows[i].cells[kColWindows]);
    list->SetValue(picture, static_cast<unsigned>(i), kColWindows);
  }
}

// ---- context menu and its commands ----

void CertificatePanel::MenuStates(bool* open, bool* enable, bool* disable) {
  *open = true;
  *enable = *disable = false;
  const int row = SelectedRow();
  // Without a selected row only Open stays allowed, as set above.
  if (row < 0) return;
  const std::string thumbprint = Utf8(Cell(row, kColFingerprint));
  // A row with neither an HSM key nor a cloud key has nothing to link to a local copy, so it can
  // only be opened.
  if (Cell(row, kColHsmKey).empty() && Cell(row, kColCloudKey).empty()) return;
  PersonalStoreScope personal(&personalStore);
  const bool onPage = FindCertificateBySha1Text(pageStore.get(), thumbprint).has_value();
  // A certificate already in the personal store can be enabled only while its container cell is
  // empty, that is, held but without a key shown, and disabled only if this page has it. One not
  // held there can be enabled if the page store or the cloud store has it, and cannot be disabled.
  if (FindCertificateBySha1Text(personalStore.get(), thumbprint)) {
    *enable = Cell(row, kColContainer).empty();
    *disable = onPage;
  } else {
    *enable = onPage || FindCertificateBySha1Text(cloudStore.get(), thumbprint).has_value();
  }
}

void CertificatePanel::OnContextMenu(wxDataViewEvent& event) {
  if (SelectedRow() < 0) return;
  // Opened here so that MenuStates works on the same store and it stays open until the menu has
  // been dealt with.
  PersonalStoreScope personal(&personalStore);
  bool open = false, enable = false, disable = false;
  MenuStates(&open, &enable, &disable);
  wxMenu menu;
  menu.Append(kIdOpen, _("Open"));
  menu.Append(kIdEnable, _("Enable"));
  menu.Append(kIdDisable, _("Disable"));
  menu.Enable(kIdOpen, open);
  menu.Enable(kIdEnable, enable);
  menu.Enable(kIdDisable, disable);
  if (OffersProviderChange()) menu.Append(kIdChangeProvider, _("Change to HSM Provider"));
  const wxPoint at = event.GetPosition();
  // The event's position is relative to the list, while PopupMenu wants it relative to the panel,
  // so it goes through screen coordinates. With the list at (15, 60) in the panel, a click at
  // (100, 40) becomes (115, 100). The default position is passed on as it is, which places the
  // menu at the mouse pointer.
  PopupMenu(&menu, at == wxDefaultPosition ? wxDefaultPosition : list->ClientToScreen(at) - ClientToScreen({0, 0}));
}

// Copies the selected certificate from the page store into the personal store, linked to its HSM
// key. Everything that went wrong is said in one box, and the row is then updated from what the
// store really holds.
void CertificatePanel::EnableSelected() {
  const int row = SelectedRow();
  if (row < 0) return;
  PersonalStoreScope personal(&personalStore);
  const std::string thumbprint = Utf8(Cell(row, kColFingerprint));
  const std::string key = Utf8(Cell(row, kColHsmKey));
  std::optional<CertRef> onPage = FindCertificateBySha1Text(pageStore.get(), thumbprint);
  if (!onPage) return;
  // Has to be asked before the add, after which the certificate could be found in either case;
  // StoreCopyCause needs to know which copy was there before.
  const bool alreadyHeld = FindCertificateByEncoding(personalStore.get(), onPage->cert.der).has_value();
  // The provider's file's refusal is part of this operation's one box.
  auto said = std::make_unique<CollectFailureReports>();
  const int added = AddCertificateToStore(*onPage, key, personalStore.get(), false);
  const std::string files = said->Text();
  const std::string filesCaption = said->Caption();
  said.reset();
  // An empty cause means success. A store that could not be opened takes precedence over the add's
  // own result.
  if (const std::string cause = StoreCopyCause(personalStore ? added : kStoreNotOpened, alreadyHeld,
                                               personalStore.get(), LastAssociationCode());
      !cause.empty()) {
    // Recorded as told, so the next rebuild of the page does not report the same link failure
    // again.
    toldLinkFailures.insert(thumbprint);
    std::string words = FillIn(Utf8(_("Enabling the certificate of the key %s on the HSM %s failed: %s.")),
                               {key, GetCspHost(), cause});
    if (!files.empty()) words += "\n\n" + files;
    // The HSM answers before the first local write: what exists is known.
    if (added == kStoreNotAssociated || added == kStoreAttributesUnread || added == kStoreNoHsmSession ||
        added == kStoreContainerBlocked) {
      words += "\n\n" + Utf8(_("Nothing was kept: the personal store and the provider's file are as they were."));
    } else if (added == kStoreHalfAssociated || added == kStoreKeyMetadataUnknown) {
      words += "\n\n" + FillIn(Utf8(_("The personal store and the provider's file were not changed. Enabling the "
                                        "certificate of the key %s again completes its association on the HSM.")),
                                 {key});
    } else if (added == kStoreAssociationUnknown) {
      words += "\n\n" + FillIn(Utf8(_("The certificate may have been associated with the key %s on the HSM. The "
                                        "personal store and the provider's file were not changed.")),
                                 {key});
    }
    Ui().ShowMessage(words, Utf8(_("Error")), MessageKind::kError);
  } else if (!files.empty()) {
    ReportFailureText(files, filesCaption);
  }
  // Looked up again whatever the outcome: a copy that is in the store despite a failure still
  // shows its picture, with the container and provider read back from it.
  if (std::optional<CertRef> stored = FindCertificateBySha1Text(personalStore.get(), thumbprint)) {
    SetWindowsCellCode(thumbprint, false);
    std::string container, provider;
    GetCertKeyContainer(*stored, &container, &provider);
    SetKeyCells(thumbprint, provider, container);
  }
}

// Removes the selected certificate's local use through DisableCertificate and updates the row by
// its outcome. Without a copy in the personal store there is nothing to do.
void CertificatePanel::DisableSelected() {
  const int row = SelectedRow();
  if (row < 0) return;
  PersonalStoreScope personal(&personalStore);
  const std::string thumbprint = Utf8(Cell(row, kColFingerprint));
  std::optional<CertRef> stored = FindCertificateBySha1Text(personalStore.get(), thumbprint);
  if (!stored) return;
  const DisableOutcome outcome = DisableCertificate(personalStore.get(), stored->cert.thumbprint,
                                                    Utf8(Cell(row, kColHsmKey)), Utf8(Cell(row, kColContainer)),
                                                    GetCspHost());
  // Either the error or the notes are shown, not both: notes belong to a disabling that succeeded.
  if (!outcome.disabled) Ui().ShowMessage(outcome.error, Utf8(_("Error")), MessageKind::kError);
  else if (!outcome.notes.empty()) ReportFailureText(outcome.notes, outcome.notes_caption);
  if (outcome.disabled) SetWindowsCellCode(thumbprint, true);
  // Goes by its own flag, apart from the outcome above: the provider and container cells are
  // emptied only when the container is gone.
  if (outcome.container_gone) SetKeyCells(thumbprint, "", "");
}

void CertificatePanel::TellNoSelection() {
  Ui().ShowMessage(Utf8(_("Please select a certificate.")), Utf8(_("ERROR")), MessageKind::kInfo);
}

void CertificatePanel::OnEnable(wxCommandEvent&) {
  if (SelectedRow() < 0) return TellNoSelection();
  EnableSelected();
}

void CertificatePanel::OnDisable(wxCommandEvent&) {
  if (SelectedRow() < 0) return TellNoSelection();
  DisableSelected();
}

void CertificatePanel::OnOpen(wxCommandEvent&) {
  const int row = SelectedRow();
  if (row < 0) return TellNoSelection();
  // Found in viewStore rather than the personal store, so a certificate can be opened whether or
  // not it is enabled.
  ShowCertificateByThumbprint(this, viewStore.get(), Utf8(Cell(row, kColFingerprint)));
}

void CertificatePanel::OnItemActivated(wxDataViewEvent&) {
  const int row = SelectedRow();
  if (row < 0) return;
  ShowCertificateByThumbprint(this, viewStore.get(), Utf8(Cell(row, kColFingerprint)));
}

void CertificatePanel::OnIssue(wxCommandEvent&) {
  // Made on the heap, so it has to be destroyed by hand once ShowModal returns. The table is not
  // reloaded afterwards; Refresh does that.
  auto* dialog = new CertIssue(this, hsmSerial);
  dialog->CentreOnParent();
  dialog->ShowModal();
  dialog->Destroy();
}

// ---- import ----

void CertificatePanel::OnImport(wxCommandEvent&) {
  wxFileDialog files(this, _("Select Certificate File"), wxEmptyString, wxEmptyString,
                     _("PFX and P12 files (*.pfx;*.p12)|*.pfx;*.p12"), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (files.ShowModal() == wxID_CANCEL) return;
  PFXInfo info(this, files.GetPath());
  info.CentreOnParent(wxBOTH);
  if (info.ShowModal() != wxID_OK) return;
  std::string password(info.password.view());
  ImportPfx(Utf8(files.GetPath()), password, Utf8(info.name));
  std::fill(password.begin(), password.end(), '\0');
}

// Imports a PKCS#12 file into the HSM, then links its certificate in the personal store. All
// checks of names, file and password come before anything is sent. The return value is true only
// if both parts worked: after a good HSM import whose local copy is not usable it is false, though
// the key and certificate are on the HSM.
bool CertificatePanel::ImportPfx(const std::string& path, const std::string& password, const std::string& key_name) {
  // Checked before the key is made: a certificate name the HSM refuses
  // after it would only take the key back.
  if (const std::string refused =
          HsmKeyNameRefusal(key_name, key_name + (GetPatternCert() == 1 ? "_cer" : "_cert"));
      !refused.empty()) {
    Ui().ShowMessage(refused, Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  std::unique_ptr<CertStore> pfxStore;
  std::optional<CertRef> certificate;
  int readError = 0;
  // Zero means the file could be opened and holds what is needed. Each known refusal below has its
  // own words and ends the import; readError serves only the unreadable case.
  const int opened = OpenPfxFile(path, password, &pfxStore, &certificate, &readError);
  if (opened == kPfxUnreadable) {
    Ui().ShowMessage(Pkcs12UnreadableWords(path, key_name, readError), Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  if (opened == kPfxDamaged) {
    Ui().ShowMessage(FillIn(Utf8(_("The file %s is not a PKCS#12 file, or it is damaged. Nothing was sent to the HSM.")),
                            {path}),
                     Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  if (opened == kPfxNoMac) {
    Ui().ShowMessage(FillIn(Utf8(_("The file %s has no MAC, so its password cannot be checked; export it again with "
                                   "a MAC. Nothing was sent to the HSM.")),
                            {path}),
                     Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  if (opened == kPfxNoKeyOrCertificate) {
    Ui().ShowMessage(FillIn(Utf8(_("The file %s does not hold both a private key and its certificate. Nothing was "
                                   "sent to the HSM.")),
                            {path}),
                     Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  if (opened == kPfxWrongPassword) {
    Ui().ShowMessage(Utf8(_("File password is wrong, please try again.")), Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  // Catches the codes without words of their own, so that no unknown failure reaches the import.
  if (opened != 0) {
    ReportHsmError(std::string(), opened, std::to_string(opened));
    return false;
  }
  // Must be formed exactly as in the check at the top: for the key "office" it is "office_cer"
  // with pattern 1 and "office_cert" otherwise.
  const std::string objectName = key_name + (GetPatternCert() == 1 ? "_cer" : "_cert");
  std::string failure;
  // The import is a changing operation of its own (a quit waits for it).
  const int importedCode = ImportPkcs12OrTakeBack(path, password, key_name, objectName, &failure);
  if (importedCode != 0) {
    // One box: what failed, why, and what the HSM holds now.
    Ui().ShowMessage(failure, Utf8(_("Error")), MessageKind::kError);
    return false;
  }
  // Stays true unless the personal store's copy fails; it decides both the success box and the
  // return value.
  bool whole = true;
  // Files put in place whose folder was not synced: said in the success box.
  std::string notes;
  {
    PersonalStoreScope personal(&personalStore);
    // The new key and certificate are read into the pager's own page, so that FindKeyByPublicKey
    // below has the new key to match against.
    HsmCertList* page = pager.mutable_page();
    // Reads for the page's rows only; the reload below reads them again.
    ReadHsmKeyPublicInfo(page, key_name);
    ReadHsmCertificate(&page->certificates, objectName);
    if (certificate) {
      std::string linkKey = FindKeyByPublicKey(*page, vq::platform::SubjectPublicKeyBits(certificate->cert.der));
      // The key the HSM just took under the person's name, when the read above did not find it.
      if (linkKey.empty()) linkKey = key_name;
      // Asked before the add, for the same reason as in EnableSelected.
      const bool alreadyHeld = FindCertificateByEncoding(personalStore.get(), certificate->cert.der).has_value();
      // The provider's file's refusal is part of this operation's one box.
      auto said = std::make_unique<CollectFailureReports>();
      const int stored = AddCertificateToStore(*certificate, linkKey, personalStore.get(), false);
      const int associated = LastAssociationCode();
      const std::string files = said->Text();
      const std::string filesCaption = said->Caption();
      // Tells plain notes from refusals: notes are joined to the success box, while refusals get a
      // report of their own before it.
      const bool filesNotes = said->NotesOnly();
      said.reset();
      const std::string cause =
          StoreCopyCause(personalStore ? stored : -1, alreadyHeld, personalStore.get(), associated);
      // Here the import itself has worked, so the words say what the HSM now holds as well as why
      // the local copy cannot be used.
      if (!cause.empty()) {
        whole = false;
        toldLinkFailures.insert(certificate->cert.thumbprint);
        std::string words = FillIn(Utf8(_("The certificate was imported to the HSM %s as the key %s and the "
                                          "certificate %s, but its copy in the personal store is not usable: %s.")),
                                   {GetCspHost(), key_name, objectName, cause});
        if (!files.empty()) words += "\n\n" + files;
        Ui().ShowMessage(words, Utf8(_("Error")), MessageKind::kError);
      } else if (filesNotes) {
        notes = files;
      } else if (!files.empty()) {
        ReportFailureText(files, filesCaption);
      }
      // Offered even when the local copy failed, since the HSM import it follows has succeeded.
      OfferCloudImport(*certificate, key_name);
    }
    if (whole) {
      Ui().ShowMessage(WithNotes(Utf8(_("The certificate was imported successfully.")), notes), Utf8(_("OK")),
                       MessageKind::kInfo);
    }
    if (certificate) {
      // kUseExisting keeps a copy that is already there, so importing the same certificate twice
      // does not add a second one.
      pageStore->Add(certificate->cert.der, vq::platform::AddDisposition::kUseExisting, nullptr);
      viewStore->Add(certificate->cert.der, vq::platform::AddDisposition::kUseExisting, nullptr);
    }
  }
  // By now the scope above has ended, so the reload opens the personal store afresh. It happens
  // also after a failed local copy, because the HSM holds new objects either way.
  reloadRequested = true;
  ReloadRows();
  return whole;
}

}  // namespace velkorcon
