// SPDX-License-Identifier: Apache-2.0
#include "widgets/custom_button.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>

#include "widgets/theme.h"
#include "wx_screen.h"

namespace velkorcon {
namespace {

// Checks the flat button on a live screen: its clicks, its state and the colours it paints in both
// themes. The fixture shows a frame, counts the first button's click events as they reach that
// frame, and reads pixels back. Synthetic mouse events go straight to the button's handlers, while
// the simulator sends real pointer and key input, which needs event processing before its result
// can be checked. The theme is shared state, so teardown sets it back to light. Tests that make a
// frame per row destroy it and null the pointer before the next one.
const wxColour kNavy(19, 33, 60);
const wxColour kBlue(35, 59, 102);
const wxColour kAmber(252, 163, 17);
const wxColour kDark(25, 25, 25);

// A shown frame with one button of the main screen's kind, counting clicks.
class ButtonTest : public ::testing::Test {
 protected:
  // The theme is set before the button exists, so its construction and its first paint both see
  // it.
  void Build(bool dark, bool rounded = true) {
    SetDarkTheme(dark);
    frame = new wxFrame(nullptr, wxID_ANY, "buttons", wxPoint(50, 50), wxSize(400, 200));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    button = new wxCustomButton(frame, 4711, "Connect", wxSize(180, 30), *wxWHITE, kNavy,
                                wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), kAmber, rounded);
    other = new wxCustomButton(frame, 4712, "Other", wxSize(180, 30), *wxWHITE, kNavy,
                               wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), kAmber, rounded);
    sizer->Add(button, 0, wxALL, 10);
    sizer->Add(other, 0, wxALL, 10);
    frame->SetSizer(sizer);
    frame->Layout();
    // Command events travel up from a child to its parents, so the frame can count them. The id
    // test keeps clicks of the second button out of the count.
    frame->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
      if (e.GetId() == 4711) ++clicks;
    });
    frame->Show();
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return button->IsShownOnScreen(); }));
    // The pointer rests outside every window, so nothing is hovered.
    wxUIActionSimulator().MouseMove(1, 1);
    vq_test::Settle(300);
  }
  void TearDown() override {
    // Destroying a top-level window is deferred until events are processed, hence the settling
    // after it. The buttons go with the frame as its children; a null frame means the test has
    // already destroyed it.
    if (frame != nullptr) frame->Destroy();
    vq_test::Settle(50);
    SetDarkTheme(false);
  }
  // ProcessEvent runs the handlers before it returns, so a test can read the button's state right
  // after the call.
  void Send(wxEventType type) {
    wxMouseEvent event(type);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
  }
  // In a 180 x 30 button this point is the middle column, 4 pixels down: above the centred label
  // and inside the hover outline, so it reads the plain fill. Corner() at (1, 1) lies outside a
  // rounded shape but inside a square one.
  wxColour Face() { return vq_test::ScreenPixel(button, 90, 4); }
  wxColour Corner() { return vq_test::ScreenPixel(button, 1, 1); }

  wxFrame* frame = nullptr;
  wxCustomButton* button = nullptr;
  wxCustomButton* other = nullptr;
  int clicks = 0;
};

