// SPDX-License-Identifier: Apache-2.0
#include "widgets/theme.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "wx_screen.h"

namespace velkorcon {
namespace {

// Puts the process-wide flag back to light when a test ends, also when an ASSERT leaves the test
// early, so the next test does not inherit the dark theme.
struct ThemeGuard {
  ~ThemeGuard() { SetDarkTheme(false); }
};

TEST(ThemePalette, EntriesInBothThemes) {
  ThemeGuard guard;
  struct Case {
    int index;
    wxColour light;
    wxColour dark;
  } cases[] = {
      {0, {176, 0, 32}, {255, 107, 107}},   {1, {11, 107, 15}, {35, 198, 6}},
      {2, {19, 33, 60}, {19, 33, 60}},      {3, {35, 59, 102}, {35, 59, 102}},
      {4, {252, 163, 17}, {252, 163, 17}},  {5, {138, 90, 0}, {252, 163, 17}},
      {6, {240, 240, 240}, {240, 240, 240}}, {7, {94, 94, 94}, {94, 94, 94}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    wxColour colour;
    SetDarkTheme(false);
    // ThemeColour returns the object it was given, so this line fills `colour` and the next can
    // check its alpha.
    EXPECT_EQ(ThemeColour(colour, c.index), c.light);
    EXPECT_EQ(colour.Alpha(), wxALPHA_OPAQUE);
    SetDarkTheme(true);
    EXPECT_EQ(ThemeColour(colour, c.index), c.dark);
  }
  EXPECT_EQ(DarkSurface(110), wxColour(25, 25, 25));
  EXPECT_EQ(DarkSurface(130), wxColour(76, 76, 76));
}

// A page with a nested panel holding one control of each kind, a red status
// text, and a text control.
class RecolourTest : public ::testing::Test {
 protected:
  // The controls sit at two depths, directly on the page and on the inner panel, so a pass that
  // stopped at the first level would be noticed. The frame owns them all, and the pointers are
  // only for looking.
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "page");
    auto* page = new wxPanel(frame);
    auto* inner = new wxPanel(page);
    plain = new wxStaticText(inner, wxID_ANY, "plain");
    black = new wxStaticText(page, wxID_ANY, "black");
    black->SetForegroundColour(*wxBLACK);
    status = new wxStaticText(page, wxID_ANY, "stopped");
    wxColour red;
    // The flag is still light here, so this is the light theme's red, 176, 0, 32.
    status->SetForegroundColour(ThemeColour(red, kThemeError));
    check = new wxCheckBox(inner, wxID_ANY, "check");
    radio = new wxRadioButton(inner, wxID_ANY, "radio");
    field = new wxTextCtrl(inner, wxID_ANY, "text");
    // Colours that neither theme uses: a test can tell a field that was left alone from one that
    // was painted.
    field->SetForegroundColour(wxColour(1, 2, 3));
    field->SetBackgroundColour(wxColour(4, 5, 6));
  }
  void TearDown() override {
    // Destroy only schedules the deletion of a top-level window, so the test lets events settle
    // before it ends.
    frame->Destroy();
    vq_test::Settle(20);
    SetDarkTheme(false);
  }
  wxFrame* frame = nullptr;
  wxStaticText* plain = nullptr;
  wxStaticText* black = nullptr;
  wxStaticText* status = nullptr;
  wxCheckBox* check = nullptr;
  wxRadioButton* radio = nullptr;
  wxTextCtrl* field = nullptr;
};

TEST_F(RecolourTest, DarkRecoloursTextsOfEveryDepthAndKeepsPaletteColours) {
  SetDarkTheme(true);
  ApplyThemeToChildren(frame, false);
  EXPECT_EQ(black->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(plain->GetForegroundColour(), *wxWHITE);  // nested, no colour of its own
  // Still the light red, not the dark theme's 255, 107, 107: recolouring keeps a palette colour as
  // it was set and does not translate it.
  EXPECT_EQ(status->GetForegroundColour(), wxColour(176, 0, 32));
  EXPECT_EQ(check->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(radio->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(field->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(field->GetBackgroundColour(), wxColour(25, 25, 25));

  // Back to light: white texts turn black again, the red stays.
  SetDarkTheme(false);
  // The texts are white from the first pass, not black, so this step depends on white being
  // counted as a plain colour too.
  ApplyThemeToChildren(frame, false);
  EXPECT_EQ(black->GetForegroundColour(), *wxBLACK);
  EXPECT_EQ(status->GetForegroundColour(), wxColour(176, 0, 32));
  EXPECT_EQ(field->GetForegroundColour(), *wxBLACK);
  EXPECT_EQ(field->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
}

TEST_F(RecolourTest, KeepTextControlsLeavesThemAlone) {
  SetDarkTheme(true);
  ApplyThemeToChildren(frame, true);
  EXPECT_EQ(black->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(field->GetForegroundColour(), wxColour(1, 2, 3));
  EXPECT_EQ(field->GetBackgroundColour(), wxColour(4, 5, 6));
}

// After the first pass the plain texts are white, which still counts as plain, so the second pass
// sets the same white again. The red status text is skipped both times.
TEST_F(RecolourTest, RecolouringTwiceChangesNothingMore) {
  SetDarkTheme(true);
  ApplyThemeToChildren(frame, false);
  const wxColour colours[] = {black->GetForegroundColour(), plain->GetForegroundColour(),
                              status->GetForegroundColour(), check->GetForegroundColour(),
                              radio->GetForegroundColour(), field->GetForegroundColour(),
                              field->GetBackgroundColour()};
  ApplyThemeToChildren(frame, false);
  const wxColour again[] = {black->GetForegroundColour(), plain->GetForegroundColour(),
                            status->GetForegroundColour(), check->GetForegroundColour(),
                            radio->GetForegroundColour(), field->GetForegroundColour(),
                            field->GetBackgroundColour()};
  // The two arrays list the colours in the same order; the index printed on failure tells which
  // control changed.
  for (size_t i = 0; i < std::size(colours); ++i) EXPECT_EQ(again[i], colours[i]) << i;
}

TEST_F(RecolourTest, OnePassTouchesOnlyItsKind) {
  SetDarkTheme(true);
  // The pass starts at the frame, two panels above the check box, so it also covers the descent.
  RecolourChildrenOfKind(frame, *wxWHITE, "CheckBox");
  EXPECT_EQ(check->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(black->GetForegroundColour(), *wxBLACK);
  // False means that no colour was ever set on the radio button, which says more than comparing
  // its colour with the default.
  EXPECT_FALSE(radio->UseForegroundColour());
}

// A page takes the theme's surface itself, whatever window holds it (a
// frame that was never themed here), and follows a later switch.
TEST(PageTheme, ThePageDrawsOnTheThemesSurfaceInAnyHolder) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "holder", wxDefaultPosition, wxSize(300, 200));
  auto* page = new wxPanel(frame);
  // Placed well away from the corner, so the pixel read at 5, 5 shows the page's surface and not
  // the label.
  auto* label = new wxStaticText(page, wxID_ANY, "Name:", wxPoint(150, 150));
  frame->Show();
  // Covers the switch in both directions, and dark twice, so colours left over from an earlier
  // round would show.
  for (bool dark : {true, false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    SetDarkTheme(dark);
    ApplyPageTheme(page, true);
    const wxColour surface = dark ? wxColour(25, 25, 25) : wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
    EXPECT_EQ(PageSurfaceColour(), surface);
    EXPECT_EQ(page->GetBackgroundColour(), surface);
    EXPECT_EQ(label->GetForegroundColour(), dark ? *wxWHITE : *wxBLACK);
    const wxColour shown = vq_test::ScreenPixel(page, 5, 5);
    // Built anew from three channels, which makes it opaque: the comparison does not depend on an
    // alpha value in the system colour.
    EXPECT_EQ(shown, wxColour(surface.Red(), surface.Green(), surface.Blue()));
  }
  // There is no guard in this test. The checks above are all EXPECTs, which do not leave the
  // function, so this cleanup is reached after a failed one too.
  frame->Destroy();
  vq_test::Settle(20);
  SetDarkTheme(false);
}

TEST(ThemePictures, LogosFitTheirBoxAndTheIconFollowsTheTheme) {
  ThemeGuard guard;
  const wxBitmap light = FitPicture("logo_light.png", 384, 105);
  // An ASSERT, because the sizes of an invalid bitmap would make the following checks meaningless.
  ASSERT_TRUE(light.IsOk());
  EXPECT_LE(light.GetWidth(), 384);
  EXPECT_LE(light.GetHeight(), 105);
  // Using the smaller factor makes one side fill the box exactly; a picture short of both sides
  // would have been scaled too far down.
  EXPECT_TRUE(light.GetWidth() == 384 || light.GetHeight() == 105);
  EXPECT_FALSE(FitPicture("logo_dark.png", 0, 99).IsOk());
  EXPECT_FALSE(FitPicture("no_such.png", 10, 10).IsOk());
  // Truncation gives 15 for any side from 125 to 133 pixels, as 12 percent of these is 15.00 to
  // 15.96.
  EXPECT_EQ(ScalePicture("external_link.png", 12).GetSize(), wxSize(15, 15));

  SetDarkTheme(false);
  const wxIcon light_icon = GetAppIcon();
  SetDarkTheme(true);
  const wxIcon dark_icon = GetAppIcon();
  ASSERT_EQ(light_icon.GetWidth(), 256);
  ASSERT_EQ(dark_icon.GetHeight(), 256);
  wxImage a = wxBitmap(light_icon).ConvertToImage(), b = wxBitmap(dark_icon).ConvertToImage();
  // A point on the vertical middle line near the top of the icon: the light icon has the palette's
  // navy there, the dark one the colour of DarkSurface(110).
  EXPECT_EQ(wxColour(a.GetRed(128, 20), a.GetGreen(128, 20), a.GetBlue(128, 20)), wxColour(19, 33, 60));
  EXPECT_EQ(wxColour(b.GetRed(128, 20), b.GetGreen(128, 20), b.GetBlue(128, 20)), wxColour(25, 25, 25));
}

// A picture drawn for the light surface has a dark variant; a page built
// in one theme shows the other's variant after a switch.
TEST(ThemePictures, TheCloudPictureShowsOnEitherSurface) {
  ThemeGuard guard;
  auto brightness = [](wxStaticBitmap* picture) {
    // A point of the cloud's body, below and left of its mark.
    const wxImage image = picture->GetBitmap().ConvertToImage();
    // The mean of the three channels. The palette's navy would give (19 + 33 + 60) / 3 = 37, well
    // under the limit of 80 used below.
    return (image.GetRed(40, 75) + image.GetGreen(40, 75) + image.GetBlue(40, 75)) / 3;
  };
  struct Case {
    const char* name;
    bool dark;
    const char* shown;
  } cases[] = {
      {"cloud_service.png", false, "cloud_service.png"},
      {"cloud_service.png", true, "cloud_service_dark.png"},
      {"external_link.png", true, "external_link.png"},  // no variant: the picture itself
  };
  for (const Case& c : cases) {
    SetDarkTheme(c.dark);
    EXPECT_EQ(ThemedPictureName(c.name), c.shown) << c.name << (c.dark ? " dark" : " light");
  }

  auto* frame = new wxFrame(nullptr, wxID_ANY, "pictures", wxDefaultPosition, wxSize(300, 200));
  auto* page = new wxPanel(frame);
  // Set before the control is made, so that it starts with the light variant and the loop has a
  // real switch to perform.
  SetDarkTheme(false);
  wxStaticBitmap* picture = ThemedPicture(page, "cloud_service.png");
  EXPECT_LT(brightness(picture), 80) << "navy on the light surface";
  // Dark first, then back: the second round passes only if the control still carries the plain
  // file name after showing the dark variant.
  for (bool dark : {true, false}) {
    SetDarkTheme(dark);
    ApplyPageTheme(page, true);
    if (dark)
      EXPECT_GT(brightness(picture), 160) << "light on the dark surface";
    else
      EXPECT_LT(brightness(picture), 80);
  }
  // Only the window needs cleaning up here; the guard resets the flag.
  frame->Destroy();
  vq_test::Settle(20);
}

}  // namespace
}  // namespace velkorcon
