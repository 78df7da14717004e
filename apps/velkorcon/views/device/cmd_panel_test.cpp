// SPDX-License-Identifier: Apache-2.0
// The remote management page in process: the custodian countdown driven
// tick by tick (no real second passes), the model picture's scale, the wait
// titles, the selected mode and the mode radios' rule for the change button.
#include "device/cmd_panel.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <wx/progdlg.h>

#include <future>
#include <string>
#include <vector>

#include "dialogs/hsm_work_runner.h"
#include "widgets/console_widgets.h"
#include "widgets/custom_button.h"
#include "window/main_window.h"
#include "device/remote_auth.h"
#include "widgets/theme.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Each test gets a real frame with the parts a device page works on: the side menu, the book, the
// four header texts, the status bar and a running keep-alive timer. The page receives them as
// pointers in DevicePageParts, and the record too, so a test may change the model, mode or service
// state after the page is built and the page's next call sees it.
class CmdPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "device", wxPoint(20, 20), wxSize(900, 700));
    statusBar = frame->CreateStatusBar(2);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sideMenu = new wxPanel(frame);
    // SideEntryEnabled looks the buttons up by these ids and uses the result unchecked, so an id
    // it is asked for has to be in this list.
    for (int id : {kIdDeviceEntry, kIdNetworkEntry, kIdInfoEntry}) {
      new wxBitmapButton(sideMenu, id, wxBitmap(20, 20));
    }
    book = new wxSimplebook(frame);
    sizer->Add(sideMenu, 0, wxEXPAND);
    sizer->Add(book, 1, wxEXPAND);
    frame->SetSizer(sizer);
    for (auto** cell : {&service, &address, &mode, &firmware}) *cell = new wxStaticText(frame, wxID_ANY, "old");
    keepAlive = new wxTimer();
    // Started with a minute's interval so that the countdown test can see the page stop it.
    keepAlive->Start(60000);
    record.address = "127.0.0.1";
    parts.deviceBook = book;
    parts.headerServiceText = service;
    parts.headerAddressText = address;
    parts.headerModeText = mode;
    parts.headerFirmwareText = firmware;
    parts.statusBar = statusBar;
    parts.miClient = &record;
    parts.sideMenu = sideMenu;
    parts.keepAliveTimer = keepAlive;
  }
  // Has to run before Tick or any use of page, which is null until then. The book is the page's
  // parent and deletes it with the frame.
  CMDPanel* MakePage() {
    page = new CMDPanel(book, parts);
    book->AddPage(page, wxEmptyString, true);
    frame->Show();
    return page;
  }
  // The timer belongs to no window, so it is deleted here by hand. Destroy() on a frame only
  // schedules the deletion, which is why Settle comes after it.
  void TearDown() override {
    keepAlive->Stop();
    delete keepAlive;
    frame->Destroy();
    vq_test::Settle(30);
  }
  // Calls the page's handler directly, so the count is exact and the page's own timer plays no
  // part in it.
  void Tick(int times) {
    wxTimer clock;  // a stand-in: the ticks are sent by hand
    wxTimerEvent event(clock);
    for (int i = 0; i < times; ++i) page->OnSessionTick(event);
  }
  bool SideEntryEnabled(int id) { return sideMenu->FindWindow(id)->IsEnabled(); }

  MIClient record;
  DevicePageParts parts;
  wxFrame* frame = nullptr;
  wxStatusBar* statusBar = nullptr;
  wxPanel* sideMenu = nullptr;
  wxSimplebook* book = nullptr;
  wxStaticText *service = nullptr, *address = nullptr, *mode = nullptr, *firmware = nullptr;
  wxTimer* keepAlive = nullptr;
  CMDPanel* page = nullptr;
};