TEST_F(ButtonTest, MouseSequences) {
  Build(false);
  struct Case {
    const char* name;
    std::vector<wxEventType> events;
    int clicks;
    bool pressed;
    wxColour face;
  } cases[] = {
      // The release alone clicks: nothing had to be pressed over the button.
      {"release only", {wxEVT_LEFT_UP}, 1, false, kNavy},
      {"press", {wxEVT_LEFT_DOWN}, 0, true, kAmber},
      // Leaving drops the press; coming back shows the normal fill.
      {"press, leave, return", {wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW, wxEVT_ENTER_WINDOW}, 0, false, kNavy},
      {"press, leave, return, release",
       {wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW, wxEVT_ENTER_WINDOW, wxEVT_LEFT_UP}, 1, false, kNavy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicks = 0;
    // The rows share one button. Leaving clears what the row before left behind: "press" ends with
    // the button held and amber, which would spoil the next row.
    Send(wxEVT_LEAVE_WINDOW);
    for (wxEventType type : c.events) Send(type);
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(button->IsPressed(), c.pressed);
    EXPECT_EQ(Face(), c.face);
  }
}

TEST_F(ButtonTest, ARealClickClicksOnce) {
  Build(false);
  wxUIActionSimulator sim;
  const wxPoint at = button->ClientToScreen(wxPoint(90, 15));
  sim.MouseMove(at);
  vq_test::Settle(100);
  sim.MouseClick();
  ASSERT_TRUE(vq_test::RunEventsUntil([&] { return clicks == 1; }));
  // The wait above ends at the first click, so it can't notice a second one. Settling again gives
  // a duplicate time to arrive before the exact count.
  vq_test::Settle(100);
  EXPECT_EQ(clicks, 1);
}

TEST_F(ButtonTest, ReturnAndSpaceClickWithoutChangingTheLookAndGoOn) {
  Build(false);
  int chars = 0;
  // The toolkit produces a character event only if the key-down handler lets the key pass, so this
  // counter shows whether the button swallowed it. Skip() keeps the key moving here too.
  button->Bind(wxEVT_CHAR, [&](wxKeyEvent& e) {
    ++chars;
    e.Skip();
  });
  // Simulated keys go to whichever window has the focus.
  button->SetFocus();
  vq_test::Settle(100);
  wxUIActionSimulator sim;
  for (int key : {WXK_RETURN, WXK_SPACE}) {
    SCOPED_TRACE(key);
    clicks = 0;
    const int chars_before = chars;
    sim.Char(key);
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return clicks == 1; }));
    vq_test::Settle(50);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(button->IsPressed());
    EXPECT_EQ(Face(), kNavy);
    // The key went on to the character handling.
    EXPECT_GT(chars, chars_before);
  }
}

TEST_F(ButtonTest, ColoursByThemeAndState) {
  // `face` is the pixel on screen, `fill` and `text` are what the getters return. They differ in
  // the enabled dark row: the getters keep navy and white while the paint shows a white face. The
  // disabled greys swap places between the themes.
  struct Case {
    const char* name;
    bool dark;
    bool enabled;
    wxColour face;
    wxColour fill;
    wxColour text;
  } cases[] = {
      {"light", false, true, kNavy, kNavy, *wxWHITE},
      {"light disabled", false, false, wxColour(192, 192, 192), wxColour(192, 192, 192), wxColour(105, 105, 105)},
      // Dark: enabled buttons are white with a navy label.
      {"dark", true, true, *wxWHITE, kNavy, *wxWHITE},
      {"dark disabled", true, false, wxColour(105, 105, 105), wxColour(105, 105, 105), wxColour(192, 192, 192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.dark);
    button->SetEnabled(c.enabled);
    EXPECT_EQ(Face(), c.face);
    EXPECT_EQ(button->GetFillColour(), c.fill);
    EXPECT_EQ(button->GetTextColour(), c.text);
    if (c.dark) {
      // Outside the rounded shape the dark surface must show, although Build() passes the system's
      // menu colour as background.
      EXPECT_EQ(Corner(), kDark);
    }
    frame->Destroy();
    frame = nullptr;
    vq_test::Settle(50);
  }
}

// A work under way disables the window's children, so a button is often off
// through its parent only: it shows so, and comes back with it.
TEST_F(ButtonTest, DisabledThroughItsParentLooksDisabled) {
  struct Case {
    bool dark;
    wxColour off;
    wxColour on;
  } cases[] = {{false, wxColour(192, 192, 192), kNavy}, {true, wxColour(105, 105, 105), *wxWHITE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    SetDarkTheme(c.dark);
    // The test needs a panel between frame and button, so it can't use Build(). It still fills the
    // fixture's `frame` and `button`, which Face() and the teardown read.
    frame = new wxFrame(nullptr, wxID_ANY, "buttons", wxPoint(50, 50), wxSize(400, 200));
    auto* page = new wxPanel(frame);
    button = new wxCustomButton(page, 4711, "Connect", wxSize(180, 30), *wxWHITE, kNavy,
                                wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), kAmber, true);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(button, 0, wxALL, 10);
    page->SetSizer(sizer);
    frame->Show();
    ASSERT_TRUE(vq_test::RunEventsUntil([&] { return button->IsShownOnScreen(); }));
    wxUIActionSimulator().MouseMove(1, 1);
    vq_test::Settle(300);
    EXPECT_EQ(Face(), c.on);
    // This leaves the button's own enabled flag alone. IsEnabled() also asks the parents, so it
    // turns false, and the grey face has to follow without a SetEnabled() call.
    page->Disable();
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(Face(), c.off);
    page->Enable();
    EXPECT_EQ(Face(), c.on);
    frame->Destroy();
    frame = nullptr;
    vq_test::Settle(50);
  }
}

TEST_F(ButtonTest, EnablingAgainRestoresTheConstructorsColours) {
  Build(true);
  // Disabling replaces the colours the getters return with greys, so the constructor's pair has to
  // survive elsewhere to come back.
  button->SetEnabled(false);
  button->SetEnabled(true);
  EXPECT_EQ(button->GetFillColour(), kNavy);
  EXPECT_EQ(button->GetTextColour(), *wxWHITE);
  EXPECT_TRUE(button->IsEnabled());
}

TEST_F(ButtonTest, HoverOutlineIsRoundedAlsoOnASquareButton) {
  Build(false, /*rounded=*/false);
  // The square fill reaches the top row, so this pixel goes from navy to the outline's blue on
  // entering and back to navy on leaving.
  EXPECT_EQ(vq_test::ScreenPixel(button, 90, 0), kNavy);
  Send(wxEVT_ENTER_WINDOW);
  EXPECT_TRUE(button->IsHovered());
  // The outline runs along the edge but cuts the corners of the square fill.
  EXPECT_EQ(vq_test::ScreenPixel(button, 90, 0), kBlue);
  EXPECT_EQ(Corner(), kNavy);
  Send(wxEVT_LEAVE_WINDOW);
  EXPECT_EQ(vq_test::ScreenPixel(button, 90, 0), kNavy);
}

// What the X server holds of the whole control, read in one piece.
wxImage ShownImage(wxWindow* window) {
  vq_test::ScreenPixel(window, 0, 0);  // repainted and settled
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  GdkWindow* gdk = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk == nullptr) return wxImage();
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  // A widget without a window of its own is drawn into its parent's, at its allocation's offset;
  // one with its own window starts at (0, 0).
  const bool own = gtk_widget_get_has_window(widget);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, own ? 0 : box.x, own ? 0 : box.y, box.width, box.height);
  if (pixbuf == nullptr) return wxImage();
  wxImage image(box.width, box.height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < box.height; ++y)
    for (int x = 0; x < box.width; ++x) {
      // Rows may be padded, so they are stepped by the stride, not by width times channels. With 3
      // channels, pixel (2, 1) starts at byte stride + 6; a fourth channel is ignored.
      const guchar* p = pixels + y * stride + x * channels;
      image.SetRGB(x, y, p[0], p[1], p[2]);
    }
  // The pixbuf belongs to the caller, and the image already holds its own copy of the pixels.
  g_object_unref(pixbuf);
  return image;
}

