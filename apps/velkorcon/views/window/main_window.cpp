// SPDX-License-Identifier: Apache-2.0
#include "window/main_window.h"

#include <wx/dataview.h>
#include <wx/display.h>
#include <wx/grid.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/scrolwin.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "certificates/certificate_panel.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "hsm/validators.h"
#include "settings/client_library.h"
#include "settings/log_panel.h"
#include "stores/catalogue.h"
#include "stores/saved_credentials.h"
#include "widgets/page_parts.h"
#include "stores/settings_store.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "widgets/theme.h"
#include "widgets/window_close.h"

namespace velkorcon {
namespace {

// The process ends here, whatever runs: every setting was flushed when it
// was written.
[[noreturn]] void EndConsole() {
  EndRunningCallTest();
  FinalizeClientLibrary();
  std::fflush(nullptr);
  _exit(0);
}

// A quit that waited for an operation: its end says what the HSM holds.
void EndAfterOperation(const std::string& outcome) {
  if (!outcome.empty()) std::fprintf(stderr, "velkorcon: %s\n", outcome.c_str());
  EndConsole();
}

}  // namespace

namespace {

constexpr int kStartupDelayMs = 100;
// The work area's and the main screen's margin in the frame.
constexpr int kWindowMargin = 5;
// The size the window opens at when the pages ask for no more.
constexpr int kUsualWidth = 1200;
constexpr int kUsualHeight = 680;

const char* const kLightLogo = "logo_light.png";
const char* const kDarkLogo = "logo_dark.png";


// The stored console login: HSM user before the first at sign, address after.
StoredLogin StoredHsmLogin() {
  std::string name;
  vq::SecureString password;
  if (!LoadSecret(kHsmUserTarget, &name, &password)) return StoredLogin();
  return SplitStoredUser(name);
}

}  // namespace

NoFocusPanel::NoFocusPanel(wxWindow* parent, long style)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, style, "panel") {}

MainWindow::MainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style, wxLocale* locale)
    : wxFrame(parent, id, title, pos, size, style, "frame"),
      keepAliveTimer(this, wxID_ANY),
      startupTimer(this, wxID_ANY),
      headerFont(wxFontInfo(10).Bold()),
      appLocale(locale) {
  BuildMenu();
  SetIcon(GetAppIcon());
  EnsureSettingsFolders();
  externalIcon = std::make_unique<wxBitmap>(ScalePicture("external_link.png", 12));

  mainSizer = new wxBoxSizer(wxVERTICAL);
  SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
  mainScreenSizer = new wxBoxSizer(wxVERTICAL);
  mainScreen = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  BuildMainScreen();

  splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3DSASH | wxSP_3DBORDER,
                                  "splitter");
  // The side menu's width is fixed once the window has its real size.
  splitter->Bind(wxEVT_IDLE, &MainWindow::OnSplitterIdle, this);
  sideMenu = new NoFocusPanel(splitter, 0);
  wxColour navy;
  sideMenu->SetBackgroundColour(ThemeColour(navy, kThemeNavy));
  sideMenuSizer = new wxBoxSizer(wxVERTICAL);
  contentPanel = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel");
  contentSizer = new wxBoxSizer(wxVERTICAL);
  splitter->SplitVertically(sideMenu, contentPanel, kSideMenuWidth);

  mainSizer->Add(splitter, 1, wxEXPAND | wxALL, kWindowMargin);
  mainSizer->Hide(splitter);
  mainSizer->Add(mainScreen, 1, wxEXPAND | wxALL, kWindowMargin);
  SetSizer(mainSizer);
  Layout();

  BuildStatusBar();
  BindModeEntries();

  Bind(wxEVT_CLOSE_WINDOW, &MainWindow::OnClose, this);
  // The manager's close comes to OnClose also under a modal dialog or box.
  KeepClosesOf(this);
  // A timer of no window's: a work under way does not hold its tick.
  quitBound.Bind(wxEVT_TIMER, &MainWindow::OnQuitBound, this);
  SetOperationQuit(EndAfterOperation);
  Bind(wxEVT_TIMER, &MainWindow::OnKeepAliveTimer, this, keepAliveTimer.GetId());
  Bind(wxEVT_TIMER, &MainWindow::OnStartupTimer, this, startupTimer.GetId());
  Bind(wxEVT_SIZE, &MainWindow::OnSize, this);
  startupTimer.StartOnce(kStartupDelayMs);

  const std::string theme = GetThemeOption();
  if (theme == "system")
    SelectTheme(kIdSystemTheme);
  else if (theme == "dark")
    SelectTheme(kIdDarkMode);
  else
    SelectTheme(kIdLightMode);
  if (size == wxDefaultSize) SetSize(DefaultSize());
  if (GetMaximizedSetting() == "yes") Maximize(true);
}

