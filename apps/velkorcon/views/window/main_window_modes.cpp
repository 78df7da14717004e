// SPDX-License-Identifier: Apache-2.0
// The working modes of the main window: the switch between them, each
// mode's page book and side menu, the page selection and the side-menu and
// main-screen entries.
#include <wx/bmpbuttn.h>

#include <algorithm>
#include <functional>

#include <wx/busyinfo.h>
#include <wx/dcmemory.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/utils.h>

#include "widgets/accessible.h"
#include "hsm/busy_cursor.h"
#include "device/cmd_panel.h"
#include "widgets/console_widgets.h"
#include "stores/csp_config.h"
#include "provider/csp_panel.h"
#include "widgets/custom_button.h"
#include "device/device_texts.h"
#include "hsm/hsm_session.h"
#include "settings/config_panel.h"
#include "settings/engine_panel.h"
#include "settings/hsm_panel.h"
#include "device/info_panel.h"
#include "stores/cert_store.h"
#include "certificates/certificate_panel.h"
#include "settings/log_panel.h"
#include "settings/pkcs11_panel.h"
#include "transfer/launcher.h"
#include "window/main_window.h"

#include "device/first_boot_wiz.h"
#include "dialogs/message_dialogs.h"
#include "device/net_panel.h"
#include "device/remote_auth.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"
#include "widgets/theme.h"
#include "hsm/validators.h"
#include "widgets/page_parts.h"

