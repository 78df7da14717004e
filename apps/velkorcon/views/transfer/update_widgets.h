// SPDX-License-Identifier: Apache-2.0
// update_widgets.h - pieces the two update dialogs share: a read-only line
// of text in several styles, and the download progress window behind the
// logic's TransferProgress.
#ifndef VELKORCON_UPDATE_WIDGETS_H
#define VELKORCON_UPDATE_WIDGETS_H

#include <wx/colour.h>
#include <wx/progdlg.h>
#include <wx/textctrl.h>

#include <memory>
#include <vector>

#include "transfer/http_transfer.h"

namespace velkorcon {

struct StyledPart {
  wxString text;
  bool bold = false;
  wxColour colour = wxNullColour;  // the theme's text colour when unset
};

// A borderless, read-only, one-line rich text on the system menu colour.
wxTextCtrl* MakeStyledLine(wxWindow* parent, int width, const std::vector<StyledPart>& parts, bool all_bold = false);

// "Downloading...", range 100, with Cancel; modal to the application,
// hidden at 100, smooth.
class DownloadProgressWindow final : public TransferProgress {
 public:
  explicit DownloadProgressWindow(wxWindow* parent);
  ~DownloadProgressWindow() override;
  bool Show(int percent) override;
  void Finish() override;
  bool WasCancelled() const override;
  void Close();

 private:
  std::unique_ptr<wxProgressDialog> window_;
  bool cancelled_ = false;
};

}  // namespace velkorcon

#endif  // VELKORCON_UPDATE_WIDGETS_H
