// SPDX-License-Identifier: Apache-2.0
// The error dialog as shown: its title, texts, link and icon, read from
// the dialog while it is open.
#include "dialogs/hsm_error_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "test_catalogue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hsm/busy_cursor.h"
#include "dialogs/dialog_interaction.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_work.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "stores/settings_store.h"

namespace velkorcon {
namespace {

// A modal dialog holds up the code that opens it, so the dialog tests arm a wxTimer first and do
// their reading in its handler, which runs inside the dialog's own event loop. The handler looks
// for the modal dialog among the top-level windows, copies what it shows into a SeenDialog and
// ends it, and only then does the opening call return and the checks run. The fixture gives these
// tests a settings store in a fresh directory with a documentation host in it. Handlers that a
// test installs are process-wide and are taken out again at its end.
struct SeenDialog {
  wxString title;
  std::vector<wxString> texts;
  wxString link_url;
  wxString link_label;
  bool has_icon = false;
  bool modal = false;
};

// Walks the window tree depth first, so controls nested in panels are found too. Texts add up in
// the order met, while a second link would replace the first.
void Collect(wxWindow* window, SeenDialog* seen) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) seen->texts.push_back(text->GetLabel());
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) {
      seen->link_url = link->GetURL();
      seen->link_label = link->GetLabel();
    }
    if (dynamic_cast<wxStaticBitmap*>(child) != nullptr) seen->has_icon = true;
    Collect(child, seen);
  }
}

// Shows the dialog and reads it from a timer that fires inside its modal loop.
SeenDialog ShowAndRead(int code, const wxString& code_text) {
  SeenDialog seen;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(top);
      // EndModal is valid only on a dialog that is running modally, so other windows and hidden
      // leftovers are passed over.
      if (dialog == nullptr || !dialog->IsModal()) continue;
      seen.title = dialog->GetTitle();
      seen.modal = true;
      Collect(dialog, &seen);
      dialog->EndModal(wxID_OK);
      return;
    }
  });
  // Has to be started before the next call, which does not return until the handler ends the
  // dialog.
  timer.StartOnce(200);
  ShowHsmErrorDialog("Could not connect to HSM.\nError Code: %d", code, code_text);
  return seen;
}

class HsmErrorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_errdlg_XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    InitSettingsStore();
    // The box gets a link only when DescribeHsmError returns one, and that needs a documentation
    // host.
    ASSERT_TRUE(WriteSetting(kDocumentationHostKey, "/general", "docs.example.test"));
  }
  void TearDown() override {
    CloseSettingsStore();
    const std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string root_;
};

// Matches by prefix, so a case may leave out the end of a text: "Error Code: " accepts the line
// for 4999 whatever follows.
bool HasText(const SeenDialog& seen, const wxString& start) {
  for (const wxString& text : seen.texts)
    if (text.StartsWith(start)) return true;
  return false;
}

// The box is titled by its caption alone, in the person's language: never
// the toolkit's English "About" before it.
TEST_F(HsmErrorDialogTest, TheTitleIsTheTranslatedCaptionAlone) {
  // Both strings are translated so that the toolkit's own title would show up: without the
  // SetTitle call the box would read "Sobre Erro", not "Erro".
  vq_test::TestCatalogue catalogue({{"Error", "Erro"}, {"About %s", "Sobre %s"}});
  const SeenDialog seen = ShowAndRead(1003, "1003");
  ASSERT_TRUE(seen.modal);
  EXPECT_EQ(seen.title, "Erro");
}