namespace velkorcon {
namespace {


// One row ties a page's place in its mode's book to the side-menu button that opens it. A
// main-screen button reads the HSM's identity where its mode needs it and calls SwitchMode, which
// drops the old header, menu and pages, builds those of the new mode and selects a first page.
// From then on a side-menu click refreshes its page, and the rows lead from the button's id to the
// page index and back to the picture drawn as selected. The index must therefore equal the
// position at which the Create...Pages method adds the page.
struct PageEntry {
  int mode;
  int index;
  int id;
  const char* label;  // null: the device-management entry, labelled by model
};
// wxTRANSLATE only marks a string for the catalogue, since a constexpr table is fixed before a
// language is loaded; readers pass the label through wxGetTranslation. The order of the kModeLocal
// rows is also the order of the local menu, because AddLocalMenuEntries walks the table.
constexpr PageEntry kPageEntries[] = {
    {kModeDevice, 0, kIdDeviceEntry, nullptr},
    {kModeDevice, 1, kIdNetworkEntry, wxTRANSLATE("Network Settings")},
    {kModeDevice, 2, kIdInfoEntry, wxTRANSLATE("HSM Information")},
    {kModeCertificates, 0, kIdCertificatesEntry, wxTRANSLATE("Certificates")},
    {kModeLocal, 0, kIdHsmEntry, wxTRANSLATE("HSM")},
    {kModeLocal, 1, kIdSessionEntry, wxTRANSLATE("Session")},
    {kModeLocal, 2, kIdLogEntry, wxTRANSLATE("Log")},
    {kModeLocal, 3, kIdCspEntry, wxTRANSLATE("MS CAPI")},
    {kModeLocal, 4, kIdPkcs11Entry, wxTRANSLATE("PKCS#11")},
    {kModeLocal, 5, kIdEngineEntry, wxTRANSLATE("Engine")},
};

// The stored console login split at the first at sign.
StoredLogin StoredConsoleLogin(vq::SecureString* password) {
  std::string name;
  vq::SecureString secret;
  if (!LoadSecret(kHsmUserTarget, &name, &secret)) name.clear();
  if (password != nullptr) *password = std::move(secret);
  return SplitStoredUser(name);
}

// The provider takes the console's stored login only when it lacks one of
// its own and the store gives a whole login: a refused or empty store must
// leave the provider's settings as they are.
void FillProviderFromConsoleLogin() {
  if (!SecretStoreUsable()) return;
  // One missing value of the three is enough to go on, and then all three are replaced together,
  // so that host, user and password belong to the same login.
  if (!GetCspHost().empty() && !GetCspUser().empty() && !GetCspPassword().empty()) return;
  vq::SecureString password;
  const StoredLogin login = StoredConsoleLogin(&password);
  if (login.address.empty() || login.user.empty()) return;
  ConfigureCspForHsm(login.address, login.user, password.view());
}

// Declared ahead because RedrawSideMenu calls it before its definition; the unnamed namespace
// reopened further down is the same one.
void SelectEntryOf(MainWindow* window, int mode, int index, const std::function<void(int, const wxString&)>& draw,
                   const wxString& deviceLabel);

// The side menu and its entries never take the keyboard focus.
void KeepOutOfTabOrder(wxWindow* window) { window->DisableFocusFromKeyboard(); }

}  // namespace

// Stands in for the null label in kPageEntries: the wording depends on the connected model, which
// is known only at run time.
wxString MainWindow::DeviceEntryLabel() const {
  return miClient.portable ? _("Tessel Management") : _("Remote HSM Management");
}

// The three buttons must exist before this runs. The login-ended handler set at the end keeps this
// window's pointer, so it must not be called once the window is gone.
void MainWindow::BindModeEntries() {
  // The management interface's TLS client, once for the run.
  MiInitTlsContext();
  deviceButton->Bind(wxEVT_BUTTON, &MainWindow::OnDeviceManagement, this);
  certificatesButton->Bind(wxEVT_BUTTON, &MainWindow::OnCertificatesInHsm, this);
  localButton->Bind(wxEVT_BUTTON, &MainWindow::OnLocalEnvironment, this);
  RemoteAuthHooks hooks;
  hooks.show_authenticated = [](void* parent, const std::string& title, const std::string& message) {
    // The pointer has to have been a wxWindow* when it became void*, as the cast back adjusts
    // nothing. Null is allowed and gives an unscaled 32-pixel side.
    auto* window = static_cast<wxWindow*>(parent);
    // The application's picture at 32 x 32, in the parent's resolution.
    const int side = window != nullptr ? window->FromDIP(32) : 32;
    wxBitmap icon;
    icon.CopyFromIcon(GetAppIcon());
    // The icon goes through a bitmap and an image because only the image can be rescaled. At 200 %
    // display scaling, side is 64.
    const wxBitmap picture(icon.ConvertToImage().Rescale(side, side, wxIMAGE_QUALITY_HIGH));
    CustomMsgDlg dialog(nullptr, picture, WxText(title), WxText(message));
    dialog.ShowModal();
  };
  hooks.run_first_boot = [](void* parent, MIClient* client) {
    // The main window the login started from names the device being set up.
    MainWindow* main = nullptr;
    // Climbs from the parent window until a MainWindow is met. With a null parent or no such
    // ancestor main stays null, and the wizard still runs, only without touching the status bar.
    for (auto* window = static_cast<wxWindow*>(parent); window != nullptr && main == nullptr;
         window = window->GetParent())
      main = dynamic_cast<MainWindow*>(window);
    if (main != nullptr) main->ShowDeviceBeingSetUp(client->address, client->serial);
    FirstBootWiz wizard(static_cast<wxWindow*>(parent), client, nullptr);
    const bool finished = wizard.Run();
    // Runs whether the wizard finished or was left, so the console's own login returns to the
    // status bar in both cases.
    if (main != nullptr) main->RestoreStatusBar();
    return finished;
  };
  SetRemoteAuthHooks(hooks);
  // The device ended the console's login: asked again once, saying so. The
  // portable model's password carries the command on; the other models'
  // custodians authenticate again from the management page.
  SetMiLoginEndedHandler([this](MIClient* record) {
    const wxString words = WxText(LoginEndedWords(record->address, record->portable));
    // Only a portable device can give true here, and only when the login ends in kAuthDone; the
    // other models get false, since their custodians have yet to authenticate.
    if (record->portable) {
      RemoteAuthContext context(this, record);
      context.reason = words.utf8_string();
      return PortableRemoteLogin(&context) == kAuthDone;
    }
    wxMessageBox(words, _("Login ended"), wxOK | wxICON_WARNING, nullptr);
    // The handler may be called for another client record than this window's, and the management
    // page belongs to miClient alone, so the records are compared by address.
    if (record == &miClient && remotePage != nullptr) remotePage->AskCustodiansAgain();
    return false;
  });
}

// ---- main-screen entries ----

void MainWindow::OnDeviceManagement(wxCommandEvent&) {
  BusyCursor busy;
  const StoredLogin login = StoredConsoleLogin(nullptr);
  // An incomplete stored login, or an HSM marked unreachable by an earlier attempt, goes straight
  // to the choice of a device without another read that would have to time out.
  if (login.address.empty() || login.user.empty() || !hsmReachable) {
    hsmReachable = false;
    ChooseAndConnect();
    return;
  }
  const int code = ReadHsmIdentity(&miClient, false);
  if (code != 0) {
    ShowConnectError(code);
    hsmReachable = false;
    ChooseAndConnect();
    return;
  }
  // The user confirms the HSM that answered or asks for another one; an answer that is neither
  // leaves the main screen as it is.
  CustomMessageDialog dialog(nullptr, WxText(login.address), WxText(miClient.serial), WxText(miClient.alias));
  const int answer = dialog.ShowModal();
  if (answer == kChooserConnect) {
    miClient.address = login.address;
    hsmReachable = true;
    // Stops before the address is recorded, so neither the settings nor the IP list gets an entry
    // from a connection whose status could not be read.
    if (!RefreshHsmStatus()) return;
    WriteSetting("IP", miClient.serial, miClient.address);
    AddToIpList(miClient.address, miClient.serial, miClient.model);
    SwitchMode(kModeDevice);
    // The check comes after the switch, so a portable device that fails it is taken back to the
    // main screen from device mode. Other models skip the check through the short circuit.
    if (miClient.portable && !CheckFirstBootAndFirmware()) ReturnToMainScreen();
  } else if (answer == kChooserAnother) {
    BusyCursor again;
    ChooseAndConnect();
  }
}

void MainWindow::OnCertificatesInHsm(wxCommandEvent&) {
  BusyCursor busy;
  // Called only after FillProviderFromConsoleLogin, so a login just copied from the console counts
  // as configured.
  auto missing = [] { return GetCspHost().empty() || GetCspUser().empty() || GetCspPassword().empty(); };
  FillProviderFromConsoleLogin();
  if (missing()) {
    wxMessageBox(_("It is necessary to configure MS CAPI to perform this operation."),
                 _("CSP credentials aren't configured"), wxOK | wxICON_WARNING, nullptr);
    ReturnToMainScreen();
    return;
  }
  // A failed read is no verdict for good (a slow HSM times out once):
  // each click asks again, and a second failure says the HSM is not
  // accessible.
  miClient.address = GetCspHost();
  // Taken before the outcome overwrites hsmReachable, because it picks the message: if the flag
  // was true, a failure shows its own error code; if it was already false, the general "not
  // accessible" text appears.
  const bool reachedBefore = hsmReachable;
  const int code = ReadHsmIdentity(&miClient, true);
  if (code != 0) {
    if (reachedBefore) {
      ShowConnectError(code);
    } else {
      wxMessageBox(_("The HSM is currently not accessible. Please check your HSM connection, ensure the HSM service "
                     "has been started, or configure an accessible HSM"),
                   _("HSM is not accessible. Check connection or service status"), wxOK | wxICON_WARNING, nullptr);
    }
    hsmReachable = false;
    ReturnToMainScreen();
    return;
  }
  hsmReachable = true;
  SwitchMode(kModeCertificates);
  // The header labels and the page are created inside SwitchMode, so filling them and starting the
  // load have to follow it.
  RefreshCertificatesHeader();
  if (certificatePage != nullptr) certificatePage->StartLoading();
}

void MainWindow::OnLocalEnvironment(wxCommandEvent&) {
  // Local mode opens whether or not an HSM answers; reached only tells the header what to show.
  // With load balancing on no single HSM is asked, and it stays false.
  bool reached = false;
  if (!IsLoadBalancingEnabled()) {
    miClient.address = GetStoredHsmAddress();
    if (!miClient.address.empty() && hsmReachable) {
      BusyCursor busy;
      const int code = ReadHsmIdentity(&miClient, false);
      if (code != 0) ShowConnectError(code);
      reached = code == 0;
    }
  }
  // Done before SwitchMode creates the CSP page, so that page can start from the filled-in login.
  FillProviderFromConsoleLogin();
  SwitchMode(kModeLocal);
  RefreshLocalHeader(reached);
}

// ---- the switch ----

void MainWindow::ClearHeaderAndMenu() {
  // Clear(true) destroys the windows held by the sizer, among them the book added by ShowWorkArea
  // and, with it, its pages. The pointers below would dangle, and the handlers rely on null to
  // mean "not in this mode", so a new page or header member has to be reset here too.
  contentSizer->Clear(true);
  sideMenuSizer->Clear(true);
  headerRow = nullptr;
  headerLine = nullptr;
  headerServiceText = headerModelText = headerSerialText = headerFirmwareText = nullptr;
  headerAliasText = headerAddressText = headerModeText = headerBalanceText = nullptr;
  headerRemoteText = headerUserText = nullptr;
  deviceBook = certificateBook = localBook = currentBook = nullptr;
  infoPage = nullptr;
  certificatePage = nullptr;
  hsmPage = nullptr;
  configPage = nullptr;
  logPage = nullptr;
  cspPage = nullptr;
  pkcs11Page = nullptr;
  enginePage = nullptr;
  remotePage = nullptr;
  networkPage = nullptr;
}

// The order matters: the old windows go first, the header is built before the pages that take
// pointers to its labels, and the book is put into the layout before a page is selected.
void MainWindow::SwitchMode(int mode) {
  ClearHeaderAndMenu();
  mainSizer->Hide(mainScreen);
  currentMode = mode;
  if (mode == kModeDevice) {
    BuildHeader(kModeDevice);
    CreateDevicePages();
    BuildSideMenu(kModeDevice);
    // The portable model gets its command page at once; the others begin with the page on which
    // the custodians authenticate.
    if (miClient.portable) {
      remotePage->BuildCommands();
      remotePage->ShowCommands();
    } else {
      remotePage->BuildAuthPage();
    }
    networkPage->Build();
    RefreshDeviceInfo();
    ShowWorkArea();
    // Device mode opens on HSM Information, which needs no login; the portable model's login is
    // asked for in OnDeviceEntry.
    SelectDevicePage(2);
  } else if (mode == kModeCertificates) {
    BuildHeader(kModeCertificates);
    BuildSideMenu(kModeCertificates);
    CreateCertificatePages();
    ShowWorkArea();
    SelectCertificatePage(0);
  } else if (mode == kModeLocal) {
    BuildHeader(kModeLocal);
    CreateLocalPages();
    BuildSideMenu(kModeLocal);
    ShowWorkArea();
    if (hsmPage != nullptr) {
      // Loads the stored values before the controls are refreshed from them, the same pair of
      // calls a click on the HSM entry makes.
      hsmPage->LoadCtrls();
      hsmPage->RefreshCtrls();
    }
    SelectLocalPage(0);
  }
  // Comes last so that the header, menu and pages created above are all in the tree when the theme
  // is applied.
  ApplyThemeToChildren(this, true);
}

void MainWindow::ShowWorkArea() {
  // Expects the sizer to have been emptied by ClearHeaderAndMenu; a window must not be added to a
  // sizer twice.
  if (currentBook != nullptr) contentSizer->Add(currentBook, 1, wxEXPAND, 0);
  // The false keeps wxWidgets from deleting the sizer that was set before.
  if (contentPanel->GetSizer() != contentSizer) contentPanel->SetSizer(contentSizer, false);
  contentPanel->Layout();
  // Sets the panel's virtual size from the sizer, so its scrolling range follows the new content.
  contentSizer->FitInside(contentPanel);
  mainSizer->Show(splitter);
  splitter->Layout();
  SetSizer(mainSizer, false);
  Layout();
}

// A simplebook has no tabs of its own, which is why pages are added with empty names and the side
// menu does the choosing.
static wxSimplebook* NewBook(wxWindow* parent) {
  return new wxSimplebook(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxNO_BORDER, wxEmptyString);
}

void MainWindow::CreateDevicePages() {
  currentBook = nullptr;
  deviceBook = NewBook(contentPanel);
  currentBook = deviceBook;
  // Copies pointers, not contents, so BuildHeader must already have created the labels. The pages
  // can then change the header directly.
  DevicePageParts parts;
  parts.deviceBook = deviceBook;
  parts.headerServiceText = headerServiceText;
  parts.headerAddressText = headerAddressText;
  parts.headerModeText = headerModeText;
  parts.headerFirmwareText = headerFirmwareText;
  parts.statusBar = statusBar;
  parts.miClient = &miClient;
  parts.mainScreen = mainScreen;
  parts.sideMenu = sideMenu;
  parts.splitter = splitter;
  parts.keepAliveTimer = &keepAliveTimer;
  remotePage = new CMDPanel(deviceBook, parts);
  networkPage = new NetPanel(deviceBook, parts);
  infoPage = new InfoPanel(deviceBook, miClient);
  // The order gives the indices 0, 1 and 2 that kPageEntries and the SelectDevicePage calls use.
  deviceBook->AddPage(remotePage, wxEmptyString, false);
  deviceBook->AddPage(networkPage, wxEmptyString, false);
  deviceBook->AddPage(infoPage, wxEmptyString, false);
}

void MainWindow::CreateCertificatePages() {
  currentBook = nullptr;
  certificateBook = NewBook(contentPanel);
  currentBook = certificateBook;
  certificatePage = new CertificatePanel(certificateBook, miClient, cloudAccount);
  certificateBook->AddPage(certificatePage, wxEmptyString, false);
}

// The holder of one local page: a page taller than the space the window
// leaves it scrolls instead of losing its lower controls.
static wxScrolledWindow* NewPageHolder(wxSimplebook* book) {
  auto* holder = new wxScrolledWindow(book, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL,
                                      "panel");
  // Without a scroll rate a wxScrolledWindow does not scroll at all; here one step is 10 pixels in
  // both directions.
  holder->SetScrollRate(10, 10);
  return holder;
}

static void AddHeldPage(wxSimplebook* book, wxScrolledWindow* holder, wxWindow* page) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // Proportion 1 with wxEXPAND lets the page fill a large window, while its minimum size makes the
  // holder scroll in a small one. The book's page is the holder, not the panel inside it.
  sizer->Add(page, 1, wxEXPAND, 0);
  holder->SetSizer(sizer);
  book->AddPage(holder, wxEmptyString, false);
}

