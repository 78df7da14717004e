// SPDX-License-Identifier: Apache-2.0
#include "dialogs/dialog_interaction.h"

#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/tglbtn.h>
#include <wx/utils.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/richmsgdlg.h>
#include <wx/textdlg.h>
#include <wx/thread.h>

#include <csignal>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "hsm/busy_cursor.h"
#include "stores/file_writes.h"
#include "stores/saved_credentials.h"
#include "widgets/console_widgets.h"
#include "dialogs/hsm_error_dialog.h"
#include "dialogs/hsm_work_runner.h"

namespace velkorcon {
namespace {

// Runs `fn` on the window thread and waits for its answer.
template <typename Fn>
auto OnWindowThread(Fn fn) -> decltype(fn()) {
  if (wxThread::IsMain() || wxTheApp == nullptr) return fn();
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto answer = task.get_future();
  CallAwaitedOnWindowThread([&task] { task(); });
  return answer.get();
}

long IconOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning: return wxICON_WARNING;
    case MessageKind::kError: return wxICON_ERROR;
    case MessageKind::kInfo: break;
  }
  return wxICON_INFORMATION;
}

// The toolkit's text entry, masked, that keeps no copy of what was typed:
// the answer is read from the field itself (ReadSecret) and the field wiped.
class SecretEntryDialog final : public wxTextEntryDialog {
 public:
  SecretEntryDialog(wxWindow* parent, const wxString& prompt, const wxString& title)
      : wxTextEntryDialog(parent, prompt, title, wxEmptyString, wxTextEntryDialogStyle | wxTE_PASSWORD) {}
  wxTextCtrl* Field() const { return m_textctrl; }
  // The toolkit would copy the text into a string of the dialog's.
  bool TransferDataFromWindow() override { return true; }
};

class DialogInteraction final : public UserInteraction {
 public:
  void ShowMessage(const std::string& text, const std::string& title, MessageKind kind) override {
    OnWindowThread([&] {
      wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | IconOf(kind));
      return 0;
    });
  }

  bool AskYesNo(const std::string& question, const std::string& title) override {
    return OnWindowThread([&] {
      return wxMessageBox(wxString::FromUTF8(question), wxString::FromUTF8(title),
                          wxYES_NO | wxICON_QUESTION) == wxYES;
    });
  }

  bool AskYesNoWithCheck(const std::string& question, const std::string& title, const std::string& check_label,
                         bool* checked) override {
    return OnWindowThread([&] {
      wxRichMessageDialog dialog(nullptr, wxString::FromUTF8(question), wxString::FromUTF8(title),
                                 wxYES_NO | wxICON_QUESTION);
      dialog.ShowCheckBox(wxString::FromUTF8(check_label), false);
      const bool yes = dialog.ShowModal() == wxID_YES;
      if (checked != nullptr) *checked = dialog.IsCheckBoxChecked();
      return yes;
    });
  }

  bool AskYesNoLabelled(const std::string& question, const std::string& title, const std::string& yes_label,
                        const std::string& no_label, MessageKind kind) override {
    return OnWindowThread([&] {
      wxMessageDialog dialog(nullptr, wxString::FromUTF8(question), wxString::FromUTF8(title),
                             wxYES_NO | wxCENTRE | IconOf(kind));
      dialog.SetYesNoLabels(wxString::FromUTF8(yes_label), wxString::FromUTF8(no_label));
      return dialog.ShowModal() == wxID_YES;
    });
  }

  std::optional<std::string> AskText(const std::string& prompt, const std::string& title,
                                     const std::string& initial) override {
    return OnWindowThread([&]() -> std::optional<std::string> {
      wxTextEntryDialog dialog(nullptr, wxString::FromUTF8(prompt), wxString::FromUTF8(title),
                               wxString::FromUTF8(initial), wxTextEntryDialogStyle);
      if (dialog.ShowModal() != wxID_OK) return std::nullopt;
      return std::string(dialog.GetValue().utf8_str());
    });
  }

  std::optional<vq::SecureString> AskSecret(const std::string& prompt, const std::string& title) override {
    return OnWindowThread([&]() -> std::optional<vq::SecureString> {
      // No length limit on the field: it would cut a longer typed or pasted
      // text without a word; the caller refuses one that is too long.
      SecretEntryDialog dialog(wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr, wxString::FromUTF8(prompt),
                               wxString::FromUTF8(title));
      MakeDialogFixedSize(&dialog);
      dialog.Centre(wxBOTH);
      const bool ok = dialog.ShowModal() == wxID_OK;
      std::optional<vq::SecureString> secret;
      if (ok) secret = ReadSecret(dialog.Field());
      WipeSecret(dialog.Field());
      return secret;
    });
  }

  void BeginProgress(const std::string& title, const std::string& text, int maximum) override {
    OnWindowThread([&] {
      progress_ = std::make_unique<wxProgressDialog>(
          wxString::FromUTF8(title), wxString::FromUTF8(text), maximum, nullptr,
          wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
      return 0;
    });
  }

  bool UpdateProgress(int value, const std::string& text) override {
    return OnWindowThread([&] {
      return progress_ == nullptr || progress_->Update(value, wxString::FromUTF8(text));
    });
  }

  void EndProgress() override {
    OnWindowThread([&] {
      progress_.reset();
      return 0;
    });
  }

 private:
  std::unique_ptr<wxProgressDialog> progress_;
};

