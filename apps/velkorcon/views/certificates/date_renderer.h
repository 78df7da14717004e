// SPDX-License-Identifier: Apache-2.0
// date_renderer.h - the certificates list's "Expiration date" cells: the
// date as day/month/year, coloured by how soon it comes (blue, amber, red)
// and struck through once past.
#ifndef VELKORCON_DATE_RENDERER_H
#define VELKORCON_DATE_RENDERER_H

#include <wx/dataview.h>
#include <wx/datetime.h>
#include <wx/font.h>

#include <functional>

namespace velkorcon {

class MyCustomDateColumnRenderer : public wxDataViewCustomRenderer {
 public:
  MyCustomDateColumnRenderer();
  ~MyCustomDateColumnRenderer() override;

  bool SetValue(const wxVariant& value) override;
  bool GetValue(wxVariant& value) const override;
  bool Render(wxRect cell, wxDC* dc, int state) override;
  wxSize GetSize() const override;

  // The clock the colours are taken against; the tests fix it.
  static void SetClock(std::function<wxDateTime()> clock);

 private:
  wxDateTime date;
  wxFont struckFont;
};

}  // namespace velkorcon

#endif  // VELKORCON_DATE_RENDERER_H
