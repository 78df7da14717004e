// SPDX-License-Identifier: Apache-2.0
#include "widgets/custom_text_ctrl.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <vector>

#include "widgets/theme.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Checks the entry field on a live screen: masking and the eye, the inner control's place and
// enabled state, the dark colours, the accessible name and typed text. Build() sets the theme,
// shows one field in a new frame and returns it once it is on screen; the frame owns the field.
// State is read from the native GTK widget as well as from the field, so the two can be compared.
// Tests that build once per row destroy the frame and null the pointer, which the teardown relies
// on.
const wxSize kSize(180, 32);

class TextCtrlTest : public ::testing::Test {
 protected:
  wxCustomTextCtrl* Build(bool dark, bool eye, long style, const wxString& value = wxString()) {
    SetDarkTheme(dark);
    frame = new wxFrame(nullptr, wxID_ANY, "fields", wxPoint(50, 50), wxSize(400, 200));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* field = new wxCustomTextCtrl(frame, 4800, value, kSize, *wxWHITE,
                                       wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), eye, true, true, style);
    sizer->Add(field, 0, wxALL, 10);
    frame->SetSizer(sizer);
    frame->Layout();
    frame->Show();
    // ASSERT_TRUE needs a function that returns void, so this one only records the failure and
    // goes on.
    EXPECT_TRUE(vq_test::RunEventsUntil([&] { return field->IsShownOnScreen(); }));
    // The pointer rests outside every window, so nothing is hovered.
    wxUIActionSimulator().MouseMove(1, 1);
    vq_test::Settle(300);
    return field;
  }
  void TearDown() override {
    if (frame != nullptr) frame->Destroy();
    vq_test::Settle(50);
    SetDarkTheme(false);
  }
  static bool Masked(wxCustomTextCtrl* field) {
    // Asks the GTK entry itself, so the result doesn't depend on the field's own hidden flag.
    return !gtk_entry_get_visibility(GTK_ENTRY(static_cast<GtkWidget*>(field->GetInner()->GetHandle())));
  }
  // A column through the eye's place, right of the inner field.
  static std::vector<wxColour> EyeColumn(wxCustomTextCtrl* field) {
    std::vector<wxColour> column;
    // Eleven samples at x = 152, y = 4 to 24. With the eye shown, the inner control ends at 138
    // and the picture starts at 145, so the column crosses the picture.
    for (int y = 4; y < 26; y += 2) column.push_back(vq_test::ScreenPixel(field, kSize.GetWidth() - 28, y));
    return column;
  }
  void ClickBesideTheText(wxCustomTextCtrl* field) {
    wxUIActionSimulator sim;
    // With the eye shown, (160, 16) is right of the inner control, so the panel gets the click.
    sim.MouseMove(field->ClientToScreen(wxPoint(kSize.GetWidth() - 20, 16)));
    vq_test::Settle(80);
    sim.MouseClick();
    vq_test::Settle(150);
  }

  wxFrame* frame = nullptr;
};

TEST_F(TextCtrlTest, TheEyeTogglesMaskingAndPicture) {
  wxCustomTextCtrl* field = Build(false, true, wxTE_PASSWORD, "secret");
  EXPECT_TRUE(field->IsPasswordHidden());
  EXPECT_TRUE(Masked(field));
  const auto closed = EyeColumn(field);
  ClickBesideTheText(field);
  EXPECT_FALSE(field->IsPasswordHidden());
  EXPECT_FALSE(Masked(field));
  const auto open = EyeColumn(field);
  // The pictures' colours aren't spelled out: the column only has to change on the first click and
  // match the first reading again after the second.
  EXPECT_NE(open, closed);
  ClickBesideTheText(field);
  EXPECT_TRUE(Masked(field));
  EXPECT_EQ(EyeColumn(field), closed);
}

TEST_F(TextCtrlTest, InnerFieldWidthAndEyeByFlag) {
  struct Case {
    bool eye;
    // The field is 180 wide and gives up 50 pixels with the eye, 20 without.
    int inner_width;
  } cases[] = {{true, 130}, {false, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eye);
    wxCustomTextCtrl* field = Build(false, c.eye, wxTE_PASSWORD, "secret");
    EXPECT_EQ(field->GetInner()->GetSize().GetWidth(), c.inner_width);
    EXPECT_EQ(field->GetInner()->GetPosition(), wxPoint(8, 4));
    if (!c.eye) {
      // No icon, and a click never unmasks.
      for (const wxColour& colour : EyeColumn(field)) EXPECT_EQ(colour, *wxWHITE);
      ClickBesideTheText(field);
      EXPECT_TRUE(Masked(field));
    }
    frame->Destroy();
    frame = nullptr;
    vq_test::Settle(50);
  }
}

TEST_F(TextCtrlTest, EnableReachesTheInnerField) {
  wxCustomTextCtrl* field = Build(false, false, 0);
  // Disable() and Enable() on the base class have to end up in the field's override.
  // IsThisEnabled() reads a window's own flag and ignores its parents, so it proves the inner
  // control was switched itself.
  wxWindow* as_window = field;
  as_window->Disable();
  EXPECT_FALSE(field->IsThisEnabled());
  EXPECT_FALSE(field->GetInner()->IsThisEnabled());
  as_window->Enable();
  EXPECT_TRUE(field->IsThisEnabled());
  EXPECT_TRUE(field->GetInner()->IsThisEnabled());
}

TEST_F(TextCtrlTest, DarkThemeColours) {
  wxCustomTextCtrl* field = Build(true, false, 0);
  // x = 178 is past the rounded box, which ends at 175, so the erased surface shows. The next
  // point, x = 4, is inside the box but left of the inner control, which starts at 8.
  EXPECT_EQ(vq_test::ScreenPixel(field, kSize.GetWidth() - 2, 2), wxColour(25, 25, 25));
  EXPECT_EQ(vq_test::ScreenPixel(field, 4, 16), wxColour(0, 0, 0));
  EXPECT_EQ(field->GetInner()->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(field->GetInner()->GetBackgroundColour(), wxColour(0, 0, 0));
}

TEST_F(TextCtrlTest, TheFieldIsNamedByItsRowForScreenReaders) {
  struct Case {
    long style;
    AtkRole role;
  } cases[] = {{0, ATK_ROLE_ENTRY}, {wxTE_PASSWORD, ATK_ROLE_PASSWORD_TEXT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    wxCustomTextCtrl* field = Build(false, false, c.style);
    field->SetAccessibleLabel("Password");
    // The object stays owned by the widget, so it isn't released here.
    AtkObject* object = gtk_widget_get_accessible(static_cast<GtkWidget*>(field->GetInner()->GetHandle()));
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(atk_object_get_name(object), "Password");
    EXPECT_EQ(atk_object_get_role(object), c.role);
    frame->Destroy();
    frame = nullptr;
    vq_test::Settle(50);
  }
}

TEST_F(TextCtrlTest, GetValueIsWhatWasTyped) {
  wxCustomTextCtrl* field = Build(false, false, 0, "start");
  field->GetInner()->SetFocus();
  // The insertion point must be at the end for "ed" to turn "start" into "started".
  field->GetInner()->SetInsertionPointEnd();
  vq_test::Settle(100);
  wxUIActionSimulator sim;
  sim.Text("ed");
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return field->GetValue() == "started"; }));
}

}  // namespace
}  // namespace velkorcon
