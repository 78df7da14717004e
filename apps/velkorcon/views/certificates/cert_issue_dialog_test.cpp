// SPDX-License-Identifier: Apache-2.0
// The issuance dialogs: their fields, and OK that keeps the dialog open
// with its fields when the issuance cannot start.
#include "certificates/cert_issue_dialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/hsm_work_runner.h"

#include "scripted_interaction.h"
#include "stores/settings_store.h"
#include "velkorcon_test_env.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

class CertIssueDialogs : public vq_test::ConsoleEnvTest {
 protected:
  static int Run(wxDialog& dialog, const std::function<void(wxDialog&)>& act) {
    dialog.CallAfter([&] {
      vq_test::RunEventsUntil([&] { return dialog.IsShown(); });
      act(dialog);
    });
    return dialog.ShowModal();
  }
};

TEST_F(CertIssueDialogs, RequestDialogFieldsAndAFailedStartKeepsThem) {
  vq_test::ScriptedInteraction ui;
  CertIssueSoluti dialog(nullptr, "SER1");
  EXPECT_EQ(dialog.GetTitle(), "Issue a new certificate");
  EXPECT_TRUE(dialog.PasswordField()->HasFlag(wxTE_PASSWORD));
  EXPECT_EQ(CertIssueSoluti::StepText(4), "Issuing Certificate");
  const int result = Run(dialog, [](wxDialog& shown) {
    auto& d = static_cast<CertIssueSoluti&>(shown);
    d.RequestField()->SetValue("12 34");
    d.PasswordField()->SetValue("pw");
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(d.FindWindow(wxID_OK));
    d.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(click);
    // No registration address is set: the discovery fails at once.
    EXPECT_TRUE(d.IsShown());
    EXPECT_EQ(d.RequestField()->GetValue(), "12 34");
    d.EndModal(wxID_CANCEL);
  });
  EXPECT_EQ(result, wxID_CANCEL);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: Could not connect to soluti endpoint to get the AR list of servers");
}

// The issuance under way (here its first exchange with the authority, which
// runs off the window thread): the console's windows stay closable, no
// handler of theirs runs meanwhile (a window's timer), and the dialog's own
// close box waits for the issuance, which then ends once, as cancelled.
TEST_F(CertIssueDialogs, AnIssuanceLeavesTheWindowsClosableAndHoldsTheirEvents) {
  vq_test::ScriptedInteraction ui;
  std::vector<std::string> asserts;
  static std::vector<std::string>* noted = nullptr;
  noted = &asserts;
  wxAssertHandler_t before = wxSetAssertHandler(
      [](const wxString&, int, const wxString&, const wxString& cond, const wxString& msg) {
        noted->push_back(std::string(cond.utf8_str()) + " " + std::string(msg.utf8_str()));
      });
  wxFrame frame(nullptr, wxID_ANY, "console");
  frame.Show();
  auto* dialog = new CertIssueSoluti(&frame, "SER1");
  std::atomic<int> ticks{0};
  wxTimer windowTimer(&frame, wxID_ANY);
  frame.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; }, windowTimer.GetId());
  // The person's close box, while the request is under way.
  wxTimer closeBox;
  closeBox.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog->Close(); });
  bool frameEnabled = false, dialogEnabled = false, okOff = false, shownAfterWait = false;
  bool offWindowThread = false, reachedWindowThread = true;
  int ticksDuringWait = -1;
  // What the request's thread asks of the window thread (whose timers only
  // it may start), waited for within a bound: the calls that wake a waiting
  // thread are the ones its hold lets through.
  auto onWindowThread = [&](std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> over = done->get_future();
    CallAwaitedOnWindowThread([call = std::move(call), done] {
      call();
      done->set_value();
    });
    if (over.wait_for(std::chrono::seconds(10)) != std::future_status::ready) reachedWindowThread = false;
  };
  IssuanceServices services = CurrentIssuanceServices();
  services.read_setting = [](const std::string& key, const std::string&) {
    return key == kRegistrationUrlsKey ? std::string("https://pool.example/") : std::string();
  };
  int before_wait = 0;
  services.post = [&](const std::string&, const HttpHeaders&, const std::string&, std::string*, std::string*) {
    offWindowThread = !wxThread::IsMain();
    onWindowThread([&] {
      frameEnabled = frame.IsEnabled();
      dialogEnabled = dialog->IsEnabled();
      okOff = !dialog->FindWindow(wxID_OK)->IsEnabled();
      before_wait = ticks;
      windowTimer.Start(10);
      closeBox.StartOnce(100);
    });
    CurrentIssuanceServices().wait(400);
    onWindowThread([&] {
      windowTimer.Stop();
      ticksDuringWait = ticks - before_wait;
      shownAfterWait = dialog->IsShown();
    });
    return false;
  };
  IssuanceServices previous = SetIssuanceServices(services);
  const int result = Run(*dialog, [](wxDialog& shown) {
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(shown.FindWindow(wxID_OK));
    shown.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(click);
  });
  SetIssuanceServices(std::move(previous));
  wxTheApp->ProcessPendingEvents();
  wxSetAssertHandler(before);
  EXPECT_TRUE(offWindowThread) << "the authority's request ran on the window thread";
  EXPECT_TRUE(reachedWindowThread) << "the window thread did not run a call the request's thread waited for";
  EXPECT_TRUE(frameEnabled) << "the console's window held by the issuance's box";
  EXPECT_TRUE(dialogEnabled) << "the dialog's close box not taken";
  EXPECT_TRUE(okOff) << "OK looked ready during the issuance";
  EXPECT_EQ(ticksDuringWait, 0) << "a window's timer ran inside the issuance's wait";
  EXPECT_TRUE(shownAfterWait) << "the dialog closed inside the issuance";
  EXPECT_EQ(result, wxID_CANCEL);
  EXPECT_TRUE(asserts.empty()) << asserts.front();
  EXPECT_TRUE(dialog->FindWindow(wxID_OK)->IsEnabled());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Line(), "Error: Could not connect to soluti endpoint to get the AR list of servers");
  dialog->Destroy();
}

TEST_F(CertIssueDialogs, ChoiceDialogHasTheAuthorityButton) {
  CertIssue dialog(nullptr, "SER1");
  EXPECT_EQ(dialog.GetTitle(), "Issue a new certificate");
  wxButton* button = nullptr;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* b = wxDynamicCast(child, wxButton)) button = b;
  }
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->GetSize(), wxSize(150, 50));
  EXPECT_TRUE(button->GetBitmap().IsOk());
}

}  // namespace
}  // namespace velkorcon
