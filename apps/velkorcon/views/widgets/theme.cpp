// SPDX-License-Identifier: Apache-2.0
#include "widgets/theme.h"

#include <gtk/gtk.h>

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "embedded_resources.h"

namespace velkorcon {
namespace {

// The one state the colours and pictures below depend on. Changing it repaints nothing by itself:
// open pages need ApplyPageTheme afterwards, and GTK's own parts need SetToolkitDarkPreference.
bool g_dark = false;

struct PaletteEntry {
  unsigned char light[3];
  unsigned char dark[3];
};

// The rows stand in the order of ThemeColourIndex, so a new colour needs a row and an enumerator
// at the same place. Colours that do not change with the theme repeat the same values.
constexpr PaletteEntry kPalette[8] = {
    {{176, 0, 32}, {255, 107, 107}},   {{11, 107, 15}, {35, 198, 6}},     {{19, 33, 60}, {19, 33, 60}},
    {{35, 59, 102}, {35, 59, 102}},    {{252, 163, 17}, {252, 163, 17}},  {{138, 90, 0}, {252, 163, 17}},
    {{240, 240, 240}, {240, 240, 240}}, {{94, 94, 94}, {94, 94, 94}},
};

// Both extremes count, because a text turned white for the dark theme must be recognised again
// when the theme goes back to light.
bool IsPlainBlackOrWhite(const wxColour& c) {
  return (c.Red() == 0 && c.Green() == 0 && c.Blue() == 0) ||
         (c.Red() == 255 && c.Green() == 255 && c.Blue() == 255);
}

}  // namespace

bool IsDarkTheme() { return g_dark; }
void SetDarkTheme(bool dark) { g_dark = dark; }

void SetToolkitDarkPreference(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  // A theme fixed from outside (GTK_THEME) ignores the preference: the
  // native parts the console does not paint get the dark surface from a
  // style of the application's own, present only while the theme is dark.
  static GtkCssProvider* provider = nullptr;
  // Without a screen there is nothing to attach a style to. The provider is not created then, and
  // a later call can still do so.
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    "menubar, menubar > menuitem, menu, menu menuitem, messagedialog, "
                                    "messagedialog .dialog-action-area, messagedialog box, messagedialog label, "
                                    "treeview header button, treeview header button label {"
                                    " background-color: rgb(25, 25, 25); background-image: none; color: white; }",
                                    -1, nullptr);
  }
  // Taken off first in both cases, so repeated dark calls leave it attached once, and a light call
  // leaves it detached.
  gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
  if (dark)
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

wxColour& ThemeColour(wxColour& colour, int index) {
  // The index is used unchecked and must be 0 to 7.
  const PaletteEntry& e = kPalette[index];
  const unsigned char* rgb = g_dark ? e.dark : e.light;
  colour.Set(rgb[0], rgb[1], rgb[2], wxALPHA_OPAQUE);
  return colour;
}

// Above 100, ChangeLightness blends towards white: 110 gives 10 percent of 255, 25.5, cut to 25 in
// each channel.
wxColour DarkSurface(int percent) { return wxColour(0, 0, 0).ChangeLightness(percent); }

wxColour ThemeTextColour() { return g_dark ? *wxWHITE : *wxBLACK; }

// Recolours the descendants of `window`, not `window` itself. A kind other than the four known
// ones walks the tree and changes nothing.
void RecolourChildrenOfKind(wxWindow* window, const wxColour& textColour, const wxString& kind) {
  for (wxWindow* child : window->GetChildren()) {
    if (kind == "StaticText") {
      if (auto* text = dynamic_cast<wxStaticText*>(child); text != nullptr) {
        // Status texts in palette colours keep them. A text without a colour
        // of its own has the platform's default, which counts as black.
        if (!text->UseForegroundColour() || IsPlainBlackOrWhite(text->GetForegroundColour())) {
          text->SetForegroundColour(textColour);
          text->Refresh();
        }
      }
    } else if (kind == "CheckBox") {
      if (auto* box = dynamic_cast<wxCheckBox*>(child); box != nullptr) {
        box->SetForegroundColour(textColour);
        box->Refresh();
      }
    } else if (kind == "RadioButton") {
      if (auto* radio = dynamic_cast<wxRadioButton*>(child); radio != nullptr) {
        radio->SetForegroundColour(textColour);
        radio->Refresh();
      }
    } else if (kind == "TextCtrl") {
      if (auto* field = dynamic_cast<wxTextCtrl*>(child); field != nullptr) {
        // The colours of a text control come from the theme flag; `textColour` plays no part here.
        field->SetForegroundColour(g_dark ? *wxWHITE : *wxBLACK);
        field->SetBackgroundColour(g_dark ? DarkSurface(110) : wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
        field->Refresh();
      }
    }
    // Goes down whether or not the child matched, so controls inside nested panels are reached.
    RecolourChildrenOfKind(child, textColour, kind);
  }
}

void ApplyThemeToChildren(wxWindow* window, bool keepTextCtrls) {
  const wxColour text = ThemeTextColour();
  RecolourChildrenOfKind(window, text, "StaticText");
  RecolourChildrenOfKind(window, text, "CheckBox");
  RecolourChildrenOfKind(window, text, "RadioButton");
  if (!keepTextCtrls) RecolourChildrenOfKind(window, text, "TextCtrl");
}

wxColour PageSurfaceColour() {
  return g_dark ? DarkSurface(110) : wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
}

// Pictures made with ThemedPicture carry their file name: they take the
// variant of the theme now in force.
static void SwapThemedPictures(wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    // ThemedPicture passes the file name as the window name, and this is where it is read back.
    // Bitmaps whose name does not end in ".png" are left as they are.
    if (auto* picture = dynamic_cast<wxStaticBitmap*>(child); picture != nullptr && child->GetName().EndsWith(".png")) {
      // The window name stays the plain one, such as "cloud_service.png", even while the dark
      // variant shows. Each switch starts from it, which is what makes the way back to light work.
      const wxImage image = LoadPicture(ThemedPictureName(child->GetName().utf8_string().c_str()).c_str());
      // A picture that cannot be loaded leaves the one on display in place.
      if (image.IsOk()) picture->SetBitmap(wxBitmap(image));
    }
    SwapThemedPictures(child);
  }
}