// The countdown begins at 120 and loses one per tick: 3 ticks leave 117 and 47 more leave 70. A
// second custodian's result puts it back to 120, so one tick shows 119, 118 more show 1, and the
// next one expires the session.
TEST_F(CmdPanelTest, CustodianCountdownRestartsAndExpires) {
  MakePage()->BuildAuthPage();
  page->ApplyAuthenticationResult(kAuthNextCustodian);
  EXPECT_TRUE(page->SessionTimer().IsRunning());
  // While the next custodian is awaited the keep-alive is stopped and the network and info entries
  // are off; the device entry stays usable.
  EXPECT_FALSE(keepAlive->IsRunning());
  EXPECT_FALSE(SideEntryEnabled(kIdNetworkEntry));
  EXPECT_FALSE(SideEntryEnabled(kIdInfoEntry));
  EXPECT_TRUE(SideEntryEnabled(kIdDeviceEntry));
  Tick(3);
  EXPECT_EQ(statusBar->GetStatusText(0), "Time left for the session: 117");
  wxColour amber;
  EXPECT_EQ(statusBar->GetForegroundColour(), ThemeColour(amber, kThemeWarning));
  Tick(47);
  EXPECT_EQ(statusBar->GetStatusText(0), "Time left for the session: 70");
  page->ApplyAuthenticationResult(kAuthNextCustodian);  // a second custodian at 50 seconds
  // Without the restart this tick would show 69.
  Tick(1);
  EXPECT_EQ(statusBar->GetStatusText(0), "Time left for the session: 119");
  // The boundary: at 1 the timer still runs, and only the tick after it ends the session.
  Tick(118);
  EXPECT_EQ(statusBar->GetStatusText(0), "Time left for the session: 1");
  EXPECT_TRUE(page->SessionTimer().IsRunning());
  Tick(1);
  EXPECT_EQ(statusBar->GetStatusText(0), "Time for authentication expired");
  wxColour red;
  EXPECT_EQ(statusBar->GetForegroundColour(), ThemeColour(red, kThemeError));
  EXPECT_FALSE(page->SessionTimer().IsRunning());
  // Expiry gives nothing back: the two entries and the keep-alive stay off.
  EXPECT_FALSE(SideEntryEnabled(kIdNetworkEntry));
  EXPECT_FALSE(SideEntryEnabled(kIdInfoEntry));
  EXPECT_FALSE(keepAlive->IsRunning());
}

TEST_F(CmdPanelTest, AuthenticationPageWithAndWithoutTheReaderLibrary) {
  // Gathers the labels of the static texts that are direct children of the page, as they are at
  // the time of the call.
  auto texts = [&] {
    std::vector<wxString> shown;
    for (wxWindow* child : page->GetChildren()) {
      if (auto* text = dynamic_cast<wxStaticText*>(child)) {
        wxString label = text->GetLabel();
        label.Replace("\n", " ");  // the wrap's line ends
        shown.push_back(label);
      }
    }
    return shown;
  };
  CMDPanel::SetReaderLibraryProbe([] { return true; });
  MakePage()->BuildAuthPage();
  ASSERT_NE(page->Button(kIdAuthButton), nullptr);
  EXPECT_EQ(page->Button(kIdAuthButton)->GetCaption(), "Start remote authentication");
  // An assertion that ends the test, because the lines below index the first element.
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_TRUE(texts()[0].Contains("!!! Warning !!!"));
  EXPECT_TRUE(texts()[0].Contains("Only the last custodian will have the full control of the HSM."));

  // The same page is built a second time, so the count of one further down also shows that the
  // first build's warning is gone.
  CMDPanel::SetReaderLibraryProbe([] { return false; });
  page->BuildAuthPage();
  // The probe is set through a static call and would outlast this page. It is put back before the
  // checks, so that a failed assertion below cannot leave it to later tests.
  CMDPanel::SetReaderLibraryProbe(nullptr);
  EXPECT_EQ(page->Button(kIdAuthButton), nullptr);
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_TRUE(texts()[0].StartsWith("To use the Remote HSM Management feature you need a usb card reader"))
      << texts()[0];
}