wxSize MainWindow::DefaultSize() {
  // The certificate list is the widest page: every header of it whole,
  // beside the side menu of its mode, both in the running language.
  const int iconWidth = externalIcon != nullptr && externalIcon->IsOk() ? externalIcon->GetWidth() : 0;
  int menu = kSideMenuWidth;
  for (const wxString& label : {_("Main Screen"), _("Certificates"), _("Exit")}) {
    menu = std::max(menu, MenuLabelWidth(label));
  }
  for (const wxString& label : {_("Launch HSM Console"), _("Open Certmgr")}) {
    menu = std::max(menu, MenuLabelWidth(label, 10 + iconWidth));
  }
  const int decorations = GetSize().GetWidth() - GetClientSize().GetWidth();
  const int sash = splitter->GetSashSize() + splitter->GetBorderSize();
  const int needed = decorations + 2 * kWindowMargin + menu + sash + CertificatePanel::WholeHeadersWidth(this);
  wxSize size(std::max(kUsualWidth, needed), kUsualHeight);
  // Never beyond the display's work area: there the list scrolls instead.
  const int display = wxDisplay::GetFromWindow(this);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  size.DecTo(area.GetSize());
  return size;
}

MainWindow::~MainWindow() {
  SetMiLoginEndedHandler(nullptr);
  keepAliveTimer.Stop();
  startupTimer.Stop();
}

void MainWindow::BuildMenu() {
  // GTK frames have no system menu: the same entries live in the menu bar.
  auto* appearance = new wxMenu;
  appearance->Append(kIdLightMode, _("Light Mode"));
  appearance->Append(kIdDarkMode, _("Dark Mode"));
  appearance->Append(kIdSystemTheme, _("System"));
  auto* menu = new wxMenu;
  menu->AppendSubMenu(appearance, _("Appearance"));
  menu->Append(kIdOpenLogFolder, _("Open log folder"));
  menu->Append(kIdCheckForUpdates, _("Check for Updates"));
  menu->Append(kIdAbout, _("About..."));
  auto* bar = new wxMenuBar;
  bar->Append(menu, "VELKORcon");
  SetMenuBar(bar);
  for (int id : {kIdLightMode, kIdDarkMode, kIdSystemTheme}) Bind(wxEVT_MENU, &MainWindow::OnThemeCommand, this, id);
  for (int id : {kIdOpenLogFolder, kIdCheckForUpdates, kIdAbout})
    Bind(wxEVT_MENU, &MainWindow::OnMenuCommand, this, id);
}

void MainWindow::BuildStatusBar() {
  statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP, wxID_ANY, "status_line");
  statusBar->SetFieldsCount(2);
  const StoredLogin login = StoredHsmLogin();
  wxString first = "     ";
  first += IsLoadBalancingEnabled() ? _("Load balancing enabled") : WxText(login.address);
  first += "      " + WxText(login.user);
  statusBar->SetStatusText(first, 0);
  // The version sits at the right: the second field is as wide as its text.
  SetStatusVersionText(statusBar, wxString("v ") + kConsoleVersion + "     ");
}

