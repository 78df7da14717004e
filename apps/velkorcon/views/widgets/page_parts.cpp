// SPDX-License-Identifier: Apache-2.0
#include "widgets/page_parts.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "widgets/custom_button.h"
#include "widgets/custom_text_ctrl.h"
#include "widgets/theme.h"

namespace velkorcon {

// Builds the shared pieces of the console's pages and converts text between UTF-8 and the
// toolkit's strings. The make functions fix the standard colours and the rounded shape and return
// a widget owned by its parent, so callers place it in a sizer but don't delete it.
wxString WxText(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

wxCustomButton* MakePageButton(wxWindow* parent, const wxString& label, int width, int height) {
  wxColour navy, amber;
  ThemeColour(navy, kThemeNavy);
  ThemeColour(amber, kThemeAmber);
  // The toolkit picks the id, so a page binds to the returned button or asks it for its id.
  return new wxCustomButton(parent, wxID_ANY, label, wxSize(width, height), *wxWHITE, navy,
                            wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), amber, true);
}

wxCustomTextCtrl* MakePageField(wxWindow* parent, int width, int height, const wxString& accessible, bool password,
                                const wxValidator& validator) {
  // `password` switches on both the eye and the masking style, so the two can't disagree.
  auto* field = new wxCustomTextCtrl(parent, wxID_ANY, wxEmptyString, wxSize(width, height), *wxWHITE,
                                     wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), password, true, true,
                                     password ? wxTE_PASSWORD : 0, validator);
  field->SetAccessibleLabel(accessible);
  return field;
}

void AddApplyRow(wxBoxSizer* page, wxCustomButton* apply) {
  auto* row = new wxBoxSizer(wxVERTICAL);
  // The spacer takes the row's spare height and so pushes Apply down.
  row->AddStretchSpacer(1);
  row->Add(apply, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  page->Add(row, 1, wxEXPAND, 0);
  page->Add(0, 50, 0, wxEXPAND, 0);
}

void ShowSettingsApplied(const std::string& notes) {
  wxString text = _("New Settings have been applied.");
  if (!notes.empty()) text += "\n\n" + wxString::FromUTF8(notes);
  wxMessageBox(text, _("Success"), wxOK | wxICON_INFORMATION, nullptr);
}

}  // namespace velkorcon
