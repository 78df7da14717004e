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

#include "cloud_account.h"
#include "mi_client.h"

class wxBoxSizer;
class wxLocale;
class wxSimplebook;
class wxSplitterWindow;
class wxStaticBitmap;
class wxStatusBar;
class wxBitmapButton;

namespace velkorcon {

class wxCustomButton;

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

  void BuildMainScreen();
  void ApplyLightTheme();
  void ApplyDarkTheme();
  void ApplySystemTheme();
  // The selection from the menu or at start: "light", "dark" or "system".
  void SelectTheme(int commandId);

  wxPanel* GetMainScreen() const { return mainScreen; }
  wxStaticBitmap* GetLogo() const { return logo; }
  MIClient& GetMiClient() { return miClient; }
  CloudAccount& GetCloudAccount() { return cloudAccount; }

 private:
  void OnClose(wxCloseEvent& event);
  void OnKeepAliveTimer(wxTimerEvent& event);
  void OnStartupTimer(wxTimerEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnSplitterIdle(wxIdleEvent& event);
  void OnThemeCommand(wxCommandEvent& event);
  void BuildMenu();
  void BuildStatusBar();
  void RelabelThemeEntries(int marked);
  void RefreshPanels(wxWindow* window);
  void RecolourGrids(wxWindow* window, const wxColour& text, const wxColour& cells);
  void ApplyTheme(bool dark);

  wxSplitterWindow* splitter = nullptr;
  wxBoxSizer* mainSizer = nullptr;
  NoFocusPanel* sideMenu = nullptr;
  wxPanel* contentPanel = nullptr;
  wxSimplebook* deviceBook = nullptr;
  wxSimplebook* certificateBook = nullptr;
  wxSimplebook* localBook = nullptr;
  wxPanel* infoPage = nullptr;  // the HSM information page, once created
  wxPanel* mainScreen = nullptr;
  wxBoxSizer* mainScreenSizer = nullptr;
  wxBoxSizer* sideMenuSizer = nullptr;
  wxBoxSizer* contentSizer = nullptr;
  wxStatusBar* statusBar = nullptr;
  std::unique_ptr<wxBitmap> externalIcon;
  wxTimer keepAliveTimer;
  wxTimer startupTimer;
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
};

}  // namespace velkorcon

#endif  // VELKORCON_MAIN_WINDOW_H
