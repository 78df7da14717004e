// SPDX-License-Identifier: Apache-2.0
#include "window/main_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/menu.h>
#include <wx/statusbr.h>

#include <filesystem>
#include <string>

#include "stores/credential_store.h"
#include "files/file_reader.h"
#include "settings/client_library.h"
#include "stores/settings_store.h"
#include "environment/user_environment.h"
#include "widgets/theme.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// A main window over a settings folder and credential store of its own.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vq-mainwindow-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base = templ;
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::unsetenv("HSM_LOAD_BALANCE_LIST");
    InitSettingsStore();
  }
  void TearDown() override {
    Shut();
    CloseSettingsStore();
    ::unsetenv("HSM_LOAD_BALANCE_LIST");
    std::filesystem::remove_all(base);
    SetDarkTheme(false);
  }
  MainWindow* Open() {
    window = new MainWindow(nullptr, wxID_ANY, "VELKORcon - test", wxDefaultPosition, wxSize(1200, 680),
                            wxDEFAULT_FRAME_STYLE, nullptr);
    return window;
  }
  // The window gone, and the start of the client library its construction
  // took given back as the console gives it back at its close: a start left
  // behind keeps the library as it was first started, and the suites after
  // this one would run without their own settings (a suite's session cache
  // turned off, its receive time-out).
  void Shut() {
    if (window == nullptr) return;
    window->Destroy();
    window = nullptr;
    vq_test::Settle(50);
    FinalizeClientLibrary();
  }
  void StoreLogin(const std::string& user) {
    ASSERT_EQ(vq::platform::CredStoreWrite("velkor_hsmuser", user, "pw", 2), vq::platform::CredStatus::kOk);
  }

  std::string base;
  MainWindow* window = nullptr;
};

// Showing a local page writes nothing, even with values under the older
// names in the process and the user's environment file: they stay where
// they are until an Apply.
TEST_F(MainWindowTest, ShowingTheLocalPagesWritesNoEnvironmentValue) {
  const char* legacy[][2] = {{"MIRVAX_LOG_LEVEL", "3"}, {"MIRVAX_MAX_SOCKET_RETRIES", "5"},
                             {"MIRVAX_BALANCE_SUSPEND_TIME", "45"}};
  for (const auto& [name, value] : legacy) {
    ::setenv(name, value, 1);
    ASSERT_TRUE(vq::platform::SetUserEnvironmentValue(name, value));
  }
  // A list named, so the HSM page has no default list path to record.
  ::setenv("HSM_LOAD_BALANCE_LIST_DISABLED", (base + "/list").c_str(), 1);
  const std::string file = vq::platform::UserEnvironmentFilePath();
  auto bytes = [&file] {
    std::string text;
    vq::platform::ReadWholeFile(file, 1 << 20, &text);
    return text;
  };
  const std::string before = bytes();
  ASSERT_NE(before.find("MIRVAX_LOG_LEVEL"), std::string::npos);
  Open();
  auto press = [this](int id) {
    wxWindow* button = window->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
  };
  press(kIdLocalEnvironment);
  for (int id : {kIdHsmEntry, kIdSessionEntry, kIdLogEntry, kIdCspEntry, kIdPkcs11Entry, kIdEngineEntry}) {
    SCOPED_TRACE(id);
    press(id);
    EXPECT_EQ(bytes(), before);
  }
  for (const auto& pair : legacy) ::unsetenv(pair[0]);
  ::unsetenv("HSM_LOAD_BALANCE_LIST_DISABLED");
}

TEST_F(MainWindowTest, StatusBarNamesTheStoredLoginAndTheVersion) {
  struct Case {
    const char* name;
    const char* stored;  // null: no login
    bool load_balancing;
    const char* field0;
  } cases[] = {
      {"no login", nullptr, false, "           "},
      {"login", "operator@10.1.2.3", false, "     10.1.2.3      operator"},
      {"login without at sign", "operator", false, "           "},
      {"load balancing", "operator@10.1.2.3", true, "     Load balancing enabled      operator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vq::platform::CredStoreDelete("velkor_hsmuser");
    if (c.stored != nullptr) StoreLogin(c.stored);
    if (c.load_balancing)
      ::setenv("HSM_LOAD_BALANCE_LIST", "/tmp/list", 1);
    else
      ::unsetenv("HSM_LOAD_BALANCE_LIST");
    Open();
    wxStatusBar* bar = window->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetFieldsCount(), 2);
    EXPECT_EQ(bar->GetStatusText(0), c.field0);
    EXPECT_EQ(bar->GetStatusText(1), "v 4.31.0.0     ");
    Shut();
  }
}

// While a device is being set up the status bar names it, never the
// console's own login of another HSM; afterwards the login is back.
TEST_F(MainWindowTest, StatusBarNamesTheDeviceBeingSetUp) {
  StoreLogin("operator@10.1.2.3");
  Open();
  wxStatusBar* bar = window->GetStatusBar();
  ASSERT_NE(bar, nullptr);
  window->ShowDeviceBeingSetUp("10.9.9.9", "SN-NEW");
  EXPECT_EQ(bar->GetStatusText(0), "     10.9.9.9      SN-NEW");
  window->RestoreStatusBar();
  EXPECT_EQ(bar->GetStatusText(0), "     10.1.2.3      operator");
}

TEST_F(MainWindowTest, MenuBarCarriesTheEntriesWithTheirIds) {
  Open();
  wxMenuBar* bar = window->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  struct Case {
    int id;
    const char* label;
  } cases[] = {
      {10245, "Light Mode  <"}, {10243, "Dark Mode"},       {10246, "System"},
      {10075, "Open log folder"}, {10181, "Check for Updates"}, {10074, "About..."},
  };
  for (const Case& c : cases) EXPECT_EQ(bar->GetLabel(c.id), c.label) << c.id;
  window->SelectTheme(kIdDarkMode);
  EXPECT_EQ(bar->GetLabel(kIdDarkMode), "Dark Mode   <");
  EXPECT_EQ(bar->GetLabel(kIdLightMode), "Light Mode");
  EXPECT_TRUE(IsDarkTheme());
  EXPECT_EQ(GetThemeOption(), "dark");
}

TEST_F(MainWindowTest, TheSideMenuNeverTakesTheFocus) {
  Open();
  auto* panel = new NoFocusPanel(window, 0);
  EXPECT_FALSE(panel->AcceptsFocus());
  EXPECT_FALSE(panel->AcceptsFocusRecursively());
  EXPECT_FALSE(panel->AcceptsFocusFromKeyboard());
}

}  // namespace
}  // namespace velkorcon
