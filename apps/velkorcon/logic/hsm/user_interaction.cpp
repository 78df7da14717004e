// SPDX-License-Identifier: Apache-2.0
#include "hsm/user_interaction.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include <wx/intl.h>

namespace velkorcon {
namespace {

// Without a person to ask, nothing is confirmed and nothing is entered.
class SilentInteraction final : public UserInteraction {
 public:
  void ShowMessage(const std::string&, const std::string&, MessageKind) override {}
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> AskText(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<vq::SecureString> AskSecret(const std::string&, const std::string&) override { return std::nullopt; }
  void BeginProgress(const std::string&, const std::string&, int) override {}
  // True means "not cancelled", so work that shows progress runs to its end when nobody is there
  // to stop it.
  bool UpdateProgress(int, const std::string&) override { return true; }
  void EndProgress() override {}
};

SilentInteraction g_silent;
// Null stands for "use g_silent". The pointer is atomic because Ui() may be called from worker
// threads, and it does not own what it points to.
std::atomic<UserInteraction*> g_installed{nullptr};

}  // namespace

UserInteraction& Ui() {
  // Loaded once, so the pointer tested is the pointer used even if another thread swaps it in
  // between.
  UserInteraction* ui = g_installed.load();
  return ui != nullptr ? *ui : g_silent;
}

// Returns null, not the silent one, when nothing was installed; passing that back restores the
// same state.
UserInteraction* SetUserInteraction(UserInteraction* ui) { return g_installed.exchange(ui); }

bool SecretFits(std::string_view secret, size_t max_chars, const std::string& title) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is two bytes
  // but one character.
  for (const char c : secret)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars <= max_chars) return true;
  std::string text = Tr(wxTRANSLATE("Answer too long! At most %s characters may be typed."));
  const size_t mark = text.find("%s");
  if (mark != std::string::npos) text.replace(mark, 2, std::to_string(max_chars));
  Ui().ShowMessage(text, title, MessageKind::kWarning);
  return false;
}

}  // namespace velkorcon