TEST_F(CmdPanelTest, ModelPictureScales) {
  MakePage();
  struct Case {
    const char* model;
    bool portable;
    const char* code;
    double scale;
  } cases[] = {
      {"(RQE)", true, "(RQE)", 0.2}, {"(RQC)", false, "(RQC)", 0.25}, {"(RQA)", false, "(RQA)", 0.1},
      {"(RQD)", false, "(RQD)", 0.1},
  };
  for (const Case& c : cases) {
    // LoadModelPicture reads the record when called, so one page serves all the cases.
    record.model = c.model;
    record.portable = c.portable;
    wxBitmap bitmap;
    page->LoadModelPicture(&bitmap);
    const wxImage original = ModelPicture(c.code);
    ASSERT_TRUE(original.IsOk()) << c.code;
    ASSERT_TRUE(bitmap.IsOk()) << c.code;
    // The cast drops the fraction: a picture 333 wide at 0.25 gives 83.25, so 83 is expected.
    EXPECT_EQ(bitmap.GetWidth(), static_cast<int>(original.GetWidth() * c.scale)) << c.model;
    EXPECT_EQ(bitmap.GetHeight(), static_cast<int>(original.GetHeight() * c.scale)) << c.model;
  }
  // No known code: an empty picture, and the command list is built all the same.
  record.model = "(XYZ)";
  record.portable = false;
  wxBitmap empty;
  page->LoadModelPicture(&empty);
  EXPECT_FALSE(empty.IsOk());
  page->BuildCommands();
  EXPECT_NE(page->Button(kIdServiceButton), nullptr);
  EXPECT_NE(page->Button(kIdChangeModeButton), nullptr);
  EXPECT_EQ(page->Button(kIdFirmwareButton), nullptr);
  // The picture control is there even when it has no picture to show.
  EXPECT_NE(page->FindWindowByName("staticBitmap", page), nullptr);
}

// The second argument, the mode, shows only in the titles of kind 1. An unknown mode or kind gives
// an empty title, not a failure.
TEST_F(CmdPanelTest, WaitTitles) {
  EXPECT_EQ(CMDPanel::WaitTitle(0, 2), "Reseting HSM database");
  EXPECT_EQ(CMDPanel::WaitTitle(1, 0), "Changing to Non Restricted Mode");
  EXPECT_EQ(CMDPanel::WaitTitle(1, 2), "Changing to Restricted Mode 2");
  EXPECT_EQ(CMDPanel::WaitTitle(1, -1), "");
  EXPECT_EQ(CMDPanel::WaitTitle(2, 1), "Rebooting...");
  EXPECT_EQ(CMDPanel::WaitTitle(7, 1), "");
}

// The change button is on only while the chosen mode differs from the record's and the service is
// stopped. With the record on mode 1, choosing 2 or 0 turns it on and choosing 1 turns it off;
// with the service running, 2 leaves it off as well.
TEST_F(CmdPanelTest, SelectedModeAndTheChangeButton) {
  record.model = "(RQA)";
  record.mode = 1;
  record.service_running = false;
  MakePage()->BuildCommands();
  page->ShowCommands();
  page->SelectModeRadio();
  EXPECT_EQ(page->GetSelectedMode(), 1);
  wxCustomButton* change = page->Button(kIdChangeModeButton);
  ASSERT_NE(change, nullptr);
  EXPECT_FALSE(change->IsEnabled());  // built disabled

  // SetValue sends no event, so the click's event is made by hand. The radio ids are consecutive:
  // mode 2 is kIdModeRadio0 + 2.
  auto choose = [&](int mode) {
    page->ModeRadio(mode)->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, kIdModeRadio0 + mode);
    event.SetEventObject(page->ModeRadio(mode));
    page->ModeRadio(mode)->GetEventHandler()->ProcessEvent(event);
  };
  choose(2);
  EXPECT_EQ(page->GetSelectedMode(), 2);
  EXPECT_TRUE(change->IsEnabled());
  choose(1);
  EXPECT_FALSE(change->IsEnabled());
  choose(0);
  EXPECT_TRUE(change->IsEnabled());
  record.service_running = true;
  choose(2);
  EXPECT_FALSE(change->IsEnabled());
  // An unknown mode changes nothing, and no radio is chosen for it.
  record.service_running = false;
  record.mode = -1;
  // Switched on by hand, so that a handler which turned it off would be noticed.
  change->SetEnabled(true);
  choose(1);
  EXPECT_TRUE(change->IsEnabled());
  page->SelectModeRadio();
  // Still 1 from the last choose: for mode -1 SelectModeRadio leaves the choice alone.
  EXPECT_EQ(page->GetSelectedMode(), 1);
  // The portable model with mode -1 builds the firmware button disabled.
  record.portable = true;
  record.model = "(RQE)";
  page->BuildCommands();
  ASSERT_NE(page->Button(kIdFirmwareButton), nullptr);
  EXPECT_FALSE(page->Button(kIdFirmwareButton)->IsEnabled());
}

