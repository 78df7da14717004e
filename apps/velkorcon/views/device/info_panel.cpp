// SPDX-License-Identifier: Apache-2.0
#include "device/info_panel.h"

#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "widgets/accessible.h"
#include "device/device_texts.h"
#include "widgets/theme.h"
#include "widgets/page_parts.h"

namespace velkorcon {
namespace {

// The label is only marked for translation here and is translated when the panel is built. The
// position in the table is the field's index as well, so a change of order has to be made in
// UpdateFields too.
struct Row {
  const char* label;
  int id;
};
// Top to bottom; the value fields keep their ids for the pages that look them up.
constexpr Row kRows[] = {
    {wxTRANSLATE("HSM Address: "), 10008},    {wxTRANSLATE("Model: "), 10009},
    {wxTRANSLATE("Mode: "), 10010},           {wxTRANSLATE("Service Status: "), 10011},
    {wxTRANSLATE("Firmware: "), 10012},       {wxTRANSLATE("Serial Number: "), 10013},
    {wxTRANSLATE("Alias: "), 10247},          {wxTRANSLATE("Warnings: "), 10014},
    {wxTRANSLATE("Hardware Profile: "), 10015},
};


}  // namespace

// The panel takes its own copy of the record and builds the rows with empty values. Nothing is
// shown until UpdateFields runs.
InfoPanel::InfoPanel(wxWindow* parent, const MIClient& source)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel") {
  record.CopyFrom(source);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxGridBagSizer(9, 2);
  grid->SetFlexibleDirection(wxBOTH);
  grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  // The loop is bounded by the nine fields, not by the table, so kRows needs an entry for each of
  // them.
  for (size_t row = 0; row < fields.size(); ++row) {
    const wxString label = wxGetTranslation(kRows[row].label);
    auto* text = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    grid->Add(text, wxGBPosition(static_cast<int>(row), 0), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL, 5);
    auto* value = new wxTextCtrl(this, kRows[row].id, wxEmptyString, wxDefaultPosition, wxSize(180, -1),
                                 wxTE_READONLY | wxBORDER_NONE, wxDefaultValidator, "text");
    // Screen readers name the value by its row.
    SetAccessible(value, AccessibleRole::kEntry, label.BeforeLast(':'));
    grid->Add(value, wxGBPosition(static_cast<int>(row), 1), wxGBSpan(1, 1), wxALL | wxALIGN_CENTER_VERTICAL, 5);
    fields[row] = value;
  }
  column->Add(0, 60, 0, wxEXPAND, 0);
  column->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  column->Add(0, 60, 0, wxEXPAND, 0);
  SetSizer(column);
  Layout();
  column->Fit(this);
  ApplyPageTheme(this, false);
}

InfoPanel::~InfoPanel() {
  // The copy shares the main window's connection: only its texts go.
  record.CopyFrom(MIClient());
}

// This replaces the copy only; the fields keep their old texts until UpdateFields is called.
void InfoPanel::SetRecord(const MIClient& source) { record.CopyFrom(source); }

// The qualified name reaches the free function; without it the call would find this member again
// and recurse.
wxString InfoPanel::ModeText(int32_t mode) { return WxText(velkorcon::ModeText(mode)); }

wxString InfoPanel::PendingOperationsText(int32_t warning) { return WxText(velkorcon::PendingOperationsText(warning)); }

// The indexes follow kRows: 7 is the warnings row and 8 the hardware profile. ChangeValue sets a
// text without sending a text event.
void InfoPanel::UpdateFields() {
  fields[0]->ChangeValue(WxText(record.address));
  fields[1]->ChangeValue(WxText(record.model));
  fields[2]->ChangeValue(ModeText(record.mode));
  fields[3]->ChangeValue(record.service_running ? _("Running") : _("Stopped"));
  fields[4]->ChangeValue(WxText(record.firmware));
  fields[5]->ChangeValue(WxText(record.serial));
  fields[6]->ChangeValue(WxText(record.alias));
  fields[8]->ChangeValue(WxText(record.profile));
  fields[7]->ChangeValue(PendingOperationsText(record.warning));
}

}  // namespace velkorcon