void MainWindow::CreateLocalPages() {
  currentBook = nullptr;
  localBook = NewBook(contentPanel);
  currentBook = localBook;
  wxScrolledWindow* holders[6];
  // The holders are made first because each panel needs its holder as the parent window.
  for (wxScrolledWindow*& holder : holders) holder = NewPageHolder(localBook);
  HsmHeaderRefs refs;
  refs.panel = contentPanel;
  refs.notice = headerBalanceText;
  refs.model = headerModelText;
  refs.serial = headerSerialText;
  refs.firmware = headerFirmwareText;
  refs.alias = headerAliasText;
  refs.remote = headerRemoteText;
  refs.address = headerAddressText;
  refs.user = headerUserText;
  refs.statusBar = statusBar;
  hsmPage = new HsmPanel(holders[0], refs);
  configPage = new ConfigPanel(holders[1]);
  logPage = new LogPanel(holders[2]);
  cspPage = new CSPPanel(holders[3]);
  pkcs11Page = new PKCS11Panel(holders[4]);
  enginePage = new EnginePanel(holders[5]);
  // The position in this array becomes the page index, so it must follow the kModeLocal rows of
  // kPageEntries: logPage at 2 belongs to the row with kIdLogEntry.
  wxWindow* pages[6] = {hsmPage, configPage, logPage, cspPage, pkcs11Page, enginePage};
  for (size_t i = 0; i < 6; ++i) AddHeldPage(localBook, holders[i], pages[i]);
}

