// SPDX-License-Identifier: Apache-2.0
// user_interaction.h - how the console's logic talks to the person in front
// of it. Logic never opens a window: where it must show a message, ask a
// question, read a text or show progress it calls the installed
// UserInteraction. The views install one made of the toolkit's dialogs
// (a call from a worker thread is carried to the window thread and waited
// for); unit tests install a scripted one.
//
// An interaction shows its texts as it is given them: the logic looks each
// fixed text up in the catalogue with Tr where it writes it, piece by piece,
// so a message made of fixed texts and values (an e-mail, a server's
// detail) is translated around the values, which no catalogue key could
// hold.
#ifndef VELKORCON_USER_INTERACTION_H
#define VELKORCON_USER_INTERACTION_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vq_secure.h"

#include "stores/catalogue.h"

namespace velkorcon {

enum class MessageKind { kInfo, kWarning, kError };

class UserInteraction {
 public:
  virtual ~UserInteraction() = default;

  virtual void ShowMessage(const std::string& text, const std::string& title, MessageKind kind) = 0;
  // true for Yes, false for No or a closed dialog.
  virtual bool AskYesNo(const std::string& question, const std::string& title) = 0;
  // A Yes/No question with one check box, unticked at first; `checked`
  // receives its state whichever button was pressed. Without a check box of
  // its own an interaction asks the plain question and reports it unticked.
  virtual bool AskYesNoWithCheck(const std::string& question, const std::string& title,
                                 const std::string& check_label, bool* checked) {
    (void)check_label;
    if (checked != nullptr) *checked = false;
    return AskYesNo(question, title);
  }
  // A Yes/No question whose two buttons carry the given labels, with the
  // icon of `kind`. Without labelled buttons of its own an interaction asks
  // the plain question.
  virtual bool AskYesNoLabelled(const std::string& question, const std::string& title, const std::string& yes_label,
                                const std::string& no_label, MessageKind kind) {
    (void)yes_label;
    (void)no_label;
    (void)kind;
    return AskYesNo(question, title);
  }
  // The typed text, or nothing when the person cancels. Never a secret:
  // secrets are asked with AskSecret.
  virtual std::optional<std::string> AskText(const std::string& prompt, const std::string& title,
                                             const std::string& initial) = 0;
  // The one way the logic asks a secret: a masked entry whose answer comes
  // whole (never cut to a length: the caller refuses one that is too long,
  // with SecretFits) in a wiping buffer, or nothing when the person cancels.
  virtual std::optional<vq::SecureString> AskSecret(const std::string& prompt, const std::string& title) = 0;

  // One progress display at a time. UpdateProgress answers false once the
  // person asked to cancel.
  virtual void BeginProgress(const std::string& title, const std::string& text, int maximum) = 0;
  virtual bool UpdateProgress(int value, const std::string& text) = 0;
  virtual void EndProgress() = 0;
};

// The installed interaction; until one is installed, a silent one that
// answers No and cancels every entry.
UserInteraction& Ui();

// True when `secret` (UTF-8) has at most `max_chars` characters. A longer
// one is refused, never cut: "Answer too long! At most <n> characters may
// be typed." under `title`, and false.
bool SecretFits(std::string_view secret, size_t max_chars, const std::string& title);
// Installs `ui` (not owned; nullptr puts the silent one back). Returns the
// one installed before, so a test can restore it.
UserInteraction* SetUserInteraction(UserInteraction* ui);

}  // namespace velkorcon

#endif
