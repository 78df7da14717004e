// SPDX-License-Identifier: Apache-2.0
// scripted_interaction.h - a UserInteraction for the console's logic tests:
// answers questions and text entries from a script and records everything
// shown, so a test reads what a person would have seen.
//
//   vq_test::ScriptedInteraction ui;     // installed for the object's life
//   ui.answers = {true, false};          // Yes, then No
//   ... call the logic ...
//   EXPECT_EQ(ui.questions.size(), 2u);
#ifndef VQ_TESTS_SUPPORT_SCRIPTED_INTERACTION_H
#define VQ_TESTS_SUPPORT_SCRIPTED_INTERACTION_H

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hsm/user_interaction.h"

namespace vq_test {

class ScriptedInteraction final : public velkorcon::UserInteraction {
 public:
  struct Shown {
    std::string text;
    std::string title;
    velkorcon::MessageKind kind;
    // "title: text", as one line to compare.
    std::string Line() const { return title + ": " + text; }
  };

  ScriptedInteraction() { previous_ = velkorcon::SetUserInteraction(this); }
  ~ScriptedInteraction() override { velkorcon::SetUserInteraction(previous_); }
  ScriptedInteraction(const ScriptedInteraction&) = delete;
  ScriptedInteraction& operator=(const ScriptedInteraction&) = delete;

  void AnswerYes() { answers.push_back(true); }
  void AnswerNo() { answers.push_back(false); }

  void ShowMessage(const std::string& text, const std::string& title, velkorcon::MessageKind kind) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back({text, title, kind});
  }
  // An unscripted question is answered No.
  bool AskYesNo(const std::string& question, const std::string& title) override {
    std::lock_guard<std::mutex> lock(mutex_);
    questions.push_back({question, title, velkorcon::MessageKind::kWarning});
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  // Asked like AskYesNo; the buttons' labels go to `labels`, one
  // "yes label|no label" entry for each such question.
  bool AskYesNoLabelled(const std::string& question, const std::string& title, const std::string& yes_label,
                        const std::string& no_label, velkorcon::MessageKind) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      labels.push_back(yes_label + "|" + no_label);
    }
    return AskYesNo(question, title);
  }
  // The check box takes the next scripted state (unticked when none).
  bool AskYesNoWithCheck(const std::string& question, const std::string& title, const std::string&,
                         bool* checked) override {
    bool tick = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!checks.empty()) {
        tick = checks.front();
        checks.pop_front();
      }
    }
    if (checked != nullptr) *checked = tick;
    return AskYesNo(question, title);
  }
  std::optional<std::string> AskText(const std::string& prompt, const std::string& title,
                                     const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    prompts.push_back({prompt, title, velkorcon::MessageKind::kInfo});
    if (texts.empty()) return std::nullopt;
    std::optional<std::string> text = texts.front();
    texts.pop_front();
    return text;
  }
  // A secret takes the next scripted text as well; `secret_prompts` tells
  // which prompts were asked as secrets.
  std::optional<vq::SecureString> AskSecret(const std::string& prompt, const std::string& title) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      secret_prompts.push_back(title);
    }
    std::optional<std::string> text = AskText(prompt, title, std::string());
    if (!text) return std::nullopt;
    return vq::SecureString(std::string_view(*text));
  }
  void BeginProgress(const std::string& title, const std::string&, int) override { progress.push_back(title); }
  // Each update is recorded as "value text"; once a value at or past
  // `cancel_from` has been shown, every later update answers "cancelled".
  bool UpdateProgress(int value, const std::string& text) override {
    updates.push_back(std::to_string(value) + " " + text);
    if (cancel_from >= 0 && value >= cancel_from) cancelled = true;
    return !cancelled;
  }
  void EndProgress() override { progress.push_back("end"); }

  std::deque<bool> answers;
  std::deque<bool> checks;
  std::deque<std::optional<std::string>> texts;
  std::vector<Shown> messages;
  std::vector<Shown> questions;
  std::vector<Shown> prompts;
  std::vector<std::string> secret_prompts;
  std::vector<std::string> labels;
  std::vector<std::string> progress;
  std::vector<std::string> updates;
  int cancel_from = -1;
  bool cancelled = false;

 private:
  std::mutex mutex_;
  velkorcon::UserInteraction* previous_ = nullptr;
};

}  // namespace vq_test

#endif  // VQ_TESTS_SUPPORT_SCRIPTED_INTERACTION_H