void MainWindow::BuildMainScreen() {
  mainScreenSizer->AddStretchSpacer(1);
  logo = new wxStaticBitmap(mainScreen, wxID_ANY, FitPicture(kLightLogo, mainScreen->FromDIP(384), mainScreen->FromDIP(105)),
                            wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
  mainScreenSizer->Add(logo, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  auto* prompt = new wxStaticText(
      mainScreen, wxID_ANY,
      _("Please choose which service or configuration\nyou need to perform on VELKOR HSM.\n\n"), wxDefaultPosition,
      wxDefaultSize, 0, "staticText");
  prompt->SetFont(wxFontInfo(12));
  mainScreenSizer->Add(prompt, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  wxColour navy, amber;
  ThemeColour(navy, kThemeNavy);
  ThemeColour(amber, kThemeAmber);
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  auto make = [&](int id, const wxString& label, const wxString& tip) {
    auto* button = new wxCustomButton(mainScreen, id, label, wxSize(180, 30), *wxWHITE, navy, menu, amber, true);
    if (!tip.empty()) button->SetToolTip(tip);
    mainScreenSizer->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    return button;
  };
  localButton = make(kIdLocalEnvironment, _("Local environment"),
                     _("Here you can manage your local settings such as environment variable and API settings."));
  certificatesButton = make(kIdCertificatesInHsm, _("Certificates in HSM"), _("Here you can manage certificates."));
  deviceButton = make(kIdDeviceManagement, _("Device Management"), _("Here you can manage your hardware device."));
  exitButton = make(kIdExit, _("Exit"), wxString());
  mainScreenSizer->AddStretchSpacer(1);
  mainScreen->SetSizer(mainScreenSizer);
  mainScreenSizer->Layout();
  mainScreenSizer->SetSizeHints(mainScreen);

  // Exit asks first (OnClose).
  exitButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(false); });
  if (GetLimitedUser() == "yes") deviceButton->Hide();
}

void MainWindow::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto()) {
    // A call still waiting on an HSM runs inside this window's handlers:
    // the process ends around it rather than destroying the window under it.
    if (HsmWorkPending()) {
      EndRunningCallTest();
      std::fflush(nullptr);
      _exit(0);
    }
    Destroy();
    return;
  }
  // A close that comes while its question is up: that question on screen
  // answers it.
  if (askingToClose) {
    event.Veto();
    return;
  }
  const ClosingQuestion asking(&askingToClose);
  if (const std::optional<ChangingOperation> operation = ChangingOperationUnderWay()) {
    if (AskQuitDuringOperation(*operation)) {
      // Ended before the HSM's answer: standard error keeps what the box
      // said may be left, as it keeps every other ending's words.
      if (ChangingOperationUnderWay()) {
        const std::string text = FillIn(Tr("%s was still waiting for the HSM's answer when the console was ended: "
                                           "%s."),
                                        {operation->what, operation->may_keep});
        std::fprintf(stderr, "velkorcon: %s\n", text.c_str());
      }
      EndConsole();
    }
    event.Veto();
    return;
  }
  const int answer = wxMessageBox(_("Warning!!!\n\nDo you really want to exit?\n"), _("Exit"),
                                  wxOK | wxCANCEL | wxICON_WARNING, nullptr);
  if (answer != wxOK) {
    event.Veto();
    return;
  }
  EndConsole();
}

