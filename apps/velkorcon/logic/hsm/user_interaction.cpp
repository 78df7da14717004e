// SPDX-License-Identifier: Apache-2.0
#include "hsm/user_interaction.h"

#include <algorithm>
#include <atomic>

namespace velkorcon {
namespace {

// Without a person to ask, nothing is confirmed and nothing is entered.
class SilentInteraction final : public UserInteraction {
 public:
  void ShowMessage(const std::string&, const std::string&, MessageKind) override {}
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> AskText(const std::string&, const std::string&, const std::string&,
                                     bool) override {
    return std::nullopt;
  }
  void BeginProgress(const std::string&, const std::string&, int) override {}
  bool UpdateProgress(int, const std::string&) override { return true; }
  void EndProgress() override {}
};

SilentInteraction g_silent;
std::atomic<UserInteraction*> g_installed{nullptr};

}  // namespace

UserInteraction& Ui() {
  UserInteraction* ui = g_installed.load();
  return ui != nullptr ? *ui : g_silent;
}

UserInteraction* SetUserInteraction(UserInteraction* ui) { return g_installed.exchange(ui); }

std::optional<std::string> UserInteraction::AskTextLimited(const std::string& prompt, const std::string& title,
                                                           const std::string& initial, bool secret,
                                                           size_t max_chars) {
  std::optional<std::string> text = AskText(prompt, title, initial, secret);
  if (!text) return text;
  // Characters, not bytes: a UTF-8 sequence is kept or dropped whole.
  size_t chars = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      std::fill(text->begin() + static_cast<std::ptrdiff_t>(i), text->end(), '\0');
      text->resize(i);
      break;
    }
  }
  return text;
}

}  // namespace velkorcon