// ---- the side menu ----

wxBitmapButton* MainWindow::AddMenuEntry(int id, const wxString& label, bool disabledPicture) {
  wxBitmap picture;
  MakeMenuButtonBitmap(&picture, label, false, IsDarkTheme());
  // Only collects the widest need so far. This picture is drawn before the final width is known,
  // and RedrawSideMenu draws it again if the menu turns out wider.
  sideMenuWidth = std::max(sideMenuWidth, MenuLabelWidth(label));
  // The width of 30 is just a minimum; wxEXPAND stretches the button across the menu.
  auto* entry = new wxBitmapButton(sideMenu, id, picture, wxDefaultPosition, wxSize(30, 55), wxBORDER_NONE,
                                   wxDefaultValidator, "button");
  if (disabledPicture) {
    wxBitmap plain;
    MakeMenuButtonBitmap(&plain, label, true, IsDarkTheme());
    entry->SetBitmapDisabled(plain);
  }
  entry->SetCursor(wxCursor(wxCURSOR_HAND));
  // The label exists only as pixels in the picture, so a screen reader needs it given separately.
  SetAccessible(entry, AccessibleRole::kPushButton, label);
  KeepOutOfTabOrder(entry);
  sideMenuSizer->Add(entry, 0, wxEXPAND | wxALL, 0);
  return entry;
}

