// SPDX-License-Identifier: Apache-2.0
// custom_text_ctrl.h - the console's single-line entry field: a flat,
// optionally rounded box around a borderless native text control, with an
// eye beside password fields that shows or hides the typed characters.
#ifndef VELKORCON_CUSTOM_TEXT_CTRL_H
#define VELKORCON_CUSTOM_TEXT_CTRL_H

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/validate.h>

namespace velkorcon {

class wxCustomTextCtrl : public wxPanel {
 public:
  wxCustomTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxSize& size,
                   const wxColour& fillColour, const wxColour& backgroundColour, bool showEye, bool rounded,
                   bool themed, long style = 0, const wxValidator& validator = wxDefaultValidator);
  ~wxCustomTextCtrl() override;

  wxString GetValue() const;
  void SetValue(const wxString& text);
  bool Enable(bool enable = true) override;

  // The accessible name of the field: the label of its row.
  void SetAccessibleLabel(const wxString& label);

  wxTextCtrl* GetInner() const { return inner; }
  bool IsPasswordHidden() const { return passwordHidden != 0; }

 private:
  void OnPaint(wxPaintEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnEnter(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);
  void ColourInner();

  bool rounded;
  bool themed;
  bool showEye;
  long style;
  int passwordHidden = 1;
  wxRect rect;
  wxColour fillColour;
  wxColour backgroundColour;
  wxColour darkFieldColour;
  wxTextCtrl* inner = nullptr;
  wxBitmap* eyeOpen = nullptr;
  wxBitmap* eyeClosed = nullptr;
};

}  // namespace velkorcon

#endif  // VELKORCON_CUSTOM_TEXT_CTRL_H