// A label longer than the size the page asked for widens the button: its
// text is painted inside the face, none at the ends.
TEST_F(ButtonTest, ALongLabelWidensTheButtonAndShowsWhole) {
  Build(false);
  for (const char* text : {"Iniciar autenticação remota", "Iniciar autenticação remota do dispositivo agora"}) {
    SCOPED_TRACE(text);
    button->SetCaption(wxString::FromUTF8(text));
    // The sizer has to run again before the width is read, as it places the button by the size it
    // now asks for.
    frame->Layout();
    vq_test::Settle(200);
    const int width = button->GetSize().GetWidth();
    EXPECT_GE(width, 180);
    const wxImage shown = ShownImage(button);
    ASSERT_TRUE(shown.IsOk());
    // Counts near-white pixels in columns `from` up to but not including `to`, in the ten middle
    // rows. The limit of 200 lets slightly blended text pixels count, while the navy face stays
    // far below it.
    auto white_in = [&](int from, int to) {
      int hits = 0;
      for (int x = from; x < to; ++x)
        for (int y = 10; y < 20; ++y) {
          if (shown.GetRed(x, y) > 200 && shown.GetGreen(x, y) > 200 && shown.GetBlue(x, y) > 200) ++hits;
        }
      return hits;
    };
    EXPECT_GT(white_in(width / 2 - 20, width / 2 + 20), 0) << "the label is painted";
    // The face's ends, inside the rounded shape (the corners show the
    // light background).
    EXPECT_EQ(white_in(3, 9), 0) << "the label reaches the left end";
    // For a width of 180 this covers columns 171 to 176, the mirror of 3 to 8 on the left.
    EXPECT_EQ(white_in(width - 9, width - 3), 0) << "the label reaches the right end";
  }
}

}  // namespace
}  // namespace velkorcon