// Draws its own picture, label first and the external icon after it. The launcher ids have no row
// in kPageEntries, so ResetMenuButtons leaves these pictures as made here and they never appear as
// selected.
wxBitmapButton* MainWindow::AddLauncherEntry(int id, const wxString& label) {
  wxColour navy;
  ThemeColour(navy, kThemeNavy);
  // A missing or invalid icon counts as width 0, and the entry is then drawn with its label only.
  const int iconWidth = externalIcon != nullptr && externalIcon->IsOk() ? externalIcon->GetWidth() : 0;
  wxBitmap picture(MenuButtonWidth(label, 10 + iconWidth), kMenuButtonHeight);
  sideMenuWidth = std::max(sideMenuWidth, MenuLabelWidth(label, 10 + iconWidth));
  {
    // The inner block ends the DC's life before the button is made: a bitmap still selected into a
    // memory DC must not be used elsewhere.
    wxMemoryDC dc(picture);
    dc.SetBackground(wxBrush(navy, wxBRUSHSTYLE_SOLID));
    dc.Clear();
    dc.SetTextForeground(*wxWHITE);
    dc.DrawText(label, 20, 22);
    const int width = dc.GetTextExtent(label).GetWidth();
    if (externalIcon != nullptr && externalIcon->IsOk()) {
      // The text starts at x = 20, so width + 30 leaves a gap of 10 pixels: a label 100 wide ends
      // at 120 and the icon starts at 130. Taking 6 from the middle centres an icon 12 pixels
      // high.
      dc.DrawBitmap(*externalIcon, width + 30, kMenuButtonHeight / 2 - 6, true);
    }
  }
  auto* entry = new wxBitmapButton(sideMenu, id, picture, wxDefaultPosition, wxSize(30, 55), wxBORDER_NONE,
                                   wxDefaultValidator, "button");
  entry->SetCursor(wxCursor(wxCURSOR_HAND));
  SetAccessible(entry, AccessibleRole::kPushButton, label);
  KeepOutOfTabOrder(entry);
  sideMenuSizer->Add(entry, 0, wxEXPAND | wxALL, 0);
  return entry;
}

