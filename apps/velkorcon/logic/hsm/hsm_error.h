// SPDX-License-Identifier: Apache-2.0
// hsm_error.h - what the console tells about a result code of the client
// library or of the HSM: the description text and the link to the code's
// documentation page. The views show it in the error dialog; logic reaches
// that dialog through ReportHsmError.
#ifndef VELKORCON_HSM_ERROR_H
#define VELKORCON_HSM_ERROR_H

#include <wx/intl.h>
#include <string>

namespace velkorcon {

struct HsmErrorText {
  std::string name;         // the library's symbolic name, "NOT_LISTED_ERROR" for an unknown code
  std::string description;  // "Error Code: ...\nError Description: ..."
  std::string link;         // empty while no documentation host is set
};

inline constexpr const char* kHsmErrorTitle = wxTRANSLATE("Error");
inline constexpr const char* kDocumentationLinkText = wxTRANSLATE("Link to documentation");
// Settings key (group "/general") of the documentation site's host.
inline constexpr const char* kDocumentationHostKey = "dochost";

// `code_text` is the code as the caller wrote it; it stands in for the code
// of an unlisted error and is the anchor of an HSM code's page.
HsmErrorText DescribeHsmError(int code, const std::string& code_text);

// The English description of `code` that the console shows through the
// catalogue (the library's own text), or nullptr for a code whose
// description is shown as the library gives it.
const char* TranslatableErrorDescription(int code);

// The cause of a failed request as a sentence part in the person's
// language: the code's description and the code, as "Failed to receive
// data (error -14)". Every box that tells an HSM's or the library's code
// inside its own sentence uses it, never the bare number.
std::string HsmErrorCause(int code);

// Whether a request that failed with `code` may still have been carried out
// by the HSM: the connection failed or the reply was unreadable after the
// request could have arrived, so its outcome is not known.
bool ReplyMayBeLost(int code);

// Whether the HSM may still be carrying out a request whose reply did not
// come in time: a check made now cannot show that it was not done.
bool OutcomeMayStillChange(int code);

// The documentation page of a code, or empty when no usable host is set.
std::string HsmErrorLink(int code, const std::string& code_text);

// Shows the error dialog for `code`; `message` is the caller's context and
// is not displayed. Until the views install the dialog, the description
// and link go out as an error message of the user interaction.
using HsmErrorPresenter = void (*)(const std::string& message, int code, const std::string& code_text);
void SetHsmErrorPresenter(HsmErrorPresenter presenter);
void ReportHsmError(const std::string& message, int code, const std::string& code_text);

}  // namespace velkorcon

#endif  // VELKORCON_HSM_ERROR_H
