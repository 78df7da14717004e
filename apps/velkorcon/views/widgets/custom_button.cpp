// SPDX-License-Identifier: Apache-2.0
#include "widgets/custom_button.h"

#include <wx/dcclient.h>
#include <wx/graphics.h>
#include <wx/renderer.h>

#include <algorithm>
#include <memory>

#include "widgets/accessible.h"
#include "widgets/theme.h"

namespace velkorcon {
namespace {

// Paints a push button on a plain panel and turns mouse and key input into ordinary button events.
// The input handlers change the pressed, hovered and focused flags and ask for a repaint; OnPaint
// then derives the whole look from those flags, the enabled state and the theme. Caption and icon
// changes go through FitToLabel, which keeps the painted rectangle, the window size and the
// parent's layout in step. A click from the mouse or the keyboard leaves through EmitClick, so
// page code binds to it as to a native button.
constexpr double kRadius = 15.0;
// Room on each side of the label: the rounded ends are not drawn on.
constexpr int kLabelMargin = 12;

// The icon with its pure white pixels turned navy, for white fills.
wxBitmap OnWhite(const wxImage& source) {
  wxImage image = source.Copy();
  wxColour navy;
  ThemeColour(navy, kThemeNavy);
  image.Replace(255, 255, 255, navy.Red(), navy.Green(), navy.Blue());
  return wxBitmap(image);
}

}  // namespace

// The wxWANTS_CHARS style lets Enter, Tab and the arrow keys reach OnKeyDown instead of being
// taken for dialog navigation. The original fill and text colours are stored twice so that
// SetEnabled can restore them.
wxCustomButton::wxCustomButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxSize& size,
                               const wxColour& textColour, const wxColour& fillColour,
                               const wxColour& backgroundColour, const wxColour& pressedColour, bool rounded)
    : wxPanel(parent, id, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxWANTS_CHARS, label),
      rounded(rounded),
      size(size),
      rect(0, 0, size.GetWidth(), size.GetHeight()),
      label(label),
      fillColour(fillColour),
      backgroundColour(backgroundColour),
      textColour(textColour),
      pressedColour(pressedColour),
      normalFillColour(fillColour),
      normalTextColour(textColour) {
  const bool dark = IsDarkTheme();
  disabledFillColour = dark ? wxColour(105, 105, 105) : wxColour(192, 192, 192);
  disabledTextColour = dark ? wxColour(192, 192, 192) : wxColour(105, 105, 105);

  wxImage image = LoadPicture("external_link.png");
  if (image.IsOk()) {
    // Integer arithmetic scales to 12 percent and drops the fraction: 200 pixels become 24.
    image.Rescale(image.GetWidth() * 12 / 100, image.GetHeight() * 12 / 100, wxIMAGE_QUALITY_HIGH);
    icon = new wxBitmap(image);
    iconOnWhite = new wxBitmap(OnWhite(image));
  } else {
    // Empty bitmaps keep both pointers valid, since OnPaint dereferences them and only then tests
    // IsOk.
    icon = new wxBitmap();
    iconOnWhite = new wxBitmap();
  }
  // The whole control is painted here: no theme background is drawn first.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // Has to follow the loading of the icon, because the width calculation looks at the icon
  // pointer.
  FitToLabel();

  Bind(wxEVT_PAINT, &wxCustomButton::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &wxCustomButton::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &wxCustomButton::OnLeftUp, this);
  Bind(wxEVT_ENTER_WINDOW, &wxCustomButton::OnEnter, this);
  Bind(wxEVT_LEAVE_WINDOW, &wxCustomButton::OnLeave, this);
  Bind(wxEVT_KEY_DOWN, &wxCustomButton::OnKeyDown, this);
  Bind(wxEVT_CHILD_FOCUS, &wxCustomButton::OnChildFocus, this);
  SetAccessible(this, AccessibleRole::kPushButton, label);
}

wxCustomButton::~wxCustomButton() {
  delete icon;
  delete iconOnWhite;
}

void wxCustomButton::SetEnabled(bool enabled) {
  Enable(enabled);
  fillColour = enabled ? normalFillColour : disabledFillColour;
  textColour = enabled ? normalTextColour : disabledTextColour;
  Refresh(true);
}

void wxCustomButton::ShowIcon() {
  showIcon = true;
  FitToLabel();
  Refresh(true);
}

void wxCustomButton::SetCaption(const wxString& text) {
  label = text;
  // The accessible name is set again with the caption, or screen readers would go on announcing
  // the old label.
  SetAccessible(this, AccessibleRole::kPushButton, label);
  FitToLabel();
  Refresh(true);
}

int wxCustomButton::LabelWidth() const {
  int width = GetTextExtent(label).GetWidth() + 2 * kLabelMargin;
  // The icon sits 10 pixels after the centred label's end.
  if (showIcon && icon != nullptr && icon->IsOk()) width += 2 * (10 + icon->GetWidth());
  return width;
}