void MainWindow::AddDeviceMenuEntries() {
  sideMenuSizer->Add(0, 20);
  AddMenuEntry(kIdDeviceEntry, DeviceEntryLabel(), false)->Bind(wxEVT_BUTTON, &MainWindow::OnDeviceEntry, this);
  // The wording has to stay the same as in kPageEntries, because ResetMenuButtons redraws the
  // entry from there. The true asks for a separate disabled picture, which RedrawSideMenu renews
  // for these same two ids.
  AddMenuEntry(kIdNetworkEntry, _("Network Settings"), true)->Bind(wxEVT_BUTTON, &MainWindow::OnNetworkEntry, this);
  AddMenuEntry(kIdInfoEntry, _("HSM Information"), true)->Bind(wxEVT_BUTTON, &MainWindow::OnInfoEntry, this);
}

void MainWindow::AddCertificateMenuEntries() {
  sideMenuSizer->Add(0, 20);
  AddMenuEntry(kIdCertificatesEntry, _("Certificates"), false)
      ->Bind(wxEVT_BUTTON, &MainWindow::OnCertificatesEntry, this);
}

void MainWindow::AddLocalMenuEntries() {
  sideMenuSizer->Add(0, 20);
  for (const PageEntry& entry : kPageEntries) {
    if (entry.mode != kModeLocal) continue;
    AddMenuEntry(entry.id, wxGetTranslation(entry.label), false)
        ->Bind(wxEVT_BUTTON, &MainWindow::OnLocalPageEntry, this);
  }
}

void MainWindow::BuildSideMenu(int mode) {
  sideMenuSizer->Clear(true);
  // Starts again from the usual width, so a wide label of the previous mode does not keep the menu
  // wide; the entries added below can only raise it.
  sideMenuWidth = kSideMenuWidth;
  sideMenuSizer->Add(0, 25);
  wxBitmapButton* mainEntry = AddMenuEntry(kIdMainScreenEntry, _("Main Screen"), false);
  // Mode 4 shares the device entries, and RedrawSideMenu maps it to kModeDevice in the same way.
  if (mode == 0 || mode == 4) {
    AddDeviceMenuEntries();
  } else if (mode == kModeCertificates) {
    AddCertificateMenuEntries();
  } else if (mode == kModeLocal) {
    AddLocalMenuEntries();
  }
  if (mode != kModeLocal && ShowsHsmConsoleEntry(miClient.firmware)) {
    AddLauncherEntry(kIdWebConsoleEntry, _("Launch HSM Console"))
        ->Bind(wxEVT_BUTTON, &MainWindow::OnWebConsoleEntry, this);
  }
  if (mode == kModeCertificates) {
    AddLauncherEntry(kIdCertmgrEntry, _("Open Certmgr"))->Bind(wxEVT_BUTTON, &MainWindow::OnCertmgrEntry, this);
  }
  sideMenuSizer->Add(0, 25);
  wxBitmapButton* exitEntry = AddMenuEntry(kIdExitEntry, _("Exit"), false);
  // Takes up the height left over, which keeps the entries together at the top.
  sideMenuSizer->AddStretchSpacer(1);
  mainEntry->Bind(wxEVT_BUTTON, &MainWindow::OnMainScreenEntry, this);
  // Not forced, so a close handler can still veto it.
  exitEntry->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(false); });
  sideMenu->SetSizer(sideMenuSizer, false);
  sideMenuSizer->Layout();
  sideMenuSizer->FitInside(sideMenu);
  FitSideMenu();
  // Entries made before a wider one was known take the menu's width.
  if (sideMenuWidth > kMenuButtonWidth) RedrawSideMenu();
}

void MainWindow::FitSideMenu() {
  // The side menu is as wide as its widest entry's label needs, so no
  // translation is cut; never narrower than its usual width.
  if (splitter != nullptr && splitter->IsSplit() && splitter->GetSashPosition() != sideMenuWidth) {
    splitter->SetSashPosition(sideMenuWidth, true);
  }
}

