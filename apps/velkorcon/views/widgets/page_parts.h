// SPDX-License-Identifier: Apache-2.0
// page_parts.h - the parts the console's pages share: buttons and fields
// in the console's look, the Apply row at the bottom of a page and the
// message after an Apply.
#ifndef VELKORCON_PAGE_PARTS_H
#define VELKORCON_PAGE_PARTS_H

#include <wx/string.h>
#include <wx/validate.h>

#include <string>
#include <string_view>

class wxBoxSizer;
class wxWindow;

namespace velkorcon {

class wxCustomButton;
class wxCustomTextCtrl;

wxString WxText(std::string_view text);
std::string Utf8(const wxString& text);

// A 180 x 30 button (or `width` x `height`) with the standard colours.
wxCustomButton* MakePageButton(wxWindow* parent, const wxString& label, int width = 180, int height = 30);
// A framed field; `accessible` names it for screen readers (its row's label).
wxCustomTextCtrl* MakePageField(wxWindow* parent, int width, int height, const wxString& accessible, bool password,
                                const wxValidator& validator = wxDefaultValidator);
// The row that takes the remaining height with Apply at its bottom, then
// the 50-pixel spacer.
void AddApplyRow(wxBoxSizer* page, wxCustomButton* apply);
// "New Settings have been applied." under "Success", then `notes` (what the
// Apply's writers said on the way) in the same box.
void ShowSettingsApplied(const std::string& notes = std::string());

}  // namespace velkorcon

#endif  // VELKORCON_PAGE_PARTS_H