// The exit question while an operation changes the HSM: it names the
// operation and what the HSM may keep, and its OK waits for the HSM's answer
// (the operation's end ends the console). True to end the console at once:
// a second close, while the quit already waits, that the person confirms.
bool MainWindow::AskQuitDuringOperation(const ChangingOperation& operation) {
  if (QuitWaitsForOperation()) {
    const std::string text = FillIn(Tr("Warning!!!\n\n%s is still waiting for the HSM's answer. If the console ends "
                                       "now, %s.\n\nDo you want to end it now?"),
                                    {operation.what, operation.may_keep});
    return wxMessageBox(WxText(text), _("Exit"), wxOK | wxCANCEL | wxICON_WARNING, nullptr) == wxOK;
  }
  const uint32_t bound = HsmAnswerBoundMs() + kQuitMarginMs;
  const std::string text =
      FillIn(Tr("Warning!!!\n\n%s is under way. If the console ends before the HSM answers, %s.\n\nOK waits for "
                "the HSM's answer, at most %s seconds, and then ends the console. Cancel goes back."),
             {operation.what, operation.may_keep, std::to_string((bound + 999) / 1000)});
  if (wxMessageBox(WxText(text), _("Exit"), wxOK | wxCANCEL | wxICON_WARNING, nullptr) != wxOK) return false;
  // The operation may have ended while the question was up.
  if (!ChangingOperationUnderWay()) return true;
  QuitWhenOperationsEnd();
  quitBound.StartOnce(static_cast<int>(bound));
  return false;
}

void MainWindow::OnQuitBound(wxTimerEvent&) {
  const std::optional<ChangingOperation> operation = ChangingOperationUnderWay();
  if (!QuitWaitsForOperation() || !operation) return;
  // A request the operation sent since has its own bound.
  if (const uint32_t left = QuitBoundLeftMs(QuitClockMs()); left > 0) {
    quitBound.StartOnce(static_cast<int>(left));
    return;
  }
  const std::string seconds = std::to_string((HsmAnswerBoundMs() + kQuitMarginMs + 999) / 1000);
  const std::string text = FillIn(Tr("%s got no answer from the HSM within %s seconds: %s. The console ends now."),
                                  {operation->what, seconds, operation->may_keep});
  std::fprintf(stderr, "velkorcon: %s\n", text.c_str());
  std::fflush(stderr);
  wxMessageBox(WxText(text), _("Exit"), wxOK | wxICON_WARNING, nullptr);
  EndConsole();
}

void MainWindow::OnSplitterIdle(wxIdleEvent& event) {
  splitter->SetSashPosition(sideMenuWidth, true);
  splitter->Unbind(wxEVT_IDLE, &MainWindow::OnSplitterIdle, this);
  event.Skip();
}

void MainWindow::OnKeepAliveTimer(wxTimerEvent&) {
  // The timer also fires while a page waits on the device or an HSM: the
  // page's exchange may be on this same connection, and a page at work is
  // proof enough that the console is alive.
  if (HsmWorkPending()) return;
  // A tick held back during a work comes at its end: a page may have
  // stopped the timer meanwhile, for an exchange the device is streaming.
  if (!keepAliveTimer.IsRunning()) return;
  // Nobody asked for it: a person typing meanwhile keeps every key.
  BackgroundHsmWork background;
  miClient.Hello(3344);
}

void MainWindow::OnSize(wxSizeEvent& event) {
  const std::string stored = GetMaximizedSetting();
  if (IsMaximized()) {
    if (stored != "yes") WriteSetting("maximized", "/general", "yes");
  } else if (stored != "no") {
    WriteSetting("maximized", "/general", "no");
  }
  event.Skip();
}

void MainWindow::OnThemeCommand(wxCommandEvent& event) { SelectTheme(event.GetId()); }

void MainWindow::SelectTheme(int commandId) {
  switch (commandId) {
    case kIdDarkMode:
      SetDarkTheme(true);
      ApplyDarkTheme();
      break;
    case kIdSystemTheme:
      // The desktop's own appearance, without an earlier dark choice of ours.
      SetToolkitDarkPreference(false);
      SetDarkTheme(IsSystemDarkTheme());
      ApplySystemTheme();
      break;
    default:
      SetDarkTheme(false);
      ApplyLightTheme();
      break;
  }
}