TEST_F(HsmErrorDialogTest, TextsAndLinkPerCode) {
  // 4999 and 5003 stand on either side of the change from one page to the other, and negative
  // codes belong to the first. The anchor is the code itself, sign included, so -21 ends in
  // "#-21". Unlisted codes still get a link.
  const wxString lib = "https://docs.example.test/hsm/local_ops/lib_codes_pt_BR/#";
  const wxString hsm = "https://docs.example.test/hsm/local_ops/hsm_codes_pt_BR/#";
  struct Case {
    int code;
    wxString code_text, description, link;
  } cases[] = {
      {1003, "1003", "Error Code: 1003\nError Description: ", lib + "1003"},
      {5003, "5003", "Error Code: 5003\nError Description: ", hsm + "5003"},
      {4999, "4999", "Error Code: ", lib + "4999"},
      {-21, "-21", "Error Code: -21\nError Description: ", lib + "-21"},
      {424242, "424242", "Error Code: 424242\nError Description: Error is not listed.", hsm + "424242"},
      {-777, "-777", "Error Code: -777\nError Description: Error is not listed.", lib + "-777"},
  };
  for (const Case& c : cases) {
    const SeenDialog seen = ShowAndRead(c.code, c.code_text);
    ASSERT_TRUE(seen.modal) << c.code;
    EXPECT_EQ(seen.title, "Error");
    EXPECT_TRUE(HasText(seen, c.description)) << c.code;
    EXPECT_EQ(seen.link_url, c.link);
    EXPECT_EQ(seen.link_label, "Link to documentation");
    EXPECT_TRUE(seen.has_icon);
    for (const wxString& text : seen.texts) EXPECT_FALSE(text.Contains("Could not connect")) << text;
  }
}

TEST_F(HsmErrorDialogTest, LogicReportsThroughTheDialogOnceInstalled) {
  InstallHsmErrorDialog();
  SeenDialog seen;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<wxDialog*>(top); dialog != nullptr && dialog->IsModal()) {
        seen.title = dialog->GetTitle();
        Collect(dialog, &seen);
        dialog->EndModal(wxID_OK);
        return;
      }
  });
  timer.StartOnce(200);
  ReportHsmError("context", -1, "-1");
  // Left in place, the presenter would open a modal box on a later report, with no timer there to
  // end it.
  SetHsmErrorPresenter(nullptr);
  EXPECT_EQ(seen.title, "Error");
  // The line break in the prefix keeps a code such as -10 from matching.
  EXPECT_TRUE(HasText(seen, "Error Code: -1\n"));
}

// A worker's report opens the dialog on the window thread and waits for it.
TEST_F(HsmErrorDialogTest, FromAWorkerThreadOnTheWindowThread) {
  SeenDialog seen;
  std::atomic<bool> shown_on_main{false};
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<wxDialog*>(top); dialog != nullptr && dialog->IsModal()) {
        shown_on_main = wxThread::IsMain();
        seen.title = dialog->GetTitle();
        dialog->EndModal(wxID_OK);
        return;
      }
  });
  // Repeats, unlike the one-shot timers above, because the worker decides when the dialog opens; a
  // tick that finds no modal dialog does nothing.
  timer.Start(100);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    ShowHsmErrorDialog("context", 5003, "5003");
    done = true;
  });
  // The worker's request is run from here, and the dialog's modal loop then runs inside
  // ProcessPendingEvents, where the timer can fire. The sleeps limit the wait to about 5 s (500
  // rounds of 10 ms), besides the time spent in the dialog.
  for (int i = 0; i < 500 && !done; ++i) {
    wxTheApp->ProcessPendingEvents();
    wxMilliSleep(10);
  }
  worker.join();
  timer.Stop();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(shown_on_main.load());
  EXPECT_EQ(seen.title, "Error");
}

TEST(BusyIndicator, InstalledWithTheDialogInteraction) {
  InstallDialogInteraction();
  EXPECT_FALSE(wxIsBusy());
  {
    // wxWidgets counts busy cursors, so the end of this scope must undo its start exactly once for
    // wxIsBusy to turn false again.
    BusyCursor busy;
    EXPECT_TRUE(wxIsBusy());
  }
  EXPECT_FALSE(wxIsBusy());
  // A worker's busy stretch leaves the window thread's cursor alone.
  std::thread worker([] { BusyCursor busy; });
  worker.join();
  EXPECT_FALSE(wxIsBusy());
  // Everything the installation set is put back: the suites after this one
  // run their HSM calls in place and hear of failed writes through the log.
  SetBusyIndicator(nullptr);
  SetHsmErrorPresenter(nullptr);
  SetUserInteraction(nullptr);
  SetHsmWorkRunner(nullptr);
  SetSecretStoreErrorHandler(nullptr);
  SetFileWriteFailureHandler(nullptr);
}

}  // namespace
}  // namespace velkorcon