// Draws the entries again at the current sideMenuWidth and theme: first all as unselected, then
// the selected one on top of that.
void MainWindow::RedrawSideMenu() {
  if (sideMenu == nullptr) return;
  ResetMenuButtons();
  // ResetMenuButtons passes over these two, as they open no page and have no row in the table.
  for (int id : {kIdMainScreenEntry, kIdExitEntry}) {
    if (auto* entry = dynamic_cast<wxBitmapButton*>(sideMenu->FindWindow(id)); entry != nullptr) {
      DrawEntry(id, id == kIdExitEntry ? _("Exit") : _("Main Screen"), false);
    }
  }
  // The disabled pictures have the plain look of the theme as well.
  for (int id : {kIdNetworkEntry, kIdInfoEntry}) {
    auto* entry = dynamic_cast<wxBitmapButton*>(sideMenu->FindWindow(id));
    if (entry == nullptr) continue;
    wxBitmap plain;
    MakeMenuButtonBitmap(&plain, id == kIdNetworkEntry ? _("Network Settings") : _("HSM Information"), true,
                         IsDarkTheme(), sideMenuWidth);
    entry->SetBitmapDisabled(plain);
  }
  // In certificate mode BuildSideMenu gets here before a book exists. Nothing is marked then, and
  // the later SelectCertificatePage draws the selection.
  if (currentBook == nullptr || currentBook->GetSelection() == wxNOT_FOUND) return;
  const int index = currentBook->GetSelection();
  // The table has no rows for mode 4, so without the mapping no entry would be drawn as selected.
  SelectEntryOf(this, currentMode == 4 ? kModeDevice : currentMode, index,
                [this](int id, const wxString& label) { DrawEntry(id, label, true); }, DeviceEntryLabel());
}

void MainWindow::DrawEntry(int id, const wxString& label, bool selected) {
  auto* entry = dynamic_cast<wxBitmapButton*>(sideMenu->FindWindow(id));
  // An id the present menu lacks is simply ignored, so callers need not know which mode is
  // showing.
  if (entry == nullptr) return;
  wxBitmap picture;
  MakeMenuButtonBitmap(&picture, label, selected, IsDarkTheme(), sideMenuWidth);
  entry->SetBitmapLabel(picture);
  entry->SetBitmapPosition(wxLEFT);
  entry->Refresh();
}

void MainWindow::ResetMenuButtons() {
  for (wxWindow* child : sideMenu->GetChildren()) {
    const int id = child->GetId();
    if (dynamic_cast<wxBitmapButton*>(child) == nullptr || id == kIdExitEntry || id == kIdMainScreenEntry) continue;
    for (const PageEntry& entry : kPageEntries) {
      if (entry.id == id) DrawEntry(id, entry.label ? wxGetTranslation(entry.label) : DeviceEntryLabel(), false);
    }
  }
}

void MainWindow::SelectPage(int index) {
  // An index outside the book, or no book at all, leaves the showing page unchanged.
  if (currentBook != nullptr && index >= 0 && static_cast<size_t>(index) < currentBook->GetPageCount()) {
    // ChangeSelection sends no page-change events, unlike SetSelection.
    currentBook->ChangeSelection(static_cast<size_t>(index));
    // A page rebuilt for this showing may have grown or shrunk.
    if (auto* holder = dynamic_cast<wxScrolledWindow*>(currentBook->GetPage(static_cast<size_t>(index)))) {
      holder->Layout();
      holder->FitInside();
    }
  }
}

namespace {
// Hands draw the id and translated label of the row matching mode and index, for example
// kIdLogEntry and "Log" for kModeLocal and 2. Without a matching row draw is not called.
void SelectEntryOf(MainWindow* window, int mode, int index, const std::function<void(int, const wxString&)>& draw,
                   const wxString& deviceLabel) {
  (void)window;
  for (const PageEntry& entry : kPageEntries) {
    if (entry.mode == mode && entry.index == index) {
      draw(entry.id, entry.label ? wxGetTranslation(entry.label) : deviceLabel);
    }
  }
}
}  // namespace

void MainWindow::SelectDevicePage(int index) {
  // Has to come before the selected picture is drawn, as it draws the page entries as unselected
  // and would wipe the mark out again.
  ResetMenuButtons();
  SelectEntryOf(this, kModeDevice, index, [this](int id, const wxString& label) { DrawEntry(id, label, true); },
                DeviceEntryLabel());
  SelectPage(index);
}

