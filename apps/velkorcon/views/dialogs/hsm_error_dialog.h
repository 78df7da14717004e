// SPDX-License-Identifier: Apache-2.0
// hsm_error_dialog.h - the error dialog for a result code of the client
// library or the HSM: the code, its description and a link to the code's
// documentation page, in the toolkit's generic about box.
#ifndef VELKORCON_HSM_ERROR_DIALOG_H
#define VELKORCON_HSM_ERROR_DIALOG_H

#include <wx/aboutdlg.h>
#include <wx/string.h>

namespace velkorcon {

// What the dialog shows: name "Error", the description, the link (when a
// documentation host is set) and the error icon.
wxAboutDialogInfo MakeHsmErrorAboutInfo(int code, const wxString& code_text);

// Modal (the generic about dialog, shown modally), without a parent. `message` is the caller's context; it is not
// shown. From a worker thread the dialog opens on the window thread and
// the call waits for it.
void ShowHsmErrorDialog(const wxString& message, int code, const wxString& code_text);

// Makes the logic's ReportHsmError open this dialog.
void InstallHsmErrorDialog();

}  // namespace velkorcon

#endif  // VELKORCON_HSM_ERROR_DIALOG_H
