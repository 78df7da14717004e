// SPDX-License-Identifier: Apache-2.0
#include "certificates/date_renderer.h"

#include <wx/dc.h>
#include <wx/settings.h>

#include "certificates/certificate_page.h"
#include "widgets/theme.h"

namespace velkorcon {
namespace {

// Draws a date cell of a wxDataViewCtrl, with colour and font chosen by comparing the date with
// the current time. SetValue stores the date that GetSize and Render then use. The time comes from
// one replaceable function shared by all renderers, and from the system while none is set.
std::function<wxDateTime()>& Clock() {
  static std::function<wxDateTime()> clock;
  return clock;
}

}  // namespace

void MyCustomDateColumnRenderer::SetClock(std::function<wxDateTime()> clock) { Clock() = std::move(clock); }

MyCustomDateColumnRenderer::MyCustomDateColumnRenderer()
    : wxDataViewCustomRenderer("datetime", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER),
      struckFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT)) {
  struckFont.SetStrikethrough(true);
}

MyCustomDateColumnRenderer::~MyCustomDateColumnRenderer() = default;

bool MyCustomDateColumnRenderer::SetValue(const wxVariant& value) {
  // One renderer serves every row of its column, so a null value must overwrite the previous row's
  // date; the invalid date then makes Render draw nothing.
  date = value.IsNull() ? wxDateTime() : value.GetDateTime();
  return true;
}

bool MyCustomDateColumnRenderer::GetValue(wxVariant&) const { return true; }

wxSize MyCustomDateColumnRenderer::GetSize() const {
  const wxString text = date.IsValid() ? date.Format("%d/%m/%Y") : wxString();
  wxSize size = GetTextExtent(text);
  // Ten pixels of spare width, so a text 70 wide asks for 80.
  size.x += 10;
  return size;
}

bool MyCustomDateColumnRenderer::Render(wxRect cell, wxDC* dc, int state) {
  if (!date.IsValid()) return true;
  const wxDateTime now = Clock() ? Clock()() : wxDateTime::Now();
  const wxFont oldFont = dc->GetFont();
  const wxColour oldColour = dc->GetTextForeground();
  wxColour colour = oldColour.IsOk() ? oldColour : ThemeTextColour();
  // A selected cell keeps the context's own text colour unless the band below overrides it.
  if ((state & wxDATAVIEW_CELL_SELECTED) == 0) colour = ThemeTextColour();
  wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  switch (ClassifyExpiry(date, now)) {
    case ExpiryBand::kNormal:
      break;
    case ExpiryBand::kBlue:
      colour = wxColour(0, 0, 255);
      break;
    case ExpiryBand::kAmber:
      ThemeColour(colour, kThemeWarning);
      break;
    case ExpiryBand::kRed:
      ThemeColour(colour, kThemeError);
      break;
    case ExpiryBand::kRedStruck:
      ThemeColour(colour, kThemeError);
      font = struckFont;
      break;
  }
  // GTK's own text cell ignores the device context's colour and font, so
  // the text is drawn here, centred in the cell.
  dc->SetFont(font);
  dc->SetTextForeground(colour);
  const wxString text = date.Format("%d/%m/%Y");
  const wxSize extent = dc->GetTextExtent(text);
  // Half the spare room goes on each side: a text 60 wide in a cell of 100 starts 20 in.
  dc->DrawText(text, cell.x + (cell.width - extent.x) / 2, cell.y + (cell.height - extent.y) / 2);
  // The context outlives this call, so its font and colour are put back; the early return above
  // comes before either is changed.
  dc->SetFont(oldFont);
  dc->SetTextForeground(oldColour);
  return true;
}

}  // namespace velkorcon
