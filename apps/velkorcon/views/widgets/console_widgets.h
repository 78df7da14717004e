// SPDX-License-Identifier: Apache-2.0
// console_widgets.h - small drawing and control helpers the pages share:
// the side-menu button picture, the product picture of an HSM model, the
// password-character switch and the typed secret, the telemetry status icon,
// two theme colours and the fixed-size dialog style.
#ifndef VELKORCON_CONSOLE_WIDGETS_H
#define VELKORCON_CONSOLE_WIDGETS_H

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <optional>

#include "vq_secure.h"

class wxStatusBar;
class wxCustomTextCtrl;

namespace velkorcon {

inline constexpr int kMenuButtonWidth = 220;
inline constexpr int kMenuButtonHeight = 55;

inline constexpr int kMenuLabelX = 20;

// A 220 x 55 picture with the label at (20, 22): selected under the dark
// theme RGB 25, 25, 25 with white text, selected under the light theme the
// system menu colour with black text, not selected navy with white text.
// A label too long for 220 pixels widens the picture (MenuButtonWidth), and
// `min_width` makes it as wide as a side menu widened for another entry.
void MakeMenuButtonBitmap(wxBitmap* bitmap, const wxString& label, bool selected, bool dark_theme,
                          int min_width = kMenuButtonWidth);
// The width `label` needs in a side-menu picture, with `trailing` pixels
// drawn after it: the label's own width with the left margin on both sides.
int MenuLabelWidth(const wxString& label, int trailing = 0);
// The side-menu picture's width: 220, or MenuLabelWidth when wider.
int MenuButtonWidth(const wxString& label, int trailing = 0);

// The picture of the model whose code the text is exactly ("(RQA)" ...
// "(RQE)"), scaled by 0.6 when large or for "(RQC)", else by 0.1. Any other
// text leaves the control as it is.
void SetModelPicture(wxStaticBitmap* bitmap, const wxString& model, bool large);
// The unscaled picture of a model code; an invalid image for other texts.
wxImage ModelPicture(const wxString& model);

// Shows or masks (with U+25CF) the text of a single-line text control.
void SetPasswordCharVisible(wxTextCtrl* control, bool visible);
// The one way a secret leaves a field of the console (every password, PIN,
// shadow, key and master-key field): the field's own text copied as UTF-8
// into a wiping buffer, whole (a secret field has no length limit, which
// would cut what is typed or pasted), with no toolkit string made of it.
vq::SecureString ReadSecret(const wxTextCtrl* field);
// ReadSecret refusing a secret of more than `max_chars` characters (never
// cut): "Answer too long! ..." under `title`, and nothing.
std::optional<vq::SecureString> ReadSecret(const wxTextCtrl* field, size_t max_chars, const wxString& title);
// Empties a secret field; the toolkit wipes the text it held.
void WipeSecret(wxTextCtrl* field);
// The same for the console's own field (its inner entry).
vq::SecureString ReadSecret(const wxCustomTextCtrl* field);
void WipeSecret(wxCustomTextCtrl* field);
// The UTF-8 of a toolkit string in a wiped buffer; the toolkit's conversion
// buffer is wiped as well. ReadSecret's way for a control that is not a
// plain entry.
vq::SecureString Utf8Secret(const wxString& text);
// Utf8Secret's copy of a conversion the toolkit made into a buffer of its
// own, which is cleared once copied: a handle that shares the buffer reads
// zeros afterwards.
vq::SecureString TakeUtf8Conversion(wxScopedCharBuffer& utf8);

// The activated or not-activated picture by `activated`, its tooltip the
// matching "Telemetry (not) activated." text; `logged_in` changes nothing
// shown.
void SetTelemetryStatus(wxStaticBitmap* bitmap, const wxImage& activated_picture,
                        const wxImage& not_activated_picture, bool activated, bool logged_in);

// Amber (252, 163, 17) and navy (19, 33, 60): the same in both themes.
wxColour ThemeAccentColour(wxColour* colour);
wxColour ThemePrimaryColour(wxColour* colour);

// Shows `text` in the status bar's last field, the field made as wide as
// the whole text (a tab counted as eight spaces) and the first field given
// the rest.
void SetStatusVersionText(wxStatusBar* bar, const wxString& text);

// Removes the resize border and the maximize box (style bits 0x240) and
// keeps every other style bit; a top-level window also stops resizing.
void MakeDialogFixedSize(wxWindow* window);

}  // namespace velkorcon

#endif  // VELKORCON_CONSOLE_WIDGETS_H
