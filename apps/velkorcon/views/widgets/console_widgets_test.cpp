// SPDX-License-Identifier: Apache-2.0
// The shared drawing and control helpers, read back as pixels, sizes and
// toolkit state.
#include "widgets/console_widgets.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/statusbr.h>
#include <wx/tooltip.h>

#include <memory>
#include <string>
#include <string_view>


namespace velkorcon {
namespace {

// Runs the shared helpers on real bitmaps, controls and windows, and checks what comes out instead
// of how it was computed. Bitmaps are converted to images and read pixel by pixel, with this pair
// of counters holding how many pixels matched the expected background and text colours. Control
// state is read back through GTK or wxWidgets getters, so the tests need a running GUI toolkit.
// Several tests reuse one control across cases, which makes the order of their steps part of what
// they check.
struct Pixels {
  int background_hits = 0;
  int text_hits = 0;
};

// Compares exact colours, so the blended pixels at the edges of smoothed glyphs count as neither
// background nor text. If both colours were equal, each match would raise both counters.
Pixels Count(const wxBitmap& bitmap, const wxColour& background, const wxColour& text) {
  const wxImage image = bitmap.ConvertToImage();
  Pixels out;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x) {
      const wxColour px(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
      if (px == background) ++out.background_hits;
      if (px == text) ++out.text_hits;
    }
  return out;
}

TEST(MenuButtonBitmap, ColoursInBothThemes) {
  // The menu colour is asked of the system, as the helper does, so the expected value follows
  // whatever theme the tests run under.
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  struct Case {
    bool selected, dark;
    wxColour background, text;
  } cases[] = {
      {true, true, wxColour(25, 25, 25), *wxWHITE},
      {true, false, menu, *wxBLACK},
      {false, true, wxColour(19, 33, 60), *wxWHITE},
      {false, false, wxColour(19, 33, 60), *wxWHITE},
  };
  for (const Case& c : cases) {
    wxBitmap bitmap;
    MakeMenuButtonBitmap(&bitmap, "Main Screen", c.selected, c.dark);
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_EQ(bitmap.GetWidth(), 220);
    EXPECT_EQ(bitmap.GetHeight(), 55);
    const wxImage image = bitmap.ConvertToImage();
    // Two points away from the label, near the top-left corner and near the bottom edge, show that
    // the fill reaches beyond the text.
    EXPECT_EQ(wxColour(image.GetRed(2, 2), image.GetGreen(2, 2), image.GetBlue(2, 2)), c.background);
    EXPECT_EQ(wxColour(image.GetRed(10, 50), image.GetGreen(10, 50), image.GetBlue(10, 50)), c.background);
    const Pixels px = Count(bitmap, c.background, c.text);
    // Half of the 12100 pixels is 6050; a short label must leave more than that as background.
    EXPECT_GT(px.background_hits, 220 * 55 / 2);
    EXPECT_GT(px.text_hits, 10) << "label drawn in the text colour";
    // The label starts at x = 20: nothing but background to its left.
    for (int y = 0; y < 55; ++y)
      for (int x = 0; x < 19; ++x)
        ASSERT_EQ(wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)), c.background);
  }
}

// A label longer than the picture's 220 pixels widens it: the label's end
// is drawn, with background after it. Pixels are read, not the measure.
TEST(MenuButtonBitmap, ALongLabelWidensThePictureAndShowsWhole) {
  const wxColour navy(19, 33, 60);
  struct Case {
    const char* label;
    bool wider;
  } cases[] = {
      {"Main Screen", false},
      {"Gerenciamento Remoto do HSM", false},
      {"Gerenciamento Remoto do HSM e das Configurações de Rede", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wxBitmap bitmap;
    MakeMenuButtonBitmap(&bitmap, wxString::FromUTF8(c.label), false, false);
    ASSERT_TRUE(bitmap.IsOk());
    if (c.wider)
      EXPECT_GT(bitmap.GetWidth(), 220);
    else
      EXPECT_GE(bitmap.GetWidth(), 220);
    // Ties the drawn width to the function that layout code can call, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(bitmap.GetWidth(), MenuButtonWidth(wxString::FromUTF8(c.label)));
    const wxImage image = bitmap.ConvertToImage();
    // Columns are scanned from left to right and each non-navy pixel overwrites the value, so it
    // ends as the rightmost column with any text. It stays -1 if nothing was drawn, and the next
    // assertion then fails.
    int last_text_column = -1;
    for (int x = 0; x < image.GetWidth(); ++x)
      for (int y = 0; y < image.GetHeight(); ++y)
        if (wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)) != navy) last_text_column = x;
    ASSERT_GT(last_text_column, 40);
    // The label ends with at least a margin of background after it.
    EXPECT_LE(last_text_column, image.GetWidth() - 15);
  }
}

