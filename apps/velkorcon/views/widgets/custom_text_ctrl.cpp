// SPDX-License-Identifier: Apache-2.0
#include "widgets/custom_text_ctrl.h"

#include <wx/dcclient.h>
#include <wx/graphics.h>

#include <memory>

#include "widgets/accessible.h"
#include "widgets/console_widgets.h"
#include "widgets/theme.h"

namespace velkorcon {
namespace {

// Draws a flat box around a borderless native text control, which does the editing while the panel
// paints the frame, the background and the password eye. Value, enabled state and accessible name
// are passed on to that inner control. A click on the panel flips the masking and asks for a
// repaint, which picks the matching picture. Themed fields look up the theme at each paint, so a
// theme change shows at the next one. Eye pictures are scaled to a quarter and owned by the panel;
// one that can't be loaded becomes an invalid bitmap, not null, which the paint skips.
wxBitmap* Eye(const char* name) {
  wxImage image = LoadPicture(name);
  if (!image.IsOk()) return new wxBitmap();
  image.Rescale(image.GetWidth() * 25 / 100, image.GetHeight() * 25 / 100, wxIMAGE_QUALITY_HIGH);
  return new wxBitmap(image);
}

}  // namespace

wxCustomTextCtrl::wxCustomTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxSize& size,
                                   const wxColour& fillColour, const wxColour& backgroundColour, bool showEye,
                                   bool rounded, bool themed, long style, const wxValidator& validator)
    : wxPanel(parent, 0, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      rounded(rounded),
      themed(themed),
      showEye(showEye),
      style(style),
      rect(0, 0, size.GetWidth(), size.GetHeight()),
      fillColour(fillColour),
      backgroundColour(backgroundColour),
      darkFieldColour(0, 0, 0) {
  // A 180 x 32 field gets an inner control 130 wide with the eye or 160 without, and 22 high (32 *
  // 0.7, cut down). The inner control carries the caller's id, so its text events arrive under
  // that id; the panel itself has id 0.
  const wxSize innerSize(rect.width - (showEye ? 50 : 20), static_cast<int>(rect.height * 0.7));
  inner = new wxTextCtrl(this, id, value, wxPoint(rect.x + 8, rect.y + 4), innerSize, style | wxNO_BORDER, validator,
                         "text");
  if (themed) {
    ColourInner();
    inner->Refresh();
  }
  eyeOpen = Eye("eye_open.png");
  eyeClosed = Eye("eye_closed.png");
  // With this style the toolkit doesn't erase the background, so OnPaint() has to cover the whole
  // panel itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &wxCustomTextCtrl::OnPaint, this);
  Bind(wxEVT_LEFT_UP, &wxCustomTextCtrl::OnLeftUp, this);
  Bind(wxEVT_ENTER_WINDOW, &wxCustomTextCtrl::OnEnter, this);
  Bind(wxEVT_LEAVE_WINDOW, &wxCustomTextCtrl::OnLeave, this);
}

wxCustomTextCtrl::~wxCustomTextCtrl() {
  // Only the bitmaps are deleted here; the inner control is a child window and the toolkit
  // destroys it.
  delete eyeOpen;
  delete eyeClosed;
}

void wxCustomTextCtrl::ColourInner() {
  const bool dark = IsDarkTheme();
  // Set only on a change: a new colour repaints the field, and this runs
  // from the panel's paint.
  const wxColour text = dark ? *wxWHITE : *wxBLACK;
  const wxColour back = dark ? darkFieldColour : *wxWHITE;
  if (inner->GetForegroundColour() != text) inner->SetForegroundColour(text);
  if (inner->GetBackgroundColour() != back) inner->SetBackgroundColour(back);
}

wxString wxCustomTextCtrl::GetValue() const { return inner->GetValue(); }

// The toolkit's SetValue() also raises a text event, so handlers bound to the field run as if the
// user had typed.
void wxCustomTextCtrl::SetValue(const wxString& text) { inner->SetValue(text); }

bool wxCustomTextCtrl::Enable(bool enable) {
  inner->Enable(enable);
  Refresh(true);
  return wxPanel::Enable(enable);
}

void wxCustomTextCtrl::SetAccessibleLabel(const wxString& label) {
  SetAccessible(inner, (style & wxTE_PASSWORD) ? AccessibleRole::kPasswordEntry : AccessibleRole::kEntry, label);
}

void wxCustomTextCtrl::OnLeftUp(wxMouseEvent& event) {
  if (showEye) {
    // The old flag is used before it flips: hidden (1) makes the characters visible, then becomes
    // 0. Clicks on the inner control go to that control and don't arrive here.
    SetPasswordCharVisible(inner, passwordHidden != 0);
    passwordHidden = passwordHidden != 0 ? 0 : 1;
    Refresh(true);
  }
  event.Skip();
}

void wxCustomTextCtrl::OnEnter(wxMouseEvent& event) { event.Skip(); }
void wxCustomTextCtrl::OnLeave(wxMouseEvent& event) { event.Skip(); }

void wxCustomTextCtrl::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const bool dark = IsDarkTheme();
  wxColour erase = backgroundColour;
  if (themed) {
    erase = dark ? DarkSurface(110) : backgroundColour;
    ColourInner();
  } else if (inner->GetBackgroundColour() != backgroundColour) {
    inner->SetBackgroundColour(backgroundColour);
  }
  dc.SetBackground(wxBrush(erase, wxBRUSHSTYLE_SOLID));
  dc.Clear();

  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  // Without a graphics context the field still shows its cleared background and the inner control.
  if (gc == nullptr) return;
  gc->SetPen(*wxGREY_PEN);
  gc->SetBrush(wxBrush(themed && dark ? darkFieldColour : fillColour));
  // The rounded box stops 5 pixels short, 175 x 27 in a 180 x 32 field, leaving a strip in the
  // erase colour.
  if (rounded)
    gc->DrawRoundedRectangle(rect.x, rect.y, rect.width - 5, rect.height - 5, 10.0);
  else
    gc->DrawRectangle(rect.x, rect.y, rect.width, rect.height);
  if ((style & wxTE_PASSWORD) && showEye) {
    const wxBitmap& eye = passwordHidden != 0 ? *eyeClosed : *eyeOpen;
    if (eye.IsOk()) gc->DrawBitmap(eye, rect.width - 35, rect.height - 30, eye.GetWidth(), eye.GetHeight());
  }
}

}  // namespace velkorcon
