// SPDX-License-Identifier: Apache-2.0
#include "dialogs/hsm_error_dialog.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/thread.h>

#include <future>

#include "dialogs/hsm_work_runner.h"
#include "hsm/hsm_error.h"

namespace velkorcon {

wxAboutDialogInfo MakeHsmErrorAboutInfo(int code, const wxString& code_text) {
  const HsmErrorText text = DescribeHsmError(code, std::string(code_text.utf8_str()));
  wxAboutDialogInfo info;
  info.SetName(wxGetTranslation(kHsmErrorTitle));
  info.SetDescription(wxString::FromUTF8(text.description));
  if (!text.link.empty()) info.SetWebSite(wxString::FromUTF8(text.link), wxGetTranslation(kDocumentationLinkText));
  info.SetIcon(wxArtProvider::GetIcon(wxART_ERROR, wxART_MESSAGE_BOX));
  return info;
}

void ShowHsmErrorDialog(const wxString&, int code, const wxString& code_text) {
  // The toolkit's about box is modeless under GTK; this one waits.
  auto show = [code, code_text] {
    wxGenericAboutDialog dialog(MakeHsmErrorAboutInfo(code, code_text), nullptr);
    // The about box titles itself "About <name>" with the toolkit's own
    // English word; an error is titled by its own caption.
    dialog.SetTitle(wxGetTranslation(kHsmErrorTitle));
    dialog.ShowModal();
  };
  if (wxThread::IsMain() || wxTheApp == nullptr) {
    show();
    return;
  }
  std::promise<void> shown;
  CallAwaitedOnWindowThread([&] {
    show();
    shown.set_value();
  });
  shown.get_future().wait();
}

void InstallHsmErrorDialog() {
  SetHsmErrorPresenter([](const std::string& message, int code, const std::string& code_text) {
    ShowHsmErrorDialog(wxString::FromUTF8(message), code, wxString::FromUTF8(code_text));
  });
}

}  // namespace velkorcon
