// SPDX-License-Identifier: Apache-2.0
#include "transfer/update_widgets.h"

#include <wx/intl.h>
#include <wx/settings.h>

#include <algorithm>

#include "widgets/theme.h"

namespace velkorcon {

// Provides a line of mixed text styles and a progress window that a download reports to.
// MakeStyledLine measures its parts, writes them and sizes the control to fit.
// DownloadProgressWindow turns percentages into dialog updates and remembers a cancel in
// cancelled_, which is never reset, so one object serves one download.
wxTextCtrl* MakeStyledLine(wxWindow* parent, int width, const std::vector<StyledPart>& parts, bool all_bold) {
  auto* line = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_NO_VSCROLL | wxTE_DONTWRAP |
                                  wxBORDER_NONE);
  const wxColour background = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  line->SetBackgroundColour(background);
  const wxFont base = line->GetFont();
  int needed = 0;
  for (const StyledPart& part : parts) {
    wxFont font = base;
    if (part.bold || all_bold) font.MakeBold();
    int w = 0, h = 0;
    // Measured with the same font choice as the writing loop below; if the two differed, a bold
    // part could come out wider than the room kept for it.
    line->GetTextExtent(part.text, &w, &h, nullptr, nullptr, &font);
    needed += w;
  }
  for (const StyledPart& part : parts) {
    wxFont font = base;
    if (part.bold || all_bold) font.MakeBold();
    const wxColour colour = part.colour.IsOk() ? part.colour : *wxBLACK;
    // The default style applies only to text appended afterwards, so it is set before each part.
    line->SetDefaultStyle(wxTextAttr(colour, background, font));
    line->AppendText(part.text);
  }
  line->SetInsertionPoint(0);
  // The given width, or the text's when the toolkit's font needs more: a
  // version must never be cut.
  line->SetMinSize(wxSize(std::max(width, needed + 16), line->GetCharHeight() + 10));
  return line;
}

DownloadProgressWindow::DownloadProgressWindow(wxWindow* parent)
    : window_(std::make_unique<wxProgressDialog>(_("Downloading..."), wxEmptyString, 100, parent,
                                                 wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_SMOOTH)) {}

DownloadProgressWindow::~DownloadProgressWindow() = default;

bool DownloadProgressWindow::Show(int percent) {
  // After Close there is no window to update, but an earlier cancel is still reported.
  if (window_ == nullptr) return !cancelled_;
  // An unknown size leaves the bar where it is; a cancel still counts.
  const int value = percent < 0 ? window_->GetValue() : std::min(percent, 100);
  // Update returns false once the user has pressed Cancel, and the false returned here passes that
  // on to the caller. A percent of 130 is capped to 100, the dialog's range.
  if (!window_->Update(value, wxEmptyString)) cancelled_ = true;
  return !cancelled_;
}

void DownloadProgressWindow::Finish() {
  // Reaching the maximum hides the dialog because of wxPD_AUTO_HIDE. The result is ignored, so a
  // cancel at this point is not recorded.
  if (window_ != nullptr) window_->Update(100, wxEmptyString);
}

bool DownloadProgressWindow::WasCancelled() const { return cancelled_; }

// Only the window goes; cancelled_ stays, so WasCancelled can still be asked.
void DownloadProgressWindow::Close() { window_.reset(); }

}  // namespace velkorcon