// The handler is called without a menu. Caption and flag have to change together, and a second
// call has to restore both.
TEST_F(CmdPanelTest, BetaChannelToggles) {
  record.model = "(RQE)";
  record.portable = true;
  record.mode = 0;
  MakePage()->BuildCommands();
  page->ShowCommands();
  wxCommandEvent event(wxEVT_MENU, kIdBetaChannel);
  page->OnToggleBetaChannel(event);
  EXPECT_EQ(page->Button(kIdFirmwareButton)->GetCaption(), "Update Firmware (BETA)");
  EXPECT_TRUE(page->BetaChannel());
  page->OnToggleBetaChannel(event);
  EXPECT_EQ(page->Button(kIdFirmwareButton)->GetCaption(), "Update Firmware");
  EXPECT_FALSE(page->BetaChannel());
}

// A live synchronisation followed to its end: while each read waits on the
// device the console's window stays closable (the progress box holds no
// other window), and between the reads its controls stay off, so no click
// of the window starts other work inside the synchronisation. The box then
// stays until closed, and the controls come back.
TEST_F(CmdPanelTest, LiveSyncLeavesTheWindowClosableAndItsControlsOff) {
  MakePage();
  vq_test::Settle(30);
  wxWindow* control = sideMenu->FindWindow(kIdNetworkEntry);
  ASSERT_TRUE(control->IsEnabled());
  // What the three reads return in turn; 100 is the last.
  const std::vector<int> percents = {10, 55, 100};
  size_t reads = 0;
  std::vector<std::string> faults;
  wxTimer closer;  // a free timer: the person's Close on the finished box
  // Looks for the shown box by its title and tries again after 50 ms as long as it is not found.
  // Once it has closed the box it does not start itself again.
  closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows) {
      if (top->GetLabel() == "Online syncing" && top->IsShown()) {
        top->Close();
        return;
      }
    }
    closer.StartOnce(50);
  });
  const bool whole = FollowLiveSync(page, [&] {
    // Runs before each read; reads is still the index of the coming one, 0 for the first.
    if (control->IsEnabled()) faults.push_back("a control on before read " + std::to_string(reads));
    int value = 0;
    RunKeepingWindowLive([&] {
      std::promise<bool> closable;
      CallAwaitedOnWindowThread([&] { closable.set_value(frame->IsEnabled()); });
      // get() blocks until the value is set, so the read can end only if the window thread takes
      // the call meanwhile.
      if (!closable.get_future().get()) faults.push_back("window held during read " + std::to_string(reads));
      value = percents[reads++];
    });
    // Armed only after the last read, so the box is never closed while reads are still to come.
    if (value == 100) closer.StartOnce(50);
    return value;
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ(reads, 3u);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(control->IsEnabled());
  EXPECT_TRUE(frame->IsEnabled());
}

}  // namespace
}  // namespace velkorcon