// Each action a person takes (a button, a menu entry, a switch) is one
// attempt of the credential store: a refused store is said once in it,
// however many entries the action reads. The store's own box does not start
// one, so the rest of the action that showed it stays quiet.
bool g_store_box_showing = false;

class StoreAttemptFilter final : public wxEventFilter {
 public:
  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    if (!g_store_box_showing &&
        (type == wxEVT_BUTTON || type == wxEVT_MENU || type == wxEVT_TOGGLEBUTTON || type == wxEVT_CHECKBOX ||
         type == wxEVT_RADIOBUTTON || type == wxEVT_CHOICE || type == wxEVT_COMBOBOX || type == wxEVT_TEXT_ENTER))
      BeginStoreAttempt();
    return Event_Skip;
  }
};

// Failed reads and writes wait here for the window thread's event loop:
// said from inside an action they would open a box in the middle of it
// (a store may still be busy), and one action that fails the same file many
// times shows it once. A line pending or on screen is not queued again.
struct FailureBox {
  std::string text;
  std::string caption;
};
std::mutex g_failure_mutex;
std::deque<FailureBox> g_failures;
std::string g_failure_shown;
bool g_failure_turn = false;

void ShowQueuedFailures() {
  for (;;) {
    FailureBox box;
    {
      std::lock_guard<std::mutex> lock(g_failure_mutex);
      if (g_failures.empty()) {
        g_failure_turn = false;
        g_failure_shown.clear();
        return;
      }
      box = g_failures.front();
      g_failures.pop_front();
      g_failure_shown = box.text;
    }
    Ui().ShowMessage(box.text, box.caption, MessageKind::kError);
  }
}

void QueueFailureBox(const std::string& text, const std::string& caption) {
  if (wxTheApp == nullptr) {
    Ui().ShowMessage(text, caption, MessageKind::kError);
    return;
  }
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  if (g_failure_turn && g_failure_shown == text) return;
  for (const FailureBox& queued : g_failures)
    if (queued.text == text) return;
  g_failures.push_back({text, caption});
  if (g_failure_turn) return;
  g_failure_turn = true;
  wxTheApp->CallAfter([] { ShowQueuedFailures(); });
}

}  // namespace

// The hourglass belongs to the window thread; a worker's busy stretch
// shows nothing.
static void ShowBusy(bool busy) {
  if (!wxThread::IsMain() || wxTheApp == nullptr) return;
  if (busy) wxBeginBusyCursor();
  else wxEndBusyCursor();
}

void InstallDialogInteraction() {
  // A window program says a failed write in a box; past a file-size limit
  // (a shell's `ulimit -f`) the default action of SIGXFSZ would end it
  // without a word, whichever piece was writing (a log, a store, a
  // download), after the HSM may already have acted. Ignored, the write
  // fails with EFBIG and is said.
  std::signal(SIGXFSZ, SIG_IGN);
  static DialogInteraction dialogs;
  SetUserInteraction(&dialogs);
  SetBusyIndicator(ShowBusy);
  InstallHsmWorkRunner();
  InstallHsmErrorDialog();
  // A credential store that cannot be used is said at once, on every
  // attempt, rather than collected for the log window's next flush.
  SetSecretStoreErrorHandler([](const std::string& text, const std::string& caption) {
    OnWindowThread([&] {
      g_store_box_showing = true;
      Ui().ShowMessage(text, caption, MessageKind::kError);
      g_store_box_showing = false;
      return 0;
    });
  });
  // A failed write is our own box: a caption and the whole line in the
  // person's language, rather than the log's box with its English parts.
  SetFileWriteFailureHandler(QueueFailureBox);
  static StoreAttemptFilter attempts;
  static bool filtering = false;
  if (!filtering) {
    wxEvtHandler::AddFilter(&attempts);
    filtering = true;
  }
}

}  // namespace velkorcon
