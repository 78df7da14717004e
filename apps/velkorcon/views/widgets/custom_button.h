// SPDX-License-Identifier: Apache-2.0
// custom_button.h - the console's flat push button: a filled, optionally
// rounded shape with a centred label and an optional small icon, with hover,
// pressed, focus and disabled looks in both themes. It sends the toolkit's
// button-click event with its id, so pages bind it like a native button.
#ifndef VELKORCON_CUSTOM_BUTTON_H
#define VELKORCON_CUSTOM_BUTTON_H

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/panel.h>

namespace velkorcon {

class wxCustomButton : public wxPanel {
 public:
  wxCustomButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxSize& size,
                 const wxColour& textColour, const wxColour& fillColour, const wxColour& backgroundColour,
                 const wxColour& pressedColour, bool rounded);
  ~wxCustomButton() override;

  // Enables or disables the button with its colours (normal or grey).
  void SetEnabled(bool enabled);
  void ShowIcon();
  void SetCaption(const wxString& text);

  // What the paint reads; for the tests and the pages.
  const wxColour& GetFillColour() const { return fillColour; }
  const wxColour& GetTextColour() const { return textColour; }
  const wxString& GetCaption() const { return label; }
  // The width the label (and the icon, when shown) needs to show whole.
  int LabelWidth() const;
  bool IsPressed() const { return pressed; }
  bool IsHovered() const { return hovered; }

 private:
  void OnPaint(wxPaintEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnEnter(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);
  void OnKeyDown(wxKeyEvent& event);
  void OnChildFocus(wxChildFocusEvent& event);
  void EmitClick();
  void FitToLabel();
  void RefreshShape();

  bool pressed = false;
  bool rounded;
  bool hovered = false;
  bool focused = false;
  bool showIcon = false;
  wxSize size;
  wxRect rect;
  wxString label;
  wxColour fillColour;
  wxColour backgroundColour;
  wxColour textColour;
  wxColour pressedColour;
  wxBitmap* icon = nullptr;
  wxBitmap* iconOnWhite = nullptr;
  wxColour disabledFillColour;
  wxColour disabledTextColour;
  wxColour normalFillColour;
  wxColour normalTextColour;
};

}  // namespace velkorcon

#endif  // VELKORCON_CUSTOM_BUTTON_H
