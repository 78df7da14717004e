// SPDX-License-Identifier: Apache-2.0
// main_window.h - the console's only top-level frame: the main screen with
// its four buttons, the work area (side menu and page books) that the
// working modes fill, the status bar, the theme, the window state and the
// exit confirmation. It owns the device record and the cloud session record
// for the whole run.
#ifndef VELKORCON_MAIN_WINDOW_H
#define VELKORCON_MAIN_WINDOW_H

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <memory>

#include "cloud/cloud_account.h"
#include "device/mi_client.h"
#include "hsm/hsm_work.h"

class wxBoxSizer;
class wxLocale;
class wxSimplebook;
class wxSplitterWindow;
class wxStaticBitmap;
class wxStatusBar;
class wxBitmapButton;
class wxGridBagSizer;
class wxStaticLine;
class wxStaticText;

namespace velkorcon {

class wxCustomButton;
class InfoPanel;
class CertificatePanel;
class HsmPanel;
class ConfigPanel;
class LogPanel;
class PKCS11Panel;
class CSPPanel;
class EnginePanel;
class CMDPanel;
class NetPanel;

// Working modes of the work area.
enum WorkingMode { kModeDevice = 0, kModeCertificates = 2, kModeLocal = 3 };

// Side-menu entry ids.
enum SideMenuIds {
  kIdMainScreenEntry = 10047,
  kIdDeviceEntry = 10048,
  kIdNetworkEntry = 10049,
  kIdInfoEntry = 10050,
  kIdExitEntry = 10051,
  kIdWebConsoleEntry = 10060,
  kIdEngineEntry = 10084,
  kIdCspEntry = 10085,
  kIdPkcs11Entry = 10086,
  kIdSessionEntry = 10087,
  kIdLogEntry = 10157,
  kIdCertificatesEntry = 10168,
  kIdHsmEntry = 10231,
  kIdCertmgrEntry = 10242,
};

// Command ids of the frame's menu and of the main-screen buttons.
enum MainWindowIds {
  kIdLightMode = 10245,
  kIdDarkMode = 10243,
  kIdSystemTheme = 10246,
  kIdOpenLogFolder = 10075,
  kIdCheckForUpdates = 10181,
  kIdAbout = 10074,
  kIdLocalEnvironment = 10081,
  kIdCertificatesInHsm = 10229,
  kIdDeviceManagement = 10220,
  kIdExit = 10078,
};

inline constexpr const char* kConsoleVersion = "4.31.0.0";
// The side menu's usual width (the splitter's sash position).
inline constexpr int kSideMenuWidth = 216;

// A panel that never takes keyboard focus, nor does anything in it: Tab
// skips the side menu.
class NoFocusPanel : public wxPanel {
 public:
  NoFocusPanel(wxWindow* parent, long style);
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusRecursively() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }
};

