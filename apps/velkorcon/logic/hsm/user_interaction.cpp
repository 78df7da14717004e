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

std::optional<vq::SecureString> UserInteraction::AskSecret(const std::string& prompt, const std::string& title) {
  std::optional<std::string> text = AskText(prompt, title, std::string(), true);
  if (!text) return std::nullopt;
  vq::SecureString secret(*text);
  vq::SecureZero(text->data(), text->size());
  return secret;
}

}  // namespace velkorcon