TEST(ModelPicture, SizesByModelAndScale) {
  wxFrame frame(nullptr, wxID_ANY, "pictures");
  // The frame owns its child controls and deletes them when it goes out of scope, so the raw
  // pointer needs no delete.
  auto* bitmap = new wxStaticBitmap(&frame, wxID_ANY, wxBitmap(5, 5));
  struct Case {
    const char* model;
    bool large;
    int width, height;
  } cases[] = {
      {"(RQA)", false, 361, 46},  {"(RQA)", true, 2167, 276}, {"(RQB)", false, 406, 48},
      {"(RQC)", false, 934, 119}, {"(RQC)", true, 934, 119},  {"(RQD)", false, 399, 46},
      {"(RQE)", false, 83, 49},   {"(RQE)", true, 502, 298},
  };
  for (const Case& c : cases) {
    SetModelPicture(bitmap, c.model, c.large);
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), c.width) << c.model << c.large;
    EXPECT_EQ(bitmap->GetBitmap().GetHeight(), c.height) << c.model << c.large;
  }
  EXPECT_EQ(ModelPicture("(RQA)").GetWidth(), 3613);
  EXPECT_EQ(ModelPicture("(RQB)").GetHeight(), 488);
  // Anything around the code matches no picture; the control stays as it was.
  for (const char* other : {" (RQA)", "(RQA) ", "(rqa)", "RQA", "(RQF)", ""}) {
    SetModelPicture(bitmap, other, true);
    // The width of 502 is left from the last case above, the large (RQE), so this loop relies on
    // running after it.
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), 502) << other;
    EXPECT_FALSE(ModelPicture(other).IsOk());
  }
}

TEST(PasswordChar, MasksAndShowsTheEntry) {
  wxFrame frame(nullptr, wxID_ANY, "password");
  auto* text = new wxTextCtrl(&frame, wxID_ANY, "secret");
  GtkEntry* entry = GTK_ENTRY(text->GetHandle());
  SetPasswordCharVisible(text, false);
  EXPECT_FALSE(gtk_entry_get_visibility(entry));
  EXPECT_EQ(gtk_entry_get_invisible_char(entry), 0x25CFu);
  SetPasswordCharVisible(text, true);
  EXPECT_TRUE(gtk_entry_get_visibility(entry));
  EXPECT_EQ(text->GetValue(), "secret");
  // A multi-line control is backed by a different GTK widget; this call and the null one below
  // pass if they simply return.
  auto* multi = new wxTextCtrl(&frame, wxID_ANY, "x", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  SetPasswordCharVisible(multi, false);  // not an entry: left alone
  SetPasswordCharVisible(nullptr, false);
}

TEST(Utf8Secret, TheTextsUtf8TheTextItselfUntouched) {
  const wxString typed(L"p\u00e4ssw\u00f6rd \u20ac");
  const vq::SecureString secret = Utf8Secret(typed);
  // The expected bytes are spelled out: ä and ö take two bytes each and the euro sign three, so a
  // conversion to another encoding would fail here.
  EXPECT_EQ(secret.view(), std::string_view("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac"));
  // Only the conversion's own buffer is wiped, never the field's text.
  EXPECT_EQ(typed, wxString(L"p\u00e4ssw\u00f6rd \u20ac"));
  EXPECT_TRUE(Utf8Secret(wxString()).empty());
}

#if !wxUSE_UNICODE_UTF8
// Built only where utf8_str converts into a separate buffer; in a UTF-8 build the bytes would be
// the string's own.
TEST(Utf8Secret, TheConversionBufferIsClearedOnceCopied) {
  const wxString typed(L"p\u00e4ssw\u00f6rd \u20ac");
  wxScopedCharBuffer conversion = typed.utf8_str();
  // A second handle on the same buffer keeps it alive after the copy, so
  // what is left in it can be read.
  const wxScopedCharBuffer watcher = conversion;
  // The test means something only if both handles share one buffer; with separate copies the
  // watcher would never show the clearing.
  ASSERT_EQ(watcher.data(), conversion.data());
  // The length is saved before the call so that the later comparison does not depend on the state
  // of the cleared handle.
  const size_t length = conversion.length();
  ASSERT_EQ(std::string_view(watcher.data(), length), "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac");
  const vq::SecureString secret = TakeUtf8Conversion(conversion);
  EXPECT_EQ(secret.view(), std::string_view("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac"));
  EXPECT_EQ(std::string_view(watcher.data(), length), std::string(length, '\0'));
}
#endif

TEST(TelemetryStatus, PictureAndTooltipFollowTheFlag) {
  wxFrame frame(nullptr, wxID_ANY, "telemetry");
  auto* bitmap = new wxStaticBitmap(&frame, wxID_ANY, wxBitmap(1, 1));
  // The two pictures differ in size, so the width of the shown bitmap tells which one was chosen.
  const wxImage on(16, 16);
  const wxImage off(24, 24);
  // Both values of the login flag must give the same results.
  for (bool logged_in : {false, true}) {
    SetTelemetryStatus(bitmap, on, off, true, logged_in);
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), 16);
    ASSERT_NE(bitmap->GetToolTip(), nullptr);
    EXPECT_EQ(bitmap->GetToolTip()->GetTip(), "Telemetry activated.");
    SetTelemetryStatus(bitmap, on, off, false, logged_in);
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), 24);
    EXPECT_EQ(bitmap->GetToolTip()->GetTip(), "Telemetry not activated.");
  }
}