class MainWindow : public wxFrame {
 public:
  MainWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
             long style, wxLocale* locale);
  ~MainWindow() override;

  // The size the window opens at (the one it takes when made with
  // wxDefaultSize): wide enough for every page in the running language, as
  // far as the display's work area allows.
  wxSize DefaultSize();

  void BuildMainScreen();
  void ApplyLightTheme();
  void ApplyDarkTheme();
  void ApplySystemTheme();
  // The selection from the menu or at start: "light", "dark" or "system".
  void SelectTheme(int commandId);

  wxPanel* GetMainScreen() const { return mainScreen; }
  CMDPanel* GetRemotePage() const { return remotePage; }
  NetPanel* GetNetworkPage() const { return networkPage; }
  CertificatePanel* GetCertificatePage() const { return certificatePage; }
  wxStaticBitmap* GetLogo() const { return logo; }
  MIClient& GetMiClient() { return miClient; }
  CloudAccount& GetCloudAccount() { return cloudAccount; }

  // ---- Working modes (main_window_modes.cpp) ----
  void SwitchMode(int mode);
  void ClearHeaderAndMenu();
  void ShowWorkArea();
  void ResetMenuButtons();
  void SelectDevicePage(int index);
  void SelectCertificatePage(int index);
  void SelectLocalPage(int index);
  void CreateDevicePages();
  void CreateCertificatePages();
  void CreateLocalPages();
  void BuildSideMenu(int mode);
  // Redraws every side-menu entry in the theme now in force, the shown
  // page's entry selected.
  void RedrawSideMenu();
  // ---- Header and status (main_window_header.cpp) ----
  void BuildHeader(int mode);
  void RefreshDeviceHeader();
  void SetServiceState(bool known, bool running);
  void SetServiceLabel(int state);
  void RefreshDeviceInfo();
  bool RefreshHsmStatus();
  bool CheckFirstBootAndFirmware();
  // While the first-boot wizard sets up a device, the status bar names that
  // device: the console's own login may be of another HSM, where no work is
  // done. RestoreStatusBar puts the login back.
  void ShowDeviceBeingSetUp(const std::string& address, const std::string& serial);
  void RestoreStatusBar();
  bool OfferFirmwareUpdate();
  void RefreshCertificatesHeader();
  void RefreshLocalHeader(bool reachable);
  void ReturnToMainScreen();
  // ---- HSM selection ----
  bool ChooseHsm();
  bool ChooseAndConnect();
  // Main-screen buttons.
  void OnDeviceManagement(wxCommandEvent& event);
  void OnCertificatesInHsm(wxCommandEvent& event);
  void OnLocalEnvironment(wxCommandEvent& event);

 private:
  void OnClose(wxCloseEvent& event);
  bool AskQuitDuringOperation(const ChangingOperation& operation);
  void OnQuitBound(wxTimerEvent& event);
  void OnKeepAliveTimer(wxTimerEvent& event);
  void OnStartupTimer(wxTimerEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnSplitterIdle(wxIdleEvent& event);
  void OnThemeCommand(wxCommandEvent& event);
  // ---- Menu commands (main_window_commands.cpp) ----
  void OnMenuCommand(wxCommandEvent& event);
  void ShowAbout();
  void OpenLogFolder();
  void CheckForUpdatesOnRequest();
  void BuildMenu();
  void BuildStatusBar();
  void RelabelThemeEntries(int marked);
  void RefreshPanels(wxWindow* window);
  void RecolourGrids(wxWindow* window, const wxColour& text, const wxColour& cells);
  void ApplyTheme(bool dark);
  void BindModeEntries();
  void WriteStatusBar();
  wxBitmapButton* AddMenuEntry(int id, const wxString& label, bool disabledPicture);
  wxBitmapButton* AddLauncherEntry(int id, const wxString& label);
  void AddDeviceMenuEntries();
  void AddCertificateMenuEntries();
  void AddLocalMenuEntries();
  void DrawEntry(int id, const wxString& label, bool selected);
  void FitSideMenu();
  wxString DeviceEntryLabel() const;
  void SelectPage(int index);
  wxStaticText* AddHeaderCell(int column, const wxString& text);
  void SetCell(wxStaticText* cell, const std::string& text);
  void OnMainScreenEntry(wxCommandEvent& event);
  void OnDeviceEntry(wxCommandEvent& event);
  void OnNetworkEntry(wxCommandEvent& event);
  void OnInfoEntry(wxCommandEvent& event);
  void OnCertificatesEntry(wxCommandEvent& event);
  void OnLocalPageEntry(wxCommandEvent& event);
  void OnWebConsoleEntry(wxCommandEvent& event);
  void OnCertmgrEntry(wxCommandEvent& event);

  wxSplitterWindow* splitter = nullptr;
  wxBoxSizer* mainSizer = nullptr;
  NoFocusPanel* sideMenu = nullptr;
  wxPanel* contentPanel = nullptr;
  wxSimplebook* deviceBook = nullptr;
  wxSimplebook* certificateBook = nullptr;
  wxSimplebook* localBook = nullptr;
  InfoPanel* infoPage = nullptr;  // the HSM information page, once created
  CertificatePanel* certificatePage = nullptr;  // the certificates page of mode 2, once created
  // The local-environment pages (valid until the next switch).
  HsmPanel* hsmPage = nullptr;
  ConfigPanel* configPage = nullptr;
  LogPanel* logPage = nullptr;
  CSPPanel* cspPage = nullptr;
  PKCS11Panel* pkcs11Page = nullptr;
  EnginePanel* enginePage = nullptr;
  CMDPanel* remotePage = nullptr;  // the remote management page, once created
  NetPanel* networkPage = nullptr;  // the network settings page, once created
  wxPanel* mainScreen = nullptr;
  wxBoxSizer* mainScreenSizer = nullptr;
  wxBoxSizer* sideMenuSizer = nullptr;
  wxBoxSizer* contentSizer = nullptr;
  wxStatusBar* statusBar = nullptr;
  std::unique_ptr<wxBitmap> externalIcon;
  wxTimer keepAliveTimer;
  wxTimer startupTimer;
  // A quit that waits for an operation's end ends the console after this
  // at the latest.
  wxTimer quitBound;
  wxFont headerFont;
  wxSimplebook* currentBook = nullptr;
  wxStaticBitmap* logo = nullptr;
  wxCustomButton* localButton = nullptr;
  wxCustomButton* certificatesButton = nullptr;
  wxCustomButton* deviceButton = nullptr;
  wxCustomButton* exitButton = nullptr;
  wxLocale* appLocale = nullptr;
  MIClient miClient;
  CloudAccount cloudAccount;

  // The header of the current mode (valid until the next switch).
  wxGridBagSizer* headerRow = nullptr;
  wxStaticLine* headerLine = nullptr;
  wxStaticText* headerServiceText = nullptr;
  wxStaticText* headerModelText = nullptr;
  wxStaticText* headerSerialText = nullptr;
  wxStaticText* headerFirmwareText = nullptr;
  wxStaticText* headerAliasText = nullptr;
  wxStaticText* headerAddressText = nullptr;
  wxStaticText* headerModeText = nullptr;
  wxStaticText* headerBalanceText = nullptr;
  wxStaticText* headerRemoteText = nullptr;
  wxStaticText* headerUserText = nullptr;
  int currentMode = -1;
  int sideMenuWidth = kSideMenuWidth;  // the widest entry's picture, at least kSideMenuWidth
};

}  // namespace velkorcon

#endif  // VELKORCON_MAIN_WINDOW_H