void ApplyPageTheme(wxWindow* page, bool keepTextCtrls) {
  page->SetBackgroundColour(PageSurfaceColour());
  ApplyThemeToChildren(page, keepTextCtrls);
  SwapThemedPictures(page);
  page->Refresh();
}

std::string ThemedPictureName(const char* name) {
  std::string file(name);
  // A name under four characters has no ending to cut, and the unsigned subtraction below would
  // wrap round.
  if (!g_dark || file.size() < 4) return file;
  // Cuts the last four characters, whatever they are: "cloud_service.png" becomes
  // "cloud_service_dark.png".
  const std::string dark = file.substr(0, file.size() - 4) + "_dark.png";
  return FindEmbeddedResource(dark.c_str()) != nullptr ? dark : file;
}

wxStaticBitmap* ThemedPicture(wxWindow* parent, const char* name) {
  // The last argument is the plain name, not the variant chosen for the bitmap; SwapThemedPictures
  // depends on that.
  return new wxStaticBitmap(parent, wxID_ANY, wxBitmap(LoadPicture(ThemedPictureName(name).c_str())),
                            wxDefaultPosition, wxDefaultSize, 0, name);
}

bool IsSystemDarkTheme() { return wxSystemSettings::GetAppearance().IsDark(); }

wxImage LoadPicture(const char* name) {
  // Registers the PNG decoder on first use, so no caller has to do it beforehand. wxImage takes
  // ownership of the handler.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  const EmbeddedResource* picture = FindEmbeddedResource(name);
  if (picture == nullptr) return wxImage();
  wxMemoryInputStream stream(picture->data, picture->size);
  return wxImage(stream, wxBITMAP_TYPE_PNG);
}

wxBitmap FitPicture(const char* name, int width, int height) {
  wxImage image = LoadPicture(name);
  if (!image.IsOk() || width <= 0 || height <= 0) return wxBitmap();
  // The smaller factor makes both sides fit. An 800 x 200 picture in a 384 x 105 box has factors
  // 0.48 and 0.525; 0.48 gives 384 x 96.
  const double factor = std::min(static_cast<double>(width) / image.GetWidth(),
                                 static_cast<double>(height) / image.GetHeight());
  // Adding 0.5 rounds to the nearest pixel, and the lower bound keeps a very thin picture from
  // losing a side.
  const int w = std::max(1, static_cast<int>(image.GetWidth() * factor + 0.5));
  const int h = std::max(1, static_cast<int>(image.GetHeight() * factor + 0.5));
  return wxBitmap(image.Rescale(w, h, wxIMAGE_QUALITY_HIGH));
}

wxBitmap ScalePicture(const char* name, int percent) {
  wxImage image = LoadPicture(name);
  if (!image.IsOk()) return wxBitmap();
  // Multiplies before dividing, as 12 / 100 alone would be 0 in whole numbers: a side of 128 at 12
  // percent is 1536 / 100 = 15.
  const int w = std::max(1, image.GetWidth() * percent / 100);
  const int h = std::max(1, image.GetHeight() * percent / 100);
  return wxBitmap(image.Rescale(w, h, wxIMAGE_QUALITY_HIGH));
}

wxIcon GetAppIcon() {
  wxIcon icon;
  // Both variants are named outright: the light file ends in "_light", so ThemedPictureName's rule
  // of adding "_dark" to the stem would not lead to the dark one.
  const wxImage image = LoadPicture(g_dark ? "app_icon_dark.png" : "app_icon_light.png");
  if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace velkorcon
