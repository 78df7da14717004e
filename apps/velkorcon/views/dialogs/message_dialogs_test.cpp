// SPDX-License-Identifier: Apache-2.0
#include "dialogs/message_dialogs.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <functional>

#include "widgets/theme.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Runs the chooser modally and, once it is on screen, does `act` to it.
int RunChooser(const std::function<void(CustomMessageDialog&)>& act) {
  // The alias is set here although the answers under test do not depend on it, and the dialog
  // lives on the stack, so `act` must be finished with it before ShowModal returns.
  CustomMessageDialog dialog(nullptr, "10.0.0.5", "A1B2C3", "lab");
  // Queued before ShowModal starts, this call runs from the modal loop's own event handling.
  // Acting directly after ShowModal would be too late, since it returns once the dialog has been
  // answered.
  dialog.CallAfter([&] {
    vq_test::RunEventsUntil([&] { return dialog.IsShownOnScreen(); });
    vq_test::Settle(200);
    act(dialog);
  });
  return dialog.ShowModal();
}

// Sends a real pointer click to the button's centre in screen coordinates, so the dialog must
// already be on screen and uncovered.
void ClickButton(wxDialog& dialog, int id) {
  wxWindow* button = dialog.FindWindow(id);
  ASSERT_NE(button, nullptr);
  wxUIActionSimulator sim;
  sim.MouseMove(button->ClientToScreen(wxPoint(button->GetSize().GetWidth() / 2, button->GetSize().GetHeight() / 2)));
  vq_test::Settle(80);
  sim.MouseClick();
}

TEST(ChooserDialog, AnswersByButtonAndCloseBox) {
  struct Case {
    const char* name;
    std::function<void(CustomMessageDialog&)> act;
    // Plain numbers, so the test also pins the values behind the kChooser constants. The close box
    // shares 5101 with Cancel.
    int result;
  } cases[] = {
      {"OK", [](CustomMessageDialog& d) { ClickButton(d, wxID_OK); }, 5100},
      {"Cancel", [](CustomMessageDialog& d) { ClickButton(d, wxID_CANCEL); }, 5101},
      {"Choose another hsm", [](CustomMessageDialog& d) { ClickButton(d, wxID_YES); }, 5103},
      {"close box", [](CustomMessageDialog& d) { d.Close(); }, 5101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunChooser(c.act), c.result);
    vq_test::Settle(50);
  }
}

// The labels are read without showing either dialog, so construction alone must set them. An empty
// alias drops the whole suffix, its two leading blanks included.
TEST(ChooserDialog, NamesTheHsmWithAliasOnlyWhenThereIsOne) {
  CustomMessageDialog with(nullptr, "10.0.0.5", "A1B2C3", "lab");
  EXPECT_EQ(with.GetTitle(), "Connect HSM");
  EXPECT_EQ(with.GetHsmLine()->GetLabel(), "HSM 10.0.0.5");
  EXPECT_EQ(with.GetSerialLine()->GetLabel(), "NS A1B2C3  Alias lab");
  CustomMessageDialog without(nullptr, "10.0.0.5", "A1B2C3", "");
  EXPECT_EQ(without.GetSerialLine()->GetLabel(), "NS A1B2C3");
  // 400 wide, or wider when its buttons' labels need it.
  EXPECT_GE(with.GetSize().GetWidth(), 400);
}

TEST(ChooserDialog, DarkColours) {
  // The theme is chosen before the dialog is built and put back after the inner block has
  // destroyed it, so later tests start light.
  SetDarkTheme(true);
  {
    CustomMessageDialog dialog(nullptr, "10.0.0.5", "A1B2C3", "");
    EXPECT_EQ(dialog.GetBackgroundColour(), wxColour(25, 25, 25));
    for (int id : {wxID_OK, wxID_CANCEL, wxID_YES}) {
      EXPECT_EQ(dialog.FindWindow(id)->GetBackgroundColour(), wxColour(76, 76, 76));
      EXPECT_EQ(dialog.FindWindow(id)->GetForegroundColour(), *wxWHITE);
    }
    EXPECT_EQ(dialog.GetHsmLine()->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(dialog.GetSerialLine()->GetForegroundColour(), *wxWHITE);
  }
  SetDarkTheme(false);
}

TEST(MessageDialog, ColoursByTheme) {
  struct Case {
    bool dark;
    wxColour background;
    wxColour text;
  } cases[] = {
      {true, wxColour(25, 25, 25), *wxWHITE},
      {false, wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW), *wxBLACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dark);
    SetDarkTheme(c.dark);
    wxBitmap picture(32, 32);
    // Allocated with new because Destroy() below deletes it; for a top-level window that happens
    // later, from the event loop, which the last Settle runs.
    auto* dialog = new CustomMsgDlg(nullptr, picture, "Authenticated", "The HSM accepted the cards.");
    dialog->Show();
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return dialog->IsShownOnScreen(); }));
    vq_test::Settle(200);
    // Neither child has an accessor, so they are found by the default names wxWidgets gives these
    // classes.
    auto* panel = dynamic_cast<wxPanel*>(wxWindow::FindWindowByName("panel", dialog));
    auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("staticText", dialog));
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetForegroundColour(), c.text);
    // Reads a painted pixel just inside the panel's corner, which checks what is drawn and not
    // merely the colour property; hence the wait until the dialog is shown.
    EXPECT_EQ(vq_test::ScreenPixel(panel, 1, 1), c.background);
    EXPECT_GE(dialog->GetSize().GetWidth(), 360);
    EXPECT_GE(dialog->GetSize().GetHeight(), 130);
    dialog->Destroy();
    vq_test::Settle(50);
  }
  SetDarkTheme(false);
}

}  // namespace
}  // namespace velkorcon