void MainWindow::SelectCertificatePage(int index) {
  ResetMenuButtons();
  SelectEntryOf(this, kModeCertificates, index,
                [this](int id, const wxString& label) { DrawEntry(id, label, true); }, DeviceEntryLabel());
  SelectPage(index);
}

void MainWindow::SelectLocalPage(int index) {
  ResetMenuButtons();
  SelectEntryOf(this, kModeLocal, index, [this](int id, const wxString& label) { DrawEntry(id, label, true); },
                DeviceEntryLabel());
  // Placed here so that the Session page is fresh however it is reached, and before SelectPage,
  // which measures the refreshed controls for scrolling.
  if (index == 1 && configPage != nullptr) configPage->RefreshCtrls();
  SelectPage(index);
}

// ---- side-menu entries ----

void MainWindow::OnMainScreenEntry(wxCommandEvent&) { ReturnToMainScreen(); }

void MainWindow::OnDeviceEntry(wxCommandEvent&) {
  SelectDevicePage(0);
  RefreshDeviceHeader();
  // Brings the record up to date before its authenticated flag decides whether a login is needed.
  miClient.Refresh();
  if (miClient.portable && !miClient.authenticated) {
    RemoteAuthContext context(this, &miClient);
    if (miClient.login_ended) context.reason = LoginEndedWords(miClient.address, true);
    // Only kAuthFailed goes back to HSM Information; with another result the management page stays
    // in view.
    if (PortableRemoteLogin(&context) == kAuthFailed) SelectDevicePage(2);
  }
  if (miClient.authenticated && remotePage != nullptr) remotePage->UpdateHeader();
}

void MainWindow::OnNetworkEntry(wxCommandEvent&) {
  RefreshDeviceHeader();
  // The settings are loaded and laid out before the page is brought to the front.
  if (networkPage != nullptr) networkPage->LoadSettings();
  contentPanel->Layout();
  contentPanel->Refresh();
  SelectDevicePage(1);
}

void MainWindow::OnInfoEntry(wxCommandEvent&) {
  // Without an address there is no device to ask, so only the information page is refreshed.
  if (!miClient.address.empty()) RefreshDeviceHeader();
  RefreshDeviceInfo();
  SelectDevicePage(2);
}

void MainWindow::OnCertificatesEntry(wxCommandEvent&) {
  SelectCertificatePage(0);
  if (certificatePage != nullptr) certificatePage->StartLoading();
}

void MainWindow::OnLocalPageEntry(wxCommandEvent& event) {
  // Every showing reads the stored values again; the HSM, PKCS#11 and
  // engine pages also rebuild their controls (the Session page is
  // refreshed by the selection itself).
  const int id = event.GetId();
  if (id == kIdHsmEntry && hsmPage != nullptr) {
    hsmPage->LoadCtrls();
    hsmPage->RefreshCtrls();
  } else if (id == kIdLogEntry && logPage != nullptr) {
    logPage->RefreshCtrls();
  } else if (id == kIdCspEntry && cspPage != nullptr) {
    cspPage->LoadCtrls();
    cspPage->RefreshCtrls();
  } else if (id == kIdPkcs11Entry && pkcs11Page != nullptr) {
    pkcs11Page->LoadCtrls();
    pkcs11Page->RefreshCtrls();
  } else if (id == kIdEngineEntry && enginePage != nullptr) {
    enginePage->LoadCtrls();
    enginePage->RefreshCtrls();
  }
  // Runs after the refresh so that SelectPage lays out and fits the rebuilt controls. The table
  // turns the id into the index: kIdCspEntry gives 3, the holder of cspPage. An id without a local
  // row selects nothing.
  for (const PageEntry& entry : kPageEntries) {
    if (entry.mode == kModeLocal && entry.id == id) SelectLocalPage(entry.index);
  }
}

// The personal certificate store is a folder here; the desktop's file
// manager shows it. Nothing is reported.
void MainWindow::OnCertmgrEntry(wxCommandEvent&) {
  std::unique_ptr<vq::platform::CertStore> store = vq::platform::OpenPersonalCertStore();  // made when missing
  OpenWithLauncher(vq::platform::PersonalCertStorePath());
}

void MainWindow::OnWebConsoleEntry(wxCommandEvent&) {
  // Status 0 means the service is not running; the browser would find nothing at the address, so
  // the user is told and nothing is launched.
  if (miClient.GetServiceStatus() == 0) {
    wxMessageBox(_("HSM service is not running, please start the service to open the console http."), _("Error"),
                 wxOK | wxICON_ERROR, nullptr);
    return;
  }
  OpenWithLauncher("https://" + miClient.address);
}

}  // namespace velkorcon