// Compares with the size first asked for, not the current one, so a shorter caption lets a widened
// button shrink back. If 120 was asked for and the label needs 150, the button becomes 150, and a
// later short caption returns it to 120.
void wxCustomButton::FitToLabel() {
  // A translation longer than the size the page asked for widens the
  // button instead of spilling past it.
  if (size.GetWidth() <= 0) return;
  const int width = std::max(size.GetWidth(), LabelWidth());
  if (width == rect.width) return;
  rect.width = width;
  // The minimum size makes a sizer respect the new width; the Layout call below then moves the
  // neighbouring controls.
  SetMinSize(wxSize(width, size.GetHeight()));
  SetSize(wxSize(width, GetSize().GetHeight()));
  InvalidateBestSize();
  if (GetContainingSizer() != nullptr && GetParent() != nullptr) GetParent()->Layout();
}

void wxCustomButton::RefreshShape() { RefreshRect(rect, true); }

void wxCustomButton::EmitClick() {
  wxCommandEvent click(wxEVT_BUTTON, GetId());
  click.SetEventObject(this);
  // Sending the event through the window's handler chain lets pushed handlers see it, and as a
  // command event it can travel up to the parents.
  GetEventHandler()->ProcessEvent(click);
}

void wxCustomButton::OnLeftDown(wxMouseEvent& event) {
  pressed = true;
  RefreshShape();
  event.Skip();
}

void wxCustomButton::OnLeftUp(wxMouseEvent& event) {
  // The release alone clicks: no press inside the control is needed.
  pressed = false;
  RefreshShape();
  EmitClick();
  event.Skip();
}

void wxCustomButton::OnEnter(wxMouseEvent& event) {
  hovered = true;
  RefreshShape();
  event.Skip();
}

void wxCustomButton::OnLeave(wxMouseEvent& event) {
  // Dragging off the button drops the pressed look, since the release may then happen over another
  // window.
  pressed = false;
  hovered = false;
  RefreshShape();
  event.Skip();
}

void wxCustomButton::OnChildFocus(wxChildFocusEvent& event) {
  focused = true;
  RefreshShape();
  event.Skip();
}

void wxCustomButton::OnKeyDown(wxKeyEvent& event) {
  switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_SPACE: EmitClick(); break;
    case WXK_TAB:
    case WXK_DOWN:
      Navigate(wxNavigationKeyEvent::IsForward);
      focused = false;
      RefreshShape();
      break;
    case WXK_UP:
      // Backward movement is asked of the parent, while forward movement starts from this panel.
      if (GetParent() != nullptr) GetParent()->Navigate(wxNavigationKeyEvent::IsBackward);
      focused = false;
      RefreshShape();
      break;
    default: break;
  }
  event.Skip();
}

void wxCustomButton::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const bool dark = IsDarkTheme();
  // An enabled button in the dark theme is painted white, so its label and icon must switch to
  // navy; a disabled one keeps the grey fill.
  const bool onWhite = dark && IsEnabled();
  dc.SetBackground(wxBrush(dark ? DarkSurface(110) : backgroundColour, wxBRUSHSTYLE_SOLID));
  dc.Clear();

  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  // Without a graphics context only the cleared background is painted.
  if (gc == nullptr) return;
  gc->SetPen(*wxTRANSPARENT_PEN);
  // Off through a parent as well as through SetEnabled.
  const bool enabled = IsEnabled();
  // The pressed colour wins over the white of the dark theme, which wins over the button's own
  // fill. The text colour below follows the same order and must be changed along with it.
  gc->SetBrush(wxBrush(pressed ? pressedColour : (onWhite ? *wxWHITE : (enabled ? fillColour : disabledFillColour))));
  if (rounded)
    gc->DrawRoundedRectangle(rect.x, rect.y, rect.width, rect.height, kRadius);
  else
    gc->DrawRectangle(rect.x, rect.y, rect.width, rect.height);

  wxColour navy;
  ThemeColour(navy, kThemeNavy);
  if (hovered) {
    wxColour blue;
    gc->SetPen(wxPen(ThemeColour(blue, kThemeBlue), 2, wxPENSTYLE_SOLID));
    // One pixel less in each direction keeps the outline within the control's edge.
    gc->DrawRoundedRectangle(rect.x, rect.y, rect.width - 1, rect.height - 1, kRadius);
  }
  if (focused) wxRendererNative::Get().DrawFocusRect(this, dc, rect, 0);

  dc.SetTextForeground(pressed || onWhite ? navy : (enabled ? textColour : disabledTextColour));
  dc.SetFont(GetFont());
  dc.DrawLabel(label, rect, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL);
  if (showIcon) {
    const wxSize text = dc.GetTextExtent(label);
    const wxBitmap& picture = onWhite ? *iconOnWhite : *icon;
    // The icon starts 10 pixels after the centred text: in a button 184 wide with a 100 pixel
    // label that is 92 + 50 + 10 = 152. A 20 pixel icon then ends at 172, which leaves the 12
    // pixel margin free.
    if (picture.IsOk()) dc.DrawBitmap(picture, rect.width / 2 + text.GetWidth() / 2 + 10, text.GetHeight() / 2, false);
  }
}

}  // namespace velkorcon
