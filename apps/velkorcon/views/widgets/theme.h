// SPDX-License-Identifier: Apache-2.0
// theme.h - the console's light and dark appearance: the process-wide
// dark-theme flag, the fixed palette every page, control and dialog draws
// with, the recolouring of a page's standard controls, and the pictures that
// follow the theme.
#ifndef VELKORCON_THEME_H
#define VELKORCON_THEME_H

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/icon.h>
#include <wx/string.h>

#include <string>

class wxStaticBitmap;
class wxWindow;

class wxWindow;

namespace velkorcon {

// The flag is written only by the theme selection (the main window).
bool IsDarkTheme();
void SetDarkTheme(bool dark);

// Palette indexes.
enum ThemeColourIndex {
  kThemeError = 0,    // red, lighter in the dark theme
  kThemeGood = 1,     // green, brighter in the dark theme
  kThemeNavy = 2,     // primary: button fills, labels on white
  kThemeBlue = 3,     // hover outline
  kThemeAmber = 4,    // accent: pressed buttons
  kThemeWarning = 5,  // near a limit; amber in the dark theme
  kThemeLightGrey = 6,
  kThemeGrey = 7,
};
// Fills `colour` with the palette entry for the theme in force and returns it.
wxColour& ThemeColour(wxColour& colour, int index);

// Black lightened to `percent` (110: RGB 25, 25, 25; 130: RGB 76, 76, 76).
wxColour DarkSurface(int percent = 110);
// White on dark surfaces, black on light ones.
wxColour ThemeTextColour();

// Recolours the static texts, check boxes, radio buttons and (unless kept)
// text controls below `window` for the theme in force.
void ApplyThemeToChildren(wxWindow* window, bool keepTextCtrls);
// A page's own look for the theme in force: its surface (RGB 25, 25, 25 in
// the dark theme, the system menu colour in the light one), then its
// children as ApplyThemeToChildren does. Every page calls it when it is
// built, and the theme switch again, so a page looks the same in whatever
// window holds it.
void ApplyPageTheme(wxWindow* page, bool keepTextCtrls);
wxColour PageSurfaceColour();
// One pass: `kind` is "StaticText", "CheckBox", "RadioButton" or "TextCtrl".
void RecolourChildrenOfKind(wxWindow* window, const wxColour& textColour, const wxString& kind);

// Asks the toolkit for its dark variant (or not): the native parts the
// console does not paint itself (menu bar, status bar, message boxes,
// entries and pickers) follow the console's theme where the theme in use
// has such a variant.
void SetToolkitDarkPreference(bool dark);

// Whether the desktop's theme is dark (the GTK theme in use).
bool IsSystemDarkTheme();

// An embedded picture by its file name; an invalid bitmap when missing.
wxImage LoadPicture(const char* name);
// `name`, or under the dark theme its dark variant "<stem>_dark.png" when
// there is one: a picture drawn for a light surface vanishes on a dark one.
std::string ThemedPictureName(const char* name);
// A picture control showing `name` in the theme's variant; ApplyPageTheme
// swaps the variant when the theme changes.
wxStaticBitmap* ThemedPicture(wxWindow* parent, const char* name);
// `name` fitted into `width` x `height` pixels, the aspect kept, each side at
// least 1; an empty box or a missing picture gives an invalid bitmap.
wxBitmap FitPicture(const char* name, int width, int height);
// `name` scaled to `percent` of its size (each side truncated).
wxBitmap ScalePicture(const char* name, int percent);
// The application icon for the theme in force, 256 x 256.
wxIcon GetAppIcon();

}  // namespace velkorcon

#endif  // VELKORCON_THEME_H