void MainWindow::RelabelThemeEntries(int marked) {
  wxMenuBar* bar = GetMenuBar();
  if (bar == nullptr) return;
  bar->SetLabel(kIdLightMode, marked == kIdLightMode ? _("Light Mode  <") : _("Light Mode"));
  bar->SetLabel(kIdDarkMode, marked == kIdDarkMode ? _("Dark Mode   <") : _("Dark Mode"));
  bar->SetLabel(kIdSystemTheme, marked == kIdSystemTheme ? _("System      <") : _("System"));
}

void MainWindow::RefreshPanels(wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    if (dynamic_cast<wxPanel*>(child) != nullptr) child->Refresh(true);
    RefreshPanels(child);
  }
}

void MainWindow::RecolourGrids(wxWindow* window, const wxColour& text, const wxColour& cells) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* grid = dynamic_cast<wxGrid*>(child); grid != nullptr) {
      grid->SetDefaultCellTextColour(text);
      grid->SetDefaultCellBackgroundColour(cells);
      grid->Refresh();
    } else if (auto* list = dynamic_cast<wxDataViewCtrl*>(child); list != nullptr) {
      // A list takes the surface it would have been built with.
      list->SetBackgroundColour(IsDarkTheme() ? DarkSurface(110) : *wxWHITE);
      list->Refresh();
    }
    RecolourGrids(child, text, cells);
  }
}

void MainWindow::ApplyTheme(bool dark) {
  RelabelThemeEntries(dark ? kIdDarkMode : kIdLightMode);
  SetToolkitDarkPreference(dark);
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  if (statusBar != nullptr) {
    statusBar->SetBackgroundColour(dark ? DarkSurface(110) : wxNullColour);
    statusBar->SetForegroundColour(dark ? *wxWHITE : wxNullColour);
    statusBar->Refresh();
  }
  SetBackgroundColour(dark ? DarkSurface(110) : menu);
  if (logo != nullptr) {
    logo->SetBitmap(dark ? FitPicture(kDarkLogo, mainScreen->FromDIP(347), mainScreen->FromDIP(99))
                         : FitPicture(kLightLogo, mainScreen->FromDIP(384), mainScreen->FromDIP(105)));
  }
  SetIcon(GetAppIcon());
  mainScreenSizer->Layout();
  RefreshPanels(this);
  RecolourGrids(this, dark ? *wxWHITE : *wxBLACK, dark ? *wxBLACK : menu);
  // Each page keeps its own surface: the pages of the mode on screen take
  // the new one, as they would when built.
  if (currentBook != nullptr) {
    for (size_t i = 0; i < currentBook->GetPageCount(); ++i) {
      wxWindow* page = currentBook->GetPage(i);
      ApplyPageTheme(page, true);
      // A local page sits in a scrolling holder of its own.
      if (dynamic_cast<wxScrolledWindow*>(page) != nullptr) {
        for (wxWindow* held : page->GetChildren()) ApplyPageTheme(held, true);
      }
    }
  }
  ApplyThemeToChildren(this, true);
  if (infoPage != nullptr) ApplyThemeToChildren(this, false);
  if (logPage != nullptr) logPage->ApplyFolderColours();
  // The side menu's pictures are drawn in the theme's colours: the shown
  // page's entry would keep the old theme's selected look.
  RedrawSideMenu();
  WriteSetting("theme_option", "/general", dark ? "dark" : "light");
  Refresh(true);
}

void MainWindow::ApplyDarkTheme() { ApplyTheme(true); }

void MainWindow::ApplyLightTheme() { ApplyTheme(false); }

void MainWindow::ApplySystemTheme() {
  if (IsDarkTheme())
    ApplyDarkTheme();
  else
    ApplyLightTheme();
  WriteSetting("theme_option", "/general", "system");
  if (GetThemeOption() == "system") RelabelThemeEntries(kIdSystemTheme);
}

}  // namespace velkorcon