TEST(StatusVersion, TheFieldHoldsTheWholeTextTabsIncluded) {
  // The remote page writes the version with two leading tabs; the field
  // sized for the text without them cut it to "v 4.3".
  auto* frame = new wxFrame(nullptr, wxID_ANY, "status", wxDefaultPosition, wxSize(1200, 680));
  wxStatusBar* bar = frame->CreateStatusBar(2);
  frame->Show();
  for (const wxString& text : {wxString("v 4.31.0.0     "), wxString("\t\tv 4.31.0.0     ")}) {
    SetStatusVersionText(bar, text);
    wxRect field;
    ASSERT_TRUE(bar->GetFieldRect(1, field));
    wxString shown = text;
    // Makes the same replacement as the helper, so two leading tabs count as sixteen spaces in the
    // expected width.
    shown.Replace("\t", wxString(' ', 8));
    EXPECT_GE(field.GetWidth(), bar->GetTextExtent(shown).GetWidth()) << text;
    EXPECT_EQ(bar->GetStatusText(1), text);
  }
  // A frame made with new is released through Destroy, which lets wxWidgets finish its pending
  // events first.
  frame->Destroy();
}

TEST(ThemeColours, AccentAndPrimary) {
  // One variable serves both calls, so each check of it also shows that the second call overwrote
  // the first colour.
  wxColour colour;
  EXPECT_EQ(ThemeAccentColour(&colour), wxColour(252, 163, 17));
  EXPECT_EQ(colour, wxColour(252, 163, 17));
  EXPECT_EQ(ThemePrimaryColour(&colour), wxColour(19, 33, 60));
  EXPECT_EQ(colour, wxColour(19, 33, 60));
}

TEST(FixedSizeDialog, ClearsOnlyTheResizeAndMaximizeBits) {
  wxDialog dialog(nullptr, wxID_ANY, "fixed");
  dialog.SetWindowStyleFlag(0x20000000 | 0x240 | 0x800);
  MakeDialogFixedSize(&dialog);
  EXPECT_EQ(dialog.GetWindowStyleFlag(), 0x20000800);
  // GTK's own flag is checked apart from the style bits, because changing those bits alone does
  // not make an existing window fixed.
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(dialog.GetHandle())));
}

}  // namespace
}  // namespace velkorcon
